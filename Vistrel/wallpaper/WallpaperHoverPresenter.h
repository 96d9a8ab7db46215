#pragma once
// While the pointer rests on a wallpaper of the gallery, every display shows
// the crop that wallpaper would give it, full screen: first the gallery's
// thumbnail cut per display (at once), then, cross-faded, crops rendered from
// the full picture on "Vistrel.wallpaper-hover". The preview windows ignore
// the mouse, so a floating copy of the visible thumbnails (the choices
// window) is drawn above them at the gallery's place. A chosen wallpaper's
// preview is held, with a ripple wave, until the presenter takes over.
//
// Main thread only, apart from the render, which works on copies and a
// cancellation token; every result carries its generation.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QImage>
#include <QPointer>

#include "Vistrel/foundation/DisplayRecords.h"
#include "Vistrel/wallpaper/WallpaperChoicesView.h"
#include "platform/core/Duration.h"
#include "platform/core/Notifications.h"

namespace platform {
class DispatchQueue;
class Layer;
class System;
class Timer;
}

namespace vistrel {

class ClickThroughCaptureWindow;
class RestorationRippleGPU;
class RestorationRippleView;
class WallpaperCancellation;
class WallpaperHoverGalleryScroll;
class WallpaperPreviewSurface;

inline constexpr const char* kWallpaperHoverQueueLabel = "Vistrel.wallpaper-hover";

class WallpaperHoverPresenter : public std::enable_shared_from_this<WallpaperHoverPresenter> {
public:
    static constexpr platform::Seconds kEntryFade{1.5};
    static constexpr platform::Seconds kHoverFade{0.12};
    static constexpr platform::Seconds kLeaveFade{2.0};
    static constexpr platform::Seconds kFadeTick{1.0 / 60};
    static constexpr double kParkedAlpha = 0.001;
    static constexpr int kPicturePixelSize = 8192;
    static constexpr int kCropPixelSize = 2560;
    static constexpr int kPreviewLevel = 1002;
    static constexpr int kChoicesLevel = 1003;

    static std::shared_ptr<WallpaperHoverPresenter> create(platform::System& system);
    ~WallpaperHoverPresenter();

    // ---- State, in the order of the preview's life ----
    std::map<std::string, std::shared_ptr<ClickThroughCaptureWindow>> windows;
    std::vector<DisplayInfo> displays;
    int generation = 0;
    std::optional<std::string> source;
    std::shared_ptr<WallpaperCancellation> cancellation;
    std::optional<std::string> selectedSource;
    double opacity = 0;
    double hoverOpacity = 1;
    std::shared_ptr<platform::Timer> fadeTimer;
    platform::HostTime fadeStarted{};
    platform::Seconds fadeDuration{};
    double fadeFrom = 0;
    double fadeTo = 0;
    bool entering = false;
    std::function<void()> fadeCompletion;
    std::map<std::string, QImage> previewPictures;
    std::map<std::string, std::shared_ptr<RestorationRippleView>> selectionRipples;
    std::shared_ptr<ClickThroughCaptureWindow> choicesWindow;
    WallpaperChoicesView* choicesView = nullptr;  // owned by the choices window once it exists
    std::vector<WallpaperChoicesView::Item> choices;
    std::shared_ptr<platform::DispatchQueue> queue;

    // ---- What it works with (real defaults; tests replace them) ----
    std::function<bool()> scalingSettled = [] { return true; };
    std::function<bool()> presenterBusy = [] { return false; };
    std::function<bool()> reduceMotion = [] { return false; };
    std::function<std::shared_ptr<RestorationRippleGPU>()> rippleGPU;

    void update(const std::vector<DisplayInfo>& list);
    // `viewport`: the gallery's visible rectangle in screen coordinates; the
    // items' frames are screen rectangles too.
    void setChoices(std::vector<WallpaperChoicesView::Item> items, WallpaperHoverGalleryScroll* scroll, const QRectF& viewport);
    void show(const std::string& url);
    void setHoverOpacity(double value);
    void hide(bool immediately, const std::optional<std::string>& onlyFor = std::nullopt);
    void dismiss();
    void select(const std::string& url);
    std::optional<double> previewOpacity(const std::string& url) const;
    // The held preview's ripple of a display, handed over (the presenter
    // moves it onto its cover); none without one.
    std::shared_ptr<RestorationRippleView> takeSelectionRipple(const std::string& key);

    // ---- Steps ----
    void setOpacity(double value);
    void fade(double target, platform::Seconds duration, std::function<void()> completion);
    void parkWindows(int forGeneration);
    // The crops of `url` for `list` on the render's rules: none when the
    // token stops, the picture does not decode or a crop is unusable.
    static std::optional<std::map<std::string, QImage>> renderPreviewPictures(
        const std::shared_ptr<WallpaperCancellation>& token, const std::string& url, const std::vector<DisplayInfo>& list);
    // The crops of an already decoded picture for `list` (none for an unusable crop or bitmap).
    static std::optional<std::map<std::string, QImage>> cropPictures(const QImage& picture, const std::vector<DisplayInfo>& list,
                                                                     const std::shared_ptr<WallpaperCancellation>& token);
    // A display's preview size in pixels: its backing size, at most 2560 on the longer side.
    static QSize previewPixelSize(const DisplayInfo& display);

    // The preview surface on a display's window, if one shows.
    WallpaperPreviewSurface* surface(const std::string& key) const;
    // The gallery scroll view the choices' navigation follows.
    WallpaperHoverGalleryScroll* scroll() const;

private:
    explicit WallpaperHoverPresenter(platform::System& system);
    void previewPicturesReady(int forGeneration, const std::shared_ptr<WallpaperCancellation>& token,
                              std::optional<std::map<std::string, QImage>> result, const std::vector<DisplayInfo>& list,
                              bool quickShown);
    // Shows a picture layer on a display's window (existing or new surface), cross-fading.
    void showOnDisplay(const DisplayInfo& display, std::shared_ptr<platform::Layer> picture);
    void beginEntry();
    void removeRipples();
    platform::HostTime now() const;

    struct Surface {
        std::shared_ptr<platform::Layer> content;  // the window's content layer: the surface, then ripples
        std::shared_ptr<WallpaperPreviewSurface> surface;
    };
    platform::System& system_;
    std::map<std::string, Surface> surfaces_;
    QPointer<WallpaperHoverGalleryScroll> scroll_;
    platform::ObserverToken deactivation_;
    platform::ObserverToken keyWindowChange_;
    int escape_ = 0;
};

}  // namespace vistrel
