/*
 * Builds capture errors and content filters. Each filter copies IDs, bounds and pixel scale from
 * the records it is given, so it does not follow a window or display that changes later. The
 * display factories share one helper and differ in the kind and the lists they fill.
 */
#include "platform/capture/ScreenCapture.h"

namespace platform::capture {

Error captureError(CaptureErrorCode code, std::string message) {
    return Error(std::move(message), static_cast<std::int64_t>(code), kScreenCaptureErrorDomain);
}

namespace {

std::vector<WindowID> windowIDs(const std::vector<ShareableWindow>& windows) {
    std::vector<WindowID> ids;
    for (const ShareableWindow& w : windows) ids.push_back(w.windowID);
    return ids;
}

ContentFilter onDisplay(const ShareableDisplay& display, ContentFilter::Kind kind) {
    ContentFilter filter;
    filter.kind = kind;
    filter.displayID = display.displayID;
    filter.contentRect = display.frame;
    filter.pointPixelScale = display.pointPixelScale;
    return filter;
}

}  // namespace

ContentFilter ContentFilter::display(const ShareableDisplay& display, const std::vector<ShareableWindow>& excludingWindows) {
    ContentFilter filter = onDisplay(display, Kind::displayExcludingWindows);
    filter.excludedWindows = windowIDs(excludingWindows);
    return filter;
}

// Applications are reduced to their process IDs. The last parameter has no default, so a call with
// two arguments cannot select this overload.
ContentFilter ContentFilter::display(const ShareableDisplay& display, const std::vector<ShareableApplication>& excludingApplications,
                                     const std::vector<ShareableWindow>& exceptingWindows) {
    ContentFilter filter = onDisplay(display, Kind::displayExcludingApplications);
    for (const ShareableApplication& a : excludingApplications) filter.excludedProcesses.push_back(a.processID);
    filter.exceptedWindows = windowIDs(exceptingWindows);
    return filter;
}

ContentFilter ContentFilter::desktopIndependentWindow(const ShareableWindow& window) {
    ContentFilter filter;
    filter.kind = Kind::window;
    filter.windowID = window.windowID;
    // Only the size is kept: an 800 by 600 window at (300, 200) gives (0, 0, 800, 600).
    filter.contentRect = Rect(0, 0, window.frame.width(), window.frame.height());
    filter.pointPixelScale = window.pointPixelScale;
    return filter;
}

}  // namespace platform::capture
