/*
 * Centres a window on a point, then shifts it, one axis at a time, into the screen rectangle with
 * the shortest straight-line distance to that point.
 */
#include "Vistrel/ui/WindowPlacement.h"

#include <algorithm>
#include <cmath>

namespace vistrel {

platform::Point clampedWindowOrigin(platform::Size size, platform::Point centre,
                                    const std::vector<platform::Rect>& screens) {
    platform::Point origin{centre.x - size.width / 2, centre.y - size.height / 2};
    if (screens.empty()) return origin;
    auto distance = [&](const platform::Rect& r) {
        // std::clamp needs a low bound no greater than the high one; the inner max ensures that
        // even for a negative width.
        double nx = std::clamp(centre.x, r.minX(), std::max(r.minX(), r.minX() + r.size.width));
        double ny = std::clamp(centre.y, r.origin.y, std::max(r.origin.y, r.origin.y + r.size.height));
        return std::hypot(centre.x - nx, centre.y - ny);
    };
    const platform::Rect* chosen = &screens.front();
    double best = distance(*chosen);
    for (const platform::Rect& r : screens) {
        double d = distance(r);
        if (d < best) {
            best = d;
            chosen = &r;
        }
    }
    const platform::Rect& r = *chosen;
    // The minimum edge is applied last and wins: a 400-wide window on a screen from 0 to 300 gets
    // at most -100, then 0.
    origin.x = std::max(r.minX(), std::min(r.minX() + r.size.width - size.width, origin.x));
    origin.y = std::max(r.origin.y, std::min(r.origin.y + r.size.height - size.height, origin.y));
    return origin;
}

}  // namespace vistrel
