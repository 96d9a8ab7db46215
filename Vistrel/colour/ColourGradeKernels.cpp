// The Core Image grade kernels as row functions over the working space
// (premultiplied linear sRGB): each converts to encoded values for its
// arithmetic and back, as the kernels of the grade do.
#include <memory>
#include <mutex>

#include "Vistrel/colour/ColourGrade.h"
#include "Vistrel/colour/GradeMaths.h"

namespace vistrel {
namespace {

using platform::gpu::FloatLanes;
using platform::gpu::kLaneCount;
using platform::gpu::loadLanes;
using platform::gpu::storeLanes;
using platform::imaging::ColourKernelCall;
using platform::imaging::KernelParameter;
using platform::imaging::ParameterType;
using platform::imaging::PixelSpan;
using namespace grade;

struct Pixel {
    RGB<FloatLanes> c;
    FloatLanes a;
};

GRADE_INLINE Pixel load(const PixelSpan& s, int i) {
    return {{loadLanes(s.r + i), loadLanes(s.g + i), loadLanes(s.b + i)}, loadLanes(s.a + i)};
}

GRADE_INLINE void store(const PixelSpan& s, int i, RGB<FloatLanes> c, FloatLanes a) {
    storeLanes(s.r + i, c.r);
    storeLanes(s.g + i, c.g);
    storeLanes(s.b + i, c.b);
    storeLanes(s.a + i, a);
}

PLATFORM_KERNEL_CLONES
void colourGradeRow(const ColourKernelCall& call) {
    const auto& args = *static_cast<const GradeArguments*>(call.uniforms);
    for (int i = 0; i < call.count; i += kLaneCount) {
        Pixel pixel = load(call.samples[0], i), original = load(call.samples[1], i);
        RGB<FloatLanes> c = encode(unpremultiply(pixel.c, pixel.a));
        RGB<FloatLanes> o = unpremultiply(original.c, original.a);
        c = gradeEncoded(c, o, args, true);
        store(call.out, i, decode(max0(c)) * pixel.a, pixel.a);
    }
}

PLATFORM_KERNEL_CLONES
void colourBalanceRow(const ColourKernelCall& call) {
    const float* gains = call.vectors[0];
    for (int i = 0; i < call.count; i += kLaneCount) {
        Pixel pixel = load(call.samples[0], i);
        RGB<FloatLanes> c = encode(unpremultiply(pixel.c, pixel.a));
        c = {c.r * gains[0], c.g * gains[1], c.b * gains[2]};
        store(call.out, i, decode(max0(c)) * pixel.a, pixel.a);
    }
}

PLATFORM_KERNEL_CLONES
void nonnegativeRow(const ColourKernelCall& call) {
    for (int i = 0; i < call.count; i += kLaneCount) {
        Pixel pixel = load(call.samples[0], i);
        store(call.out, i, max0(unpremultiply(pixel.c, pixel.a)) * pixel.a, pixel.a);
    }
}

PLATFORM_KERNEL_CLONES
void customColoursRow(const ColourKernelCall& call) {
    const auto& targets = *static_cast<const PickedTargets*>(call.uniforms);
    for (int i = 0; i < call.count; i += kLaneCount) {
        Pixel pixel = load(call.samples[0], i), original = load(call.samples[1], i);
        RGB<FloatLanes> c = encode(unpremultiply(pixel.c, pixel.a));
        RGB<FloatLanes> r = pickedEncoded(c, unpremultiply(original.c, original.a), targets);
        store(call.out, i, decode(r) * pixel.a, pixel.a);
    }
}

bool samplesThen(const std::vector<KernelParameter>& p, std::size_t samples, std::vector<ParameterType> rest) {
    if (p.size() != samples + rest.size()) return false;
    for (std::size_t i = 0; i < samples; ++i)
        if (p[i].type != ParameterType::sample) return false;
    for (std::size_t i = 0; i < rest.size(); ++i)
        if (p[samples + i].type != rest[i]) return false;
    return true;
}

bool acceptsCustom(const std::vector<KernelParameter>& p) {
    if (p.size() < 4 || (p.size() - 2) % 2 != 0 || (p.size() - 2) / 2 > 16) return false;
    if (p[0].type != ParameterType::sample || p[1].type != ParameterType::sample) return false;
    for (std::size_t k = 0; k < (p.size() - 2) / 2; ++k) {
        const auto& source = p[2 + 2 * k];
        const auto& edit = p[3 + 2 * k];
        if (source.type != ParameterType::vec3 || source.name != "source" + std::to_string(k)) return false;
        if (edit.type != ParameterType::vec4 || edit.name != "edit" + std::to_string(k)) return false;
    }
    return true;
}

}  // namespace

void registerColourGradeKernels() {
    static std::once_flag once;
    std::call_once(once, [] {
        using platform::imaging::registerColourKernel;
        std::vector<ParameterType> fourteen(14, ParameterType::vec3);
        registerColourKernel({"colourGrade", [fourteen](const auto& p) { return samplesThen(p, 2, fourteen); }, &colourGradeRow,
                              [](const float (*v)[4], int n) -> std::shared_ptr<const void> {
                                  if (n < 14) return nullptr;
                                  return std::make_shared<GradeArguments>(GradeArguments::from(v));
                              }});
        registerColourKernel({"colourBalance", [](const auto& p) { return samplesThen(p, 1, {ParameterType::vec3}); },
                              &colourBalanceRow, nullptr});
        registerColourKernel({"nonnegative", [](const auto& p) { return samplesThen(p, 1, {}); }, &nonnegativeRow, nullptr});
        registerColourKernel({"customColours", &acceptsCustom, &customColoursRow, [](const float (*v)[4], int n) -> std::shared_ptr<const void> {
                                  return std::make_shared<PickedTargets>(PickedTargets::from(v, n / 2));
                              }});
    });
}

}  // namespace vistrel
