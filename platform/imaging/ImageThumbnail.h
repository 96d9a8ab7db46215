#pragma once
// Bounded decoding of a picture file at a reduced size: the thumbnail path of
// the image reader. The file is read with a byte bound, the picture's size
// comes from its header and is checked against the caps before any pixel is
// decoded; formats that can decode at a reduced scale (JPEG) do so, others
// decode whole (within `maxDecodedPixels`) and are then scaled smoothly.
// The result is upright (orientation applied). Any thread.
#include <cstdint>
#include <string>

#include <QImage>

#include "platform/core/Result.h"

namespace platform::imaging {

struct ThumbnailLimits {
    std::uint64_t maxBytes = 512ull << 20;         // of the file
    int maxSourceSide = 32768;                      // pixels, either side of the stored picture
    std::uint64_t maxSourcePixels = 268'435'456;    // width x height of the stored picture
    std::uint64_t maxDecodedPixels = 96ull << 20;   // of what the decoder allocates
};

// The picture scaled down (never up) so that its longer side is at most
// `maxPixelSize`, at least 1 x 1. Errors name the file.
Result<QImage> readImageThumbnail(const std::string& path, int maxPixelSize, const ThumbnailLimits& limits = {});

// The pixel size a picture's header gives (before orientation); an error for
// a file that is not a readable picture. Nothing is decoded.
Result<QSize> readImageHeaderSize(const std::string& path, std::uint64_t maxBytes = 512ull << 20);

}  // namespace platform::imaging
