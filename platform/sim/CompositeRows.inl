// The compositor's row loops, included by one unit per instruction-set level
// (CompositeRowsBase.cpp, ...Avx2.cpp, ...Avx512.cpp), which defines
// COMPOSITE_ROWS_GETTER. Vectors are as wide as the level's registers.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/sim/CompositeRows.h"

namespace platform::sim {
namespace {

#if defined(__AVX512BW__)
constexpr int kPixels = 8;  // pixels a step: 16-bit lanes filling one register
#elif defined(__AVX2__)
constexpr int kPixels = 4;
#else
constexpr int kPixels = 2;
#endif
typedef std::uint8_t Bytes __attribute__((vector_size(4 * kPixels)));
typedef std::uint16_t Words __attribute__((vector_size(8 * kPixels)));
// The column sums' step: 32-bit lanes filling one register (kPixels pixels
// of them take two, and g++ then builds and keeps them in memory).
constexpr int kSumLanes = 2 * kPixels;
typedef std::uint8_t SumBytes __attribute__((vector_size(kSumLanes)));
typedef std::uint32_t Sums __attribute__((vector_size(4 * kSumLanes)));

// Each pixel's alpha lane, for every lane of the pixel.
template <std::size_t... I>
inline Words alphaLanes(Words v, std::index_sequence<I...>) {
    return __builtin_shufflevector(v, v, (I / 4 * 4 + 3)...);
}

// Bytes from `p` zero-extended to words, and to the sums' lanes. g++'s own
// widening of a byte vector works half a register at a time (through general
// registers for the sums): the level's widening loads instead.
inline Words loadWords(const std::uint8_t* p) {
#if defined(__AVX512BW__)
    // The zero-masked forms: g++ 12 warns of the plain ones' undefined start.
    return reinterpret_cast<Words>(
        _mm512_maskz_cvtepu8_epi16(~__mmask32(0), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))));
#elif defined(__AVX2__)
    return reinterpret_cast<Words>(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
#else
    Bytes b;
    std::memcpy(&b, p, sizeof b);
    return __builtin_convertvector(b, Words);
#endif
}
inline Sums loadSums(const std::uint8_t* p) {
#if defined(__AVX512BW__)
    return reinterpret_cast<Sums>(_mm512_maskz_cvtepu8_epi32(~__mmask16(0), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
#elif defined(__AVX2__)
    return reinterpret_cast<Sums>(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
#else
    SumBytes b;
    std::memcpy(&b, p, sizeof b);
    return __builtin_convertvector(b, Sums);
#endif
}

inline Words div255(Words x) {
    x += 128;
    return (x + (x >> 8)) >> 8;
}
inline unsigned div255(unsigned x) {
    x += 128;
    return (x + (x >> 8)) >> 8;
}

template <bool Scaled>
void blendLoop(std::uint8_t* d, const std::uint8_t* s, int count, std::uint16_t alpha) {
    int i = 0;
    for (; i + kPixels <= count; i += kPixels) {
        Words sv = loadWords(s + 4 * i), dv = loadWords(d + 4 * i);
        if constexpr (Scaled) sv = div255(sv * alpha);
        Words sa = alphaLanes(sv, std::make_index_sequence<4 * kPixels>{});
        dv = sv + div255(dv * (255 - sa));
        const Bytes db = __builtin_convertvector(dv, Bytes);
        std::memcpy(d + 4 * i, &db, sizeof db);
    }
    for (; i < count; ++i) {
        unsigned sc[4];
        for (int c = 0; c < 4; ++c) sc[c] = Scaled ? div255(s[4 * i + c] * unsigned(alpha)) : s[4 * i + c];
        for (int c = 0; c < 4; ++c) d[4 * i + c] = static_cast<std::uint8_t>(sc[c] + div255(d[4 * i + c] * (255 - sc[3])));
    }
}

void blend(std::uint8_t* destination, const std::uint8_t* source, int count, unsigned alpha) {
    if (alpha >= 255) blendLoop<false>(destination, source, count, 255);
    else blendLoop<true>(destination, source, count, static_cast<std::uint16_t>(alpha));
}

bool opaque(const std::uint8_t* pixels, int count) {
    Bytes all;
    std::memset(&all, 255, sizeof all);
    int i = 0;
    for (; i + kPixels <= count; i += kPixels) {
        Bytes v;
        std::memcpy(&v, pixels + 4 * i, sizeof v);
        all &= v;
    }
    std::uint8_t alpha = 255;
    for (int k = 3; k < 4 * kPixels; k += 4) alpha &= all[k];
    for (; i < count; ++i) alpha &= pixels[4 * i + 3];
    return alpha == 255;
}

void average(std::uint8_t* destination, const std::uint8_t* source, std::size_t rowBytes, int rows,
             const std::pair<int, int>* columns, int count) {
    if (count <= 0) return;
    if (rows == 1) {
        for (int x = 0; x < count; ++x) {
            const auto [first, last] = columns[x];
            unsigned sum[4] = {0, 0, 0, 0};
            for (const std::uint8_t* p = source + 4 * std::size_t(first); p < source + 4 * std::size_t(last); p += 4)
                for (int k = 0; k < 4; ++k) sum[k] += p[k];
            const unsigned n = unsigned(last - first);
            for (int k = 0; k < 4; ++k) destination[4 * x + k] = static_cast<std::uint8_t>((sum[k] + n / 2) / n);
        }
        return;
    }
    // A shrunk picture: each source column's sums down the block first, a
    // whole row in vectors at a time, then each pixel's columns of them; the
    // same sums as pixel by pixel, read in memory order.
    int from = columns[0].first, to = columns[0].second;
    for (int x = 1; x < count; ++x) from = std::min(from, columns[x].first), to = std::max(to, columns[x].second);
    const std::size_t lanes = 4 * std::size_t(to - from);
    thread_local std::vector<std::uint32_t> sums;
    sums.assign(lanes, 0);
    for (int r = 0; r < rows; ++r) {
        const std::uint8_t* p = source + std::size_t(r) * rowBytes + 4 * std::size_t(from);
        std::size_t i = 0;
        for (; i + kSumLanes <= lanes; i += kSumLanes) {
            Sums q;
            std::memcpy(&q, &sums[i], sizeof q);
            q += loadSums(p + i);
            std::memcpy(&sums[i], &q, sizeof q);
        }
        for (; i < lanes; ++i) sums[i] += p[i];
    }
    for (int x = 0; x < count; ++x) {
        const auto [first, last] = columns[x];
        std::uint32_t sum[4] = {0, 0, 0, 0};
        for (const std::uint32_t* c = &sums[4 * std::size_t(first - from)]; c < &sums[4 * std::size_t(last - from)]; c += 4)
            for (int k = 0; k < 4; ++k) sum[k] += c[k];
        const unsigned n = unsigned(rows * (last - first));
        for (int k = 0; k < 4; ++k) destination[4 * x + k] = static_cast<std::uint8_t>((sum[k] + n / 2) / n);
    }
}

}  // namespace

const CompositeRows& COMPOSITE_ROWS_GETTER() {
    static const CompositeRows rows{&blend, &opaque, &average};
    return rows;
}

}  // namespace platform::sim
