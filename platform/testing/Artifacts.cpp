/*
 * Saves a test's picture as a PNG file and gives back its path, or an empty string on failure. The
 * pixels are brought to a 32-bit format for the fast writer, and when that yields no bytes the
 * original picture goes through Qt's own writer. Without a binary folder in the environment
 * nothing is touched.
 */
#include "platform/testing/Artifacts.h"

#include <cstdlib>
#include <filesystem>

#include <QImage>
#include <QString>

#include "platform/core/Files.h"
#include "platform/core/Png.h"

namespace platform::testing {

std::string saveArtifact(const QImage& image, const std::string& area, const std::string& name) {
    const char* binary = std::getenv("VISTREL_BINARY_DIR");
    if (!binary || !*binary) return {};
    const std::filesystem::path folder = std::filesystem::path(binary) / "test-artifacts" / area;
    std::error_code ec;
    // The error is not looked at: if the folder is missing after this, the write below fails and
    // gives the empty path.
    std::filesystem::create_directories(folder, ec);
    const std::string path = (folder / (name + ".png")).string();
    // An opaque picture (most are whole displays) takes the fast writer; the rest Qt's.
    const bool wide = image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32 ||
                      image.format() == QImage::Format_ARGB32_Premultiplied;
    const QImage pixels = wide ? image : image.convertToFormat(QImage::Format_ARGB32);
    const std::string png = pixels.isNull() ? std::string()
                                            : png::opaqueRgb(reinterpret_cast<const std::uint32_t*>(pixels.constBits()), pixels.width(),
                                                             pixels.height(), std::size_t(pixels.bytesPerLine()));
    if (!png.empty()) return files::atomicWrite(path, png, 0644, false) ? path : std::string();
    if (!image.save(QString::fromStdString(path), "PNG")) return {};
    return path;
}

}  // namespace platform::testing
