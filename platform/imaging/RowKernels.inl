// Included by one unit per instruction-set level, with ROW_KERNELS_GETTER set
// to that level's getter; everything else here is internal to the unit.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/gpu/Lanes.h"
#include "platform/imaging/RowKernels.h"

namespace platform::imaging {
namespace {

using namespace platform::gpu;

constexpr float kSRGBToP3[3][3] = {{0.8224621f, 0.1775380f, 0.0000000f},
                                   {0.0331941f, 0.9668058f, 0.0000000f},
                                   {0.0170827f, 0.0723974f, 0.9105199f}};

PLATFORM_LANE_INLINE FloatLanes encodeLanes(FloatLanes c) {
    return select(lessThan(c, splat<FloatLanes>(0.0031308f)), c * 12.92f, 1.055f * vpowPositive(c, 1.0f / 2.4f) - 0.055f);
}

// The byte a linear value c (already made straight and brought to the
// encoding's primaries) and alpha a give: the curve, then truncated from
// [0.5, 255.5] as a cast to a byte truncates.
PLATFORM_LANE_INLINE IntLanes encodedByte(FloatLanes c, FloatLanes a, SourceEncoding encoding) {
    if (encoding != SourceEncoding::linear) c = encodeLanes(vmax(c, FloatLanes{}));
    return __builtin_convertvector(vclamp(c, 0.0f, 1.0f) * a * 255.0f + 0.5f, IntLanes);
}

PLATFORM_LANE_INLINE IntLanes gatherInt(const std::int32_t* table, IntLanes index) {
    IntLanes r;
#if defined(__AVX512F__) && PLATFORM_LANE_COUNT == 16
    r = reinterpret_cast<IntLanes>(
        _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), static_cast<__mmask16>(-1), reinterpret_cast<__m512i>(index), table, 4));
#elif defined(__AVX2__)
    __m256i parts[sizeof(index) / 32], out[sizeof(index) / 32];
    std::memcpy(parts, &index, sizeof index);
    for (std::size_t i = 0; i < sizeof(index) / 32; ++i)
        out[i] = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), table, parts[i], _mm256_set1_epi32(-1), 4);
    std::memcpy(&r, out, sizeof r);
#else
    for (int k = 0; k < kLaneCount; ++k) r[k] = table[index[k]];
#endif
    return r;
}

// The curve's bytes of opaque values in [0, 1] by table, made once from the
// curve itself: the values' bit patterns in buckets of 2^15 (so that no
// bucket holds two steps of the byte), each entry the byte at the bucket's
// first value and, from bit 8, the offset in the bucket where it is one
// higher (2^15: nowhere). It is used only when every bucket has at most one
// step and each step's neighbourhood agrees with the curve value by value.
constexpr int kBucketBits = 15, kOpaqueOneBits = 0x3F800000;
constexpr int kBuckets = (kOpaqueOneBits >> kBucketBits) + 1;
struct ByteTable {
    std::vector<std::int32_t> entries;
    bool usable = false;
};
// The curve's bytes of values given by their bit patterns.
void curveBytes(const std::int32_t* bits, int n, std::int32_t* bytes) {
    static volatile float opaque = 1.0f;  // alpha as a row gives it, not a constant folded into the curve
    const FloatLanes a = splat<FloatLanes>(opaque);
    for (int i = 0; i < n; i += kLaneCount) {
        IntLanes b = {};
        for (int k = 0; k < kLaneCount; ++k) b[k] = bits[std::min(i + k, n - 1)];
        FloatLanes c;
        std::memcpy(&c, &b, sizeof c);
        const IntLanes out = encodedByte(c, a, SourceEncoding::sRGB);
        for (int k = 0; k < kLaneCount && i + k < n; ++k) bytes[i + k] = out[k];
    }
}
ByteTable makeByteTable() {
    ByteTable t;
    t.entries.resize(kBuckets);
    std::vector<std::int32_t> lo(kBuckets), hi(kBuckets), low(kBuckets), high(kBuckets), mid(kBuckets), at(kBuckets);
    for (int b = 0; b < kBuckets; ++b) {
        lo[b] = b << kBucketBits;
        hi[b] = std::min(lo[b] + (1 << kBucketBits) - 1, kOpaqueOneBits);
    }
    curveBytes(lo.data(), kBuckets, low.data());
    curveBytes(hi.data(), kBuckets, high.data());
    for (int b = 0; b < kBuckets; ++b)
        if (high[b] - low[b] > 1 || high[b] < low[b]) return t;
    // The first value of each bucket whose byte is the higher one: hi[b] holds it.
    for (int step = 0; step < kBucketBits; ++step) {
        for (int b = 0; b < kBuckets; ++b) mid[b] = lo[b] + (hi[b] - lo[b]) / 2;
        curveBytes(mid.data(), kBuckets, at.data());
        for (int b = 0; b < kBuckets; ++b) {
            if (high[b] == low[b]) continue;
            if (at[b] == low[b]) lo[b] = mid[b];
            else hi[b] = mid[b];
        }
    }
    // Each step's neighbourhood, value by value.
    constexpr int kNear = 256;
    std::vector<std::int32_t> near(2 * kNear), bytes(2 * kNear);
    for (int b = 0; b < kBuckets; ++b) {
        const int first = b << kBucketBits, last = std::min(first + (1 << kBucketBits) - 1, kOpaqueOneBits);
        const int offset = high[b] == low[b] ? 1 << kBucketBits : hi[b] - first;
        t.entries[b] = low[b] | offset << 8;
        if (high[b] == low[b]) continue;
        for (int k = 0; k < 2 * kNear; ++k) near[k] = std::clamp(hi[b] - kNear + k, first, last);
        curveBytes(near.data(), 2 * kNear, bytes.data());
        for (int k = 0; k < 2 * kNear; ++k)
            if (bytes[k] != low[b] + (near[k] >= hi[b] ? 1 : 0)) return t;
    }
    t.usable = true;
    return t;
}

void encodeBGRA8(PixelSpan in, int n, SourceEncoding encoding, std::uint8_t* px) {
    static const ByteTable table = makeByteTable();
    const bool tabled = table.usable && encoding != SourceEncoding::linear;
    const IntLanes lowest = IntLanes{} - 1, highest = IntLanes{} + (kOpaqueOneBits + 1);
    for (int i0 = 0; i0 < n; i0 += kLaneCount) {
        FloatLanes a = vclamp(loadLanes(in.a + i0), 0.0f, 1.0f);
        FloatLanes inv = select(lessThan(FloatLanes{}, a), 1.0f / a, FloatLanes{});
        FloatLanes r = loadLanes(in.r + i0) * inv, g = loadLanes(in.g + i0) * inv, b = loadLanes(in.b + i0) * inv;
        if (encoding == SourceEncoding::displayP3) {
            FloatLanes rr = kSRGBToP3[0][0] * r + kSRGBToP3[0][1] * g + kSRGBToP3[0][2] * b;
            FloatLanes gg = kSRGBToP3[1][0] * r + kSRGBToP3[1][1] * g + kSRGBToP3[1][2] * b;
            FloatLanes bb = kSRGBToP3[2][0] * r + kSRGBToP3[2][1] * g + kSRGBToP3[2][2] * b;
            r = rr;
            g = gg;
            b = bb;
        }
        IntLanes packed;
        IntLanes rb, gb, bb;
        std::memcpy(&rb, &r, sizeof rb);
        std::memcpy(&gb, &g, sizeof gb);
        std::memcpy(&bb, &b, sizeof bb);
        // Opaque lanes whose values lie in [0, 1] (no sign bit, not past 1.0) by table.
        const IntLanes inside = lessThan(lowest, rb) & lessThan(rb, highest) & lessThan(lowest, gb) & lessThan(gb, highest) &
                                lessThan(lowest, bb) & lessThan(bb, highest);
        if (tabled && !any(~(inside & lessEqual(splat<FloatLanes>(1.0f), a)))) {
            const std::int32_t* entries = table.entries.data();
            auto byte = [entries](IntLanes bits) {
                const IntLanes e = gatherInt(entries, bits >> kBucketBits);
                return (e & 0xff) + lessThan(bits & ((1 << kBucketBits) - 1), e >> 8) + 1;  // the mask: -1 below the step
            };
            packed = byte(bb) | byte(gb) << 8 | byte(rb) << 16 | (IntLanes{} + static_cast<std::int32_t>(0xFF000000u));
        } else {
            packed = encodedByte(b, a, encoding) | encodedByte(g, a, encoding) << 8 | encodedByte(r, a, encoding) << 16 |
                     __builtin_convertvector(a * 255.0f + 0.5f, IntLanes) << 24;
        }
        // A whole group as one store; only the row's last one may be shorter.
        if (n - i0 >= kLaneCount) std::memcpy(px + 4 * i0, &packed, sizeof packed);
        else std::memcpy(px + 4 * i0, &packed, 4 * static_cast<std::size_t>(n - i0));
    }
}

PLATFORM_LANE_INLINE FloatLanes lookUp(const float* table, IntLanes index) {
#if defined(__AVX512F__) && PLATFORM_LANE_COUNT == 16
    return reinterpret_cast<FloatLanes>(
        _mm512_mask_i32gather_ps(_mm512_setzero_ps(), static_cast<__mmask16>(-1), reinterpret_cast<__m512i>(index), table, 4));
#elif defined(__AVX2__)
    __m256i parts[sizeof(index) / 32];
    __m256 out[sizeof(index) / 32];
    std::memcpy(parts, &index, sizeof index);
    for (std::size_t i = 0; i < sizeof(index) / 32; ++i) out[i] = _mm256_i32gather_ps(table, parts[i], 4);
    FloatLanes r;
    std::memcpy(&r, out, sizeof r);
    return r;
#else
    FloatLanes r;
    for (int k = 0; k < kLaneCount; ++k) r[k] = table[index[k]];
    return r;
#endif
}

void decodeBGRA8(const std::uint8_t* px, int n, SourceEncoding encoding, PixelSpan out, const float* table, ScalarDecodeRow scalar) {
    int i0 = 0;
    if (encoding != SourceEncoding::linear) {
        for (; i0 + kLaneCount <= n; i0 += kLaneCount) {
            IntLanes texels;
            std::memcpy(&texels, px + 4 * i0, sizeof texels);
            if (any(((texels >> 24) & 0xff) != 255)) {
                scalar(px + 4 * i0, kLaneCount, encoding, PixelSpan{out.r + i0, out.g + i0, out.b + i0, out.a + i0});
                continue;
            }
            FloatLanes r = lookUp(table, (texels >> 16) & 0xff), g = lookUp(table, (texels >> 8) & 0xff), b = lookUp(table, texels & 0xff);
            if (encoding == SourceEncoding::displayP3) {
                FloatLanes rr = kP3ToSRGB[0][0] * r + kP3ToSRGB[0][1] * g + kP3ToSRGB[0][2] * b;
                FloatLanes gg = kP3ToSRGB[1][0] * r + kP3ToSRGB[1][1] * g + kP3ToSRGB[1][2] * b;
                FloatLanes bb = kP3ToSRGB[2][0] * r + kP3ToSRGB[2][1] * g + kP3ToSRGB[2][2] * b;
                r = rr;
                g = gg;
                b = bb;
            }
            storeLanes(out.r + i0, r);
            storeLanes(out.g + i0, g);
            storeLanes(out.b + i0, b);
            storeLanes(out.a + i0, splat<FloatLanes>(1.0f));
        }
    }
    if (i0 < n) scalar(px + 4 * i0, n - i0, encoding, PixelSpan{out.r + i0, out.g + i0, out.b + i0, out.a + i0});
}

void colourControls(PixelSpan in, PixelSpan out, int count, float saturation, float brightness, float contrast) {
    bool simple = brightness == 0 && contrast == 1;
    for (int i = 0; i < count; i += kLaneCount) {
        FloatLanes r = loadLanes(in.r + i), g = loadLanes(in.g + i), b = loadLanes(in.b + i), a = loadLanes(in.a + i);
        if (!simple) {
            FloatLanes inv = select(a > FloatLanes{}, 1.0f / a, FloatLanes{});
            r *= inv;
            g *= inv;
            b *= inv;
        }
        // Mixing premultiplied values with their luminance equals mixing the
        // straight colour: both are linear in the colour.
        FloatLanes y = 0.2126f * r + 0.7152f * g + 0.0722f * b;
        r = y + (r - y) * saturation;
        g = y + (g - y) * saturation;
        b = y + (b - y) * saturation;
        if (!simple) {
            r = ((r + brightness) - 0.5f) * contrast + 0.5f;
            g = ((g + brightness) - 0.5f) * contrast + 0.5f;
            b = ((b + brightness) - 0.5f) * contrast + 0.5f;
            r *= a;
            g *= a;
            b *= a;
        }
        storeLanes(out.r + i, r);
        storeLanes(out.g + i, g);
        storeLanes(out.b + i, b);
        storeLanes(out.a + i, a);
    }
}

// The value as it is, kept from being fused with the sum it goes into (the
// scalar loop this replaces rounds the product first).
PLATFORM_LANE_INLINE FloatLanes rounded(FloatLanes v) {
#if defined(__AVX512F__) && PLATFORM_LANE_COUNT == 16
    __asm__("" : "+v"(v));
#elif defined(__AVX__) && PLATFORM_LANE_COUNT == 8
    __asm__("" : "+x"(v));
#endif
    return v;
}

void overColour(float* rgba, int n, const float* colour) {
    constexpr int kTexels = kLaneCount / 4;
    FloatLanes c;
    IntLanes alpha;
    for (int k = 0; k < kLaneCount; ++k) {
        c[k] = colour[k % 4];
        alpha[k] = k / 4 * 4 + 3;
    }
    auto blend = [&](FloatLanes t) { return t + rounded(c * (1.0f - permute(t, alpha))); };
    int i = 0;
    for (; i + kTexels <= n; i += kTexels) storeLanes(rgba + 4 * i, blend(loadLanes(rgba + 4 * i)));
    if (i < n) {
        FloatLanes t{};
        const std::size_t bytes = 4 * sizeof(float) * static_cast<std::size_t>(n - i);
        std::memcpy(&t, rgba + 4 * i, bytes);
        t = blend(t);
        std::memcpy(rgba + 4 * i, &t, bytes);
    }
}

// Planes and 4 floats a pixel, both ways: a 4 x 4 transpose within each 16
// bytes of a register, as many pixels side by side as a register holds.
#if defined(__AVX512F__)
constexpr int kTransposeLanes = 16;
#elif defined(__AVX2__)
constexpr int kTransposeLanes = 8;
#else
constexpr int kTransposeLanes = 4;
#endif
using TransposeLanes = float __attribute__((vector_size(4 * kTransposeLanes)));
using PixelFloats = float __attribute__((vector_size(16)));
constexpr int kTransposeBlocks = kTransposeLanes / 4;
using TransposeIndices = std::make_index_sequence<kTransposeLanes>;

// Within each 16 bytes: a0 b0 a1 b1 (low) or a2 b2 a3 b3 (high).
template <std::size_t... I>
PLATFORM_LANE_INLINE TransposeLanes pairsLow(TransposeLanes a, TransposeLanes b, std::index_sequence<I...>) {
    return __builtin_shufflevector(a, b, (I / 4 * 4 + I % 4 / 2 + I % 2 * kTransposeLanes)...);
}
template <std::size_t... I>
PLATFORM_LANE_INLINE TransposeLanes pairsHigh(TransposeLanes a, TransposeLanes b, std::index_sequence<I...>) {
    return __builtin_shufflevector(a, b, (I / 4 * 4 + 2 + I % 4 / 2 + I % 2 * kTransposeLanes)...);
}
// Within each 16 bytes: a0 a1 b0 b1 (low) or a2 a3 b2 b3 (high).
template <std::size_t... I>
PLATFORM_LANE_INLINE TransposeLanes halvesLow(TransposeLanes a, TransposeLanes b, std::index_sequence<I...>) {
    return __builtin_shufflevector(a, b, (I / 4 * 4 + I % 2 + I % 4 / 2 * kTransposeLanes)...);
}
template <std::size_t... I>
PLATFORM_LANE_INLINE TransposeLanes halvesHigh(TransposeLanes a, TransposeLanes b, std::index_sequence<I...>) {
    return __builtin_shufflevector(a, b, (I / 4 * 4 + 2 + I % 2 + I % 4 / 2 * kTransposeLanes)...);
}
// Transposes each 16 bytes of the four registers (its own inverse).
PLATFORM_LANE_INLINE void transposeBlocks(TransposeLanes& v0, TransposeLanes& v1, TransposeLanes& v2, TransposeLanes& v3) {
    constexpr TransposeIndices I{};
    const TransposeLanes t0 = pairsLow(v0, v1, I), t1 = pairsLow(v2, v3, I);
    const TransposeLanes t2 = pairsHigh(v0, v1, I), t3 = pairsHigh(v2, v3, I);
    v0 = halvesLow(t0, t1, I), v1 = halvesHigh(t0, t1, I), v2 = halvesLow(t2, t3, I), v3 = halvesHigh(t2, t3, I);
}
template <int kBlock>
PLATFORM_LANE_INLINE PixelFloats blockOf(TransposeLanes v) {
    return __builtin_shufflevector(v, v, 4 * kBlock, 4 * kBlock + 1, 4 * kBlock + 2, 4 * kBlock + 3);
}
// Block j of v to memory; the blocks past the first straight from the
// register (an extract into memory takes no shuffle).
template <bool kStream, int kBlock>
PLATFORM_LANE_INLINE void storeBlock(float* at, TransposeLanes v) {
    if constexpr (kStream) {
        _mm_stream_ps(at, (__m128)blockOf<kBlock>(v));
    } else if constexpr (kBlock == 0) {
        const PixelFloats pixel = blockOf<0>(v);
        std::memcpy(at, &pixel, sizeof pixel);
    } else {
#if defined(__AVX512F__)
        // The masked form with every lane set: the plain one starts from an
        // undefined register, which the compiler warns of.
        _mm_storeu_ps(at, _mm512_mask_extractf32x4_ps(_mm_setzero_ps(), 0xff, (__m512)v, kBlock));
#elif defined(__AVX2__)
        _mm_storeu_ps(at, _mm256_extractf128_ps((__m256)v, kBlock));
#endif
    }
}
// After the transpose, block j of v_k is the pixel 4 j + k of the group.
template <bool kStream, std::size_t... J>
PLATFORM_LANE_INLINE void storeBlocks(float* rgba, TransposeLanes v0, TransposeLanes v1, TransposeLanes v2, TransposeLanes v3,
                                      std::index_sequence<J...>) {
    ((storeBlock<kStream, J>(rgba + 16 * J, v0), storeBlock<kStream, J>(rgba + 16 * J + 4, v1),
      storeBlock<kStream, J>(rgba + 16 * J + 8, v2), storeBlock<kStream, J>(rgba + 16 * J + 12, v3)),
     ...);
}
PLATFORM_LANE_INLINE TransposeLanes loadPlane(const float* p) {
    TransposeLanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <bool kStream>
PLATFORM_LANE_INLINE void interleaveRow(PixelSpan in, int n, float* rgba) {
    // The planes held apart from the output, which the compiler cannot tell.
    const float *const inR = in.r, *const inG = in.g, *const inB = in.b, *const inA = in.a;
    int i = 0;
    for (; i + kTransposeLanes <= n; i += kTransposeLanes) {
        TransposeLanes v0 = loadPlane(inR + i), v1 = loadPlane(inG + i), v2 = loadPlane(inB + i), v3 = loadPlane(inA + i);
        transposeBlocks(v0, v1, v2, v3);
        storeBlocks<kStream>(rgba + 4 * i, v0, v1, v2, v3, std::make_index_sequence<kTransposeBlocks>{});
    }
    for (; i < n; ++i) {
        rgba[4 * i] = inR[i];
        rgba[4 * i + 1] = inG[i];
        rgba[4 * i + 2] = inB[i];
        rgba[4 * i + 3] = inA[i];
    }
}
void interleave(PixelSpan in, int n, float* rgba) { interleaveRow<false>(in, n, rgba); }
void interleaveStreaming(PixelSpan in, int n, float* rgba) {
    interleaveRow<true>(in, n, rgba);
    _mm_sfence();
}

// How far ahead a copy out of a store asks for its row, into the
// second-level cache: a page ahead, past where the processor's own prefetch
// stops at each page.
constexpr int kPrefetchBytes = 4096;

// The pixels p, p + 4, p + 8, ... (4 pixels apart), block j each: the
// blocks past the first inserted straight from memory.
PLATFORM_LANE_INLINE TransposeLanes loadBlocks(const float* p) {
#if defined(__AVX512F__)
    __m512 v = _mm512_castps128_ps512(_mm_loadu_ps(p));
    v = _mm512_insertf32x4(v, _mm_loadu_ps(p + 16), 1);
    v = _mm512_insertf32x4(v, _mm_loadu_ps(p + 32), 2);
    return (TransposeLanes)_mm512_insertf32x4(v, _mm_loadu_ps(p + 48), 3);
#elif defined(__AVX2__)
    return (TransposeLanes)_mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(p)), _mm_loadu_ps(p + 16), 1);
#else
    return (TransposeLanes)_mm_loadu_ps(p);
#endif
}
template <bool kAlpha>
PLATFORM_LANE_INLINE void deinterleaveRow(const float* rgba, int n, PixelSpan out) {
    float *const outR = out.r, *const outG = out.g, *const outB = out.b, *const outA = out.a;
    const float* p = rgba;
    int i = 0;
    for (; i + kTransposeLanes <= n; i += kTransposeLanes, p += 4 * kTransposeLanes) {
        for (int b = 0; b < 4 * kTransposeLanes; b += 16) _mm_prefetch(reinterpret_cast<const char*>(p + b) + kPrefetchBytes, _MM_HINT_T1);
        TransposeLanes v0 = loadBlocks(p), v1 = loadBlocks(p + 4), v2 = loadBlocks(p + 8), v3 = loadBlocks(p + 12);
        transposeBlocks(v0, v1, v2, v3);
        std::memcpy(outR + i, &v0, sizeof v0);
        std::memcpy(outG + i, &v1, sizeof v1);
        std::memcpy(outB + i, &v2, sizeof v2);
        if constexpr (kAlpha) std::memcpy(outA + i, &v3, sizeof v3);
    }
    for (; i < n; ++i, p += 4) {
        outR[i] = p[0];
        outG[i] = p[1];
        outB[i] = p[2];
        if constexpr (kAlpha) outA[i] = p[3];
    }
}
void deinterleave(const float* rgba, int n, PixelSpan out) {
    if (out.a) deinterleaveRow<true>(rgba, n, out);
    else deinterleaveRow<false>(rgba, n, out);
}

// Half floats, a lane each, by integer steps: the processor's conversion
// to halves rounds ties to even, and its conversion from them quiets
// signalling values, where halfToFloat and floatToHalf keep the bits.
using HalfLanes = std::uint16_t __attribute__((vector_size(kLaneCount * sizeof(std::uint16_t))));

PLATFORM_LANE_INLINE FloatLanes floatsOfHalves(HalfLanes halves) {
    const IntLanes h = __builtin_convertvector(halves, IntLanes);
    const IntLanes magnitude = h & 0x7fff, sign = (IntLanes{} - (h >> 15)) & INT32_MIN;
    // Normal halves move their exponent into the float's range; infinities
    // and the rest (exponent 31) move it to 255, mantissa kept.
    const IntLanes normal = (magnitude << 13) + (112 << 23);
    const IntLanes special = normal + (112 << 23);
    // Zeros and subnormals are their mantissa times 2^-24, exactly.
    const FloatLanes tiny = __builtin_convertvector(magnitude, FloatLanes) * 0x1p-24f;
    IntLanes tinyBits;
    std::memcpy(&tinyBits, &tiny, sizeof tinyBits);
    const IntLanes bits = select(lessThan(magnitude, IntLanes{} + 0x400), tinyBits,
                                 select(lessThan(magnitude, IntLanes{} + 0x7c00), normal, special));
    FloatLanes out;
    const IntLanes signedBits = bits | sign;
    std::memcpy(&out, &signedBits, sizeof out);
    return out;
}

PLATFORM_LANE_INLINE HalfLanes halvesOfFloats(FloatLanes f) {
    IntLanes bits;
    std::memcpy(&bits, &f, sizeof bits);
    const IntLanes sign = (bits >> 16) & 0x8000, exponent = (bits >> 23) & 0xff, mantissa = bits & 0x7fffff;
    // Exponents 113...142: the half's own, the mantissa's dropped bits
    // rounded up from one half (a carry may reach the exponent, up to infinity).
    const IntLanes normal = ((bits & 0x7fffffff) >> 13) - (112 << 10) + ((bits >> 12) & 1);
    // 102...112: the mantissa with its leading one shifted down 14...24
    // places, rounded the same way.
    const IntLanes full = mantissa | 0x800000;
    IntLanes shift = (IntLanes{} + 126) - exponent;
    shift = select(lessThan(shift, IntLanes{} + 14), IntLanes{} + 14, select(lessThan(IntLanes{} + 24, shift), IntLanes{} + 24, shift));
    const IntLanes subnormal = (full >> shift) + ((full >> (shift - 1)) & 1);
    // 143 and above: infinity; 255 with a mantissa: the quiet value.
    const IntLanes notNumber = ~equalLanes(mantissa, IntLanes{}) & equalLanes(exponent, IntLanes{} + 255);
    const IntLanes overflow = (IntLanes{} + 0x7c00) | (notNumber & 0x200);
    IntLanes h = select(lessThan(exponent, IntLanes{} + 102), IntLanes{}, subnormal);
    h = select(lessThan(exponent, IntLanes{} + 113), h, normal);
    h = select(lessThan(exponent, IntLanes{} + 143), h, overflow);
    return __builtin_convertvector(h | sign, HalfLanes);
}

void halvesToFloats(const std::uint16_t* halves, int count, float* floats) {
    int i = 0;
    for (; i + kLaneCount <= count; i += kLaneCount) {
        HalfLanes h;
        std::memcpy(&h, halves + i, sizeof h);
        const FloatLanes f = floatsOfHalves(h);
        std::memcpy(floats + i, &f, sizeof f);
    }
    if (i < count) {
        HalfLanes h{};
        std::memcpy(&h, halves + i, sizeof(std::uint16_t) * static_cast<std::size_t>(count - i));
        const FloatLanes f = floatsOfHalves(h);
        std::memcpy(floats + i, &f, sizeof(float) * static_cast<std::size_t>(count - i));
    }
}

void floatsToHalves(const float* floats, int count, std::uint16_t* halves) {
    int i = 0;
    for (; i + kLaneCount <= count; i += kLaneCount) {
        FloatLanes f;
        std::memcpy(&f, floats + i, sizeof f);
        const HalfLanes h = halvesOfFloats(f);
        std::memcpy(halves + i, &h, sizeof h);
    }
    if (i < count) {
        FloatLanes f{};
        std::memcpy(&f, floats + i, sizeof(float) * static_cast<std::size_t>(count - i));
        const HalfLanes h = halvesOfFloats(f);
        std::memcpy(halves + i, &h, sizeof(std::uint16_t) * static_cast<std::size_t>(count - i));
    }
}

// Bilinear mixes. Every product goes through rounded(): the plain loop they
// stand for is built without fused multiply-adds.
PLATFORM_LANE_INLINE FloatLanes mixedAcross(FloatLanes p, FloatLanes q, FloatLanes w) { return p + rounded((q - p) * w); }

using LaneIndices = std::make_index_sequence<kLaneCount>;
// The even (kOdd: odd) lanes of p then q, gathered within each 16 bytes:
// block j holds lanes 4 j and 4 j + 2 (+ kOdd) of p then of q, pixels 2 j
// and 2 j + 1 of each half of the group. pixelOrder() puts them in order;
// lane-wise maths in between keeps the order, so the gathering across
// blocks is done once.
template <int kOdd, std::size_t... I>
PLATFORM_LANE_INLINE FloatLanes pairedLanes(FloatLanes p, FloatLanes q, std::index_sequence<I...>) {
    return __builtin_shufflevector(p, q, ((I % 4 >= 2 ? kLaneCount : 0) + 4 * (I / 4) + 2 * (I % 2) + kOdd)...);
}
template <std::size_t... I>
PLATFORM_LANE_INLINE FloatLanes pixelOrder(FloatLanes v, std::index_sequence<I...>) {
    return __builtin_shufflevector(v, v, (I < kLaneCount / 2 ? 4 * (I / 2) + I % 2 : 4 * ((I - kLaneCount / 2) / 2) + 2 + I % 2)...);
}
// p0 q0 p1 q1 ... from the lower (or upper) halves of p and q.
template <std::size_t... I>
PLATFORM_LANE_INLINE FloatLanes alternateLow(FloatLanes p, FloatLanes q, std::index_sequence<I...>) {
    return __builtin_shufflevector(p, q, (I / 2 + I % 2 * kLaneCount)...);
}
template <std::size_t... I>
PLATFORM_LANE_INLINE FloatLanes alternateHigh(FloatLanes p, FloatLanes q, std::index_sequence<I...>) {
    return __builtin_shufflevector(p, q, (kLaneCount / 2 + I / 2 + I % 2 * kLaneCount)...);
}

// Lane d[k] of first then second (d[k] < 2 kLaneCount).
PLATFORM_LANE_INLINE FloatLanes pickLanes(FloatLanes first, FloatLanes second, IntLanes d) {
#if defined(__AVX512F__) && PLATFORM_LANE_COUNT == 16
    return reinterpret_cast<FloatLanes>(
        _mm512_permutex2var_ps(reinterpret_cast<__m512>(first), reinterpret_cast<__m512i>(d), reinterpret_cast<__m512>(second)));
#elif defined(__AVX2__) && PLATFORM_LANE_COUNT == 8
    const __m256i at = reinterpret_cast<__m256i>(d);
    const __m256 low = _mm256_permutevar8x32_ps(reinterpret_cast<__m256>(first), at);
    const __m256 high = _mm256_permutevar8x32_ps(reinterpret_cast<__m256>(second), at);
    return reinterpret_cast<FloatLanes>(_mm256_blendv_ps(low, high, _mm256_castsi256_ps(_mm256_slli_epi32(at, 28))));
#else
    FloatLanes r;
    for (int k = 0; k < kLaneCount; ++k) r[k] = d[k] < kLaneCount ? first[d[k]] : second[d[k] - kLaneCount];
    return r;
#endif
}

// One plane of the mixes; without kTwoRows the bottom is the top. The rows
// hold column `base` first.
template <bool kTwoRows>
PLATFORM_LANE_INLINE void bilinearPlane(const float* a, const float* b, float* out, FloatLanes wy, const BilinearColumns& across, int n,
                                        int base) {
    const int* const column = across.column;
    const float* const weight = across.weight;
    // top and bottom to the output.
    auto down = [wy](FloatLanes top, FloatLanes bottom) { return top + rounded((bottom - top) * wy); };
    auto mixed = [&](auto fetch, FloatLanes w) {
        FloatLanes p, q;
        fetch(a, p, q);
        const FloatLanes top = mixedAcross(p, q, w);
        if constexpr (kTwoRows) {
            fetch(b, p, q);
            return down(top, mixedAcross(p, q, w));
        } else {
            return down(top, top);
        }
    };
    int i = 0;
    switch (across.shape) {
        case BilinearColumns::Shape::unitStep: {
            const FloatLanes w = splat<FloatLanes>(weight[0]);
            const int c = column[0] - base;
            for (; i + kLaneCount <= n; i += kLaneCount)
                storeLanes(out + i, mixed([&](const float* row, FloatLanes& p, FloatLanes& q) {
                    p = loadLanes(row + c + i);
                    q = loadLanes(row + c + i + 1);
                }, w));
            break;
        }
        case BilinearColumns::Shape::doubleStep: {
            const FloatLanes w = splat<FloatLanes>(weight[0]);
            const int c = column[0] - base;
            for (; i + kLaneCount <= n; i += kLaneCount)
                storeLanes(out + i, pixelOrder(mixed([&](const float* row, FloatLanes& p, FloatLanes& q) {
                    const FloatLanes lo = loadLanes(row + c + 2 * i), hi = loadLanes(row + c + 2 * i + kLaneCount);
                    p = pairedLanes<0>(lo, hi, LaneIndices{});
                    q = pairedLanes<1>(lo, hi, LaneIndices{});
                }, w), LaneIndices{}));
            break;
        }
        case BilinearColumns::Shape::halfStep: {
            const FloatLanes w0 = splat<FloatLanes>(weight[0]), w1 = splat<FloatLanes>(weight[1]);
            const int c0 = column[0] - base, c1 = column[1] - base;
            for (; i + 2 * kLaneCount <= n; i += 2 * kLaneCount) {
                const int m = i / 2;
                const FloatLanes even = mixed([&](const float* row, FloatLanes& p, FloatLanes& q) {
                    p = loadLanes(row + c0 + m);
                    q = loadLanes(row + c0 + m + 1);
                }, w0);
                const FloatLanes odd = mixed([&](const float* row, FloatLanes& p, FloatLanes& q) {
                    p = loadLanes(row + c1 + m);
                    q = loadLanes(row + c1 + m + 1);
                }, w1);
                storeLanes(out + i, alternateLow(even, odd, LaneIndices{}));
                storeLanes(out + i + kLaneCount, alternateHigh(even, odd, LaneIndices{}));
            }
            break;
        }
        case BilinearColumns::Shape::general: {
            const int end = column[n - 1] - base + 1;  // the last column read
            for (; i + kLaneCount <= n; i += kLaneCount) {
                IntLanes c;
                std::memcpy(&c, column + i, sizeof c);
                c -= base;
                const FloatLanes w = loadLanes(weight + i);
                const int lo = column[i] - base;
                // Within one group of lanes from the first column (a scale up)
                // or two (from a halving up): picked from those, else gathered.
                const int spread = column[i + kLaneCount - 1] - base + 1 - lo;
                if (spread < kLaneCount && lo + kLaneCount - 1 <= end) {
                    const IntLanes d = c - lo;
                    storeLanes(out + i, mixed([&](const float* row, FloatLanes& p, FloatLanes& q) {
                        const FloatLanes from = loadLanes(row + lo);
                        p = permute(from, d);
                        q = permute(from, d + 1);
                    }, w));
                } else if (spread < 2 * kLaneCount && lo + 2 * kLaneCount - 1 <= end) {
                    const IntLanes d = c - lo;
                    storeLanes(out + i, mixed([&](const float* row, FloatLanes& p, FloatLanes& q) {
                        const FloatLanes first = loadLanes(row + lo), second = loadLanes(row + lo + kLaneCount);
                        p = pickLanes(first, second, d);
                        q = pickLanes(first, second, d + 1);
                    }, w));
                } else {
                    storeLanes(out + i, mixed([&](const float* row, FloatLanes& p, FloatLanes& q) {
                        p = lookUp(row, c);
                        q = lookUp(row + 1, c);
                    }, w));
                }
            }
            break;
        }
    }
    // The rest by the tables, a part of a group.
    for (; i < n; i += kLaneCount) {
        const int count = std::min(kLaneCount, n - i);
        FloatLanes w{};
        for (int k = 0; k < count; ++k) w[k] = weight[i + k];
        const FloatLanes r = mixed([&](const float* row, FloatLanes& p, FloatLanes& q) {
            p = FloatLanes{};
            q = FloatLanes{};
            for (int k = 0; k < count; ++k) {
                p[k] = row[column[i + k] - base];
                q[k] = row[column[i + k] - base + 1];
            }
        }, w);
        std::memcpy(out + i, &r, sizeof(float) * static_cast<std::size_t>(count));
    }
}

void bilinear(PixelSpan a, PixelSpan b, float wy, const BilinearColumns& columns, int n, PixelSpan out) {
    if (n <= 0) return;
    const FloatLanes vy = splat<FloatLanes>(wy);
    const float* const pa[4] = {a.r, a.g, a.b, a.a};
    const float* const pb[4] = {b.r, b.g, b.b, b.a};
    float* const po[4] = {out.r, out.g, out.b, out.a};
    for (int k = 0; k < 4; ++k) {
        if (pb[k] == pa[k]) bilinearPlane<false>(pa[k], pa[k], po[k], vy, columns, n, 0);
        else bilinearPlane<true>(pa[k], pb[k], po[k], vy, columns, n, 0);
    }
}

// Interleaved rows go through planes on the stack a stretch of the output
// at a time: spread there, they stay in the first-level cache for the
// mixes, where a whole row's planes would not.
constexpr int kStretchPixels = 256, kStretchColumns = 2 * kStretchPixels + 32;

// Columns [lo, lo + width) of a row into four planes, zeros where it holds none.
PLATFORM_LANE_INLINE void spreadColumns(const InterleavedRow& row, int lo, int width, float (*planes)[kStretchColumns]) {
    const int from = std::clamp(row.first - lo, 0, width), to = std::clamp(row.first + row.count - lo, from, width);
    for (int k = 0; k < 4; ++k) {
        std::fill(planes[k], planes[k] + from, 0.0f);
        std::fill(planes[k] + to, planes[k] + width, 0.0f);
    }
    if (to > from)
        deinterleaveRow<true>(row.pixels + 4 * static_cast<std::ptrdiff_t>(lo + from - row.first), to - from,
                              PixelSpan{planes[0] + from, planes[1] + from, planes[2] + from, planes[3] + from});
}

void bilinearInterleaved(InterleavedRow a, InterleavedRow b, float wy, const BilinearColumns& columns, int n, PixelSpan out) {
    if (n <= 0) return;
    const FloatLanes vy = splat<FloatLanes>(wy);
    const bool twoRows = b.pixels != a.pixels || b.first != a.first || b.count != a.count;
    alignas(64) float planes[8][kStretchColumns];
    float* const po[4] = {out.r, out.g, out.b, out.a};
    const int* const column = columns.column;
    for (int i = 0; i < n;) {
        // The pixels whose columns fit the planes: a stretch, halved where
        // a reduction reads further apart (one pixel reads two columns).
        int count = std::min(kStretchPixels, n - i);
        while (column[i + count - 1] + 2 - column[i] > kStretchColumns) count = (count + 1) / 2;
        const int lo = column[i], width = column[i + count - 1] + 2 - lo;
        spreadColumns(a, lo, width, planes);
        if (twoRows) spreadColumns(b, lo, width, planes + 4);
        // Any stretch of a row's columns follows the row's shape; a doubling
        // names two pixels' columns, which a last single pixel lacks.
        const BilinearColumns part{column + i, columns.weight + i, count > 1 ? columns.shape : BilinearColumns::Shape::general};
        for (int k = 0; k < 4; ++k) {
            if (twoRows) bilinearPlane<true>(planes[k], planes[k + 4], po[k] + i, vy, part, count, lo);
            else bilinearPlane<false>(planes[k], planes[k], po[k] + i, vy, part, count, lo);
        }
        i += count;
    }
}

}  // namespace

const RowKernels& ROW_KERNELS_GETTER() {
    static const RowKernels kernels{&encodeBGRA8,    &decodeBGRA8,  &colourControls, &overColour,     &interleave,
                                    &interleaveStreaming, &deinterleave, &halvesToFloats, &floatsToHalves, &bilinear,
                                    &bilinearInterleaved};
    return kernels;
}

}  // namespace platform::imaging
