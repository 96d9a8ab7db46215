// The grade kernels' row loops. Included by one unit per instruction-set
// level with GRADE_KERNELS_GETTER set to that level's getter; everything
// else is internal to the unit.
#include <algorithm>
#include <array>
#include <cstring>

#include "Vistrel/colour/GradeKernels.h"
#include "Vistrel/colour/GradeMaths.h"

namespace vistrel::grade {
namespace {

namespace gpu = platform::gpu;
using gpu::FloatLanes;
using gpu::kLaneCount;
using gpu::loadLanes;
using gpu::storeLanes;
using platform::imaging::ColourKernelCall;
using platform::imaging::PixelSpan;

constexpr float kP3ToSRGB[3][3] = {{1.2250027656555176f, -0.22497552633285522f, -0.00002723318539210595f},
                                   {-0.042092215269804f, 1.042070746421814f, 0.00002146464066754561f},
                                   {-0.019624916836619377f, -0.07860995084047318f, 1.0982348918914795f}};

struct Pixel {
    RGB<FloatLanes> c;
    FloatLanes a;
};

GRADE_INLINE Pixel load(const PixelSpan& s, int i) {
    return {{loadLanes(s.r + i), loadLanes(s.g + i), loadLanes(s.b + i)}, loadLanes(s.a + i)};
}

GRADE_INLINE void store(const PixelSpan& s, int i, RGB<FloatLanes> c, FloatLanes a) {
    storeLanes(s.r + i, c.r);
    storeLanes(s.g + i, c.g);
    storeLanes(s.b + i, c.b);
    storeLanes(s.a + i, a);
}

void colourGradeRow(const ColourKernelCall& call) {
    const auto& args = *static_cast<const GradeArguments*>(call.uniforms);
    for (int i = 0; i < call.count; i += kLaneCount) {
        Pixel pixel = load(call.samples[0], i), original = load(call.samples[1], i);
        RGB<FloatLanes> c = encode(unpremultiply(pixel.c, pixel.a));
        RGB<FloatLanes> o = unpremultiply(original.c, original.a);
        c = gradeEncoded(c, o, encode(o), args, true);
        store(call.out, i, decode(max0(c)) * pixel.a, pixel.a);
    }
}

void colourBalanceRow(const ColourKernelCall& call) {
    const float* gains = call.vectors[0];
    for (int i = 0; i < call.count; i += kLaneCount) {
        Pixel pixel = load(call.samples[0], i);
        RGB<FloatLanes> c = encode(unpremultiply(pixel.c, pixel.a));
        c = {c.r * gains[0], c.g * gains[1], c.b * gains[2]};
        store(call.out, i, decode(max0(c)) * pixel.a, pixel.a);
    }
}

void nonnegativeRow(const ColourKernelCall& call) {
    for (int i = 0; i < call.count; i += kLaneCount) {
        Pixel pixel = load(call.samples[0], i);
        store(call.out, i, max0(unpremultiply(pixel.c, pixel.a)) * pixel.a, pixel.a);
    }
}

void customColoursRow(const ColourKernelCall& call) {
    const auto& targets = *static_cast<const PickedTargets*>(call.uniforms);
    for (int i = 0; i < call.count; i += kLaneCount) {
        Pixel pixel = load(call.samples[0], i), original = load(call.samples[1], i);
        RGB<FloatLanes> c = encode(unpremultiply(pixel.c, pixel.a));
        RGB<FloatLanes> r = pickedEncoded(c, unpremultiply(original.c, original.a), targets);
        store(call.out, i, decode(r) * pixel.a, pixel.a);
    }
}

// decode(i / 255) for every byte value, computed by this unit's own lane
// maths, so a lookup gives exactly what the formula gives.
const float* decodeTable() {
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t{};
        for (int i0 = 0; i0 < 256; i0 += kLaneCount) {
            alignas(64) float in[kLaneCount];
            for (int k = 0; k < kLaneCount; ++k) in[k] = static_cast<float>(i0 + k) / 255.0f;
            storeLanes(t.data() + i0, decode(loadLanes(in)));
        }
        return t;
    }();
    return table.data();
}

// The decoded colour bytes of opaque texels. With eight lanes, one by one:
// where gathers are slow (microcode that makes them safe) three of them
// cost more than the scalar loads; sixteen-lane gathers cost the same.
GRADE_INLINE RGB<FloatLanes> decodedBytes(const float* table, gpu::IntLanes texels) {
#if defined(__AVX512F__) && PLATFORM_LANE_COUNT == 16
    auto gather = [&](gpu::IntLanes index) {
        return reinterpret_cast<FloatLanes>(
            _mm512_mask_i32gather_ps(_mm512_setzero_ps(), static_cast<__mmask16>(-1), reinterpret_cast<__m512i>(index), table, 4));
    };
    return {gather((texels >> 16) & 0xff), gather((texels >> 8) & 0xff), gather(texels & 0xff)};
#endif
    alignas(64) std::uint8_t bytes[4 * kLaneCount];
    std::memcpy(bytes, &texels, sizeof bytes);
#if defined(__AVX2__) && PLATFORM_LANE_COUNT == 8
    // Built in registers: lanes stored one by one and loaded whole stall the load.
    auto lanes = [&](int at) {
        return reinterpret_cast<FloatLanes>(_mm256_setr_ps(table[bytes[at]], table[bytes[at + 4]], table[bytes[at + 8]], table[bytes[at + 12]],
                                                           table[bytes[at + 16]], table[bytes[at + 20]], table[bytes[at + 24]],
                                                           table[bytes[at + 28]]));
    };
    return {lanes(2), lanes(1), lanes(0)};
#else
    alignas(64) float r[kLaneCount], g[kLaneCount], b[kLaneCount];
    for (int k = 0; k < kLaneCount; ++k) {
        b[k] = table[bytes[4 * k]];
        g[k] = table[bytes[4 * k + 1]];
        r[k] = table[bytes[4 * k + 2]];
    }
    return {loadLanes(r), loadLanes(g), loadLanes(b)};
#endif
}

// The low 24 bits of every word; indexes of a colour table.
GRADE_INLINE gpu::IntLanes gatherWords(const std::uint32_t* table, gpu::IntLanes index) {
#if defined(__AVX512F__) && PLATFORM_LANE_COUNT == 16
    return reinterpret_cast<gpu::IntLanes>(
        _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), static_cast<__mmask16>(-1), reinterpret_cast<__m512i>(index), table, 4));
#elif defined(__AVX2__)
    typedef int Half __attribute__((vector_size(32)));
    Half parts[sizeof(index) / 32];
    std::memcpy(parts, &index, sizeof index);
    for (auto& part : parts)
        part = reinterpret_cast<Half>(_mm256_mask_i32gather_epi32(_mm256_setzero_si256(), reinterpret_cast<const int*>(table),
                                                                 reinterpret_cast<__m256i>(part), _mm256_set1_epi32(-1), 4));
    gpu::IntLanes r;
    std::memcpy(&r, parts, sizeof r);
    return r;
#else
    gpu::IntLanes r;
    for (int k = 0; k < kLaneCount; ++k) r[k] = static_cast<std::int32_t>(table[index[k]]);
    return r;
#endif
}

// Bit k set when lane k of a comparison result is true.
GRADE_INLINE std::uint32_t laneBits(gpu::IntLanes m) {
#if defined(__AVX512DQ__) && PLATFORM_LANE_COUNT == 16
    return _mm512_movepi32_mask(reinterpret_cast<__m512i>(m));
#elif defined(__AVX__)
    typedef float Half __attribute__((vector_size(32)));
    Half parts[sizeof(m) / 32];
    std::memcpy(parts, &m, sizeof m);
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < sizeof(m) / 32; ++i)
        bits |= static_cast<std::uint32_t>(_mm256_movemask_ps(reinterpret_cast<__m256>(parts[i]))) << (8 * i);
    return bits;
#else
    std::uint32_t bits = 0;
    for (int k = 0; k < kLaneCount; ++k) bits |= (m[k] != 0 ? 1u : 0u) << k;
    return bits;
#endif
}

// A texel's place in the colour table: the bits of red, green and blue
// interleaved (red highest), so that colours close to each other share
// cache lines and pages whichever channel they differ in.
GRADE_INLINE gpu::IntLanes colourIndex(gpu::IntLanes texels) {
    auto spread = [](gpu::IntLanes x) {
        x &= 0xff;
        x = (x | (x << 8)) & 0x00f00f;
        x = (x | (x << 4)) & 0x0c30c3;
        return (x | (x << 2)) & 0x249249;
    };
    return (spread(texels >> 16) << 2) | (spread(texels >> 8) << 1) | spread(texels);
}

// The constants of one exactGrade call, derived once.
struct ExactSetup {
    bool fast;  // no grade, saturation 1, no profile, no picked colours
    FloatLanes toneTable;
    // Taken once: a call per batch would make every batch save its registers.
    const float* decoded = decodeTable();
    // The picked-colour targets each cell of opaque colours can be near, or none.
    std::shared_ptr<const NearTargets> near;

    ExactSetup(const ExactUniforms& u, const PickedTargets& targets)
        : fast(u.active == 0 && u.saturation == 1.0f && u.profile == 0 && u.customCount == 0) {
        toneTable = splat<FloatLanes>(0.0f);
        for (int k = 0; k < 12 && k < kLaneCount; ++k) toneTable[k] = u.tone[k];
        if (!fast && u.customCount > 1) near = nearTargets(targets, u.profile);
    }
    // The output is the input: nothing to grade.
    bool copies(const ExactUniforms& u) const { return fast && !u.toneActive; }
};

// A batch's alpha: exactly 1 where every lane is opaque (their colours are
// then their own straight colours), else the bytes over 255.
struct BatchAlpha {
    bool opaque;
    FloatLanes alpha;
};
GRADE_INLINE FloatLanes channelOf(gpu::IntLanes texels, int shift) {
    return __builtin_convertvector((texels >> shift) & 0xff, FloatLanes) / 255.0f;
}
GRADE_INLINE BatchAlpha batchAlpha(gpu::IntLanes texels) {
    const bool opaque = !any(((texels >> 24) & 0xff) != 255);
    return {opaque, opaque ? splat<FloatLanes>(1.0f) : channelOf(texels, 24)};
}

// Texels graded a block at a time, stage by stage, each stage's lane loop
// small enough to keep its values in registers. A stage hands on finished
// values only (never a product an addition of the next stage would have
// fused), so the results are those of one fused loop bit for bit.
constexpr int kBlock = 128;

// A block's values between the stages, lane groups one after another.
struct BlockValues {
    // Rows encoded in place by one flat pass (encodeRows): the colour so far
    // (the brightness curve's input with `fast`), the capture's luma, and
    // with a profile the capture; without one the encoded capture is the
    // straight texel itself, stored as it is.
    static constexpr int kColour = 0, kLightness = 3, kSource = 4;
    alignas(64) float rows[7][kBlock];
    // The straight linear captured colour (the decoded bytes, or converted from Display P3).
    alignas(64) float original[3][kBlock];
    // The capture's spread and colour strength (GradeClass).
    alignas(64) float spread[kBlock], strength[kBlock];

    float (*colour())[kBlock] { return rows + kColour; }
    const float (*colour() const)[kBlock] { return rows + kColour; }
    float* lightness() { return rows[kLightness]; }
    float (*source())[kBlock] { return rows + kSource; }
};

GRADE_INLINE void storeRGB(float (*to)[kBlock], int i, RGB<FloatLanes> c) {
    storeLanes(to[0] + i, c.r);
    storeLanes(to[1] + i, c.g);
    storeLanes(to[2] + i, c.b);
}
GRADE_INLINE RGB<FloatLanes> loadRGB(const float (*from)[kBlock], int i) {
    return {loadLanes(from[0] + i), loadLanes(from[1] + i), loadLanes(from[2] + i)};
}

// encode() of rows[first...first + count) of the first n values each, one
// flat loop: its lanes' steps are independent of each other, so they
// overlap instead of waiting on each other.
__attribute__((noinline)) void encodeRows(BlockValues& v, int first, int count, int n) {
    for (int row = first; row < first + count; ++row) {
        float* r = v.rows[row];
        for (int i = 0; i < n; i += kLaneCount) storeLanes(r + i, encode(loadLanes(r + i)));
    }
}

// The first stage: the decoded capture and the saturated colour, to be
// encoded (with no grade, its result before the picked colours).
__attribute__((noinline)) void gradeStageCapture(const std::uint32_t* texels, int n, BlockValues& v, const ExactUniforms& u,
                                                 const ExactSetup& setup) {
    for (int i = 0; i < n; i += kLaneCount) {
        gpu::IntLanes t;
        std::memcpy(&t, texels + i, sizeof t);
        const RGB<FloatLanes> raw{channelOf(t, 16), channelOf(t, 8), channelOf(t, 0)};
        const BatchAlpha a = batchAlpha(t);
        const RGB<FloatLanes> straight = a.opaque ? raw : unpremultiply(raw, a.alpha);
        if (setup.fast) {
            storeRGB(v.colour(), i, straight);
            continue;
        }
        // Opaque texels: straight is byte / 255, so its decoded value is looked up.
        RGB<FloatLanes> o;
        if (a.opaque) {
            o = decodedBytes(setup.decoded, t);
        } else {
            o = decode(straight);
        }
        if (u.profile) {
            RGB<FloatLanes> p3 = o;
            o.r = kP3ToSRGB[0][0] * p3.r + kP3ToSRGB[0][1] * p3.g + kP3ToSRGB[0][2] * p3.b;
            o.g = kP3ToSRGB[1][0] * p3.r + kP3ToSRGB[1][1] * p3.g + kP3ToSRGB[1][2] * p3.b;
            o.b = kP3ToSRGB[2][0] * p3.r + kP3ToSRGB[2][1] * p3.g + kP3ToSRGB[2][2] * p3.b;
        }
        FloatLanes lum = luma(o);
        FloatLanes s = splat<FloatLanes>(u.saturation);
        RGB<FloatLanes> saturated{mix(lum, o.r, s), mix(lum, o.g, s), mix(lum, o.b, s)};
        storeRGB(v.original, i, o);
        if (!u.active) {
            storeRGB(v.colour(), i, max0(saturated));
            continue;
        }
        storeRGB(v.colour(), i, saturated);
        storeLanes(v.lightness() + i, luma(o));
        storeRGB(v.source(), i, u.profile ? o : straight);
    }
}

// The second stage, with a grade: the capture's class and the band shifts.
__attribute__((noinline)) void gradeStageBands(int n, BlockValues& v, const ExactUniforms& u, const GradeArguments& args) {
    const bool bands = u.selective && args.anyBand;
    for (int i = 0; i < n; i += kLaneCount) {
        const RGB<FloatLanes> source = loadRGB(v.source(), i);
        const GradeClass<FloatLanes> k = gradeClass(source);
        if (bands) storeRGB(v.colour(), i, gradeBands(loadRGB(v.colour(), i), source, k, args));
        storeLanes(v.spread + i, k.spread);
        storeLanes(v.strength + i, k.colourStrength);
    }
}

// The third stage, with a grade: its tones, grey, white balance and gains.
__attribute__((noinline)) void gradeStageTones(int n, BlockValues& v, const GradeArguments& args) {
    for (int i = 0; i < n; i += kLaneCount) {
        const RGB<FloatLanes> c = gradeTones(loadRGB(v.colour(), i), loadLanes(v.lightness() + i), loadLanes(v.spread + i), loadLanes(v.strength + i), args);
        storeRGB(v.colour(), i, max0(c));
    }
}

// The union of kLaneCount texels' NearTargets::cells entries.
GRADE_INLINE std::uint32_t reachOf(const std::uint16_t* reach) {
#if defined(__SSE2__)
    __m128i r;
    std::memcpy(&r, reach, sizeof r);
    for (int k = 8; k < kLaneCount; k += 8) {
        __m128i more;
        std::memcpy(&more, reach + k, sizeof more);
        r = _mm_or_si128(r, more);
    }
    r = _mm_or_si128(r, _mm_srli_si128(r, 8));
    r = _mm_or_si128(r, _mm_srli_si128(r, 4));
    r = _mm_or_si128(r, _mm_srli_si128(r, 2));
    return static_cast<std::uint16_t>(_mm_cvtsi128_si32(r));
#else
    std::uint32_t bits = 0;
    for (int k = 0; k < kLaneCount; ++k) bits |= reach[k];
    return bits;
#endif
}

// The last stage: the picked colours, the brightness curve and the
// rounding to bytes, into out[0...n).
// reach: null, or each texel's NearTargets::cells entry (read where a batch is opaque).
__attribute__((noinline)) void gradeStageFinish(const std::uint32_t* texels, const std::uint16_t* reach, int n, const BlockValues& v,
                                                std::uint32_t* out, const ExactUniforms& u, const ExactSetup& setup, const PickedTargets& targets) {
    for (int i = 0; i < n; i += kLaneCount) {
        gpu::IntLanes t;
        std::memcpy(&t, texels + i, sizeof t);
        const BatchAlpha a = batchAlpha(t);
        RGB<FloatLanes> result = loadRGB(v.colour(), i);
        // clamp01 again would give the same lanes.
        bool clamped = false;
        if (setup.fast) {
            result = brightnessCurve(result, u.tone, &setup.toneTable);
            clamped = true;
        } else {
            if (u.customCount > 0) {
                // Opaque lanes' colours are their bytes: their cells (NearTargets::cellOf) tell which targets can reach them.
                std::uint32_t candidates = ~0u;
                if (reach && a.opaque) {
                    candidates = reachOf(reach + i);
                } else if (setup.near && a.opaque) {
                    alignas(64) std::int32_t cells[kLaneCount];
                    gpu::IntLanes cell = NearTargets::cellOf(t);
                    std::memcpy(cells, &cell, sizeof cells);
                    candidates = 0;
                    // Unrolled: a load and an or a lane, without a loop around them.
#pragma GCC unroll 16
                    for (int k = 0; k < kLaneCount; ++k) candidates |= setup.near->entries[cells[k]];
                    candidates &= 0xffffu;
                }
                result = pickedEncoded(result, loadRGB(v.original, i), targets, candidates);
                clamped = true;
            }
            if (u.toneActive) {
                result = brightnessCurve(result, u.tone, &setup.toneTable, clamped);
                clamped = true;
            }
        }
        if (!clamped) result = clamp01(result);
        // Round to 8 bits as a unorm8 texture write does; alpha is the raw byte.
        auto unorm = [&](FloatLanes c) { return __builtin_convertvector(c * a.alpha * 255.0f + 0.5f, gpu::IntLanes); };
        gpu::IntLanes packed = unorm(result.b) | (unorm(result.g) << 8) | (unorm(result.r) << 16) | (t & static_cast<std::int32_t>(0xff000000u));
        packed = a.alpha > 0.0f ? packed : gpu::IntLanes{};
        std::memcpy(out + i, &packed, sizeof packed);
    }
}

// Grades BGRA texels[0...n) (n rounded up to whole lane groups readable and
// writable) as exactGrade does, into out; each result depends on its own
// texel alone. The stages are never inlined: the compiler fuses multiplies
// and adds differently in each inlined copy, so one body each for the
// direct pass and the table's misses keeps their pictures equal bit for bit.
GRADE_INLINE void gradeTexels(const std::uint32_t* texels, int n, std::uint32_t* out, const ExactUniforms& u, const ExactSetup& setup,
                              const GradeArguments& args, const PickedTargets& targets, const std::uint16_t* reach = nullptr) {
    BlockValues values;
    for (int i = 0; i < n; i += kBlock) {
        const int m = std::min(kBlock, n - i);
        gradeStageCapture(texels + i, m, values, u, setup);
        // Encoded: the colour, and with a grade the luma, and the capture with a profile.
        if (!setup.fast) encodeRows(values, BlockValues::kColour, !u.active ? 3 : u.profile ? 7 : 4, m);
        if (!setup.fast && u.active) {
            gradeStageBands(m, values, u, args);
            gradeStageTones(m, values, args);
        }
        gradeStageFinish(texels + i, reach ? reach + i : nullptr, m, values, out + i, u, setup, targets);
    }
}

GRADE_INLINE gpu::IntLanes loadTexels(const std::uint8_t* p, int count) {
    gpu::IntLanes texels;
    if (count == kLaneCount) {
        std::memcpy(&texels, p, sizeof texels);
    } else {
        std::uint32_t tail[kLaneCount] = {};
        std::memcpy(tail, p, 4 * static_cast<std::size_t>(count));
        std::memcpy(&texels, tail, sizeof texels);
    }
    return texels;
}

GRADE_INLINE void storeTexels(std::uint8_t* p, gpu::IntLanes texels, int count) {
    if (count == kLaneCount) std::memcpy(p, &texels, sizeof texels);
    else std::memcpy(p, &texels, 4 * static_cast<std::size_t>(count));
}

// The picked-colour step costs per target that some lane of a batch is
// near: a batch of like colours is near few. With several targets, texels
// of a run are therefore graded in batches of like hue and value, greys
// apart; each texel's result depends on its own texel alone (weights are
// never negative, so a target no lane is near adds exactly nothing), so the
// order changes nothing but the cost. (The bands, which overlap, gain less
// than the ordering costs.)
constexpr int kHueBuckets = NearTargets::kClassHues, kValueBuckets = 4, kOrderBuckets = kHueBuckets * kValueBuckets + 1;
constexpr std::uint32_t kOrderedRun = 1024;

GRADE_INLINE bool ordersTexels(const ExactUniforms& u, const ExactSetup& setup) { return !setup.fast && u.customCount > 1; }

// A texel's batch class: its hue and value, coarsely, or grey.
GRADE_INLINE gpu::IntLanes orderKeys(gpu::IntLanes texels) {
    auto channel = [&](int shift) { return __builtin_convertvector((texels >> shift) & 0xff, FloatLanes); };
    RGB<FloatLanes> c{channel(16), channel(8), channel(0)};
    FloatLanes mx = vmax(c.r, vmax(c.g, c.b)), mn = vmin(c.r, vmin(c.g, c.b));
    HSV<FloatLanes> hsv = rgbToHSV(RGB<FloatLanes>{c.r * (1.0f / 255.0f), c.g * (1.0f / 255.0f), c.b * (1.0f / 255.0f)});
    gpu::IntLanes hue = __builtin_convertvector(vmin(hsv.h * float(kHueBuckets), splat<FloatLanes>(kHueBuckets - 1)), gpu::IntLanes);
    gpu::IntLanes value = __builtin_convertvector(mx * (float(kValueBuckets) / 256.0f), gpu::IntLanes);
    gpu::IntLanes grey = gpu::lessThan(mx - mn, splat<FloatLanes>(12.0f));
    return (grey & (kOrderBuckets - 1)) | (~grey & (hue * kValueBuckets + value));
}

// The order in which to grade texels[0...n) (n at most kOrderedRun; both
// arrays hold n + kLaneCount, the texels padded by the caller) in batches
// of like colours; false, leaving `order` alone, when the texels are mostly
// like their neighbours already (a desktop, a photograph), which makes
// better batches as they are. With the targets' cells, texels are classed
// by cell (NearTargets::entries), which also keeps apart the texels that
// no target can reach: their batches skip the picked-colour step. With
// them, reach (n + kLaneCount entries) gets each texel's NearTargets::cells
// entry whatever the answer, the padding repeating the last.
GRADE_INLINE bool orderLikeColours(const std::uint32_t* texels, int n, std::uint16_t* order, const NearTargets* near, std::uint16_t* reach) {
    alignas(64) std::int32_t keys[kOrderedRun + kLaneCount];
    if (near) {
        // The cells in lanes, then their classes one by one: lanes taken out
        // of a register one at a time cost more than the loads.
        for (int i = 0; i < n; i += kLaneCount) {
            gpu::IntLanes t;
            std::memcpy(&t, texels + i, sizeof t);
            t = NearTargets::cellOf(t);
            std::memcpy(keys + i, &t, sizeof t);
        }
#pragma GCC unroll 4
        for (int i = 0; i < n; ++i) {
            const std::uint32_t entry = near->entries[keys[i]];
            keys[i] = static_cast<std::int32_t>(entry >> 16);
            reach[i] = static_cast<std::uint16_t>(entry);
        }
        for (int i = n; i < n + kLaneCount; ++i) reach[i] = reach[n - 1];
    } else {
        for (int i = 0; i < n; i += kLaneCount) {
            gpu::IntLanes t;
            std::memcpy(&t, texels + i, sizeof t);
            gpu::IntLanes k = orderKeys(t);
            std::memcpy(keys + i, &k, sizeof k);
        }
    }
    int changes = 0, i = 1;
    for (; i + kLaneCount <= n; i += kLaneCount) {
        gpu::IntLanes here, before;
        std::memcpy(&here, keys + i, sizeof here);
        std::memcpy(&before, keys + i - 1, sizeof before);
        changes += __builtin_popcount(laneBits(here != before));
    }
    for (; i < n; ++i) changes += keys[i] != keys[i - 1];
    if (4 * changes < n) return false;
    const int buckets = near ? NearTargets::kClasses : kOrderBuckets;
    std::uint16_t start[std::max(NearTargets::kClasses, kOrderBuckets) + 1];
    std::memset(start, 0, sizeof(std::uint16_t) * static_cast<std::size_t>(buckets + 1));
    // Unrolled, as below: the loop's own count and branch cost about as much as its body.
#pragma GCC unroll 4
    for (int i = 0; i < n; ++i) ++start[keys[i] + 1];
    for (int b = 0; b < buckets; ++b) start[b + 1] = static_cast<std::uint16_t>(start[b + 1] + start[b]);
#pragma GCC unroll 4
    for (int i = 0; i < n; ++i) order[start[keys[i]]++] = static_cast<std::uint16_t>(i);
    for (int i = n; i < n + kLaneCount; ++i) order[i] = order[n - 1];
    return true;
}

// n rounded up to whole lane groups.
GRADE_INLINE int wholeGroups(int n) { return (n + kLaneCount - 1) / kLaneCount * kLaneCount; }

// Grades texels[0...n) taken in `order` (read to wholeGroups(n)):
// ordered[j] = texels[order[j]], graded[j] its result; both arrays hold
// wholeGroups(n). reach: null, or the texels' orderLikeColours entries.
GRADE_INLINE void gradeInOrder(const std::uint32_t* texels, const std::uint16_t* reach, const std::uint16_t* order, int n, std::uint32_t* ordered,
                               std::uint32_t* graded, const ExactUniforms& u, const ExactSetup& setup, const GradeArguments& args,
                               const PickedTargets& targets) {
    const int whole = wholeGroups(n);
    alignas(64) std::uint16_t orderedReach[kOrderedRun + kLaneCount];
    if (reach) {
#pragma GCC unroll 4
        for (int j = 0; j < whole; ++j) {
            ordered[j] = texels[order[j]];
            orderedReach[j] = reach[order[j]];
        }
    } else {
#pragma GCC unroll 4
        for (int j = 0; j < whole; ++j) ordered[j] = texels[order[j]];
    }
    gradeTexels(ordered, whole, graded, u, setup, args, targets, reach ? orderedReach : nullptr);
}

void exactGradeRows(const gpu::Texture& source, gpu::Texture& destination, const ExactUniforms& u, const GradeArguments& args,
                    const PickedTargets& targets, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) {
    const ExactSetup setup(u, targets);
    const bool ordered = ordersTexels(u, setup);
    alignas(64) std::uint16_t reach[kOrderedRun + kLaneCount];
    for (std::uint32_t y = y0; y < y1; ++y) {
        const std::uint8_t* in = source.row(static_cast<int>(y));
        std::uint8_t* out = destination.row(static_cast<int>(y));
        if (setup.copies(u)) {
            for (std::uint32_t x = x0; x < x1; ++x) {
                const std::uint8_t* p = in + 4 * x;
                std::uint8_t* q = out + 4 * x;
                if (p[3] == 0) std::memset(q, 0, 4);
                else std::memcpy(q, p, 4);
            }
            continue;
        }
        for (std::uint32_t run = x0; run < x1; run += kOrderedRun) {
            const std::uint32_t end = std::min(x1, run + kOrderedRun);
            // The texels' reach, when the ordering looked it up.
            const std::uint16_t* reached = nullptr;
            if (ordered) {
                alignas(64) std::uint32_t texels[kOrderedRun + kLaneCount];
                alignas(64) std::uint16_t order[kOrderedRun + kLaneCount];
                const int n = static_cast<int>(end - run);
                std::memcpy(texels, in + 4 * run, 4 * static_cast<std::size_t>(n));
                for (int i = n; i < n + kLaneCount; ++i) texels[i] = texels[n - 1];
                reached = setup.near ? reach : nullptr;
                if (orderLikeColours(texels, n, order, setup.near.get(), reach)) {
                    // Results kept in grading order, then put in place: one store a
                    // texel rather than a lane taken out of a register.
                    alignas(64) std::uint32_t ordered[kOrderedRun + kLaneCount], graded[kOrderedRun + kLaneCount];
                    gradeInOrder(texels, reached, order, n, ordered, graded, u, setup, args, targets);
                    // Places from the run's start, in the width of a pointer.
                    std::uint8_t* const at = out + 4 * std::size_t{run};
#pragma GCC unroll 4
                    for (int i = 0; i < n; ++i) std::memcpy(at + 4 * std::size_t{order[i]}, graded + i, 4);
                    continue;
                }
            }
            // Whole lane groups in place, the rest through a padded copy.
            const int n = static_cast<int>(end - run), whole = n / kLaneCount * kLaneCount;
            gradeTexels(reinterpret_cast<const std::uint32_t*>(in + 4 * run), whole, reinterpret_cast<std::uint32_t*>(out + 4 * run), u, setup, args,
                        targets, reached);
            if (whole < n) {
                // Lanes past the run are transparent: the batch is not opaque, and its reach not read.
                alignas(64) std::uint32_t tail[kLaneCount] = {}, graded[kLaneCount];
                std::memcpy(tail, in + 4 * (run + whole), 4 * static_cast<std::size_t>(n - whole));
                gradeTexels(tail, kLaneCount, graded, u, setup, args, targets, reached ? reached + whole : nullptr);
                std::memcpy(out + 4 * (run + whole), graded, 4 * static_cast<std::size_t>(n - whole));
            }
        }
    }
}

// How many texels ahead of those being looked up their entries are fetched.
constexpr std::uint32_t kPrefetchAhead = 256;

// The table's results written a cache line at a time around the cache: a
// line written whole takes no read for ownership, which would hold one of
// the few fill buffers the lookups ahead need, and the picture is not read
// again here. Eight lanes fill half a line, kept until the other half
// comes. flush() before texels of a held line are written otherwise (the
// misses); finish() before the call returns, which orders the lines before
// any later store.
class LineWriter {
public:
    GRADE_INLINE void put(std::uint8_t* p, gpu::IntLanes texels, int count) {
#if defined(__AVX512F__) && PLATFORM_LANE_COUNT == 16
        if (count == kLaneCount && lineStart(p)) {
            _mm512_stream_si512(reinterpret_cast<__m512i*>(p), reinterpret_cast<__m512i>(texels));
            return;
        }
#elif defined(__AVX2__) && PLATFORM_LANE_COUNT == 8
        if (count == kLaneCount) {
            if (held_ && p == held_ + 32) {
                _mm256_stream_si256(reinterpret_cast<__m256i*>(held_), reinterpret_cast<__m256i>(half_));
                _mm256_stream_si256(reinterpret_cast<__m256i*>(p), reinterpret_cast<__m256i>(texels));
                held_ = nullptr;
                return;
            }
            flush();
            if (lineStart(p)) {
                held_ = p;
                half_ = texels;
                return;
            }
        }
        flush();
#endif
        storeTexels(p, texels, count);
    }
    GRADE_INLINE void flush() {
#if defined(__AVX2__) && PLATFORM_LANE_COUNT == 8
        if (held_) storeTexels(held_, half_, kLaneCount);
        held_ = nullptr;
#endif
    }
    GRADE_INLINE void finish() {
        flush();
#if defined(__AVX2__)
        _mm_sfence();
#endif
    }

private:
    static bool lineStart(const std::uint8_t* p) { return (reinterpret_cast<std::uintptr_t>(p) & 63) == 0; }
#if defined(__AVX2__) && PLATFORM_LANE_COUNT == 8
    std::uint8_t* held_ = nullptr;
    gpu::IntLanes half_{};
#endif
};

// Texels not found in the table, waiting to be graded: a batch, or with
// ordering (see ordersTexels) a run of batches of like colours.
struct Waiting {
    std::uint32_t texels[kOrderedRun + kLaneCount];
    std::uint8_t* out[kOrderedRun];
    int count = 0;
    int capacity = kLaneCount;
};

__attribute__((noinline)) void gradeWaiting(Waiting& w, const ExactUniforms& u, const ExactSetup& setup, const GradeArguments& args,
                                            const PickedTargets& targets, const ColourTable& table, CachedCounts& counts) {
    const std::uint32_t tag = table.tag << 24;
    const int n = w.count;
    for (int i = n; i < n + kLaneCount; ++i) w.texels[i] = w.texels[n - 1];
    alignas(64) std::uint16_t order[kOrderedRun + kLaneCount];
    alignas(64) std::uint16_t reach[kOrderedRun + kLaneCount];
    const bool classed = w.capacity > kLaneCount;
    if (!classed || !orderLikeColours(w.texels, n, order, setup.near.get(), reach)) {
        for (int i = 0; i < n; ++i) order[i] = static_cast<std::uint16_t>(i);
        for (int i = n; i < n + kLaneCount; ++i) order[i] = static_cast<std::uint16_t>(n - 1);
    }
    alignas(64) std::uint32_t ordered[kOrderedRun + kLaneCount], graded[kOrderedRun + kLaneCount];
    gradeInOrder(w.texels, classed && setup.near ? reach : nullptr, order, n, ordered, graded, u, setup, args, targets);
    for (int i = 0; i < n; i += kLaneCount) {
        gpu::IntLanes texels;
        std::memcpy(&texels, ordered + i, sizeof texels);
        const gpu::IntLanes index = colourIndex(texels);
        for (int k = 0, count = std::min(kLaneCount, n - i); k < count; ++k) {
            const std::uint32_t word = graded[i + k];
            std::memcpy(w.out[order[i + k]], &word, 4);
            if ((ordered[i + k] >> 24) == 255) {
                __atomic_store_n(&table.entries[index[k]], (word & 0xffffffu) | tag, __ATOMIC_RELAXED);
                ++counts.entered;
            }
        }
    }
    counts.graded += static_cast<std::uint64_t>(w.count);
    w.count = 0;
}

CachedCounts cachedGradeRows(const gpu::Texture& source, gpu::Texture& destination, const ExactUniforms& u, const GradeArguments& args,
                             const PickedTargets& targets, const ColourTable& table, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                             std::uint32_t y1) {
    CachedCounts counts;
    const ExactSetup setup(u, targets);
    if (setup.copies(u) || !table.entries || table.tag == 0 || table.tag > 255) {
        exactGradeRows(source, destination, u, args, targets, x0, y0, x1, y1);
        counts.pixels = counts.graded = std::uint64_t(x1 - x0) * (y1 - y0);
        return counts;
    }
    const std::uint32_t* entries = table.entries;
    const gpu::IntLanes tagLanes = gpu::IntLanes{} + static_cast<std::int32_t>(table.tag << 24);
    const gpu::IntLanes opaqueBits = gpu::IntLanes{} + static_cast<std::int32_t>(0xff000000u);
    const std::size_t stride = source.bytesPerRow();
    Waiting waiting;
    LineWriter writer;
    if (ordersTexels(u, setup)) waiting.capacity = kOrderedRun;

    // The last run of texels found whole, for flat areas; it starts as a run
    // of transparent texels, whose picture is transparent black.
    gpu::IntLanes lastIn = gpu::IntLanes{} + 1, lastOut{};
    for (std::uint32_t y = y0; y < y1; ++y) {
        const std::uint8_t* in = source.row(static_cast<int>(y));
        std::uint8_t* out = destination.row(static_cast<int>(y));
        // Rows of a tile are apart: fetch the one after next ahead of time.
        if (y + 2 < y1)
            for (std::uint32_t x = x0; x < x1; x += 16) __builtin_prefetch(in + 2 * stride + 4 * x);
        for (std::uint32_t xs = x0; xs < x1; xs += kLaneCount) {
            int count = static_cast<int>(std::min<std::uint32_t>(kLaneCount, x1 - xs));
            gpu::IntLanes texels = loadTexels(in + 4 * xs, count);
            if (!any(texels != lastIn)) {
                writer.put(out + 4 * xs, lastOut, count);
                continue;
            }
            // Entries of colours that change from texel to texel are far apart
            // in the table: ask for those of the texels kPrefetchAhead on
            // (this row's, or the next one's) before they are needed.
            {
                const std::uint32_t ahead = xs + kPrefetchAhead;
                const std::uint8_t* at = nullptr;
                if (ahead + kLaneCount <= x1) at = in + 4 * ahead;
                else if (y + 1 < y1 && ahead >= x1 && x0 + (ahead - x1) + kLaneCount <= x1) at = in + stride + 4 * (x0 + (ahead - x1));
                if (at) {
                    alignas(64) std::int32_t next[kLaneCount];
                    gpu::IntLanes nextIndex = colourIndex(loadTexels(at, kLaneCount));
                    std::memcpy(next, &nextIndex, sizeof next);
                    // Into the second-level cache only: with colours far apart the
                    // lookups run faster so than when asked into the first (eight lanes).
                    for (int k = 0; k < kLaneCount; ++k) __builtin_prefetch(entries + next[k], 0, 2);
                }
            }
            gpu::IntLanes alpha = (texels >> 24) & 0xff;
            gpu::IntLanes found = gatherWords(entries, colourIndex(texels));
            gpu::IntLanes hit = (alpha == 255) & ((found & opaqueBits) == tagLanes);
            gpu::IntLanes clear = alpha == 0;
            gpu::IntLanes result = clear ? gpu::IntLanes{} : (found | opaqueBits);
            writer.put(out + 4 * xs, result, count);
            std::uint32_t missing = ~laneBits(hit | clear) & ((1u << count) - 1u);
            if (!missing) {
                if (count == kLaneCount) {
                    lastIn = texels;
                    lastOut = result;
                }
                continue;
            }
            do {
                int k = __builtin_ctz(missing);
                missing &= missing - 1;
                waiting.texels[waiting.count] = static_cast<std::uint32_t>(texels[k]);
                waiting.out[waiting.count] = out + 4 * (xs + static_cast<std::uint32_t>(k));
                if (++waiting.count == waiting.capacity) {
                    writer.flush();
                    gradeWaiting(waiting, u, setup, args, targets, table, counts);
                }
            } while (missing);
        }
        counts.pixels += x1 - x0;
    }
    writer.flush();
    if (waiting.count) gradeWaiting(waiting, u, setup, args, targets, table, counts);
    writer.finish();
    return counts;
}

}  // namespace

const GradeKernels& GRADE_KERNELS_GETTER() {
    static const GradeKernels kernels{&colourGradeRow, &colourBalanceRow, &nonnegativeRow, &customColoursRow, &exactGradeRows, &cachedGradeRows};
    return kernels;
}

}  // namespace vistrel::grade
