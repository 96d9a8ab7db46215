/*
 * Maps pointer positions between the curved glass and the flat desktop. Both rectangle versions
 * run the same path: normalise in the source rectangle, warp or unwarp with the strength for the
 * curvature, then scale into the destination rectangle.
 */
#include "Vistrel/retro/interaction/RetroBend.h"

#include <algorithm>

namespace vistrel {

// A NaN curvature fails the comparison and gives 0, so the picture counts as flat.
double retroBendStrength(double curvature) { return curvature >= 0 ? std::min(curvature, 1.0) * 0.16 : 0.0; }

platform::Point normalisedInRect(platform::Point p, const platform::Rect& r) {
    return {(p.x - r.minX()) / r.width() * 2 - 1, (p.y - r.minY()) / r.height() * 2 - 1};
}

platform::Point pointFromNormalised(platform::Point n, const platform::Rect& r) {
    return {r.minX() + (n.x + 1) / 2 * r.width(), r.minY() + (n.y + 1) / 2 * r.height()};
}

platform::Point bendRetroGlass(platform::Point g, double k) {
    return {g.x * (1 + k * g.y * g.y), g.y * (1 + k * g.x * g.x)};
}

platform::Point unbendRetroDesktop(platform::Point u, double k) {
    // The y result starts from y, the x result from x; each chain runs eight rounds.
    double gx = 0, gy = u.y;
    // With k from 0 to 0.16 each divisor is at least 1, so no round can divide by zero. For u =
    // (1.16, 1.16) and k = 0.16 the rounds approach (1, 1).
    for (int i = 0; i < 8; ++i) {
        gx = u.x / (1 + k * gy * gy);
        gy = u.y / (1 + k * gx * gx);
    }
    const double resultY = gy;
    gx = u.x;
    for (int i = 0; i < 8; ++i) {
        gy = u.y / (1 + k * gx * gx);
        gx = u.x / (1 + k * gy * gy);
    }
    return {gx, resultY};
}

platform::Point bendRetroPoint(platform::Point p, const platform::Rect& glass, const platform::Rect& desktop, double curvature) {
    return pointFromNormalised(bendRetroGlass(normalisedInRect(p, glass), retroBendStrength(curvature)), desktop);
}

platform::Point unbendRetroPoint(platform::Point p, const platform::Rect& desktop, const platform::Rect& glass, double curvature) {
    return pointFromNormalised(unbendRetroDesktop(normalisedInRect(p, desktop), retroBendStrength(curvature)), glass);
}

}  // namespace vistrel
