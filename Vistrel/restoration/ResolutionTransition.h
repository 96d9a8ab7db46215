#pragma once
// The still cover: just before one display's resolution changes, a
// screenshot of that display (without the program's notices) is shown over
// it in a click-through window, so the flicker of the change stays hidden;
// the change proceeds once the cover is up, or after 0.6 s without it. The
// cover fades once the display has settled, or clears itself after 20 s.
// One instance for the life of the process. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/BuildSlowdown.h"
#include "platform/core/Duration.h"
#include "platform/ui/View.h"

namespace platform {
class System;
class Timer;
namespace gpu {
class PixelBuffer;
}
}  // namespace platform

namespace vistrel {

struct DisplayInfo;
class ClickThroughCaptureWindow;
class CompletionOnce;

// Shows one premultiplied BGRA picture stretched over its bounds, each axis
// on its own.
class StillPictureView : public platform::ui::View {
public:
    StillPictureView() = default;
    std::shared_ptr<const platform::gpu::PixelBuffer> image;
    void drawRect(QPainter& painter, const QRectF& dirty) override;
};

class ResolutionTransition {
public:
    // The screenshot is real work of the window server and of this program,
    // so the limit grows with the build's slowdown, as every such limit does;
    // 0.6 s in a normal build.
    static constexpr platform::Seconds kScreenshotLimit{0.6 * platform::kBuildSlowdown};
    static constexpr platform::Seconds kExpiry{20};
    static constexpr platform::Seconds kSettleHold{0.1};
    static constexpr platform::Seconds kFadeDuration{0.3};

    // Creates the window (2 x 2 at the origin, alpha 0.001, ordered front) once.
    explicit ResolutionTransition(platform::System& system);
    ~ResolutionTransition();
    ResolutionTransition(const ResolutionTransition&) = delete;
    ResolutionTransition& operator=(const ResolutionTransition&) = delete;

    // Covers the display with `displayKey` and runs `then` exactly once, when
    // the cover is up or given up. Without screen-capture permission, a key or
    // its display, `then` runs inside the call.
    void cover(const std::optional<std::string>& displayKey, const std::vector<DisplayInfo>& displays,
               std::function<void()> then);
    // Fades the cover out once `ready` has held for its display for 0.1 s;
    // clears at once when no picture shows. One poll runs at a time.
    void fadeOut(std::function<bool(const std::string&)> ready);
    // Removes the cover at once.
    void clear();

    ClickThroughCaptureWindow& window() { return *window_; }
    StillPictureView& imageView() { return *imageView_; }
    const std::optional<std::string>& key() const { return key_; }
    int generation() const { return generation_; }

private:
    void capture(const DisplayInfo& display, std::uint32_t captureDisplay, int generation,
                 std::shared_ptr<CompletionOnce> once, std::shared_ptr<platform::Timer> fallback);
    void show(const DisplayInfo& display, std::shared_ptr<const platform::gpu::PixelBuffer> picture, int generation);

    platform::System& system_;
    std::unique_ptr<ClickThroughCaptureWindow> window_;
    StillPictureView* imageView_ = nullptr;  // owned by the window
    std::shared_ptr<platform::Timer> timer_;
    std::shared_ptr<platform::Timer> expiry_;
    int generation_ = 0;
    std::optional<std::string> key_;
    std::optional<platform::HostTime> readySince_;
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace vistrel
