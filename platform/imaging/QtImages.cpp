/*
 * Moves pixels between Qt pictures and the imaging layer as 8-bit premultiplied sRGB. An incoming
 * picture is converted to one format, copied into a tagged buffer and wrapped as an Image. Going
 * out, a buffer is copied straight back, while an Image is rendered to linear floats, split into
 * planes and encoded a row at a time. None of the loops reverses the row order.
 */
#include "platform/imaging/QtImages.h"

#include <QImage>
#include <cstring>

#include "platform/gpu/PixelBuffer.h"
#include "platform/imaging/Context.h"
#include "platform/imaging/PixelFormats.h"

namespace platform::imaging {

std::shared_ptr<gpu::PixelBuffer> pixelBufferFromPicture(const QImage& picture) {
    // ARGB32 premultiplied is B, G, R, A in memory on little-endian machines.
    const QImage image = picture.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    auto buffer = gpu::PixelBuffer::make(image.width(), image.height());
    // Copied row by row because the two strides may differ; only width * 4 bytes move, so row
    // padding is left alone.
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(buffer->baseAddress() + y * buffer->bytesPerRow(), image.constScanLine(y), std::size_t(image.width()) * 4);
    buffer->setAttachment(gpu::PixelBufferAttachment::colourSpace, gpu::ColourSpace::sRGB());
    return buffer;
}

Image imageFromQImage(const QImage& picture) {
    if (picture.isNull()) return Image();
    return Image::fromPixelBuffer(pixelBufferFromPicture(picture));
}

QImage pictureFromPixelBuffer(const gpu::PixelBuffer& buffer) {
    QImage image(buffer.width(), buffer.height(), QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < buffer.height(); ++y)
        std::memcpy(image.scanLine(y), buffer.baseAddress() + y * buffer.bytesPerRow(), std::size_t(buffer.width()) * 4);
    return image;
}

QImage renderQImage(const Context& context, const Image& image, Rect bounds) {
    // The casts drop fractions, so a width of 0.9 becomes 0 and gives a null picture.
    const int width = static_cast<int>(bounds.width), height = static_cast<int>(bounds.height);
    if (width <= 0 || height <= 0) return QImage();
    const std::vector<float> linear = context.renderLinear(image, bounds);
    QImage out(width, height, QImage::Format_ARGB32_Premultiplied);
    // One allocation holds the four planes end to end, each paddedLength(width) floats long, and
    // is refilled for every row.
    std::vector<float> planes(4 * static_cast<std::size_t>(paddedLength(width)), 0.f);
    const std::size_t plane = static_cast<std::size_t>(paddedLength(width));
    PixelSpan span{planes.data(), planes.data() + plane, planes.data() + 2 * plane, planes.data() + 3 * plane};
    for (int y = 0; y < height; ++y) {
        // Four floats a pixel: at width 100, row 2 starts at float 800.
        const float* row = linear.data() + 4 * static_cast<std::size_t>(y) * width;
        for (int x = 0; x < width; ++x) {
            span.r[x] = row[4 * x];
            span.g[x] = row[4 * x + 1];
            span.b[x] = row[4 * x + 2];
            span.a[x] = row[4 * x + 3];
        }
        encodeBGRA8Row(span, width, SourceEncoding::sRGB, out.scanLine(y));
    }
    return out;
}

}  // namespace platform::imaging
