#pragma once
// The Core Image grade of one adjustment: prepared once per change, applied
// to every captured frame. prepare() may run on any thread at once with
// others; apply() never fails (a kernel that yields no image passes its input on).
#include <optional>
#include <string>
#include <vector>

#include "Vistrel/colour/ColourModel.h"
#include "platform/imaging/ColourKernel.h"
#include "platform/imaging/Image.h"
#include "platform/imaging/Vector.h"

namespace vistrel {

// The picked-colour kernels, one compiled per target count (1...16) and kept
// for the process's life under a process-wide lock.
struct CustomColourGrade {
    struct Prepared {
        std::optional<platform::imaging::ColourKernel> kernel;
        std::vector<platform::imaging::Vector> arguments;
    };
    static constexpr int kMaximumTargets = 16;

    // The generated kernel source for n targets.
    static std::string source(int targetCount);
    // The compiled kernel for n targets (compiled on first use); none when it
    // does not compile.
    static std::optional<platform::imaging::ColourKernel> kernel(int targetCount);
    // Number of compiled kernels in the cache.
    static int cachedKernelCount();
};

struct ColourGrade {
    struct Prepared {
        std::vector<platform::imaging::Vector> arguments;  // empty or fourteen
        bool needsClamp = false;
        bool balanceOnly = false;
        CustomColourGrade::Prepared custom;
    };

    static Prepared prepare(const DisplayAdjustment& adjustment);
    // image: after the saturation step; original: the captured image before it.
    static platform::imaging::Image apply(const platform::imaging::Image& image, const platform::imaging::Image& original,
                                          const Prepared& prepared);

    // The fixed kernels' sources and their compiled forms (compiled once per process).
    static const char* colourGradeSource();
    static const char* colourBalanceSource();
    static const char* nonnegativeSource();
};

// Two vectors per valid target, in order: its source colour, then its shift
// with the hue of its rgb colour.
std::vector<platform::imaging::Vector> selectiveColourKernelArguments(const std::vector<CustomSelectiveColour>& targets);

// Makes the grade kernels known to the imaging layer; called before any compilation. Idempotent.
void registerColourGradeKernels();

}  // namespace vistrel
