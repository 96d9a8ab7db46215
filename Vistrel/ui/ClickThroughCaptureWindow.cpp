#include "Vistrel/ui/ClickThroughCaptureWindow.h"

#include <algorithm>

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

ClickThroughCaptureWindow::~ClickThroughCaptureWindow() { std::erase(registry(), this); }

std::vector<int> ClickThroughCaptureWindow::allWindowNumbers() {
    std::vector<int> out;
    for (auto* w : registry()) out.push_back(w->windowNumber());
    return out;
}

const std::vector<ClickThroughCaptureWindow*>& ClickThroughCaptureWindow::all() { return registry(); }

}  // namespace vistrel
