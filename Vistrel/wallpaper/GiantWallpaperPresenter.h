#pragma once
// Presents a chosen unified wallpaper: a cover window over each display
// shows the display's new crop and fades in, the desktop pictures change
// underneath in one transaction, and once macOS shows every crop (and the
// folder colour stage is ready) the covers fade out, over a ripple wave on a
// fresh change. Main thread only; every deferred step carries the
// presentation's generation and the presenter weakly.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Vistrel/foundation/DisplayRecords.h"
#include "Vistrel/wallpaper/GiantWallpaperPreparation.h"
#include "platform/core/Duration.h"
#include "platform/core/Result.h"

class QImage;

namespace platform {
class System;
class Timer;
}
namespace platform::ui {
class Window;
}

namespace vistrel {

class ClickThroughCaptureWindow;
class FolderTintController;
class RestorationRippleView;
class GiantWallpaperFollower;
class GiantWallpaperOriginals;
class GiantWallpaperTransaction;

// The hover preview's part in a presentation (the wallpaper hover preview
// installs these; without one every presentation is fresh).
struct WallpaperHoverHooks {
    // The preview's opacity when it shows exactly this source on every display.
    std::function<std::optional<double>(const std::string& source)> previewOpacity = [](const std::string&) {
        return std::optional<double>{};
    };
    std::function<void()> clearSelectedSource = [] {};
    std::function<void(bool immediately)> hide = [](bool) {};
    // The held preview's selection ripple of a display, taken out of the
    // preview (a continued preview's ripple moves onto the cover); none without one.
    std::function<std::shared_ptr<RestorationRippleView>(const std::string& displayKey)> takeSelectionRipple =
        [](const std::string&) { return std::shared_ptr<RestorationRippleView>(); };
};

// A ripple over one cover: given the cover window, the cover image, the
// display frame, the union of all frames, the wave's start (media time) and
// whether the presentation is still current (asked when its first frame is
// drawn: only then does the ripple become opaque); returns a stop function,
// none when no ripple can be made. Installed by whoever owns the ripple view.
using CoverRippleFactory = std::function<std::optional<std::function<void()>>(
    platform::ui::Window& cover, const QImage& image, const platform::Rect& frame, const platform::Rect& world,
    platform::HostTime startTime, std::function<bool()> stillCurrent)>;

// The ripple of the shared ripple GPU laid over a cover's content layer,
// transparent until its first frame (when the presentation is still
// current); none without the GPU or a texture of the image.
CoverRippleFactory restorationCoverRipple(platform::System& system);

// A parked window over a display for the wallpaper's covers and previews:
// non-activating, on every Space, ignoring the mouse, at `level`, alpha
// 0.001 and ordered in, so showing one never has to create it.
std::shared_ptr<ClickThroughCaptureWindow> makeParkedWallpaperWindow(const platform::Rect& frame, int level);

class GiantWallpaperPresenter : public std::enable_shared_from_this<GiantWallpaperPresenter> {
public:
    using Completion = std::function<void(std::optional<platform::Error>)>;

    static std::shared_ptr<GiantWallpaperPresenter> create(platform::System& system);
    ~GiantWallpaperPresenter();

    // Timing.
    static constexpr int kCoverPixelSize = 2560;
    static constexpr platform::Seconds kFadeIn{0.65};
    static constexpr platform::Seconds kApplyDelay{0.08};
    static constexpr platform::Seconds kPollInterval{0.1};
    static constexpr platform::Seconds kSettleDeadline{4.0};
    static constexpr platform::Seconds kHold{0.5};
    static constexpr platform::Seconds kFadeOut{2.1};
    static constexpr double kParkedAlpha = 0.001;

    std::map<std::string, std::shared_ptr<ClickThroughCaptureWindow>> windows;
    std::vector<DisplayInfo> displays;
    std::shared_ptr<platform::Timer> timer;
    int generation = 0;
    platform::HostTime fadeInEndsAt{};
    bool busy = false;
    std::shared_ptr<GiantWallpaperTransaction> transaction;
    Completion pendingCompletion;
    std::optional<std::string> folderStage;

    // What it works with.
    std::function<bool()> scalingSettled = [] { return true; };
    std::function<std::unique_ptr<GiantWallpaperTransaction>()> makeTransaction;
    std::function<bool()> reduceMotion = [] { return false; };
    std::shared_ptr<GiantWallpaperFollower> follower;
    std::shared_ptr<FolderTintController> folderTint;
    GiantWallpaperOriginals* originals = nullptr;
    WallpaperHoverHooks hover;
    CoverRippleFactory ripple;

    // The settings apply: one cover window per display, parked.
    void setDisplays(const std::vector<DisplayInfo>& list);
    void present(const GiantWallpaperPrepared& prepared, Completion completion);
    void cancel(const platform::Error& error);
    void clearCovers();

private:
    struct Presentation;
    explicit GiantWallpaperPresenter(platform::System& system);
    void refuse(const platform::Error& error, const Completion& completion);
    void apply(const std::shared_ptr<Presentation>& p);
    void reveal(const std::shared_ptr<Presentation>& p);
    void revealCovers(const std::shared_ptr<Presentation>& p);
    void complete(std::optional<platform::Error> error);
    platform::HostTime now() const;

    platform::System& system_;
    std::vector<std::function<void()>> ripples_;  // stop functions of the running ripples
};

}  // namespace vistrel
