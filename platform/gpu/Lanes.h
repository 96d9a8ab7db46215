#pragma once
// The shading-language arithmetic of the CPU kernels: a float type of
// kLaneCount lanes and the usual helpers (min, max, clamp, mix, smoothstep,
// fract, floor, exp2, log2, pow, cbrt, select), each also for plain float, so
// per-pixel maths is written once as a template and runs one pixel per lane.
//
// The elementary functions are polynomial forms: exp2 and log2 within a few
// float ulps, pow within about 3e-6 relative, the precision of a GPU's fast
// maths (a thousandth of one 8-bit step).
//
// Kernels are compiled once per instruction set (a translation unit each,
// built with that set's flags) and the best one is picked at run time
// (cpuLaneLevel()). Everything here lives in an inline namespace named for
// the instruction set the including unit is compiled for, so the copies of
// different units never mix.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace platform::gpu {

// Sixteen lanes, unless a unit defines PLATFORM_LANE_COUNT as 8 before it
// includes this (register-wide lanes for a unit built for AVX2, whose
// kernels keep too many values live for two registers a value).
#if !defined(PLATFORM_LANE_COUNT)
#define PLATFORM_LANE_COUNT 16
#endif
static_assert(PLATFORM_LANE_COUNT == 16 || PLATFORM_LANE_COUNT == 8);

// Instruction-set levels of kernel variants.
enum class LaneLevel { base = 0, avx2 = 1, avx512 = 2 };
// The level kernels run at: the best this processor runs (x86-64-v4,
// x86-64-v3, else base), or a lower one named by the environment variable
// kLaneLevelVariable ("base", "avx2"; read once per process).
LaneLevel cpuLaneLevel();
inline constexpr const char* kLaneLevelVariable = "PLATFORM_LANE_LEVEL";
const char* laneLevelName(LaneLevel level);

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512DQ__) && defined(__AVX512VL__)
#define PLATFORM_LANE_ISA lanes_avx512
#elif defined(__AVX2__) && defined(__FMA__) && PLATFORM_LANE_COUNT == 8
#define PLATFORM_LANE_ISA lanes_avx2_8
#elif defined(__AVX2__) && defined(__FMA__)
#define PLATFORM_LANE_ISA lanes_avx2
#elif PLATFORM_LANE_COUNT == 8
#define PLATFORM_LANE_ISA lanes_base_8
#else
#define PLATFORM_LANE_ISA lanes_base
#endif

inline namespace PLATFORM_LANE_ISA {

// The lane types live in the unit's own namespace, so units of different
// lane counts never share a definition.
inline constexpr int kLaneCount = PLATFORM_LANE_COUNT;
typedef float FloatLanes __attribute__((vector_size(kLaneCount * sizeof(float))));
typedef std::int32_t IntLanes __attribute__((vector_size(kLaneCount * sizeof(std::int32_t))));

// The variant of a kernel table for this processor; each getter returns the
// table that the unit of its level defines.
template <class Table>
const Table& forCpuLaneLevel(const Table& (*base)(), const Table& (*avx2)(), const Table& (*avx512)()) {
    switch (cpuLaneLevel()) {
        case LaneLevel::avx512: return avx512();
        case LaneLevel::avx2: return avx2();
        default: return base();
    }
}

#define PLATFORM_LANE_INLINE inline __attribute__((always_inline))

template <class F>
PLATFORM_LANE_INLINE F splat(float v) {
    if constexpr (std::is_same_v<F, float>) return v;
    else return v - F{};  // a broadcast (x - 0 folds to x; 0 + x would not)
}

// Lane selection: cond ? a : b. Where the lanes are wider than the
// registers (AVX2), g++ lowers ?: and the comparison operators of float
// and integer lanes one element at a time, with branches: the ones here
// work in register-wide parts (bitwise operators, shifts and arithmetic
// are lowered well). Float comparisons are ordered (false where a lane is
// not a number), as the operators are.
PLATFORM_LANE_INLINE float select(bool cond, float a, float b) { return cond ? a : b; }
#if defined(__AVX__) && !(defined(__AVX512F__) && PLATFORM_LANE_COUNT == 16)
PLATFORM_LANE_INLINE FloatLanes select(IntLanes cond, FloatLanes a, FloatLanes b) {
    __m256 pa[sizeof(FloatLanes) / 32], pb[sizeof pa / sizeof pa[0]], pc[sizeof pa / sizeof pa[0]];
    std::memcpy(pa, &a, sizeof a);
    std::memcpy(pb, &b, sizeof b);
    std::memcpy(pc, &cond, sizeof cond);
    for (std::size_t i = 0; i < sizeof pa / sizeof pa[0]; ++i) pa[i] = _mm256_blendv_ps(pb[i], pa[i], pc[i]);
    std::memcpy(&a, pa, sizeof a);
    return a;
}
template <int kPredicate>
PLATFORM_LANE_INLINE IntLanes compareLanes(FloatLanes a, FloatLanes b) {
    __m256 pa[sizeof(FloatLanes) / 32], pb[sizeof pa / sizeof pa[0]];
    std::memcpy(pa, &a, sizeof a);
    std::memcpy(pb, &b, sizeof b);
    for (std::size_t i = 0; i < sizeof pa / sizeof pa[0]; ++i) pa[i] = _mm256_cmp_ps(pa[i], pb[i], kPredicate);
    IntLanes out;
    std::memcpy(&out, pa, sizeof out);
    return out;
}
PLATFORM_LANE_INLINE IntLanes lessThan(FloatLanes a, FloatLanes b) { return compareLanes<_CMP_LT_OQ>(a, b); }
PLATFORM_LANE_INLINE IntLanes lessEqual(FloatLanes a, FloatLanes b) { return compareLanes<_CMP_LE_OQ>(a, b); }
#if defined(__AVX2__)
template <bool kEqual>
PLATFORM_LANE_INLINE IntLanes compareIntLanes(IntLanes a, IntLanes b) {
    __m256i pa[sizeof(IntLanes) / 32], pb[sizeof pa / sizeof pa[0]];
    std::memcpy(pa, &a, sizeof a);
    std::memcpy(pb, &b, sizeof b);
    for (std::size_t i = 0; i < sizeof pa / sizeof pa[0]; ++i)
        pa[i] = kEqual ? _mm256_cmpeq_epi32(pa[i], pb[i]) : _mm256_cmpgt_epi32(pb[i], pa[i]);
    std::memcpy(&a, pa, sizeof a);
    return a;
}
PLATFORM_LANE_INLINE IntLanes lessThan(IntLanes a, IntLanes b) { return compareIntLanes<false>(a, b); }
PLATFORM_LANE_INLINE IntLanes equalLanes(IntLanes a, IntLanes b) { return compareIntLanes<true>(a, b); }
#define PLATFORM_LANE_INT_COMPARES 1
#endif
#else
PLATFORM_LANE_INLINE FloatLanes select(IntLanes cond, FloatLanes a, FloatLanes b) { return cond ? a : b; }
PLATFORM_LANE_INLINE IntLanes lessThan(FloatLanes a, FloatLanes b) { return a < b; }
PLATFORM_LANE_INLINE IntLanes lessEqual(FloatLanes a, FloatLanes b) { return a <= b; }
#endif
#if !defined(PLATFORM_LANE_INT_COMPARES)
PLATFORM_LANE_INLINE IntLanes lessThan(IntLanes a, IntLanes b) { return a < b; }
PLATFORM_LANE_INLINE IntLanes equalLanes(IntLanes a, IntLanes b) { return a == b; }
#endif
#undef PLATFORM_LANE_INT_COMPARES
// Integer lanes by their mask (all ones or zero a lane), bitwise at every level.
PLATFORM_LANE_INLINE IntLanes select(IntLanes cond, IntLanes a, IntLanes b) { return (a & cond) | (b & ~cond); }
PLATFORM_LANE_INLINE bool lessThan(float a, float b) { return a < b; }
PLATFORM_LANE_INLINE bool lessEqual(float a, float b) { return a <= b; }
template <class F>
PLATFORM_LANE_INLINE auto greaterThan(F a, F b) {
    return lessThan(b, a);
}
template <class F>
PLATFORM_LANE_INLINE auto greaterEqual(F a, F b) {
    return lessEqual(b, a);
}

PLATFORM_LANE_INLINE bool any(bool m) { return m; }
PLATFORM_LANE_INLINE bool any(IntLanes m) {
#if defined(__AVX512F__) && PLATFORM_LANE_COUNT == 16
    __m512i v = reinterpret_cast<__m512i>(m);
    return _mm512_test_epi32_mask(v, v) != 0;
#endif
#if defined(__AVX__)
    if constexpr (sizeof(IntLanes) % 32 == 0) {
        typedef float Chunk __attribute__((vector_size(32)));
        Chunk parts[sizeof(IntLanes) / 32];
        std::memcpy(parts, &m, sizeof m);
        int bits = 0;
        for (auto& p : parts) bits |= _mm256_movemask_ps(reinterpret_cast<__m256>(p));
        return bits != 0;
    }
#endif
#if defined(__SSE2__)
    typedef float Quarter __attribute__((vector_size(16)));
    Quarter parts[sizeof(IntLanes) / 16];
    std::memcpy(parts, &m, sizeof m);
    int bits = 0;
    for (auto& p : parts) bits |= _mm_movemask_ps(reinterpret_cast<__m128>(p));
    return bits != 0;
#else
    std::int32_t acc = 0;
    for (int i = 0; i < kLaneCount; ++i) acc |= m[i];
    return acc != 0;
#endif
}

// table[index[i]] in every lane i, the index taken modulo the lane count.
// g++ has one builtin for it; clang shuffles only by constant indices.
PLATFORM_LANE_INLINE FloatLanes permute(FloatLanes table, IntLanes index) {
#if !defined(__clang__)
    return __builtin_shuffle(table, index);
#elif defined(__AVX512F__) && PLATFORM_LANE_COUNT == 16
    return reinterpret_cast<FloatLanes>(
        _mm512_permutexvar_ps(reinterpret_cast<__m512i>(index & (kLaneCount - 1)), reinterpret_cast<__m512>(table)));
#elif defined(__AVX2__) && PLATFORM_LANE_COUNT == 8
    return reinterpret_cast<FloatLanes>(
        _mm256_permutevar8x32_ps(reinterpret_cast<__m256>(table), reinterpret_cast<__m256i>(index & (kLaneCount - 1))));
#else
    FloatLanes out;
    for (int i = 0; i < kLaneCount; ++i) out[i] = table[index[i] & (kLaneCount - 1)];
    return out;
#endif
}

PLATFORM_LANE_INLINE float vmin(float a, float b) { return a < b ? a : b; }
PLATFORM_LANE_INLINE float vmax(float a, float b) { return a > b ? a : b; }
// a < b ? a : b and a > b ? a : b, which are exactly the processor's min and max.
#define PLATFORM_LANE_CHUNKED(name, chunkType, op)                                      \
    PLATFORM_LANE_INLINE FloatLanes name(FloatLanes a, FloatLanes b) {                 \
        chunkType pa[sizeof(FloatLanes) / sizeof(chunkType)], pb[sizeof pa / sizeof pa[0]]; \
        std::memcpy(pa, &a, sizeof a);                                                  \
        std::memcpy(pb, &b, sizeof b);                                                  \
        for (std::size_t i = 0; i < sizeof pa / sizeof pa[0]; ++i) pa[i] = op(pa[i], pb[i]); \
        std::memcpy(&a, pa, sizeof a);                                                  \
        return a;                                                                       \
    }
#if defined(__AVX512F__) && PLATFORM_LANE_COUNT == 16
// g++ takes the builtins because its _mm512_ forms pass an undefined vector
// that its -Wuninitialized reports; clang lacks these three builtins, and its
// _mm512_ forms are clean.
#if defined(__clang__)
PLATFORM_LANE_INLINE FloatLanes vmin(FloatLanes a, FloatLanes b) {
    return reinterpret_cast<FloatLanes>(_mm512_min_ps(reinterpret_cast<__m512>(a), reinterpret_cast<__m512>(b)));
}
PLATFORM_LANE_INLINE FloatLanes vmax(FloatLanes a, FloatLanes b) {
    return reinterpret_cast<FloatLanes>(_mm512_max_ps(reinterpret_cast<__m512>(a), reinterpret_cast<__m512>(b)));
}
#else
PLATFORM_LANE_INLINE FloatLanes vmin(FloatLanes a, FloatLanes b) {
    auto va = reinterpret_cast<__v16sf>(a);
    return reinterpret_cast<FloatLanes>(
        __builtin_ia32_minps512_mask(va, reinterpret_cast<__v16sf>(b), va, static_cast<__mmask16>(-1), _MM_FROUND_CUR_DIRECTION));
}
PLATFORM_LANE_INLINE FloatLanes vmax(FloatLanes a, FloatLanes b) {
    auto va = reinterpret_cast<__v16sf>(a);
    return reinterpret_cast<FloatLanes>(
        __builtin_ia32_maxps512_mask(va, reinterpret_cast<__v16sf>(b), va, static_cast<__mmask16>(-1), _MM_FROUND_CUR_DIRECTION));
}
#endif
#elif defined(__AVX__)
PLATFORM_LANE_CHUNKED(vmin, __m256, _mm256_min_ps)
PLATFORM_LANE_CHUNKED(vmax, __m256, _mm256_max_ps)
#elif defined(__SSE2__)
PLATFORM_LANE_CHUNKED(vmin, __m128, _mm_min_ps)
PLATFORM_LANE_CHUNKED(vmax, __m128, _mm_max_ps)
#else
PLATFORM_LANE_INLINE FloatLanes vmin(FloatLanes a, FloatLanes b) { return a < b ? a : b; }
PLATFORM_LANE_INLINE FloatLanes vmax(FloatLanes a, FloatLanes b) { return a > b ? a : b; }
#endif
template <class F>
PLATFORM_LANE_INLINE F vclamp(F x, float lo, float hi) {
    return vmin(vmax(x, splat<F>(lo)), splat<F>(hi));
}
template <class F>
PLATFORM_LANE_INLINE F vclamp(F x, F lo, F hi) {
    return vmin(vmax(x, lo), hi);
}

PLATFORM_LANE_INLINE float vabs(float x) { return std::fabs(x); }
PLATFORM_LANE_INLINE FloatLanes vabs(FloatLanes x) {
    IntLanes bits;
    std::memcpy(&bits, &x, sizeof bits);
    bits &= 0x7fffffff;
    std::memcpy(&x, &bits, sizeof x);
    return x;
}

PLATFORM_LANE_INLINE float vfloor(float x) { return std::floor(x); }
PLATFORM_LANE_INLINE FloatLanes vfloor(FloatLanes x) {
#if defined(__AVX512F__) && PLATFORM_LANE_COUNT == 16
    auto v = reinterpret_cast<__v16sf>(x);
    return reinterpret_cast<FloatLanes>(__builtin_ia32_rndscaleps_mask(v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC, v,
                                                                       static_cast<__mmask16>(-1), _MM_FROUND_CUR_DIRECTION));
#elif defined(__AVX__)
    __m256 parts[sizeof(FloatLanes) / 32];
    std::memcpy(parts, &x, sizeof x);
    for (auto& p : parts) p = _mm256_floor_ps(p);
    std::memcpy(&x, parts, sizeof x);
    return x;
#else
    // Exact for |x| < 2^31, which covers every caller.
    FloatLanes t = __builtin_convertvector(__builtin_convertvector(x, IntLanes), FloatLanes);
    return t > x ? t - 1.0f : t;
#endif
}

template <class F>
PLATFORM_LANE_INLINE F fract(F x) {
    return x - vfloor(x);
}
template <class F>
PLATFORM_LANE_INLINE F mix(F a, F b, F t) {
    return a + (b - a) * t;
}
// With edges fixed per call the division becomes a multiplication by the
// reciprocal, as a shader compiler makes it (within an ulp of t).
template <class F>
PLATFORM_LANE_INLINE F smoothstep(float e0, float e1, F x) {
    const float k = 1.0f / (e1 - e0);
    F t = vclamp((x - e0) * k, 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}
template <class F>
PLATFORM_LANE_INLINE F smoothstep(F e0, F e1, F x) {
    F t = vclamp((x - e0) / (e1 - e0), splat<F>(0.0f), splat<F>(1.0f));
    return t * t * (3.0f - 2.0f * t);
}

// exp2 for all lanes: 2^round(x) by exponent bits times a degree-6 polynomial
// of the remainder; below -126 the result is 0, above 128 infinity.
// kWithin: every lane is known to lie in -126...128, where the clamp and the
// flush to 0 change nothing, so they are left out (the same values).
template <bool kWithin = false>
PLATFORM_LANE_INLINE FloatLanes vexp2(FloatLanes x) {
    if constexpr (!kWithin) x = vclamp(x, -127.0f, 128.0f);
#if defined(__AVX512F__) && PLATFORM_LANE_COUNT == 16
    auto vx = reinterpret_cast<__v16sf>(x);
    FloatLanes xi = reinterpret_cast<FloatLanes>(__builtin_ia32_rndscaleps_mask(
        vx, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC, vx, static_cast<__mmask16>(-1), _MM_FROUND_CUR_DIRECTION));
#else
    FloatLanes xi = vfloor(x + 0.5f);
#endif
    FloatLanes f = x - xi;  // -0.5 ... 0.5
    FloatLanes p = splat<FloatLanes>(1.535336188319500e-4f);
    p = p * f + 1.339887440266574e-3f;
    p = p * f + 9.618437357674640e-3f;
    p = p * f + 5.550332471162809e-2f;
    p = p * f + 2.402264791363012e-1f;
    p = p * f + 6.931472028550421e-1f;
    p = p * f + 1.0f;
#if defined(__AVX512F__) && PLATFORM_LANE_COUNT == 16
    // p x 2^xi in one step.
    auto vp = reinterpret_cast<__v16sf>(p);
    return reinterpret_cast<FloatLanes>(
        __builtin_ia32_scalefps512_mask(vp, reinterpret_cast<__v16sf>(xi), vp, static_cast<__mmask16>(-1), _MM_FROUND_CUR_DIRECTION));
#else
    IntLanes e = __builtin_convertvector(xi, IntLanes) + 127;
    IntLanes bits = e << 23;
    FloatLanes scale;
    std::memcpy(&scale, &bits, sizeof scale);
    FloatLanes r = p * scale;
    if constexpr (!kWithin) r = select(lessThan(xi, splat<FloatLanes>(-126.0f)), FloatLanes{}, r);
    return r;
#endif
}
PLATFORM_LANE_INLINE float vexp2(float x) { return std::exp2(x); }

// log2 of positive normal lanes (0 and below give a large negative number,
// which every caller selects away or feeds to exp2 as 0).
PLATFORM_LANE_INLINE FloatLanes vlog2(FloatLanes x) {
    x = vmax(x, splat<FloatLanes>(1.17549435e-38f));
#if defined(__AVX512F__) && PLATFORM_LANE_COUNT == 16
    // Exponent and mantissa (1 ... 2) in one instruction each.
    auto vx = reinterpret_cast<__v16sf>(x);
    FloatLanes ef = reinterpret_cast<FloatLanes>(
        __builtin_ia32_getexpps512_mask(vx, vx, static_cast<__mmask16>(-1), _MM_FROUND_CUR_DIRECTION));
    FloatLanes m = reinterpret_cast<FloatLanes>(
        __builtin_ia32_getmantps512_mask(vx, 0, vx, static_cast<__mmask16>(-1), _MM_FROUND_CUR_DIRECTION));
    IntLanes big = greaterThan(m, splat<FloatLanes>(1.41421356f));
    m = select(big, m * 0.5f, m);
    ef = select(big, ef + 1.0f, ef);
#else
    IntLanes bits;
    std::memcpy(&bits, &x, sizeof bits);
    IntLanes e = (bits >> 23) - 127;  // x is positive: no sign bit to clear
    IntLanes mbits = (bits & 0x007fffff) | 0x3f800000;
    FloatLanes m;
    std::memcpy(&m, &mbits, sizeof m);  // 1 ... 2
    IntLanes big = greaterThan(m, splat<FloatLanes>(1.41421356f));
    m = select(big, m * 0.5f, m);
    e = e - big;  // big is -1 where true
    FloatLanes ef = __builtin_convertvector(e, FloatLanes);
#endif
    FloatLanes f = m - 1.0f;  // -0.29 ... 0.41
    FloatLanes z = f * f;
    FloatLanes y = splat<FloatLanes>(7.0376836292e-2f);
    y = y * f - 1.1514610310e-1f;
    y = y * f + 1.1676998740e-1f;
    y = y * f - 1.2420140846e-1f;
    y = y * f + 1.4249322787e-1f;
    y = y * f - 1.6668057665e-1f;
    y = y * f + 2.0000714765e-1f;
    y = y * f - 2.4999993993e-1f;
    y = y * f + 3.3333331174e-1f;
    y = y * f * z;
    y = y - 0.5f * z;
    FloatLanes ln = f + y;  // natural log of m
    return ln * 1.44269504088896341f + ef;
}
PLATFORM_LANE_INLINE float vlog2(float x) { return std::log2(x); }

// exp2(log2(x) * y). Where log2 gives -126...128 for every lane (its bit
// form; the sixteen-lane AVX-512 form gives infinity for infinity), an
// exponent in 0...1 keeps the product there, and exp2 needs no clamp.
template <class F>
PLATFORM_LANE_INLINE F vexp2Log2(F x, float y) {
    if constexpr (std::is_same_v<F, float>) {
        return vexp2(vlog2(x) * y);
    } else {
#if !(defined(__AVX512F__) && PLATFORM_LANE_COUNT == 16)
        if (y > 0.0f && y <= 1.0f) {
            F product = vlog2(x) * y;
#if defined(__AVX__)
            // Rounded as the clamp leaves it: exp2's first sum is not fused with it.
            __m256 parts[sizeof(F) / 32];
            std::memcpy(parts, &product, sizeof product);
            for (auto& part : parts) __asm__("" : "+x"(part));
            std::memcpy(&product, parts, sizeof product);
#endif
            return vexp2<true>(product);
        }
#endif
        return vexp2(vlog2(x) * y);
    }
}
// x^y for x > 0; lanes with x <= 0 give 0.
template <class F>
PLATFORM_LANE_INLINE F vpow(F x, float y) {
    F r = vexp2Log2(x, y);
    return select(greaterThan(x, splat<F>(0.0f)), r, splat<F>(0.0f));
}
// x^y for callers whose lanes with x <= 0 are selected away anyway (those lanes hold garbage).
template <class F>
PLATFORM_LANE_INLINE F vpowPositive(F x, float y) {
    if constexpr (std::is_same_v<F, float>) return vpow(x, y);
    else return vexp2Log2(x, y);
}
// Correctly rounded square root of lanes >= 0.
PLATFORM_LANE_INLINE float vsqrt(float x) { return std::sqrt(x); }
PLATFORM_LANE_INLINE FloatLanes vsqrt(FloatLanes x) {
#if defined(__AVX512F__) && PLATFORM_LANE_COUNT == 16 && defined(__clang__)
    return reinterpret_cast<FloatLanes>(_mm512_sqrt_ps(reinterpret_cast<__m512>(x)));
#elif defined(__AVX512F__) && PLATFORM_LANE_COUNT == 16
    return reinterpret_cast<FloatLanes>(__builtin_ia32_sqrtps512_mask(
        reinterpret_cast<__v16sf>(x), reinterpret_cast<__v16sf>(x), static_cast<__mmask16>(-1), _MM_FROUND_CUR_DIRECTION));
#endif
#if defined(__AVX__)
    if constexpr (sizeof(FloatLanes) % 32 == 0) {
        typedef float Chunk __attribute__((vector_size(32)));
        Chunk parts[sizeof(FloatLanes) / 32];
        std::memcpy(parts, &x, sizeof x);
        for (auto& p : parts) p = reinterpret_cast<Chunk>(_mm256_sqrt_ps(reinterpret_cast<__m256>(p)));
        std::memcpy(&x, parts, sizeof x);
        return x;
    }
#endif
#if defined(__SSE2__)
    typedef float Quarter __attribute__((vector_size(16)));
    Quarter parts[sizeof(FloatLanes) / 16];
    std::memcpy(parts, &x, sizeof x);
    for (auto& p : parts) p = reinterpret_cast<Quarter>(_mm_sqrt_ps(reinterpret_cast<__m128>(p)));
    std::memcpy(&x, parts, sizeof x);
    return x;
#else
    return select(x > 0.0f, vexp2(vlog2(x) * 0.5f), splat<FloatLanes>(0.0f));
#endif
}

// The cube root of finite lanes >= 0, without a logarithm, an exponential
// or a division: three of Newton's steps towards x^(-1/3) from a guess made
// of the exponent bits (within 3.5%, so then within 1e-9), and x times its
// square. Within about 3e-7 relative of the true root, ten times nearer
// than the lanes' general power, at half its cost.
template <class F>
PLATFORM_LANE_INLINE F vcbrt(F x) {
    if constexpr (std::is_same_v<F, float>) {
        return std::cbrt(x);
    } else {
        using I = IntLanes;
        // Steps from 2^-100 at least, whose powers stay finite; the root of
        // anything below is below 1e-10, and 0's is 0 (x times r squared).
        const F from = vmax(x, splat<F>(0x1p-100f));
        I bits;
        std::memcpy(&bits, &from, sizeof bits);
        I guessBits = 0x54a2fa8c - __builtin_convertvector(__builtin_convertvector(bits, F) * (1.0f / 3.0f), I);
        F r;
        std::memcpy(&r, &guessBits, sizeof r);
        for (int step = 0; step < 3; ++step) {
            F t = 1.0f - from * (r * r * r);
            r = r + (r * t) * (1.0f / 3.0f);
        }
        return x * (r * r);
    }
}

PLATFORM_LANE_INLINE FloatLanes loadLanes(const float* p) {
    FloatLanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
PLATFORM_LANE_INLINE void storeLanes(float* p, FloatLanes v) { std::memcpy(p, &v, sizeof v); }

}  // namespace PLATFORM_LANE_ISA
}  // namespace platform::gpu
