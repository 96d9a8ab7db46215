/*
 * Turns picture bytes into a QImage, a premultiplied-tagged pixel buffer or just a header. File
 * entry points first read the bytes under maxBytes; decodePicture and readImageHeader then wrap
 * them without copying in a QBuffer for QImageReader. Both pass through probe, which judges the
 * size before any pixel is decoded. The pixel-buffer functions are thin layers over the QImage
 * ones. Raising Qt's process-wide allocation limit is the one piece of shared state, guarded by a
 * mutex for the length of the decode.
 */
#include "platform/imaging/ImageFile.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <cstring>
#include <mutex>

#include "platform/core/Files.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/imaging/QtImages.h"

namespace platform::imaging {
namespace {

// Serialises the decodes that need Qt's process-wide allocation limit lifted.
std::mutex& allocationLimitMutex() {
    static std::mutex m;
    return m;
}

// When error is set the header keeps its defaults, so callers must test error first.
struct Probe {
    ImageHeader header;
    std::optional<Error> error;
};

// QImageReader::size() gives the stored size, before any orientation is applied, so the limits
// here are tested against unrotated sides.
Probe probe(QImageReader& reader, const std::string& name, const ImageReadLimits& limits) {
    Probe p;
    QSize size = reader.size();  // from the header; nothing decoded yet
    if (!size.isValid() || size.isEmpty()) {
        p.error = Error("The picture " + name + " is not an image that can be read.");
        return p;
    }
    // The product is taken in 64 bits because a caller may set a maxSide whose square overflows
    // int. With the defaults 16384x4096 is exactly 64 << 20 pixels and passes; 16384x4097 is
    // refused.
    if (size.width() > limits.maxSide || size.height() > limits.maxSide ||
        std::uint64_t(size.width()) * std::uint64_t(size.height()) > limits.maxPixels) {
        p.error = Error("The picture " + name + " is too large (" + std::to_string(size.width()) + "x" +
                        std::to_string(size.height()) + " pixels).");
        return p;
    }
    p.header = {reader.format().toLower().toStdString(), size.width(), size.height()};
    return p;
}

std::shared_ptr<gpu::PixelBuffer> imageFilePixelBuffer(const QImage& image) {
    auto buffer = pixelBufferFromPicture(image);
    buffer->setAttachment(gpu::PixelBufferAttachment::alphaChannelMode, std::string(gpu::attachment::premultipliedAlpha));
    return buffer;
}

}  // namespace

Result<QImage> decodePicture(const std::string& bytes, const std::string& name, const ImageReadLimits& limits) {
    // fromRawData shares the memory of `bytes`, which must stay alive and unchanged until the
    // reader is finished with it.
    QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QBuffer device(&data);
    device.open(QIODevice::ReadOnly);
    QImageReader reader(&device);
    reader.setAutoTransform(true);
    Probe p = probe(reader, name, limits);
    if (p.error) return *p.error;
    QSize delivered(p.header.width, p.header.height);
    if (limits.maxDeliveredSide > 0 && std::max(delivered.width(), delivered.height()) > limits.maxDeliveredSide) {
        // A 4000x3000 picture with maxDeliveredSide 1000 becomes 1000x750; 5000x2 would come out
        // as 1000x0.
        delivered.scale(limits.maxDeliveredSide, limits.maxDeliveredSide, Qt::KeepAspectRatio);
        // A thin picture scaled down keeps at least one pixel on each side.
        delivered = delivered.expandedTo(QSize(1, 1));
        reader.setScaledSize(delivered);
    }
    QImage image;
    // Qt refuses decodes above its process-wide limit (256 MB by default);
    // this size has been checked against the caller's cap, so the limit is
    // lifted for this decode alone.
    const std::uint64_t decodedBytes = std::uint64_t(p.header.width) * std::uint64_t(p.header.height) * 4;
    if (decodedBytes >= (std::uint64_t(QImageReader::allocationLimit()) << 20) && QImageReader::allocationLimit() > 0) {
        // Held from saving the old limit to restoring it, so a second decode in this branch cannot
        // take the raised value for the previous one.
        std::lock_guard<std::mutex> guard(allocationLimitMutex());
        const int previous = QImageReader::allocationLimit();
        // The limit is in megabytes: 8192x8192 pixels at 4 bytes are 256 MB, so it becomes 320,
        // leaving 64 MB of headroom.
        QImageReader::setAllocationLimit(static_cast<int>((decodedBytes >> 20) + 64));
        image = reader.read();
        QImageReader::setAllocationLimit(previous);
    } else {
        image = reader.read();
    }
    if (image.isNull()) return Error("The picture " + name + " could not be decoded.");
    // Catches a picture still above the delivered cap after decoding. One turned by its
    // orientation, 750x1000 instead of 1000x750, differs from `delivered` but is within the cap
    // and stays as it is.
    if (image.size() != delivered && limits.maxDeliveredSide > 0 &&
        std::max(image.width(), image.height()) > limits.maxDeliveredSide)
        image = image.scaled(delivered, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // An orientation tag may swap the sides; the cap holds for both.
    if (image.width() > limits.maxSide || image.height() > limits.maxSide)
        return Error("The picture " + name + " is too large.");
    return image;
}

Result<std::shared_ptr<gpu::PixelBuffer>> decodeImage(const std::string& bytes, const std::string& name,
                                                      const ImageReadLimits& limits) {
    auto image = decodePicture(bytes, name, limits);
    if (!image) return image.error();
    return imageFilePixelBuffer(*image);
}

Result<std::shared_ptr<gpu::PixelBuffer>> readImageFile(const std::string& path, const ImageReadLimits& limits) {
    auto image = readPictureFile(path, limits);
    if (!image) return image.error();
    return imageFilePixelBuffer(*image);
}

Result<QImage> readPictureFile(const std::string& path, const ImageReadLimits& limits) {
    auto bytes = files::readOwnedRegularFile(path, limits.maxBytes);
    if (!bytes) return Error("The picture " + path + " cannot be read: " + bytes.error().message);
    return decodePicture(*bytes, path, limits);
}

// Sides are reported as stored; a picture with a quarter-turn orientation comes out of
// decodePicture with them swapped.
Result<ImageHeader> readImageHeader(const std::string& path, const ImageReadLimits& limits) {
    auto bytes = files::readOwnedRegularFile(path, limits.maxBytes);
    if (!bytes) return Error("The picture " + path + " cannot be read: " + bytes.error().message);
    QByteArray data = QByteArray::fromRawData(bytes->data(), static_cast<qsizetype>(bytes->size()));
    QBuffer device(&data);
    device.open(QIODevice::ReadOnly);
    QImageReader reader(&device);
    Probe p = probe(reader, path, limits);
    if (p.error) return *p.error;
    return p.header;
}

}  // namespace platform::imaging
