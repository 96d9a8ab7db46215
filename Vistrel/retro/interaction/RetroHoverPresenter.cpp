/*
 * Shows a full-display preview of a retro filter while the pointer is over the controls window.
 * show() checks the conditions and records the choice; captureSnapshot() takes one screenshot per
 * hover, requestRender() filters it on a background queue, and renderCompleted() caches the
 * picture and hands it to showPreview(). That puts up a click-through panel with the picture and a
 * window of floating cards, and fades the controls out. hide() reverses this. Results that arrive
 * late are recognised by epoch_, which changes with each hover, and by revision_, which changes
 * with each choice. syncCards() keeps the cards lined up with the thumbnails they copy.
 */
#include "Vistrel/retro/interaction/RetroHoverPresenter.h"

#include <algorithm>
#include <cmath>

#include <QPainter>
#include <QPainterPath>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/colour/ColourGrade.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/retro/RetroChain.h"
#include "Vistrel/retro/RetroSurroundView.h"
#include "Vistrel/retro/UserFrameControls.h"
#include "Vistrel/retro/interaction/RetroPanelControls.h"
#include "Vistrel/ui/AppHoverHelp.h"
#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "Vistrel/ui/HoverHelp.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "Vistrel/wallpaper/WallpaperCancellation.h"
#include "Vistrel/wallpaper/WallpaperPreviewSurface.h"
#include "platform/appearance/SystemAppearance.h"
#include "platform/capture/ScreenCapture.h"
#include "platform/core/Clock.h"
#include "platform/core/Dispatch.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/cursor/CursorServices.h"
#include "platform/display/Screens.h"
#include "platform/gpu/Device.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/imaging/ColourControls.h"
#include "platform/imaging/Context.h"
#include "platform/imaging/QtImages.h"
#include "platform/permissions/Permissions.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"
#include "platform/windows/Layer.h"

namespace vistrel {

namespace ui = platform::ui;
namespace cap = platform::capture;

namespace retrohover {

constexpr std::uint32_t kPreviewCollection = 337;  // all Spaces, stationary, no cycling, full-screen auxiliary

// The one rendering context of every presenter, made on first use.
const platform::imaging::Context& renderContext() {
    // A function-local static is initialised once even with several threads calling, which matters
    // because the first call comes from a render queue.
    static const platform::imaging::Context context(platform::gpu::Device::create({"retro hover", 2}));
    return context;
}

// Runs the snapshot through saturation, the colour grade and the retro filter, in that order.
// Motion is frozen and the time left at its start value, so the result is a still that can be
// cached.
QImage framedPreviewPicture(const QImage& snapshot, const DisplayAdjustment& displayAdjustment, RetroFilter filter,
                            const DisplayInfo& display, bool darkAppearance, SunsetReflections& reflections) {
    namespace imaging = platform::imaging;
    RetroSettings settings = RetroSettings(filter, true).effective(darkAppearance, reflections);
    settings.freezeMotion();
    DisplayAdjustment adjustment = displayAdjustment;
    adjustment.retro = settings;
    // Kept beside the saturated image because both the grade and the retro filter take the
    // untouched picture as a second input.
    const imaging::Image unsaturated = imaging::imageFromQImage(snapshot);
    auto controls = imaging::ColourControls::make();
    controls->setInputImage(unsaturated);
    controls->setSaturation(adjustment.saturationScale());
    const imaging::Image saturated = controls->outputImage().value_or(unsaturated);
    const imaging::Image graded = ColourGrade::apply(saturated, unsaturated, ColourGrade::prepare(adjustment));
    RetroFrameArguments a;
    a.original = unsaturated;
    a.adjustment = adjustment;
    a.native = display.pixelSize;
    // A display that reports no raster size is treated as having one raster cell per native pixel.
    a.raster = display.rasterSize.value_or(display.pixelSize);
    a.rasterUnknown = false;
    a.time = {};
    a.refreshRate = 60;
    a.motionAllowed = false;
    a.brightnessMapping = true;
    a.logical = display.frame.size;
    // Rendered at the snapshot's extent, not the display's; showPreview() lays it over the full
    // display frame.
    return imaging::renderQImage(renderContext(), applyRetroFilter(graded, a), unsaturated.extent());
}

}  // namespace retrohover

// ---- RetroFloatingCards ----------------------------------------------------

RetroFloatingCards::RetroFloatingCards() {
    // The tag, `buttons` and `hoverTips` share the index of the filter in
    // retroFilterSimulations(). syncCards() matches cards to thumbnails by that index, so the
    // order must be the same on both sides.
    content = new ui::View(this);
    const auto& filters = retroFilterSimulations();
    for (std::size_t i = 0; i < filters.size(); ++i) {
        auto* button = new RetroThumbnailButton(filters[i]);
        button->tag = int(i);
        button->action = [this, button] {
            if (onSelect) onSelect(button->tag);
        };
        // The text is taken before the button's own help is cleared. From then on syncCards()
        // shows it through the external help of the hover helper.
        hoverTips.push_back(hoverHelpText(button));
        setHoverHelp(std::nullopt, button);
        button->accessibilityHelp = hoverTips.back().value_or("");
        content->addSubview(button);
        buttons.push_back(button);
    }
    add = new AddRetroFrameButton(QRectF());
    add->action = [this] {
        if (onAdd) onAdd();
    };
    content->addSubview(add);
}

void RetroFloatingCards::scrollWheel(const ui::Event& event) {
    if (onScroll) onScroll(event);
}

void RetroFloatingCards::drawRect(QPainter& painter, const QRectF&) {
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF inner = content->bounds();
    for (ui::View* card : content->subviews()) {
        // Cards scrolled partly out of the container are cut to its visible part, and those fully
        // outside are skipped. The shift turns container coordinates into this view's own.
        const QRectF clipped = card->frame().intersected(inner);
        if (clipped.isEmpty()) continue;
        const QRectF r = clipped.translated(content->frame().topLeft()).adjusted(2, 2, -2, -2);
        // A soft shadow (black 0.48, blur 14, 7 points down), then the card.
        painter.setPen(Qt::NoPen);
        // Drawn from the widest layer inwards. The outermost ring gets one faint layer and the
        // edge of the card all seven, which gives the soft falloff without a blur.
        for (int i = 7; i >= 1; --i) {
            const double grow = 2.0 * i;
            QPainterPath shadow;
            shadow.addRoundedRect(r.adjusted(-grow, -grow, grow, grow).translated(0, 7), 14 + grow, 14 + grow);
            painter.setBrush(QColor::fromRgbF(0, 0, 0, 0.48 / 7));
            painter.drawPath(shadow);
        }
        QPainterPath path;
        path.addRoundedRect(r, 14, 14);
        painter.setBrush(QColor::fromRgbF(0, 0, 0, 0.75));
        painter.drawPath(path);
    }
}

// ---- RetroHoverPresenter ---------------------------------------------------

RetroHoverPresenter::RetroHoverPresenter(platform::System& system, Environment environment)
    : system_(system), environment_(std::move(environment)), queue_(system.makeQueue("Vistrel.retro-hover")) {
    cards_ = std::make_unique<RetroFloatingCards>();
    // Observers and posted work hold this instead of `this`; once the destructor has reset self_,
    // locking it fails and they do nothing.
    std::weak_ptr<RetroHoverPresenter*> weak = self_;
    auto hideNow = [weak](const platform::Notification&) {
        if (auto self = weak.lock()) (*self)->hide(true);
    };
    auto& centre = system_.notificationCenter();
    // A changed CPU setting hides the preview only if the new mode forbids it, unlike the
    // notifications below, which hide it in any case.
    observers_.push_back(centre.addObserver(kCaptureCPUChangedNotification, [weak](const platform::Notification&) {
        auto self = weak.lock();
        if (self && !(*self)->cpuAllows()) (*self)->hide(true);
    }));
    for (const char* name : {ui::kWindowDidResignKeyNotification, ui::kApplicationDidResignActiveNotification,
                             platform::kScreenParametersChangedNotification, ui::kWindowWillCloseNotification})
        observers_.push_back(centre.addObserver(name, hideNow));
}

RetroHoverPresenter::~RetroHoverPresenter() {
    // The cards belong to the presenter, never to a window that outlives it.
    if (cards_) cards_->removeFromSuperview();
    if (environment_.hoverHelp) environment_.hoverHelp->clearExternalHelp();
    // Timer first, completion second: the completion left by hide() takes the old cards window off
    // the screen, and it would not run by itself once the fade is cancelled.
    if (controlsFadeTimer_) controlsFadeTimer_->cancel();
    if (auto completion = std::move(controlsRestoreCompletion_)) completion();
    observers_.clear();
    // The running fades hold their windows by address, so they must stop before the windows are
    // destroyed.
    for (auto& fade : panelFades_) fade.second->cancel();
    if (panel_) panel_->orderOut();
    if (cardsWindow_) {
        setWindowOwner(cardsWindow_.get(), nullptr);
        cardsWindow_->orderOut();
    }
    // A preview cut off here would otherwise leave the controls window transparent.
    if (originalControlsAlpha_)
        if (ui::Window* c = controls()) c->setAlphaValue(*originalControlsAlpha_);
    self_.reset();
}

// Looked up by number each time instead of kept as a pointer, so a window that is gone gives null.
// Zero means none has been recorded.
ui::Window* RetroHoverPresenter::controls() const {
    return controlsNumber_ ? ui::Application::shared().windowWithNumber(controlsNumber_) : nullptr;
}

platform::Point RetroHoverPresenter::pointer() const {
    if (environment_.pointer) return environment_.pointer();
    auto* cursors = system_.find<platform::CursorServices>();
    return cursors ? cursors->pointerLocation() : platform::Point{};
}

// Reads environment_.cpu without a check, so the owner has to set it.
bool RetroHoverPresenter::cpuAllows() const {
    const CaptureCPUMode mode = environment_.cpu->mode();
    return mode != CaptureCPUMode::lowerCPU && mode != CaptureCPUMode::veryLowCPU;
}

bool RetroHoverPresenter::pointerOverControls() const { return isPointerOverOwnWindow(controls(), pointer()); }

// Without a callback the scaling counts as settled.
bool RetroHoverPresenter::settled() const {
    return !environment_.scalingSettled || environment_.scalingSettled();
}

bool RetroHoverPresenter::reduceMotion() const {
    if (environment_.reduceMotion) return environment_.reduceMotion();
    auto* appearance = system_.find<platform::SystemAppearance>();
    return appearance && appearance->reduceMotion();
}

// Scales the longer side down to 1920 and never up: 3840 x 2160 gives a factor of 0.5 and 1920 x
// 1080. The 1.0 in the maximum prevents a division by zero, so an empty display comes out as 1 x
// 1.
std::pair<int, int> RetroHoverPresenter::snapshotSize(const DisplayInfo& display) {
    const double w = display.pixelSize.width, h = display.pixelSize.height;
    const double k = std::min(1920 / std::max({w, h, 1.0}), 1.0);
    return {std::max(1, int(w * k)), std::max(1, int(h * k))};
}

// Safe to call repeatedly while the pointer rests on a thumbnail: the checks run again each time
// and hide the preview when one fails, but the same filter starts no new work.
void RetroHoverPresenter::show(RetroFilter filter, const DisplayInfo& display, const DisplayAdjustment& adjustment,
                               ui::Window* controlsWindow) {
    if (!cpuAllows()) return hide(true);
    const bool active = environment_.applicationActive ? environment_.applicationActive()
                                                       : ui::Application::shared().isActive();
    auto* permissions = system_.find<platform::Permissions>();
    const bool access = environment_.captureAccess ? environment_.captureAccess()
                                                   : permissions && permissions->preflightScreenCaptureAccess();
    if (!controlsWindow || hasVisibleBlockingOverlay(controlsWindow) ||
        !isPointerOverOwnWindow(controlsWindow, pointer()) || !active || !controlsWindow->isKeyWindow() || !settled() ||
        !access)
        return hide(true);
    // The snapshot and the cached renders belong to one display, so moving to another starts from
    // nothing.
    if (target_ && !(*target_ == display)) hide(true);
    // No choice means a new hover; the new epoch makes leftover answers from the previous one
    // stale.
    if (!choice_) ++epoch_;
    target_ = display;
    controlsNumber_ = controlsWindow->windowNumber();
    adjustment_ = adjustment;
    if (choice_ == filter) return;
    choice_ = filter;
    // Makes the result of a render still under way for the previous filter unusable, even if it
    // can no longer be stopped.
    ++revision_;
    if (renderCancellation_) renderCancellation_->stop();
    // One screenshot serves the whole hover. If it is still being taken, its completion renders
    // whatever choice_ is by then, so nothing needs to be queued here.
    if (snapshot_) return requestRender();
    if (capturing_) return;
    capturing_ = true;
    const int e = epoch_;
    std::weak_ptr<RetroHoverPresenter*> weak = self_;
    system_.mainRunLoop().post([weak, e, display] {
        if (auto self = weak.lock()) (*self)->captureSnapshot(e, display);
    });
}

// A failure from an earlier epoch is dropped without a log line, since the hover it belonged to is
// over.
void RetroHoverPresenter::screenshotFailed(int e, const std::string& description) {
    if (e != epoch_) return;
    appLog("retro hover screenshot unavailable: " + description);
    hide(false);
}

// Two asynchronous steps: first the list of displays and windows, then the screenshot. Each answer
// checks that the presenter still exists and that the epoch still matches, as the user may have
// moved on in the meantime. `capture` is used by address, so it must live until the first answer
// has come.
void RetroHoverPresenter::captureSnapshot(int e, const DisplayInfo& display) {
    cap::ScreenCapture* capture = environment_.capture ? environment_.capture : system_.find<cap::ScreenCapture>();
    if (!capture) return screenshotFailed(e, "screen capture is not available");
    std::weak_ptr<RetroHoverPresenter*> weak = self_;
    capture->getShareableContent({.excludeDesktopWindows = false, .onScreenWindowsOnly = true},
                                 [weak, e, display, capture](platform::Result<cap::ShareableContent> content) {
        auto self = weak.lock();
        if (!self) return;
        RetroHoverPresenter& p = **self;
        if (!content.ok()) return p.screenshotFailed(e, content.error().message);
        // A forbidden CPU mode in the current epoch ends the hover; a stale epoch just returns,
        // because hiding would take down the newer preview.
        if (!p.cpuAllows() || e != p.epoch_) {
            if (e == p.epoch_) p.hide(false);
            return;
        }
        const platform::DisplayID wanted = display.captureID.value_or(display.id);
        const cap::ShareableDisplay* shared = nullptr;
        for (const cap::ShareableDisplay& d : content->displays)
            if (d.displayID == wanted) shared = &d;
        if (!shared) return p.hide(false);
        // This process is the owner of the controls window (or of another window of ours).
        std::optional<std::int64_t> me;
        std::vector<int> ours = ClickThroughCaptureWindow::allWindowNumbers();
        // The controls window goes first, so its owner decides if it is listed. The click-through
        // windows are the fallback. If none of them is listed, `me` stays empty and so does `own`.
        ours.insert(ours.begin(), p.controlsNumber_);
        for (int number : ours)
            for (const cap::ShareableWindow& w : content->windows)
                if (!me && int(w.windowID) == number && w.owningApplication) me = w.owningApplication->processID;
        std::vector<cap::ShareableWindow> own;
        for (const cap::ShareableWindow& w : content->windows)
            if (me && w.owningApplication && w.owningApplication->processID == *me) own.push_back(w);
        cap::StreamConfiguration configuration;
        const auto [width, height] = snapshotSize(display);
        configuration.width = width;
        configuration.height = height;
        configuration.showsCursor = false;
        configuration.scalesToFit = true;
        configuration.colourSpaceName = "sRGB";
        configuration.capturesAudio = false;
        capture->captureSampleBuffer(cap::ContentFilter::display(*shared, own), configuration,
                                     [weak, e](platform::Result<cap::SampleBuffer> sample) {
            auto self = weak.lock();
            if (!self) return;
            RetroHoverPresenter& q = **self;
            if (!sample.ok()) return q.screenshotFailed(e, sample.error().message);
            if (!sample->imageBuffer) return q.screenshotFailed(e, "the screenshot holds no picture");
            if (!q.cpuAllows() || e != q.epoch_ || !q.choice_) return;
            // Cleared together with storing the snapshot, so later choices in this hover go
            // straight to rendering.
            q.capturing_ = false;
            q.snapshot_ = platform::imaging::pictureFromPixelBuffer(*sample->imageBuffer);
            q.requestRender();
        });
    });
}

// Shows a cached picture at once or starts a render for the current choice. Called when the
// snapshot arrives and when the choice changes while there is one.
void RetroHoverPresenter::requestRender() {
    if (!cpuAllows() || !snapshot_ || !target_ || !choice_) return;
    if (auto hit = rendered_.find(*choice_); hit != rendered_.end()) return showPreview(hit->second, *choice_, *target_);
    if (renderCancellation_) renderCancellation_->stop();
    auto token = std::make_shared<WallpaperCancellation>();
    renderCancellation_ = token;
    ++renders_;
    // The job runs off the main thread, so it gets copies of the state. Only `cpu` and
    // `reflections` go in by address and have to outlive the job.
    const QImage snapshot = *snapshot_;
    const DisplayInfo display = *target_;
    const DisplayAdjustment adjustment = adjustment_;
    const RetroFilter filter = *choice_;
    const int e = epoch_, r = revision_;
    const bool dark = systemAppearanceIsDark();
    CaptureCPUSettings* cpu = environment_.cpu;
    SunsetReflections* reflections = environment_.reflections;  // safe from any thread
    std::weak_ptr<RetroHoverPresenter*> weak = self_;
    // The controls window (and this presenter) are kept for the process: a
    // render can end after the System is gone (at exit).
    std::shared_ptr<platform::RunLoopPoster> main = system_.mainRunLoop().poster();
    queue_->async([token, snapshot, display, adjustment, filter, e, r, dark, cpu, reflections, weak, main] {
        // Cancelling saves work only for a job that has not started. One already rendering runs to
        // its end, and renderCompleted() then discards the result by its revision.
        if (token->stopped()) return;
        std::optional<QImage> image;
        // Read again here because the mode may have changed while the job waited. A forbidden mode
        // leaves `image` empty, which renderCompleted() ignores.
        const CaptureCPUMode mode = cpu->mode();
        if (mode != CaptureCPUMode::lowerCPU && mode != CaptureCPUMode::veryLowCPU) {
            QImage picture = retrohover::framedPreviewPicture(snapshot, adjustment, filter, display, dark, *reflections);
            if (!picture.isNull()) image = std::move(picture);
        }
        main->post([weak, e, r, filter, image, display] {
            if (auto self = weak.lock()) (*self)->renderCompleted(e, r, filter, image, display);
        });
    });
}

void RetroHoverPresenter::renderCompleted(int e, int r, RetroFilter filter, std::optional<QImage> image,
                                          const DisplayInfo& display) {
    // The pointer may have left or the scaling started again during the render, so the main
    // conditions of show() are tested once more before anything appears.
    if (e != epoch_ || r != revision_ || choice_ != filter || !cpuAllows() || !pointerOverControls() || !settled() ||
        !image)
        return;
    rendered_[filter] = *image;
    // Keeps the three latest renders: after A, B and C, rendering D drops A. Taking the filter out
    // first prevents duplicates. A cache hit in requestRender() does not move an entry, so age
    // counts from the render, not the last use.
    std::erase(renderOrder_, filter);
    renderOrder_.push_back(filter);
    if (renderOrder_.size() > 3) {
        rendered_.erase(renderOrder_.front());
        renderOrder_.erase(renderOrder_.begin());
    }
    showPreview(*image, filter, display);
}

// Builds the panel and the cards window on the first picture of a hover and reuses them for the
// next ones, where the surface only changes from one picture to the other.
void RetroHoverPresenter::showPreview(const QImage& image, RetroFilter filter, const DisplayInfo& display) {
    if (!cpuAllows()) return hide(true);
    const platform::Size size = display.frame.size;
    if (!panel_) {
        panel_ = std::make_unique<ClickThroughCaptureWindow>(display.frame, ui::style::nonactivatingPanel);
        panel_->setTitle("Vistrel Retro Preview");
        panel_->setOpaque(false);
        panel_->setHasShadow(false);
        panel_->setIgnoresMouseEvents(true);
        panel_->setHidesOnDeactivate(false);
        panel_->setLevel(kPreviewLevel);
        panel_->setCollectionBehavior(retrohover::kPreviewCollection);
        surface_ = WallpaperPreviewSurface::make(system_, size);
        std::weak_ptr<RetroHoverPresenter*> weak = self_;
        surface_->reduceMotion = [weak] {
            auto self = weak.lock();
            return self && (*self)->reduceMotion();
        };
        panel_->setContentLayer(surface_->layer());
        // Starts invisible; the fade at the end of this method brings it in.
        panel_->setAlphaValue(0);
    }
    panel_->setFrame(display.frame, false);
    // The picture: the render at the display's size, the filter's frame over it.
    auto picture = platform::Layer::make();
    picture->setAnchorPoint({0, 0});
    picture->setBounds(size);
    auto shot = platform::Layer::make();
    shot->setAnchorPoint({0, 0});
    shot->setBounds(size);
    shot->setContents(platform::imaging::pixelBufferFromPicture(image));
    picture->addSublayer(shot);
    // A throwaway view that serves to build the filter's frame artwork. It is sized, updated and
    // laid out before its layer is taken, so that the layer has its final geometry.
    RetroSurroundView surround;
    surround.allowsHoverFade = false;
    surround.setFrame(platform::Rect(0, 0, size.width, size.height));
    surround.update(RetroSettings(filter, true));
    surround.layout();
    surround.layer()->removeFromSuperlayer();
    // Added after the screenshot, which puts the frame above it.
    picture->addSublayer(surround.layer());
    surface_->transitionDuration = kFade;
    surface_->show(picture);
    panel_->orderFrontRegardless();
    if (!cardsWindow_) {
        cardsWindow_ = std::make_unique<ClickThroughCaptureWindow>(cardsFrame_, ui::style::nonactivatingPanel);
        cardsWindow_->setTitle("Vistrel Retro Cards");
        cardsWindow_->setOpaque(false);
        cardsWindow_->setHasShadow(false);
        cardsWindow_->setIgnoresMouseEvents(false);
        cardsWindow_->setHidesOnDeactivate(false);
        cardsWindow_->setLevel(kCardsLevel);
        cardsWindow_->setCollectionBehavior(retrohover::kPreviewCollection);
        // Adding the cards here also takes them out of an older cards window that is still fading
        // away.
        cardsWindow_->contentView()->addSubview(cards_.get());
        setWindowOwner(cardsWindow_.get(), controls());
    }
    cardsWindow_->setFrame(cardsFrame_, false);
    cardsWindow_->orderFrontRegardless();
    // Recorded only if none is held. If the controls are still fading back from an earlier preview
    // and stand at 0.4, reading them now would make 0.4 their normal opacity.
    if (!originalControlsAlpha_) originalControlsAlpha_ = controls() ? controls()->alphaValue() : 1.0;
    fadeControls(0, false, false, nullptr);
    fadePanel(panel_.get(), 1, reduceMotion() ? platform::Seconds(0) : kFade, nullptr);
}

// The timer keeps the window by raw address, so the caller must keep it alive through `done` or
// call cancelPanelFades() before destroying it.
void RetroHoverPresenter::fadePanel(ClickThroughCaptureWindow* window, double to, platform::Seconds duration,
                                    std::function<void()> done) {
    // One fade per window: the new one takes over from where the old one got.
    cancelPanelFades(window);
    const double from = window->alphaValue();
    if (duration <= platform::Seconds(0)) {
        window->setAlphaValue(to);
        if (done) done();
        return;
    }
    const platform::Uptime start = system_.clock().uptimeReading();
    // The block has to cancel its own timer, which does not exist until scheduleRepeating()
    // returns. The outer pointer gives it a place to find the timer later.
    auto timer = std::make_shared<std::shared_ptr<platform::Timer>>();
    platform::Clock* clock = &system_.clock();
    *timer = system_.mainRunLoop().scheduleRepeating(platform::Seconds(1.0 / 60), [window, from, to, duration, start, clock, timer, done] {
        // Progress comes from the clock and not from counting ticks, so a late tick catches up and
        // the fade ends on time.
        const double t = std::min((clock->uptimeReading() - start) / duration, 1.0);
        window->setAlphaValue(from + (to - from) * t);
        if (t < 1) return;
        (*timer)->cancel();
        if (done) done();
    });
    // Finished timers are swept out here, when a new fade is added; otherwise the list would grow
    // with each preview.
    std::erase_if(panelFades_, [](const auto& f) { return !f.second || !f.second->isValid(); });
    panelFades_.emplace_back(window, *timer);
}

// Cancelled fades do not run their `done`, so a caller that relies on it must do that work itself.
void RetroHoverPresenter::cancelPanelFades(const ClickThroughCaptureWindow* window) {
    std::erase_if(panelFades_, [window](const auto& f) {
        if (f.first != window) return false;
        if (f.second) f.second->cancel();
        return true;
    });
}

// Fades the controls window, with one fade and one pending completion at a time. `restoring` says
// that `to` is the original opacity, which is forgotten once it is reached. Without a controls
// window the completion runs at once.
void RetroHoverPresenter::fadeControls(double to, bool restoring, bool immediately, std::function<void()> completion) {
    ui::Window* window = controls();
    if (!window) {
        if (completion) completion();
        return;
    }
    // A fade already heading for the same value goes on undisturbed, and the new completion is
    // dropped without being called.
    if (!immediately && controlsFadeTimer_ && controlsFadeTarget_ == to) return;
    ++controlsFadeGeneration_;
    if (controlsFadeTimer_) controlsFadeTimer_->cancel();
    controlsFadeTimer_.reset();
    // The completion of the replaced fade still runs, because it may hold an old cards window to
    // clear away. The member is emptied first, so the call cannot run it a second time.
    if (auto previous = std::move(controlsRestoreCompletion_)) {
        controlsRestoreCompletion_ = nullptr;
        previous();
    }
    controlsFadeTarget_ = to;
    controlsRestoreCompletion_ = std::move(completion);
    // Captures `this` directly, which holds because it is called either within this method or from
    // the timer block after the weak handle has been locked.
    auto finish = [this, to, restoring] {
        if (ui::Window* w = controls()) w->setAlphaValue(to);
        controlsFadeTarget_.reset();
        if (restoring) originalControlsAlpha_.reset();
        if (auto done = std::move(controlsRestoreCompletion_)) {
            controlsRestoreCompletion_ = nullptr;
            done();
        }
    };
    const double from = window->alphaValue();
    // A gap this small needs no timer. This is the usual case when a second filter is previewed
    // with the controls already at 0.
    if (immediately || reduceMotion() || std::fabs(from - to) < 0.0001) return finish();
    const int generation = controlsFadeGeneration_;
    const platform::Uptime start = system_.clock().uptimeReading();
    std::weak_ptr<RetroHoverPresenter*> weak = self_;
    controlsFadeTimer_ = system_.mainRunLoop().scheduleRepeating(platform::Seconds(1.0 / 60), [weak, generation, from, to, start, finish] {
        auto self = weak.lock();
        if (!self || (*self)->controlsFadeGeneration_ != generation) return;
        RetroHoverPresenter& p = **self;
        const double t = std::min((p.system_.clock().uptimeReading() - start) / platform::Seconds(0.6), 1.0);
        // An ease-in, ease-out curve over 0.6 seconds: a quarter of the way in time, the factor is
        // 0.0625 * 2.5, about 0.16, and halfway it is 0.5.
        if (ui::Window* w = p.controls()) w->setAlphaValue(from + (to - from) * t * t * (3 - 2 * t));
        if (t < 1) return;
        if (p.controlsFadeTimer_) p.controlsFadeTimer_->cancel();
        p.controlsFadeTimer_.reset();
        finish();
    });
}

// Ends the hover and puts the controls back. `immediately` skips the fades; otherwise the windows
// live on in the fades' closures until these end, while the members are already free for a new
// preview.
void RetroHoverPresenter::hide(bool immediately) {
    if (environment_.hoverHelp) environment_.hoverHelp->clearExternalHelp();
    const bool fadingBack = controlsFadeTimer_ && controlsFadeTarget_ && originalControlsAlpha_ &&
                            *controlsFadeTarget_ == *originalControlsAlpha_;
    // Nothing to undo: no preview or capture, and the controls are either untouched or on their
    // way back. An immediate call still goes through in the latter case, to cut that fade short.
    if (!choice_ && !panel_ && !capturing_ && (!originalControlsAlpha_ || (!immediately && fadingBack))) return;
    // Both counters move on, so a capture or render still under way finds its numbers out of date
    // and changes nothing.
    ++epoch_;
    ++revision_;
    if (renderCancellation_) renderCancellation_->stop();
    choice_.reset();
    snapshot_.reset();
    target_.reset();
    capturing_ = false;
    rendered_.clear();
    renderOrder_.clear();
    // The old cards window keeps the cards until it goes; a later preview
    // takes them into its own window first.
    std::weak_ptr<RetroHoverPresenter*> weak = self_;
    auto detach = [weak](ClickThroughCaptureWindow* window) {
        auto self = weak.lock();
        // Compares the window because a newer preview may have taken the cards already; they must
        // then stay where they are.
        if (self && (*self)->cards_ && (*self)->cards_->window() == window) (*self)->cards_->removeFromSuperview();
    };
    std::shared_ptr<ClickThroughCaptureWindow> cards;
    if (cardsWindow_) {
        setWindowOwner(cardsWindow_.get(), nullptr);
        // Detaching in the deleter covers the case where the completion is dropped unrun: the
        // cards belong to the presenter and must not go down with the window.
        cards = std::shared_ptr<ClickThroughCaptureWindow>(cardsWindow_.release(), [detach](ClickThroughCaptureWindow* w) {
            detach(w);
            delete w;
        });
    }
    auto orderOutCards = [cards, detach] {
        if (!cards) return;
        detach(cards.get());
        cards->orderOut();
    };
    if (originalControlsAlpha_) {
        // The old cards stay up until the controls are fully back, and are then ordered out by the
        // completion.
        fadeControls(*originalControlsAlpha_, true, immediately, orderOutCards);
        if (immediately) orderOutCards();
    } else {
        orderOutCards();
    }
    surface_.reset();
    if (panel_) {
        // Turned into a shared pointer so that the closure of the fade can keep the panel alive
        // until it has been ordered out.
        std::shared_ptr<ClickThroughCaptureWindow> panel(std::move(panel_));
        // A fade still running on it holds it only by address.
        if (immediately) cancelPanelFades(panel.get());
        if (immediately) panel->orderOut();
        else fadePanel(panel.get(), 0, kFade, [panel] { panel->orderOut(); });
    }
}

// Copies position, picture, state and help text from the real thumbnails to the cards. Does
// nothing while the row is in no window, since there is no screen position to follow then.
void RetroHoverPresenter::syncCards(const std::vector<RetroThumbnailButton*>& thumbnails, AddRetroFrameButton* addButton,
                                    ui::View* row) {
    ui::Window* window = row ? row->window() : nullptr;
    if (!window) return;
    const platform::Rect V = window->convertRectToScreen(row->convertRectToWindow(row->visibleRect()));
    // The margin of 24 leaves room for the shadows: the widest layer reaches 14 out and 7 down
    // from a card inset by 2, so 19 below its frame. showPreview() places a new cards window by
    // this rectangle.
    cardsFrame_ = platform::Rect(V.minX() - 24, V.minY() - 24, V.width() + 48, V.height() + 48);
    cards_->setFrame(QRectF(0, 0, cardsFrame_.width(), cardsFrame_.height()));
    cards_->content->setFrame(QRectF(24, 24, V.width(), V.height()));
    // A screen rectangle (y up) in the container's flipped coordinates.
    auto place = [&](ui::View& card, ui::View& original) {
        const platform::Rect s = original.window()->convertRectToScreen(original.convertRectToWindow(original.bounds()));
        card.setFrame(QRectF(s.minX() - V.minX(), V.maxY() - s.maxY(), s.width(), s.height()));
    };
    for (std::size_t i = 0; i < std::min(thumbnails.size(), cards_->buttons.size()); ++i) {
        RetroThumbnailButton& card = *cards_->buttons[i];
        RetroThumbnailButton& panelButton = *thumbnails[i];
        if (!panelButton.window()) continue;
        place(card, panelButton);
        // Compares the cache keys of the pictures, not their pixels, so an unchanged thumbnail
        // costs no redraw.
        const bool samePicture = card.preview.has_value() == panelButton.preview.has_value() &&
                                 (!card.preview || card.preview->cacheKey() == panelButton.preview->cacheKey());
        if (!samePicture) {
            card.preview = panelButton.preview;
            card.setNeedsDisplay();
        }
        if (card.isOn() != panelButton.isOn()) card.setOn(panelButton.isOn());
        const std::optional<std::string> tip = hoverHelpText(&panelButton);
        if (tip != cards_->hoverTips[i]) {
            cards_->hoverTips[i] = tip;
            card.accessibilityHelp = tip.value_or("");
        }
        card.setEnabled(panelButton.isEnabled());
    }
    if (addButton && addButton->window()) {
        place(*cards_->add, *addButton);
        cards_->add->setEnabled(addButton->isEnabled());
    }
    // The help bubble of the card under the pointer.
    AppHoverHelp* help = environment_.hoverHelp;
    bool helped = false;
    ui::Window* own = cards_->window();
    const platform::Point p = pointer();
    const bool active = environment_.applicationActive ? environment_.applicationActive()
                                                       : ui::Application::shared().isActive();
    if (help && own && isPointerOverOwnWindow(own, p) && own->isVisible() && active) {
        const QPointF local = cards_->content->convertFromWindow(own->convertFromScreen(p));
        // The container's bounds are tested first, so a card scrolled out of sight gives no help
        // even where its frame still holds the pointer.
        if (cards_->content->bounds().contains(local))
            for (std::size_t i = 0; i < cards_->buttons.size(); ++i) {
                RetroThumbnailButton* card = cards_->buttons[i];
                if (!card->isEnabled() || card->isHidden() || !card->frame().contains(local)) continue;
                if (cards_->hoverTips[i] && !cards_->hoverTips[i]->empty()) {
                    help->setExternalHelp(*cards_->hoverTips[i], card, own);
                    help->scan();
                    helped = true;
                }
                // The first card under the pointer settles it. If it has no text, `helped` stays
                // false and the bubble is cleared below.
                break;
            }
    }
    if (help && !helped) help->clearExternalHelp();
    cards_->setNeedsDisplay();
    // Keeps a window that is already up over the row when the row moves or changes size.
    if (cardsWindow_) cardsWindow_->setFrame(cardsFrame_, false);
}

}  // namespace vistrel
