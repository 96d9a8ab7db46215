#include "platform/imaging/ImageFile.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <cstring>

#include "platform/core/Files.h"
#include "platform/gpu/PixelBuffer.h"

namespace platform::imaging {

Result<std::shared_ptr<gpu::PixelBuffer>> decodeImage(const std::string& bytes, const std::string& name,
                                                      const ImageReadLimits& limits) {
    QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QBuffer device(&data);
    device.open(QIODevice::ReadOnly);
    QImageReader reader(&device);
    reader.setAutoTransform(true);
    QSize size = reader.size();  // from the header; nothing decoded yet
    if (!size.isValid() || size.isEmpty()) return Error("The picture " + name + " is not an image that can be read.");
    if (size.width() > limits.maxSide || size.height() > limits.maxSide ||
        std::uint64_t(size.width()) * std::uint64_t(size.height()) > limits.maxPixels)
        return Error("The picture " + name + " is too large (" + std::to_string(size.width()) + "x" +
                     std::to_string(size.height()) + " pixels).");
    QImage image = reader.read();
    if (image.isNull()) return Error("The picture " + name + " could not be decoded.");
    // An orientation tag may swap the sides; the cap holds for both.
    if (image.width() > limits.maxSide || image.height() > limits.maxSide)
        return Error("The picture " + name + " is too large.");
    // ARGB32 premultiplied is B, G, R, A in memory on little-endian machines.
    image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    auto buffer = gpu::PixelBuffer::make(image.width(), image.height());
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(buffer->baseAddress() + y * buffer->bytesPerRow(), image.constScanLine(y),
                    std::size_t(image.width()) * 4);
    buffer->setAttachment(gpu::PixelBufferAttachment::colourSpace, gpu::ColourSpace::sRGB());
    buffer->setAttachment(gpu::PixelBufferAttachment::alphaChannelMode, std::string(gpu::attachment::premultipliedAlpha));
    return buffer;
}

Result<std::shared_ptr<gpu::PixelBuffer>> readImageFile(const std::string& path, const ImageReadLimits& limits) {
    auto bytes = files::readOwnedRegularFile(path, limits.maxBytes);
    if (!bytes) return Error("The picture " + path + " cannot be read: " + bytes.error().message);
    return decodeImage(*bytes, path, limits);
}

}  // namespace platform::imaging
