#pragma once
// The imaging layer's own per-row loops (output encoding and the colour
// controls), compiled once per instruction-set level; rowKernels() is the
// variant for this processor.
#include <cstdint>

#include "platform/imaging/Image.h"
#include "platform/imaging/PixelFormats.h"

namespace platform::imaging {

struct RowKernels {
    void (*encodeBGRA8)(PixelSpan in, int n, SourceEncoding encoding, std::uint8_t* pixels);
    void (*colourControls)(PixelSpan in, PixelSpan out, int count, float saturation, float brightness, float contrast);
};

const RowKernels& rowKernels();
const RowKernels& rowKernelsBase();
const RowKernels& rowKernelsAvx2();
const RowKernels& rowKernelsAvx512();

}  // namespace platform::imaging
