#pragma once
// PNG files of pictures written for people to look at: screenshots of the
// simulated displays and test artifacts.
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::png {

// The PNG of an opaque picture of 32-bit pixels 0xAARRGGBB (QImage's ARGB32
// and RGB32 layouts; premultiplied or not, an opaque pixel is the same),
// rows `bytesPerRow` apart: 8-bit RGB rows, each with the Up filter,
// deflated at zlib's fastest level. A general writer keeps the alpha
// channel and tries every row filter, which made a busy 4K picture take
// seconds; this takes a fraction of that at about the same size. Empty
// when a pixel is not opaque, the sizes are not a picture's, or zlib fails.
std::string opaqueRgb(const std::uint32_t* pixels, int width, int height, std::size_t bytesPerRow);

}  // namespace platform::png
