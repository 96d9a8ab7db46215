/*
 * Counts how many cells of a colour grid placed on the desktop show their expected colour in a
 * captured image, by sampling one pixel at each cell's centre; an unusable buffer, desktop or
 * pattern counts as 0.
 */
#include <algorithm>
#include <cmath>

#include "Vistrel/foundation/DisplayInventory.h"
#include "platform/gpu/PixelBuffer.h"

namespace vistrel {

int CaptureSourcePattern::matchingCells(const platform::gpu::PixelBuffer& buffer) const {
    if (buffer.format() != platform::gpu::PixelBufferFormat::bgra32) return 0;
    const std::uint8_t* base = buffer.baseAddress();
    const int width = buffer.width(), height = buffer.height();
    if (!base || width <= 0 || height <= 0 || !(desktop.width > 0) || !(desktop.height > 0) || colours.empty()) return 0;
    const int n = colours.size() == 64 ? 8 : 4;
    int matches = 0;
    for (std::size_t i = 0; i < colours.size(); ++i) {
        const int column = static_cast<int>(i) % n, row = static_cast<int>(i) / n;
        const double x = (rect.minX() + rect.width() * (column + 0.5) / n) / desktop.width * width;
        // Buffer rows run downwards while `rect` measures y upwards, so row 0 starts from maxY.
        const double y = (desktop.height - rect.maxY() + rect.height() * (row + 0.5) / n) / desktop.height * height;
        const int px = std::clamp(static_cast<int>(std::trunc(x)), 0, width - 1);
        const int py = std::clamp(static_cast<int>(std::trunc(y)), 0, height - 1);
        const std::uint8_t* pixel = base + static_cast<std::size_t>(py) * buffer.bytesPerRow() + static_cast<std::size_t>(px) * 4;
        const std::uint8_t channels[3] = {pixel[2], pixel[1], pixel[0]};  // red, green, blue
        bool match = true;
        for (int bit = 0; bit < 3; ++bit) {
            const bool set = (colours[i] >> bit) & 1;
            // Bits 0, 1 and 2 stand for red, green and blue. A set bit needs at least 175 and a
            // clear one at most 80, so a value in between fails either way.
            if (set ? channels[bit] < 175 : channels[bit] > 80) match = false;
        }
        if (match) ++matches;
    }
    return matches;
}

}  // namespace vistrel
