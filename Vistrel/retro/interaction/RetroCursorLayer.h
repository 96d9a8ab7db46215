#pragma once
// The retro pointer's overlay: a tiny click-through window (level 1001,
// captures leave it out) that shows the pointer image with its hot spot on
// the drawing point, the hiding of the system pointer while it does, and the
// hand-off back to the system pointer without a visible gap. The window is
// never closed while the layer lives; it is made invisible by alpha 0.001 and
// an empty image. Its number is published in retroCursorWindowNumber() from
// construction to destruction. Main thread only.
#include <functional>
#include <memory>
#include <optional>

#include "Vistrel/retro/RetroCursorArt.h"
#include "platform/core/Duration.h"
#include "platform/cursor/CursorServices.h"

namespace platform {
class Layer;
class System;
}

namespace vistrel {

class ClickThroughCaptureWindow;

class RetroCursorLayer {
public:
    static constexpr int kWindowLevel = 1001;
    static constexpr double kParkedAlpha = 0.001;

    // Replacements of the system calls for tests; unset in normal use.
    struct Overrides {
        std::function<bool()> cursorVisible;          // the visibility query
        std::function<bool()> hideCursor;             // one hide; true on success
        std::function<void()> showCursor;             // one show
        std::function<bool(bool on)> background;      // "SetsCursorInBackground"
        std::function<platform::Uptime()> clock;      // the uptime reading
    };

    RetroCursorLayer(platform::System& system, platform::CursorServices* cursors);
    ~RetroCursorLayer();
    RetroCursorLayer(const RetroCursorLayer&) = delete;
    RetroCursorLayer& operator=(const RetroCursorLayer&) = delete;

    // Takes the pointer over (or keeps showing) with the image at the point
    // and alpha; false when it cannot (retry guard, background setting, the
    // system cursor will not hide).
    bool present(const platform::CursorImage& cursor, platform::Point point, double alpha);
    // Gives the pointer back (forced: even when not active), or continues a
    // hand-off: until the system cursor shows, its own image stands in.
    void restoreNativeCursor(const std::optional<platform::CursorImage>& current, platform::Point point, bool force);
    // Takes the replacement away at once: shows the system cursor as often
    // as it was hidden and parks the window.
    void empty();

    bool active() const { return active_; }
    bool handingOff() const { return handingOff_; }
    int nativeHideCount() const { return nativeHideCount_; }
    platform::Uptime retryAfter() const { return retryAfter_; }
    bool requireVisible = true;
    Overrides overrides;

    RetroCursorPlatform& platform() { return platform_; }
    ClickThroughCaptureWindow& window() { return *window_; }
    // The image the window shows; none while parked.
    const std::optional<platform::CursorImage>& shownImage() const { return shown_; }

private:
    platform::Uptime now() const;
    bool cursorVisible() const;
    bool hide();
    void show();
    bool setBackground(bool on);
    void showImage(const std::optional<platform::CursorImage>& image);
    void placeImage(const platform::CursorImage& image, platform::Point point);
    void emptyLayer();

    platform::System& system_;
    platform::CursorServices* cursors_;
    RetroCursorPlatform platform_;
    std::unique_ptr<ClickThroughCaptureWindow> window_;
    std::shared_ptr<platform::Layer> imageLayer_;
    std::optional<platform::CursorImage> shown_;
    bool active_ = false;
    int nativeHideCount_ = 0;
    bool handingOff_ = false;
    platform::Uptime handoffUntil_{};
    platform::Uptime lastHideAt_{};
    platform::Uptime retryAfter_{};
};

}  // namespace vistrel
