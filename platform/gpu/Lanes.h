#pragma once
// The shading-language arithmetic of the CPU kernels: a float type of
// kLaneCount lanes and the usual helpers (min, max, clamp, mix, smoothstep,
// fract, floor, exp2, log2, pow, cbrt, select), each also for plain float, so
// per-pixel maths is written once as a template and runs one pixel per lane.
//
// The elementary functions are polynomial forms: exp2 and log2 within a few
// float ulps, pow within about 3e-6 relative, the precision of a GPU's fast
// maths (a thousandth of one 8-bit step).
// Kernels that process whole rows are compiled in several instruction-set
// variants (PLATFORM_KERNEL_CLONES) and the best one is chosen at load time.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace platform::gpu {

inline constexpr int kLaneCount = 16;
typedef float FloatLanes __attribute__((vector_size(kLaneCount * sizeof(float))));
typedef std::int32_t IntLanes __attribute__((vector_size(kLaneCount * sizeof(std::int32_t))));

#define PLATFORM_LANE_INLINE inline __attribute__((always_inline))
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__)
#define PLATFORM_KERNEL_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define PLATFORM_KERNEL_CLONES
#endif

template <class F>
PLATFORM_LANE_INLINE F splat(float v) {
    if constexpr (std::is_same_v<F, float>) return v;
    else return F{} + v;
}

// Lane selection: cond ? a : b.
PLATFORM_LANE_INLINE float select(bool cond, float a, float b) { return cond ? a : b; }
PLATFORM_LANE_INLINE FloatLanes select(IntLanes cond, FloatLanes a, FloatLanes b) { return cond ? a : b; }

PLATFORM_LANE_INLINE bool any(bool m) { return m; }
PLATFORM_LANE_INLINE bool any(IntLanes m) {
    std::int32_t acc = 0;
    for (int i = 0; i < kLaneCount; ++i) acc |= m[i];
    return acc != 0;
}

PLATFORM_LANE_INLINE float vmin(float a, float b) { return a < b ? a : b; }
PLATFORM_LANE_INLINE float vmax(float a, float b) { return a > b ? a : b; }
PLATFORM_LANE_INLINE FloatLanes vmin(FloatLanes a, FloatLanes b) { return a < b ? a : b; }
PLATFORM_LANE_INLINE FloatLanes vmax(FloatLanes a, FloatLanes b) { return a > b ? a : b; }
template <class F>
PLATFORM_LANE_INLINE F vclamp(F x, float lo, float hi) {
    return vmin(vmax(x, splat<F>(lo)), splat<F>(hi));
}
template <class F>
PLATFORM_LANE_INLINE F vclamp(F x, F lo, F hi) {
    return vmin(vmax(x, lo), hi);
}

PLATFORM_LANE_INLINE float vabs(float x) { return std::fabs(x); }
PLATFORM_LANE_INLINE FloatLanes vabs(FloatLanes x) { return x < 0 ? -x : x; }

PLATFORM_LANE_INLINE float vfloor(float x) { return std::floor(x); }
PLATFORM_LANE_INLINE FloatLanes vfloor(FloatLanes x) {
    FloatLanes t = __builtin_convertvector(__builtin_convertvector(x, IntLanes), FloatLanes);
    return t > x ? t - 1.0f : t;
}

template <class F>
PLATFORM_LANE_INLINE F fract(F x) {
    return x - vfloor(x);
}
template <class F>
PLATFORM_LANE_INLINE F mix(F a, F b, F t) {
    return a + (b - a) * t;
}
template <class F>
PLATFORM_LANE_INLINE F smoothstep(float e0, float e1, F x) {
    F t = vclamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}
template <class F>
PLATFORM_LANE_INLINE F smoothstep(F e0, F e1, F x) {
    F t = vclamp((x - e0) / (e1 - e0), splat<F>(0.0f), splat<F>(1.0f));
    return t * t * (3.0f - 2.0f * t);
}

// exp2 for all lanes: 2^round(x) by exponent bits times a degree-6 polynomial
// of the remainder; below -126 the result is 0, above 128 infinity.
PLATFORM_LANE_INLINE FloatLanes vexp2(FloatLanes x) {
    x = vclamp(x, -127.0f, 128.0f);
    FloatLanes xi = vfloor(x + 0.5f);
    FloatLanes f = x - xi;  // -0.5 ... 0.5
    FloatLanes p = splat<FloatLanes>(1.535336188319500e-4f);
    p = p * f + 1.339887440266574e-3f;
    p = p * f + 9.618437357674640e-3f;
    p = p * f + 5.550332471162809e-2f;
    p = p * f + 2.402264791363012e-1f;
    p = p * f + 6.931472028550421e-1f;
    p = p * f + 1.0f;
    IntLanes e = __builtin_convertvector(xi, IntLanes) + 127;
    IntLanes bits = e << 23;
    FloatLanes scale;
    std::memcpy(&scale, &bits, sizeof scale);
    FloatLanes r = p * scale;
    r = select(xi < -126.0f, FloatLanes{}, r);
    return r;
}
PLATFORM_LANE_INLINE float vexp2(float x) { return std::exp2(x); }

// log2 of positive normal lanes (0 and below give a large negative number,
// which every caller selects away or feeds to exp2 as 0).
PLATFORM_LANE_INLINE FloatLanes vlog2(FloatLanes x) {
    x = vmax(x, splat<FloatLanes>(1.17549435e-38f));
    IntLanes bits;
    std::memcpy(&bits, &x, sizeof bits);
    IntLanes e = ((bits >> 23) & 0xff) - 127;
    IntLanes mbits = (bits & 0x007fffff) | 0x3f800000;
    FloatLanes m;
    std::memcpy(&m, &mbits, sizeof m);  // 1 ... 2
    IntLanes big = m > 1.41421356f;
    m = select(big, m * 0.5f, m);
    e = e + (big & 1);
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
    return ln * 1.44269504088896341f + __builtin_convertvector(e, FloatLanes);
}
PLATFORM_LANE_INLINE float vlog2(float x) { return std::log2(x); }

// x^y for x > 0; lanes with x <= 0 give 0.
template <class F>
PLATFORM_LANE_INLINE F vpow(F x, float y) {
    F r = vexp2(vlog2(x) * y);
    return select(x > 0.0f, r, splat<F>(0.0f));
}
template <class F>
PLATFORM_LANE_INLINE F vsqrt(F x) {
    if constexpr (std::is_same_v<F, float>) return std::sqrt(x);
    else return vpow(x, 0.5f);
}
// Cube root of lanes >= 0.
template <class F>
PLATFORM_LANE_INLINE F vcbrt(F x) {
    if constexpr (std::is_same_v<F, float>) return std::cbrt(x);
    else return vpow(x, 1.0f / 3.0f);
}

PLATFORM_LANE_INLINE FloatLanes loadLanes(const float* p) {
    FloatLanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
PLATFORM_LANE_INLINE void storeLanes(float* p, FloatLanes v) { std::memcpy(p, &v, sizeof v); }

}  // namespace platform::gpu
