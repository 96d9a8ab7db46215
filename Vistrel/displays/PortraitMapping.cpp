/*
 * Maps a point or a movement on the turned picture back to the picture before its quarter turn.
 * Points go through the unit square: sourcePoint divides by the view's size, normalisedSource
 * turns, and the result is scaled to the display.
 */
#include "Vistrel/displays/PortraitMapping.h"

#include <algorithm>

namespace vistrel {

platform::Point PortraitMapping::normalisedSource(platform::Point v) const {
    // Clockwise, the view's top left (0, 0) reads the source's bottom left (0, 1).
    if (turn == PortraitTurn::clockwise) return {v.y, 1 - v.x};
    return {1 - v.y, v.x};
}

platform::Point PortraitMapping::sourceMovement(platform::Point d) const {
    if (turn == PortraitTurn::clockwise) return {d.y, -d.x};
    return {-d.y, d.x};
}

std::optional<platform::Point> PortraitMapping::sourcePoint(platform::Point point, const platform::Rect& bounds,
                                                            const platform::Rect& source) const {
    if (!(bounds.width() > 0) || !(bounds.height() > 0)) return std::nullopt;
    if (point.x < bounds.minX() || point.x > bounds.maxX() || point.y < bounds.minY() || point.y > bounds.maxY())
        return std::nullopt;
    const platform::Point n = normalisedSource(
        {(point.x - bounds.minX()) / bounds.width(), (point.y - bounds.minY()) / bounds.height()});
    // A source narrower than a point keeps its origin.
    const double x = std::clamp(n.x * source.width(), 0.0, std::max(source.width() - 1, 0.0));
    // On a display 1080 high, n.y = 1 gives 1079, since 1080 is already past the last row.
    const double y = std::clamp(n.y * source.height(), 0.0, std::max(source.height() - 1, 0.0));
    return platform::Point{source.minX() + x, source.minY() + y};
}

}  // namespace vistrel
