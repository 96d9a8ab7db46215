#pragma once
// The ripple's fragment stage as a row kernel, compiled once per
// instruction-set level (RippleKernels.inl in RippleKernelsBase/Avx2/Avx512.cpp),
// and the per-frame constants it takes, derived once per frame (or span)
// rather than per pixel. Plain data shared by every level. Any thread.
#include <cstdint>

#include "Vistrel/restoration/RippleShader.h"

namespace vistrel::ripple {

// What the wave parameters and the viewport fix for a whole frame.
struct RippleFrame {
    RippleParameters p;
    RippleViewport vp;
    RippleTexture texture;
    // The three exposures (t - 1/96, t, t + 1/96): their time, the ring's
    // radius and the pixel-independent factors of the envelope.
    float time[3] = {};
    float radius[3] = {};
    float gain[3] = {};
    // The radial unit vector back in view coordinates: 1 / aspect / max(vp.z,
    // 0.0001) across, 1 / max(vp.w, 0.0001) down.
    float directionX = 1, directionY = 1;
    bool spiral = false;  // a waiting ripple's centre spiral (p.w > 0)
    bool still = false;   // no exposure and no spiral can move the picture

    static RippleFrame make(const RippleParameters& p, const RippleViewport& vp, const RippleTexture& texture);
};

struct RippleKernels {
    // Shades `count` pixels of one row at view coordinates (cx0 + i dcx, cy),
    // i = 0 ... count-1, writing blue, green, red, alpha words (alpha 255).
    void (*shadeSpan)(const RippleFrame& frame, float cx0, float dcx, float cy, std::uint32_t count, std::uint32_t* out);
};

// The variant for this processor.
const RippleKernels& rippleKernels();
const RippleKernels& rippleKernelsBase();
const RippleKernels& rippleKernelsAvx2();
const RippleKernels& rippleKernelsAvx512();

}  // namespace vistrel::ripple
