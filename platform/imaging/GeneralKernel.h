#pragma once
// General and warp kernels, registered by name like colour kernels.
// A general kernel may sample its images anywhere: each image argument is
// read into a Sampler over the region of interest the caller gives for it
// (once per application, the first time a row needs it). A warp kernel
// returns, for each destination position, the position its one image is
// sampled at (bilinearly).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Result.h"
#include "platform/imaging/ColourKernel.h"
#include "platform/imaging/Sampler.h"

namespace platform::imaging {

// One row segment of a general kernel: destination centres are
// (x0 + i + 0.5, y + 0.5) for i in [0, count); write `out`.
struct GeneralKernelCall {
    const Sampler* samplers;
    int samplerCount;
    const float (*vectors)[4];
    int vectorCount;
    int x0;
    int y;
    int count;
    PixelSpan out;
};
using GeneralKernelFunction = void (*)(const GeneralKernelCall& call);

struct GeneralKernelDefinition {
    std::string name;
    std::function<bool(const std::vector<KernelParameter>&)> accepts;
    GeneralKernelFunction function = nullptr;
};
void registerGeneralKernel(GeneralKernelDefinition definition);

// The region of image argument `index` a destination rectangle reads.
using RegionOfInterest = std::function<Rect(int index, Rect destination)>;

class GeneralKernel {
public:
    static Result<GeneralKernel> make(std::string_view source);
    const std::string& name() const { return name_; }
    // None when the arguments do not fit. `roi` none reads each image over the destination.
    std::optional<Image> apply(Rect extent, const RegionOfInterest& roi, const std::vector<KernelArgument>& arguments) const;

private:
    std::string name_;
    std::vector<KernelParameter> parameters_;
    GeneralKernelFunction function_ = nullptr;
};

// Maps a destination centre to the source position, given the vector arguments.
using WarpKernelFunction = void (*)(const float (*vectors)[4], int vectorCount, double x, double y, double& sourceX,
                                    double& sourceY);

// The same map for a row segment: the source positions of the centres
// (x0 + i + 0.5, y + 0.5), i < n, as `function` gives them (a map for rows
// finds them in single precision).
using WarpKernelRowFunction = void (*)(const float (*vectors)[4], int vectorCount, int x0, int y, int n, float* sourceX,
                                       float* sourceY);

struct WarpKernelDefinition {
    std::string name;
    std::function<bool(const std::vector<KernelParameter>&)> accepts;
    WarpKernelFunction function = nullptr;
    // Optional; a kernel with one maps whole rows.
    WarpKernelRowFunction rows = nullptr;
};
void registerWarpKernel(WarpKernelDefinition definition);

class WarpKernel {
public:
    static Result<WarpKernel> make(std::string_view source);
    const std::string& name() const { return name_; }
    // `image` sampled through the warp over `extent`; it is read within roi(0, extent).
    std::optional<Image> apply(Rect extent, const RegionOfInterest& roi, const Image& image,
                               const std::vector<KernelArgument>& arguments) const;

private:
    std::string name_;
    std::vector<KernelParameter> parameters_;
    WarpKernelFunction function_ = nullptr;
    WarpKernelRowFunction rows_ = nullptr;
};

}  // namespace platform::imaging
