#pragma once
// A pixel buffer as the capture stream delivers it: one plane of pixels in
// shared memory and its colour attachments. Thread-safe to read; the pixels
// are written by whoever made the buffer before handing it on.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/gpu/ColourSpace.h"

namespace platform::gpu {

// Pixel formats of buffers (four-character codes).
enum class PixelBufferFormat : std::uint32_t {
    bgra32 = 0x42475241,        // 'BGRA', 8-bit blue, green, red, alpha
    rgba64Half = 0x52476841,    // 'RGhA', 16-bit float red, green, blue, alpha
    yuv420 = 0x34323066,        // '420f', refused by every kernel here
};

enum class PixelBufferAttachment { colourSpace, alphaChannelMode, transferFunction, colourPrimaries, gammaLevel, logTransferFunction };

// Attachment values; names as the video framework spells them.
namespace attachment {
inline constexpr const char* premultipliedAlpha = "PremultipliedAlpha";
inline constexpr const char* straightAlpha = "StraightAlpha";
inline constexpr const char* transferSRGB = "IEC_sRGB";
inline constexpr const char* transferBT709 = "ITU_R_709_2";
inline constexpr const char* transferLinear = "Linear";
inline constexpr const char* primariesP3D65 = "P3_D65";
inline constexpr const char* primariesBT709 = "ITU_R_709_2";
inline constexpr const char* primariesDCIP3 = "DCI_P3";
}  // namespace attachment

using AttachmentValue = std::variant<ColourSpace, std::string, double>;

class PixelBuffer {
public:
    // A zeroed buffer; rows are 64-byte aligned.
    static std::shared_ptr<PixelBuffer> make(int width, int height, PixelBufferFormat format = PixelBufferFormat::bgra32);
    // A buffer over memory it does not own (shared memory, a drawable's
    // buffer): `owner` lives as long as the buffer. None when `available`
    // bytes cannot hold `height` rows of `bytesPerRow`, or a row is too short.
    static std::shared_ptr<PixelBuffer> wrap(int width, int height, PixelBufferFormat format, std::size_t bytesPerRow,
                                             std::uint8_t* pixels, std::size_t available, std::shared_ptr<const void> owner);

    int width() const { return width_; }
    int height() const { return height_; }
    PixelBufferFormat format() const { return format_; }
    std::size_t bytesPerRow() const { return bytesPerRow_; }
    static std::size_t bytesPerPixel(PixelBufferFormat format) { return format == PixelBufferFormat::rgba64Half ? 8 : 4; }
    std::uint8_t* baseAddress() const { return storage_.get(); }
    const std::shared_ptr<std::uint8_t[]>& storage() const { return storage_; }

    void setAttachment(PixelBufferAttachment key, AttachmentValue value) { attachments_.insert_or_assign(key, std::move(value)); }
    void removeAttachment(PixelBufferAttachment key) { attachments_.erase(key); }
    const AttachmentValue* attachment(PixelBufferAttachment key) const {
        auto it = attachments_.find(key);
        return it == attachments_.end() ? nullptr : &it->second;
    }
    // The colour space attachment when it is a colour space.
    std::optional<ColourSpace> colourSpace() const;

private:
    PixelBuffer() = default;
    int width_ = 0;
    int height_ = 0;
    PixelBufferFormat format_ = PixelBufferFormat::bgra32;
    std::size_t bytesPerRow_ = 0;
    std::shared_ptr<std::uint8_t[]> storage_;
    std::map<PixelBufferAttachment, AttachmentValue> attachments_;
};

}  // namespace platform::gpu
