/*
 * Bends a picture with a travelling ring, in two forms: scalar functions that work out one pixel,
 * and a frame path that hands rows to the lane kernels. Both take the ring's radius and gain from
 * exposure(), so the wave's timing is written once. A frame runs from renderRippleFrame in bands
 * to renderRippleRegion, which derives its constants through RippleFrame::make and shades one span
 * per row. RipplePairs::fill must have finished before a texture that carries its layout is
 * rendered.
 */
#include "Vistrel/restoration/RippleShader.h"

#include <algorithm>
#include <cmath>

#include "Vistrel/restoration/RippleKernels.h"
#include "platform/gpu/WorkerPool.h"

namespace vistrel {
// The scalar form of the shader, kept to the letter; the frame renderer runs
// the lane kernels of RippleKernels.inl, which tests hold against it.
namespace ripple_reference {

inline float clampf(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

inline float smoothstep(float e0, float e1, float x) {
    const float t = clampf((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

// One channel of the picture at normalised (u, v): linear filtering between
// the four nearest texel centres, clamped to the edge.
inline float tap(const RippleTexture& texture, float u, float v, int channel) {
    // Texel centres lie at half-integers, so taking off 0.5 puts them on whole numbers: at width
    // 4, u = 0.375 gives tx = 1 and ax = 0, texel 1 alone.
    const float tx = u * static_cast<float>(texture.width) - 0.5f;
    const float ty = v * static_cast<float>(texture.height) - 0.5f;
    const float fx0 = std::floor(tx);
    const float fy0 = std::floor(ty);
    const float ax = tx - fx0;
    const float ay = ty - fy0;
    const int maxX = texture.width - 1;
    const int maxY = texture.height - 1;
    // Far outside the picture the float may exceed int: clamp as floats first.
    const int x0 = static_cast<int>(clampf(fx0, -1.0f, static_cast<float>(maxX)));
    const int y0 = static_cast<int>(clampf(fy0, -1.0f, static_cast<float>(maxY)));
    // The lower bound of -1 lets both neighbours fall on texel 0 beyond the left edge (x0 = -1
    // gives xa = xb = 0), so ax has no effect there; at maxX both are the last texel.
    const int xa = std::clamp(x0, 0, maxX), xb = std::clamp(x0 + 1, 0, maxX);
    const int ya = std::clamp(y0, 0, maxY), yb = std::clamp(y0 + 1, 0, maxY);
    const std::uint8_t* rowA = texture.pixels + texture.bytesPerRow * static_cast<std::size_t>(ya);
    const std::uint8_t* rowB = texture.pixels + texture.bytesPerRow * static_cast<std::size_t>(yb);
    const float p00 = rowA[4 * xa + channel], p10 = rowA[4 * xb + channel];
    const float p01 = rowB[4 * xa + channel], p11 = rowB[4 * xb + channel];
    const float top = p00 + (p10 - p00) * ax;
    const float bottom = p01 + (p11 - p01) * ax;
    return (top + (bottom - top) * ay) * (1.0f / 255.0f);
}

// What one exposure's time fixes for every pixel.
struct Exposure {
    float time = 0;
    float radius = 0;
    float gain = 0;  // the envelope's factors that do not depend on the pixel
};

Exposure exposure(const RippleParameters& p, float time) {
    const bool final = p.z > 0.5f;
    const float e = clampf(time, 0.0f, 4.0f);
    // A final wave covers travel 0 to 10 in wave time 0 to 4, slowing from rate 4 to rate 1: at e
    // = 4 it is 16 - 6 = 10. A waiting wave's travel is the time itself.
    const float travel = final ? 4.0f * e - 0.375f * e * e : time;
    // Falls from 1 to 0 over the final wave, 0.125 at e = 3. The clamp on e keeps the base from
    // going negative, where pow would give NaN.
    const float depth = final ? std::pow(1.0f - e / 4.0f, 1.5f) : 1.0f;
    const float progress = clampf(travel / 10.0f, 0.0f, 1.0f);
    // Half the world's diagonal with its height as the unit. The radius runs from -0.3 to reach +
    // 0.4, so the ring starts short of the centre and ends past the corners.
    const float reach = std::sqrt(0.25f * p.x * p.x + 0.25f);
    Exposure out;
    out.time = time;
    out.radius = -0.3f + (reach + 0.7f) * progress;
    // Zero at both ends of the travel, so the ring neither pops in nor cuts off. Nothing here
    // wraps the time: a waiting wave past 10 stays at gain 0.
    out.gain = smoothstep(0.0f, 0.7f, travel) * (1.0f - smoothstep(9.2f, 10.0f, travel)) * depth;
    return out;
}

// What one pixel fixes for every exposure.
struct PixelGeometry {
    float cx = 0, cy = 0;
    float d = 0;
    float dirX = 0, dirY = 0;
    bool spiral = false;
    float angle = 0, r = 0, feather = 0;
    float glassX = 0, glassY = 0;
};

PixelGeometry geometry(float cx, float cy, const RippleParameters& p, const RippleViewport& vp) {
    PixelGeometry g;
    g.cx = cx;
    g.cy = cy;
    const float wx = vp.x + cx * vp.z;
    const float wy = vp.y + cy * vp.w;
    // Scaling by the aspect measures both axes in world heights, which keeps the ring round on a
    // wide world.
    const float dx = (wx - 0.5f) * p.x;
    const float dy = (wy - 0.5f) * 1.0f;
    g.d = std::sqrt(dx * dx + dy * dy);
    // At the exact centre dx and dy are 0; the bound makes the direction zero there instead of
    // NaN.
    const float inv = 1.0f / std::max(g.d, 0.0001f);
    // Converts the unit vector back to view coordinates: with p.x = 2 and vp.z = 0.5, one world
    // height across is 1 / 2 / 0.5 = 1 view width.
    g.dirX = dx * inv / p.x / std::max(vp.z, 0.0001f);
    g.dirY = dy * inv / 1.0f / std::max(vp.w, 0.0001f);
    if (p.w > 0) {
        g.spiral = true;
        const float lx = (cx - 0.5f) * p.w;
        const float ly = (cy - 0.5f) * 1.0f;
        g.r = std::sqrt(lx * lx + ly * ly);
        g.angle = std::atan2(ly, lx);
        // The inner step is 0 up to r = 0.035, hiding the centre where the angle is undefined; the
        // exponential fades the spiral outward, to about 0.011 at r = 0.5.
        g.feather = smoothstep(0.035f, 0.14f, g.r) * std::exp(-18.0f * g.r * g.r);
        const float ri = 1.0f / std::max(g.r, 0.0001f);
        const float radialX = lx * ri, radialY = ly * ri;
        const float tangentX = -radialY, tangentY = radialX;
        g.glassX = (0.4f * radialX + tangentX) / p.w;
        g.glassY = (0.4f * radialY + tangentY) / 1.0f;
    }
    return g;
}

// The sample function for one exposure at one pixel.
RippleColour sample(const PixelGeometry& g, const Exposure& x, const RippleTexture& texture) {
    const float across = (g.d - x.radius) / 0.085f;
    // exp(-x^2/2) is 0 in float beyond |x| = 14, and so is everything it scales.
    const float envelope = (x.gain == 0.0f || std::abs(across) > 14.0f) ? 0.0f
                                                                         : std::exp(-across * across / 2.0f) * x.gain;
    // The shift is odd in `across`: none on the crest, outward outside it and inward inside it,
    // which makes the ring act like a lens.
    float u = g.cx + g.dirX * 0.008f * across * envelope;
    float v = g.cy + g.dirY * 0.008f * across * envelope;
    float dispX = g.dirX * 0.0022f * envelope;
    float dispY = g.dirY * 0.0022f * envelope;
    if (g.spiral) {
        const float phase = g.angle - 0.26f * x.time - 17.0f * g.r;
        // Three arms. The jump of 2 pi in atan2 becomes 6 pi inside the sine, three whole periods,
        // so no seam shows.
        const float spiral = std::sin(3.0f * phase) * g.feather;
        u += g.glassX * 0.0025f * spiral;
        v += g.glassY * 0.0025f * spiral;
        dispX += g.glassX * 0.007f * spiral;
        dispY += g.glassY * 0.007f * spiral;
    }
    // Brightens the crest and darkens its flanks beyond |across| = 1: at gain 1 and across = 2 it
    // is 0.015 * -3 * 0.135, about -0.006.
    const float light = 0.015f * (1.0f - across * across) * envelope;
    // Red and blue are read at opposite offsets around green, which gives the bend its colour
    // fringes.
    return {clampf(tap(texture, u + dispX, v + dispY, 0) + light, 0.0f, 1.0f),
            clampf(tap(texture, u, v, 1) + light, 0.0f, 1.0f),
            clampf(tap(texture, u - dispX, v - dispY, 2) + light, 0.0f, 1.0f), 1.0f};
}

}  // namespace ripple_reference

RippleVertexOut rippleVertex(unsigned index) {
    RippleVertexOut out;
    // Corners (-1, -1), (3, -1) and (-1, 3) cover the whole clip square with one triangle; the
    // visible part keeps u and v within 0 to 1.
    out.x = index == 1 ? 3.0f : -1.0f;
    out.y = index == 2 ? 3.0f : -1.0f;
    out.u = (out.x + 1.0f) / 2.0f;
    out.v = (1.0f - out.y) / 2.0f;
    return out;
}

RippleColour rippleSample(float cx, float cy, const RippleParameters& p, const RippleViewport& vp,
                          const RippleTexture& texture) {
    return ripple_reference::sample(ripple_reference::geometry(cx, cy, p, vp), ripple_reference::exposure(p, p.y), texture);
}

RippleColour rippleFragment(float cx, float cy, const RippleParameters& p, const RippleViewport& vp,
                            const RippleTexture& texture) {
    RippleParameters early = p, late = p;
    early.y = p.y - 1.0f / 96.0f;
    late.y = p.y + 1.0f / 96.0f;
    const RippleColour a = rippleSample(cx, cy, early, vp, texture);
    const RippleColour b = rippleSample(cx, cy, p, vp, texture);
    const RippleColour c = rippleSample(cx, cy, late, vp, texture);
    RippleColour out;
    // The weights add up to 6, so an unmoved picture keeps its brightness and alpha stays 1.
    for (int i = 0; i < 4; ++i) out[i] = (a[i] + 4.0f * b[i] + c[i]) / 6.0f;
    return out;
}

void renderRippleRegion(const RippleParameters& p, const RippleViewport& vp, const RippleTexture& texture,
                        const RippleTarget& target, int x0, int y0, int x1, int y1) {
    // A negative width would turn into a huge unsigned count below; an empty row range simply
    // skips the loop.
    if (x1 <= x0) return;
    const ripple::RippleFrame frame = ripple::RippleFrame::make(p, vp, texture);
    const ripple::RippleKernels& kernels = ripple::rippleKernels();
    const float invW = 1.0f / static_cast<float>(target.width);
    const float invH = 1.0f / static_cast<float>(target.height);
    for (int y = y0; y < y1; ++y) {
        // x0 is added after the cast, so it counts four-byte pixels, not bytes.
        auto* out = reinterpret_cast<std::uint32_t*>(target.pixels + target.bytesPerRow * static_cast<std::size_t>(y)) + x0;
        // Coordinates come from the whole target's size, not the region's, so neighbouring regions
        // meet without a step.
        kernels.shadeSpan(frame, (static_cast<float>(x0) + 0.5f) * invW, invW, (static_cast<float>(y) + 0.5f) * invH,
                          static_cast<std::uint32_t>(x1 - x0), out);
    }
}

void renderRippleFrame(const RippleParameters& p, const RippleViewport& vp, const RippleTexture& texture,
                       const RippleTarget& target, platform::gpu::WorkerPool& pool) {
    constexpr int kBand = 16;
    // Rounds up, and the last band is cut to the height: 40 rows make 3 bands, the last being rows
    // 32 to 39. Bands share no row, so workers never write the same pixels.
    const std::size_t bands = static_cast<std::size_t>((target.height + kBand - 1) / kBand);
    pool.parallelFor(bands, [&](std::size_t i) {
        const int y0 = static_cast<int>(i) * kBand;
        renderRippleRegion(p, vp, texture, target, 0, y0, target.width, std::min(y0 + kBand, target.height));
    });
}

void RipplePairs::fill(const RippleTexture& picture, std::uint8_t* pairs, std::size_t bytesPerRow, int row0, int row1) {
    const int w = picture.width, h = picture.height;
    if (w <= 0 || h <= 0 || !picture.pixels) return;
    const std::size_t planeBytes = bytesPerRow * static_cast<std::size_t>(rowsPerPlane(h));
    row0 = std::max(row0, 0);
    row1 = std::min(row1, rowsPerPlane(h));
    for (int j = row0; j < row1; ++j) {
        // Row j pairs picture rows j - 1 and j, both clamped: for h = 2 the pairs are (0, 0), (0,
        // 1) and (1, 1).
        const int y = j - 1;
        const std::uint8_t* upper = picture.pixels + picture.bytesPerRow * static_cast<std::size_t>(std::clamp(y, 0, h - 1));
        const std::uint8_t* lower = picture.pixels + picture.bytesPerRow * static_cast<std::size_t>(std::clamp(y + 1, 0, h - 1));
        for (int c = 0; c < kPlanes; ++c) {
            std::uint8_t* out = pairs + planeBytes * static_cast<std::size_t>(c) + bytesPerRow * static_cast<std::size_t>(j);
            // The entry for x = -1 repeats the first column; the one after the loop, for x = w,
            // repeats the last.
            out[0] = upper[c];
            out[1] = lower[c];
            for (int x = 0; x < w; ++x) {
                out[2 * x + 2] = upper[4 * x + c];
                out[2 * x + 3] = lower[4 * x + c];
            }
            out[2 * w + 2] = upper[4 * (w - 1) + c];
            out[2 * w + 3] = lower[4 * (w - 1) + c];
        }
    }
}

void RipplePairs::fill(const RippleTexture& picture, std::uint8_t* pairs, std::size_t bytesPerRow,
                       platform::gpu::WorkerPool& pool) {
    constexpr int kBand = 32;
    const int rows = rowsPerPlane(picture.height);
    pool.parallelFor(static_cast<std::size_t>((rows + kBand - 1) / kBand), [&](std::size_t i) {
        const int row0 = static_cast<int>(i) * kBand;
        // The last band may ask for rows past the plane, and the row-range overload trims them: 33
        // rows make 2 bands, the second asking for 32 to 64.
        fill(picture, pairs, bytesPerRow, row0, row0 + kBand);
    });
}

namespace ripple {

RippleFrame RippleFrame::make(const RippleParameters& p, const RippleViewport& vp, const RippleTexture& texture) {
    RippleFrame frame;
    frame.p = p;
    frame.vp = vp;
    frame.texture = texture;
    // These offsets must match those in rippleFragment, or the kernels would blend other moments
    // than the scalar form.
    const float times[3] = {p.y - 1.0f / 96.0f, p.y, p.y + 1.0f / 96.0f};
    bool moves = p.w > 0;
    for (int e = 0; e < 3; ++e) {
        const ripple_reference::Exposure x = ripple_reference::exposure(p, times[e]);
        frame.time[e] = x.time;
        frame.radius[e] = x.radius;
        frame.gain[e] = x.gain;
        // One exposure with any gain is enough to rule out the single-sample shortcut, as at the
        // wave's start, where only the late exposure may have begun.
        moves = moves || x.gain != 0.0f;
    }
    // The pixel-independent factors of dirX and dirY in geometry(); a change to either place needs
    // the same change in the other.
    frame.directionX = 1.0f / p.x / std::max(vp.z, 0.0001f);
    frame.directionY = 1.0f / std::max(vp.w, 0.0001f);
    frame.spiral = p.w > 0;
    frame.still = !moves;
    return frame;
}

}  // namespace ripple
}  // namespace vistrel
