// Included by one unit per instruction-set level, with FILTER_ROWS_GETTER set
// to that level's getter; everything else here is internal to the unit.
#include "platform/gpu/Lanes.h"
#include "platform/imaging/FilterRows.h"

namespace platform::imaging {
namespace {

using namespace platform::gpu;

// Independent sums in flight per step: the adds of one output are a chain.
#if defined(__AVX2__)
constexpr int kSumBlocks = 4;
#else
constexpr int kSumBlocks = 2;
#endif

void sumWeightedTaps(float* dst, const float* src, std::ptrdiff_t stride, const float* w, int taps, int count) {
    int j = 0;
    for (; j + kSumBlocks * kLaneCount <= count; j += kSumBlocks * kLaneCount) {
        FloatLanes sum[kSumBlocks];
        const FloatLanes w0 = splat<FloatLanes>(w[0]);
        for (int b = 0; b < kSumBlocks; ++b) sum[b] = 0.f + w0 * loadLanes(src + j + b * kLaneCount);
        for (int k = 1; k < taps; ++k) {
            const FloatLanes wk = splat<FloatLanes>(w[k]);
            const float* p = src + j + stride * k;
            for (int b = 0; b < kSumBlocks; ++b) sum[b] += wk * loadLanes(p + b * kLaneCount);
        }
        for (int b = 0; b < kSumBlocks; ++b) storeLanes(dst + j + b * kLaneCount, sum[b]);
    }
    for (; j < count; ++j) {
        float sum = 0.f + w[0] * src[j];
        for (int k = 1; k < taps; ++k) sum += w[k] * src[j + stride * k];
        dst[j] = sum;
    }
}

void sumWeightedRows(float* dst, const float* const* rows, const float* w, int taps, int count) {
    int j = 0;
    for (; j + kSumBlocks * kLaneCount <= count; j += kSumBlocks * kLaneCount) {
        FloatLanes sum[kSumBlocks];
        const FloatLanes w0 = splat<FloatLanes>(w[0]);
        for (int b = 0; b < kSumBlocks; ++b) sum[b] = 0.f + w0 * loadLanes(rows[0] + j + b * kLaneCount);
        for (int k = 1; k < taps; ++k) {
            const FloatLanes wk = splat<FloatLanes>(w[k]);
            const float* p = rows[k] + j;
            for (int b = 0; b < kSumBlocks; ++b) sum[b] += wk * loadLanes(p + b * kLaneCount);
        }
        for (int b = 0; b < kSumBlocks; ++b) storeLanes(dst + j + b * kLaneCount, sum[b]);
    }
    for (; j < count; ++j) {
        float sum = 0.f + w[0] * rows[0][j];
        for (int k = 1; k < taps; ++k) sum += w[k] * rows[k][j];
        dst[j] = sum;
    }
}

}  // namespace

const FilterRows& FILTER_ROWS_GETTER() {
    static const FilterRows rows{&sumWeightedTaps, &sumWeightedRows};
    return rows;
}

}  // namespace platform::imaging
