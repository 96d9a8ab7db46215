// Included by one unit per instruction-set level, with FILTER_ROWS_GETTER set
// to that level's getter; everything else here is internal to the unit.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "platform/gpu/Lanes.h"
#include "platform/imaging/FilterRows.h"

namespace platform::imaging {
namespace {

using namespace platform::gpu;

// g++ keeps the arrays of independent sums below in memory, through the
// stack at every step, unless the loops over them are spelled out: unrolled,
// each sum stays in a register. The same operations in the same order.
#define UNROLLED _Pragma("GCC unroll 16")

// Up to four sums with weights of their own over rows they partly share,
// each row loaded once for all: the rows fall in runs over which the same
// outputs take them, and each run adds its rows to those outputs' sums,
// which stay in registers. Each output still adds its taps in order from zero.
constexpr int kRunOutputs = 4;
#if defined(__AVX2__)
constexpr int kRunBlocks = 2;
#else
constexpr int kRunBlocks = 1;
#endif

template <int kLo, int kHi>
PLATFORM_LANE_INLINE void addRowRun(FloatLanes (&sum)[kRunOutputs][kRunBlocks], const float* const* rows, const float* const* w,
                                    const int* from, int u0, int u1, int j) {
    for (int u = u0; u < u1; ++u) {
        FloatLanes v[kRunBlocks];
        UNROLLED for (int b = 0; b < kRunBlocks; ++b) v[b] = loadLanes(rows[u] + j + b * kLaneCount);
        UNROLLED for (int m = kLo; m < kHi; ++m) {
            const FloatLanes wu = splat<FloatLanes>(w[m][u - from[m]]);
            UNROLLED for (int b = 0; b < kRunBlocks; ++b) sum[m][b] += wu * v[b];
        }
    }
}

void sumWeightedRowRun(float* const* dst, const float* const* rows, const float* const* w, const int* from, const int* taps, int outputs,
                       int count) {
    // The runs: between consecutive starts and ends of the outputs' rows,
    // the outputs [lo, hi) take every row (those that take a row are
    // neighbours).
    int cuts[2 * kRunOutputs], cutCount = 0;
    for (int m = 0; m < outputs; ++m) cuts[cutCount++] = from[m], cuts[cutCount++] = from[m] + taps[m];
    std::sort(cuts, cuts + cutCount);
    struct Run {
        int u0, u1, lo, hi;
    } runs[2 * kRunOutputs];
    int runCount = 0;
    for (int c = 0; c + 1 < cutCount; ++c) {
        if (cuts[c] == cuts[c + 1]) continue;
        int lo = outputs, hi = 0;
        for (int m = 0; m < outputs; ++m)
            if (from[m] <= cuts[c] && cuts[c] < from[m] + taps[m]) lo = std::min(lo, m), hi = m + 1;
        if (lo < hi) runs[runCount++] = {cuts[c], cuts[c + 1], lo, hi};
    }
    // The last output's rows, most of them new to a resampling's next run
    // of outputs, are asked for into the second-level cache far ahead, once
    // a 16-float line: a stored source far bigger than the caches otherwise
    // keeps the sums waiting on memory. A lone output's rows are not known
    // to be new.
    constexpr int kRunFarAhead = 1024;
    const int newTo = from[outputs - 1] + taps[outputs - 1], newFrom = outputs > 1 ? from[outputs - 1] : newTo;
    int j = 0;
    for (; j + kRunBlocks * kLaneCount <= count; j += kRunBlocks * kLaneCount) {
        if (j % 16 == 0)
            for (int u = newFrom; u < newTo; ++u) __builtin_prefetch(rows[u] + j + kRunFarAhead, 0, 2);
        FloatLanes sum[kRunOutputs][kRunBlocks];
        UNROLLED for (int m = 0; m < kRunOutputs; ++m) UNROLLED for (int b = 0; b < kRunBlocks; ++b) sum[m][b] = FloatLanes{};
        for (int i = 0; i < runCount; ++i) {
            const Run& run = runs[i];
            switch (run.lo * kRunOutputs + run.hi) {
#define RUN_CASE(lo, hi) \
    case lo * kRunOutputs + hi: addRowRun<lo, hi>(sum, rows, w, from, run.u0, run.u1, j); break;
                RUN_CASE(0, 1) RUN_CASE(0, 2) RUN_CASE(0, 3) RUN_CASE(0, 4) RUN_CASE(1, 2)
                RUN_CASE(1, 3) RUN_CASE(1, 4) RUN_CASE(2, 3) RUN_CASE(2, 4) RUN_CASE(3, 4)
#undef RUN_CASE
            }
        }
        UNROLLED for (int m = 0; m < kRunOutputs; ++m)
            if (m < outputs) UNROLLED for (int b = 0; b < kRunBlocks; ++b) storeLanes(dst[m] + j + b * kLaneCount, sum[m][b]);
    }
    for (; j < count; ++j)
        for (int m = 0; m < outputs; ++m) {
            float sum = 0.f;
            for (int k = 0; k < taps[m]; ++k) sum += w[m][k] * rows[from[m] + k][j];
            dst[m][j] = sum;
        }
}

// Symmetric sums are short chains (half the taps), so more of them run side
// by side to keep the adds busy; as many as the registers hold.
#if defined(__AVX512F__)
constexpr int kFoldBlocks = 8, kFoldPairBlocks = 4, kFoldQuadBlocks = 2;
#elif defined(__AVX2__)
constexpr int kFoldBlocks = 8, kFoldPairBlocks = 2, kFoldQuadBlocks = 1;
#else
constexpr int kFoldBlocks = 4, kFoldPairBlocks = 2, kFoldQuadBlocks = 1;
#endif

// s(k) is source(k)[j]: a row at a stride or anywhere; each sum goes to dst
// as finish(j, sum) gives it (lanes j ... or the one at j).
template <class Source, class Finish>
PLATFORM_LANE_INLINE void sumFolded(float* dst, const Source& source, const float* w, int taps, int count, const Finish& finish) {
    const int r = taps / 2;
    int j = 0;
    for (; j + kFoldBlocks * kLaneCount <= count; j += kFoldBlocks * kLaneCount) {
        FloatLanes sum[kFoldBlocks];
        const FloatLanes wr = splat<FloatLanes>(w[r]);
        const float* centre = source(r) + j;
        UNROLLED for (int b = 0; b < kFoldBlocks; ++b) sum[b] = 0.f + wr * loadLanes(centre + b * kLaneCount);
        for (int k = 0; k < r; ++k) {
            const FloatLanes wk = splat<FloatLanes>(w[k]);
            const float* lo = source(k) + j;
            const float* hi = source(taps - 1 - k) + j;
            UNROLLED for (int b = 0; b < kFoldBlocks; ++b) sum[b] += wk * (loadLanes(lo + b * kLaneCount) + loadLanes(hi + b * kLaneCount));
        }
        UNROLLED for (int b = 0; b < kFoldBlocks; ++b) storeLanes(dst + j + b * kLaneCount, finish(j + b * kLaneCount, sum[b]));
    }
    for (; j < count; ++j) {
        float sum = 0.f + w[r] * source(r)[j];
        for (int k = 0; k < r; ++k) sum += w[k] * (source(k)[j] + source(taps - 1 - k)[j]);
        dst[j] = finish(j, sum);
    }
}

constexpr auto kPlainSum = [](int, auto sum) { return sum; };

void symmetricTaps(float* dst, const float* src, std::ptrdiff_t stride, const float* w, int taps, int count) {
    sumFolded(dst, [src, stride](int k) { return src + stride * k; }, w, taps, count, kPlainSum);
}

void sharpenedTaps(float* dst, const float* own, float intensity, const float* src, std::ptrdiff_t stride, const float* w, int taps,
                   int count) {
    auto sharpened = [own, intensity](int j, auto sum) {
        if constexpr (std::is_same_v<decltype(sum), float>) return own[j] + intensity * (own[j] - sum);
        else {
            const FloatLanes o = loadLanes(own + j);
            return o + intensity * (o - sum);
        }
    };
    sumFolded(dst, [src, stride](int k) { return src + stride * k; }, w, taps, count, sharpened);
}

void symmetricRows(float* dst, const float* const* rows, const float* w, int taps, int count) {
    sumFolded(dst, [rows](int k) { return rows[k]; }, w, taps, count, kPlainSum);
}

void symmetricRowPair(float* dst0, float* dst1, const float* const* rows, const float* w, int taps, int count) {
    const int r = taps / 2;
    int j = 0;
    for (; j + kFoldPairBlocks * kLaneCount <= count; j += kFoldPairBlocks * kLaneCount) {
        // Going in from both ends: dst0 pairs rows k and 2r - k, dst1 rows
        // k + 1 and 2r + 1 - k; each row is loaded once for both.
        FloatLanes sum0[kFoldPairBlocks], sum1[kFoldPairBlocks], lo[kFoldPairBlocks], hi[kFoldPairBlocks];
        const FloatLanes wr = splat<FloatLanes>(w[r]);
        UNROLLED for (int b = 0; b < kFoldPairBlocks; ++b) {
            sum0[b] = 0.f + wr * loadLanes(rows[r] + j + b * kLaneCount);
            sum1[b] = 0.f + wr * loadLanes(rows[r + 1] + j + b * kLaneCount);
            lo[b] = loadLanes(rows[0] + j + b * kLaneCount);
            hi[b] = loadLanes(rows[taps] + j + b * kLaneCount);
        }
        for (int k = 0; k < r; ++k) {
            const FloatLanes wk = splat<FloatLanes>(w[k]);
            const float* up = rows[k + 1] + j;
            const float* down = rows[taps - 1 - k] + j;
            UNROLLED for (int b = 0; b < kFoldPairBlocks; ++b) {
                const FloatLanes nextLo = loadLanes(up + b * kLaneCount), nextHi = loadLanes(down + b * kLaneCount);
                sum0[b] += wk * (lo[b] + nextHi);
                sum1[b] += wk * (nextLo + hi[b]);
                lo[b] = nextLo;
                hi[b] = nextHi;
            }
        }
        UNROLLED for (int b = 0; b < kFoldPairBlocks; ++b) {
            storeLanes(dst0 + j + b * kLaneCount, sum0[b]);
            storeLanes(dst1 + j + b * kLaneCount, sum1[b]);
        }
    }
    for (; j < count; ++j) {
        float sum0 = 0.f + w[r] * rows[r][j], sum1 = 0.f + w[r] * rows[r + 1][j];
        for (int k = 0; k < r; ++k) {
            sum0 += w[k] * (rows[k][j] + rows[taps - 1 - k][j]);
            sum1 += w[k] * (rows[k + 1][j] + rows[taps - k][j]);
        }
        dst0[j] = sum0;
        dst1[j] = sum1;
    }
}

void symmetricRowQuad(float* const* dst, const float* const* rows, const float* w, int taps, int count) {
    constexpr int kRows = 4;
    // Floats ahead that a row is asked for: the processor's prefetch follows
    // few of the rows read side by side.
    constexpr int kQuadAhead = 128;
    // The newest rows, whose cache lines no earlier output read, into the
    // second-level cache far ahead: the source picture is often a stored one
    // far bigger than the caches, and one line at a time from memory keeps
    // the sums waiting. Measured to pay with sixteen lanes, not with eight.
#if defined(__AVX512F__)
    constexpr int kQuadFarAhead = 1536;
#else
    constexpr int kQuadFarAhead = 0;
#endif
    const int r = taps / 2;
    int j = 0;
    for (; j + kFoldQuadBlocks * kLaneCount <= count; j += kFoldQuadBlocks * kLaneCount) {
        // At step k sum m pairs rows k + m and 2r - k + m: the low window
        // holds rows k ... k + 3 and the high one rows 2r - k ... 2r - k + 3,
        // and each moves on by one loaded row a step.
        FloatLanes sum[kFoldQuadBlocks][kRows], lo[kFoldQuadBlocks][kRows], hi[kFoldQuadBlocks][kRows];
        const FloatLanes wr = splat<FloatLanes>(w[r]);
        UNROLLED for (int m = 0; m < kRows; ++m) {
            __builtin_prefetch(rows[m] + j + kQuadAhead);
            __builtin_prefetch(rows[taps - 1 + m] + j + kQuadAhead);
            // Once a 16-float line.
            if constexpr (kQuadFarAhead > 0)
                for (int o = (16 - j % 16) % 16; o < kFoldQuadBlocks * kLaneCount; o += 16)
                    __builtin_prefetch(rows[taps - 1 + m] + j + kQuadFarAhead + o, 0, 2);
        }
        UNROLLED for (int b = 0; b < kFoldQuadBlocks; ++b) UNROLLED for (int m = 0; m < kRows; ++m) {
            sum[b][m] = 0.f + wr * loadLanes(rows[r + m] + j + b * kLaneCount);
            lo[b][m] = loadLanes(rows[m] + j + b * kLaneCount);
            hi[b][m] = loadLanes(rows[taps - 1 + m] + j + b * kLaneCount);
        }
        for (int k = 0; k < r; ++k) {
            const FloatLanes wk = splat<FloatLanes>(w[k]);
            UNROLLED for (int b = 0; b < kFoldQuadBlocks; ++b) UNROLLED for (int m = 0; m < kRows; ++m) sum[b][m] += wk * (lo[b][m] + hi[b][m]);
            if (k + 1 == r) break;
            const float* up = rows[k + kRows] + j;
            const float* down = rows[taps - 2 - k] + j;
            __builtin_prefetch(up + kQuadAhead);
            __builtin_prefetch(down + kQuadAhead);
            UNROLLED for (int b = 0; b < kFoldQuadBlocks; ++b) {
                UNROLLED for (int m = 0; m + 1 < kRows; ++m) lo[b][m] = lo[b][m + 1];
                UNROLLED for (int m = kRows - 1; m > 0; --m) hi[b][m] = hi[b][m - 1];
                lo[b][kRows - 1] = loadLanes(up + b * kLaneCount);
                hi[b][0] = loadLanes(down + b * kLaneCount);
            }
        }
        UNROLLED for (int b = 0; b < kFoldQuadBlocks; ++b) UNROLLED for (int m = 0; m < kRows; ++m)
            storeLanes(dst[m] + j + b * kLaneCount, sum[b][m]);
    }
    for (; j < count; ++j)
        for (int m = 0; m < kRows; ++m) {
            const float* const* at = rows + m;
            float sum = 0.f + w[r] * at[r][j];
            for (int k = 0; k < r; ++k) sum += w[k] * (at[k][j] + at[taps - 1 - k][j]);
            dst[m][j] = sum;
        }
}

typedef float PixelTexel __attribute__((vector_size(16)));

void pixelTaps(float* dst, const float* src, const int* first, const float* w, int taps, int count) {
    // Four outputs side by side: each output's adds are a chain.
    constexpr int kPixels = 4;
    auto texel = [src](int at) {
        PixelTexel t;
        std::memcpy(&t, src + 4 * static_cast<std::ptrdiff_t>(at), sizeof t);
        return t;
    };
    int i = 0;
    for (; i + kPixels <= count; i += kPixels) {
        PixelTexel sum[kPixels];
        UNROLLED for (int p = 0; p < kPixels; ++p) sum[p] = PixelTexel{} + w[static_cast<std::ptrdiff_t>(taps) * (i + p)] * texel(first[i + p]);
        for (int k = 1; k < taps; ++k)
            UNROLLED for (int p = 0; p < kPixels; ++p) sum[p] += w[static_cast<std::ptrdiff_t>(taps) * (i + p) + k] * texel(first[i + p] + k);
        UNROLLED for (int p = 0; p < kPixels; ++p) std::memcpy(dst + 4 * (i + p), &sum[p], sizeof sum[p]);
    }
    for (; i < count; ++i) {
        const float* wi = w + static_cast<std::ptrdiff_t>(taps) * i;
        PixelTexel sum = PixelTexel{} + wi[0] * texel(first[i]);
        for (int k = 1; k < taps; ++k) sum += wi[k] * texel(first[i] + k);
        std::memcpy(dst + 4 * i, &sum, sizeof sum);
    }
}

// The `count` values at `from` (all of its lanes' worth when there are as
// many) as a vector, the lanes past them 0. The last few go through an
// array: a vector written a lane at a time is kept in memory, and each use
// of it would load it back from there.
template <class Vector, class T>
PLATFORM_LANE_INLINE Vector lanesAt(const T* from, int count) {
    constexpr int kLanes = static_cast<int>(sizeof(Vector) / sizeof(T));
    Vector v;
    if (count >= kLanes) {
        std::memcpy(&v, from, sizeof v);
    } else {
        T lanes[kLanes] = {};
        for (int k = 0; k < count; ++k) lanes[k] = from[k];
        std::memcpy(&v, lanes, sizeof v);
    }
    return v;
}

typedef double SampleDoubles __attribute__((vector_size(64)));
typedef std::int64_t SampleMasks __attribute__((vector_size(64)));
typedef std::int32_t SampleInts __attribute__((vector_size(32)));
typedef float SampleFloats __attribute__((vector_size(32)));
typedef float SampleTexel __attribute__((vector_size(16)));

// One bilinear sample from its lower-left texel: the same float steps as the
// four-pixel forms below, lane for lane.
PLATFORM_LANE_INLINE void sampleOne(const float* p0, std::ptrdiff_t above, float wx, float wy, float* out) {
    SampleTexel a, b, c, d;
    std::memcpy(&a, p0, 16);
    std::memcpy(&b, p0 + 4, 16);
    std::memcpy(&c, p0 + above, 16);
    std::memcpy(&d, p0 + above + 4, 16);
    const SampleTexel lower = a + (b - a) * wx, upper = c + (d - c) * wx;
    const SampleTexel v = lower + (upper - lower) * wy;
    std::memcpy(out, &v, 16);
}

#if defined(__AVX512F__) && defined(__AVX512DQ__)
constexpr int kSampleGroup = 4;
// Four samples side by side in one register each step.
PLATFORM_LANE_INLINE void sampleGroup(const float* const* p0, std::ptrdiff_t above, const float* wx, const float* wy, float* out) {
    // The masked forms with every lane set: the plain ones start from an
    // undefined register, which the compiler warns of.
    constexpr __mmask16 kAll = 0xffff;
    auto pairs = [](const float* a, const float* b) {
        const __m512 low = _mm512_maskz_loadu_ps(0x00ff, a);
        return _mm512_mask_insertf32x8(low, kAll, low, _mm256_loadu_ps(b), 1);
    };
    auto evens = [](__m512 u, __m512 v) { return _mm512_mask_shuffle_f32x4(u, kAll, u, v, _MM_SHUFFLE(2, 0, 2, 0)); };
    auto odds = [](__m512 u, __m512 v) { return _mm512_mask_shuffle_f32x4(u, kAll, u, v, _MM_SHUFFLE(3, 1, 3, 1)); };
    auto spread = [](const float* w) {
        const __m512 four = _mm512_maskz_loadu_ps(0x000f, w);
        return _mm512_mask_permutexvar_ps(four, kAll, _mm512_set_epi32(3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1, 0, 0, 0, 0), four);
    };
    const __m512 lo01 = pairs(p0[0], p0[1]), lo23 = pairs(p0[2], p0[3]);
    const __m512 hi01 = pairs(p0[0] + above, p0[1] + above), hi23 = pairs(p0[2] + above, p0[3] + above);
    const __m512 a = evens(lo01, lo23), b = odds(lo01, lo23), c = evens(hi01, hi23), d = odds(hi01, hi23);
    const __m512 x = spread(wx), y = spread(wy);
    const __m512 lower = _mm512_add_ps(a, _mm512_mul_ps(_mm512_sub_ps(b, a), x));
    const __m512 upper = _mm512_add_ps(c, _mm512_mul_ps(_mm512_sub_ps(d, c), x));
    _mm512_storeu_ps(out, _mm512_add_ps(lower, _mm512_mul_ps(_mm512_sub_ps(upper, lower), y)));
}
#elif defined(__AVX2__)
constexpr int kSampleGroup = 2;
PLATFORM_LANE_INLINE void sampleGroup(const float* const* p0, std::ptrdiff_t above, const float* wx, const float* wy, float* out) {
    const __m256 lo0 = _mm256_loadu_ps(p0[0]), lo1 = _mm256_loadu_ps(p0[1]);
    const __m256 hi0 = _mm256_loadu_ps(p0[0] + above), hi1 = _mm256_loadu_ps(p0[1] + above);
    const __m256 a = _mm256_permute2f128_ps(lo0, lo1, 0x20), b = _mm256_permute2f128_ps(lo0, lo1, 0x31);
    const __m256 c = _mm256_permute2f128_ps(hi0, hi1, 0x20), d = _mm256_permute2f128_ps(hi0, hi1, 0x31);
    // Each pair of weights in one load, spread over its pixel's four lanes.
    const __m256i spread = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
    auto pair = [](const float* w) { return _mm256_castps128_ps256(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w)))); };
    const __m256 x = _mm256_permutevar8x32_ps(pair(wx), spread);
    const __m256 y = _mm256_permutevar8x32_ps(pair(wy), spread);
    const __m256 lower = _mm256_add_ps(a, _mm256_mul_ps(_mm256_sub_ps(b, a), x));
    const __m256 upper = _mm256_add_ps(c, _mm256_mul_ps(_mm256_sub_ps(d, c), x));
    _mm256_storeu_ps(out, _mm256_add_ps(lower, _mm256_mul_ps(_mm256_sub_ps(upper, lower), y)));
}
#else
constexpr int kSampleGroup = 1;
PLATFORM_LANE_INLINE void sampleGroup(const float* const* p0, std::ptrdiff_t above, const float* wx, const float* wy, float* out) {
    sampleOne(p0[0], above, wx[0], wy[0], out);
}
#endif

// Eight samples whose lower-left texels lie one after another in a stored
// row from `p`: the groups' steps on the same texels, each register loaded
// whole from the row instead of put together from pairs.
#if defined(__AVX512F__) && defined(__AVX512DQ__)
constexpr bool kSampleRuns = true;
PLATFORM_LANE_INLINE void sampleRun(const float* p, std::ptrdiff_t above, const float* wx, const float* wy, float* out) {
    constexpr __mmask16 kAll = 0xffff;
    const __m512 xs = _mm512_maskz_loadu_ps(0x00ff, wx), ys = _mm512_maskz_loadu_ps(0x00ff, wy);
    UNROLLED for (int j = 0; j < 2; ++j) {
        const __m512i spread = _mm512_set_epi32(4 * j + 3, 4 * j + 3, 4 * j + 3, 4 * j + 3, 4 * j + 2, 4 * j + 2, 4 * j + 2, 4 * j + 2,
                                                4 * j + 1, 4 * j + 1, 4 * j + 1, 4 * j + 1, 4 * j, 4 * j, 4 * j, 4 * j);
        const __m512 x = _mm512_mask_permutexvar_ps(xs, kAll, spread, xs), y = _mm512_mask_permutexvar_ps(ys, kAll, spread, ys);
        const float* q = p + 16 * j;
        const __m512 a = _mm512_loadu_ps(q), b = _mm512_loadu_ps(q + 4), c = _mm512_loadu_ps(q + above), d = _mm512_loadu_ps(q + above + 4);
        const __m512 lower = _mm512_add_ps(a, _mm512_mul_ps(_mm512_sub_ps(b, a), x));
        const __m512 upper = _mm512_add_ps(c, _mm512_mul_ps(_mm512_sub_ps(d, c), x));
        _mm512_storeu_ps(out + 16 * j, _mm512_add_ps(lower, _mm512_mul_ps(_mm512_sub_ps(upper, lower), y)));
    }
}
#elif defined(__AVX2__)
constexpr bool kSampleRuns = true;
PLATFORM_LANE_INLINE void sampleRun(const float* p, std::ptrdiff_t above, const float* wx, const float* wy, float* out) {
    const __m256 xs = _mm256_loadu_ps(wx), ys = _mm256_loadu_ps(wy);
    UNROLLED for (int j = 0; j < 4; ++j) {
        const __m256i spread = _mm256_setr_epi32(2 * j, 2 * j, 2 * j, 2 * j, 2 * j + 1, 2 * j + 1, 2 * j + 1, 2 * j + 1);
        const __m256 x = _mm256_permutevar8x32_ps(xs, spread), y = _mm256_permutevar8x32_ps(ys, spread);
        const float* q = p + 8 * j;
        const __m256 a = _mm256_loadu_ps(q), b = _mm256_loadu_ps(q + 4), c = _mm256_loadu_ps(q + above), d = _mm256_loadu_ps(q + above + 4);
        const __m256 lower = _mm256_add_ps(a, _mm256_mul_ps(_mm256_sub_ps(b, a), x));
        const __m256 upper = _mm256_add_ps(c, _mm256_mul_ps(_mm256_sub_ps(d, c), x));
        _mm256_storeu_ps(out + 8 * j, _mm256_add_ps(lower, _mm256_mul_ps(_mm256_sub_ps(upper, lower), y)));
    }
}
#else
constexpr bool kSampleRuns = false;
PLATFORM_LANE_INLINE void sampleRun(const float*, std::ptrdiff_t, const float*, const float*, float*) {}
#endif

// How far ahead the texels are asked for: a warp's rows cross the
// store's rows, which the processor's own prefetch does not follow. Into
// the first-level cache a little ahead, and into the second farther ahead
// for a store that is far from the caches (a picture kept whole).
constexpr int kSampleAhead = 64;
constexpr int kSampleFarAhead = 256;
// Positions whose floor and weights are found side by side.
constexpr int kSampleChunk = 16;

// This thread's scratch for n samples: each one's lower-left texel (null
// where not inside the store) and its two weights.
struct SamplePlaces {
    const float** where;
    float *wx, *wy;
};
SamplePlaces samplePlaces(int n) {
    thread_local std::vector<const float*> where;
    thread_local std::vector<float> weights;
    const std::size_t padded = static_cast<std::size_t>(n) + kSampleChunk;
    if (where.size() < padded + kSampleAhead) where.resize(padded + kSampleAhead);
    if (weights.size() < 2 * padded) weights.resize(2 * padded);
    return {where.data(), weights.data(), weights.data() + padded};
}

// Whether none of the eight places from `p0` is null.
PLATFORM_LANE_INLINE bool allPlaced(const float* const* p0) {
#if defined(__AVX512F__)
    const __m512i v = _mm512_loadu_si512(p0);
    return _mm512_test_epi64_mask(v, v) == 0xff;
#elif defined(__AVX2__)
    const __m256i zero = _mm256_setzero_si256();
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p0));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p0 + 4));
    const __m256i none = _mm256_or_si256(_mm256_cmpeq_epi64(low, zero), _mm256_cmpeq_epi64(high, zero));
    return _mm256_testz_si256(none, none);
#else
    bool all = true;
    UNROLLED for (int k = 0; k < 8; ++k) all &= p0[k] != nullptr;
    return all;
#endif
}

// Whether the eight places from `p0` are texels one after another (none
// null): a warp that steps about a texel a sample mostly places its samples so.
PLATFORM_LANE_INLINE bool inRun(const float* const* p0) {
#if defined(__AVX512F__)
    const __m512i v = _mm512_loadu_si512(p0);
    const __m512i next =
        _mm512_add_epi64(_mm512_set1_epi64(reinterpret_cast<std::intptr_t>(p0[0])), _mm512_setr_epi64(0, 16, 32, 48, 64, 80, 96, 112));
    return p0[0] && _mm512_cmpeq_epi64_mask(v, next) == 0xff;
#elif defined(__AVX2__)
    const __m256i first = _mm256_set1_epi64x(reinterpret_cast<std::intptr_t>(p0[0]));
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p0));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p0 + 4));
    const __m256i same = _mm256_and_si256(_mm256_cmpeq_epi64(low, _mm256_add_epi64(first, _mm256_setr_epi64x(0, 16, 32, 48))),
                                          _mm256_cmpeq_epi64(high, _mm256_add_epi64(first, _mm256_setr_epi64x(64, 80, 96, 112))));
    return p0[0] && _mm256_movemask_epi8(same) == -1;
#else
    (void)p0;
    return false;
#endif
}

// The lines of the place kSampleAhead on from `at`, into the first-level cache.
PLATFORM_LANE_INLINE void prefetchNear(const float* const* p0, int at, std::ptrdiff_t above) {
    if (const float* ahead = p0[at + kSampleAhead]) {
        __builtin_prefetch(ahead);
        __builtin_prefetch(ahead + above);
    }
}
// The lines of the place kSampleFarAhead on from `at`, into the second-level cache.
PLATFORM_LANE_INLINE void prefetchFar(const float* const* p0, int at, int n, std::ptrdiff_t above) {
    if (at + kSampleFarAhead < n)
        if (const float* far = p0[at + kSampleFarAhead]) {
            __builtin_prefetch(far, 0, 2);
            __builtin_prefetch(far + above, 0, 2);
        }
}
// Places [from, to) one by one, the indices of those not inside to `rest`.
PLATFORM_LANE_INLINE void sampleEach(const float* const* p0, std::ptrdiff_t above, const float* wxs, const float* wys, int from, int to,
                                     float* rgba, int* rest, int& restCount) {
    for (int k = from; k < to; ++k) {
        if (p0[k]) sampleOne(p0[k], above, wxs[k], wys[k], rgba + 4 * k);
        else rest[restCount++] = k;
    }
}

// The samples at the places found, the indices of those not inside to `rest`.
int sampleAtPlaces(const SamplePlaces& places, std::ptrdiff_t above, int n, float* rgba, int* rest) {
    const float* const* p0 = places.where;
    const float *wxs = places.wx, *wys = places.wy;
    for (int k = 0; k < kSampleAhead; ++k) places.where[n + k] = nullptr;
    int restCount = 0;
    int g = 0;
    // Eight at a time where all eight lie inside: one test and one set of
    // prefetches a block, the same samples as the groups below take.
    constexpr int kBlock = 8;
    for (; g + kBlock <= n; g += kBlock) {
        for (int k = 0; k < kBlock; k += 4) prefetchNear(p0, g + k, above);
        prefetchFar(p0, g, n, above);
        if (kSampleRuns && inRun(p0 + g)) {
            sampleRun(p0[g], above, wxs + g, wys + g, rgba + 4 * g);
            continue;
        }
        if (allPlaced(p0 + g)) [[likely]] {
            UNROLLED for (int k = g; k < g + kBlock; k += kSampleGroup) sampleGroup(p0 + k, above, wxs + k, wys + k, rgba + 4 * k);
            continue;
        }
        sampleEach(p0, above, wxs, wys, g, g + kBlock, rgba, rest, restCount);
    }
    for (; g < n; g += kSampleGroup) {
        // One position in four: a warp's neighbouring samples lie about a
        // texel apart, four texels to a cache line, and the next line is the
        // next such position's.
        if (g % 4 == 0) prefetchNear(p0, g, above);
        if (g % 8 == 0) prefetchFar(p0, g, n, above);
        bool whole = g + kSampleGroup <= n;
        for (int k = g; whole && k < g + kSampleGroup; ++k) whole = p0[k] != nullptr;
        if (whole) {
            sampleGroup(p0 + g, above, wxs + g, wys + g, rgba + 4 * g);
            continue;
        }
        sampleEach(p0, above, wxs, wys, g, std::min(g + kSampleGroup, n), rgba, rest, restCount);
    }
    return restCount;
}

int sampleInteriorRow(const float* pixels, int stride, int left, int bottom, int width, int height, const double* x,
                      const double* y, int n, float* rgba, int* rest) {
    const std::ptrdiff_t above = 4 * static_cast<std::ptrdiff_t>(stride);
    const SamplePlaces places = samplePlaces(n);
    const float** where = places.where;
    float* wxs = places.wx;
    float* wys = places.wy;
#if defined(__AVX2__) && !defined(__AVX512F__)
    // sampleTexel's floor, weights and interior test, four positions at once
    // in registers (the eight-wide form below goes through memory on AVX2).
    // floor() is exact, as sampleTexel's truncation and step down are.
    const __m256d half = _mm256_set1_pd(0.5), big = _mm256_set1_pd(1e9), small = _mm256_set1_pd(-1e9);
    const __m128i lefts = _mm_set1_epi32(left), bottoms = _mm_set1_epi32(bottom);
    const __m128i lastColumn = _mm_set1_epi32(width - 1), lastRow = _mm_set1_epi32(height - 1), none = _mm_set1_epi32(-1);
    const __m256i strides = _mm256_set1_epi64x(stride), base = _mm256_set1_epi64x(reinterpret_cast<std::intptr_t>(pixels));
    for (int i0 = 0; i0 < n; i0 += 4) {
        __m256d fx = _mm256_sub_pd(lanesAt<__m256d>(x + i0, n - i0), half);
        __m256d fy = _mm256_sub_pd(lanesAt<__m256d>(y + i0, n - i0), half);
        const __m256d finite = _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(fx, big, _CMP_LT_OQ), _mm256_cmp_pd(fx, small, _CMP_GT_OQ)),
                                             _mm256_and_pd(_mm256_cmp_pd(fy, big, _CMP_LT_OQ), _mm256_cmp_pd(fy, small, _CMP_GT_OQ)));
        fx = _mm256_and_pd(fx, finite);
        fy = _mm256_and_pd(fy, finite);
        const __m256d flx = _mm256_floor_pd(fx), fly = _mm256_floor_pd(fy);
        const __m128i cx = _mm_sub_epi32(_mm256_cvttpd_epi32(flx), lefts), cy = _mm_sub_epi32(_mm256_cvttpd_epi32(fly), bottoms);
        const __m128i within = _mm_and_si128(_mm_and_si128(_mm_cmpgt_epi32(cx, none), _mm_cmpgt_epi32(cy, none)),
                                             _mm_and_si128(_mm_cmpgt_epi32(lastColumn, cx), _mm_cmpgt_epi32(lastRow, cy)));
        _mm_storeu_ps(wxs + i0, _mm256_cvtpd_ps(_mm256_sub_pd(fx, flx)));
        _mm_storeu_ps(wys + i0, _mm256_cvtpd_ps(_mm256_sub_pd(fy, fly)));
        // The lower-left texels' addresses in 64 bits, null where not inside.
        const __m256i index = _mm256_add_epi64(_mm256_mul_epi32(_mm256_cvtepi32_epi64(cy), strides), _mm256_cvtepi32_epi64(cx));
        const __m256i keep = _mm256_and_si256(_mm256_cvtepi32_epi64(within), _mm256_castpd_si256(finite));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(where + i0),
                            _mm256_and_si256(_mm256_add_epi64(base, _mm256_slli_epi64(index, 4)), keep));
    }
#else
    // sampleTexel's floor, weights and interior test, eight positions at once.
    constexpr int kChunk = 8;
    for (int i0 = 0; i0 < n; i0 += kChunk) {
        const SampleDoubles sx = lanesAt<SampleDoubles>(x + i0, n - i0), sy = lanesAt<SampleDoubles>(y + i0, n - i0);
        SampleDoubles fx = sx - 0.5, fy = sy - 0.5;
        const SampleMasks finite = (fx < 1e9) & (fx > -1e9) & (fy < 1e9) & (fy > -1e9);
        fx = finite ? fx : SampleDoubles{};
        fy = finite ? fy : SampleDoubles{};
        SampleDoubles flx = __builtin_convertvector(__builtin_convertvector(fx, SampleInts), SampleDoubles);
        SampleDoubles fly = __builtin_convertvector(__builtin_convertvector(fy, SampleInts), SampleDoubles);
        flx += __builtin_convertvector(fx < flx, SampleDoubles);
        fly += __builtin_convertvector(fy < fly, SampleDoubles);
        const SampleInts cx = __builtin_convertvector(flx, SampleInts) - left, cy = __builtin_convertvector(fly, SampleInts) - bottom;
        const SampleInts inside =
            __builtin_convertvector(finite, SampleInts) & (cx >= 0) & (cy >= 0) & (cx < width - 1) & (cy < height - 1);
        const SampleFloats wx = __builtin_convertvector(fx - flx, SampleFloats), wy = __builtin_convertvector(fy - fly, SampleFloats);
        std::memcpy(wxs + i0, &wx, sizeof wx);
        std::memcpy(wys + i0, &wy, sizeof wy);
#if defined(__AVX512F__)
        // The lower-left texels' addresses in 64 bits, null where not inside
        // (the masked forms with every lane set, as in sampleGroup below).
        constexpr __mmask8 kAll = 0xff;
        auto wide = [](SampleInts v) { return _mm512_maskz_cvtepi32_epi64(kAll, reinterpret_cast<__m256i>(v)); };
        const __m512i index = _mm512_add_epi64(_mm512_maskz_mul_epi32(kAll, wide(cy), _mm512_set1_epi64(stride)), wide(cx));
        const __m512i address =
            _mm512_add_epi64(_mm512_set1_epi64(reinterpret_cast<std::intptr_t>(pixels)), _mm512_maskz_slli_epi64(kAll, index, 4));
        _mm512_storeu_si512(where + i0, _mm512_and_si512(address, wide(inside)));
#else
        for (int k = 0; k < kChunk; ++k)
            where[i0 + k] = inside[k] ? pixels + 4 * (static_cast<std::ptrdiff_t>(cy[k]) * stride + cx[k]) : nullptr;
#endif
    }
#endif
    return sampleAtPlaces(places, above, n, rgba, rest);
}

// Positions a step, one register of floats.
constexpr int kPositionLanes = kLaneCount;
typedef float PositionFloats __attribute__((vector_size(4 * kPositionLanes)));
typedef std::int32_t PositionInts __attribute__((vector_size(4 * kPositionLanes)));
typedef std::uint32_t PositionIndices __attribute__((vector_size(4 * kPositionLanes)));
typedef std::int64_t PositionAddresses __attribute__((vector_size(8 * kPositionLanes)));

// sampleInteriorRow over positions in single precision. Within [0.25, 2^22)
// p - 0.5, its floor and the weight are exact in floats, so they are the
// values the double steps give; a position outside that range goes to
// `rest` whole, for the double steps.
template <bool kNarrow>
PLATFORM_LANE_INLINE void findPlacesFromFloats(const SamplePlaces& places, const float* pixels, int stride, int left, int bottom, int width,
                                               int height, const float* x, const float* y, int n) {
    for (int i0 = 0; i0 < n; i0 += kPositionLanes) {
        const PositionFloats sx = lanesAt<PositionFloats>(x + i0, n - i0), sy = lanesAt<PositionFloats>(y + i0, n - i0);
        // Not a number fails both tests.
        const PositionInts exact = (sx >= 0.25f) & (sx < 4194304.0f) & (sy >= 0.25f) & (sy < 4194304.0f);
        const PositionFloats fx = exact ? sx - 0.5f : PositionFloats{}, fy = exact ? sy - 0.5f : PositionFloats{};
        // floor(): the instruction where the level has one, else the
        // truncation, one less where it went up (the same values here).
#if defined(__AVX512F__)
        constexpr __mmask16 kAll = 0xffff;
        auto down = [](PositionFloats v) {
            const __m512 x = reinterpret_cast<__m512>(v);
            return reinterpret_cast<PositionFloats>(_mm512_maskz_roundscale_ps(kAll, x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC));
        };
        const PositionFloats flx = down(fx), fly = down(fy);
#elif defined(__AVX2__)
        const PositionFloats flx = reinterpret_cast<PositionFloats>(_mm256_floor_ps(reinterpret_cast<__m256>(fx)));
        const PositionFloats fly = reinterpret_cast<PositionFloats>(_mm256_floor_ps(reinterpret_cast<__m256>(fy)));
#else
        PositionFloats flx = __builtin_convertvector(__builtin_convertvector(fx, PositionInts), PositionFloats);
        PositionFloats fly = __builtin_convertvector(__builtin_convertvector(fy, PositionInts), PositionFloats);
        flx += __builtin_convertvector(fx < flx, PositionFloats);
        fly += __builtin_convertvector(fy < fly, PositionFloats);
#endif
        const PositionInts cx = __builtin_convertvector(flx, PositionInts) - left, cy = __builtin_convertvector(fly, PositionInts) - bottom;
        const PositionInts inside = exact & (cx >= 0) & (cy >= 0) & (cx < width - 1) & (cy < height - 1);
        const PositionFloats wx = fx - flx, wy = fy - fly;
        std::memcpy(places.wx + i0, &wx, sizeof wx);
        std::memcpy(places.wy + i0, &wy, sizeof wy);
        // The lower-left texels' addresses, null where not inside.
#if defined(__AVX512F__)
        // By the halves' own registers (the generic form passes one half
        // through the stack), the masked forms with every lane set as above.
        {
            constexpr __mmask8 kEight = 0xff;
            const __m512i ix = reinterpret_cast<__m512i>(cx), iy = reinterpret_cast<__m512i>(cy);
            const __m512i in = reinterpret_cast<__m512i>(inside), base = _mm512_set1_epi64(reinterpret_cast<std::intptr_t>(pixels));
            auto lower = [](__m512i v) { return _mm512_maskz_extracti64x4_epi64(0xf, v, 0); };
            auto upper = [](__m512i v) { return _mm512_maskz_extracti64x4_epi64(0xf, v, 1); };
            auto wide = [](__m256i v) { return _mm512_maskz_cvtepi32_epi64(kEight, v); };
            auto store = [&](__m512i index, __m256i keep, int at) {
                const __m512i address = _mm512_add_epi64(base, _mm512_maskz_slli_epi64(kEight, index, 4));
                _mm512_storeu_si512(places.where + i0 + at, _mm512_and_si512(address, wide(keep)));
            };
            if constexpr (kNarrow) {
                // The index in 32 bits as the unsigned product and sum wrap, then widened by its sign.
                const __m512i narrow = _mm512_add_epi32(_mm512_mullo_epi32(iy, _mm512_set1_epi32(stride)), ix);
                store(wide(lower(narrow)), lower(in), 0);
                store(wide(upper(narrow)), upper(in), 8);
            } else {
                const __m512i strides = _mm512_set1_epi64(stride);
                auto index = [&](__m256i y, __m256i x) {
                    return _mm512_add_epi64(_mm512_maskz_mul_epi32(kEight, wide(y), strides), wide(x));
                };
                store(index(lower(iy), lower(ix)), lower(in), 0);
                store(index(upper(iy), upper(ix)), upper(in), 8);
            }
        }
#elif defined(__AVX2__)
        // By the halves' own registers: the generic form goes through the
        // stack and general registers a lane at a time.
        {
            const __m256i ix = reinterpret_cast<__m256i>(cx), iy = reinterpret_cast<__m256i>(cy);
            const __m256i in = reinterpret_cast<__m256i>(inside), base = _mm256_set1_epi64x(reinterpret_cast<std::intptr_t>(pixels));
            auto store = [&](__m256i index, __m128i keep, int at) {
                const __m256i address = _mm256_add_epi64(base, _mm256_slli_epi64(index, 4));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(places.where + i0 + at),
                                    _mm256_and_si256(address, _mm256_cvtepi32_epi64(keep)));
            };
            if constexpr (kNarrow) {
                // The index in 32 bits as the unsigned product and sum wrap, then widened by its sign.
                const __m256i narrow = _mm256_add_epi32(_mm256_mullo_epi32(iy, _mm256_set1_epi32(stride)), ix);
                store(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(narrow)), _mm256_castsi256_si128(in), 0);
                store(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(narrow, 1)), _mm256_extracti128_si256(in, 1), 4);
            } else {
                const __m256i strides = _mm256_set1_epi64x(stride);
                auto wide = [&](__m128i y, __m128i x) {
                    return _mm256_add_epi64(_mm256_mul_epi32(_mm256_cvtepi32_epi64(y), strides), _mm256_cvtepi32_epi64(x));
                };
                store(wide(_mm256_castsi256_si128(iy), _mm256_castsi256_si128(ix)), _mm256_castsi256_si128(in), 0);
                store(wide(_mm256_extracti128_si256(iy, 1), _mm256_extracti128_si256(ix, 1)), _mm256_extracti128_si256(in, 1), 4);
            }
        }
#else
        PositionAddresses index;
        if constexpr (kNarrow)
            index = __builtin_convertvector(
                reinterpret_cast<PositionInts>(reinterpret_cast<PositionIndices>(cy) * static_cast<std::uint32_t>(stride) +
                                               reinterpret_cast<PositionIndices>(cx)),
                PositionAddresses);
        else
            index = __builtin_convertvector(cy, PositionAddresses) * stride + __builtin_convertvector(cx, PositionAddresses);
        const PositionAddresses address = (reinterpret_cast<std::intptr_t>(pixels) + 16 * index) & __builtin_convertvector(inside, PositionAddresses);
        std::memcpy(places.where + i0, &address, sizeof address);
#endif
    }
}

int sampleInteriorFloatRow(const float* pixels, int stride, int left, int bottom, int width, int height, const float* x,
                           const float* y, int n, float* rgba, int* rest) {
    const SamplePlaces places = samplePlaces(n);
    // Texel indices in 32 bits where the store's fit (the common case).
    if (static_cast<std::int64_t>(height) * stride < (std::int64_t(1) << 31))
        findPlacesFromFloats<true>(places, pixels, stride, left, bottom, width, height, x, y, n);
    else
        findPlacesFromFloats<false>(places, pixels, stride, left, bottom, width, height, x, y, n);
    return sampleAtPlaces(places, 4 * static_cast<std::ptrdiff_t>(stride), n, rgba, rest);
}

#undef UNROLLED

}  // namespace

const FilterRows& FILTER_ROWS_GETTER() {
    static const FilterRows rows{&sumWeightedRowRun, &symmetricTaps, &sharpenedTaps,
                                  &symmetricRows, &symmetricRowPair, &symmetricRowQuad, &pixelTaps,        &sampleInteriorRow,
                                  &sampleInteriorFloatRow};
    return rows;
}

}  // namespace platform::imaging
