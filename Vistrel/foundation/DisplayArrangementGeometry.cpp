#include "Vistrel/foundation/DisplayArrangementGeometry.h"

#include <algorithm>
#include <cmath>

namespace vistrel::DisplayArrangementGeometry {
namespace {

double roundPoint(double value) { return std::round(value); }  // ties away from zero

}  // namespace

std::vector<platform::Rect> resizeInArrangement(std::vector<platform::Rect> rects, std::size_t index, double width,
                                                double height) {
    if (index >= rects.size()) return rects;
    const platform::Rect old = rects[index];
    const platform::Rect* main = nullptr;
    for (const platform::Rect& r : rects)
        if (r.minX() == 0 && r.minY() == 0) {
            main = &r;
            break;
        }
    const bool isMain = old.minX() == 0 && old.minY() == 0;

    double x = old.minX();
    bool overOrUnder = false;
    if (main && !isMain) {
        const double overlap = std::min(old.maxX(), main->width()) - std::max(old.minX(), 0.0);
        overOrUnder = (old.maxY() <= 1 || old.minY() >= main->height() - 1) && overlap > 1;
        if (overOrUnder) {
            const double half = main->width() / 2;
            x = roundPoint(half - width * ((half - old.minX()) / std::max(old.width(), 1.0)));
        }
    }
    if (!overOrUnder && old.minX() < 0 && old.maxX() <= 1) x = old.maxX() - width;
    double y = old.minY();
    if (old.minY() < 0 && old.maxY() <= 1) y = old.maxY() - height;

    if (isMain) {
        const double shiftCentred = roundPoint(width / 2) - roundPoint(old.width() / 2);
        for (std::size_t i = 0; i < rects.size(); ++i) {
            if (i == index) continue;
            platform::Rect& s = rects[i];
            const double overlap = std::min(s.maxX(), old.width()) - std::max(s.minX(), 0.0);
            const bool above = s.maxY() <= 1 && overlap > 1;
            const bool below = s.minY() >= old.height() - 1 && overlap > 1;
            if (above || below)
                s.origin.x += shiftCentred;
            else if (s.minX() >= old.width() - 1)
                s.origin.x += width - old.width();
            if (s.minY() >= old.height()) s.origin.y += height - old.height();
        }
    }
    rects[index] = platform::Rect(x, y, width, height);
    return rects;
}

}  // namespace vistrel::DisplayArrangementGeometry
