/*
 * Previews a wallpaper across all displays while a choice is hovered, and holds it once that
 * choice is selected. update has to come first, as it makes the windows and records the displays.
 * show puts up crops of the thumbnail at once, decodes a larger picture on a background queue and
 * swaps its crops in on the main thread. hide fades out and parks the windows at 1 by 1, while
 * select freezes the preview and lays ripples over it. The generation number and the cancellation
 * token together keep overtaken work from touching a newer preview.
 */
#include "Vistrel/wallpaper/WallpaperHoverPresenter.h"

#include <QPainter>
#include <algorithm>
#include <cmath>

#include "Vistrel/capture/CaptureGeometry.h"
#include "Vistrel/restoration/DisplayTopology.h"
#include "Vistrel/restoration/RestorationRippleGPU.h"
#include "Vistrel/restoration/RestorationRippleView.h"
#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "Vistrel/wallpaper/GiantWallpaperPresenter.h"
#include "Vistrel/wallpaper/QuickWallpaperPreviewView.h"
#include "Vistrel/wallpaper/WallpaperCancellation.h"
#include "Vistrel/wallpaper/WallpaperFiles.h"
#include "Vistrel/wallpaper/WallpaperHoverGalleryScroll.h"
#include "Vistrel/wallpaper/WallpaperPreviewSurface.h"
#include "Vistrel/wallpaper/WallpaperScrollNavigation.h"
#include "platform/core/Clock.h"
#include "platform/core/Dispatch.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/imaging/QtImages.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"
#include "platform/windows/Layer.h"

namespace vistrel {

namespace ui = platform::ui;

std::shared_ptr<WallpaperHoverPresenter> WallpaperHoverPresenter::create(platform::System& system) {
    platform::assertMainThread(system.mainRunLoop());
    std::shared_ptr<WallpaperHoverPresenter> p(new WallpaperHoverPresenter(system));
    // The observers need a weak pointer, which can be taken only once a shared owner exists; hence
    // this factory instead of work in the constructor.
    std::weak_ptr<WallpaperHoverPresenter> weak = p;
    // Hides at once, so losing the key window or the active state ends even a held selection.
    auto hideNow = [weak](const platform::Notification&) {
        if (auto self = weak.lock()) self->hide(true);
    };
    p->keyWindowChange_ = system.notificationCenter().addObserver(ui::kWindowDidResignKeyNotification, hideNow);
    p->deactivation_ = system.notificationCenter().addObserver(ui::kApplicationDidResignActiveNotification, hideNow);
    p->escape_ = ui::Application::shared().addLocalMonitor(
        ui::eventMaskBit(ui::EventType::keyDown), [weak](const ui::Event& event) -> std::optional<ui::Event> {
            auto self = weak.lock();
            // With no preview up the event is handed back, so Escape keeps its meaning elsewhere.
            if (!self || event.key != ui::Key::escape || !self->source) return event;
            self->hide(false);  // ignored while a selection is held; the key is taken all the same
            return std::nullopt;
        });
    return p;
}

WallpaperHoverPresenter::WallpaperHoverPresenter(platform::System& system)
    : queue(system.makeQueue(kWallpaperHoverQueueLabel)), system_(system) {
    // Called only when a selection is about to build ripples, so nothing is fetched before then.
    rippleGPU = [] { return RestorationRippleGPU::shared(); };
}

// Timer ticks, queued renders and posted results hold weak pointers, so those that still run after
// this find the presenter gone and do nothing to it.
WallpaperHoverPresenter::~WallpaperHoverPresenter() {
    if (escape_) ui::Application::shared().removeMonitor(escape_);
    if (fadeTimer) fadeTimer->cancel();
    if (cancellation) cancellation->stop();
    removeRipples();
}

platform::HostTime WallpaperHoverPresenter::now() const { return system_.clock().hostReading(); }

WallpaperHoverGalleryScroll* WallpaperHoverPresenter::scroll() const {
    platform::assertMainThread(system_.mainRunLoop());
    return scroll_.data();
}

WallpaperPreviewSurface* WallpaperHoverPresenter::surface(const std::string& key) const {
    platform::assertMainThread(system_.mainRunLoop());
    auto it = surfaces_.find(key);
    return it == surfaces_.end() ? nullptr : it->second.surface.get();
}

// ---- Displays and choices -----------------------------------------------------------------------

void WallpaperHoverPresenter::update(const std::vector<DisplayInfo>& list) {
    platform::assertMainThread(system_.mainRunLoop());
    if (!choicesWindow) {
        choicesWindow = makeParkedWallpaperWindow(platform::Rect(0, 0, 1, 1), kChoicesLevel);
        choicesView = new WallpaperChoicesView(QRectF(0, 0, 1, 1));
        choicesWindow->setContentView(choicesView);
        choicesWindow->orderFrontRegardless();
    }
    // Runs while `displays` and `windows` still describe the old arrangement, so the old windows
    // are parked before any of them is dropped. A changed topology ends a held selection as well.
    if (displayTopologySignature(list) != displayTopologySignature(displays)) hide(true);
    displays = list;
    for (auto it = windows.begin(); it != windows.end();) {
        const bool present = std::any_of(list.begin(), list.end(), [&](const DisplayInfo& d) { return d.key == it->first; });
        if (present) {
            ++it;
            continue;
        }
        it->second->orderOut();
        surfaces_.erase(it->first);
        it = windows.erase(it);
    }
    for (const DisplayInfo& d : list)
        if (!windows.count(d.key))
            windows[d.key] = makeParkedWallpaperWindow(platform::Rect(d.frame.origin.x, d.frame.origin.y, 1, 1), kPreviewLevel);
}

void WallpaperHoverPresenter::setChoices(std::vector<WallpaperChoicesView::Item> items, WallpaperHoverGalleryScroll* scroll,
                                         const QRectF& viewport) {
    platform::assertMainThread(system_.mainRunLoop());
    // Stored even before the window exists, because show and select look up their thumbnails here.
    choices = std::move(items);
    scroll_ = scroll;
    if (!choicesWindow || !choicesView) return;
    choicesView->items = choices;
    choicesView->viewport = viewport;
    // The 12 points match the strips the gallery's tile leaves free above and below its clip view,
    // and w adds a margin of 10 on each side. A viewport of 300 by 276 gives n as 300 by 300 and w
    // as 320 by 320, which is why the controls start at (10, 10).
    const QRectF n = viewport.adjusted(0, -12, 0, 12);
    const QRectF w = n.adjusted(-10, -10, 10, 10);
    choicesView->origin = w.topLeft();  // a screen rectangle: its origin is the bottom-left corner
    choicesWindow->setFrame(platform::Rect(w.x(), w.y(), w.width(), w.height()), false);
    choicesView->setFrame(QRectF(0, 0, w.width(), w.height()));
    WallpaperScrollNavigation& navigation = *choicesView->navigation;
    navigation.scroll = scroll;
    navigation.setHidden(scroll == nullptr);
    navigation.setFrame(QRectF(10, 10, n.width(), n.height()));
    navigation.layout();
    navigation.refresh();
    const WallpaperScrollNavigation* gallery = scroll ? scroll->navigation : nullptr;
    // The controls in this window take over the revealed state of the gallery's own pair and are
    // redrawn only when it differs. Without a gallery both count as not revealed.
    for (auto [mine, theirs] : {std::pair{navigation.left, gallery ? gallery->left : nullptr},
                                std::pair{navigation.right, gallery ? gallery->right : nullptr}}) {
        const bool revealed = theirs && theirs->revealed;
        if (mine->revealed != revealed) {
            mine->revealed = revealed;
            mine->setNeedsDisplay();
        }
    }
    choicesView->setNeedsDisplay();
    if (source) {
        // A fade may be under way, so the window takes the current opacity and does not jump to
        // the final one.
        choicesWindow->setAlphaValue(std::max(opacity, kParkedAlpha));
        choicesWindow->orderFrontRegardless();
    }
}

// ---- Opacity --------------------------------------------------------------------------------------

void WallpaperHoverPresenter::setOpacity(double value) {
    platform::assertMainThread(system_.mainRunLoop());
    // The exact value is kept although the windows do not go below kParkedAlpha, so a later fade
    // starts from the true figure.
    opacity = value;
    const double alpha = std::max(value, kParkedAlpha);
    for (auto& [key, window] : windows) window->setAlphaValue(alpha);
    if (choicesWindow) choicesWindow->setAlphaValue(alpha);
}

void WallpaperHoverPresenter::fade(double target, platform::Seconds duration, std::function<void()> completion) {
    platform::assertMainThread(system_.mainRunLoop());
    if (fadeTimer) fadeTimer->cancel();
    fadeTimer.reset();
    fadeCompletion = std::move(completion);  // a pending completion is dropped unrun
    // Starting from the current opacity lets a fade turn round without a jump: an entry broken off
    // at 0.6 leaves from 0.6.
    fadeFrom = opacity;
    fadeTo = target;
    fadeStarted = now();
    fadeDuration = duration;
    if (reduceMotion() || !(duration > platform::Seconds(0))) {
        setOpacity(target);
        // Moved out and cleared before it runs, because a completion may start another fade that
        // stores its own completion in the same member.
        auto done = std::move(fadeCompletion);
        fadeCompletion = nullptr;
        if (done) done();
        return;
    }
    std::weak_ptr<WallpaperHoverPresenter> weak = weak_from_this();
    // Filled in after scheduling, so that a tick which finds the presenter gone can still cancel
    // its own timer. The reference is weak, so the callback does not keep the timer alive.
    auto timer = std::make_shared<std::weak_ptr<platform::Timer>>();
    fadeTimer = system_.mainRunLoop().scheduleRepeating(kFadeTick, [weak, timer] {
        auto self = weak.lock();
        if (!self) {
            if (auto t = timer->lock()) t->cancel();
            return;
        }
        const double p = std::clamp((self->now() - self->fadeStarted) / self->fadeDuration, 0.0, 1.0);
        // Eases in and out: p = 0.25 gives about 0.16 of the way, p = 0.5 gives half. fadeTo is
        // read on every tick, which lets setHoverOpacity move the target midway.
        self->setOpacity(self->fadeFrom + (self->fadeTo - self->fadeFrom) * p * p * (3 - 2 * p));
        if (p < 1) return;
        // The timer is released before the completion runs; done afterwards, this would cancel a
        // fade the completion had just started.
        if (self->fadeTimer) self->fadeTimer->cancel();
        self->fadeTimer.reset();
        auto done = std::move(self->fadeCompletion);
        self->fadeCompletion = nullptr;
        if (done) done();
    });
    *timer = fadeTimer;
}

void WallpaperHoverPresenter::setHoverOpacity(double value) {
    platform::assertMainThread(system_.mainRunLoop());
    // A held selection keeps its opacity and the stored hover value stays as it was.
    if (selectedSource) return;
    hoverOpacity = std::clamp(value, 0.0, 1.0);
    if (!source) return;
    // Only the target moves during entry. A new fade would drop the pending completion unrun and
    // leave `entering` set.
    if (entering && fadeTimer) {
        fadeTo = hoverOpacity;
        return;
    }
    // Compares with the target and not with the current opacity, so repeated calls with one value
    // do not restart a running fade. Differences up to 0.002 are ignored.
    if (std::abs(fadeTo - hoverOpacity) > 0.002) fade(hoverOpacity, kHoverFade, nullptr);
}

void WallpaperHoverPresenter::beginEntry() {
    if (choicesWindow) choicesWindow->orderFrontRegardless();
    // Set before the fade, which under reduced motion runs its completion before it returns; set
    // afterwards, the flag would stay true.
    entering = true;
    std::weak_ptr<WallpaperHoverPresenter> weak = weak_from_this();
    fade(hoverOpacity, kEntryFade, [weak] {
        if (auto self = weak.lock()) self->entering = false;
    });
}

// ---- Showing --------------------------------------------------------------------------------------

void WallpaperHoverPresenter::showOnDisplay(const DisplayInfo& d, std::shared_ptr<platform::Layer> picture) {
    auto window = windows.find(d.key);
    if (window == windows.end()) return;
    window->second->setFrame(d.frame, false);
    // The surface is built for the first picture of a preview and reused for the sharper one. It
    // lasts until the windows are parked or its display goes away.
    Surface& s = surfaces_[d.key];
    if (!s.surface) {
        s.surface = WallpaperPreviewSurface::make(system_, d.frame.size);
        s.surface->reduceMotion = reduceMotion;
        s.content = platform::Layer::make();
        s.content->setAnchorPoint({0, 0});
        s.content->setBounds(d.frame.size);
        s.content->addSublayer(s.surface->layer());
    }
    s.surface->show(std::move(picture));
    window->second->setContentLayer(s.content);
    window->second->orderFrontRegardless();
}

void WallpaperHoverPresenter::show(const std::string& url) {
    platform::assertMainThread(system_.mainRunLoop());
    // Asking again for the URL already shown does nothing, so the running decode is not restarted.
    // A held selection also blocks other previews until it ends.
    if (selectedSource || source == url || displays.empty() || presenterBusy() || !scalingSettled()) return;
    if (cancellation) cancellation->stop();
    // Marks this request as the newest. A leave fade still under way carries an older number, so
    // its end no longer parks the windows beneath the new preview.
    const int g = ++generation;
    source = url;
    previewPictures.clear();
    auto token = std::make_shared<WallpaperCancellation>();
    cancellation = token;

    bool quickShown = false;
    auto item = std::find_if(choices.begin(), choices.end(), [&](const WallpaperChoicesView::Item& i) { return i.url == url; });
    if (item != choices.end() && !item->image.isNull()) {
        // A copy: moving the windows makes the gallery hand in new choices.
        const QImage thumbnail = item->image;
        const platform::Rect world = displayUnion(displays);
        const QSizeF imageSize = thumbnail.deviceIndependentSize();
        for (const DisplayInfo& d : displays) {
            if (!windows.count(d.key)) continue;
            const platform::Rect c = wallpaperCropRect({imageSize.width(), imageSize.height()}, d.frame, world);
            const QRectF crop(c.minX(), imageSize.height() - c.maxY(), c.width(), c.height());
            QuickWallpaperPreviewView quick(thumbnail, crop, QRectF(0, 0, d.frame.width(), d.frame.height()));
            showOnDisplay(d, quick.layer());
        }
        // Tells the later result that the entry fade has already begun.
        quickShown = true;
        beginEntry();
    }

    std::weak_ptr<WallpaperHoverPresenter> weak = weak_from_this();
    // The render and the check of its result both use this copy, so they agree on one arrangement
    // even if `displays` changes meanwhile.
    const std::vector<DisplayInfo> list = displays;
    // Kept for the process: a preview can end after the System is gone (at exit).
    std::shared_ptr<platform::RunLoopPoster> main = system_.mainRunLoop().poster();
    queue->async([weak, token, url, list, g, quickShown, main] {
        // Requests overtaken while waiting in the queue end here without decoding anything.
        if (token->stopped()) return;
        auto result = renderPreviewPictures(token, url, list);
        main->post([weak, token, result = std::move(result), list, g, quickShown]() mutable {
            if (auto self = weak.lock()) self->previewPicturesReady(g, token, std::move(result), list, quickShown);
        });
    });
}

QSize WallpaperHoverPresenter::previewPixelSize(const DisplayInfo& d) {
    const double w = std::max(d.frame.width() * d.backingScaleFactor, 1.0);
    const double h = std::max(d.frame.height() * d.backingScaleFactor, 1.0);
    // Caps the longer side and does not enlarge. A frame of 1440 by 900 at scale 2 is 2880 by 1800
    // pixels; a cap of 1440 would give s = 0.5 and a bitmap of 1440 by 900. The lower bounds keep
    // each side at 1 pixel or more.
    const double s = std::min(kCropPixelSize / std::max(w, h), 1.0);
    return QSize(std::max(1, static_cast<int>(std::lround(w * s))), std::max(1, static_cast<int>(std::lround(h * s))));
}

std::optional<std::map<std::string, QImage>> WallpaperHoverPresenter::cropPictures(
    const QImage& picture, const std::vector<DisplayInfo>& list, const std::shared_ptr<WallpaperCancellation>& token) {
    if (picture.isNull()) return std::nullopt;
    const platform::Rect world = displayUnion(list);
    if (!(world.width() > 0) || !(world.height() > 0)) return std::nullopt;
    const double iw = picture.width(), ih = picture.height();
    std::map<std::string, QImage> out;
    for (const DisplayInfo& d : list) {
        // Checked before each display, so a stopped request ends between two crops. select passes
        // no token, as it crops on the main thread and needs the result at once.
        if (token && token->stopped()) return std::nullopt;
        const platform::Rect c = wallpaperCropRect({iw, ih}, d.frame, world);
        // One unusable crop fails the whole set, in line with previewPicturesReady, which accepts
        // a picture for every display or nothing.
        if (!(c.width() > 0) || !(c.height() > 0)) return std::nullopt;
        const QSize size = previewPixelSize(d);
        QImage bitmap(size, QImage::Format_RGB32);
        if (bitmap.isNull()) return std::nullopt;
        bitmap.fill(Qt::black);
        QPainter painter(&bitmap);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // These factors make the crop fill the bitmap exactly, with the rest of the picture
        // falling outside. A crop 2000 wide on 1000 pixels gives kx = 0.5, and if it starts at x =
        // 400 the picture's left edge is drawn at -200.
        const double kx = size.width() / c.width(), ky = size.height() / c.height();
        painter.drawImage(QRectF(-kx * c.minX(), -ky * c.minY(), kx * iw, ky * ih), picture);
        // The painter has to finish before the bitmap it paints on is moved away.
        painter.end();
        out[d.key] = std::move(bitmap);
    }
    return out;
}

std::optional<std::map<std::string, QImage>> WallpaperHoverPresenter::renderPreviewPictures(
    const std::shared_ptr<WallpaperCancellation>& token, const std::string& url, const std::vector<DisplayInfo>& list) {
    if (token->stopped()) return std::nullopt;
    auto picture = imageThumbnail(url, kPicturePixelSize);
    // The token is read again because the request may have been overtaken during the decode.
    if (!picture || token->stopped()) return std::nullopt;
    return cropPictures(*picture, list, token);
}

void WallpaperHoverPresenter::previewPicturesReady(int g, const std::shared_ptr<WallpaperCancellation>& token,
                                                   std::optional<std::map<std::string, QImage>> result,
                                                   const std::vector<DisplayInfo>& list, bool quickShown) {
    // hide, select and a newer show each raise the generation, so a late result cannot replace the
    // picture of a held selection or bring back a hidden preview.
    if (g != generation || token->stopped()) return;
    bool keysMatch = result.has_value() && result->size() == list.size();
    for (const DisplayInfo& d : list) keysMatch = keysMatch && result->count(d.key);
    // A failed or partial set fades out whatever is up, the quick thumbnail included, so the
    // displays do not end up showing a mixture.
    if (!keysMatch || !scalingSettled() || presenterBusy()) return hide(false);
    // Kept after they are shown, since select builds its ripples from them.
    previewPictures = std::move(*result);
    for (const DisplayInfo& d : list) {
        auto picture = previewPictures.find(d.key);
        if (picture == previewPictures.end() || !windows.count(d.key)) continue;
        showOnDisplay(d, wallpaperPictureLayer(picture->second, QSizeF(d.frame.width(), d.frame.height())));
    }
    // The thumbnail already started the entry fade; only a preview that had none begins it here.
    if (quickShown) return;
    beginEntry();
}

// ---- Ending, holding ---------------------------------------------------------------------------

void WallpaperHoverPresenter::hide(bool immediately, const std::optional<std::string>& onlyFor) {
    platform::assertMainThread(system_.mainRunLoop());
    // A plain hide leaves a held selection alone; the immediate form ends it.
    if (!immediately && selectedSource) return;
    // Limits the call to one URL, so a late exit from one thumbnail does not take down the preview
    // of the next.
    if (onlyFor && source != onlyFor) return;
    selectedSource.reset();
    if (cancellation) cancellation->stop();
    cancellation.reset();
    source.reset();
    const int g = ++generation;
    entering = false;
    if (immediately) {
        if (fadeTimer) fadeTimer->cancel();
        fadeTimer.reset();
        // Dropped unrun, because the parking it may have been waiting to do happens right here.
        fadeCompletion = nullptr;
        setOpacity(0);
        parkWindows(g);
        return;
    }
    std::weak_ptr<WallpaperHoverPresenter> weak = weak_from_this();
    // The windows keep their size and pictures until the fade has ended, as parking them sooner
    // would cut it off.
    fade(0, kLeaveFade, [weak, g] {
        if (auto self = weak.lock()) self->parkWindows(g);
    });
}

void WallpaperHoverPresenter::dismiss() {
    platform::assertMainThread(system_.mainRunLoop());
    // Ends only a held selection; a preview that is merely hovered stays.
    if (selectedSource) hide(true);
}

void WallpaperHoverPresenter::removeRipples() {
    for (auto& [key, ripple] : selectionRipples) {
        ripple->stop();
        ripple->layer()->removeFromSuperlayer();
    }
    selectionRipples.clear();
}

void WallpaperHoverPresenter::parkWindows(int g) {
    platform::assertMainThread(system_.mainRunLoop());
    if (g != generation) return;
    // The ripple layers hang in the surfaces' content layers, so they are stopped and detached
    // before surfaces_ is cleared.
    removeRipples();
    previewPictures.clear();
    if (choicesWindow) {
        choicesWindow->setAlphaValue(kParkedAlpha);
        choicesWindow->setFrame(platform::Rect(0, 0, 1, 1), false);
    }
    surfaces_.clear();
    for (auto& [key, window] : windows) {
        window->setAlphaValue(kParkedAlpha);
        window->setContentLayer(nullptr);
        const platform::Rect frame = window->frame();
        // The window stays in order at its display's origin, shrunk to 1 by 1, so the next preview
        // only has to resize it.
        window->setFrame(platform::Rect(frame.origin.x, frame.origin.y, 1, 1), false);
    }
}

void WallpaperHoverPresenter::select(const std::string& url) {
    platform::assertMainThread(system_.mainRunLoop());
    // Only the URL being previewed can be held. Any other one clears the selection and ends the
    // preview.
    selectedSource = source == url ? std::optional<std::string>(url) : std::nullopt;
    if (!selectedSource) return hide(true);
    // Cancelling the fade freezes the windows at the opacity they have reached, even in the middle
    // of the entry.
    if (fadeTimer) fadeTimer->cancel();
    fadeTimer.reset();
    fadeCompletion = nullptr;
    entering = false;
    if (cancellation) cancellation->stop();
    cancellation.reset();
    ++generation;
    removeRipples();
    // Under reduced motion the preview is still held, but without ripples.
    if (reduceMotion()) return;

    std::map<std::string, QImage> pictures = previewPictures;
    // The selection came before the larger pictures were ready. Their decode has just been
    // stopped, so the thumbnail is cropped in their place; if that fails too, no ripples are made.
    if (pictures.empty()) {
        auto item = std::find_if(choices.begin(), choices.end(), [&](const auto& i) { return i.url == url; });
        if (item != choices.end() && !item->image.isNull())
            if (auto crops = cropPictures(item->image, displays, nullptr)) pictures = std::move(*crops);
    }
    const std::shared_ptr<RestorationRippleGPU> gpu = rippleGPU ? rippleGPU() : nullptr;
    // One start time and one world rectangle serve all the ripples, so the wave runs across the
    // displays as one.
    const platform::HostTime started = system_.clock().hostReading();
    const platform::Rect world = displayUnion(displays);
    for (const DisplayInfo& d : displays) {
        auto s = surfaces_.find(d.key);
        auto picture = pictures.find(d.key);
        // A display lacking a window, a surface or a picture goes without a ripple and does not
        // hold up the others.
        if (!windows.count(d.key) || s == surfaces_.end() || picture == pictures.end()) continue;
        RestorationRippleView::Options options;
        options.frame = platform::Rect(0, 0, d.frame.width(), d.frame.height());
        options.picture = platform::imaging::pixelBufferFromPicture(picture->second);
        options.finalWave = true;
        options.sharedWorld = true;
        options.waveStarted = started;
        options.local = d.frame;
        options.world = world;
        options.backingScale = d.backingScaleFactor;
        auto ripple = RestorationRippleView::make(system_, options, gpu);
        if (!ripple) continue;
        // Kept invisible until its first frame arrives, so that an undrawn layer does not cover
        // the preview.
        ripple->layer()->setOpacity(0);
        s->second.content->addSublayer(ripple->layer());
        // The callback is stored in the ripple itself, so a strong pointer here would keep the
        // ripple alive for good.
        std::weak_ptr<RestorationRippleView> weak = ripple;
        ripple->onFirstFrame = [weak] {
            if (auto r = weak.lock()) r->layer()->setOpacity(1);
        };
        selectionRipples[d.key] = std::move(ripple);
    }
}

std::shared_ptr<RestorationRippleView> WallpaperHoverPresenter::takeSelectionRipple(const std::string& key) {
    platform::assertMainThread(system_.mainRunLoop());
    auto it = selectionRipples.find(key);
    if (it == selectionRipples.end()) return nullptr;
    auto ripple = std::move(it->second);
    // Once out of the map the ripple is the caller's: removeRipples no longer stops it when the
    // windows are parked.
    selectionRipples.erase(it);
    return ripple;
}

std::optional<double> WallpaperHoverPresenter::previewOpacity(const std::string& url) const {
    platform::assertMainThread(system_.mainRunLoop());
    // Answers only for a URL that is both held and shown.
    if (selectedSource != url || source != url) return std::nullopt;
    for (const DisplayInfo& d : displays) {
        auto window = windows.find(d.key);
        // A window of another size, such as a parked one, does not cover its display, so there is
        // no opacity to report.
        if (window == windows.end() || !(window->second->frame().size == d.frame.size)) return std::nullopt;
    }
    std::optional<double> lowest;
    // The first window is compared with its own alpha. With no windows the result stays none.
    for (const auto& [key, window] : windows) lowest = std::min(lowest.value_or(window->alphaValue()), window->alphaValue());
    return lowest;
}

}  // namespace vistrel
