/*
 * Computes picture sizes within fixed limits, intersects rectangles and builds a display record
 * from the display services' current state. It also holds the process-wide set of display keys
 * that continueWithContent consults when it chooses a capture source. Apart from that set, the
 * functions keep no state.
 */
#include "Vistrel/capture/CaptureGeometry.h"

#include <algorithm>
#include <cmath>

#include "Vistrel/foundation/DisplayRecords.h"
#include "platform/core/MainThread.h"
#include "platform/display/DisplayServices.h"

namespace vistrel {

namespace {
// Rounded half away from zero, at least 1.
double side(double value) { return std::max(std::round(value), 1.0); }
}  // namespace

platform::Size captureOutputSize(const DisplayInfo& display) {
    const platform::Size source = display.rasterSize.value_or(display.pixelSize);
    const double sideScale = 8192.0 / std::max(std::max(source.width, source.height), 1.0);
    const double areaScale = std::sqrt(32'000'000.0 / std::max(source.width * source.height, 1.0));
    // The strictest limit wins and nothing is enlarged. For 10240 x 4320 the side gives 0.8 and
    // the area about 0.85, so the result is 8192 x 3456.
    const double scale = std::min({1.0, sideScale, areaScale});
    return {side(source.width * scale), side(source.height * scale)};
}

platform::Size previewOutputSize(double width, double height, double scale) {
    const double w = std::max(width * scale, 1.0), h = std::max(height * scale, 1.0);
    // 1600 x 1000 points at scale 2 make 3200 x 2000, and the factor 0.8 brings them to 2560 x
    // 1600.
    const double factor = std::min(2560.0 / std::max(w, h), 1.0);
    return {side(w * factor), side(h * factor)};
}

platform::Rect rectIntersection(const platform::Rect& a, const platform::Rect& b) {
    const double x0 = std::max(a.minX(), b.minX()), y0 = std::max(a.minY(), b.minY());
    const double x1 = std::min(a.maxX(), b.maxX()), y1 = std::min(a.maxY(), b.maxY());
    // Rectangles that only touch count as not meeting.
    if (!(x1 > x0) || !(y1 > y0)) return platform::Rect(x0, y0, 0, 0);
    return platform::Rect(x0, y0, x1 - x0, y1 - y0);
}

std::optional<DisplayInfo> displayInfoFromDisplayServices(platform::DisplayServices& displays, std::uint32_t id) {
    auto mode = displays.currentMode(id);
    if (!mode) return std::nullopt;
    const platform::Rect bounds = displays.bounds(id);
    const double mainHeight = displays.bounds(displays.mainDisplayID()).height();
    DisplayInfo d;
    d.id = id;
    auto uuid = displays.displayUUID(id);
    d.key = uuid ? uuid->toString() : std::to_string(id);
    d.name = "Display " + std::to_string(id);
    // Turns y from counting down to counting up. With a main height of 1000, bounds from 100 to
    // 400 give a frame starting at 600.
    d.frame = platform::Rect(bounds.minX(), mainHeight - bounds.maxY(), bounds.width(), bounds.height());
    d.pixelSize = {double(mode->pixelWidth), double(mode->pixelHeight)};
    d.backingScaleFactor = mode->width ? double(mode->pixelWidth) / mode->width : 1;
    d.modeID = mode->modeID;
    if (const auto mirrored = displays.mirrorsDisplay(id)) d.captureID = mirrored;
    return d;
}

std::set<std::string>& wrongRouteDisplayKeys() {
    platform::assertMainThread();
    static std::set<std::string> keys;
    return keys;
}

}  // namespace vistrel
