#pragma once
// The mirror refresh flash: right after a gamma table changed on a display
// that takes part in mirroring, a 2 x 2 point, almost transparent window at
// the display's bottom-left corner is painted twice and ordered out, which
// makes the window server redraw that display. One window per display,
// made on first use and reused. And the status item's picture. Main thread only.
#include <cstdint>
#include <map>
#include <memory>

#include <QRectF>

#include "Vistrel/colour/GammaRampController.h"

class QPainter;

namespace platform {
class System;
}

namespace vistrel {

class ClickThroughCaptureWindow;

// A display's refresh window: a screen surface at level 999, shared with no
// capture, ignoring the mouse, on every Space.
class MirrorRefreshSurface final : public MirrorRefreshWindow {
public:
    MirrorRefreshSurface();
    ~MirrorRefreshSurface() override;
    void setBackgroundBlack(double alpha) override;
    void displayNow() override;
    ClickThroughCaptureWindow& window() const { return *window_; }
    // The black's alpha last painted (0 before the first).
    double paintedAlpha() const { return alpha_; }

private:
    std::unique_ptr<ClickThroughCaptureWindow> window_;
    double alpha_ = 0;
};

class MirrorRefreshFlash {
public:
    // The production services make one and never destroy it (its windows
    // would outlive the application).
    explicit MirrorRefreshFlash(platform::System& system);
    MirrorRefreshFlash(const MirrorRefreshFlash&) = delete;
    MirrorRefreshFlash& operator=(const MirrorRefreshFlash&) = delete;

    // Shows the flash on the display; returns at once, the later steps run
    // on the main run loop (black at alpha 0.011 on the next pass, 0.012
    // 1/30 s later, ordered out 0.1 s after the first paint). A display under 2 x 2
    // points gets none.
    void flashMirrorRefreshWindows(std::uint32_t displayID);

    std::map<std::uint32_t, std::unique_ptr<MirrorRefreshSurface>> windows;

private:
    platform::System& system_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// Draws the status item's picture into `rect`: the product mark in plain
// black (the picture is a template the menu bar tints). Answers true.
bool statusItemImageHandler(QPainter& painter, const QRectF& rect);
// The status item's picture size in points.
inline constexpr double kStatusItemImageWidth = 24;
inline constexpr double kStatusItemImageHeight = 17.806;

}  // namespace vistrel
