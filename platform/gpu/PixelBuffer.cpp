#include "platform/gpu/PixelBuffer.h"

#include <algorithm>

namespace platform::gpu {

std::shared_ptr<PixelBuffer> PixelBuffer::make(int width, int height, PixelBufferFormat format) {
    auto buffer = std::shared_ptr<PixelBuffer>(new PixelBuffer());
    buffer->width_ = std::max(width, 0);
    buffer->height_ = std::max(height, 0);
    buffer->format_ = format;
    std::size_t pixelBytes = format == PixelBufferFormat::rgba64Half ? 8 : 4;
    buffer->bytesPerRow_ = (static_cast<std::size_t>(buffer->width_) * pixelBytes + 63) / 64 * 64;
    std::size_t size = std::max<std::size_t>(buffer->bytesPerRow_ * buffer->height_, 64);
    buffer->storage_ = std::shared_ptr<std::uint8_t[]>(new (std::align_val_t(64)) std::uint8_t[size](),
                                                       [](std::uint8_t* p) { operator delete[](p, std::align_val_t(64)); });
    return buffer;
}

std::optional<ColourSpace> PixelBuffer::colourSpace() const {
    const AttachmentValue* value = attachment(PixelBufferAttachment::colourSpace);
    if (!value) return std::nullopt;
    if (const ColourSpace* space = std::get_if<ColourSpace>(value)) return *space;
    return std::nullopt;
}

}  // namespace platform::gpu
