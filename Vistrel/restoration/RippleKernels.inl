// The ripple's fragment stage over a row, one pixel per lane. Included by
// one unit per instruction-set level with RIPPLE_KERNELS_GETTER set to that
// level's getter; everything else is internal to the unit.
//
// The maths is the sample function's, regrouped so that what a row or a
// pixel shares is worked out once: the pixel's distance and direction serve
// the three exposures, and the spiral's sin(3 phase) of each exposure comes
// from one sine and cosine of the pixel by the angle-sum identities (the
// exposures differ only by a fixed step of the phase).
#include <algorithm>
#include <cstring>

#include "Vistrel/restoration/RippleKernels.h"
#include "platform/gpu/Lanes.h"

namespace vistrel::ripple {
namespace {

namespace gpu = platform::gpu;
using gpu::FloatLanes;
using gpu::IntLanes;
using gpu::kLaneCount;
using gpu::splat;

#define RIPPLE_INLINE inline __attribute__((always_inline))

RIPPLE_INLINE IntLanes gatherWords(const std::uint32_t* base, IntLanes index) {
#if defined(__AVX512F__) && PLATFORM_LANE_COUNT == 16
    return reinterpret_cast<IntLanes>(_mm512_mask_i32gather_epi32(_mm512_setzero_si512(), static_cast<__mmask16>(-1),
                                                                  reinterpret_cast<__m512i>(index), base, 4));
#elif defined(__AVX2__)
    __m256i parts[sizeof(index) / 32];
    std::memcpy(parts, &index, sizeof index);
    for (auto& part : parts) part = _mm256_i32gather_epi32(reinterpret_cast<const int*>(base), part, 4);
    IntLanes out;
    std::memcpy(&out, parts, sizeof out);
    return out;
#else
    IntLanes out;
    for (int k = 0; k < kLaneCount; ++k) out[k] = static_cast<std::int32_t>(base[index[k]]);
    return out;
#endif
}

// The two words at `index` and `index` + 1 of every lane: one 64-bit load
// each, half the elements of two word gathers.
RIPPLE_INLINE void gatherPairs(const std::uint32_t* base, IntLanes index, IntLanes& first, IntLanes& second) {
#if defined(__AVX512F__) && PLATFORM_LANE_COUNT == 16
    __m256i halves[2];
    std::memcpy(halves, &index, sizeof index);
    const __m512i low =
        _mm512_mask_i32gather_epi64(_mm512_setzero_si512(), static_cast<__mmask8>(0xff), halves[0], base, 4);
    const __m512i high =
        _mm512_mask_i32gather_epi64(_mm512_setzero_si512(), static_cast<__mmask8>(0xff), halves[1], base, 4);
    const __m512i even = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    const __m512i odd = _mm512_setr_epi32(1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31);
    first = reinterpret_cast<IntLanes>(_mm512_permutex2var_epi32(low, even, high));
    second = reinterpret_cast<IntLanes>(_mm512_permutex2var_epi32(low, odd, high));
#elif defined(__AVX2__)
    __m128i quarters[sizeof(index) / 16];
    std::memcpy(quarters, &index, sizeof index);
    const __m256i split = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
    __m256i parts[sizeof(index) / 16];
    for (std::size_t i = 0; i < sizeof(index) / 16; ++i) {
        const __m256i pairs = _mm256_mask_i32gather_epi64(_mm256_setzero_si256(), reinterpret_cast<const long long*>(base),
                                                          quarters[i], _mm256_set1_epi64x(-1), 4);
        parts[i] = _mm256_permutevar8x32_epi32(pairs, split);  // four first words, then four second words
    }
    __m256i firsts[sizeof(index) / 32], seconds[sizeof(index) / 32];
    for (std::size_t i = 0; i < sizeof(index) / 32; ++i) {
        firsts[i] = _mm256_permute2x128_si256(parts[2 * i], parts[2 * i + 1], 0x20);
        seconds[i] = _mm256_permute2x128_si256(parts[2 * i], parts[2 * i + 1], 0x31);
    }
    std::memcpy(&first, firsts, sizeof first);
    std::memcpy(&second, seconds, sizeof second);
#else
    for (int k = 0; k < kLaneCount; ++k) {
        first[k] = static_cast<std::int32_t>(base[index[k]]);
        second[k] = static_cast<std::int32_t>(base[index[k] + 1]);
    }
#endif
}

// The 32-bit words at byte offsets 2 x `index` from `base` (the entries of
// the sampler's layout, RipplePairs).
RIPPLE_INLINE IntLanes gatherEntries(const std::uint8_t* base, IntLanes index) {
#if defined(__AVX512F__) && PLATFORM_LANE_COUNT == 16
    return reinterpret_cast<IntLanes>(_mm512_mask_i32gather_epi32(_mm512_setzero_si512(), static_cast<__mmask16>(-1),
                                                                  reinterpret_cast<__m512i>(index), base, 2));
#elif defined(__AVX2__)
    __m256i parts[sizeof(index) / 32];
    std::memcpy(parts, &index, sizeof index);
    for (auto& part : parts) part = _mm256_i32gather_epi32(reinterpret_cast<const int*>(base), part, 2);
    IntLanes out;
    std::memcpy(&out, parts, sizeof out);
    return out;
#else
    IntLanes out;
    for (int k = 0; k < kLaneCount; ++k) {
        std::uint32_t word;
        std::memcpy(&word, base + 2 * static_cast<std::ptrdiff_t>(index[k]), sizeof word);
        out[k] = static_cast<std::int32_t>(word);
    }
    return out;
#endif
}

RIPPLE_INLINE IntLanes imin(IntLanes a, IntLanes b) { return a < b ? a : b; }
RIPPLE_INLINE IntLanes imax(IntLanes a, IntLanes b) { return a > b ? a : b; }
RIPPLE_INLINE FloatLanes toFloat(IntLanes v) { return __builtin_convertvector(v, FloatLanes); }
RIPPLE_INLINE IntLanes toInt(FloatLanes v) { return __builtin_convertvector(v, IntLanes); }

struct Picture {
    const std::uint32_t* words;
    std::int32_t stride;  // words per row
    float width, height;
    float maxX, maxY;
    std::int32_t lastX, lastY;
    // The sampler's layout when there is one: the entry (0, 0) of each
    // channel's plane, and entries per row.
    const std::uint8_t* planes[3];
    std::int32_t entries;
};

typedef std::uint32_t UintLanes __attribute__((vector_size(sizeof(IntLanes))));

// Where a linear tap at normalised (u, v) reads the sampler's layout: the
// entry of its 2 x 2 texels and the weights between them.
struct PlaneSite {
    IntLanes index;  // entries from (0, 0) of a plane
    FloatLanes ax, ay;
};

RIPPLE_INLINE PlaneSite locate(const Picture& picture, FloatLanes u, FloatLanes v) {
    const FloatLanes tx = u * picture.width - 0.5f;
    const FloatLanes ty = v * picture.height - 0.5f;
    const FloatLanes fx = gpu::vfloor(tx), fy = gpu::vfloor(ty);
    // Far outside the picture the float may exceed int: clamp as floats first.
    const IntLanes x0 = toInt(gpu::vclamp(fx, -1.0f, picture.maxX));
    const IntLanes y0 = toInt(gpu::vclamp(fy, -1.0f, picture.maxY));
    return {y0 * picture.entries + x0, tx - fx, ty - fy};
}

// The filtered channel from the entry words of a site.
RIPPLE_INLINE FloatLanes filterEntries(IntLanes words, const PlaneSite& site) {
    const IntLanes mask = IntLanes{} + 0xff;
    const FloatLanes p00 = toFloat(words & mask);
    const FloatLanes p01 = toFloat((words >> 8) & mask);
    const FloatLanes p10 = toFloat((words >> 16) & mask);
    const FloatLanes p11 = toFloat(reinterpret_cast<IntLanes>(reinterpret_cast<UintLanes>(words) >> 24));
    const FloatLanes top = p00 + (p10 - p00) * site.ax;
    const FloatLanes bottom = p01 + (p11 - p01) * site.ax;
    return (top + (bottom - top) * site.ay) * (1.0f / 255.0f);
}

// One channel at normalised (u, v) from its plane of the sampler's layout:
// the same filtering as tap(), whose edge cases the layout's clamped border
// entries give without selects, with one 32-bit load for the four texels.
RIPPLE_INLINE FloatLanes tapPlane(const Picture& picture, const std::uint8_t* plane, FloatLanes u, FloatLanes v) {
    const PlaneSite site = locate(picture, u, v);
    return filterEntries(gatherEntries(plane, site.index), site);
}

constexpr float kExposureWeights[3] = {1.0f / 6, 4.0f / 6, 1.0f / 6};

// The three exposures of one channel from its plane, each lit and clamped,
// weighted 1, 4, 1. Exposures 1/96 s apart mostly read the same texels
// (away from the ring's edge the bend barely changes between them): their
// entries are loaded again only when some lane's differ.
RIPPLE_INLINE FloatLanes exposeChannel(const Picture& picture, const std::uint8_t* plane, const FloatLanes (&u)[3],
                                       const FloatLanes (&v)[3], const FloatLanes (&light)[3]) {
    FloatLanes sum{};
    IntLanes words{}, loaded{};
    _Pragma("GCC unroll 3") for (int e = 0; e < 3; ++e) {
        const PlaneSite site = locate(picture, u[e], v[e]);
        if (e == 0 || gpu::any(site.index != loaded)) {
            words = gatherEntries(plane, site.index);
            loaded = site.index;
        }
        sum += gpu::vclamp(filterEntries(words, site) + light[e], 0.0f, 1.0f) * kExposureWeights[e];
    }
    return sum;
}

// The red, green or blue channel (`channel` 0, 1, 2) at (u, v).
RIPPLE_INLINE FloatLanes tap(const Picture& picture, FloatLanes u, FloatLanes v, int shift);
RIPPLE_INLINE FloatLanes tapChannel(const Picture& picture, FloatLanes u, FloatLanes v, int channel) {
    if (picture.planes[0]) return tapPlane(picture, picture.planes[channel], u, v);
    return tap(picture, u, v, 8 * channel);
}

// One channel (at bit `shift` of the R, G, B, A word) at normalised (u, v):
// linear filtering between the four nearest texel centres, clamped to the edge.
RIPPLE_INLINE FloatLanes tap(const Picture& picture, FloatLanes u, FloatLanes v, int shift) {
    const FloatLanes tx = u * picture.width - 0.5f;
    const FloatLanes ty = v * picture.height - 0.5f;
    const FloatLanes fx = gpu::vfloor(tx), fy = gpu::vfloor(ty);
    const FloatLanes ax = tx - fx, ay = ty - fy;
    // Far outside the picture the float may exceed int: clamp as floats first.
    const IntLanes x0 = toInt(gpu::vclamp(fx, -1.0f, picture.maxX));
    const IntLanes y0 = toInt(gpu::vclamp(fy, -1.0f, picture.maxY));
    const IntLanes zero = IntLanes{} + 0;
    const IntLanes rowA = imax(y0, zero) * picture.stride, rowB = imin(y0 + 1, IntLanes{} + picture.lastY) * picture.stride;
    const IntLanes mask = IntLanes{} + 0xff;
    FloatLanes p00, p10, p01, p11, wx = ax;
    if (picture.lastX >= 1) {
        // The pair of texels from `start`: at the left edge both taps are the
        // first texel (weight 0), at the right edge the last (weight 1).
        const IntLanes start = imin(imax(x0, zero), IntLanes{} + (picture.lastX - 1));
        wx = gpu::select(x0 < 0, FloatLanes{}, gpu::select(x0 > picture.lastX - 1, splat<FloatLanes>(1.0f), ax));
        IntLanes a0, a1, b0, b1;
        gatherPairs(picture.words, rowA + start, a0, a1);
        gatherPairs(picture.words, rowB + start, b0, b1);
        p00 = toFloat((a0 >> shift) & mask);
        p10 = toFloat((a1 >> shift) & mask);
        p01 = toFloat((b0 >> shift) & mask);
        p11 = toFloat((b1 >> shift) & mask);
    } else {
        const IntLanes xa = imax(x0, zero), xb = imin(x0 + 1, IntLanes{} + picture.lastX);
        p00 = toFloat((gatherWords(picture.words, rowA + xa) >> shift) & mask);
        p10 = toFloat((gatherWords(picture.words, rowA + xb) >> shift) & mask);
        p01 = toFloat((gatherWords(picture.words, rowB + xa) >> shift) & mask);
        p11 = toFloat((gatherWords(picture.words, rowB + xb) >> shift) & mask);
    }
    const FloatLanes top = p00 + (p10 - p00) * wx;
    const FloatLanes bottom = p01 + (p11 - p01) * wx;
    return (top + (bottom - top) * ay) * (1.0f / 255.0f);
}

// sin and cos of every lane: reduction by quarter turns (three-part pi/2),
// then the minimax polynomials of single precision on +-pi/4.
RIPPLE_INLINE void sinCos(FloatLanes x, FloatLanes& s, FloatLanes& c) {
    const FloatLanes k = gpu::vfloor(x * 0.63661977236758134f + 0.5f);
    FloatLanes r = x - k * 1.5703125f;
    r = r - k * 4.8375129699707031e-4f;
    r = r - k * 7.5497899548918821e-8f;
    const FloatLanes z = r * r;
    FloatLanes sp = splat<FloatLanes>(-1.9515295891e-4f);
    sp = sp * z + 8.3321608736e-3f;
    sp = sp * z - 1.6666654611e-1f;
    sp = sp * z * r + r;
    FloatLanes cp = splat<FloatLanes>(2.443315711809948e-5f);
    cp = cp * z - 1.388731625493765e-3f;
    cp = cp * z + 4.166664568298827e-2f;
    cp = cp * z * z - 0.5f * z + 1.0f;
    const IntLanes q = toInt(k) & 3;
    const IntLanes swap = (q & 1) != 0;
    FloatLanes sv = gpu::select(swap, cp, sp);
    FloatLanes cv = gpu::select(swap, sp, cp);
    sv = gpu::select((q & 2) != 0, -sv, sv);
    cv = gpu::select(((q + 1) & 2) != 0, -cv, cv);
    s = sv;
    c = cv;
}

RIPPLE_INLINE IntLanes unorm(FloatLanes v) { return toInt(gpu::vclamp(v, 0.0f, 1.0f) * 255.0f + 0.5f); }

RIPPLE_INLINE IntLanes pack(FloatLanes r, FloatLanes g, FloatLanes b) {
    return unorm(b) | (unorm(g) << 8) | (unorm(r) << 16) | (IntLanes{} + static_cast<std::int32_t>(0xff000000u));
}

RIPPLE_INLINE void store(std::uint32_t* out, IntLanes words, std::uint32_t n) {
    if (n >= static_cast<std::uint32_t>(kLaneCount)) std::memcpy(out, &words, sizeof words);
    else std::memcpy(out, &words, n * sizeof(std::uint32_t));
}

constexpr float kRingWidthInverse = 1.0f / 0.085f;
constexpr float kHalfLog2e = 0.72134752044448170f;  // exp(-x^2/2) = exp2(-x^2 log2(e) / 2)
void shadeSpan(const RippleFrame& frame, float cx0, float dcx, float cy, std::uint32_t count, std::uint32_t* out) {
    const RippleTexture& texture = frame.texture;
    if (texture.width <= 0 || texture.height <= 0 || !texture.pixels) {
        std::fill(out, out + count, 0xff000000u);
        return;
    }
    Picture picture{reinterpret_cast<const std::uint32_t*>(texture.pixels),
                    static_cast<std::int32_t>(texture.bytesPerRow / 4),
                    static_cast<float>(texture.width),
                    static_cast<float>(texture.height),
                    static_cast<float>(texture.width - 1),
                    static_cast<float>(texture.height - 1),
                    texture.width - 1,
                    texture.height - 1,
                    {nullptr, nullptr, nullptr},
                    0};
    if (texture.pairs && texture.pairsBytesPerRow % 2 == 0 &&
        texture.pairsBytesPerRow >= 2 * static_cast<std::size_t>(RipplePairs::entriesPerRow(texture.width))) {
        const std::size_t planeBytes = texture.pairsBytesPerRow * static_cast<std::size_t>(RipplePairs::rowsPerPlane(texture.height));
        picture.entries = static_cast<std::int32_t>(texture.pairsBytesPerRow / 2);
        for (int c = 0; c < 3; ++c)
            picture.planes[c] = texture.pairs + planeBytes * static_cast<std::size_t>(c) + texture.pairsBytesPerRow + 2;
    }
    FloatLanes laneIndex;
    for (int k = 0; k < kLaneCount; ++k) laneIndex[k] = static_cast<float>(k);

    if (frame.still) {
        // Nothing moves the picture: the three exposures are one sample.
        // At texel centres of a picture of the target's width that is the
        // texel itself.
        const float tx0 = cx0 * picture.width - 0.5f, ty = cy * picture.height - 0.5f;
        const float x0 = std::round(tx0), y = std::round(ty);
        const bool onTexels = std::abs(dcx * picture.width - 1.0f) < 1e-5f && std::abs(tx0 - x0) < 1e-3f &&
                              std::abs(ty - y) < 1e-3f && x0 >= 0 && x0 + count <= picture.width && y >= 0 &&
                              y < picture.height;
        if (onTexels) {
            const std::uint32_t* row = picture.words + static_cast<std::size_t>(y) * picture.stride + static_cast<std::size_t>(x0);
            for (std::uint32_t i = 0; i < count; ++i) {
                const std::uint32_t w = row[i];
                out[i] = (w & 0xff00ff00u) | ((w & 0xffu) << 16) | ((w >> 16) & 0xffu) | 0xff000000u;
            }
            return;
        }
        for (std::uint32_t i = 0; i < count; i += kLaneCount) {
            const FloatLanes u = cx0 + (laneIndex + static_cast<float>(i)) * dcx;
            const FloatLanes v = splat<FloatLanes>(cy);
            store(out + i, pack(tapChannel(picture, u, v, 0), tapChannel(picture, u, v, 1), tapChannel(picture, u, v, 2)), count - i);
        }
        return;
    }

    const RippleParameters& p = frame.p;
    const RippleViewport& vp = frame.vp;
    // Per row: the world's vertical offset from the centre and the spiral's.
    const float dy = vp.y + cy * vp.w - 0.5f;
    const float dy2 = dy * dy;
    const float ly = cy - 0.5f;
    const float ly2 = ly * ly;
    // The spiral's phase step between exposures: 3 x 0.26 x 1/96.
    const float stepSin = std::sin(0.78f / 96.0f), stepCos = std::cos(0.78f / 96.0f);
    const float inverseAspect = 1.0f / p.w;  // the spiral's glass back in view coordinates
    // The layout row under this row of pixels, fetched ahead of the taps.
    const std::ptrdiff_t aheadRow =
        static_cast<std::ptrdiff_t>(std::clamp(std::floor(cy * picture.height - 0.5f), -1.0f, picture.maxY)) * picture.entries;
    const float aheadStep = dcx * picture.width * kLaneCount;
    float aheadX = cx0 * picture.width - 0.5f + 256.0f;

    for (std::uint32_t i = 0; i < count; i += kLaneCount) {
        if (picture.planes[0]) {
            const std::ptrdiff_t at = 2 * (aheadRow + static_cast<std::ptrdiff_t>(std::clamp(aheadX, -1.0f, picture.maxX)));
            for (const std::uint8_t* plane : picture.planes) __builtin_prefetch(plane + at);
            aheadX += aheadStep;
        }
        const FloatLanes cx = cx0 + (laneIndex + static_cast<float>(i)) * dcx;
        const FloatLanes v = splat<FloatLanes>(cy);
        // Distance from the world's centre in world heights, and the radial
        // direction in this view's coordinates.
        const FloatLanes dx = (vp.x + cx * vp.z - 0.5f) * p.x;
        const FloatLanes d = gpu::vsqrt(dx * dx + dy2);
        const FloatLanes inverse = 1.0f / gpu::vmax(d, splat<FloatLanes>(0.0001f));
        const FloatLanes dirX = dx * inverse * frame.directionX;
        const FloatLanes dirY = dy * inverse * frame.directionY;

        // The spiral: sin(3 phase_k) = sin(3 angle - 51 r - 0.78 t_k) =
        // sin(3 angle) cos(b_k) - cos(3 angle) sin(b_k), b_k = 51 r + 0.78 t_k.
        FloatLanes glassX{}, glassY{}, sinB[3]{}, cosB[3]{}, sin3{}, cos3{}, feather{};
        if (frame.spiral) {
            const FloatLanes lx = (cx - 0.5f) * p.w;
            const FloatLanes r = gpu::vsqrt(lx * lx + ly2);
            feather = gpu::smoothstep(0.035f, 0.14f, r) * gpu::vexp2(r * r * (-18.0f * 1.4426950408889634f));
            const FloatLanes ri = 1.0f / gpu::vmax(r, splat<FloatLanes>(0.0001f));
            const FloatLanes radialX = lx * ri, radialY = ly * ri;
            glassX = (0.4f * radialX - radialY) * inverseAspect;
            glassY = 0.4f * radialY + radialX;
            // cos and sin of the angle (feather is 0 where r is too small for them).
            const FloatLanes ca = radialX, sa = radialY;
            sin3 = sa * (3.0f - 4.0f * sa * sa);
            cos3 = ca * (4.0f * ca * ca - 3.0f);
            sinCos(51.0f * r + 0.78f * frame.time[1], sinB[1], cosB[1]);
            sinB[0] = sinB[1] * stepCos - cosB[1] * stepSin;
            cosB[0] = cosB[1] * stepCos + sinB[1] * stepSin;
            sinB[2] = sinB[1] * stepCos + cosB[1] * stepSin;
            cosB[2] = cosB[1] * stepCos - sinB[1] * stepSin;
        }

        FloatLanes red{}, green{}, blue{};
        if (picture.planes[0]) {
            FloatLanes uR[3], vR[3], uG[3], vG[3], uB[3], vB[3], light[3];
            _Pragma("GCC unroll 3") for (int e = 0; e < 3; ++e) {
                const FloatLanes across = (d - frame.radius[e]) * kRingWidthInverse;
                const FloatLanes across2 = across * across;
                const FloatLanes envelope = gpu::vexp2(across2 * -kHalfLog2e) * frame.gain[e];
                const FloatLanes bend = 0.008f * across * envelope;
                FloatLanes u = cx + dirX * bend;
                FloatLanes w = v + dirY * bend;
                FloatLanes dispX = dirX * (0.0022f * envelope);
                FloatLanes dispY = dirY * (0.0022f * envelope);
                if (frame.spiral) {
                    const FloatLanes spiral = (sin3 * cosB[e] - cos3 * sinB[e]) * feather;
                    u += glassX * (0.0025f * spiral);
                    w += glassY * (0.0025f * spiral);
                    dispX += glassX * (0.007f * spiral);
                    dispY += glassY * (0.007f * spiral);
                }
                light[e] = 0.015f * (1.0f - across2) * envelope;
                uR[e] = u + dispX, vR[e] = w + dispY;
                uG[e] = u, vG[e] = w;
                uB[e] = u - dispX, vB[e] = w - dispY;
            }
            red = exposeChannel(picture, picture.planes[0], uR, vR, light);
            green = exposeChannel(picture, picture.planes[1], uG, vG, light);
            blue = exposeChannel(picture, picture.planes[2], uB, vB, light);
            store(out + i, pack(red, green, blue), count - i);
            continue;
        }
        _Pragma("GCC unroll 3") for (int e = 0; e < 3; ++e) {
            const FloatLanes across = (d - frame.radius[e]) * kRingWidthInverse;
            const FloatLanes across2 = across * across;
            const FloatLanes envelope = gpu::vexp2(across2 * -kHalfLog2e) * frame.gain[e];
            const FloatLanes bend = 0.008f * across * envelope;
            FloatLanes u = cx + dirX * bend;
            FloatLanes w = v + dirY * bend;
            FloatLanes dispX = dirX * (0.0022f * envelope);
            FloatLanes dispY = dirY * (0.0022f * envelope);
            if (frame.spiral) {
                const FloatLanes spiral = (sin3 * cosB[e] - cos3 * sinB[e]) * feather;
                u += glassX * (0.0025f * spiral);
                w += glassY * (0.0025f * spiral);
                dispX += glassX * (0.007f * spiral);
                dispY += glassY * (0.007f * spiral);
            }
            const FloatLanes light = 0.015f * (1.0f - across2) * envelope;
            red += gpu::vclamp(tapChannel(picture, u + dispX, w + dispY, 0) + light, 0.0f, 1.0f) * kExposureWeights[e];
            green += gpu::vclamp(tapChannel(picture, u, w, 1) + light, 0.0f, 1.0f) * kExposureWeights[e];
            blue += gpu::vclamp(tapChannel(picture, u - dispX, w - dispY, 2) + light, 0.0f, 1.0f) * kExposureWeights[e];
        }
        store(out + i, pack(red, green, blue), count - i);
    }
}

}  // namespace

const RippleKernels& RIPPLE_KERNELS_GETTER() {
    static const RippleKernels kernels{&shadeSpan};
    return kernels;
}

}  // namespace vistrel::ripple
