/*
 * Reads a picture file under a byte bound and either reports its stored size or decodes it to fit
 * a square of maxPixelSize. The thumbnail path works in a fixed order: check the stored size,
 * compute the target, estimate the pixels the decoder must hold, raise Qt's allocation limit to
 * suit, then decode. Each check returns an error before the costlier step after it.
 */
#include "platform/imaging/ImageThumbnail.h"

#include <QBuffer>
#include <QByteArray>
#include <QImageReader>
#include <algorithm>
#include <cmath>
#include <mutex>

#include "platform/core/Files.h"

namespace platform::imaging {

namespace {

// The decoder refuses allocations above a process-wide limit (256 MB by
// default). The caps above are checked here first, so the limit is raised,
// never lowered, to what an accepted decode needs.
void allowDecodeOf(std::uint64_t pixels) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    // Four bytes a pixel plus 16 MB of headroom: the default maxDecodedPixels of 96 << 20 gives
    // 384 + 16 = 400. The upper bound keeps the cast within int.
    const int megabytes = int(std::min<std::uint64_t>((pixels * 4 >> 20) + 16, 1u << 30));
    // A limit of 0 means Qt applies none, so it must be left alone; setting a number there would
    // introduce a restriction.
    if (QImageReader::allocationLimit() != 0 && QImageReader::allocationLimit() < megabytes)
        QImageReader::setAllocationLimit(megabytes);
}

}  // namespace

Result<QSize> readImageHeaderSize(const std::string& path, std::uint64_t maxBytes) {
    auto bytes = files::readOwnedRegularFile(path, maxBytes);
    if (!bytes) return Error("The picture " + path + " cannot be read: " + bytes.error().message);
    // The reader works directly on the memory of `bytes`, which therefore has to outlive it.
    QByteArray data = QByteArray::fromRawData(bytes->data(), qsizetype(bytes->size()));
    QBuffer device(&data);
    device.open(QIODevice::ReadOnly);
    QImageReader reader(&device);
    QSize size = reader.size();
    if (!size.isValid() || size.isEmpty()) return Error("The picture " + path + " is not an image that can be read.");
    return size;
}

Result<QImage> readImageThumbnail(const std::string& path, int maxPixelSize, const ThumbnailLimits& limits) {
    auto bytes = files::readOwnedRegularFile(path, limits.maxBytes);
    if (!bytes) return Error("The picture " + path + " cannot be read: " + bytes.error().message);
    QByteArray data = QByteArray::fromRawData(bytes->data(), qsizetype(bytes->size()));
    QBuffer device(&data);
    device.open(QIODevice::ReadOnly);
    QImageReader reader(&device);
    // Affects only the decoded image; size() below still gives the unrotated sides.
    reader.setAutoTransform(true);
    const QSize stored = reader.size();  // from the header; nothing decoded yet
    if (!stored.isValid() || stored.isEmpty()) return Error("The picture " + path + " is not an image that can be read.");
    if (stored.width() > limits.maxSourceSide || stored.height() > limits.maxSourceSide ||
        std::uint64_t(stored.width()) * std::uint64_t(stored.height()) > limits.maxSourcePixels)
        return Error("The picture " + path + " is too large (" + std::to_string(stored.width()) + "x" +
                     std::to_string(stored.height()) + " pixels).");
    // A zero or negative request is treated as 1, which keeps the clamps below valid.
    const int cap = std::max(maxPixelSize, 1);
    const int longer = std::max(stored.width(), stored.height());
    QSize target = stored;
    if (longer > cap) {
        // For 4000x3000 and a cap of 256, k is 0.064 and the target 256x192. For 10000x10 the
        // height rounds to 0 and is clamped to 1.
        const double k = double(cap) / double(longer);
        target = QSize(std::clamp(int(std::lround(stored.width() * k)), 1, cap),
                       std::clamp(int(std::lround(stored.height() * k)), 1, cap));
    }
    const bool scalesWhileDecoding = reader.supportsOption(QImageIOHandler::ScaledSize);
    // Counts what is decoded, not what is returned. An 8000x6000 picture reduced to 256x192 counts
    // as 49,152 pixels if the format scales while decoding, but as 48 million if it must be
    // decoded whole first.
    const std::uint64_t decoded = scalesWhileDecoding || target == stored
                                      ? std::uint64_t(target.width()) * std::uint64_t(target.height())
                                      : std::uint64_t(stored.width()) * std::uint64_t(stored.height());
    if (decoded > limits.maxDecodedPixels)
        return Error("The picture " + path + " is too large to decode (" + std::to_string(stored.width()) + "x" +
                     std::to_string(stored.height()) + " pixels).");
    allowDecodeOf(decoded);
    // The target is in stored orientation, like the size it came from. A quarter turn applied
    // afterwards swaps the sides, and the longer one still meets the cap.
    if (target != stored) reader.setScaledSize(target);
    QImage image = reader.read();
    if (image.isNull()) return Error("The picture " + path + " could not be decoded.");
    return image;
}

}  // namespace platform::imaging
