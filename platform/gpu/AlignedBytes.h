#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform::gpu {

// `size` zeroed bytes (at least 64), 64-byte aligned: the storage of pixel
// buffers and textures. Zeroed in one call rather than byte by byte, which a
// sanitizer build checks byte by byte (most of the cost of a 4K buffer).
std::shared_ptr<std::uint8_t[]> zeroedAlignedBytes(std::size_t size);

}  // namespace platform::gpu
