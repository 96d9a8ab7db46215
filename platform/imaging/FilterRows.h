#pragma once
// The resampling filters' row loops, compiled once per instruction-set level
// like RowKernels; filterRows() is the variant for this processor. The units
// are built without contracting multiplies and adds, and every level sums
// each output's taps in the same order from zero, so all give the values the
// base gives, bit for bit.
#include <cstddef>

namespace platform::imaging {

struct FilterRows {
    // Up to four sums with weights of their own over rows they partly share
    // (neighbouring rows of a resampling), each row read once for all:
    // dst[m][j] = ((0 + w[0] * rows[f][j]) + w[1] * rows[f + 1][j]) + ...
    // with w = weights[m] and f = from[m] over taps[m] weights, for m <
    // outputs and j < count (dst does not overlap the rows). The outputs that take any one
    // row are neighbours (as where from[m] and from[m] + taps[m] do not go
    // down as m goes up, or of two outputs).
    void (*weightedRowRun)(float* const* dst, const float* const* rows, const float* const* weights, const int* from, const int* taps,
                           int outputs, int count);
    // Sums over symmetric weights (taps = 2r + 1 odd, w[k] == w[taps - 1 - k]),
    // each pair of taps about the centre added before it is weighed:
    // dst[j] = ((0 + w[r] * s(r)) + w[0] * (s(0) + s(2r))) + w[1] * (s(1) + s(2r - 1)) + ...
    // with s(k) = src[j + stride * k], for j < count.
    void (*symmetricTaps)(float* dst, const float* src, std::ptrdiff_t stride, const float* weights, int taps, int count);
    // symmetricTaps' sum as an unsharp mask of `own` (not overlapping dst):
    // dst[j] = own[j] + intensity * (own[j] - sum).
    void (*sharpenedTaps)(float* dst, const float* own, float intensity, const float* src, std::ptrdiff_t stride, const float* weights,
                          int taps, int count);
    // symmetricTaps' sums with s(k) = rows[k][j].
    void (*symmetricRows)(float* dst, const float* const* rows, const float* weights, int taps, int count);
    // Two such sums a row apart, each row read once for both: dst0 over
    // rows[0, taps), dst1 over rows[1, taps + 1).
    void (*symmetricRowPair)(float* dst0, float* dst1, const float* const* rows, const float* weights, int taps, int count);
    // Four such sums a row apart, each row read once for all four: dst[m]
    // over rows[m, taps + m), m < 4.
    void (*symmetricRowQuad)(float* const* dst, const float* const* rows, const float* weights, int taps, int count);
    // Taps of 4 floats a pixel from a different place per output: output i
    // is ((0 + w[T i] * p(i, 0)) + w[T i + 1] * p(i, 1)) + ... over T = taps
    // weights, with p(i, k) the 4 floats at src + 4 (first[i] + k), for i < count.
    void (*pixelTaps)(float* dst, const float* src, const int* first, const float* weights, int taps, int count);
    // Bilinear samples of a store (rows bottom up, `stride` pixels apart, 4
    // floats a pixel, width x height from (left, bottom)) at the positions (x[i], y[i]), i < n, pixel
    // centres at half-integers, as 4 floats a pixel into rgba: the interior
    // case of sampleTexel, to the bit. A position whose four neighbours are
    // not all stored is not written; its index goes to `rest`, and the count
    // of those is returned.
    int (*sampleInterior)(const float* pixels, int stride, int left, int bottom, int width, int height, const double* x,
                          const double* y, int n, float* rgba, int* rest);
    // The same at positions in single precision, to the bit.
    int (*sampleInteriorFloat)(const float* pixels, int stride, int left, int bottom, int width, int height, const float* x,
                               const float* y, int n, float* rgba, int* rest);
};

const FilterRows& filterRows();
const FilterRows& filterRowsBase();
const FilterRows& filterRowsAvx2();
const FilterRows& filterRowsAvx512();

}  // namespace platform::imaging
