#pragma once
// Small picture files and display lists for the wallpaper tests.
#include <QColor>
#include <QImage>
#include <QPainter>
#include <string>
#include <vector>

#include "Vistrel/displays/WallpaperSelection.h"
#include "Vistrel/foundation/DisplayRecords.h"

namespace vistrel::wallpaper_testing {

// Writes `image` to `path` in the format its extension names; returns the path.
inline std::string writePicture(const QImage& image, const std::string& path, int quality = -1) {
    image.save(QString::fromStdString(path), nullptr, quality);
    return path;
}

inline QImage filled(int w, int h, QColor colour, QImage::Format format = QImage::Format_RGB32) {
    QImage image(w, h, format);
    image.fill(colour);
    return image;
}

// Vertical bands of colours, left to right, of the given widths.
inline QImage bands(int h, const std::vector<std::pair<int, QColor>>& parts) {
    int w = 0;
    for (const auto& p : parts) w += p.first;
    QImage image(w, h, QImage::Format_RGB32);
    QPainter painter(&image);
    int x = 0;
    for (const auto& [width, colour] : parts) {
        painter.fillRect(x, 0, width, h, colour);
        x += width;
    }
    return image;
}

inline DisplayInfo display(std::uint32_t id, const std::string& key, platform::Rect frame, double scale = 1) {
    DisplayInfo d;
    d.id = id;
    d.key = key;
    d.name = key;
    d.frame = frame;
    d.pixelSize = {frame.width() * scale, frame.height() * scale};
    d.backingScaleFactor = scale;
    return d;
}

}  // namespace vistrel::wallpaper_testing

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "Vistrel/foundation/AppLog.h"

namespace vistrel::wallpaper_testing {

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The app log pointed at a fresh file for one test.
struct LogCapture {
    std::string path;
    explicit LogCapture(const std::string& folder) : path(folder + "/app.log") { configureAppLog(path, LogAppender::rotating); }
    std::string text() const { return readText(path); }
    bool contains(const std::string& line) const { return text().find(line) != std::string::npos; }
    std::size_t count(const std::string& line) const {
        std::size_t n = 0;
        const std::string t = text();
        for (auto at = t.find(line); at != std::string::npos; at = t.find(line, at + 1)) ++n;
        return n;
    }
};

// An executable shell script that appends its arguments to `record` and runs `body`.
inline std::string writeTool(const std::string& path, const std::string& record, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\necho \"$@\" >> '" << record << "'\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

}  // namespace vistrel::wallpaper_testing
