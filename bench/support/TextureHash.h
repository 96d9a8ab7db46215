#pragma once
// An FNV-1a hash of a texture's bytes, row by row over its width: what the
// hash tools print so that two builds' pictures can be compared bit for bit.
#include <cstdint>

#include "platform/gpu/Device.h"

namespace vistrel::bench {

inline std::uint64_t textureHash(const platform::gpu::Texture& t) {
    std::uint64_t h = 1469598103934665603ull;
    for (int y = 0; y < t.height(); ++y) {
        const std::uint8_t* row = t.row(y);
        for (int i = 0; i < 4 * t.width(); ++i) h = (h ^ row[i]) * 1099511628211ull;
    }
    return h;
}

}  // namespace vistrel::bench
