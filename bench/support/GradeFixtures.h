#pragma once
// What the grade benchmarks grade: a desktop-like BGRA frame and the full
// grade (five wheels, band shifts, sixteen picked colours, temperature, tint
// and a curve).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "Vistrel/colour/ColourMaths.h"
#include "Vistrel/colour/ColourModel.h"
#include "platform/gpu/PixelBuffer.h"

namespace vistrel::bench {

// Hue across, brightness down, saturation in bands, a little noise (from
// `seed`) so neighbouring pixels differ and two seeds give two pictures.
inline std::shared_ptr<platform::gpu::PixelBuffer> makeDesktopFrame(int width, int height, std::uint32_t seed = 12345) {
    namespace gpu = platform::gpu;
    auto pb = gpu::PixelBuffer::make(width, height);
    pb->setAttachment(gpu::PixelBufferAttachment::colourSpace, gpu::ColourSpace::sRGB());
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = pb->baseAddress() + y * pb->bytesPerRow();
        for (int x = 0; x < width; ++x) {
            double sat = ((x / 240 + y / 270) % 4) / 3.0;
            auto c = hsbToRGB(double(x) / width, sat, 0.1 + 0.9 * double(y) / height);
            seed = seed * 1664525u + 1013904223u;
            int noise = static_cast<int>((seed >> 24) % 9) - 4;
            for (int k = 0; k < 3; ++k) row[4 * x + 2 - k] = static_cast<std::uint8_t>(std::clamp(int(c[k] * 255 + 0.5) + noise, 0, 255));
            row[4 * x + 3] = 255;
        }
    }
    return pb;
}

inline DisplayAdjustment fullGrade() {
    DisplayAdjustment a;
    a.colourWheels = {{0.3, 0.2}, {-0.2, 0.4}, {0.1, -0.3}, {0.5, 0.2}, {-0.4, -0.1}};
    for (int i = 0; i < kBandCount; ++i) a.selectiveColours[i] = {0.3 * ((i % 3) - 1), 0.2 * ((i % 2) ? 1 : -1), 0.1 * (i % 4 - 1.5)};
    for (int k = 0; k < 16; ++k) {
        auto src = hsbToRGB(k / 16.0, 0.6, 0.8);
        char id[40];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", k);
        a.customColours.push_back({id, k + 1, {src[0], src[1], src[2]}, {src[0], src[1], src[2]}, {0.5, 0.2, -0.1}});
    }
    a.saturationIndex = 2;
    a.temperature = 0.3f;
    a.tint = -0.2f;
    a.curvePoints = {0, 0.05f, 0.15f, 0.3f, 0.4f, 0.5f, 0.6f, 0.72f, 0.8f, 0.9f, 0.95f, 1};
    return a;
}

}  // namespace vistrel::bench
