#pragma once
// The grade kernels' entry points, compiled once per instruction-set level
// (GradeKernels.inl in GradeKernelsBase/Avx2/Avx512.cpp), and the constants
// they take, derived once per grade rather than per row. The records here
// are plain data shared by every level.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/gpu/Device.h"
#include "platform/imaging/ColourKernel.h"

namespace vistrel::grade {

struct Shift {
    float hue, saturation, brightness;
    bool active;  // |hue| + |saturation| + |brightness| >= 0.000001
};

// The fourteen grade arguments.
struct GradeArguments {
    float dark[3], mid[3], light[3], balance[3], grey[3];
    Shift bands[8];
    float global[3];
    float balanceMax;
    bool anyBand;
    std::uint32_t activeBands;  // bit i: bands[i].active
    // Per band, for the eight-lane band step whose lanes each take their
    // own band: hue * 0.125, 1 + saturation, brightness.
    alignas(32) float bandHueStep[8], bandSaturationFactor[8], bandBrightness[8];

    // From fourteen vectors of (at least) three floats each.
    static GradeArguments from(const float (*vectors)[4]);
};

struct Band {
    float centre, left, right;
};
inline constexpr Band kBands[8] = {{0.0f, 1.0f / 6, 1.0f / 12},  {1.0f / 12, 1.0f / 12, 1.0f / 12}, {1.0f / 6, 1.0f / 12, 1.0f / 6},
                                   {1.0f / 3, 1.0f / 6, 1.0f / 6}, {0.5f, 1.0f / 6, 1.0f / 6},        {2.0f / 3, 1.0f / 6, 1.0f / 12},
                                   {0.75f, 1.0f / 12, 1.0f / 12},  {5.0f / 6, 1.0f / 12, 1.0f / 6}};

// The picked-colour targets: the OKLab of each source colour and its edit.
struct PickedTargets {
    int count = 0;
    float lab[16][3];
    float edit[16][4];
    // Per target, the first target whose edit has the same bytes: in the
    // first three numbers (sameEdit[0]) and in all four (sameEdit[1]).
    // Two targets shift a colour alike where these agree.
    std::uint8_t sameEdit[2][16];
    // Per target, the targets sharing its sameEdit entry (bit j: target j).
    std::uint16_t editMates[2][16];

    // From 2 x count vectors: encoded source colour, then the edit.
    static PickedTargets from(const float (*vectors)[4], int count);
};

// Which picked-colour targets each 8 x 8 x 8 cell of opaque byte colours can
// be near (cell (r >> 3) << 10 | (g >> 3) << 5 | b >> 3): bit k is clear
// only when every colour of the cell is beyond target k's reach, where the
// step gives it weight exactly 0. Bounds are taken through the OKLab
// conversion interval by interval, in double precision, with a margin far
// above the rounding of the lane maths.
struct NearTargets {
    static constexpr int kCells = 1 << 15;
    // Each cell's batch class, for grading like colours together: the first
    // target it can be near (16: none), then the hue of its centre in
    // kClassHues steps (kClassHues: grey). Only the cost depends on it.
    static constexpr int kClassHues = 24, kClasses = 17 * (kClassHues + 1);
    // Per cell, the targets in its low 16 bits and its class above them:
    // one load gives both.
    std::uint32_t entries[kCells];

    std::uint32_t cells(int cell) const { return entries[cell] & 0xffffu; }

    // A texel's cell (its channels' top five bits); per lane for integer lanes.
    template <class T>
    static T cellOf(T texel) {
        return (texel >> 9 & 0x7c00) | (texel >> 6 & 0x3e0) | (texel >> 3 & 0x1f);
    }
};

// The cells for these targets under `profile` (0: sRGB, else Display P3),
// built once per set of targets and kept for the next frames (a grade whose
// edits change every frame keeps its targets). Null, meaning every target
// is tested, for fewer than two targets and while another thread builds
// them: no caller waits for a build. Any thread.
std::shared_ptr<const NearTargets> nearTargets(const PickedTargets& targets, std::uint32_t profile);

// The bindings of one exactGrade dispatch.
struct ExactUniforms {
    float saturation;
    std::uint32_t profile;
    std::uint32_t active;
    std::uint32_t customCount;
    const float* tone;
    std::uint32_t toneActive;
    bool selective;
};

// The exact results of one prepared grade, looked up by the 24 colour bits of
// an opaque texel. An entry holds the graded texel's colour bytes in its low
// 24 bits and the tag of the grade that made it in its top byte (0: never
// filled); an entry with another tag is a miss. Entries are written whole
// (aligned 32-bit stores), so a worker reading one that another worker is
// filling sees the old entry or the new one, never a mixture.
struct ColourTable {
    static constexpr std::size_t kEntries = std::size_t{1} << 24;
    std::uint32_t* entries = nullptr;
    std::uint32_t tag = 0;  // 1...255, shifted into the top byte
};

// What one cached call did: texels visited, texels graded (misses and
// translucent texels) and of those entered in the table (the opaque ones),
// for the choice between the cached and the direct pass.
struct CachedCounts {
    std::uint64_t pixels = 0;
    std::uint64_t graded = 0;
    std::uint64_t entered = 0;
};

struct GradeKernels {
    platform::imaging::ColourKernelFunction colourGrade;
    platform::imaging::ColourKernelFunction colourBalance;
    platform::imaging::ColourKernelFunction nonnegative;
    platform::imaging::ColourKernelFunction customColours;
    void (*exactGrade)(const platform::gpu::Texture& source, platform::gpu::Texture& destination, const ExactUniforms& uniforms,
                       const GradeArguments& arguments, const PickedTargets& targets, std::uint32_t x0, std::uint32_t y0,
                       std::uint32_t x1, std::uint32_t y1);
    // exactGrade through the table: opaque texels found there are copied,
    // the rest graded as exactGrade grades them (in batches of kLaneCount),
    // opaque ones then entered. Output equals exactGrade's bit for bit.
    CachedCounts (*cachedGrade)(const platform::gpu::Texture& source, platform::gpu::Texture& destination, const ExactUniforms& uniforms,
                                const GradeArguments& arguments, const PickedTargets& targets, const ColourTable& table,
                                std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1);
};

// The variant for this processor.
const GradeKernels& gradeKernels();
const GradeKernels& gradeKernelsBase();
const GradeKernels& gradeKernelsAvx2();
const GradeKernels& gradeKernelsAvx512();

}  // namespace vistrel::grade

namespace vistrel {
// Uniforms of the colourGrade and customColours kernels, for the imaging layer.
std::shared_ptr<const void> makeGradeUniforms(const float (*vectors)[4]);
std::shared_ptr<const void> makePickedUniforms(const float (*vectors)[4], int count);
}  // namespace vistrel
