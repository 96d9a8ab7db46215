/*
 * Keeps a process-wide list of the live windows of this class and builds the prepared panels that
 * overlays reuse. The constructor tags the window click-through and appends it to the list, and
 * the destructor takes it out.
 */
#include "Vistrel/ui/ClickThroughCaptureWindow.h"

#include <algorithm>

#include "platform/core/MainThread.h"

namespace vistrel {

namespace {
std::vector<ClickThroughCaptureWindow*>& registry() {
    static std::vector<ClickThroughCaptureWindow*> windows;
    return windows;
}
}  // namespace

ClickThroughCaptureWindow::ClickThroughCaptureWindow(platform::Rect contentRect, std::uint32_t styleMask)
    : Window(contentRect, styleMask) {
    setClickThrough(true);
    registry().push_back(this);
}

// The list holds plain pointers and owns nothing, so a window must leave it here; otherwise
// allWindowNumbers would call into a destroyed window.
ClickThroughCaptureWindow::~ClickThroughCaptureWindow() { std::erase(registry(), this); }

std::vector<int> ClickThroughCaptureWindow::allWindowNumbers() {
    platform::assertMainThread();
    std::vector<int> out;
    for (auto* w : registry()) out.push_back(w->windowNumber());
    return out;
}

// This is the live list, so creating or destroying such a window while looping over it invalidates
// the loop.
const std::vector<ClickThroughCaptureWindow*>& ClickThroughCaptureWindow::all() { return registry(); }

std::unique_ptr<ClickThroughCaptureWindow> makePreparedDisplayPanel(const platform::Rect& displayFrame, int level,
                                                                    platform::ui::View* content) {
    platform::assertMainThread();
    // May join all Spaces, stationary, ignored by window cycling, full-screen auxiliary.
    constexpr std::uint32_t preparedPanelCollection = 337;
    auto panel = std::make_unique<ClickThroughCaptureWindow>(platform::Rect(displayFrame.minX(), displayFrame.minY(), 1, 1),
                                                             platform::ui::style::nonactivatingPanel);
    panel->setOpaque(false);
    panel->setHasShadow(false);
    panel->setIgnoresMouseEvents(true);
    panel->setHidesOnDeactivate(false);
    panel->setLevel(level);
    panel->setCollectionBehavior(preparedPanelCollection);
    panel->setContentView(content);
    // Nearly transparent but not zero, so the panel can stay ordered in without being noticed.
    panel->setAlphaValue(0.001);
    panel->orderFrontRegardless();
    return panel;
}

}  // namespace vistrel
