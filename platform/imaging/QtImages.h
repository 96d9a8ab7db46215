#pragma once
// Images from and into Qt pictures (8-bit RGBA, sRGB): artwork, fixtures and
// renders a person looks at. Any thread.
#include <memory>

#include "platform/imaging/Image.h"

class QImage;

namespace platform::gpu {
class PixelBuffer;
}

namespace platform::imaging {

class Context;

// The picture (any format, straight or premultiplied) read as sRGB; its
// extent is (0, 0, width, height). Empty for a null picture.
Image imageFromQImage(const QImage& picture);
// The picture as a premultiplied BGRA buffer tagged sRGB (any picture format).
std::shared_ptr<gpu::PixelBuffer> pixelBufferFromPicture(const QImage& picture);
// A premultiplied BGRA buffer (what the image reader delivers) as a picture.
QImage pictureFromPixelBuffer(const gpu::PixelBuffer& buffer);
// `bounds` of the image rendered and encoded as premultiplied sRGB ARGB32.
QImage renderQImage(const Context& context, const Image& image, Rect bounds);

}  // namespace platform::imaging
