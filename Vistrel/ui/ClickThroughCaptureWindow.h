#pragma once
// The borderless, click-through panel of overlays and floating windows (the
// hover help bubble, rulers, the eyedropper's windows): it never becomes key
// or main and keeps exactly the frame it is given, across the menu bar and
// display edges. Every window of this class is one of the program's own
// windows that captures leave out (tagged click-through on the window server).
// Main thread only.
#include <memory>
#include <vector>

#include "platform/ui/Window.h"

namespace vistrel {

class ClickThroughCaptureWindow : public platform::ui::Window {
public:
    ClickThroughCaptureWindow(platform::Rect contentRect, std::uint32_t styleMask);
    ~ClickThroughCaptureWindow() override;
    bool canBecomeKeyWindow() const override { return false; }
    bool canBecomeMainWindow() const override { return false; }
    platform::Rect constrainFrameRect(platform::Rect frame) const override { return frame; }

    // The window numbers of every window of this class.
    static std::vector<int> allWindowNumbers();
    // Every window of this class, oldest first.
    static const std::vector<ClickThroughCaptureWindow*>& all();
};

// A display's prepared panel, made once and kept between uses: a
// non-activating, clear, shadowless, click-through panel of 1 x 1 point at
// the origin of `displayFrame`, on every Space and beside fullscreen
// windows, at alpha 0.001 and `level`, ordered to the front. It takes
// ownership of `content` as its content view.
std::unique_ptr<ClickThroughCaptureWindow> makePreparedDisplayPanel(const platform::Rect& displayFrame, int level,
                                                                    platform::ui::View* content);

}  // namespace vistrel
