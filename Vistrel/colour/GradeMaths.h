#pragma once
// The per-pixel maths of the colour grade, shared by the Core Image route
// (colourGrade, colourBalance, nonnegative, customColours) and the native
// pass (exactGrade). Every function is a template over the lane type F:
// float for one pixel, platform::gpu::FloatLanes for kLaneCount pixels at
// once. Arguments that are the same for every pixel are plain floats; a
// branch on them (a band without a shift, a target no lane is near) only
// skips work whose contribution would be exactly zero. Included by kernel
// units of several instruction-set levels; the inline namespace keeps their
// copies apart.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "Vistrel/colour/GradeKernels.h"
#include "platform/gpu/Lanes.h"

namespace vistrel::grade {
inline namespace PLATFORM_LANE_ISA {

using platform::gpu::any;
using platform::gpu::fract;
using platform::gpu::mix;
using platform::gpu::select;
using platform::gpu::smoothstep;
using platform::gpu::splat;
using platform::gpu::vabs;
using platform::gpu::vclamp;
using platform::gpu::vcbrt;
using platform::gpu::vexp2;
using platform::gpu::vmax;
using platform::gpu::vmin;
using platform::gpu::vpow;
using platform::gpu::vsqrt;

#define GRADE_INLINE PLATFORM_LANE_INLINE

template <class F>
struct RGB {
    F r, g, b;
};

template <class F>
GRADE_INLINE RGB<F> rgb(F r, F g, F b) {
    return {r, g, b};
}
template <class F>
GRADE_INLINE RGB<F> operator+(RGB<F> a, RGB<F> b) {
    return {a.r + b.r, a.g + b.g, a.b + b.b};
}
template <class F>
GRADE_INLINE RGB<F> operator-(RGB<F> a, RGB<F> b) {
    return {a.r - b.r, a.g - b.g, a.b - b.b};
}
template <class F>
GRADE_INLINE RGB<F> operator*(RGB<F> a, F k) {
    return {a.r * k, a.g * k, a.b * k};
}
template <class F>
GRADE_INLINE RGB<F> clamp01(RGB<F> c) {
    return {vclamp(c.r, 0.0f, 1.0f), vclamp(c.g, 0.0f, 1.0f), vclamp(c.b, 0.0f, 1.0f)};
}
template <class F>
GRADE_INLINE RGB<F> max0(RGB<F> c) {
    F z = splat<F>(0.0f);
    return {vmax(c.r, z), vmax(c.g, z), vmax(c.b, z)};
}
template <class F>
GRADE_INLINE F luma(RGB<F> c) {
    return 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b;
}

// The sRGB transfer function, after raising to at least 0; the power
// 1 / 2.4 = 1 / 3 + 1 / 12 is taken as the cube root times its fourth root.
template <class F>
GRADE_INLINE F encode(F c) {
    c = vmax(c, splat<F>(0.0f));
    if constexpr (std::is_same_v<F, float>) {
        return select(c < 0.0031308f, c * 12.92f, 1.055f * platform::gpu::vpowPositive(c, 1.0f / 2.4f) - 0.055f);
    } else {
        F root = vcbrt(c);
        return select(c < 0.0031308f, c * 12.92f, 1.055f * (root * vsqrt(vsqrt(root))) - 0.055f);
    }
}
template <class F>
GRADE_INLINE F decode(F c) {
    return select(c < 0.04045f, c / 12.92f, platform::gpu::vpowPositive((c + 0.055f) / 1.055f, 2.4f));
}
template <class F>
GRADE_INLINE RGB<F> encode(RGB<F> c) {
    return {encode(c.r), encode(c.g), encode(c.b)};
}
template <class F>
GRADE_INLINE RGB<F> decode(RGB<F> c) {
    return {decode(c.r), decode(c.g), decode(c.b)};
}

// Colour over opacity; 0 where the opacity is not above 0.
template <class F>
GRADE_INLINE RGB<F> unpremultiply(RGB<F> c, F a) {
    F inv = select(a > 0.0f, 1.0f / a, splat<F>(0.0f));
    return c * inv;
}

template <class F>
struct HSV {
    F h, s, v;
};

template <class F>
GRADE_INLINE HSV<F> rgbToHSV(RGB<F> c) {
    F mx = vmax(c.r, vmax(c.g, c.b));
    F mn = vmin(c.r, vmin(c.g, c.b));
    F d = mx - mn;
    F inverse = 1.0f / (6.0f * d + 0.000001f);
    F hr = (c.g - c.b) * inverse;
    hr = select(hr < 0.0f, hr + 1.0f, hr);
    F hg = (1.0f / 3.0f) + (c.b - c.r) * inverse;
    F hb = (2.0f / 3.0f) + (c.r - c.g) * inverse;
    F h = select(mx == c.r, hr, select(mx == c.g, hg, hb));
    return {h, d / (mx + 0.000001f), mx};
}

template <class F>
GRADE_INLINE RGB<F> hsvToRGB(F h, F s, F v) {
    F pr = vabs(fract(h) * 6.0f - 3.0f);
    F pg = vabs(fract(h + (2.0f / 3.0f)) * 6.0f - 3.0f);
    F pb = vabs(fract(h + (1.0f / 3.0f)) * 6.0f - 3.0f);
    F one = splat<F>(1.0f);
    return {v * mix(one, vclamp(pr - 1.0f, 0.0f, 1.0f), s), v * mix(one, vclamp(pg - 1.0f, 0.0f, 1.0f), s),
            v * mix(one, vclamp(pb - 1.0f, 0.0f, 1.0f), s)};
}

// The reciprocals of the bands' widths, folded at compile time (the same
// correctly rounded quotients a division per call gives).
struct BandInverse {
    float left, right;
};
inline constexpr BandInverse kBandInverse[8] = {
    {1.0f / kBands[0].left, 1.0f / kBands[0].right}, {1.0f / kBands[1].left, 1.0f / kBands[1].right},
    {1.0f / kBands[2].left, 1.0f / kBands[2].right}, {1.0f / kBands[3].left, 1.0f / kBands[3].right},
    {1.0f / kBands[4].left, 1.0f / kBands[4].right}, {1.0f / kBands[5].left, 1.0f / kBands[5].right},
    {1.0f / kBands[6].left, 1.0f / kBands[6].right}, {1.0f / kBands[7].left, 1.0f / kBands[7].right}};

// kBands' centres and kBandInverse in lanes, for the band step whose lanes
// each take their own band: constants in memory, not lanes filled per call.
struct BandLanes {
    alignas(32) float centre[8], inverseLeft[8], inverseRight[8];
};
inline constexpr BandLanes kBandLanes = [] {
    BandLanes lanes{};
    for (int i = 0; i < 8; ++i) {
        lanes.centre[i] = kBands[i].centre;
        lanes.inverseLeft[i] = kBandInverse[i].left;
        lanes.inverseRight[i] = kBandInverse[i].right;
    }
    return lanes;
}();

// The weight of band `band` at a hue.
template <class F>
GRADE_INLINE F bandWeight(F hue, int band) {
    F d = fract(hue - kBands[band].centre + 0.5f) - 0.5f;
    // smoothstep(0, width, |d|) with the width's reciprocal taken once.
    F inverseWidth = select(d >= 0.0f, splat<F>(kBandInverse[band].right), splat<F>(kBandInverse[band].left));
    F t = vclamp(vabs(d) * inverseWidth, 0.0f, 1.0f);
    return 1.0f - t * t * (3.0f - 2.0f * t);
}

// The ends of each band's range (where its weight is above 0), widened by
// 0.0001 (far above the rounding of bandWeight's offset), and their copies
// a turn either side.
struct BandReach {
    typedef float Eight __attribute__((vector_size(32)));
    Eight from, to;
};
inline constexpr float kReachMargin = 0.0001f;
inline constexpr BandReach kBandReach[3] = {
#define GRADE_BAND_REACH(turn)                                                                                                   \
    {{kBands[0].centre - kBands[0].left - kReachMargin + turn, kBands[1].centre - kBands[1].left - kReachMargin + turn,        \
      kBands[2].centre - kBands[2].left - kReachMargin + turn, kBands[3].centre - kBands[3].left - kReachMargin + turn,        \
      kBands[4].centre - kBands[4].left - kReachMargin + turn, kBands[5].centre - kBands[5].left - kReachMargin + turn,        \
      kBands[6].centre - kBands[6].left - kReachMargin + turn, kBands[7].centre - kBands[7].left - kReachMargin + turn},       \
     {kBands[0].centre + kBands[0].right + kReachMargin + turn, kBands[1].centre + kBands[1].right + kReachMargin + turn,      \
      kBands[2].centre + kBands[2].right + kReachMargin + turn, kBands[3].centre + kBands[3].right + kReachMargin + turn,      \
      kBands[4].centre + kBands[4].right + kReachMargin + turn, kBands[5].centre + kBands[5].right + kReachMargin + turn,      \
      kBands[6].centre + kBands[6].right + kReachMargin + turn, kBands[7].centre + kBands[7].right + kReachMargin + turn}}
    GRADE_BAND_REACH(-1.0f), GRADE_BAND_REACH(0.0f), GRADE_BAND_REACH(1.0f)
#undef GRADE_BAND_REACH
};

// Which bands some lane's hue can be within: bit `band` clear only when every
// lane's hue lies outside the band's widened range, where bandWeight is
// exactly 0 (its t clamps to 1). Lanes of like hue (the grade's ordered
// batches) reach two or three bands of the eight; the rest need not be weighed.
template <class F>
GRADE_INLINE std::uint32_t bandsInReach(F hue) {
    if constexpr (std::is_same_v<F, float>) {
        return 0xffu;
    } else {
        if (any(hue != hue)) return 0xffu;
        F lo = hue, hi = hue;
#if PLATFORM_LANE_COUNT == 16
        lo = vmin(lo, __builtin_shufflevector(lo, lo, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7));
        hi = vmax(hi, __builtin_shufflevector(hi, hi, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7));
        lo = vmin(lo, __builtin_shufflevector(lo, lo, 4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9, 10, 11));
        hi = vmax(hi, __builtin_shufflevector(hi, hi, 4, 5, 6, 7, 0, 1, 2, 3, 12, 13, 14, 15, 8, 9, 10, 11));
        lo = vmin(lo, __builtin_shufflevector(lo, lo, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
        hi = vmax(hi, __builtin_shufflevector(hi, hi, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
        lo = vmin(lo, __builtin_shufflevector(lo, lo, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14));
        hi = vmax(hi, __builtin_shufflevector(hi, hi, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10, 13, 12, 15, 14));
#else
        lo = vmin(lo, __builtin_shufflevector(lo, lo, 4, 5, 6, 7, 0, 1, 2, 3));
        hi = vmax(hi, __builtin_shufflevector(hi, hi, 4, 5, 6, 7, 0, 1, 2, 3));
        lo = vmin(lo, __builtin_shufflevector(lo, lo, 2, 3, 0, 1, 6, 7, 4, 5));
        hi = vmax(hi, __builtin_shufflevector(hi, hi, 2, 3, 0, 1, 6, 7, 4, 5));
        lo = vmin(lo, __builtin_shufflevector(lo, lo, 1, 0, 3, 2, 5, 4, 7, 6));
        hi = vmax(hi, __builtin_shufflevector(hi, hi, 1, 0, 3, 2, 5, 4, 7, 6));
#endif
        const float low = lo[0], high = hi[0];
        // Hues lie in 0...1; anything else is weighed band by band.
        if (!(low >= 0.0f && high <= 1.0f)) return 0xffu;
        typedef std::int32_t Mask __attribute__((vector_size(32)));
        Mask within{};
        for (const BandReach& reach : kBandReach) within |= (reach.from <= high) & (reach.to >= low);
#if defined(__AVX__)
        return static_cast<std::uint32_t>(_mm256_movemask_ps(reinterpret_cast<__m256>(within)));
#else
        std::uint32_t bits = 0;
        for (int band = 0; band < 8; ++band) bits |= within[band] != 0 ? 1u << band : 0u;
        return bits;
#endif
    }
}

// The two bands every hue strictly between k / 12 and (k + 1) / 12 is
// within, and no other (the bands' ends fall on twelfths): the lower band,
// and the upper one four bits up.
inline constexpr std::int32_t kTwelfthBands[12] = {0x10, 0x21, 0x32, 0x32, 0x43, 0x43, 0x54, 0x54, 0x65, 0x76, 0x70, 0x70};

// Adds a tint scaled by one factor so that no channel leaves 0...1.
template <class F>
GRADE_INLINE RGB<F> addTint(RGB<F> c, RGB<F> delta) {
    auto amountFor = [](F colour, F dl) {
        F room = select(dl >= 0.0f, 1.0f - colour, colour);
        return room / vmax(vabs(dl), splat<F>(0.000001f));
    };
    F amount = vmin(amountFor(c.r, delta.r), vmin(amountFor(c.g, delta.g), amountFor(c.b, delta.b)));
    amount = vclamp(amount, 0.0f, 1.0f);
    return c + delta * amount;
}

// hsv is rgbToHSV(clamp01(c)), the same for every band, so taken once by the caller.
template <class F>
GRADE_INLINE RGB<F> shiftSpecificColour(const HSV<F>& hsv, const Shift& shift, F brightnessWeight) {
    F h = fract(hsv.h + shift.hue * 0.125f);
    F s = vclamp(hsv.s * (1.0f + shift.saturation), 0.0f, 1.0f);
    F v = shift.brightness >= 0 ? hsv.v + shift.brightness * brightnessWeight * (1.0f - hsv.v)
                                : hsv.v + shift.brightness * brightnessWeight * hsv.v;
    return hsvToRGB(h, s, v);
}

// The picked-colour shift; edit = (hue, saturation, brightness, fallback
// hue); hsv is rgbToHSV(clamp01(c)), taken once for all targets.
template <class F>
GRADE_INLINE RGB<F> shiftPicked(const HSV<F>& hsv, const float edit[4]) {
    F h = select(hsv.s >= 0.0001f, hsv.h, splat<F>(edit[3]));
    h = fract(h + edit[0] * 0.125f);
    F s = edit[1] >= 0 ? hsv.s + edit[1] * (1.0f - hsv.s) : hsv.s + edit[1] * hsv.s;
    s = vclamp(s, 0.0f, 1.0f);
    F v = edit[2] >= 0 ? hsv.v + edit[2] * (1.0f - hsv.v) : hsv.v + edit[2] * hsv.v;
    return hsvToRGB(h, s, v);
}

// OKLab of a linear sRGB colour, cube roots of components clamped at 0.
template <class F>
GRADE_INLINE RGB<F> okLab(RGB<F> c) {
    F l = 0.4122214708f * c.r + 0.5363325363f * c.g + 0.0514459929f * c.b;
    F m = 0.2119034982f * c.r + 0.6806995451f * c.g + 0.1073969566f * c.b;
    F s = 0.0883024619f * c.r + 0.2817188376f * c.g + 0.6299787005f * c.b;
    F z = splat<F>(0.0f);
    l = vcbrt(vmax(l, z));
    m = vcbrt(vmax(m, z));
    s = vcbrt(vmax(s, z));
    return {0.2104542553f * l + 0.7936177850f * m - 0.0040720468f * s, 1.9779984951f * l - 2.4285922050f * m + 0.4505937099f * s,
            0.0259040371f * l + 0.7827717662f * m - 0.8086757660f * s};
}

template <class F>
GRADE_INLINE RGB<F> weighted(const float v[3], F w) {
    return {v[0] * w, v[1] * w, v[2] * w};
}

// The band step: sum + the terms (shifted - c) x weight of the active bands
// in band order, a band no lane is within skipped (its terms are exactly
// zero). The bands' hue ranges overlap in pairs, so a lane is within at
// most two (three only by rounding at an edge): when the lanes' hues are
// unlike (noise) and more than two bands are reached, or every lane's hue
// is clear of the twelfths (kTwelfthBands), each lane takes its own first
// and second band in one pass each, which adds the same terms in the same
// order as the loop, bit for bit.
template <class F>
GRADE_INLINE RGB<F> bandStep(F h, const HSV<F>& hsv, F brightnessWeight, RGB<F> c, const GradeArguments& args, RGB<F> sum) {
#if defined(__AVX2__) && PLATFORM_LANE_COUNT == 8
    // Eight lanes only: with sixteen, the extra selections cost more than the bands they save.
    if constexpr (!std::is_same_v<F, float>) {
        using I = platform::gpu::IntLanes;
        const F hueStep = platform::gpu::loadLanes(args.bandHueStep);
        const F saturationFactor = platform::gpu::loadLanes(args.bandSaturationFactor);
        const F brightness = platform::gpu::loadLanes(args.bandBrightness);
        // Inlined: a call would spill every live register around it.
        auto add = [&](I band, F w) __attribute__((always_inline)) {
            I index = band & 7;  // a lane without a band takes band 0 at weight 0
            F step = platform::gpu::permute(hueStep, index), factor = platform::gpu::permute(saturationFactor, index);
            F shift = platform::gpu::permute(brightness, index);
            // shiftSpecificColour with the lane's own shift.
            F hh = fract(hsv.h + step);
            F s = vclamp(hsv.s * factor, 0.0f, 1.0f);
            F v = select(shift >= 0.0f, hsv.v + shift * brightnessWeight * (1.0f - hsv.v), hsv.v + shift * brightnessWeight * hsv.v);
            sum = sum + (hsvToRGB(hh, s, v) - c) * w;
        };
        // With every lane's hue clear of the twelfths by kReachMargin, far
        // above bandWeight's rounding, each lane weighs its twelfth's two bands
        // (kTwelfthBands; an inactive one at weight 0), lower first, in one
        // pass each: the loop's terms in its order, the others being exactly 0.
        {
            const F twelfths = h * 12.0f;
            const F into = twelfths - platform::gpu::vfloor(twelfths);
            constexpr float kEdge = 12.0f * kReachMargin;
            const I clear = (h >= 0.0f) & (h < 1.0f) & (into > kEdge) & (into < 1.0f - kEdge);
            if (_mm256_movemask_ps(reinterpret_cast<__m256>(clear)) == 0xff) {
                const __m256i pairsLow = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kTwelfthBands));
                const __m256i pairsHigh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kTwelfthBands + 4));
                const __m256i twelfth = _mm256_cvttps_epi32(reinterpret_cast<__m256>(twelfths));
                const __m256i pair = _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(pairsLow, twelfth),
                                                        _mm256_permutevar8x32_epi32(pairsHigh, _mm256_sub_epi32(twelfth, _mm256_set1_epi32(4))),
                                                        _mm256_cmpgt_epi32(twelfth, _mm256_set1_epi32(7)));
                const I lower = reinterpret_cast<I>(pair) & 7, upper = reinterpret_cast<I>(pair) >> 4;
                const F centres = platform::gpu::loadLanes(kBandLanes.centre);
                const F inverseLeft = platform::gpu::loadLanes(kBandLanes.inverseLeft);
                const F inverseRight = platform::gpu::loadLanes(kBandLanes.inverseRight);
                const I active = I{} + static_cast<std::int32_t>(args.activeBands);
                // bandWeight with the lane's own band.
                auto weight = [&](I band) __attribute__((always_inline)) {
                    F d = fract(h - platform::gpu::permute(centres, band) + 0.5f) - 0.5f;
                    F inverseWidth = select(d >= 0.0f, platform::gpu::permute(inverseRight, band), platform::gpu::permute(inverseLeft, band));
                    F t = vclamp(vabs(d) * inverseWidth, 0.0f, 1.0f);
                    F w = 1.0f - t * t * (3.0f - 2.0f * t);
                    return select(((active >> band) & 1) != 0, w, splat<F>(0.0f));
                };
                add(lower, weight(lower));
                add(upper, weight(upper));
                return sum;
            }
        }
        // Only the weights of bands in `positive` are read.
        F weights[8];
        int reached = 0;
        std::uint32_t positive = 0;  // bands some lane is within
        for (std::uint32_t left = bandsInReach(h) & args.activeBands; left; left &= left - 1u) {
            const int i = __builtin_ctz(left);
            weights[i] = bandWeight(h, i);
            if (any(weights[i] > 0.0f)) {
                ++reached;
                positive |= 1u << i;
            }
        }
        const I none = I{} - 1;
        I first = none, second = none, third{};
        F w0 = splat<F>(0.0f), w1 = splat<F>(0.0f);
        if (reached > 2) {
            // A band no lane is within changes nothing here.
            for (std::uint32_t left = positive; left; left &= left - 1u) {
                const int i = __builtin_ctz(left);
                I hit = weights[i] > 0.0f;
                third |= hit & (second != none);
                I isSecond = hit & (first != none) & (second == none);
                I isFirst = hit & (first == none);
                first = (isFirst & i) | (~isFirst & first);
                w0 = select(isFirst, weights[i], w0);
                second = (isSecond & i) | (~isSecond & second);
                w1 = select(isSecond, weights[i], w1);
            }
        }
        if (reached <= 2 || any(third != 0)) {
            for (std::uint32_t left = positive; left; left &= left - 1u) {
                const int i = __builtin_ctz(left);
                sum = sum + (shiftSpecificColour(hsv, args.bands[i], brightnessWeight) - c) * weights[i];
            }
            return sum;
        }
        add(first, w0);
        if (any(second != none)) add(second, w1);
        return sum;
    }
#endif
    for (std::uint32_t left = bandsInReach(h) & args.activeBands; left; left &= left - 1u) {
        const int i = __builtin_ctz(left);
        F w = bandWeight(h, i);
        if (!any(w > 0.0f)) continue;
        sum = sum + (shiftSpecificColour(hsv, args.bands[i], brightnessWeight) - c) * w;
    }
    return sum;
}

// What classifies a pixel for the grade, from its encoded capture.
template <class F>
struct GradeClass {
    F spread, saturation, colourStrength;
};
template <class F>
GRADE_INLINE GradeClass<F> gradeClass(RGB<F> source) {
    F mx = vmax(source.r, vmax(source.g, source.b));
    F mn = vmin(source.r, vmin(source.g, source.b));
    F spread = mx - mn;
    F saturation = spread / (mx + 0.000001f);
    return {spread, saturation, vmax(smoothstep(0.0f, 4.0f / 255.0f, spread), smoothstep(0.02f, 0.10f, saturation))};
}

// The grade's band shifts on the encoded pixel c (gradeEncoded's first part).
template <class F>
GRADE_INLINE RGB<F> gradeBands(RGB<F> c, RGB<F> source, const GradeClass<F>& k, const GradeArguments& args) {
    F h = rgbToHSV(source).h;
    F brightnessWeight = smoothstep(0.0f, 1.0f, k.saturation);
    RGB<F> sum{splat<F>(0.0f), splat<F>(0.0f), splat<F>(0.0f)};
    HSV<F> pixelHSV = rgbToHSV(clamp01(c));
    sum = bandStep(h, pixelHSV, brightnessWeight, c, args, sum);
    return c + sum * k.colourStrength;
}

// The rest of gradeEncoded, after the bands: c is the colour they give, b
// the encoded luma of the capture (encode(luma(o))).
template <class F>
GRADE_INLINE RGB<F> gradeTones(RGB<F> c, F b, F spread, F colourStrength, const GradeArguments& args) {
    RGB<F> colourBase = c;

    F darkW = smoothstep(0.0f, 0.10f, b) * (1.0f - smoothstep(0.18f, 0.48f, b));
    F midW = smoothstep(0.15f, 0.45f, b) * (1.0f - smoothstep(0.60f, 0.85f, b));
    F lightW = smoothstep(0.48f, 0.72f, b) * (1.0f - smoothstep(0.82f, 0.95f, b));
    RGB<F> tonal = (weighted(args.dark, darkW) + weighted(args.mid, midW) + weighted(args.light, lightW)) * splat<F>(0.20f);
    c = addTint(c, tonal);

    F greyAmount = (1.0f - colourStrength) * (1.0f - smoothstep(0.945f, 0.97f, b));
    if (any(greyAmount != 0.0f)) {
        RGB<F> greyTarget = addTint(colourBase, RGB<F>{splat<F>(0.20f * args.grey[0]), splat<F>(0.20f * args.grey[1]),
                                                       splat<F>(0.20f * args.grey[2])});
        c = {mix(c.r, greyTarget.r, greyAmount), mix(c.g, greyTarget.g, greyAmount), mix(c.b, greyTarget.b, greyAmount)};
    }

    F whiteRamp = smoothstep(0.88f, 0.97f, b);
    if (any(whiteRamp > 0.0f)) {
        F w = whiteRamp * mix(splat<F>(1.0f), 0.25f + 0.75f * smoothstep(0.90f, 0.98f, b), 1.0f - smoothstep(0.0f, 0.06f, spread));
        c.r = c.r * vexp2(0.45f * w * (args.balance[0] - args.balanceMax));
        c.g = c.g * vexp2(0.45f * w * (args.balance[1] - args.balanceMax));
        c.b = c.b * vexp2(0.45f * w * (args.balance[2] - args.balanceMax));
    }
    return {c.r * args.global[0], c.g * args.global[1], c.b * args.global[2]};
}

// Steps 2 to 11 of the grade: c is the encoded pixel, o the straight linear
// captured colour that classifies it, source = encode(o) (a caller that has
// the encoded capture passes it, since encode(decode(x)) is x). `selective`
// runs the band step (the native pass's pipeline 1 computes the hue only
// then). Returns c before the final max(c, 0).
template <class F>
GRADE_INLINE RGB<F> gradeEncoded(RGB<F> c, RGB<F> o, RGB<F> source, const GradeArguments& args, bool selective) {
    F b = encode(luma(o));
    const GradeClass<F> k = gradeClass(source);
    if (selective && args.anyBand) c = gradeBands(c, source, k, args);
    return gradeTones(c, b, k.spread, k.colourStrength, args);
}

// The picked-colour step on an encoded colour c, with o the straight linear
// captured colour; returns the clamped encoded result (clamp01's). `candidates` may leave
// out targets no lane is within reach of (bit k: target k), which the loop
// would pass over; with none left, nothing is added.
template <class F>
GRADE_INLINE RGB<F> pickedEncoded(RGB<F> c, RGB<F> o, const PickedTargets& targets, std::uint32_t candidates = ~0u) {
    RGB<F> delta{splat<F>(0.0f), splat<F>(0.0f), splat<F>(0.0f)};
    F total = splat<F>(0.0f);
    if (targets.count < 32) candidates &= (1u << targets.count) - 1u;
    if (candidates) {
        RGB<F> lab = okLab(o);
        HSV<F> pixelHSV = rgbToHSV(clamp01(c));
        // Targets given the same edit shift a colour alike, so the last
        // shift is taken again; the fallback hue counts only where some lane
        // is grey enough (or not a number) to take it.
        const bool fallbackTaken = any(select(pixelHSV.s >= 0.0001f, splat<F>(0.0f), splat<F>(1.0f)) != 0.0f);
        const int edits = fallbackTaken ? 1 : 0;
        const std::uint8_t* sameEdit = targets.sameEdit[edits];
        const int first = __builtin_ctz(candidates);
        // Inlined: one loop for candidates that all shift alike, one for the
        // rest. In the first the shift is taken before it (which frees the
        // registers of the pixel's HSV) and every candidate is weighed
        // without a branch: a lane beyond reach adds the shift times a weight
        // of exactly 0, which leaves its sums as they are, and a branch on
        // the lanes of a batch is mispredicted more often than it saves.
        auto weigh = [&](auto oneEdit) __attribute__((always_inline)) {
            RGB<F> shifted{};
            int shiftedFor = -1;
            if constexpr (oneEdit) shifted = shiftPicked(pixelHSV, targets.edit[first]) - c;
            for (std::uint32_t left = candidates; left; left &= left - 1u) {
                const int k = __builtin_ctz(left);
                F dl = lab.r - targets.lab[k][0], da = lab.g - targets.lab[k][1], db = lab.b - targets.lab[k][2];
                F squared = dl * dl + da * da + db * db;
                // Beyond a distance of 0.13 the weight is exactly 0 (0.0170 > 0.13 squared, with room for rounding).
                if (!oneEdit && !any(squared < 0.0170f)) continue;
                F w = 1.0f - smoothstep(0.035f, 0.13f, vsqrt(squared));
                if constexpr (!oneEdit) {
                    if (!any(w > 0.0f)) continue;
                    if (shiftedFor < 0 || sameEdit[k] != sameEdit[shiftedFor]) {
                        shifted = shiftPicked(pixelHSV, targets.edit[k]) - c;
                        shiftedFor = k;
                    }
                }
                delta = delta + shifted * w;
                total = total + w;
            }
        };
        if ((candidates & ~std::uint32_t{targets.editMates[edits][first]}) == 0) weigh(std::true_type{});
        else weigh(std::false_type{});
    }
    F inverse = 1.0f / vmax(splat<F>(1.0f), total);
    return clamp01(RGB<F>{c.r + delta.r * inverse, c.g + delta.g * inverse, c.b + delta.b * inverse});
}

// The brightness curve of the native pass on an encoded colour; points P0...P11;
// the result is within 0...1. `table` may hold P0...P11 in lanes 0...11 (built
// once by the caller); `clamped`: the colour is clamp01's result already.
template <class F>
GRADE_INLINE RGB<F> brightnessCurve(RGB<F> colour, const float points[12], [[maybe_unused]] const F* table = nullptr, bool clamped = false) {
    if (!clamped) colour = clamp01(colour);
    F y = luma(colour);
    F x = vclamp(y, 0.0f, 1.0f) * 11.0f;
    F lo = vmin(splat<F>(10.0f), platform::gpu::vfloor(x));
    F plo, phi;
#if defined(__AVX512F__) && PLATFORM_LANE_COUNT == 16
    if constexpr (!std::is_same_v<F, float>) {
        // The twelve points fit one register: two permutes fetch P[lo] and P[lo + 1].
        F own = splat<F>(0.0f);
        if (!table) {
            for (int k = 0; k < 12; ++k) own[k] = points[k];
            table = &own;
        }
        platform::gpu::IntLanes index = __builtin_convertvector(lo, platform::gpu::IntLanes);
        plo = platform::gpu::permute(*table, index);
        phi = platform::gpu::permute(*table, index + 1);
    } else
#elif defined(__AVX2__) && PLATFORM_LANE_COUNT == 8
    if constexpr (!std::is_same_v<F, float>) {
        // P0...P7 and P4...P11 in a register each: two permutes and a blend fetch P[i].
        const __m256 low = _mm256_loadu_ps(points), high = _mm256_loadu_ps(points + 4);
        auto fetch = [&](platform::gpu::IntLanes index) {
            const __m256i i = reinterpret_cast<__m256i>(index);
            const __m256 fromLow = _mm256_permutevar8x32_ps(low, i);
            const __m256 fromHigh = _mm256_permutevar8x32_ps(high, _mm256_sub_epi32(i, _mm256_set1_epi32(4)));
            return reinterpret_cast<F>(_mm256_blendv_ps(fromLow, fromHigh, _mm256_castsi256_ps(_mm256_cmpgt_epi32(i, _mm256_set1_epi32(7)))));
        };
        platform::gpu::IntLanes index = __builtin_convertvector(lo, platform::gpu::IntLanes);
        plo = fetch(index);
        phi = fetch(index + 1);
    } else
#endif
    {
        plo = splat<F>(points[0]);
        phi = splat<F>(points[1]);
        for (int k = 1; k <= 10; ++k) {
            auto at = lo == static_cast<float>(k);
            plo = select(at, splat<F>(points[k]), plo);
            phi = select(at, splat<F>(points[k + 1]), phi);
        }
    }
    F target = plo + (x - lo) * (phi - plo);
    F peak = vmax(colour.r, vmax(colour.g, colour.b));
    // darken: target / max(y, 0.00001); brighten: min(1, (1 - target) / max(peak - y, 0.00001)),
    // with one division for whichever applies.
    auto darkening = target < y;
    F quotient = select(darkening, target, 1.0f - target) /
                 select(darkening, vmax(y, splat<F>(0.00001f)), vmax(peak - y, splat<F>(0.00001f)));
    F scale = select(darkening, quotient, vmin(splat<F>(1.0f), quotient));
    return clamp01(RGB<F>{target + (colour.r - y) * scale, target + (colour.g - y) * scale, target + (colour.b - y) * scale});
}

}  // namespace PLATFORM_LANE_ISA
}  // namespace vistrel::grade
