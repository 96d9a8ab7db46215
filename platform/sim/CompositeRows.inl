// The compositor's row loops, included by one unit per instruction-set level
// (CompositeRowsBase.cpp, ...Avx2.cpp, ...Avx512.cpp), which defines
// COMPOSITE_ROWS_GETTER. Vectors are as wide as the level's registers.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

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
typedef std::uint32_t Quads __attribute__((vector_size(16 * kPixels)));

template <std::size_t... I>
constexpr Words alphaLanes(std::index_sequence<I...>) {
    return Words{static_cast<std::uint16_t>(I / 4 * 4 + 3)...};
}
// Each pixel's alpha lane, for every lane of the pixel.
constexpr Words kAlphaLanes = alphaLanes(std::make_index_sequence<4 * kPixels>{});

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
        Bytes sb, db;
        std::memcpy(&sb, s + 4 * i, sizeof sb);
        std::memcpy(&db, d + 4 * i, sizeof db);
        Words sv = __builtin_convertvector(sb, Words), dv = __builtin_convertvector(db, Words);
        if constexpr (Scaled) sv = div255(sv * alpha);
        Words sa = __builtin_shuffle(sv, kAlphaLanes);
        dv = sv + div255(dv * (255 - sa));
        db = __builtin_convertvector(dv, Bytes);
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
        for (; i + 4 * kPixels <= lanes; i += 4 * kPixels) {
            Bytes b;
            Quads q;
            std::memcpy(&b, p + i, sizeof b);
            std::memcpy(&q, &sums[i], sizeof q);
            q += __builtin_convertvector(b, Quads);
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
