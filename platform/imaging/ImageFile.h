#pragma once
// The one reader of image files (PNG, JPEG, ...) that other processes or the
// user can write. It reads the file with a byte bound, asks the decoder for
// the picture's size from its header and refuses a picture larger than the
// caller's cap before any pixel is decoded. Qt's own allocation limit is
// process-wide: only this reader lifts it, and only for a decode whose size
// it has already checked against the caller's cap. Any thread.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/core/Result.h"

class QImage;

namespace platform::gpu {
class PixelBuffer;
}

namespace platform::imaging {

struct ImageReadLimits {
    std::uint64_t maxBytes = 256ull << 20;  // of the file
    int maxSide = 16384;                    // pixels, either side
    std::uint64_t maxPixels = 64ull << 20;  // width x height
    // When above 0, the picture is delivered at most this many pixels on its
    // longer side (aspect kept); the cap above still applies to the file.
    int maxDeliveredSide = 0;
};

// What the header of a picture says, without decoding it.
struct ImageHeader {
    std::string format;  // "png", "jpeg", ... (the decoder's name, lower case)
    int width = 0;
    int height = 0;
};

// The picture as premultiplied BGRA (8 bits per channel), tagged sRGB. Errors:
// the file cannot be read (not a regular file of this user, a link, too
// long), is not an image the decoder knows, or exceeds the cap; the message
// names the file.
Result<std::shared_ptr<gpu::PixelBuffer>> readImageFile(const std::string& path, const ImageReadLimits& limits = {});
// The same for bytes already in memory (`name` is used in errors).
Result<std::shared_ptr<gpu::PixelBuffer>> decodeImage(const std::string& bytes, const std::string& name,
                                                      const ImageReadLimits& limits = {});
// The picture as the decoder delivers it (RGB32 or ARGB32 for most files),
// after the same checks, for callers that only draw it with Qt: no copy into
// a pixel buffer.
Result<QImage> readPictureFile(const std::string& path, const ImageReadLimits& limits = {});
Result<QImage> decodePicture(const std::string& bytes, const std::string& name, const ImageReadLimits& limits = {});
// The header of a file read with the same bound and checks (the size cap included).
Result<ImageHeader> readImageHeader(const std::string& path, const ImageReadLimits& limits = {});

}  // namespace platform::imaging
