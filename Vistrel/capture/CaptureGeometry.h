#pragma once
// Output sizes shared with other subsystems, and the displays whose capture
// must go to the physical display because the route through another display
// proved stale.
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "platform/display/DisplayTypes.h"

namespace platform {
class DisplayServices;
}

namespace vistrel {

struct DisplayInfo;

// A full-resolution picture of the display (its raster size, else its pixel
// size), capped at 8192 pixels a side and 32,000,000 pixels; at least 1 x 1.
platform::Size captureOutputSize(const DisplayInfo& display);
// A preview picture of a size in points at a backing scale, at most 2560
// pixels on its longer side; at least 1 x 1.
platform::Size previewOutputSize(double width, double height, double scale);

// The common part of two rectangles; empty (zero size) when they do not meet.
platform::Rect rectIntersection(const platform::Rect& a, const platform::Rect& b);

// A display as the controllers see it, from the window server's current state
// (its UUID as key, its mode's sizes, the display it mirrors as capture
// identifier); none for a display without a mode.
std::optional<DisplayInfo> displayInfoFromDisplayServices(platform::DisplayServices& displays, std::uint32_t id);

// Display keys whose session, capturing another display, stopped seeing fresh
// or matching pictures. Main thread only.
std::set<std::string>& wrongRouteDisplayKeys();

}  // namespace vistrel
