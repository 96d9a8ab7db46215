#pragma once
// The imaging layer's own per-row loops (output encoding and the colour
// controls), compiled once per instruction-set level; rowKernels() is the
// variant for this processor.
#include <cstdint>

#include "platform/imaging/Image.h"
#include "platform/imaging/PixelFormats.h"

namespace platform::imaging {

using ScalarDecodeRow = void (*)(const std::uint8_t* pixels, int n, SourceEncoding encoding, PixelSpan out);

struct RowKernels {
    void (*encodeBGRA8)(PixelSpan in, int n, SourceEncoding encoding, std::uint8_t* pixels);
    // Opaque groups of texels through `table` (decode(i / 255)); every other
    // group through `scalar`, which gives the same values one texel at a time.
    void (*decodeBGRA8)(const std::uint8_t* pixels, int n, SourceEncoding encoding, PixelSpan out, const float* table,
                        ScalarDecodeRow scalar);
    void (*colourControls)(PixelSpan in, PixelSpan out, int count, float saturation, float brightness, float contrast);
};

const RowKernels& rowKernels();
const RowKernels& rowKernelsBase();
const RowKernels& rowKernelsAvx2();
const RowKernels& rowKernelsAvx512();

}  // namespace platform::imaging
