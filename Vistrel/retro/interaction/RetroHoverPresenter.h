#pragma once
// The retro panel's hover preview: while the pointer rests on a filter card,
// the display being edited shows, full screen in a click-through window
// (level 1002), a still picture of its own desktop (a screenshot without this
// program's windows, at most 1920 pixels on its longer side) as that filter
// would draw it with its presets, frame artwork included. The controls
// window fades to nothing meanwhile and the floating cards (level 1003) keep
// the panel's cards at their places on screen, so the user can compare
// filters. Nothing is applied to the display.
//
// Threads: everything on the main thread, except the render, which runs on
// the serial queue "Vistrel.retro-hover" with copies of what it needs. Stale
// work is told by the session (epoch), the requested render (revision) and a
// cancellation token tested before a render starts.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QImage>

#include "Vistrel/colour/ColourModel.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "platform/core/Duration.h"
#include "platform/core/Notifications.h"
#include "platform/ui/View.h"

namespace platform {
class DispatchQueue;
class System;
class Timer;
namespace capture {
class ScreenCapture;
}
namespace ui {
class Window;
}
}  // namespace platform

namespace vistrel {

class AddRetroFrameButton;
class AppHoverHelp;
class CaptureCPUSettings;
class ClickThroughCaptureWindow;
class RetroThumbnailButton;
class SunsetReflections;
class WallpaperCancellation;
class WallpaperPreviewSurface;

// The floating copy of the panel's filter cards and add-frame card, each on
// a dark rounded card, in a window of its own over the preview.
class RetroFloatingCards : public platform::ui::View {
public:
    RetroFloatingCards();
    std::vector<RetroThumbnailButton*> buttons;
    AddRetroFrameButton* add = nullptr;
    platform::ui::View* content = nullptr;
    std::vector<std::optional<std::string>> hoverTips;
    std::function<void(int)> onSelect;
    std::function<void()> onAdd;
    std::function<void(const platform::ui::Event&)> onScroll;

    void scrollWheel(const platform::ui::Event& event) override;
    void drawRect(QPainter& painter, const QRectF& dirty) override;
};

class RetroHoverPresenter {
public:
    static constexpr int kPreviewLevel = 1002;
    static constexpr int kCardsLevel = 1003;
    static constexpr platform::Seconds kFade{0.35};

    // What the presenter reads from the system; tests replace them.
    struct Environment {
        std::function<platform::Point()> pointer;  // screen, y up
        std::function<bool()> applicationActive;
        std::function<bool()> scalingSettled;  // none: always settled
        std::function<bool()> captureAccess;  // the pre-flight check, never prompting
        std::function<bool()> reduceMotion;
        CaptureCPUSettings* cpu = nullptr;    // required
        SunsetReflections* reflections = nullptr;  // required: the previews' time-of-day reflections
        platform::capture::ScreenCapture* capture = nullptr;
        // The process's hover help, which outlives the presenter and shows the
        // floating cards' tips. None: the cards show no tips.
        AppHoverHelp* hoverHelp = nullptr;
    };

    RetroHoverPresenter(platform::System& system, Environment environment);
    ~RetroHoverPresenter();
    RetroHoverPresenter(const RetroHoverPresenter&) = delete;
    RetroHoverPresenter& operator=(const RetroHoverPresenter&) = delete;

    // A preview of `filter` on `display` for the controls window; repeated
    // calls with the same filter and display are cheap.
    void show(RetroFilter filter, const DisplayInfo& display, const DisplayAdjustment& adjustment,
              platform::ui::Window* controls);
    // An immediate hide removes everything at once; a fading one fades the
    // preview out and the controls window back in.
    void hide(bool immediately);
    // Keeps the floating cards over the panel's cards (and add card).
    void syncCards(const std::vector<RetroThumbnailButton*>& thumbnails, AddRetroFrameButton* addButton,
                   platform::ui::View* row);

    RetroFloatingCards& cards() { return *cards_; }
    // Whether the CPU mode allows previews (normal, medium or none stored).
    bool cpuAllows() const;

    // State, for tests.
    ClickThroughCaptureWindow* panel() const { return panel_.get(); }
    WallpaperPreviewSurface* surface() const { return surface_.get(); }
    ClickThroughCaptureWindow* cardsWindow() const { return cardsWindow_.get(); }
    const std::optional<RetroFilter>& choice() const { return choice_; }
    const std::optional<DisplayInfo>& target() const { return target_; }
    bool capturing() const { return capturing_; }
    bool hasSnapshot() const { return snapshot_.has_value(); }
    const std::map<RetroFilter, QImage>& rendered() const { return rendered_; }
    const std::vector<RetroFilter>& renderOrder() const { return renderOrder_; }
    const std::optional<double>& originalControlsAlpha() const { return originalControlsAlpha_; }
    int epoch() const { return epoch_; }
    int revision() const { return revision_; }
    int renders() const { return renders_; }
    // The screenshot size of a display: longer side at most 1920, never enlarged.
    static std::pair<int, int> snapshotSize(const DisplayInfo& display);

private:
    platform::ui::Window* controls() const;
    platform::Point pointer() const;
    bool pointerOverControls() const;
    bool settled() const;
    bool reduceMotion() const;
    void requestRender();
    void captureSnapshot(int epoch, const DisplayInfo& display);
    void renderCompleted(int epoch, int revision, RetroFilter filter, std::optional<QImage> image, const DisplayInfo& display);
    void showPreview(const QImage& image, RetroFilter filter, const DisplayInfo& display);
    void fadeControls(double to, bool restoring, bool immediately, std::function<void()> completion);
    void fadePanel(ClickThroughCaptureWindow* window, double to, platform::Seconds duration, std::function<void()> done);
    void cancelPanelFades(const ClickThroughCaptureWindow* window);
    void screenshotFailed(int epoch, const std::string& description);

    platform::System& system_;
    Environment environment_;
    std::unique_ptr<ClickThroughCaptureWindow> panel_;
    std::shared_ptr<WallpaperPreviewSurface> surface_;
    std::unique_ptr<ClickThroughCaptureWindow> cardsWindow_;
    std::unique_ptr<RetroFloatingCards> cards_;
    platform::Rect cardsFrame_;
    std::optional<double> originalControlsAlpha_;
    std::shared_ptr<platform::Timer> controlsFadeTimer_;
    std::optional<double> controlsFadeTarget_;
    int controlsFadeGeneration_ = 0;
    std::function<void()> controlsRestoreCompletion_;
    int controlsNumber_ = 0;  // the controls window, looked up by number (held weakly)
    std::optional<DisplayInfo> target_;
    std::optional<QImage> snapshot_;
    std::optional<RetroFilter> choice_;
    DisplayAdjustment adjustment_;
    int epoch_ = 0;
    int revision_ = 0;
    int renders_ = 0;
    bool capturing_ = false;
    std::shared_ptr<WallpaperCancellation> renderCancellation_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    std::map<RetroFilter, QImage> rendered_;
    std::vector<RetroFilter> renderOrder_;
    std::vector<platform::ObserverToken> observers_;
    // The running fades of preview windows, by window (held by address only).
    std::vector<std::pair<const ClickThroughCaptureWindow*, std::shared_ptr<platform::Timer>>> panelFades_;
    std::shared_ptr<RetroHoverPresenter*> self_ = std::make_shared<RetroHoverPresenter*>(this);
};

}  // namespace vistrel
