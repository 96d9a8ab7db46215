#pragma once
// The fastest of a few plain copies of a BGRA frame into a drawable of the
// same size on the device's workers, eight rows a task: the yardstick the
// picture benchmarks divide their frame times by (vs_copy).
#include <algorithm>
#include <cstring>

#include "platform/core/Clock.h"
#include "platform/gpu/Device.h"
#include "platform/gpu/PixelBuffer.h"

namespace vistrel::bench {

inline double fastestPlainCopySeconds(platform::gpu::Device& device, const platform::gpu::PixelBuffer& frame,
                                      platform::gpu::Texture& drawable, int runs = 12) {
    const int width = frame.width(), height = frame.height();
    auto& clock = platform::SystemClock::shared();
    double best = 1e9;
    for (int run = 0; run < runs; ++run) {
        const platform::HostTime start = clock.hostReading();
        device.workers().parallelFor(static_cast<std::size_t>(height / 8), [&](std::size_t band) {
            for (int y = int(band) * 8; y < int(band) * 8 + 8; ++y)
                std::memcpy(drawable.row(y), frame.baseAddress() + y * frame.bytesPerRow(), 4 * static_cast<std::size_t>(width));
        });
        best = std::min(best, (clock.hostReading() - start).count());
    }
    return best;
}

}  // namespace vistrel::bench
