/*
 * Creates pixel buffers in two ways: make() allocates zeroed, 64-byte aligned storage of its own,
 * while wrap() checks and adopts pixels that belong to someone else. Both leave the buffer holding
 * a shared pointer to its bytes, so the storage lasts as long as the buffer does. Colour space is
 * read from the buffer's attachments.
 */
#include "platform/gpu/PixelBuffer.h"

#include "platform/gpu/AlignedBytes.h"

#include <algorithm>
#include <cstring>

namespace platform::gpu {

std::shared_ptr<std::uint8_t[]> zeroedAlignedBytes(std::size_t size) {
    // Even a size of 0 allocates 64 bytes, so an empty buffer still has storage.
    size = std::max<std::size_t>(size, 64);
    auto* bytes = new (std::align_val_t(64)) std::uint8_t[size];
    std::memset(bytes, 0, size);
    // Memory from aligned new must be freed by the matching aligned delete, which the default
    // deleter would not use.
    return std::shared_ptr<std::uint8_t[]>(bytes, [](std::uint8_t* p) { operator delete[](p, std::align_val_t(64)); });
}

std::shared_ptr<PixelBuffer> PixelBuffer::make(int width, int height, PixelBufferFormat format) {
    auto buffer = std::shared_ptr<PixelBuffer>(new PixelBuffer());
    // Negative sizes become 0, giving an empty buffer instead of a failure.
    buffer->width_ = std::max(width, 0);
    buffer->height_ = std::max(height, 0);
    buffer->format_ = format;
    std::size_t pixelBytes = bytesPerPixel(format);
    // Rounded up to 64 bytes: at 4 bytes a pixel, a width of 17 needs 68 and gets 128.
    buffer->bytesPerRow_ = (static_cast<std::size_t>(buffer->width_) * pixelBytes + 63) / 64 * 64;
    buffer->storage_ = zeroedAlignedBytes(buffer->bytesPerRow_ * static_cast<std::size_t>(buffer->height_));
    return buffer;
}

std::shared_ptr<PixelBuffer> PixelBuffer::wrap(int width, int height, PixelBufferFormat format, std::size_t bytesPerRow,
                                              std::uint8_t* pixels, std::size_t available,
                                              std::shared_ptr<const void> owner) {
    if (!pixels || width <= 0 || height <= 0) return nullptr;
    if (bytesPerRow < static_cast<std::size_t>(width) * bytesPerPixel(format)) return nullptr;
    // Dividing avoids the overflow that bytesPerRow * height could cause; the check above rules
    // out a zero height. With 1000 bytes and 3 rows, 333 a row passes and 334 is refused.
    if (bytesPerRow > available / static_cast<std::size_t>(height)) return nullptr;
    auto buffer = std::shared_ptr<PixelBuffer>(new PixelBuffer());
    buffer->width_ = width;
    buffer->height_ = height;
    buffer->format_ = format;
    buffer->bytesPerRow_ = bytesPerRow;
    // Aliases the owner: the pixels stay mapped while the buffer lives.
    buffer->storage_ = std::shared_ptr<std::uint8_t[]>(std::const_pointer_cast<void>(std::move(owner)), pixels);
    return buffer;
}

std::optional<ColourSpace> PixelBuffer::colourSpace() const {
    const AttachmentValue* value = attachment(PixelBufferAttachment::colourSpace);
    if (!value) return std::nullopt;
    // An attachment holding another type counts as no colour space.
    if (const ColourSpace* space = std::get_if<ColourSpace>(value)) return *space;
    return std::nullopt;
}

}  // namespace platform::gpu
