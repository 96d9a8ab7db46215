/*
 * Blends each new picture with a fading copy of the output before it, so bright areas leave an
 * afterglow. The history sits in two textures that swap roles: each frame reads one, takes the
 * larger of the current and the decayed value per colour channel, and writes the combined result
 * to the other. How much remains depends on the time between calls, not on the frame count. A
 * change of extent, filter or history size drops the history, and the next picture passes through
 * unaltered and seeds a new one.
 */
#include "Vistrel/capture/PhosphorPersistence.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

#include <immintrin.h>

#include "platform/gpu/Device.h"
#include "platform/imaging/ColourKernel.h"
#include "platform/imaging/Context.h"
#include "platform/imaging/FramePaths.h"

namespace vistrel {
namespace {

namespace gpu = platform::gpu;
namespace imaging = platform::imaging;
using imaging::Image;

// The same arithmetic as phosphorRow, so a change to the cut-off or to the alpha rule has to be
// made in both. A glow of exactly 0.0001 is kept, anything smaller becomes 0.
constexpr const char* kPhosphorPersistenceSource =
    "kernel vec4 phosphorPersistence(__sample current, __sample previous, float decay) {\n"
    "    vec3 afterglow = previous.rgb * decay;\n"
    "    afterglow *= step(vec3(0.0001), afterglow);\n"
    "    return vec4(max(current.rgb, afterglow), current.a);\n"
    "}\n";

// Four lanes at a time: the product, the cut-off and the larger value are
// exact in any width (the processor's max(glow, current) is
// std::max(current, glow), values that are not numbers included).
void phosphorRow(const imaging::ColourKernelCall& call) {
    const imaging::PixelSpan& c = call.samples[0];
    const imaging::PixelSpan& p = call.samples[1];
    const float decay = call.vectors[0][0];
    const float* cur[3] = {c.r, c.g, c.b};
    const float* prev[3] = {p.r, p.g, p.b};
    float* out[3] = {call.out.r, call.out.g, call.out.b};
    // Rounded down to a multiple of four: for a count of 10 the vector loop covers 0 to 7 and the
    // scalar loop 8 and 9.
    const int whole = call.count / 4 * 4;
    const __m128 spread = _mm_set1_ps(decay), cutOff = _mm_set1_ps(0.0001f);
    for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < whole; i += 4) {
            const __m128 glow = _mm_mul_ps(_mm_loadu_ps(prev[k] + i), spread);
            // Lanes under the cut-off have all mask bits set, and andnot turns them into 0. The
            // rest pass through unchanged.
            const __m128 kept = _mm_andnot_ps(_mm_cmplt_ps(glow, cutOff), glow);
            _mm_storeu_ps(out[k] + i, _mm_max_ps(kept, _mm_loadu_ps(cur[k] + i)));
        }
        for (int i = whole; i < call.count; ++i) {
            float glow = prev[k][i] * decay;
            if (glow < 0.0001f) glow = 0;
            out[k][i] = std::max(cur[k][i], glow);
        }
    }
    // Alpha comes from the current picture alone, so old coverage never trails behind.
    std::memcpy(call.out.a, c.a, sizeof(float) * static_cast<std::size_t>(call.count));
}

// The row function is registered and the kernel made once, on first use. If making it fails, the
// empty result is kept for later calls too, and apply then returns pictures without afterglow.
const std::optional<imaging::ColourKernel>& phosphorKernel() {
    static const std::optional<imaging::ColourKernel> kernel = [] () -> std::optional<imaging::ColourKernel> {
        imaging::registerColourKernel({"phosphorPersistence",
                                       [](const std::vector<imaging::KernelParameter>& p) {
                                           return p.size() == 3 && p[0].type == imaging::ParameterType::sample &&
                                                  p[1].type == imaging::ParameterType::sample &&
                                                  p[2].type == imaging::ParameterType::float1;
                                       },
                                       &phosphorRow, nullptr});
        auto made = imaging::ColourKernel::make(kPhosphorPersistenceSource);
        if (!made.ok()) return std::nullopt;
        return std::move(made).value();
    }();
    return kernel;
}

// Nearest integer, halves away from zero.
int nearest(double v) { return static_cast<int>(std::round(v)); }

}  // namespace

// Emptying the textures makes the next apply allocate afresh, and clearing the last time stops it
// from blending with textures that hold nothing yet.
void PhosphorPersistence::reset() {
    textures_.clear();
    readIndex_ = 0;
    lastTime_.reset();
    extent_.reset();
    filter_.reset();
    decayUntil_ = {};
}

// One scale serves both axes, the smallest of five limits: longest side 2048, area 2097152 pixels,
// logical width, logical height, and no enlargement. A 3840 x 2160 input on 1920 x 1080 points
// gets min(0.533, 0.503, 0.5, 0.5, 1) = 0.5, so 1920 x 1080. The inner max calls keep empty sizes
// from dividing by zero, and the result is at least 1 x 1.
std::pair<int, int> PhosphorPersistence::historySize(double w, double h, double lw, double lh) {
    const double s = std::min({2048 / std::max({w, h, 1.0}), std::sqrt(2097152 / std::max(w * h, 1.0)), std::max(lw, 1.0) / std::max(w, 1.0),
                               std::max(lh, 1.0) / std::max(h, 1.0), 1.0});
    return {std::max(nearest(s * w), 1), std::max(nearest(s * h), 1)};
}

// Persistence above 1 counts as 1. A value of 0.5 gives 0.265 + 0.015 = 0.28 s, and 1 gives about
// 0.876 s. The added 0.015 keeps the half-life above zero, since apply divides by it.
double PhosphorPersistence::halfLife(double persistence) {
    return 0.265 * std::pow(2 * std::min(persistence, 1.0), 1.7) + 0.015;
}

Image PhosphorPersistence::apply(const Image& input, RetroFilter filter, bool extendsDecay, const imaging::Context& context,
                                 gpu::CommandBuffer& commandBuffer, double persistence, platform::Uptime time, platform::Size logicalSize) {
    // Written as a negated comparison so that a persistence that is not a number also ends here.
    if (!(persistence > 0) || filter == RetroFilter::off || !std::isfinite(platform::secondsOf(time))) {
        reset();
        return input;
    }
    const imaging::Rect e = input.extent();
    const double w = e.width, h = e.height;
    const auto [W, H] = historySize(w, h, logicalSize.width, logicalSize.height);
    if (!(extent_ && *extent_ == e && filter_ && *filter_ == filter && !textures_.empty() && textures_[0]->width() == W &&
          textures_[0]->height() == H))
        reset();
    if (textures_.empty()) {
        gpu::TextureDescriptor d{gpu::PixelFormat::rgba16Float, W, H,
                                 gpu::TextureUsage::shaderRead | gpu::TextureUsage::shaderWrite | gpu::TextureUsage::renderTarget,
                                 gpu::StorageMode::privateStorage};
        auto first = commandBuffer.device().makeTexture(d);
        auto second = first ? commandBuffer.device().makeTexture(d) : nullptr;
        // The members are set only once both textures exist. After a failure they stay empty, the
        // picture passes through, and the next call tries again.
        if (!first || !second) return input;
        textures_ = {first, second};
        extent_ = e;
        filter_ = filter;
    }
    const gpu::ColourSpace linear = gpu::ColourSpace::extendedLinearSRGB();
    const platform::Seconds t{halfLife(persistence)};
    Image result = input;
    // Without an earlier time, or when time has run backwards, no glow is added, but the picture
    // still becomes the new history.
    if (lastTime_ && *lastTime_ <= time) {
        // Each history row feeds four rows of the enlarged picture: decoded
        // into memory once.
        Image previous = imaging::materialised(Image::fromTexture(textures_[static_cast<std::size_t>(readIndex_)], linear))
                             .transformed(w / W, h / H, e.x, e.y)
                             .cropped(e);
        // Halves for every half-life passed: with t = 0.28 s, a gap of 0.28 s gives 0.5 and one of
        // 0.56 s gives 0.25.
        const double decay = std::exp2(-((time - *lastTime_) / t));
        const auto& kernel = phosphorKernel();
        if (!previous.isEmpty() && kernel)
            if (auto composed = kernel->apply(e, {input, previous, decay})) result = *composed;
    }
    // Both the new history and the rest of the frame read the result whole:
    // computed once.
    result = imaging::materialised(result);
    // Moved to the origin before scaling, because the texture starts at 0,0 while the input's
    // extent may not.
    Image stored = result.transformed(1, 1, -e.x, -e.y).transformed(W / w, H / h, 0, 0);
    (void)context.render(stored, textures_[static_cast<std::size_t>(1 - readIndex_)], commandBuffer, imaging::Rect{0, 0, double(W), double(H)},
                         linear);
    // The texture just written is read next time. The write went to the other one because this
    // frame's result is drawn from the current one.
    readIndex_ = 1 - readIndex_;
    lastTime_ = time;
    // After 14 half-lives a value of 1.0 is down to 2^-14, about 0.00006, which is under the
    // kernel's cut-off.
    if (extendsDecay) decayUntil_ = time + 14.0 * t;
    return result;
}

}  // namespace vistrel
