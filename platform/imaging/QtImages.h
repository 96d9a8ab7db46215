#pragma once
// Images from and into Qt pictures (8-bit RGBA, sRGB): artwork, fixtures and
// renders a person looks at. Any thread.
#include "platform/imaging/Image.h"

class QImage;

namespace platform::imaging {

class Context;

// The picture (any format, straight or premultiplied) read as sRGB; its
// extent is (0, 0, width, height). Empty for a null picture.
Image imageFromQImage(const QImage& picture);
// `bounds` of the image rendered and encoded as premultiplied sRGB ARGB32.
QImage renderQImage(const Context& context, const Image& image, Rect bounds);

}  // namespace platform::imaging
