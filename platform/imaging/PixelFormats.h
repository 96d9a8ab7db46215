#pragma once
// Conversions between stored pixels and the working colour space
// (premultiplied extended linear sRGB) for one row segment.
#include <cstdint>

#include "platform/gpu/ColourSpace.h"
#include "platform/imaging/Image.h"

namespace platform::imaging {

enum class SourceEncoding { sRGB, displayP3, linear };
SourceEncoding sourceEncoding(const gpu::ColourSpace& space);

// Stored premultiplied encoded BGRA8 to working values.
void decodeBGRA8Row(const std::uint8_t* pixels, int n, SourceEncoding encoding, PixelSpan out);
void decodeRGBA16FRow(const std::uint8_t* pixels, int n, SourceEncoding encoding, PixelSpan out);
// Working values to stored pixels, clamped to 0...1 except for linear RGBA16F.
void encodeBGRA8Row(PixelSpan in, int n, SourceEncoding encoding, std::uint8_t* pixels);
void encodeRGBA16FRow(PixelSpan in, int n, SourceEncoding encoding, std::uint8_t* pixels);

float halfToFloat(std::uint16_t h);
std::uint16_t floatToHalf(float f);

}  // namespace platform::imaging
