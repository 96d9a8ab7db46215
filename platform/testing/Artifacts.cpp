#include "platform/testing/Artifacts.h"

#include <cstdlib>
#include <filesystem>

#include <QImage>
#include <QString>

namespace platform::testing {

std::string saveArtifact(const QImage& image, const std::string& area, const std::string& name) {
    const char* binary = std::getenv("VISTREL_BINARY_DIR");
    if (!binary || !*binary) return {};
    const std::filesystem::path folder = std::filesystem::path(binary) / "test-artifacts" / area;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::string path = (folder / (name + ".png")).string();
    if (!image.save(QString::fromStdString(path), "PNG")) return {};
    return path;
}

}  // namespace platform::testing
