#pragma once
// The panel on the iPad that holds the portrait surface: it never becomes
// the key or main window, so touching it never activates the program or
// takes the keyboard from the application the user works in. Its content is
// the surface's Metal layer. Main thread only.
#include <memory>

#include "platform/ui/Window.h"

namespace vistrel {

class PortraitSurface;

class StreamPanel final : public platform::ui::Window {
public:
    // `contentRect` in the screens' convention (bottom-left origin, y up).
    explicit StreamPanel(platform::Rect contentRect);
    bool canBecomeKeyWindow() const override { return false; }
    bool canBecomeMainWindow() const override { return false; }
    // Shows the surface's pictures and hands it the touches on the panel (none: nothing).
    void setSurface(std::shared_ptr<PortraitSurface> surface);
    const std::shared_ptr<PortraitSurface>& surface() const { return surface_; }

private:
    std::shared_ptr<PortraitSurface> surface_;
};

}  // namespace vistrel
