#pragma once
// Reading a person's screenshot of a simulated display: how saturated a
// region looks. Header only (Qt's image class); for tests that link Qt6::Gui.
#include <QImage>
#include <algorithm>
#include <vector>

namespace integration {

// The median saturation (largest minus smallest channel) of the pixels in a
// rectangle of points, at `scale` pixels per point. The median ignores a
// small moving part of the picture (an animated window's bar) that an
// average would count.
inline double medianSaturation(const QImage& image, int x, int y, int width, int height, int scale = 2) {
    std::vector<int> values;
    values.reserve(std::size_t(width * height * scale * scale));
    for (int py = y * scale; py < (y + height) * scale && py < image.height(); ++py)
        for (int px = x * scale; px < (x + width) * scale && px < image.width(); ++px) {
            const QColor c = image.pixelColor(px, py);
            values.push_back(std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()}));
        }
    if (values.empty()) return -1;
    auto middle = values.begin() + std::ptrdiff_t(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

}  // namespace integration
