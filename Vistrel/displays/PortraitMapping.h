#pragma once
// The geometry between the portrait surface on the iPad and Tiltwell's
// virtual portrait display: a quarter turn either way. View points are
// normalised over the view's bounds with the origin at the top left. Plain
// values; any thread.
#include <optional>

#include "platform/display/DisplayTypes.h"

namespace vistrel {

// The raw value is what the turning shader receives.
enum class PortraitTurn { clockwise = 0, counterclockwise = 1 };

struct PortraitMapping {
    PortraitTurn turn = PortraitTurn::clockwise;

    // The normalised source point of a normalised view point.
    platform::Point normalisedSource(platform::Point view) const;
    // The source movement of a view movement (normalised or not).
    platform::Point sourceMovement(platform::Point delta) const;
    // The global point of the virtual display (`source`, its global bounds)
    // under `point` of a view with `bounds`; none when the bounds are empty or
    // do not contain the point. Each coordinate is kept within the display.
    std::optional<platform::Point> sourcePoint(platform::Point point, const platform::Rect& bounds,
                                               const platform::Rect& source) const;
};

}  // namespace vistrel
