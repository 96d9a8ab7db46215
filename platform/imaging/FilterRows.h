#pragma once
// The resampling filters' row loops, compiled once per instruction-set level
// like RowKernels; filterRows() is the variant for this processor. The units
// are built without contracting multiplies and adds, and every level sums
// each output's taps in the same order from zero, so all give the values the
// base gives, bit for bit.
#include <cstddef>

namespace platform::imaging {

struct FilterRows {
    // dst[j] = ((0 + w[0] * src[j]) + w[1] * src[j + stride]) + ... over the
    // `taps` weights, for j < count (dst does not overlap src).
    void (*weightedTaps)(float* dst, const float* src, std::ptrdiff_t stride, const float* weights, int taps, int count);
    // The same over rows anywhere: dst[j] = ((0 + w[0] * rows[0][j]) + w[1] * rows[1][j]) + ...
    void (*weightedRows)(float* dst, const float* const* rows, const float* weights, int taps, int count);
};

const FilterRows& filterRows();
const FilterRows& filterRowsBase();
const FilterRows& filterRowsAvx2();
const FilterRows& filterRowsAvx512();

}  // namespace platform::imaging
