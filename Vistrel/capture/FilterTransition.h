#pragma once
// The fade of an overlay's filter colour and retro curvature: the bypass
// fade of a display's session and the overlay's own show and hide. Plain
// values; any thread.
#include "platform/core/Duration.h"

namespace vistrel {

// How far the filter's colour and the retro curvature are faded in (0...1 each).
struct FilterBlend {
    double colour = 1;
    double curvature = 1;
    bool operator==(const FilterBlend&) const = default;
};

// One fade between `from` and fully shown (visible) or nothing (hidden).
// Showing brings the curvature in first, then the colour; hiding takes the
// colour out first, then the curvature, on the system-uptime clock.
struct FilterTransition {
    FilterBlend from;
    bool visible = true;
    platform::Uptime startedAt{};
    platform::Seconds colourDuration{};
    platform::Seconds curvatureDuration{};

    // The blend at `time`, smoothstepped per stage; a stage of no duration is
    // complete, a time before the start counts as the start.
    FilterBlend blend(platform::Uptime time) const;
    platform::Uptime endsAt() const { return startedAt + colourDuration + curvatureDuration; }
};

}  // namespace vistrel
