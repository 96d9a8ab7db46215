#pragma once
// The imaging layer's own per-row loops (output encoding, half floats and
// the colour controls), compiled once per instruction-set level; rowKernels() is the
// variant for this processor.
#include <cstdint>

#include "platform/imaging/Image.h"
#include "platform/imaging/PixelFormats.h"

namespace platform::imaging {

using ScalarDecodeRow = void (*)(const std::uint8_t* pixels, int n, SourceEncoding encoding, PixelSpan out);

// The input columns of a row of bilinear mixes: pixel i mixes columns
// column[i] and column[i] + 1 by weight[i], the columns never decreasing.
// `shape` names a pattern that every pixel of the row follows, which a
// level may read instead of the tables: unitStep column[0] + i, one weight
// (a move); doubleStep column[0] + 2 i, one weight (a halving); halfStep
// column[i % 2] + i / 2, weight[i % 2] (a doubling).
struct BilinearColumns {
    enum class Shape { general, unitStep, doubleStep, halfStep };
    const int* column;
    const float* weight;
    Shape shape;
};
// The shape that n pixels' columns and weights follow (weights bit for bit).
BilinearColumns::Shape bilinearShape(const int* column, const float* weight, int n);

// A row of 4 floats a pixel as it lies in memory: columns [first, first +
// count) from `pixels` (column first's red), every other column zero.
// pixels may be null where count is 0.
struct InterleavedRow {
    const float* pixels;
    int first, count;
};

struct RowKernels {
    void (*encodeBGRA8)(PixelSpan in, int n, SourceEncoding encoding, std::uint8_t* pixels);
    // Opaque groups of texels through `table` (decode(i / 255)); every other
    // group through `scalar`, which gives the same values one texel at a time.
    void (*decodeBGRA8)(const std::uint8_t* pixels, int n, SourceEncoding encoding, PixelSpan out, const float* table,
                        ScalarDecodeRow scalar);
    void (*colourControls)(PixelSpan in, PixelSpan out, int count, float saturation, float brightness, float contrast);
    // n texels of 4 floats laid over `colour` (premultiplied, source over):
    // t + colour * (1 - t.alpha), each product rounded before its sum.
    void (*overColour)(float* rgba, int n, const float* colour);
    // Pixels [0, n) of the planes as 4 floats a pixel (rgba does not overlap them).
    void (*interleave)(PixelSpan in, int n, float* rgba);
    // The same with stores that bypass the caches, for a store read only
    // much later; rgba 16-byte aligned.
    void (*interleaveStreaming)(PixelSpan in, int n, float* rgba);
    // n pixels of 4 floats into the planes, the row read well ahead (it is
    // usually far from the caches); alpha left out where out.a is null.
    void (*deinterleave)(const float* rgba, int n, PixelSpan out);
    // `count` half floats to floats and floats to halves, bit for bit what
    // halfToFloat and floatToHalf give one at a time (payloads of values that
    // are not numbers kept, ties rounded up). Unaligned memory either way.
    void (*halvesToFloats)(const std::uint16_t* halves, int count, float* floats);
    void (*floatsToHalves)(const float* floats, int count, std::uint16_t* halves);
    // n pixels mixed from two input rows a (lower) and b (upper, or a itself
    // for a move by whole rows): top = a[c] + (a[c + 1] - a[c]) * wx, bottom
    // the same from b, out = top + (bottom - top) * wy, each product rounded
    // before its sum. Reads only columns column[0] to column[n - 1] + 1;
    // writes out [0, n) only.
    void (*bilinear)(PixelSpan a, PixelSpan b, float wy, const BilinearColumns& columns, int n, PixelSpan out);
    // The same mixes, bit for bit, read from rows of 4 floats a pixel (b
    // equal to a, field by field, for a move by whole rows); the planar
    // output as above.
    void (*bilinearInterleaved)(InterleavedRow a, InterleavedRow b, float wy, const BilinearColumns& columns, int n, PixelSpan out);
};

// Linear Display P3 to linear sRGB, for the scalar and the lane loops alike.
inline constexpr float kP3ToSRGB[3][3] = {{1.2250027656555176f, -0.22497552633285522f, -0.00002723318539210595f},
                                          {-0.042092215269804f, 1.042070746421814f, 0.00002146464066754561f},
                                          {-0.019624916836619377f, -0.07860995084047318f, 1.0982348918914795f}};

const RowKernels& rowKernels();
const RowKernels& rowKernelsBase();
const RowKernels& rowKernelsAvx2();
const RowKernels& rowKernelsAvx512();

}  // namespace platform::imaging
