// The hot retro rows kLaneCount pixels at a time (sixteen; eight, one
// register, in the AVX2 unit), one pixel per lane. Included
// by one unit per lane level with RETRO_ROW_KERNELS_GETTER set to that
// level's getter; everything else is internal to the unit.
//
// The maths is the base rows' (RetroKernels.cpp), in the same order and
// precision. The picture rows a segment reads are first laid out as planes
// (red, green, blue, alpha; zero outside the store, as the sampler reads
// there), so that the bilinear samples of a lane's neighbouring pixels are
// plain loads; lanes whose samples do not fall on consecutive columns of
// those planes take the sampler's own path. The hash levels are computed
// (h / 4092 in single precision is each level). What differs from the base: contracted multiply-adds, the sRGB
// curve by finer tables over the values' bits (within 2.2e-7 relative; the
// base's curve tables: 3e-7), the signal's, the surface's and the tone's
// by a polynomial of the mantissa (within 3.5e-7), the raster's light (its
// encoded luma and beam width) by quartics picked per eighth of an octave (within 2.1e-7),
// the tone's contrast by exp2 and log2 polynomials (within 3e-6), the
// curved raster lines' tap rows from their lean off the pixel's row in
// double precision (where the base adds it to the row in single), and sums
// in another order: the flat raster lines' taps, and the curved ones within
// a row of the pixel's, as one filter of per-column weights (on the pixel's
// row and the rows above and below, for curved lines), the horizontal raster's core and spread sums mixed by
// the tail before its taps are added, its curved taps' bilinear weights
// multiplied out, and its beam divided by its width and span as products
// with their reciprocals.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Vistrel/retro/RetroRowKernels.h"
#include "platform/gpu/Lanes.h"
#include "platform/imaging/FramePaths.h"
#include "platform/imaging/RowKernels.h"

namespace vistrel::retro {
namespace {

namespace gpu = platform::gpu;
namespace imaging = platform::imaging;
using gpu::FloatLanes;
using gpu::IntLanes;
using gpu::kLaneCount;
using gpu::splat;
using gpu::vabs;
using gpu::vfloor;
using gpu::vmax;

#define RETRO_INLINE inline __attribute__((always_inline))
#define RETRO_LAMBDA_INLINE __attribute__((always_inline))

RETRO_INLINE FloatLanes toFloat(IntLanes v) { return __builtin_convertvector(v, FloatLanes); }
RETRO_INLINE IntLanes toInt(FloatLanes v) { return __builtin_convertvector(v, IntLanes); }
RETRO_INLINE bool all(IntLanes m) { return !gpu::any(~m); }
static_assert(kLaneCount == 16 || kLaneCount == 8);
#if PLATFORM_LANE_COUNT == 8
RETRO_INLINE IntLanes iota() { return IntLanes{0, 1, 2, 3, 4, 5, 6, 7}; }
#else
RETRO_INLINE IntLanes iota() { return IntLanes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}; }
#endif
RETRO_INLINE FloatLanes lanes(float v) { return splat<FloatLanes>(v); }
using gpu::select;
// Comparisons of float lanes with Lanes.h's helpers (never the operators,
// which g++ lowers element by element on AVX2).
RETRO_INLINE IntLanes lt(FloatLanes a, FloatLanes b) { return gpu::lessThan(a, b); }
RETRO_INLINE IntLanes lt(FloatLanes a, float b) { return gpu::lessThan(a, splat<FloatLanes>(b)); }
RETRO_INLINE IntLanes lt(float a, FloatLanes b) { return gpu::lessThan(splat<FloatLanes>(a), b); }
RETRO_INLINE IntLanes le(FloatLanes a, float b) { return gpu::lessEqual(a, splat<FloatLanes>(b)); }
RETRO_INLINE IntLanes ge(FloatLanes a, float b) { return gpu::lessEqual(splat<FloatLanes>(b), a); }
RETRO_INLINE IntLanes gt(FloatLanes a, float b) { return gpu::lessThan(splat<FloatLanes>(b), a); }
RETRO_INLINE IntLanes lt(IntLanes a, int b) { return gpu::lessThan(a, IntLanes{} + b); }
RETRO_INLINE IntLanes eq(IntLanes a, IntLanes b) { return gpu::equalLanes(a, b); }
RETRO_INLINE IntLanes eq(IntLanes a, int b) { return gpu::equalLanes(a, IntLanes{} + b); }
// std::max(x, lo) and std::min(x, hi) as the base rows write them: a lane
// that is not a number stays so.
// As the processor's max and min: max(lo, x) is exactly x < lo ? lo : x and
// min(hi, x) exactly hi < x ? hi : x (a lane not a number stays so), one
// instruction each where the selects take two.
RETRO_INLINE FloatLanes atLeast(FloatLanes x, float lo) { return vmax(lanes(lo), x); }
RETRO_INLINE FloatLanes atMost(FloatLanes x, float hi) { return gpu::vmin(lanes(hi), x); }
RETRO_INLINE FloatLanes atLeast(FloatLanes x, FloatLanes lo) { return vmax(lo, x); }
RETRO_INLINE FloatLanes atMost(FloatLanes x, FloatLanes hi) { return gpu::vmin(hi, x); }
RETRO_INLINE FloatLanes clamp01(FloatLanes x) { return select(lt(x, 0.0f), lanes(0), select(lt(1.0f, x), lanes(1), x)); }
RETRO_INLINE FloatLanes clampTo(FloatLanes x, float lo, float hi) { return atLeast(atMost(x, hi), lo); }  // lo <= hi
RETRO_INLINE FloatLanes mix(FloatLanes a, FloatLanes b, FloatLanes t) { return a + (b - a) * t; }
RETRO_INLINE FloatLanes mix(FloatLanes a, FloatLanes b, float t) { return a + (b - a) * t; }
RETRO_INLINE FloatLanes smoothstep(float e0, float e1, FloatLanes x) {
    const FloatLanes t = clamp01((x - e0) / (e1 - e0));
    return t * t * (3 - 2 * t);
}
RETRO_INLINE float smoothstep1(float e0, float e1, float x) {
    const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3 - 2 * t);
}
RETRO_INLINE FloatLanes fract(FloatLanes x) { return x - vfloor(x); }
// a * b + c rounded once.
RETRO_INLINE FloatLanes fused(FloatLanes a, FloatLanes b, FloatLanes c) {
#if defined(__AVX512F__) && PLATFORM_LANE_COUNT == 16
    return reinterpret_cast<FloatLanes>(_mm512_fmadd_ps(reinterpret_cast<__m512>(a), reinterpret_cast<__m512>(b), reinterpret_cast<__m512>(c)));
#else
    return reinterpret_cast<FloatLanes>(_mm256_fmadd_ps(reinterpret_cast<__m256>(a), reinterpret_cast<__m256>(b), reinterpret_cast<__m256>(c)));
#endif
}
RETRO_INLINE FloatLanes fused(FloatLanes a, float b, FloatLanes c) { return fused(a, lanes(b), c); }
// The value as rounded to float, kept from being fused into a multiply-add.
RETRO_INLINE FloatLanes rounded(FloatLanes v) {
    asm("" : "+v"(v));
    return v;
}

RETRO_INLINE FloatLanes gather(const float* base, IntLanes index) {
#if defined(__AVX512F__)
    return reinterpret_cast<FloatLanes>(
        _mm512_mask_i32gather_ps(_mm512_setzero_ps(), static_cast<__mmask16>(-1), reinterpret_cast<__m512i>(index), base, 4));
#elif defined(__AVX2__)
    __m256i parts[sizeof(index) / 32];
    std::memcpy(parts, &index, sizeof index);
    __m256 out[sizeof(index) / 32];
    for (std::size_t k = 0; k < sizeof(index) / 32; ++k) out[k] = _mm256_mask_i32gather_ps(_mm256_setzero_ps(), base, parts[k], _mm256_castsi256_ps(_mm256_set1_epi32(-1)), 4);
    FloatLanes r;
    std::memcpy(&r, out, sizeof r);
    return r;
#else
    FloatLanes r;
    for (int k = 0; k < kLaneCount; ++k) r[k] = base[index[k]];
    return r;
#endif
}

// Entry `index` (its low bits: index mod kLaneCount) of `table` per lane: a permute
// within the register, where a gather reads memory lane by lane (far
// slower on some processors than the arithmetic around it).
RETRO_INLINE FloatLanes permuted(FloatLanes table, IntLanes index) {
#if defined(__AVX512F__) && PLATFORM_LANE_COUNT == 16
    return reinterpret_cast<FloatLanes>(_mm512_permutexvar_ps(reinterpret_cast<__m512i>(index), reinterpret_cast<__m512>(table)));
#elif defined(__AVX2__) && PLATFORM_LANE_COUNT == 8
    return reinterpret_cast<FloatLanes>(_mm256_permutevar8x32_ps(reinterpret_cast<__m256>(table), reinterpret_cast<__m256i>(index)));
#else
    FloatLanes r;
    for (int k = 0; k < kLaneCount; ++k) r[k] = table[index[k] & (kLaneCount - 1)];  // as the permutes read an index
    return r;
#endif
}
// Whether every lane's index lies in [first, first + kLaneCount), first
// the first lane's (as the cells of neighbouring pixels do); `within` then
// holds each lane's index less first, so that one load from first and a
// permute read the entries.
RETRO_INLINE bool nearby(IntLanes index, IntLanes& within) {
    within = index - index[0];
    return all(~lt(within, 0) & lt(within, kLaneCount));
}
// The sRGB curve's power parts over 0...1 as tables indexed by a value's
// exponent and top mantissa bits, interpolated linearly within each step:
// x^(1/2.4) over [2^-9, 1] in 512 steps an octave, ((c + 0.055) /
// 1.055)^2.4 over [2^-4, 1] in 2048, each within 2.2e-7 relative with the
// rounding of the entries. Below those ranges the curve's linear parts
// are selected instead.
struct CurveOctaves {
    static constexpr int kEncodeShift = 14, kEncodeFirst = 127 - 9, kEncodeOctaves = 9;
    static constexpr int kDecodeShift = 12, kDecodeFirst = 127 - 4, kDecodeOctaves = 4;
    // Each step as its value at the start and its rise to the next, side
    // by side, so that one 64-bit read per lane fetches both.
    float encode[2 * ((kEncodeOctaves << (23 - kEncodeShift)) + 1)];
    float decode[2 * ((kDecodeOctaves << (23 - kDecodeShift)) + 1)];
    CurveOctaves() {
        auto fill = [](float* pairs, int entries, int shift, int first, double power) {
            const int steps = 1 << (23 - shift);
            auto at = [&](int i) {
                return static_cast<float>(std::pow(std::ldexp(1.0 + static_cast<double>(i % steps) / steps, first - 127 + i / steps), power));
            };
            for (int i = 0; i < entries / 2; ++i) {
                pairs[2 * i] = at(i);
                pairs[2 * i + 1] = at(i + 1) - at(i);
            }
        };
        fill(encode, std::size(encode), kEncodeShift, kEncodeFirst, 1 / 2.4);
        fill(decode, std::size(decode), kDecodeShift, kDecodeFirst, 2.4);
    }
};
RETRO_INLINE const CurveOctaves& curveOctaves() {
    static const CurveOctaves tables;
    return tables;
}
RETRO_INLINE IntLanes atLeastZero(IntLanes v) {
#if defined(__AVX512F__) && PLATFORM_LANE_COUNT == 16
    return reinterpret_cast<IntLanes>(_mm512_max_epi32(reinterpret_cast<__m512i>(v), _mm512_setzero_si512()));
#else
    return reinterpret_cast<IntLanes>(_mm256_max_epi32(reinterpret_cast<__m256i>(v), _mm256_setzero_si256()));
#endif
}
// Pairs `index` of `pairs` per lane: the first float of each in `low`, the second in `rise`.
RETRO_INLINE void gatherPairs(const float* pairs, IntLanes index, FloatLanes& low, FloatLanes& rise) {
#if defined(__AVX512F__) && PLATFORM_LANE_COUNT == 16
    const __m512i i = reinterpret_cast<__m512i>(index);
    const __m512 a = _mm512_castsi512_ps(_mm512_i32gather_epi64(_mm512_castsi512_si256(i), pairs, 8));
    const __m512 b = _mm512_castsi512_ps(_mm512_i32gather_epi64(_mm512_extracti64x4_epi64(i, 1), pairs, 8));
    const __m512i evens = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30);
    low = reinterpret_cast<FloatLanes>(_mm512_permutex2var_ps(a, evens, b));
    rise = reinterpret_cast<FloatLanes>(_mm512_permutex2var_ps(a, _mm512_add_epi32(evens, _mm512_set1_epi32(1)), b));
#elif defined(__AVX2__) && PLATFORM_LANE_COUNT == 8
    // a holds lanes 0, 1, 4, 5 and b lanes 2, 3, 6, 7, so that within each
    // 128-bit half two pairs of a and then two of b are the lanes in order.
    const __m256i i = _mm256_permutevar8x32_epi32(reinterpret_cast<__m256i>(index), _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
    const __m256 a = _mm256_castsi256_ps(_mm256_i32gather_epi64(reinterpret_cast<const long long*>(pairs), _mm256_castsi256_si128(i), 8));
    const __m256 b = _mm256_castsi256_ps(_mm256_i32gather_epi64(reinterpret_cast<const long long*>(pairs), _mm256_extracti128_si256(i, 1), 8));
    low = reinterpret_cast<FloatLanes>(_mm256_shuffle_ps(a, b, 0x88));
    rise = reinterpret_cast<FloatLanes>(_mm256_shuffle_ps(a, b, 0xdd));
#else
    for (int k = 0; k < kLaneCount; ++k) low[k] = pairs[2 * index[k]], rise[k] = pairs[2 * index[k] + 1];
#endif
}
// The table's value at x in [2^(first - 127), 1]; lanes below read its first step.
template <int kShift, int kFirst>
RETRO_INLINE FloatLanes octaveTable(const float* pairs, FloatLanes x) {
    IntLanes bits;
    std::memcpy(&bits, &x, sizeof bits);
    const IntLanes index = atLeastZero((bits >> kShift) - (kFirst << (23 - kShift)));
    const FloatLanes within = toFloat(bits & ((1 << kShift) - 1)) * (1.0f / (1 << kShift));
    FloatLanes low, rise;
    gatherPairs(pairs, index, low, rise);
    return fused(rise, within, low);  // rounded once wherever it is inlined
}

// The sRGB curve: the tables within 0...1; above 1 by exp2 and log2
// polynomials; infinite lanes and lanes that are not numbers take the base's.
// A row of many pixels takes the tables once (curveOctaves() checks that
// they are made at every call).
RETRO_INLINE FloatLanes encode(FloatLanes c, const CurveOctaves& tables) {
    c = atLeast(c, 0.0f);
    const IntLanes inTable = le(c, 1.0f);
    if (all(inTable)) [[likely]] {
        const FloatLanes p = octaveTable<CurveOctaves::kEncodeShift, CurveOctaves::kEncodeFirst>(tables.encode, c);
        return select(lt(c, 0.0031308f), 12.92f * c, 1.055f * p - 0.055f);
    }
    FloatLanes p = octaveTable<CurveOctaves::kEncodeShift, CurveOctaves::kEncodeFirst>(tables.encode, select(inTable, c, lanes(1)));
    const IntLanes outside = ~le(c, 3.0e38f);
    p = select(inTable, p, gpu::vpowPositive(select(outside, lanes(1), c), 1 / 2.4f));
    FloatLanes r = select(lt(c, 0.0031308f), 12.92f * c, 1.055f * p - 0.055f);
    for (int k = 0; k < kLaneCount; ++k)
        if (outside[k]) r[k] = encodeValue(c[k]);
    return r;
}
// a / b rounded once, as the division gives it, for the divisors and
// dividends the hashes use (checked over every such float: whole a < 4093
// by 4092, and |a| < 2^31 by 3 but for one quotient below the normal
// range, of the same floor): the product by b's rounded reciprocal,
// corrected by its exact remainder.
RETRO_INLINE FloatLanes quotient(FloatLanes a, float b) {
    const float y = 1 / b;
    const FloatLanes q = a * y;
    return fused(fused(q, -b, a), y, q);
}
// The curve's inverse over the whole range, lanes above 1 by exp2 and log2
// polynomials, infinite lanes and lanes that are not numbers as the base's.
RETRO_INLINE FloatLanes decodeAnywhere(FloatLanes c, const CurveOctaves& tables) {
    c = atLeast(c, 0.0f);
    const IntLanes inTable = le(c, 1.0f);
    const FloatLanes q = (select(inTable, c, lanes(1)) + 0.055f) / 1.055f;
    FloatLanes p = octaveTable<CurveOctaves::kDecodeShift, CurveOctaves::kDecodeFirst>(tables.decode, atMost(q, 1.0f));
    const IntLanes outside = ~le(c, 3.0e38f);
    p = select(inTable, p, gpu::vpowPositive((select(outside, lanes(1), c) + 0.055f) / 1.055f, 2.4f));
    FloatLanes r = select(lt(c, 0.04045f), c / 12.92f, p);
    for (int k = 0; k < kLaneCount; ++k)
        if (outside[k]) r[k] = decodeValue(c[k]);
    return r;
}
RETRO_INLINE FloatLanes encode(FloatLanes c) { return encode(c, curveOctaves()); }

struct RGB {
    FloatLanes r, g, b;
};
RETRO_INLINE RGB clamp01(const RGB& c) { return {clamp01(c.r), clamp01(c.g), clamp01(c.b)}; }
RETRO_INLINE RGB mix(const RGB& a, const RGB& b, FloatLanes t) { return {mix(a.r, b.r, t), mix(a.g, b.g, t), mix(a.b, b.b, t)}; }
RETRO_INLINE FloatLanes luma709(const RGB& c) { return 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b; }
RETRO_INLINE FloatLanes luma601(const RGB& c) { return 0.299f * c.r + 0.587f * c.g + 0.114f * c.b; }

// x^y for x in [0, 1]: 0 at 0; exp2 and log2 polynomials (Lanes.h).
RETRO_INLINE FloatLanes power(FloatLanes x, float y) { return gpu::vpow(x, y); }

// The raster's powers of its light, read without a table read per lane
// (gathers are slow on some processors): x^p for x in [2^-15, 1] as the
// octave's 2^(p e) times a quartic in the mantissa over each eighth of the
// octave, both picked from registers by permutes; within 2.1e-7 relative.
struct PowerCurve {
    alignas(64) float octave[16];  // 2^(p e) for e = -15...0, at e + 15
    alignas(64) float c[5][16];    // eighth s's quartic in u = m - (1 + (s + 0.5) / 8), m the mantissa in [1, 2)
    explicit PowerCurve(double p) {
        for (int e = -15; e <= 0; ++e) octave[e + 15] = static_cast<float>(std::exp2(p * e));
        for (int s = 0; s < 8; ++s) {
            // Interpolated at the eighth's five Chebyshev nodes, solved for the powers of u.
            constexpr double kPi = 3.14159265358979323846;
            double a[5][6];
            for (int i = 0; i < 5; ++i) {
                const double u = std::cos((2 * i + 1) * kPi / 10) / 16;
                for (int j = 0; j < 5; ++j) a[i][j] = std::pow(u, j);
                a[i][5] = std::pow(1 + (s + 0.5) / 8 + u, p);
            }
            for (int col = 0; col < 5; ++col) {
                int pivot = col;
                for (int i = col + 1; i < 5; ++i)
                    if (std::fabs(a[i][col]) > std::fabs(a[pivot][col])) pivot = i;
                std::swap(a[col], a[pivot]);
                for (int i = 0; i < 5; ++i) {
                    if (i == col) continue;
                    const double f = a[i][col] / a[col][col];
                    for (int j = col; j < 6; ++j) a[i][j] -= f * a[col][j];
                }
            }
            for (int j = 0; j < 5; ++j) c[j][s] = static_cast<float>(a[j][5] / a[j][j]);
        }
        for (int j = 0; j < 5; ++j) std::fill(c[j] + 8, c[j] + 16, 0.0f);
    }
};
// Entry `index` mod 16 of the sixteen at `table` per lane.
RETRO_INLINE FloatLanes permuted16(const float* table, IntLanes index) {
#if defined(__AVX2__) && PLATFORM_LANE_COUNT == 8
    // The permutes read each index's low three bits; the blend picks the
    // second eight by the sign bit, there the index's bit 3.
    const __m256i i = reinterpret_cast<__m256i>(index);
    const __m256 low = _mm256_permutevar8x32_ps(_mm256_loadu_ps(table), i), high = _mm256_permutevar8x32_ps(_mm256_loadu_ps(table + 8), i);
    return reinterpret_cast<FloatLanes>(_mm256_blendv_ps(low, high, _mm256_castsi256_ps(_mm256_slli_epi32(i, 28))));
#elif PLATFORM_LANE_COUNT == 8
    return select(eq(index & 8, 0), permuted(gpu::loadLanes(table), index), permuted(gpu::loadLanes(table + 8), index));
#else
    return permuted(gpu::loadLanes(table), index);
#endif
}
// x^p for lanes x in [2^-15, 1].
RETRO_INLINE FloatLanes curvePower(const PowerCurve& k, FloatLanes x) {
    IntLanes bits;
    std::memcpy(&bits, &x, sizeof bits);
    const IntLanes eighth = (bits >> 20) & 7;
    const FloatLanes u = toFloat(bits & 0xfffff) * (1.0f / 8388608) - 1.0f / 16;
    FloatLanes q = permuted(gpu::loadLanes(k.c[4]), eighth);
    for (int j = 3; j >= 0; --j) q = q * u + permuted(gpu::loadLanes(k.c[j]), eighth);
    return q * permuted16(k.octave, (bits >> 23) - (127 - 15));
}
RETRO_INLINE const PowerCurve& encodePower() {
    static const PowerCurve curve(1 / 2.4);
    return curve;
}
RETRO_INLINE const PowerCurve& beamWidthPower() {
    static const PowerCurve curve(0.65);
    return curve;
}
// clamp01(encode(c)), the curve's power by curvePower where every lane lies within 0...1.
RETRO_INLINE FloatLanes encodedLight(FloatLanes c) {
    c = atLeast(c, 0.0f);
    if (!all(le(c, 1.0f))) [[unlikely]]
        return clamp01(encode(c));
    const IntLanes linear = lt(c, 0.0031308f);
    const FloatLanes p = curvePower(encodePower(), select(linear, lanes(1), c));
    return clampTo(select(linear, 12.92f * c, 1.055f * p - 0.055f), 0, 1);
}
// The mantissa of positive lanes x with the exponent of 1, by float bit
// operations, whose constants the compiler reloads in one step where the
// registers run out (integer ones in three).
RETRO_INLINE FloatLanes mantissaOf(FloatLanes x) {
    const FloatLanes mask = lanes(std::bit_cast<float>(0x007fffff)), one = lanes(1.0f);
#if defined(__AVX512F__) && PLATFORM_LANE_COUNT == 16
    return reinterpret_cast<FloatLanes>(_mm512_or_ps(_mm512_and_ps(reinterpret_cast<__m512>(x), reinterpret_cast<__m512>(mask)),
                                                     reinterpret_cast<__m512>(one)));
#else
    return reinterpret_cast<FloatLanes>(_mm256_or_ps(_mm256_and_ps(reinterpret_cast<__m256>(x), reinterpret_cast<__m256>(mask)),
                                                     reinterpret_cast<__m256>(one)));
#endif
}
// x^p for lanes x in [2^(kFirstOctave - 127), 2): the power of x's mantissa m in [1, 2)
// by a polynomial of degree 7 in m - 1.5 (interpolated at its Chebyshev
// nodes), times the octave's 2^(p e) picked by a permute (of one register
// where the first kOctaves entries of the sixteen are all x takes).
// Coefficients and octaves are literals, so the compiler keeps or folds them.
// The polynomial in pairs of terms by powers t^2 and t^4 (three steps deep
// where one step per term is seven): a row's curves are chains of it.
template <int kFirstOctave, int kOctaves>
RETRO_INLINE FloatLanes mantissaPower(FloatLanes x, const float (&c)[8], const float (&octave)[16]) {
    IntLanes bits;
    std::memcpy(&bits, &x, sizeof bits);
    const FloatLanes t = mantissaOf(x) - 1.5f;
    const FloatLanes t2 = t * t, t4 = t2 * t2;
    const FloatLanes low = fused(fused(lanes(c[3]), t, lanes(c[2])), t2, fused(lanes(c[1]), t, lanes(c[0])));
    const FloatLanes high = fused(fused(lanes(c[7]), t, lanes(c[6])), t2, fused(lanes(c[5]), t, lanes(c[4])));
    const FloatLanes q = fused(high, t4, low);
    // The permutes read an index's low three bits (four for sixteen
    // entries or lanes): a first octave at a multiple of that span need
    // not be taken away.
    constexpr int kSpan = kOctaves > 8 || kLaneCount == 16 ? 16 : 8;
    const IntLanes index = (bits >> 23) - (kFirstOctave % kSpan == 0 ? 0 : kFirstOctave);
    if constexpr (kOctaves <= 8) return q * permuted(gpu::loadLanes(octave), index);
    else return q * permuted16(octave, index);
}
// x^(1/2.4) over [2^-15, 2) within 3.5e-7 relative, and x^2.4 over [2^-5,
// 1] within 2.8e-7 (checked over every float of those ranges).
constexpr float kEncodeMantissa[8] = {1.18405366f,    0.328903764f,   -0.0639566779f, 0.0225039497f,
                                      -0.00962596759f, 0.00459364895f, -0.00274339714f, 0.00147123239f};
alignas(64) constexpr float kEncodeOctaves[16] = {0.0131390067f, 0.0175384693f, 0.0234110486f, 0.03125f,      0.0417137444f, 0.055681169f,
                                                  0.0743254423f, 0.0992125645f, 0.132432893f,  0.176776692f,  0.235968575f,  0.314980268f,
                                                  0.420448214f,  0.561231017f,  0.749153554f,  1.0f};  // 2^(e / 2.4), e = -15...0
constexpr float kDecodeMantissa[8] = {2.64617777f,    4.23388433f,     1.9758122f,      0.175628051f,
                                      -0.0175506826f, 0.00374166085f, -0.00115828996f, 0.000402818754f};
alignas(64) constexpr float kDecodeOctaves[16] = {8.76387276e-06f, 4.62559983e-05f, 0.000244140625f, 0.00128858199f,
                                                  0.00680117635f,  0.0358968228f,   0.189464569f,    1.0f};  // 2^(2.4 e), e = -7...0
// The sRGB curve and its inverse, their powers by mantissaPower where
// every lane lies within its range (a row's values, a sharpened picture's
// overshoots above 1 too), arithmetic and permutes of registers where the
// tables read memory lane by lane; rare lanes outside take encode() and
// decodeAnywhere().
// The curve of lanes in [0, 2).
RETRO_INLINE FloatLanes encodeBelowTwo(FloatLanes c) {
    const IntLanes linear = lt(c, 0.0031308f);
    const FloatLanes p = mantissaPower<127 - 15, 16>(select(linear, lanes(1), c), kEncodeMantissa, kEncodeOctaves);
    return select(linear, 12.92f * c, 1.055f * p - 0.055f);
}
RETRO_INLINE FloatLanes encodeByPowers(FloatLanes c, const CurveOctaves& tables) {
    c = atLeast(c, 0.0f);
    if (!all(lt(c, 2.0f))) [[unlikely]]
        return encode(c, tables);
    return encodeBelowTwo(c);
}
// Lanes whose linear part the quotient would not give as the division
// does: below 2^-103 but for +0 (-0 among them).
RETRO_INLINE IntLanes belowQuotients(FloatLanes c) { return lt(c, 0x1p-103f) & ~eq(reinterpret_cast<IntLanes>(c), 0); }
// The curve's inverse of lanes in [0, 1], the linear part by division
// where `dividing` (some lane of belowQuotients()), else by the quotient,
// which gives the division's value for every other lane.
RETRO_INLINE FloatLanes decodeWithinUnit(FloatLanes c, bool dividing) {
    // (c + 0.055) / 1.055 lies in [0.052, 1]: octaves -5...0.
    const FloatLanes p = mantissaPower<127 - 7, 8>(quotient(c + 0.055f, 1.055f), kDecodeMantissa, kDecodeOctaves);
    auto linear = [&]() RETRO_LAMBDA_INLINE {
        if (dividing) [[unlikely]]
            return c / 12.92f;
        return quotient(c, 12.92f);
    };
    return select(lt(c, 0.04045f), linear(), p);
}
RETRO_INLINE FloatLanes decodeByPowers(FloatLanes c, const CurveOctaves& tables) {
    if (!all(ge(c, 0.0f) & le(c, 1.0f))) [[unlikely]]
        return decodeAnywhere(c, tables);
    return decodeWithinUnit(c, gpu::any(belowQuotients(c)));
}
// Where every lane is grey (its three channels the same bits) one channel's
// light is the others' (a monochrome picture's every pixel).
RETRO_INLINE FloatLanes encodedLuma(const RGB& c) {
    IntLanes r, g, b;
    std::memcpy(&r, &c.r, sizeof r), std::memcpy(&g, &c.g, sizeof g), std::memcpy(&b, &c.b, sizeof b);
    if (all(eq(r, g) & eq(g, b))) {
        const FloatLanes light = encodedLight(c.r);
        return luma709(RGB{light, light, light});
    }
    return luma709(RGB{encodedLight(c.r), encodedLight(c.g), encodedLight(c.b)});
}
// x^0.65 for x in [0, 1]: curvePower, and the polynomials where a lane lies
// above 1, between 0 and 2^-15, or is not a number.
RETRO_INLINE FloatLanes beamPower(FloatLanes x) {
    const IntLanes inRange = ge(x, 1.0f / 32768) & le(x, 1.0f);
    const FloatLanes p = curvePower(beamWidthPower(), select(inRange, x, lanes(1)));
    if (all(inRange | eq(reinterpret_cast<IntLanes>(x), 0))) [[likely]]
        return select(inRange, p, lanes(0));
    return select(inRange, p, power(x, 0.65f));
}

// The non-negative remainder by 4093 of whole float lanes |v| < 2^30:
// the quotient rounded to the nearest whole number (adding and taking
// away 1.5 * 2^23 rounds it so; the estimate is far within a half of
// v / 4093) is floor(v / 4093) or one more, so v - 4093 q is a whole
// number in (-4093, 4093), which one fused step gives exactly. That
// number, before its sign's correction, serves where the next step is a
// square or a sum: the steps' values stay congruent, and below 2^24.
RETRO_INLINE FloatLanes congruent4093(FloatLanes v) {
    const FloatLanes q = (v * (1.0f / 4093) + 12582912.0f) - 12582912.0f;
    return fused(q, -4093.0f, v);
}
RETRO_INLINE FloatLanes mod4093(FloatLanes v) {
    const FloatLanes r = congruent4093(v);
    return select(lt(r, 0.0f), r + 4093, r);
}
// The hash's steps from the cell's coordinates reduced into [0, 4093), in
// float: every product and sum stays a whole number below 2^24, so each
// is exact, as in the base's integers.
RETRO_INLINE FloatLanes hashSteps(FloatLanes cx, FloatLanes cy) {
    FloatLanes h = congruent4093(cx * 251 + cy * 199);
    h = congruent4093(h * h + 17);
    h = congruent4093(h * 109 + cx * 59 + cy * 271);
    h = mod4093(h * h + 43);
    return quotient(h, 4092.0f);  // h / 4092: every level of retroHashLevels(), exactly
}
// The hash of (x, y) per lane along a row of one y: y's terms of the steps
// once for the row. Each step is exact, so y's floor may stand for its
// remainder by 4093 as in hash(); lanes out of the integer range (and rows
// of such a y) take hash()'s values.
class RowHash {
public:
    explicit RowHash(float y) : y_(y) {
        const float fy = std::floor(y);
        inside_ = std::fabs(fy) < 1073741824.0f;
        const double cy = inside_ ? std::fmod(std::fmod(static_cast<double>(fy), 4093) + 4093, 4093) : 0;
        first_ = static_cast<float>(std::fmod(cy * 199, 4093));
        third_ = static_cast<float>(std::fmod(cy * 271, 4093));
    }
    FloatLanes at(FloatLanes x) const;
    // at(x) for whole lanes x of magnitude below 2^15 where the row lies
    // within the integer range (inside()).
    FloatLanes atSmall(FloatLanes x) const;
    bool inside() const { return inside_; }

private:
    float y_, first_ = 0, third_ = 0;
    bool inside_ = false;
};
// The kernels' hash of (x, y) per lane; lanes out of the integer range take the base's.
RETRO_INLINE FloatLanes hash(FloatLanes x, FloatLanes y) {
    const FloatLanes fx = vfloor(x), fy = vfloor(y);
    const IntLanes inside = lt(vabs(fx), 1073741824.0f) & lt(vabs(fy), 1073741824.0f);
    // A coordinate of magnitude below 2^15 may stand for its remainder:
    // the steps' sums are congruent and stay whole numbers below 2^24.
    auto reduced = [&](FloatLanes f) RETRO_LAMBDA_INLINE {
        const FloatLanes v = select(inside, f, lanes(0));
        return all(lt(vabs(v), 32768.0f)) ? v : mod4093(v);
    };
    FloatLanes r = hashSteps(reduced(fx), reduced(fy));
    if (!all(inside)) [[unlikely]]
        for (int k = 0; k < kLaneCount; ++k)
            if (!inside[k]) r[k] = hashValue(x[k], y[k]);
    return r;
}
RETRO_INLINE FloatLanes RowHash::at(FloatLanes x) const {
    const FloatLanes fx = vfloor(x);
    const IntLanes inside = lt(vabs(fx), 1073741824.0f);
    if (!inside_ || !all(inside)) [[unlikely]]
        return hash(x, lanes(y_));
    return atSmall(all(lt(vabs(fx), 32768.0f)) ? fx : mod4093(fx));
}
RETRO_INLINE FloatLanes RowHash::atSmall(FloatLanes cx) const {
    FloatLanes h = congruent4093(cx * 251 + first_);
    h = congruent4093(h * h + 17);
    h = congruent4093(h * 109 + cx * 59 + third_);
    h = mod4093(h * h + 43);
    return quotient(h, 4092.0f);
}

RETRO_INLINE FloatLanes load(const float* p) { return gpu::loadLanes(p); }
// Entries `index` of `base` per lane, kLaneCount floats readable from each index.
RETRO_INLINE FloatLanes entries(const float* base, IntLanes index) {
    IntLanes within;
    if (nearby(index, within)) return permuted(load(base + index[0]), within);
    return gather(base, index);
}
RETRO_INLINE void storeFirst(float* out, FloatLanes v, int n) {
    if (n == kLaneCount) gpu::storeLanes(out, v);
    else std::memcpy(out, &v, sizeof(float) * static_cast<std::size_t>(n));
}

// Interleaved lanes: four registers of kLaneCount floats hold kLaneCount
// pixels as red, green, blue and alpha one after another, as a store row
// lays them out. Lane weight w spread over its pixel's four floats, for
// register m; and the planes of four such registers.
RETRO_INLINE FloatLanes spreadOverPixels(FloatLanes w, int m) {
#if PLATFORM_LANE_COUNT == 8
    switch (m) {
        case 0: return __builtin_shufflevector(w, w, 0, 0, 0, 0, 1, 1, 1, 1);
        case 1: return __builtin_shufflevector(w, w, 2, 2, 2, 2, 3, 3, 3, 3);
        case 2: return __builtin_shufflevector(w, w, 4, 4, 4, 4, 5, 5, 5, 5);
        default: return __builtin_shufflevector(w, w, 6, 6, 6, 6, 7, 7, 7, 7);
    }
#else
    switch (m) {
        case 0: return __builtin_shufflevector(w, w, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
        case 1: return __builtin_shufflevector(w, w, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7);
        case 2: return __builtin_shufflevector(w, w, 8, 8, 8, 8, 9, 9, 9, 9, 10, 10, 10, 10, 11, 11, 11, 11);
        default: return __builtin_shufflevector(w, w, 12, 12, 12, 12, 13, 13, 13, 13, 14, 14, 14, 14, 15, 15, 15, 15);
    }
#endif
}
template <int k>
RETRO_INLINE FloatLanes channelOf(const FloatLanes (&q)[4]) {
#if PLATFORM_LANE_COUNT == 8
    typedef float Half __attribute__((vector_size(4 * sizeof(float))));
    const Half low = __builtin_shufflevector(q[0], q[1], k, 4 + k, 8 + k, 12 + k);
    const Half high = __builtin_shufflevector(q[2], q[3], k, 4 + k, 8 + k, 12 + k);
    return __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7);
#else
    typedef float Half __attribute__((vector_size(8 * sizeof(float))));
    const Half low = __builtin_shufflevector(q[0], q[1], k, 4 + k, 8 + k, 12 + k, 16 + k, 20 + k, 24 + k, 28 + k);
    const Half high = __builtin_shufflevector(q[2], q[3], k, 4 + k, 8 + k, 12 + k, 16 + k, 20 + k, 24 + k, 28 + k);
    return __builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
#endif
}
RETRO_INLINE RGB planesOf(const FloatLanes (&q)[4]) { return {channelOf<0>(q), channelOf<1>(q), channelOf<2>(q)}; }
// kLaneCount pixels from `p` and the pixels one along, register m of four
// each: at sixteen lanes the latter from the former's neighbours (one
// lane shift each, the store row read once); at eight, where the shift
// would cross the registers' halves, loaded as they are used.
struct PixelsAndNext {
#if PLATFORM_LANE_COUNT == 16
    FloatLanes pixels[4], next[4];
    RETRO_INLINE explicit PixelsAndNext(const float* p) {
        for (int m = 0; m < 4; ++m) pixels[m] = load(p + m * kLaneCount);
        for (int m = 0; m < 3; ++m)
            next[m] = __builtin_shufflevector(pixels[m], pixels[m + 1], 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19);
        next[3] = load(p + 3 * kLaneCount + 4);
    }
    RETRO_INLINE FloatLanes at(int m) const { return pixels[m]; }
    RETRO_INLINE FloatLanes along(int m) const { return next[m]; }
#else
    const float* p;
    RETRO_INLINE explicit PixelsAndNext(const float* row) : p(row) {}
    RETRO_INLINE FloatLanes at(int m) const { return load(p + m * kLaneCount); }
    RETRO_INLINE FloatLanes along(int m) const { return load(p + m * kLaneCount + 4); }
#endif
};

// Rows of a sampler's store laid out as planes over store columns
// [first, first + length), zero outside the store; the alpha plane only
// where asked for (else null). Scratch per thread and slot, reused by the
// next call: slots [0, 8) the horizontal raster's rows, 9 the original's
// row, from kColumnTapSlot the vertical raster's rows.
struct Planes {
    const float* c[4];
};
Planes layOutRow(std::vector<float>& buffer, const imaging::Sampler& s, int row, int first, int length, bool alpha) {
    const std::size_t plane = static_cast<std::size_t>(length) + kLaneCount;
    if (buffer.size() < 4 * plane) buffer.resize(4 * plane);
    float* planes[4] = {buffer.data(), buffer.data() + plane, buffer.data() + 2 * plane, buffer.data() + 3 * plane};
    int lo = 0, hi = 0;
    if (row >= 0 && row < s.height()) {
        lo = std::clamp(-first, 0, length);
        hi = std::clamp(s.width() - first, lo, length);
    }
    for (int k = 0; k < (alpha ? 4 : 3); ++k) {
        std::fill(planes[k], planes[k] + lo, 0.0f);
        std::fill(planes[k] + hi, planes[k] + plane, 0.0f);
    }
    if (hi > lo) {
        const float* source = s.row(row) + 4 * static_cast<std::ptrdiff_t>(first + lo);
        imaging::rowKernels().deinterleave(source, hi - lo,
                                           {planes[0] + lo, planes[1] + lo, planes[2] + lo, alpha ? planes[3] + lo : nullptr});
    }
    return {{planes[0], planes[1], planes[2], alpha ? planes[3] : nullptr}};
}
constexpr int kColumnTapSlot = 10, kColumnTapRows = 40;
Planes planarRow(const imaging::Sampler& s, int row, int first, int length, int slot, bool alpha) {
    thread_local std::vector<float> scratch[kColumnTapSlot + kColumnTapRows];
    return layOutRow(scratch[slot], s, row, first, length, alpha);
}

// The same rows kept per thread (all four planes) and handed out again when
// the same store's row is asked for over the same columns: the horizontal
// raster's next row of a segment reads two of the three rows this one
// read. Keyed by the sampler's identity, so a store made later in the same
// memory never finds another's rows; a partial read's rows never change
// once made, and a row is laid out only when asked for, so a kept row is
// one its first caller ensured. The planes stay valid until kKeptRows
// other rows are laid out on this thread (the least recently asked for
// goes first): room for a row's segments' rows, few enough that the rows
// written over are still in the caches; no allocation once warm.
constexpr int kKeptRows = 24;
Planes keptPlanarRow(const imaging::Sampler& s, int row, int first, int length, bool alpha) {
    struct Key {
        std::uint64_t identity;
        int row, first, length;
    };
    struct Kept {
        Key keys[kKeptRows] = {};
        std::uint64_t used[kKeptRows] = {};
        std::vector<float> buffers[kKeptRows];
        std::uint64_t clock = 0;
    };
    thread_local Kept kept;
    const std::uint64_t identity = s.identity();
    int at = -1;
    for (int i = 0; i < kKeptRows; ++i) {
        const Key& k = kept.keys[i];
        if (k.row == row && k.first == first && k.identity == identity && k.length == length && kept.used[i]) {
            at = i;
            break;
        }
    }
    const std::size_t plane = static_cast<std::size_t>(length) + kLaneCount;
    if (at < 0) {
        at = static_cast<int>(std::min_element(kept.used, kept.used + kKeptRows) - kept.used);
        kept.keys[at] = {identity, row, first, length};
        layOutRow(kept.buffers[at], s, row, first, length, true);
    }
    kept.used[at] = ++kept.clock;
    const float* planes = kept.buffers[at].data();
    return {{planes, planes + plane, planes + 2 * plane, alpha ? planes + 3 * plane : nullptr}};
}

// Where lanes at positions x (pixel centres at half-integers) sample along a
// row: the plane index of the left texel of the first lane and the weights,
// when every lane's left texel is the first one's plus its lane number and
// all lie in [0, length); else none (-1). kSmall: the caller knows every
// lane lies below 2^24 in magnitude.
template <bool kSmall = false>
RETRO_INLINE int consecutiveColumns(FloatLanes x, int first, int left, int length, FloatLanes& weight) {
    const FloatLanes fx = x - 0.5f;
    if (!kSmall && !all(lt(vabs(fx), 16777216.0f))) return -1;
    const FloatLanes whole = vfloor(fx);
    weight = fx - whole;
    const IntLanes index = toInt(whole) - (left + first);
    const int start = index[0];
    if (start < 0 || start + kLaneCount >= length || !all(eq(index, start + iota()))) return -1;
    return start;
}
RETRO_INLINE FloatLanes alongRow(const float* plane, int start, FloatLanes wx) {
    const FloatLanes a = load(plane + start), b = load(plane + start + 1);
    return a + (b - a) * wx;
}
// sampleTexel's colour at lanes (x, y) one by one.
RETRO_INLINE RGB sampledLanes(const imaging::Sampler& s, FloatLanes x, FloatLanes y) {
    RGB out;
    for (int k = 0; k < kLaneCount; ++k) {
        const imaging::Texel t = imaging::sampleTexel(s, x[k], y[k]);
        out.r[k] = t[0], out.g[k] = t[1], out.b[k] = t[2];
    }
    return out;
}
// The colour sampled along one row's planes at lanes x (row y + 0.5), the
// planes over columns [first, first + length) of a store from column
// `left`. `sampled`, when given, is set where lanes would take the
// sampler's path: sampled one by one from `s`, or without one left zero.
template <bool kSmall = false>
RETRO_INLINE RGB alongRowOrSampled(const imaging::Sampler* s, int left, const Planes& p, int first, int length, FloatLanes x, float y,
                                   bool* sampled = nullptr) {
    FloatLanes wx;
    const int start = consecutiveColumns<kSmall>(x, first, left, length, wx);
    if (start < 0) [[unlikely]] {
        if (sampled) *sampled = true;
        return s ? sampledLanes(*s, x, lanes(y)) : RGB{};
    }
    return {alongRow(p.c[0], start, wx), alongRow(p.c[1], start, wx), alongRow(p.c[2], start, wx)};
}

// The raster's highlight safeguard from the ungraded capture: 1 up to 90%
// brightness. The curve is concave, so the luma of the encoded channels is
// at most the encoded luma of the channels (negative ones taken as 0): a
// pixel whose luma so is at most 0.78 (encoded below 0.897) is below 90%,
// and its curve need not be computed.
RETRO_INLINE FloatLanes highlightSafeguard(const RGB& original) {
    if (all(le(luma709({atLeast(original.r, 0.0f), atLeast(original.g, 0.0f), atLeast(original.b, 0.0f)}), 0.78f))) return lanes(1);
    const FloatLanes brightness = encodedLuma(original);
    return 1 - 0.70f * clamp01((brightness - 0.90f) / 0.10f);
}

RETRO_INLINE FloatLanes columnsFrom(int x0) { return toFloat(x0 + iota()) + 0.5f; }
// Whether every lane of the two colours holds the same bits (so that any
// function of a lane gives both the same value).
RETRO_INLINE bool sameBits(const RGB& u, const RGB& v) {
    auto bits = [](FloatLanes f) RETRO_LAMBDA_INLINE { return reinterpret_cast<IntLanes>(f); };
    return all(eq(bits(u.r), bits(v.r)) & eq(bits(u.g), bits(v.g)) & eq(bits(u.b), bits(v.b)));
}

// Whether the three channels of every lane hold the same bits (a grey
// group: any function of a channel gives the three the same value).
RETRO_INLINE bool greyBits(const RGB& c) {
    auto bits = [](FloatLanes f) RETRO_LAMBDA_INLINE { return reinterpret_cast<IntLanes>(f); };
    return all(eq(bits(c.r), bits(c.g)) & eq(bits(c.g), bits(c.b)));
}
// The curve of a colour, a grey group's once; the three channels' range
// checked at once.
RETRO_INLINE RGB encodeColour(const RGB& c, const CurveOctaves& tables) {
    if (greyBits(c)) {
        const FloatLanes v = encodeByPowers(c.r, tables);
        return {v, v, v};
    }
    const RGB u{atLeast(c.r, 0.0f), atLeast(c.g, 0.0f), atLeast(c.b, 0.0f)};
    if (!all(lt(u.r, 2.0f) & lt(u.g, 2.0f) & lt(u.b, 2.0f))) [[unlikely]]
        return {encodeByPowers(c.r, tables), encodeByPowers(c.g, tables), encodeByPowers(c.b, tables)};
    return {encodeBelowTwo(u.r), encodeBelowTwo(u.g), encodeBelowTwo(u.b)};
}
// The curve's inverse of a colour, a grey group's once.
RETRO_INLINE RGB decodeColour(const RGB& c, const CurveOctaves& tables) {
    if (greyBits(c)) {
        const FloatLanes v = decodeByPowers(c.r, tables);
        return {v, v, v};
    }
    return {decodeByPowers(c.r, tables), decodeByPowers(c.g, tables), decodeByPowers(c.b, tables)};
}
// decodeColour(clamp01(c)): the clamp as the processor's min and max (the
// same bits, -0 and lanes not a number kept), the three channels' checks
// made at once.
RETRO_INLINE RGB decodeClamped(const RGB& colour, const CurveOctaves& tables) {
    const RGB c{clampTo(colour.r, 0, 1), clampTo(colour.g, 0, 1), clampTo(colour.b, 0, 1)};
    if (greyBits(c)) {
        const FloatLanes v = decodeByPowers(c.r, tables);
        return {v, v, v};
    }
    // A lane not a number makes the sum one; the others lie in [-0, 1].
    if (!all(le(c.r + c.g + c.b, 3.0f))) [[unlikely]]
        return {decodeByPowers(c.r, tables), decodeByPowers(c.g, tables), decodeByPowers(c.b, tables)};
    const bool dividing = gpu::any(belowQuotients(c.r) | belowQuotients(c.g) | belowQuotients(c.b));
    return {decodeWithinUnit(c.r, dividing), decodeWithinUnit(c.g, dividing), decodeWithinUnit(c.b, dividing)};
}
// retroGhost(source, offset, amount)
void retroGhostRow(const imaging::GeneralKernelCall& call) {
    const imaging::Sampler& source = call.samplers[0];
    const float offset = call.vectors[0][0], amount = call.vectors[1][0];
    const float y = call.y + 0.5f;
    const float low = std::min(0.0f, -offset), high = std::max(0.0f, -offset);
    if (!(std::fabs(offset) < 65536)) return retroRowKernelsBase().ghost(call);
    // Store columns from the leftmost echo's texel to past the last lane's.
    const int first = static_cast<int>(std::floor(call.x0 + low)) - 2 - source.left();
    const int length = static_cast<int>(std::ceil(high - low)) + call.count + kLaneCount + 6;
    const Planes p = planarRow(source, call.y - source.bottom(), first, length, 0, false);
    const float t = amount * 0.65f;
    for (int i = 0; i < call.count; i += kLaneCount) {
        const int n = std::min(kLaneCount, call.count - i);
        const FloatLanes x = columnsFrom(call.x0 + i);
        const RGB main = alongRowOrSampled(&source, source.left(), p, first, length, x, y);
        const RGB echo = alongRowOrSampled(&source, source.left(), p, first, length, x - offset, y);
        const RGB c = mix(main, echo, lanes(t));
        storeFirst(call.out.r + i, c.r, n);
        storeFirst(call.out.g + i, c.g, n);
        storeFirst(call.out.b + i, c.b, n);
        storeFirst(call.out.a + i, lanes(1), n);
    }
}

// What a signal row's encoded taps depend on besides its planes' values.
struct SignalTapsKey {
    int x0, count, first, length, left;
    float shift, delay, radius;
    bool delayed, bleeding;
    bool operator==(const SignalTapsKey& o) const {
        auto bits = [](float f) { return std::bit_cast<std::uint32_t>(f); };
        return x0 == o.x0 && count == o.count && first == o.first && length == o.length && left == o.left &&
               bits(shift) == bits(o.shift) && bits(delay) == bits(o.delay) && bits(radius) == bits(o.radius) &&
               delayed == o.delayed && bleeding == o.bleeding;
    }
};
// A signal row's encoded main tap and bled colour (three planes each),
// kept per thread for the rows after it: a held picture repeats its rows
// and the rows of one line share their shift, so a row whose key and
// source planes (compared bit for bit) are a kept row's has that row's
// taps. A few segments are kept, the least recently used replaced; no
// allocation once warm. Where a key's rows keep finding other sources (a
// picture whose rows do not repeat) most of them are not stored.
struct SignalTaps {
    SignalTapsKey key{};
    bool valid = false, stored = false;
    int misses = 0;  // the key's lookups since its last hit that found another source
    std::uint64_t used = 0;
    std::vector<float> source, taps;
};
// The kept taps for `key` over source planes `p`: valid when they are
// that row's, else the entry to make them in (its key set, and its source
// where `stored`: valid to be set by the caller once made).
SignalTaps& signalTapsFor(const SignalTapsKey& key, const Planes& p) {
    constexpr int kKept = 4;
    thread_local SignalTaps kept[kKept];
    thread_local std::uint64_t clock = 0;
    const std::size_t length = static_cast<std::size_t>(key.length);
    auto sameSource = [&](const SignalTaps& t) {
        for (int k = 0; k < 3; ++k)
            if (std::memcmp(t.source.data() + k * length, p.c[k], length * sizeof(float)) != 0) return false;
        return true;
    };
    SignalTaps* entry = nullptr;
    for (SignalTaps& t : kept)
        if (t.key == key) {
            entry = &t;
            break;
        }
    if (entry && entry->valid && sameSource(*entry)) {
        entry->used = ++clock;
        entry->misses = 0;
        return *entry;
    }
    if (entry) {
        entry->misses = entry->misses >= 9 ? 2 : entry->misses + 1;
    } else {
        entry = std::min_element(kept, kept + kKept, [](const SignalTaps& a, const SignalTaps& b) { return a.used < b.used; });
        entry->misses = 0;
    }
    entry->key = key;
    entry->valid = false;
    entry->used = ++clock;
    // After two misses in a row one row in eight is stored, to find rows
    // that repeat again.
    entry->stored = entry->misses < 2 || entry->misses == 9;
    if (entry->stored) {
        entry->source.resize(3 * length);
        for (int k = 0; k < 3; ++k) std::memcpy(entry->source.data() + k * length, p.c[k], length * sizeof(float));
    }
    entry->taps.resize(6 * (static_cast<std::size_t>(key.count) + kLaneCount));
    return *entry;
}

// A line's phases' sines and its two hashes (the row noise's and the
// specks' polarity's), kept per thread for the line's other segments and
// rows: they depend on the line and the time alone.
struct LineTerms {
    float slow, fast, scan, noise, polarity;
};
LineTerms lineTerms(float line, float time, float tick) {
    struct Kept {
        std::uint32_t line, time, tick;
        bool valid;
        LineTerms terms;
    };
    thread_local Kept kept{};
    const auto bits = [](float f) { return std::bit_cast<std::uint32_t>(f); };
    if (!kept.valid || kept.line != bits(line) || kept.time != bits(time) || kept.tick != bits(tick))
        kept = {bits(line), bits(time), bits(tick), true,
                {std::sin(0.19f * line + 3 * time), std::sin(1.17f * line + tick), std::sin(line + tick), hashValue(line, tick),
                 hashValue(line + 17, tick + 3)}};
    return kept.terms;
}

// What a signal row computes from its vectors before it reads its source:
// the line's shift and taps, and the source's store columns [first, first
// + length) its taps read (a store from column `left`). `lanes` false: the
// row is the portable rows'; else every tap lies below 2^24 in magnitude.
struct SignalRow {
    float sizeY, mode, noise, motion, destY, line, tick, head, shift, radius, delay, noiseHash, polarityHash;
    bool tapeMode, lanes;
    int left, first, length;
    SignalRow(const imaging::GeneralKernelCall& call, int storeLeft) {
        const float sizeX = call.vectors[0][0];
        sizeY = call.vectors[0][1];
        mode = call.vectors[1][0];
        const float* tape = call.vectors[2];
        noise = call.vectors[3][0];
        const float time = call.vectors[4][0];
        motion = call.vectors[5][0];
        destY = call.y + 0.5f;
        line = std::floor(destY / std::max(1.0f, sizeY / 540));
        tick = static_cast<float>(std::floor(time * 24) - 4093 * std::floor(std::floor(time * 24) / 4093.0));
        head = (1 - smoothstep1(0, 0.055f, destY / sizeY)) * tape[3] * motion;
        const LineTerms terms = lineTerms(line, time, tick);
        const float wobble = (0.65f * terms.slow + 0.35f * terms.fast) * tape[2] * motion;
        shift = sizeX * (0.002f * wobble + 0.009f * head * terms.scan);
        noiseHash = terms.noise, polarityHash = terms.polarity;
        radius = tape[0] * sizeX / 210, delay = tape[1] * sizeX / 500;
        tapeMode = mode > 3.5f;
        const float reach = tapeMode ? std::fabs(delay) + std::fabs(radius) : 0;
        lanes = std::fabs(shift) < 65536 && reach < 65536 && std::abs(call.x0) < (1 << 23) - call.count;
        left = storeLeft;
        first = lanes ? static_cast<int>(std::floor(call.x0 + shift - reach)) - 2 - left : 0;
        length = lanes ? static_cast<int>(std::ceil(2 * reach)) + call.count + kLaneCount + 6 : 0;
    }
};

// A line's specks over the row segment [x0, x0 + count) (1 where a
// pixel's cell has one, else 0, and readable a lane past its end): they
// depend on the line, its shift and the noise alone, so they are kept per
// thread for the line's other rows (a few segments, the least recently
// used replaced; no allocation once warm). A speck covers three columns:
// each cell's is hashed once, for every cell the segment's lanes reach
// (the cells grow with the column).
const float* lineSpecks(int x0, int count, float shift, float speckY, float speckLevel) {
    struct Kept {
        int x0 = 0, count = -1;
        std::uint32_t shift = 0, speckY = 0, level = 0;
        std::uint64_t used = 0;
        std::vector<float> specks;
    };
    constexpr int kKept = 8;
    thread_local Kept kept[kKept];
    thread_local std::vector<float> cellData;
    thread_local std::uint64_t clock = 0;
    const auto bits = [](float f) { return std::bit_cast<std::uint32_t>(f); };
    for (Kept& k : kept)
        if (k.count == count && k.x0 == x0 && k.shift == bits(shift) && k.speckY == bits(speckY) && k.level == bits(speckLevel)) {
            k.used = ++clock;
            return k.specks.data();
        }
    Kept* const entry = std::min_element(kept, kept + kKept, [](const Kept& a, const Kept& b) { return a.used < b.used; });
    entry->x0 = x0, entry->count = count, entry->shift = bits(shift), entry->speckY = bits(speckY), entry->level = bits(speckLevel);
    entry->used = ++clock;
    const auto cellOf = [&](int column) { return static_cast<int>(std::floor((static_cast<float>(column) + 0.5f + shift) / 3)); };
    const int firstCell = cellOf(x0);
    const int cells = cellOf(x0 + (count + kLaneCount - 1) / kLaneCount * kLaneCount - 1) - firstCell + 1;
    cellData.resize(static_cast<std::size_t>(cells + kLaneCount));
    float* const speckCells = cellData.data();
    const RowHash speckHash(speckY);
    for (int c = 0; c < cells; c += kLaneCount) {
        const FloatLanes cell = toFloat(firstCell + c + iota());
        gpu::storeLanes(speckCells + c, select(ge(speckHash.at(cell), speckLevel), lanes(1), lanes(0)));
    }
    entry->specks.resize(static_cast<std::size_t>(count + kLaneCount));
    float* const specks = entry->specks.data();
    for (int i = 0; i < count; i += kLaneCount) {
        const FloatLanes px = columnsFrom(x0 + i) + shift;
        gpu::storeLanes(specks + i, entries(speckCells, toInt(vfloor(quotient(px, 3))) - firstCell));
    }
    return specks;
}

// The signal row `r` over its source's planes `p` (columns [r.first,
// r.first + r.length)); lanes whose taps leave them are sampled from
// `source`. Without a source such a row is left unfinished: false.
bool signalRowOver(const imaging::GeneralKernelCall& call, const SignalRow& r, const Planes& p, const imaging::Sampler* source) {
    const float mode = r.mode, noise = r.noise, motion = r.motion, destY = r.destY, line = r.line, tick = r.tick, head = r.head;
    const float shift = r.shift, radius = r.radius, delay = r.delay;
    const bool tapeMode = r.tapeMode;
    const int first = r.first, length = r.length;
    const bool noisy = noise > 0 && motion > 0;
    const float rowNoise = noisy ? r.noiseHash - 0.5f : 0;
    const float polarity = noisy ? (r.polarityHash >= 0.5f ? 1.0f : -1.0f) : 0;
    const float grainY = std::floor(destY) + 23 * tick, speckY = line + 31 * tick;
    const float speckLevel = 0.985f - 0.025f * noise;
    bool sampled = false;
    auto at = [&](FloatLanes x) RETRO_LAMBDA_INLINE {
        return alongRowOrSampled<true>(source, r.left, p, first, length, x, destY, &sampled);
    };
    // The noise of every pixel first, in a loop of its own: the hashes'
    // long chains of dependent steps overlap there across pixels.
    // (The thread's planes are reached once: a thread-local's address taken
    // in a loop costs a call's saving of every vector register.)
    thread_local std::vector<float> noiseTermData;
    const float* noiseTerms = nullptr;
    if (noisy && tapeMode) {
        const float* const specks = lineSpecks(call.x0, call.count, shift, speckY, speckLevel);
        const RowHash grainHash(grainY);
        noiseTermData.resize(static_cast<std::size_t>(call.count + kLaneCount));
        float* const terms = noiseTermData.data();
        auto term = [&](int i, FloatLanes grain) RETRO_LAMBDA_INLINE {
            gpu::storeLanes(terms + i, noise * (0.28f * (grain - 0.5f) + 0.08f * rowNoise + 0.32f * load(specks + i) * polarity));
        };
        // The grain's cells are whole columns, below 2^15 in magnitude for
        // every lane of the segment unless the row or its shift is far out.
        const float reach = std::fabs(static_cast<float>(call.x0) + shift) + static_cast<float>(call.count + kLaneCount) + 1;
        if (grainHash.inside() && reach < 32000) {
            for (int i = 0; i < call.count; i += kLaneCount) term(i, grainHash.atSmall(vfloor(columnsFrom(call.x0 + i) + shift)));
        } else {
            for (int i = 0; i < call.count; i += kLaneCount) term(i, grainHash.at(vfloor(columnsFrom(call.x0 + i) + shift)));
        }
        noiseTerms = terms;
    }
    // Then the row in two passes: the encoded main tap and the tape's bled
    // colour into planes (a kept row's when this row repeats it); the mix
    // and its decoding.
    const CurveOctaves& tables = curveOctaves();
    const bool delayed = tapeMode && delay != 0, bleeding = tapeMode && radius != 0;
    const std::size_t plane = static_cast<std::size_t>(call.count + kLaneCount);
    const SignalTapsKey key{call.x0, call.count, first, length, r.left, shift, delay, radius, delayed, bleeding};
    SignalTaps& kept = signalTapsFor(key, p);
    auto planesAt = [&](float* data, int k) {
        float* const first = data + 3 * k * plane;
        return std::array<float*, 3>{first, first + plane, first + 2 * plane};
    };
    const std::array<float*, 3> encoded = planesAt(kept.taps.data(), 0),
                                bled = delayed || bleeding ? planesAt(kept.taps.data(), 1) : encoded;
    auto loadRGB = [&](const std::array<float*, 3>& planes, int i) RETRO_LAMBDA_INLINE {
        return RGB{load(planes[0] + i), load(planes[1] + i), load(planes[2] + i)};
    };
    auto storeRGB = [&](const std::array<float*, 3>& planes, int i, const RGB& v) RETRO_LAMBDA_INLINE {
        gpu::storeLanes(planes[0] + i, v.r);
        gpu::storeLanes(planes[1] + i, v.g);
        gpu::storeLanes(planes[2] + i, v.b);
    };
    auto column = [&](int i) RETRO_LAMBDA_INLINE { return columnsFrom(call.x0 + i) + shift; };
    const bool tapped = delayed || bleeding;
    if (!kept.valid) {
        // The tape's taps besides the main one: one at the delay, and the
        // bleed's either side of it (the colour is their (a + 2b + d) / 4:
        // without bleed, b itself). A tap whose samples are another's (over
        // the flat parts of a picture) takes that one's encoding: the curve
        // is the cost.
        for (int i = 0; i < call.count; i += kLaneCount) {
            const FloatLanes px = column(i);
            const RGB main = at(px), e = encodeColour(main, tables);
            storeRGB(encoded, i, e);
            if (!tapped) continue;
            const RGB middle = delayed ? at(px + delay) : main;
            const RGB b = sameBits(middle, main) ? e : encodeColour(middle, tables);
            RGB a = b, d = b;
            if (bleeding) {
                const RGB left = at(px + delay - radius), right = at(px + delay + radius);
                if (!sameBits(left, middle)) a = encodeColour(left, tables);
                if (!sameBits(right, middle)) d = encodeColour(right, tables);
            }
            storeRGB(bled, i, RGB{(a.r + 2 * b.r + d.r) / 4, (a.g + 2 * b.g + d.g) / 4, (a.b + 2 * b.b + d.b) / 4});
        }
        // Lanes sampled one by one may have read past the planes: such a
        // row's taps are not kept.
        kept.valid = kept.stored && !sampled;
        if (sampled && !source) return false;
    }
    for (int i = 0; i < call.count; i += kLaneCount) {
        RGB c = loadRGB(encoded, i);
        const FloatLanes y = luma601(c);
        if (mode > 0.5f && mode < 3.5f) {
            if (mode < 1.5f) {
                const FloatLanes v = power(y, 0.94f);
                c = {v * 0.25f, v * 1.0f, v * 0.42f};
            } else if (mode < 2.5f) {
                const FloatLanes v = power(y, 0.96f);
                c = {v * 1.0f, v * 0.68f, v * 0.22f};
            } else {
                c = {y, y, y};
            }
        } else if (tapeMode) {
            // Without taps besides the main one the colour is the main tap's.
            const RGB colour = tapped ? loadRGB(bled, i) : c;
            const FloatLanes luma = tapped ? luma601(colour) : y;
            const FloatLanes noiseTerm = noisy ? load(noiseTerms + i) : lanes(0);
            const FloatLanes base = y + noiseTerm, toward = y + 3 * noiseTerm;
            const float headMix = 0.55f * head;
            c = {mix(base + colour.r - luma, toward, headMix), mix(base + colour.g - luma, toward, headMix),
                 mix(base + colour.b - luma, toward, headMix)};
        }
        const int n = std::min(kLaneCount, call.count - i);
        const RGB d = decodeClamped(c, tables);
        storeFirst(call.out.r + i, d.r, n);
        storeFirst(call.out.g + i, d.g, n);
        storeFirst(call.out.b + i, d.b, n);
        storeFirst(call.out.a + i, lanes(1), n);
    }
    return true;
}

// retroSignal(source, size, mode, tape, noise, time, motion)
void retroSignalRow(const imaging::GeneralKernelCall& call) {
    const imaging::Sampler& source = call.samplers[0];
    const SignalRow r(call, source.left());
    if (!r.lanes) return retroRowKernelsBase().signal(call);
    signalRowOver(call, r, planarRow(source, call.y - source.bottom(), r.first, r.length, 0, false), &source);
}

// retroGhostSignal(source, offset, amount, read, size, mode, tape, noise, time, motion): the
// ghost's rows made as planes over the columns the signal's taps read, and
// the signal run over them. A row whose taps leave those planes, or which
// the portable rows take, is made as the two kernels would make it.
void retroGhostSignalRow(const imaging::GeneralKernelCall& call) {
    const GhostRead read = ghostRead(call);
    const imaging::GeneralKernelCall signal{call.samplers, call.samplerCount, call.vectors + kSignalVectorsFrom,
                                            call.vectorCount - kSignalVectorsFrom, call.x0, call.y, call.count, call.out};
    const SignalRow r(signal, read.left);
    // The taps' columns lie within the read but for a lane and a few
    // columns past its right end (as the chain's read has them); planes
    // over both, one buffer per thread (its address taken once).
    if (r.lanes && r.first >= -kLaneCount && r.first + r.length <= read.width + 2 * kLaneCount) {
        const int from = std::min(r.first, 0), to = std::max(r.first + r.length, read.width);
        thread_local std::vector<float> ghostData;
        const std::size_t plane = static_cast<std::size_t>(to - from) + 16;
        if (ghostData.size() < 4 * plane) ghostData.resize(4 * plane);
        float* const data = ghostData.data();
        float* const planes[4] = {data, data + plane, data + 2 * plane, data + 3 * plane};
        ghostPlanesForSignal(call, &retroGhostRow, from, to, planes);
        const int at = r.first - from;
        if (signalRowOver(signal, r, Planes{{planes[0] + at, planes[1] + at, planes[2] + at, nullptr}}, nullptr)) return;
    }
    ghostThenSignalRow(call, &retroGhostRow, &retroSignalRow);
}

// Each column's place across the glass, (x + 0.5) / width * 2 - 1, over a
// row segment; kept per thread for the segment's next row (a few segments,
// the oldest replaced).
const float* glassColumns(int x0, int count, float width) {
    struct Cache {
        int x0 = 0, count = -1;
        float width = 0;
        std::vector<float> across;
    };
    thread_local Cache caches[8];
    thread_local unsigned next = 0;
    for (const Cache& c : caches)
        if (c.x0 == x0 && c.count == count && c.width == width) return c.across.data();
    Cache& c = caches[next++ % 8];
    c.across.resize(static_cast<std::size_t>(count + kLaneCount));
    float* const across = c.across.data();  // once: a thread-local's address in the loop is a call
    for (int i = 0; i < count; i += kLaneCount) gpu::storeLanes(across + i, columnsFrom(x0 + i) / width * 2 - 1);
    c.x0 = x0, c.count = count, c.width = width;
    return c.across.data();
}
// smoothstep(0.12, 1.85, x) with its division as quotient()'s, which rounds
// as the division does for every dividend of at least 2^-104 (checked over
// every float of -4...4 by 1.85f - 0.12f): the dividend is first clamped to
// 0...1.73 (as the quotient would be to 0...1), and a smaller one's square
// is 0 either way.
RETRO_INLINE FloatLanes vignetteEdge(FloatLanes x) {
    const float width = 1.85f - 0.12f;
    const FloatLanes t = quotient(clampTo(x - 0.12f, 0, width), width);
    return t * t * (3 - 2 * t);
}

// retroSurface(pixel, halo, size, raster, pattern, glass, sweep, time, motion, tint, detunedNoise)
void retroSurfaceRow(const imaging::ColourKernelCall& call) {
    const imaging::PixelSpan& pixel = call.samples[0];
    const imaging::PixelSpan& halo = call.samples[1];
    const float* size = call.vectors[0];
    const float* raster = call.vectors[1];
    const float* pattern = call.vectors[2];
    const float* glass = call.vectors[3];
    const float* sweep = call.vectors[4];
    const float time = call.vectors[5][0], motion = call.vectors[6][0];
    const float* tint = call.vectors[7];
    const float detunedNoise = call.vectors[8][0];
    const float destY = call.y + 0.5f;
    const float qy = destY / size[1] * 2 - 1;
    const float physicalY = std::floor(destY * raster[1] / size[1]);
    const double ticks = std::floor(time * 60);
    const float tick = static_cast<float>(ticks - 4093 * std::floor(ticks / 4093)) * motion;
    const float m = std::max(1.0f, sweep[3]);
    const float bandPosition = destY / size[1] + time * sweep[1];
    const float band = bandPosition - std::floor(bandPosition);
    float beam = 1;
    if (sweep[0] > 0 && motion > 0) beam += sweep[0] * 0.18f * std::exp(-((band - 0.5f) * 16) * ((band - 0.5f) * 16));
    const float haloShare = glass[3] * (pattern[3] > 0.5f ? 0.40f : 0.32f);
    const float edgeScale = glass[1] * (0.70f + glass[2]);
    const bool colourSnow = !(tint[3] < 0.5f), tinted = tint[3] < 0.5f;
    // The snow's terms of the whole row.
    float cellY = 0, row = 0, amount = 0;
    if (detunedNoise > 0) {
        cellY = std::floor(physicalY / m);
        row = (hashValue(cellY, 3 * tick) - 0.5f) * 0.10f;
        const float interference = 0.85f + 0.15f * hashValue(std::floor(physicalY / (5 * m)), tick);
        amount = std::pow(detunedNoise, 1.15f) * (interference + (1 - interference) * detunedNoise);
    }
    const float seedY = cellY + 59 * tick;
    // A fleck covers 2m physical columns: each cell's hashes are computed
    // once, for every cell the segment's lanes reach (the cells grow with
    // the column), as planes of red, green and blue.
    thread_local std::vector<float> fleckCells;
    int firstCell = 0, cells = 0;
    // Taken once: a thread-local's address inside the loop is a call, which
    // saves every vector register each group.
    const float* flecks = nullptr;
    std::size_t fleckPlane = 0;
    if (detunedNoise > 0) {
        const auto cellOf = [&](int column) {
            return std::floor(std::floor((static_cast<float>(column) + 0.5f) * raster[0] / size[0]) / (2 * m));
        };
        const float first = cellOf(call.x0), last = cellOf(call.x0 + (call.count + kLaneCount - 1) / kLaneCount * kLaneCount - 1);
        // Cells as whole numbers, no more of them than pixels; else each pixel hashes its own.
        if (std::fabs(first) < 16777216.0f && std::fabs(last) < 16777216.0f && last - first <= static_cast<float>(call.count)) {
            firstCell = static_cast<int>(first);
            cells = static_cast<int>(last) - firstCell + 1;
        }
        fleckCells.resize(3 * static_cast<std::size_t>(cells + kLaneCount));
        float* planes = fleckCells.data();
        const std::size_t plane = static_cast<std::size_t>(cells + kLaneCount);
        flecks = planes, fleckPlane = plane;
        const RowHash red(seedY), green(seedY + 193), blue(seedY + 47);
        for (int c = 0; c < cells; c += kLaneCount) {
            const FloatLanes seedX = toFloat(firstCell + c + iota()) + 17 * tick;
            const FloatLanes h = red.at(seedX);
            gpu::storeLanes(planes + c, h);
            gpu::storeLanes(planes + plane + c, colourSnow ? green.at(seedX + 71) : h);
            gpu::storeLanes(planes + 2 * plane + c, colourSnow ? blue.at(seedX + 233) : h);
        }
    }
    const CurveOctaves& tables = curveOctaves();
    const float* const across = glassColumns(call.x0, call.count, size[0]);
    // Tinted, the lit colour's encoded luma times each channel's tint,
    // decoded; a grey tint's channels are one.
    const bool greyTint = tint[0] == tint[1] && tint[1] == tint[2];
    for (int i = 0; i < call.count; i += kLaneCount) {
        const int n = std::min(kLaneCount, call.count - i);
        const FloatLanes destX = columnsFrom(call.x0 + i);
        const FloatLanes qx = load(across + i);
        RGB signal{load(pixel.r + i), load(pixel.g + i), load(pixel.b + i)};
        if (detunedNoise > 0) {
            const FloatLanes physicalX = vfloor(destX * raster[0] / size[0]);
            const FloatLanes cell = vfloor(physicalX / (2 * m));
            RGB random;
            if (cells > 0) {
                const IntLanes at = toInt(cell) - firstCell;
                random = {entries(flecks, at), entries(flecks + fleckPlane, at), entries(flecks + 2 * fleckPlane, at)};
            } else {
                const FloatLanes seedX = cell + 17 * tick;
                const FloatLanes h = hash(seedX, lanes(seedY));
                random = {h, h, h};
                if (colourSnow) random = {h, hash(seedX + 71, lanes(seedY + 193)), hash(seedX + 233, lanes(seedY + 47))};
            }
            const RGB snowy{clamp01((random.r - 0.5f) * 1.65f + 0.5f + row), clamp01((random.g - 0.5f) * 1.65f + 0.5f + row),
                            clamp01((random.b - 0.5f) * 1.65f + 0.5f + row)};
            signal = decodeColour(mix(encodeColour(signal, tables), snowy, lanes(amount)), tables);
        }
        const FloatLanes edge = vignetteEdge(qx * qx + qy * qy);
        const FloatLanes vignette = 1 - edge * edgeScale;
        auto lit = [&](FloatLanes s, FloatLanes glow) RETRO_LAMBDA_INLINE {
            const FloatLanes c = s + glow * haloShare * (1 - clampTo(s, 0, 1));
            return clampTo(c * vignette * beam * glass[0], 0, 1);
        };
        const RGB c{lit(signal.r, load(halo.r + i)), lit(signal.g, load(halo.g + i)), lit(signal.b, load(halo.b + i))};
        RGB out = c;
        if (tinted) {
            const FloatLanes luma = luma601(encodeColour(c, tables));
            if (greyTint) {
                const FloatLanes v = decodeByPowers(luma * tint[0], tables);
                out = {v, v, v};
            } else {
                out = {decodeByPowers(luma * tint[0], tables), decodeByPowers(luma * tint[1], tables),
                       decodeByPowers(luma * tint[2], tables)};
            }
        }
        storeFirst(call.out.r + i, out.r, n);
        storeFirst(call.out.g + i, out.g, n);
        storeFirst(call.out.b + i, out.b, n);
        storeFirst(call.out.a + i, lanes(1), n);
    }
}

// glassReflection(picture, reflection, amount): a screen blend.
void glassReflectionRow(const imaging::ColourKernelCall& call) {
    const imaging::PixelSpan& picture = call.samples[0];
    const imaging::PixelSpan& reflection = call.samples[1];
    const float amount = call.vectors[0][0];
    for (int i = 0; i < call.count; i += kLaneCount) {
        const int n = std::min(kLaneCount, call.count - i);
        const FloatLanes a = load(picture.a + i), ra = load(reflection.a + i);
        // 1 / alpha, 0 where it is 0; no division where every lane is opaque.
        auto inverseOf = [](FloatLanes alpha) RETRO_LAMBDA_INLINE {
            if (all(eq(reinterpret_cast<IntLanes>(alpha), reinterpret_cast<IntLanes>(lanes(1))))) [[likely]]
                return lanes(1);
            return select(gt(alpha, 0.0f), 1 / alpha, lanes(0));
        };
        const FloatLanes inverse = inverseOf(a), rInverse = inverseOf(ra);
        auto blend = [&](const float* c, const float* r) RETRO_LAMBDA_INLINE {
            const FloatLanes straight = load(c + i) * inverse;
            const FloatLanes room = atLeast(load(r + i) * rInverse, 0.0f);
            return (straight + (1 - clamp01(straight)) * room * amount) * a;
        };
        storeFirst(call.out.r + i, blend(picture.r, reflection.r), n);
        storeFirst(call.out.g + i, blend(picture.g, reflection.g), n);
        storeFirst(call.out.b + i, blend(picture.b, reflection.b), n);
        storeFirst(call.out.a + i, a, n);
    }
}

// retroTone(pixel, brightness, contrast, saturation)
void retroToneRow(const imaging::ColourKernelCall& call) {
    const imaging::PixelSpan& p = call.samples[0];
    const float brightness = call.vectors[0][0], contrast = call.vectors[1][0], saturation = call.vectors[2][0];
    const float richness = saturation < 0 ? 1 + saturation : 1 + 2 * saturation;
    const float power = contrast > 0 ? std::exp2(contrast) : 1, stretch = 1 + 0.75f * contrast;
    const float lift = 0.45f * brightness;
    auto toned = [&](FloatLanes v) RETRO_LAMBDA_INLINE {
        if (contrast > 0) v = gpu::vpow(v, power);
        else if (contrast < 0) v = 0.5f + (v - 0.5f) * stretch;
        return lift >= 0 ? v * (1 - lift) + lift : v * (1 + lift);
    };
    const CurveOctaves& tables = curveOctaves();
    for (int i = 0; i < call.count; i += kLaneCount) {
        const int n = std::min(kLaneCount, call.count - i);
        RGB c = clamp01(encodeColour(RGB{load(p.r + i), load(p.g + i), load(p.b + i)}, tables));
        if (saturation != 0) {
            const FloatLanes y = luma709(c);
            c = clamp01(RGB{mix(y, c.r, richness), mix(y, c.g, richness), mix(y, c.b, richness)});
        }
        // A grey colour (a monochrome picture's) is toned and decoded once.
        RGB d;
        if (greyBits(c)) {
            const FloatLanes v = decodeByPowers(toned(c.r), tables);
            d = {v, v, v};
        } else {
            d = {decodeByPowers(toned(c.r), tables), decodeByPowers(toned(c.g), tables), decodeByPowers(toned(c.b), tables)};
        }
        storeFirst(call.out.r + i, d.r, n);
        storeFirst(call.out.g + i, d.g, n);
        storeFirst(call.out.b + i, d.b, n);
        storeFirst(call.out.a + i, load(p.a + i), n);
    }
}

// retroEdgeSoftness(centre, edge, dimensions, curvature)
void retroEdgeSoftnessRow(const imaging::ColourKernelCall& call) {
    const imaging::PixelSpan& centre = call.samples[0];
    const imaging::PixelSpan& edge = call.samples[1];
    const float w = call.vectors[0][0], h = call.vectors[0][1], curvature = call.vectors[1][0];
    const float qy = std::fabs((call.y + 0.5f) / h * 2 - 1);
    for (int i = 0; i < call.count; i += kLaneCount) {
        const int n = std::min(kLaneCount, call.count - i);
        const FloatLanes qx = vabs(columnsFrom(call.x0 + i) / w * 2 - 1);
        const FloatLanes weight = smoothstep(0.35f, 0.95f, select(lt(qx, qy), lanes(qy), qx)) * curvature;
        storeFirst(call.out.r + i, mix(load(centre.r + i), load(edge.r + i), weight), n);
        storeFirst(call.out.g + i, mix(load(centre.g + i), load(edge.g + i), weight), n);
        storeFirst(call.out.b + i, mix(load(centre.b + i), load(edge.b + i), weight), n);
        storeFirst(call.out.a + i, lanes(1), n);
    }
}

// retroGlass(size, curvature) over a row: the source of each centre.
void retroGlassRowMap(const float (*v)[4], int, int x0, int y, int n, float* sx, float* sy) {
    const float w = v[0][0], h = v[0][1], k = v[1][0];
    const float qy = static_cast<float>(y + 0.5) / h * 2 - 1;
    const float across = 1 + 0.16f * k * qy * qy;
    const float bendY = 0.16f * k;
    // The columns' places, as the surface's (the same on every row).
    const float* const place = glassColumns(x0, n, w);
    for (int i = 0; i < n; i += kLaneCount) {
        const FloatLanes qx = load(place + i);
        const FloatLanes cx = qx * across, cy = qy * (1 + bendY * qx * qx);
        const FloatLanes x = (cx + 1) * 0.5f * w;
        const FloatLanes yy = (cy + 1) * 0.5f * h;
        // Whole groups by fixed-size copies (a copy of a varying size is a library call).
        if (n - i >= kLaneCount) {
            std::memcpy(sx + i, &x, sizeof x);
            std::memcpy(sy + i, &yy, sizeof yy);
            continue;
        }
        const std::size_t bytes = sizeof(float) * static_cast<std::size_t>(n - i);
        std::memcpy(sx + i, &x, bytes);
        std::memcpy(sy + i, &yy, bytes);
    }
}

// The beam's integral F(x) for width w, `across` being 1 / w.
RETRO_INLINE FloatLanes beamF(FloatLanes x, FloatLanes w, FloatLanes across) {
    const FloatLanes t = clampTo(x * across, -1.0f, 1.0f);
    return w * (t - (2.0f / 3.0f) * t * t * t + 0.2f * t * t * t * t * t);
}
RETRO_INLINE FloatLanes beamG(FloatLanes y, FloatLanes w, FloatLanes across, FloatLanes period, FloatLanes low) {
    // The whole periods rounded before the rest is added, as the base rows
    // do: the beam is the small difference of two such sums.
    return rounded(vfloor(y) * period) + beamF(fract(y) - 0.5f, w, across) - low;
}

// What the beam window (BeamWindow) takes from a pixel's footprint across
// the lines alone: half the footprint's span in line periods, its
// reciprocal, and the least beam width the footprint allows.
struct BeamSpan {
    FloatLanes half, across, least;
};
RETRO_INLINE BeamSpan beamSpan(FloatLanes footprint, float pitch) {
    const FloatLanes ratio = footprint / pitch, span = atLeast(ratio, 0.0001f);
    return {span / 2, 1 / span, 0.5f - 0.5f * ratio};
}

// The raster rows' picture planes: the store rows around the segment's,
// laid out on first use in the segment.
struct RasterRows {
    static constexpr int kRows = 8;  // store rows [centre - 4, centre + 4)
    const imaging::Sampler* picture;
    int centre, first, length;
    Planes rows[kRows] = {};
    bool made[kRows] = {};
    // Row `row` of the store, or null outside the window.
    const Planes* at(int row) {
        const int slot = row - (centre - 4);
        if (slot < 0 || slot >= kRows) return nullptr;
        if (!made[slot]) {
            // A store of one row (a row's own input) is made afresh for the next row.
            rows[slot] = picture->height() > 1 ? keptPlanarRow(*picture, row, first, length, row == centre)
                                               : planarRow(*picture, row, first, length, slot, row == centre);
            made[slot] = true;
        }
        return &rows[slot];
    }
};

RETRO_INLINE RGB centreWeighted(const RGB& signal, float w) { return {w * signal.r, w * signal.g, w * signal.b}; }
RETRO_INLINE void addWeighted(RGB& sum, const RGB& v, float w) { sum = {sum.r + w * v.r, sum.g + w * v.g, sum.b + w * v.b}; }

// The horizontal raster's neighbour sum: core and spread mixed by the
// lanes' tail before the taps are added, so that each tap is added once
// with weight core + (spread - core) * tail (the same mix of the same
// sums, in another order). Each channel's sum is kept as kChains partial
// sums, so that the taps' multiply-adds do not wait on one another.
struct TapSums {
    static constexpr int kChains = kLaneCount == 16 ? 4 : 2;
    FloatLanes c[3][kChains] = {};
    // Tap pair k's weight per lane (k = 0: the pixel itself).
    static RETRO_INLINE FloatLanes weight(int k, FloatLanes tail) {
        return kRasterCore[k] + (kRasterSpread[k] - kRasterCore[k]) * tail;
    }
    RETRO_INLINE void add(const RGB& v, FloatLanes w) {
        c[0][0] = c[0][0] + w * v.r, c[1][0] = c[1][0] + w * v.g, c[2][0] = c[2][0] + w * v.b;
    }
    // A bilinear sample with weight w per lane between `low` and `high`
    // (weight up wy), its lanes on consecutive columns from `start` (weight
    // right wx): the four texels each added with their share of w.
    RETRO_INLINE void addBetween(const Planes& low, const Planes& high, int start, FloatLanes wx, FloatLanes wy, FloatLanes w) {
        const FloatLanes up = w * wy, down = w - up;
        const FloatLanes w00 = down - down * wx, w01 = down * wx, w10 = up - up * wx, w11 = up * wx;
        for (int k = 0; k < 3; ++k) {
            const float* a = low.c[k] + start;
            const float* b = high.c[k] + start;
            if constexpr (kChains == 4) {
                c[k][0] = c[k][0] + w00 * load(a), c[k][1] = c[k][1] + w01 * load(a + 1);
                c[k][2] = c[k][2] + w10 * load(b), c[k][3] = c[k][3] + w11 * load(b + 1);
            } else {
                c[k][0] = c[k][0] + w00 * load(a) + w01 * load(a + 1);
                c[k][1] = c[k][1] + w10 * load(b) + w11 * load(b + 1);
            }
        }
    }
    // The same where each lane's sample lies between `low` and `middle`
    // (weight up wy) or, where `upper`, between `middle` and `high`.
    RETRO_INLINE void addAcross(const Planes& low, const Planes& middle, const Planes& high, int start, FloatLanes wx, FloatLanes wy,
                                IntLanes upper, FloatLanes w) {
        const FloatLanes up = w * wy, down = w - up;
        const FloatLanes zero = lanes(0);
        const FloatLanes wl = select(upper, zero, down), wm = select(upper, down, up), wh = select(upper, up, zero);
        const FloatLanes l0 = wl - wl * wx, l1 = wl * wx, m0 = wm - wm * wx, m1 = wm * wx, h0 = wh - wh * wx, h1 = wh * wx;
        for (int k = 0; k < 3; ++k) {
            const float* a = low.c[k] + start;
            const float* b = middle.c[k] + start;
            const float* d = high.c[k] + start;
            if constexpr (kChains == 4) {
                c[k][0] = c[k][0] + l0 * load(a), c[k][1] = c[k][1] + l1 * load(a + 1);
                c[k][2] = c[k][2] + m0 * load(b), c[k][3] = c[k][3] + m1 * load(b + 1);
                c[k][0] = c[k][0] + h0 * load(d), c[k][1] = c[k][1] + h1 * load(d + 1);
            } else {
                c[k][0] = c[k][0] + l0 * load(a) + l1 * load(a + 1) + h0 * load(d);
                c[k][1] = c[k][1] + m0 * load(b) + m1 * load(b + 1) + h1 * load(d + 1);
            }
        }
    }
    RETRO_INLINE RGB total() const {
        FloatLanes out[3];
        for (int k = 0; k < 3; ++k) {
            if constexpr (kChains == 4) out[k] = (c[k][0] + c[k][1]) + (c[k][2] + c[k][3]);
            else out[k] = c[k][0] + c[k][1];
        }
        return {out[0], out[1], out[2]};
    }
};

// A tap on the segment's own row (the sample's weight up is 0) whose lanes
// lie on consecutive columns of the row's planes from `start`.
RETRO_INLINE RGB alongRowPlanes(const Planes& row, int start, FloatLanes wx) {
    return {alongRow(row.c[0], start, wx), alongRow(row.c[1], start, wx), alongRow(row.c[2], start, wx)};
}

// Where every lane of a curved tap (row ny per lane) lies between the same
// two store rows, both laid out: those rows and each lane's weight up;
// `low` null otherwise.
struct CurvedTapRows {
    const Planes* low = nullptr;
    const Planes* high = nullptr;
    FloatLanes wy;  // set where low is
};
RETRO_INLINE CurvedTapRows curvedTapRows(RasterRows& rows, FloatLanes ny) {
    CurvedTapRows p;
    const FloatLanes fy = ny - 0.5f;
    if (!all(lt(vabs(fy), 16777216.0f))) return p;
    const FloatLanes wholeY = vfloor(fy);
    const IntLanes iy = toInt(wholeY) - rows.picture->bottom();
    const int r = iy[0];
    if (!all(eq(iy, r))) return p;
    p.wy = fy - wholeY;
    p.low = rows.at(r);
    p.high = p.low ? rows.at(r + 1) : nullptr;
    if (!p.high) p.low = nullptr;
    return p;
}

// A tap of curved lines (row ny per lane) whose lanes lie on consecutive
// columns of the planes from `start` (-1: they do not) with weight wx,
// where not all lie between the same two store rows: read from the three
// rows the lanes' samples lie between; false where the lanes must be
// sampled one by one (rows further apart, or outside the rows laid out).
RETRO_INLINE bool straddlingTap(RasterRows& rows, int start, FloatLanes wx, FloatLanes ny, RGB& v) {
    if (start < 0) return false;
    const FloatLanes fy = ny - 0.5f;
    if (!all(lt(vabs(fy), 16777216.0f))) return false;
    const FloatLanes wholeY = vfloor(fy);
    const FloatLanes wy = fy - wholeY;
    const IntLanes iy = toInt(wholeY) - rows.picture->bottom();
    const int r = iy[0];
    const IntLanes onFirst = eq(iy, r);
    int low;
    if (all(onFirst | eq(iy, r - 1))) low = r - 1;
    else if (all(onFirst | eq(iy, r + 1))) low = r;
    else return false;
    const Planes* r0 = rows.at(low);
    const Planes* r1 = r0 ? rows.at(low + 1) : nullptr;
    const Planes* r2 = r1 ? rows.at(low + 2) : nullptr;
    if (!r2) return false;
    const IntLanes onLow = eq(iy, low);
    FloatLanes* out[3] = {&v.r, &v.g, &v.b};
    for (int k = 0; k < 3; ++k) {
        const FloatLanes a0 = alongRow(r0->c[k], start, wx), a1 = alongRow(r1->c[k], start, wx), a2 = alongRow(r2->c[k], start, wx);
        const FloatLanes lower = select(onLow, a0, a1), upper = select(onLow, a1, a2);
        *out[k] = lower + (upper - lower) * wy;
    }
    return true;
}

// Tap (nx, ny) of a lane group for horizontal lines where its columns
// are not known to be consecutive: along the segment's own row (flat
// lines) or between store rows (curved lines) where they are, else
// sampled lane by lane.
template <bool kCurved>
RETRO_INLINE RGB tapValue(RasterRows& rows, FloatLanes nx, FloatLanes ny) {
    const imaging::Sampler& s = *rows.picture;
    FloatLanes wx;
    const int start = consecutiveColumns(nx, rows.first, s.left(), rows.length, wx);
    if constexpr (kCurved) {
        if (start >= 0) {
            if (const CurvedTapRows p = curvedTapRows(rows, ny); p.low) {
                TapSums one;
                one.addBetween(*p.low, *p.high, start, wx, p.wy, lanes(1));
                return one.total();
            }
            if (RGB v; straddlingTap(rows, start, wx, ny, v)) return v;
        }
    } else if (start >= 0) {
        return alongRowPlanes(*rows.at(rows.centre), start, wx);
    }
    return sampledLanes(s, nx, ny);
}

// What the horizontal lines' taps take from their columns alone, the same
// on every row of a segment: per lane group and tap, where its bilinear
// sample starts along a row's planes with its weight, or -1 where
// tapValue decides; the lanes' stretch of the lattice across the glass
// (1 + bend x^2); and for curved lines how far each tap's row lies from the
// glass's middle per unit of the destination's height on the glass (half
// the height times the lane's stretch over the tap's).
// Kept per thread for the segment's next row (a row is up to eight segments;
// the oldest is replaced).
// The columns, from `lowest` on, that taps at `offsets` from a pixel give
// bilinear weights (each tap's own fraction) when none is clamped: false
// where they reach too far for a filter of `most` columns.
inline bool tapFilterColumns(const float* offsets, int most, int& lowest, int& columns) {
    int low = 0, high = 0;
    for (int t = 0; t < 16; ++t) {
        const float whole = std::floor(offsets[t]);
        if (!(std::fabs(whole) < static_cast<float>(most))) return false;
        low = std::min(low, static_cast<int>(whole));
        high = std::max(high, static_cast<int>(whole) + 1);
    }
    if (high - low + 1 > most) return false;
    lowest = low, columns = high - low + 1;
    return true;
}
constexpr int kTapFilterColumns = 40;

struct TapColumns {
    struct Group {
        alignas(64) float reach[16][kLaneCount];
        float wx[16][kLaneCount];
        float stretch[kLaneCount];
        // The lattice lines' beam span (beamSpan) of the lanes' footprint.
        float half[kLaneCount], across[kLaneCount], least[kLaneCount];
        int start[16];
    };
    int x0 = 0, count = -1, left = 0, first = 0, length = 0;
    float offsets[16] = {}, w = 0, h = 0, apertureX = 0, apertureWidth = 0, bend = 0, footprint = 0, pitch = 0;
    // The least and greatest reach of every lane and tap; not finite where one is not.
    float lowestReach = 0, highestReach = 0;
    std::vector<Group> groups;
    // For curved lines where no tap is clamped (FlatTapFilter::leaningSums):
    // a tap's row lies qy * lean from the pixel's, qy being the destination
    // row's height on the glass and lean the tap's reach less half the
    // height (in real numbers; its reach is the lane's stretch over the
    // tap's times half the height). Per group, column of the tap filter from
    // `leanLowest` and lane, four tables: the weights the taps leaning up
    // (lean > 0) give the column times their lean, by the core and by the
    // spread less the core; then the same of the taps leaning down.
    // greatestLean: the greatest |lean|; not finite where there are no tables.
    // Where a group's column takes taps leaning one way only, its kind says
    // which and its first two tables hold those taps' weights times |lean|,
    // so that the column reads two rows, not three. A group's kinds are kept
    // as runs of columns of one kind (in column order: a run ends before
    // `end`), so that its sums take each run's kind once, not each column's.
    int leanLowest = 0, leanColumns = 0;
    float greatestLean = NAN;
    enum LeanKind : std::uint8_t { kLevel, kUp, kDown, kBoth };
    struct LeanRuns {
        int count = 0;
        std::uint8_t kind[kTapFilterColumns], end[kTapFilterColumns];
    };
    std::vector<LeanRuns> leanRuns;  // per group
    // In whole cache lines, so that a group's every table load is a whole line's (or half's).
    struct alignas(64) Line {
        float v[16];
    };
    // The tables by pairs, so that a column that reads two rows reads lines
    // holding only what it takes: per group, column and lane, the first two
    // tables in leanPairs[0], the last two in leanPairs[1].
    std::vector<Line> leanPairs[2];
    const float* leansOf(int group, int pair) const {
        return leanPairs[pair].data()->v + static_cast<std::size_t>(group) * static_cast<std::size_t>(2 * leanColumns * kLaneCount);
    }
};
// TapColumns' lean tables, in double precision: lean = h / 2 * bend *
// (x - nxq) * (x + nxq) / (1 + bend * nxq^2), x and nxq being the pixel's
// and the unclamped tap's positions across the glass.
void leanTables(TapColumns& c) {
    c.leanColumns = 0, c.greatestLean = NAN;
    c.leanRuns.clear();
    c.leanPairs[0].clear(), c.leanPairs[1].clear();
    if (!(c.bend > 0) || c.count <= 0 || !tapFilterColumns(c.offsets, kTapFilterColumns, c.leanLowest, c.leanColumns)) return;
    const int columns = c.leanColumns;
    const std::size_t perGroup = static_cast<std::size_t>(4 * columns * kLaneCount);
    std::vector<float> tables(perGroup * c.groups.size());
    c.leanRuns.assign(c.groups.size(), TapColumns::LeanRuns{});
    std::vector<double> sums(perGroup);
    const double half = 0.5 * c.h, bend = c.bend, across = 2.0 / c.apertureWidth;
    double greatest = 0;
    for (std::size_t g = 0; g < c.groups.size(); ++g) {
        std::fill(sums.begin(), sums.end(), 0.0);
        for (int lane = 0; lane < kLaneCount; ++lane) {
            const double destX = c.x0 + static_cast<int>(g) * kLaneCount + lane + 0.5;
            const double x = (destX - c.apertureX) * across - 1;
            for (int t = 0; t < 16; ++t) {
                const double offset = c.offsets[t], nxq = x + offset * across;
                const double lean = half * bend * (-offset * across) * (x + nxq) / (1 + bend * nxq * nxq);
                greatest = std::max(greatest, std::fabs(lean));
                const float whole = std::floor(c.offsets[t]);
                const double wx = c.offsets[t] - whole;  // exact
                const int at = static_cast<int>(whole) - c.leanLowest;
                const double core = kRasterCore[1 + t / 2], rise = static_cast<double>(kRasterSpread[1 + t / 2]) - core;
                const int side = lean > 0 ? 0 : 2;
                for (int m = 0; m < 2; ++m) {
                    const double share = lean * (m == 0 ? 1 - wx : wx);
                    double* column = &sums[static_cast<std::size_t>(4 * (at + m) * kLaneCount)];
                    column[side * kLaneCount + lane] += core * share;
                    column[(side + 1) * kLaneCount + lane] += rise * share;
                }
            }
        }
        float* out = tables.data() + g * perGroup;
        for (std::size_t e = 0; e < perGroup; ++e) out[e] = static_cast<float>(sums[e]);
        TapColumns::LeanRuns& runs = c.leanRuns[g];
        for (int j = 0; j < columns; ++j) {
            float* column = out + static_cast<std::size_t>(4 * j * kLaneCount);
            const bool up = std::any_of(column, column + 2 * kLaneCount, [](float v) { return v != 0; });
            const bool down = std::any_of(column + 2 * kLaneCount, column + 4 * kLaneCount, [](float v) { return v != 0; });
            const std::uint8_t kind = up && down ? TapColumns::kBoth : up ? TapColumns::kUp : down ? TapColumns::kDown : TapColumns::kLevel;
            if (kind == TapColumns::kDown)
                for (int e = 0; e < 2 * kLaneCount; ++e) column[e] = -column[2 * kLaneCount + e];
            if (runs.count == 0 || runs.kind[runs.count - 1] != kind) runs.kind[runs.count++] = kind;
            runs.end[runs.count - 1] = static_cast<std::uint8_t>(j + 1);
        }
    }
    const std::size_t perPair = perGroup / 2, perTable = static_cast<std::size_t>(kLaneCount);
    for (int pair = 0; pair < 2; ++pair) {
        c.leanPairs[pair].assign(perPair * c.groups.size() / 16, TapColumns::Line{});
        for (std::size_t g = 0; g < c.groups.size(); ++g)
            for (int j = 0; j < columns; ++j) {
                const float* from = tables.data() + g * perGroup + (4 * static_cast<std::size_t>(j) + 2 * pair) * perTable;
                std::copy(from, from + 2 * perTable, c.leanPairs[pair].data()->v + g * perPair + 2 * static_cast<std::size_t>(j) * perTable);
            }
    }
    if (greatest < INFINITY) c.greatestLean = static_cast<float>(greatest);
}

// `footprint`: the lattice lines' footprint at stretch 1, `pitch` their period.
const TapColumns& tapColumns(int x0, int count, int left, int first, int length, const float* offsets, float w, float h,
                             float apertureX, float apertureWidth, float bend, float footprint, float pitch) {
    thread_local TapColumns caches[8];
    thread_local unsigned next = 0;
    for (TapColumns& c : caches)
        if (c.x0 == x0 && c.count == count && c.left == left && c.first == first && c.length == length && c.w == w && c.h == h &&
            c.apertureX == apertureX && c.apertureWidth == apertureWidth && c.bend == bend && c.footprint == footprint &&
            c.pitch == pitch && std::equal(offsets, offsets + 16, c.offsets))
            return c;
    TapColumns& c = caches[next++ % 8];
    c.x0 = x0, c.count = count, c.left = left, c.first = first, c.length = length;
    c.w = w, c.h = h, c.apertureX = apertureX, c.apertureWidth = apertureWidth, c.bend = bend, c.footprint = footprint, c.pitch = pitch;
    std::copy(offsets, offsets + 16, c.offsets);
    c.groups.resize(static_cast<std::size_t>((count + kLaneCount - 1) / kLaneCount));
    const float across = 2 / apertureWidth;  // within an ulp of dividing
    FloatLanes lowest = lanes(INFINITY), highest = lanes(-INFINITY);
    IntLanes finite = IntLanes{} - 1;
    TapColumns::Group* const groups = c.groups.data();  // once: a thread-local's address in the loop is a call
    for (int i = 0; i < count; i += kLaneCount) {
        TapColumns::Group& group = groups[i / kLaneCount];
        const FloatLanes destX = columnsFrom(x0 + i);
        const FloatLanes x = (destX - apertureX) / apertureWidth * 2 - 1;
        const FloatLanes stretch = 1 + bend * x * x;
        gpu::storeLanes(group.stretch, stretch);
        const BeamSpan span = beamSpan(footprint * stretch * 1.0f, pitch);
        gpu::storeLanes(group.half, span.half), gpu::storeLanes(group.across, span.across), gpu::storeLanes(group.least, span.least);
        for (int t = 0; t < 16; ++t) {
            const FloatLanes nx = clampTo(destX + offsets[t], 0.5f, w - 0.5f);
            const FloatLanes nxq = (nx - apertureX) * across - 1;
            const FloatLanes reach = stretch / (1 + bend * nxq * nxq) * (0.5f * h);
            gpu::storeLanes(group.reach[t], reach);
            finite &= lt(vabs(reach), INFINITY);
            lowest = select(lt(reach, lowest), reach, lowest), highest = select(lt(highest, reach), reach, highest);
            FloatLanes wx = lanes(0);
            group.start[t] = consecutiveColumns(nx, first, left, length, wx);
            gpu::storeLanes(group.wx[t], wx);
        }
    }
    c.lowestReach = NAN, c.highestReach = NAN;
    if (all(finite) && count > 0) {
        c.lowestReach = lowest[0], c.highestReach = highest[0];
        for (int k = 1; k < kLaneCount; ++k) c.lowestReach = std::min(c.lowestReach, lowest[k]), c.highestReach = std::max(c.highestReach, highest[k]);
    }
    leanTables(c);
    return c;
}

// The store rows every curved tap of a segment's row reads, where its taps'
// rows (fy = ny - 0.5 per lane) all lie in [b, b + 2) for a row b: rows b,
// b + 1 and, where some lie above b + 1, b + 2, all laid out; none (count 0)
// otherwise. The taps' rows, computed as the lanes compute them, are
// monotonic in their reach, so the segment's least and greatest reaches
// bound them all.
struct CurvedBand {
    int count = 0;
    float b = 0, b1 = 0;  // row b and b + 1 of the picture (not the store)
    const Planes* rows[3] = {};
    CurvedBand() = default;
    CurvedBand(RasterRows& store, const TapColumns& columns, float qy, float h) {
        if (!(std::fabs(columns.lowestReach) < INFINITY && std::fabs(columns.highestReach) < INFINITY)) return;
        FloatLanes reaches = lanes(columns.lowestReach);
        reaches[1] = columns.highestReach;
        const FloatLanes fy = qy * reaches + 0.5f * h - 0.5f;  // as the taps compute it
        const float low = std::min(fy[0], fy[1]), high = std::max(fy[0], fy[1]);
        if (!(std::fabs(low) < 16777216.0f && std::fabs(high) < 16777216.0f)) return;
        const float whole = std::floor(low);
        if (!(std::floor(high) <= whole + 1)) return;
        const int n = std::floor(high) > whole ? 3 : 2;
        const int r = static_cast<int>(whole) - store.picture->bottom();
        for (int k = 0; k < n; ++k)
            if (!(rows[k] = store.at(r + k))) return;
        count = n, b = whole, b1 = whole + 1;
    }
};

// Flat lines' sixteen taps and the centre lie on the pixel's own row at
// offsets the same for every pixel: where none is clamped they are one
// filter along the row, each column weighted by the sum of the bilinear
// weights the taps give it, with the offsets' own fractions (as the base
// rows' flat lines take them). Seventeen samples of two columns each become
// one read a column the taps reach. No columns where they reach too far.
// Which pixels take it is decided sixteen at a time at every lane width, so
// that the levels agree.
struct FlatTapFilter {
    static constexpr int kMaxColumns = kTapFilterColumns;
    int lowest = 0, columns = 0;
    float core[kMaxColumns] = {}, rise[kMaxColumns] = {};  // rise: spread less core
    const float* offsets = nullptr;
    int x0 = 0;
    float w = 0, leastOffset = 0, greatestOffset = 0;
    // Whether segment pixels [i, i + 16) (i a multiple of 16) take the filter:
    // every tap of the first and the last lies inside [0.5, w - 0.5], as the
    // lanes compute their positions.
    // A rounded sum grows with its terms, so the least and the greatest
    // offsets decide for all.
    bool covers(int i) const {
        if (columns == 0) return false;
        const float first = static_cast<float>(x0 + i) + 0.5f, last = static_cast<float>(x0 + i + 15) + 0.5f;
        return first + leastOffset >= 0.5f && last + greatestOffset <= w - 0.5f;
    }
    FlatTapFilter() = default;
    FlatTapFilter(const float* tapOffsets, int segmentX0, float width) : offsets(tapOffsets), x0(segmentX0), w(width) {
        int low = 0, count = 0;
        if (!tapFilterColumns(offsets, kMaxColumns, low, count)) return;
        double c[kMaxColumns] = {}, s[kMaxColumns] = {};
        c[-low] = kRasterCore[0], s[-low] = kRasterSpread[0];
        for (int t = 0; t < 16; ++t) {
            const float whole = std::floor(offsets[t]), wx = offsets[t] - whole;  // exact
            const int at = static_cast<int>(whole) - low;
            const double wc = kRasterCore[1 + t / 2], ws = kRasterSpread[1 + t / 2];
            c[at] += wc * (1 - static_cast<double>(wx)), c[at + 1] += wc * wx;
            s[at] += ws * (1 - static_cast<double>(wx)), s[at + 1] += ws * wx;
        }
        lowest = low, columns = count;  // every offset finite
        leastOffset = *std::min_element(offsets, offsets + 16), greatestOffset = *std::max_element(offsets, offsets + 16);
        for (int j = 0; j < columns; ++j) core[j] = static_cast<float>(c[j]), rise[j] = static_cast<float>(s[j] - c[j]);
    }
    // The mixed sum of the lanes from plane index `column` of `row`, each
    // column weighted by core + (spread - core) * tail, into `sums`.
    RETRO_INLINE void sums(const Planes& row, int column, FloatLanes tail, TapSums& out) const {
        const float *r = row.c[0] + column + lowest, *g = row.c[1] + column + lowest, *b = row.c[2] + column + lowest;
        constexpr int n = TapSums::kChains;
        FloatLanes cr[n], cg[n], cb[n];
        for (int m = 0; m < n; ++m) cr[m] = out.c[0][m], cg[m] = out.c[1][m], cb[m] = out.c[2][m];
        auto add = [&](int j, int m) RETRO_LAMBDA_INLINE {
            const FloatLanes wj = core[j] + rise[j] * tail;
            cr[m] = cr[m] + wj * load(r + j), cg[m] = cg[m] + wj * load(g + j), cb[m] = cb[m] + wj * load(b + j);
        };
        int j = 0;
        for (; j + n <= columns; j += n)
            for (int m = 0; m < n; ++m) add(j + m, m);
        for (int m = 0; j < columns; ++j, ++m) add(j, m);
        for (int m = 0; m < n; ++m) out.c[0][m] = cr[m], out.c[1][m] = cg[m], out.c[2][m] = cb[m];
    }
    // The same for curved lines whose every tap lies qy * lean rows from the
    // pixel's row, less than one: each tap's weight shared by the pixel's row
    // and, by |qy * lean|, the row above (`above`, where qy * lean > 0) or
    // below, as its bilinear sample shares it. `near` and `far`: the group's
    // lean tables by pairs, and `runs` its columns' kinds (TapColumns), over
    // this filter's columns. A column whose taps lean one way reads the
    // pixel's row and the one they lean to (the sums the three rows give, the
    // third's weight being 0).
    RETRO_INLINE void leaningSums(const Planes& below, const Planes& row, const Planes& above, int column, const float* near,
                                  const float* far, const TapColumns::LeanRuns& runs, float qy, FloatLanes tail, TapSums& out) const {
        const int offset = column + lowest;
        // Which tables the taps above take: those leaning up where qy > 0.
        const float* const up = qy >= 0 ? near : far;
        const float* const down = qy >= 0 ? far : near;
        const FloatLanes towardsUp = lanes(qy), towardsDown = lanes(-qy), away = lanes(std::fabs(qy));
        // The row the taps leaning up (down) reach.
        const Planes& upward = qy >= 0 ? above : below;
        const Planes& downward = qy >= 0 ? below : above;
        // Column j adds into chain j % n, as the flat filter's do. The chains
        // turn with the columns: cr[m] is the chain of the column m places on
        // from the next, so that a run of any length from any column adds n
        // columns at a time into cr[0...n) and turns the chains once per
        // column left over.
        constexpr int n = TapSums::kChains;
        FloatLanes cr[n], cg[n], cb[n];
        for (int m = 0; m < n; ++m) cr[m] = out.c[0][m], cg[m] = out.c[1][m], cb[m] = out.c[2][m];
        auto turn = [&]() RETRO_LAMBDA_INLINE {
            const FloatLanes r = cr[0], g = cg[0], b = cb[0];
            for (int m = 0; m + 1 < n; ++m) cr[m] = cr[m + 1], cg[m] = cg[m + 1], cb[m] = cb[m + 1];
            cr[n - 1] = r, cg[n - 1] = g, cb[n - 1] = b;
        };
        auto both = [&](int j) RETRO_LAMBDA_INLINE {
            const int table = 2 * j * kLaneCount;
            const FloatLanes weight = core[j] + rise[j] * tail;
            const int at = offset + j;
            const FloatLanes upper = towardsUp * (load(up + table) + load(up + table + kLaneCount) * tail);
            const FloatLanes lower = towardsDown * (load(down + table) + load(down + table + kLaneCount) * tail);
            const FloatLanes middle = weight - upper - lower;
            cr[0] = cr[0] + middle * load(row.c[0] + at) + upper * load(above.c[0] + at) + lower * load(below.c[0] + at);
            cg[0] = cg[0] + middle * load(row.c[1] + at) + upper * load(above.c[1] + at) + lower * load(below.c[1] + at);
            cb[0] = cb[0] + middle * load(row.c[2] + at) + upper * load(above.c[2] + at) + lower * load(below.c[2] + at);
        };
        auto level = [&](int j) RETRO_LAMBDA_INLINE {
            const FloatLanes weight = core[j] + rise[j] * tail;
            const int at = offset + j;
            cr[0] = cr[0] + weight * load(row.c[0] + at);
            cg[0] = cg[0] + weight * load(row.c[1] + at);
            cb[0] = cb[0] + weight * load(row.c[2] + at);
        };
        // A run of columns leaning one way, to `other`'s row.
        auto leaning = [&](int& j, int end, const Planes& other) RETRO_LAMBDA_INLINE {
            const float *r0 = row.c[0] + offset, *r1 = row.c[1] + offset, *r2 = row.c[2] + offset;
            const float *o0 = other.c[0] + offset, *o1 = other.c[1] + offset, *o2 = other.c[2] + offset;
            auto add = [&](int c, int m) RETRO_LAMBDA_INLINE {
                const int table = 2 * c * kLaneCount;
                const FloatLanes weight = core[c] + rise[c] * tail;
                const FloatLanes side = away * (load(near + table) + load(near + table + kLaneCount) * tail);
                const FloatLanes middle = weight - side;
                cr[m] = cr[m] + middle * load(r0 + c) + side * load(o0 + c);
                cg[m] = cg[m] + middle * load(r1 + c) + side * load(o1 + c);
                cb[m] = cb[m] + middle * load(r2 + c) + side * load(o2 + c);
            };
            for (; j + n <= end; j += n)
                for (int m = 0; m < n; ++m) add(j + m, m);
            for (; j < end; ++j) add(j, 0), turn();
        };
        int j = 0;
        for (int r = 0; r < runs.count; ++r) {
            const int end = runs.end[r];
            switch (runs.kind[r]) {
            case TapColumns::kUp: leaning(j, end, upward); break;
            case TapColumns::kDown: leaning(j, end, downward); break;
            case TapColumns::kBoth:
                for (; j < end; ++j) both(j), turn();
                break;
            default:
                for (; j < end; ++j) level(j), turn();
                break;
            }
        }
        // Back to cr[m] holding chain m.
        for (int m = (n - columns % n) % n; m > 0; --m) turn();
        for (int m = 0; m < n; ++m) out.c[0][m] = cr[m], out.c[1][m] = cg[m], out.c[2][m] = cb[m];
    }
};

// What the raster's maths takes from its vectors and the segment's row, for
// lines along the rows or, when vertical, along the columns (S, P with x and
// y exchanged).
struct RasterConstants {
    const float *size, *physical, *pattern, *strengths, *grid, *aperture;
    float monochrome, Sx, Sy, Px, Py, character, beamAmount, tailAmount, maskFootprint, maskVisibility, maskStrength, radius;
    float flatVisibility, latticeVisibility, pitch, tailFade, reconstruction;
    bool apertureStyle, twoStripes, lattice, curved;
    RasterConstants(const imaging::GeneralKernelCall& call, bool vertical)
        : size(call.vectors[0]), physical(call.vectors[1]), pattern(call.vectors[2]), strengths(call.vectors[3]), grid(call.vectors[5]),
          aperture(call.vectors[6]), monochrome(call.vectors[4][0]) {
        apertureStyle = pattern[3] > 0.5f;
        Sx = size[vertical ? 1 : 0], Sy = size[vertical ? 0 : 1], Px = physical[vertical ? 1 : 0], Py = physical[vertical ? 0 : 1];
        character = std::clamp(strengths[0], 0.0f, 1.0f);
        const float glowing = smoothstep1(0.25f, 0.60f, character), crisp = smoothstep1(0.60f, 1, character);
        beamAmount = smoothstep1(0, 1, character);
        tailAmount = (0.45f + (0.70f - 0.45f) * glowing) + (0.10f - (0.45f + (0.70f - 0.45f) * glowing)) * crisp;
        const float maskPeriod = apertureStyle ? 2.0f : 3.0f;
        maskFootprint = Px / Sx;
        maskVisibility = smoothstep1(1, maskPeriod, maskPeriod * pattern[2] * Sx / Px);
        maskStrength = std::pow(strengths[1], 1.6f);
        const float lineSpacing = grid[0] > 0 && grid[3] > 0 ? grid[3] : grid[0] > 0 ? grid[0] : pattern[0] * Sy / Py;
        radius = std::min(8 * Sx / Px, 1.7f * lineSpacing);
        twoStripes = apertureStyle || monochrome > 0.5f;
        flatVisibility = smoothstep1(1, 2, pattern[0] * Sy / Py);
        lattice = grid[0] > 0, curved = grid[0] > 0 && grid[2] > 0;
        latticeVisibility = smoothstep1(1, 2, grid[0] * Py / Sy);
        pitch = lattice ? grid[0] : pattern[0];
        tailFade = smoothstep1(0, 0.60f, character), reconstruction = smoothstep1(0, 0.25f, character);
    }
    // Neighbour t's offset along the line: k = 1 + t / 2 eighths of the radius, left (down) for even t.
    float offset(int t) const { return (t % 2 == 0 ? -1.0f : 1.0f) * radius * static_cast<float>(1 + t / 2) / 8; }
    // The stripe coverage of the segment (one entry for vertical lines), or none.
    const std::array<float, 3>* stripes(const imaging::GeneralKernelCall& call, bool vertical) const {
        return rasterStripeCoverage(call.x0, call.y, call.count, vertical, twoStripes, Px, Sx, maskFootprint, pattern[2],
                                    maskStrength > 0 && maskVisibility > 0);
    }
    // For horizontal lines, the segment's coverage as three planes of
    // count + kLaneCount floats, for whole-lane loads, or none. The coverage
    // depends on the segment's columns and the constants alone, so the planes
    // are kept per thread for the segment's next row (the oldest replaced).
    const float* stripePlanes(const imaging::GeneralKernelCall& call) const {
        struct Cache {
            int x0 = 0, count = -1;
            float Px = 0, Sx = 0, footprint = 0, w = 0;
            bool twoStripes = false;
            std::vector<float> planes;
        };
        thread_local Cache caches[4];
        thread_local unsigned next = 0;
        if (!(maskStrength > 0 && maskVisibility > 0)) return nullptr;
        for (Cache& c : caches)
            if (c.x0 == call.x0 && c.count == call.count && c.Px == Px && c.Sx == Sx && c.footprint == maskFootprint && c.w == pattern[2] &&
                c.twoStripes == twoStripes)
                return c.planes.data();
        const std::array<float, 3>* cover = stripes(call, false);
        if (!cover) return nullptr;
        Cache& c = caches[next++ % 4];
        const std::size_t plane = static_cast<std::size_t>(call.count) + kLaneCount;
        c.planes.assign(3 * plane, 0.0f);
        for (int j = 0; j < call.count; ++j)
            for (int m = 0; m < 3; ++m) c.planes[m * plane + static_cast<std::size_t>(j)] = cover[j][m];
        c.x0 = call.x0, c.count = call.count, c.Px = Px, c.Sx = Sx, c.footprint = maskFootprint, c.w = pattern[2];
        c.twoStripes = twoStripes;
        return c.planes.data();
    }
};

// What the beam profile takes from a lane's position across the lines
// alone (for flat lines the same on every pixel of a row): the pixel's
// footprint as a window [lower, upper] in line periods, its reciprocal
// width, the least beam width the footprint allows, and how far the
// reconstruction leans from the core sum to the spread one.
struct BeamWindow {
    FloatLanes lower, upper, perSpan, least, tail;
    BeamWindow() = default;
    RETRO_INLINE BeamWindow(const RasterConstants& k, FloatLanes coordinate, FloatLanes footprint, float pitch)
        : BeamWindow(k, coordinate, beamSpan(footprint, pitch), pitch) {}
    RETRO_INLINE BeamWindow(const RasterConstants& k, FloatLanes coordinate, const BeamSpan& span, float pitch) {
        const FloatLanes centre = coordinate / pitch;
        upper = centre + span.half, lower = centre - span.half, perSpan = span.across, least = span.least;
        const FloatLanes phase = vabs(fract(centre) - 0.5f);
        const FloatLanes tailEnvelope = 1 + ((1 - smoothstep(0.12f, 0.48f, phase)) - 1) * k.tailFade;
        tail = k.tailAmount * tailEnvelope;
    }
};

// One lane group's raster state: the signal and the line and grille factors.
struct RasterLanes {
    RGB signal;
    FloatLanes highlightStrength, lineDepth, maskDepth, line = lanes(1), lineMean = lanes(1), maskMean = lanes(1);
    RGB grille{lanes(1), lanes(1), lanes(1)};
    RETRO_INLINE RasterLanes(const RasterConstants& k, const RGB& pixel, const RGB& original) : signal(pixel) {
        highlightStrength = highlightSafeguard(original);
        lineDepth = k.beamAmount * highlightStrength * 0.85f * k.flatVisibility;
        maskDepth = k.maskStrength * highlightStrength * 0.90f * k.maskVisibility;
        if (k.apertureStyle) {
            const FloatLanes light = gpu::vsqrt(clamp01(luma709(signal)));
            lineDepth = atMost(lineDepth * (1.30f - 0.50f * light), lanes(0.95f));
        }
    }
    // The reconstruction from the neighbours' sums, and the beam profile
    // integrated over the pixel's footprint, on the lanes `lined`.
    RETRO_INLINE void beam(const RasterConstants& k, IntLanes lined, const RGB& core, const RGB& spread, FloatLanes coordinate,
                           FloatLanes footprint, float pitch) {
        const BeamWindow window(k, coordinate, footprint, pitch);
        beamOf(k, lined, mix(core, spread, window.tail), window);
    }
    // The same from the neighbours' sums already mixed by the window's tail.
    RETRO_INLINE void beamOf(const RasterConstants& k, IntLanes lined, const RGB& neighbours, const BeamWindow& window) {
        const RGB reconstructed = mix(signal, neighbours, lanes(k.reconstruction));
        signal = {select(lined, reconstructed.r, signal.r), select(lined, reconstructed.g, signal.g), select(lined, reconstructed.b, signal.b)};
        const FloatLanes light = encodedLuma(signal);
        const FloatLanes width = atLeast(0.22f + 0.62f * beamPower(light), window.least);
        const FloatLanes across = 1 / width;
        // F is odd in x, exactly so as rounded: F(-0.5) is -F(0.5); and
        // 0.5 / w is 0.5 * (1 / w) exactly.
        const FloatLanes high = beamF(lanes(0.5f), width, across), low = -high;
        const FloatLanes period = high - low;
        const FloatLanes profile =
            clampTo((beamG(window.upper, width, across, period, low) - beamG(window.lower, width, across, period, low)) * window.perSpan, 0, 1);
        line = select(lined, 1 - lineDepth * (1 - profile), lanes(1));
        lineMean = select(lined, 1 - lineDepth * (1 - period), lanes(1));
    }
    // The phosphor grille from the stripes' coverage (the odd stripe of two in `cover.r`).
    RETRO_INLINE void phosphors(const RasterConstants& k, const RGB& cover) {
        const IntLanes masked = gt(maskDepth, 0.0f);
        if (!gpu::any(masked)) return;
        RGB stripe;
        FloatLanes mean;
        if (k.twoStripes) {
            mean = 1 - maskDepth * 0.5f;
            const FloatLanes darkOdd = 1 - maskDepth * cover.r;
            stripe = k.monochrome > 0.5f ? RGB{darkOdd, darkOdd, darkOdd} : RGB{darkOdd, 1 - maskDepth * (1 - cover.r), darkOdd};
        } else {
            stripe = {1 - maskDepth * (1 - cover.r), 1 - maskDepth * (1 - cover.g), 1 - maskDepth * (1 - cover.b)};
            mean = 1 - maskDepth * 2.0f / 3.0f;
        }
        maskMean = select(masked, mean, maskMean);
        grille = {select(masked, stripe.r, grille.r), select(masked, stripe.g, grille.g), select(masked, stripe.b, grille.b)};
    }
    // The light redistributed into the peaks with one common gain, written out.
    RETRO_INLINE void store(const imaging::PixelSpan& out, int i, int n, FloatLanes alpha) const {
        const FloatLanes peak = vmax(vmax(signal.r, signal.g), signal.b);
        // The lesser of the two reciprocals is the reciprocal of the greater (a lane not a number stays so).
        const FloatLanes mean = atLeast(lineMean * maskMean, 0.12f), bright = atLeast(peak, 0.0001f);
        const FloatLanes gain = 1 / atLeast(mean, bright);
        const FloatLanes g = atLeast(gain, 1.0f) * line;
        storeFirst(out.r + i, signal.r * g * grille.r, n);
        storeFirst(out.g + i, signal.g * g * grille.g, n);
        storeFirst(out.b + i, signal.b * g * grille.b, n);
        storeFirst(out.a + i, alpha, n);
    }
};


// The store rows the vertical raster's taps read, [bottom, bottom + count)
// around the segment's row, laid out on first use in the segment; rows
// outside the window are sampled lane by lane.
struct ColumnTapRows {
    const imaging::Sampler* picture;
    int bottom, count, first, length;
    Planes rows[kColumnTapRows] = {};
    bool made[kColumnTapRows] = {};
    const Planes* at(int row) {
        const int slot = row - bottom;
        if (slot < 0 || slot >= count) return nullptr;
        if (!made[slot]) {
            rows[slot] = planarRow(*picture, row, first, length, kColumnTapSlot + slot, false);
            made[slot] = true;
        }
        return &rows[slot];
    }
};

// arcadeDisplayRaster with vertical lines (a portrait arcade monitor): the
// taps run up and down the columns, every tap of the segment on one row, so
// each reads two store rows along consecutive columns (the curved glass
// moves them by far less than a pixel across a lane's width). Where a lane
// group's every tap lies inside the store they are read from the store's
// own interleaved rows (each store row would otherwise be laid out as
// planes again for every destination row that reads it), with the same
// sums in the same order; the planes serve the groups near the edges.
void arcadeDisplayRasterVerticalRow(const imaging::GeneralKernelCall& call) {
    const RasterConstants k(call, true);
    const imaging::Sampler& picture = call.samplers[0];
    const imaging::Sampler& original = call.samplers[1];
    const float* size = k.size;
    const float* aperture = k.aperture;
    const float destY = call.y + 0.5f;
    const std::array<float, 3>* stripes = k.stripes(call, true);  // one coverage for the whole segment
    const RGB cover = stripes ? RGB{lanes((*stripes)[0]), lanes((*stripes)[1]), lanes((*stripes)[2])} : RGB{};
    const float qx = destY / size[1] * 2 - 1;
    const float stretch = 1 + k.grid[2] * 0.16f * qx * qx;
    const float latticeFootprint = std::max(1.0f, k.Sy / k.Py) * stretch * ((size[0] - 2 * aperture[1]) / aperture[3]);
    const float h = size[1], bend = 0.16f * k.grid[2], apertureX = aperture[2], apertureWidth = aperture[3];
    const float rowBend = 1 + bend * qx * qx;  // the destination row's, qx being its height on the glass
    // Each tap's row: its position, store row and weight up, and its bend.
    struct Tap {
        float ny, wy, across;
        int row;
    } taps[16];
    for (int t = 0; t < 16; ++t) {
        const float ny = std::clamp(destY + k.offset(t), 0.5f, h - 0.5f);
        const float nyq = ny / h * 2 - 1;
        const float fy = ny - 0.5f, whole = std::floor(fy);
        taps[t] = {ny, fy - whole, 1 + bend * nyq * nyq, std::fabs(fy) < 16777216.0f ? static_cast<int>(whole) - picture.bottom() : -1};
    }
    const float reach = std::fabs(k.radius);
    const int rowsAround = reach < 16 ? static_cast<int>(std::ceil(reach)) + 1 : 17;
    constexpr int pad = 4;
    const int centre = call.y - picture.bottom();
    ColumnTapRows rows{&picture, centre - rowsAround, std::min(2 * rowsAround + 2, kColumnTapRows), call.x0 - picture.left() - pad,
                       call.count + 2 * pad + kLaneCount};
    const int centreColumn = call.x0 - picture.left(), originalRowIndex = call.y - original.bottom();
    const int originalColumn = call.x0 - original.left();
    const bool centreStored = centre >= 0 && centre < picture.height() && centreColumn >= 0;
    const bool originalStored = originalRowIndex >= 0 && originalRowIndex < original.height() && originalColumn >= 0;
    for (int i = 0; i < call.count; i += kLaneCount) {
        const FloatLanes destX = columnsFrom(call.x0 + i);
        const bool direct = centreStored && originalStored && centreColumn + i + kLaneCount <= picture.width() &&
                            originalColumn + i + kLaneCount <= original.width();
        FloatLanes centreQ[4] = {};
        RGB pixel, originalPixel;
        FloatLanes alpha;
        if (direct) {
            FloatLanes originalQ[4];
            const float* c = picture.row(centre) + 4 * static_cast<std::ptrdiff_t>(centreColumn + i);
            const float* o = original.row(originalRowIndex) + 4 * static_cast<std::ptrdiff_t>(originalColumn + i);
            for (int m = 0; m < 4; ++m) centreQ[m] = load(c + m * kLaneCount), originalQ[m] = load(o + m * kLaneCount);
            pixel = planesOf(centreQ), originalPixel = planesOf(originalQ), alpha = channelOf<3>(centreQ);
        } else {
            // A lane group that reaches past a store's columns: its rows as
            // planes (zero outside the stores).
            const Planes originalRow = planarRow(original, originalRowIndex, originalColumn + i, kLaneCount, 9, false);
            const Planes centreRow = planarRow(picture, centre, centreColumn + i, kLaneCount, 8, true);
            pixel = {load(centreRow.c[0]), load(centreRow.c[1]), load(centreRow.c[2])};
            originalPixel = {load(originalRow.c[0]), load(originalRow.c[1]), load(originalRow.c[2])};
            alpha = load(centreRow.c[3]);
        }
        RasterLanes r(k, pixel, originalPixel);
        const IntLanes lined = gt(r.lineDepth, 0.0f);
        if (gpu::any(lined)) {
            FloatLanes coordinate = destX * k.Py / k.Sy - 0.5f, footprint = lanes(k.Py / k.Sy);
            const FloatLanes x = (destX - apertureX) / apertureWidth * 2 - 1;
            if (k.lattice) {
                coordinate = aperture[1] + (x * stretch + 1) * 0.5f * (size[0] - 2 * aperture[1]) - k.grid[1];
                footprint = lanes(latticeFootprint);
                r.lineDepth = k.beamAmount * r.highlightStrength * 0.85f * k.latticeVisibility;
            }
            RGB core = centreWeighted(r.signal, kRasterCore[0]), spread = centreWeighted(r.signal, kRasterSpread[0]);
            const FloatLanes bent = x * rowBend;
            FloatLanes nxs[16], wxs[16];
            int starts[16];
            bool inside = direct;
            for (int t = 0; t < 16; ++t) {
                nxs[t] = k.curved ? apertureX + (bent / taps[t].across + 1) * 0.5f * apertureWidth : destX;
                wxs[t] = lanes(0);
                starts[t] = consecutiveColumns(nxs[t], rows.first, picture.left(), rows.length, wxs[t]);
                const int column = rows.first + starts[t];
                inside = inside && starts[t] >= 0 && column >= 0 && column + kLaneCount < picture.width() && taps[t].row >= 0 &&
                         taps[t].row + 1 < picture.height();
            }
            if (inside) {
                FloatLanes coreQ[4], spreadQ[4];
                for (int m = 0; m < 4; ++m) coreQ[m] = kRasterCore[0] * centreQ[m], spreadQ[m] = kRasterSpread[0] * centreQ[m];
                for (int t = 0; t < 16; ++t) {
                    const float* low = picture.row(taps[t].row) + 4 * static_cast<std::ptrdiff_t>(rows.first + starts[t]);
                    const float wy = taps[t].wy, wc = kRasterCore[1 + t / 2], ws = kRasterSpread[1 + t / 2];
                    const PixelsAndNext lows(low);
                    if (wy == 0) {
                        // A tap on a whole row (the lines' taps of a whole pixel's reach): its row alone.
                        for (int m = 0; m < 4; ++m) {
                            const FloatLanes w = spreadOverPixels(wxs[t], m);
                            const FloatLanes a0 = lows.at(m), b0 = lows.along(m);
                            const FloatLanes v = a0 + (b0 - a0) * w;
                            coreQ[m] = coreQ[m] + wc * v;
                            spreadQ[m] = spreadQ[m] + ws * v;
                        }
                        continue;
                    }
                    const PixelsAndNext highs(picture.row(taps[t].row + 1) + 4 * static_cast<std::ptrdiff_t>(rows.first + starts[t]));
                    for (int m = 0; m < 4; ++m) {
                        const FloatLanes w = spreadOverPixels(wxs[t], m);
                        const FloatLanes a0 = lows.at(m), b0 = lows.along(m), a1 = highs.at(m), b1 = highs.along(m);
                        const FloatLanes lower = a0 + (b0 - a0) * w, upper = a1 + (b1 - a1) * w;
                        const FloatLanes v = lower + (upper - lower) * wy;
                        coreQ[m] = coreQ[m] + wc * v;
                        spreadQ[m] = spreadQ[m] + ws * v;
                    }
                }
                core = planesOf(coreQ);
                spread = planesOf(spreadQ);
            }
            if (!inside) {
                // The group's tap rows as planes.
                ColumnTapRows groupRows{&picture, rows.bottom, rows.count, rows.first + i, 2 * pad + 2 * kLaneCount};
                for (int t = 0; t < 16; ++t) {
                    const Tap& tap = taps[t];
                    const FloatLanes nx = nxs[t];
                    FloatLanes wx = lanes(0);
                    const int start = consecutiveColumns(nx, groupRows.first, picture.left(), groupRows.length, wx);
                    const Planes* r0 = start >= 0 && tap.row >= 0 && tap.row + 1 < picture.height() ? groupRows.at(tap.row) : nullptr;
                    const Planes* r1 = r0 ? groupRows.at(tap.row + 1) : nullptr;
                    RGB v;
                    if (r1) {
                        FloatLanes* out[3] = {&v.r, &v.g, &v.b};
                        for (int c = 0; c < 3; ++c) {
                            const FloatLanes lower = alongRow(r0->c[c], start, wx), upper = alongRow(r1->c[c], start, wx);
                            *out[c] = lower + (upper - lower) * tap.wy;
                        }
                    } else [[unlikely]] {
                        v = sampledLanes(picture, nx, lanes(tap.ny));
                    }
                    addWeighted(core, v, kRasterCore[1 + t / 2]);
                    addWeighted(spread, v, kRasterSpread[1 + t / 2]);
                }
            }
            r.beam(k, lined, core, spread, coordinate, footprint, k.pitch);
        }
        if (stripes) r.phosphors(k, cover);
        r.store(call.out, i, std::min(kLaneCount, call.count - i), alpha);
    }
}

// arcadeDisplayRaster(picture, original, size, physical, pattern, strengths, monochrome, grid, aperture, gapAverage)
void arcadeDisplayRasterRow(const imaging::GeneralKernelCall& call) {
    if (call.vectors[6][0] > 0.5f) return arcadeDisplayRasterVerticalRow(call);
    const RasterConstants k(call, false);
    const imaging::Sampler& picture = call.samplers[0];
    const imaging::Sampler& original = call.samplers[1];
    const float* size = k.size;
    const float* aperture = k.aperture;
    const float* grid = k.grid;
    const float destY = call.y + 0.5f;
    float offsets[16];
    for (int t = 0; t < 16; ++t) offsets[t] = k.offset(t);
    const std::size_t plane = static_cast<std::size_t>(call.count) + kLaneCount;
    const float* stripePlanes = k.stripePlanes(call);
    // The row's constants of the per-pixel maths.
    const float physicalY = destY * k.Py / k.Sy;
    const float qy = destY / size[1] * 2 - 1;
    const float wideFootprint = std::max(1.0f, k.Sy / k.Py);
    const float w = size[0], h = size[1], bend = 0.16f * grid[2], apertureX = aperture[2], apertureWidth = aperture[3];
    // The picture's store rows from the segment's row, over its columns and taps.
    const float reach = std::fabs(k.radius);
    const int pad = (reach < 64 ? static_cast<int>(std::ceil(reach)) : 64) + 2;
    RasterRows rows{&picture, call.y - picture.bottom(), call.x0 - picture.left() - pad, call.count + 2 * pad + kLaneCount};
    // The original's pixels straight from its store row where a lane group
    // lies inside it (only their highlight is wanted), else laid out as planes.
    const int originalRowIndex = call.y - original.bottom(), originalColumn = call.x0 - original.left();
    const float* originalPixels =
        originalRowIndex >= 0 && originalRowIndex < original.height() && originalColumn >= 0 ? original.row(originalRowIndex) : nullptr;
    const Planes* pictureRow = rows.at(call.y - picture.bottom());
    const TapColumns& columns =
        tapColumns(call.x0, call.count, picture.left(), rows.first, rows.length, offsets, w, h, apertureX, apertureWidth, bend,
                   wideFootprint, k.pitch);
    const FlatTapFilter flat(offsets, call.x0, w);
    // Curved lines take the filter where every tap lies less than a row from
    // the pixel's (qy here as the real number, to single precision).
    const float leaningQy = static_cast<float>((call.y + 0.5) / static_cast<double>(h) * 2 - 1);
    const Planes *below = nullptr, *above = nullptr;
    if (k.curved && flat.columns > 0 && columns.leanColumns == flat.columns && columns.leanLowest == flat.lowest &&
        std::fabs(leaningQy) * columns.greatestLean < 0.999f) {
        below = rows.at(call.y - picture.bottom() - 1);
        above = rows.at(call.y - picture.bottom() + 1);
    }
    const bool leaning = below && above;
    int coveredFrom = -1;
    bool folded = false;  // the lanes' group of sixteen takes the flat filter
    const BeamWindow flatWindow(k, lanes(physicalY - 0.5f), lanes(k.Py / k.Sy), k.pitch);
    const CurvedBand band = k.curved ? CurvedBand(rows, columns, qy, h) : CurvedBand();
    // A lane group has lines only where the beam and the flat lines show
    // (its highlight safeguard is positive): only then are its taps summed.
    const bool mayLine = k.beamAmount > 0 && k.flatVisibility > 0;
    // The taps' sums and beam windows of a chunk of lane groups are found
    // first, then the groups' beams: each group's sums are independent of
    // the others', so a chunk's run one after another rather than each
    // waiting on the one before's beam.
    constexpr int kChunkGroups = 16;
    struct Pending {
        RGB sums;
        BeamWindow window;
    };
    Pending pending[kChunkGroups];
    for (int chunk = 0; chunk < call.count; chunk += kChunkGroups * kLaneCount) {
        const int chunkEnd = std::min(call.count, chunk + kChunkGroups * kLaneCount);
        for (int i = chunk; mayLine && i < chunkEnd; i += kLaneCount) {
            const FloatLanes destX = columnsFrom(call.x0 + i);
            const int column = i + pad;
            const TapColumns::Group& group = columns.groups[static_cast<std::size_t>(i / kLaneCount)];
            BeamWindow window = flatWindow;
            if (k.lattice) {
                const FloatLanes stretch = load(group.stretch);
                const BeamSpan span{load(group.half), load(group.across), load(group.least)};
                window = BeamWindow(k, (qy * stretch + 1) * 0.5f * size[1] - grid[1], span, k.pitch);
            }
            const FloatLanes tail = window.tail;
            TapSums sums;
            if (i / 16 * 16 != coveredFrom) coveredFrom = i / 16 * 16, folded = (!k.curved || leaning) && flat.covers(coveredFrom);
            if (folded && leaning) {
                flat.leaningSums(*below, *pictureRow, *above, column, columns.leansOf(i / kLaneCount, 0), columns.leansOf(i / kLaneCount, 1),
                                 columns.leanRuns[static_cast<std::size_t>(i / kLaneCount)], leaningQy, tail, sums);
            } else if (folded) {
                flat.sums(*pictureRow, column, tail, sums);
            } else {
                const RGB signal{load(pictureRow->c[0] + column), load(pictureRow->c[1] + column), load(pictureRow->c[2] + column)};
                sums.add(signal, TapSums::weight(0, tail));
                for (int t = 0; t < 16; ++t) {
                    const FloatLanes weight = TapSums::weight(1 + t / 2, tail);
                    const int start = group.start[t];
                    if (k.curved) {
                        // The tap's row: the destination's height on the glass times the tap's reach from the middle.
                        const FloatLanes ny = qy * load(group.reach[t]) + 0.5f * h;
                        if (start >= 0 && band.count) [[likely]] {
                            // Within the band: the differences from its rows are exact.
                            const FloatLanes fy = ny - 0.5f, wx = load(group.wx[t]);
                            const IntLanes upper = ge(fy, band.b1);
                            if (band.count == 2 || !gpu::any(upper)) {
                                sums.addBetween(*band.rows[0], *band.rows[1], start, wx, fy - band.b, weight);
                            } else if (all(upper)) {
                                sums.addBetween(*band.rows[1], *band.rows[2], start, wx, fy - band.b1, weight);
                            } else {
                                sums.addAcross(*band.rows[0], *band.rows[1], *band.rows[2], start, wx,
                                               select(upper, fy - band.b1, fy - band.b), upper, weight);
                            }
                        } else if (const CurvedTapRows p = start >= 0 ? curvedTapRows(rows, ny) : CurvedTapRows(); p.low) {
                            sums.addBetween(*p.low, *p.high, start, load(group.wx[t]), p.wy, weight);
                        } else if (RGB v; straddlingTap(rows, start, load(group.wx[t]), ny, v)) {
                            sums.add(v, weight);
                        } else [[unlikely]] {
                            sums.add(tapValue<true>(rows, clampTo(destX + offsets[t], 0.5f, w - 0.5f), ny), weight);
                        }
                    } else if (start >= 0) {
                        sums.add(alongRowPlanes(*pictureRow, start, load(group.wx[t])), weight);
                    } else [[unlikely]] {
                        sums.add(tapValue<false>(rows, clampTo(destX + offsets[t], 0.5f, w - 0.5f), lanes(destY)), weight);
                    }
                }
            }
            pending[(i - chunk) / kLaneCount] = {sums.total(), window};
        }
        for (int i = chunk; i < chunkEnd; i += kLaneCount) {
            const int column = i + pad;
            RGB originalPixel;
            if (originalPixels && originalColumn + i + kLaneCount <= original.width()) [[likely]] {
                const float* o = originalPixels + 4 * static_cast<std::ptrdiff_t>(originalColumn + i);
                const FloatLanes q[4] = {load(o), load(o + kLaneCount), load(o + 2 * kLaneCount), load(o + 3 * kLaneCount)};
                originalPixel = planesOf(q);
            } else {
                const Planes originalRow = planarRow(original, originalRowIndex, originalColumn + i, kLaneCount, 9, false);
                originalPixel = {load(originalRow.c[0]), load(originalRow.c[1]), load(originalRow.c[2])};
            }
            RasterLanes r(k, {load(pictureRow->c[0] + column), load(pictureRow->c[1] + column), load(pictureRow->c[2] + column)},
                          originalPixel);
            const IntLanes lined = gt(r.lineDepth, 0.0f);
            if (gpu::any(lined)) {
                if (k.lattice) r.lineDepth = k.beamAmount * r.highlightStrength * 0.85f * k.latticeVisibility;
                const Pending& p = pending[(i - chunk) / kLaneCount];
                r.beamOf(k, lined, p.sums, p.window);
            }
            if (stripePlanes)
                r.phosphors(k, {load(stripePlanes + i), load(stripePlanes + plane + i), load(stripePlanes + 2 * plane + i)});
            r.store(call.out, i, std::min(kLaneCount, call.count - i), load(pictureRow->c[3] + column));
        }
    }
}

}  // namespace

const RetroRowKernels& RETRO_ROW_KERNELS_GETTER() {
    static const RetroRowKernels kernels{&arcadeDisplayRasterRow, &retroSignalRow, &retroGhostRow, &retroGhostSignalRow,
                                         &retroSurfaceRow, &glassReflectionRow, &retroToneRow, &retroEdgeSoftnessRow, &retroGlassRowMap};
    return kernels;
}

}  // namespace vistrel::retro
#undef RETRO_INLINE
#undef RETRO_LAMBDA_INLINE
