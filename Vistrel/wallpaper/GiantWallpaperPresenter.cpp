/*
 * Runs one presentation at a time through a chain of deferred steps: present raises the covers,
 * apply records the originals and writes the crops, reveal polls until they show, and revealCovers
 * fades the covers away. Success ends in clearCovers and complete, while a failure after the start
 * goes through cancel, which rolls back first. A request turned down before the start goes through
 * refuse and leaves a running presentation's state alone. The steps share a Presentation, and each
 * compares its generation with the presenter's, so raising the counter makes pending steps do
 * nothing.
 */
#include "Vistrel/wallpaper/GiantWallpaperPresenter.h"

#include <QImage>
#include <algorithm>

#include "Vistrel/capture/CaptureGeometry.h"
#include "Vistrel/restoration/DisplayTopology.h"
#include "Vistrel/restoration/RestorationRippleGPU.h"
#include "Vistrel/restoration/RestorationRippleView.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "Vistrel/wallpaper/FolderTintController.h"
#include "Vistrel/wallpaper/GiantWallpaperFollower.h"
#include "Vistrel/wallpaper/GiantWallpaperOriginals.h"
#include "Vistrel/wallpaper/GiantWallpaperTransaction.h"
#include "Vistrel/wallpaper/WallpaperFiles.h"
#include "platform/core/Clock.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/imaging/QtImages.h"
#include "platform/windows/Layer.h"

namespace vistrel {

namespace ui = platform::ui;

// What one presentation carries from step to step. The closures share ownership of it, so the
// cover images and the prepared files outlive the call to present.
struct GiantWallpaperPresenter::Presentation {
    int generation = 0;
    GiantWallpaperPrepared prepared;
    std::map<std::string, QImage> images;
    platform::HostTime deadline{};
    bool continuing = false;
};

CoverRippleFactory restorationCoverRipple(platform::System& system) {
    platform::System* sys = &system;
    return [sys](ui::Window& cover, const QImage& image, const platform::Rect& frame, const platform::Rect& world,
                 platform::HostTime startTime, std::function<bool()> stillCurrent) -> std::optional<std::function<void()>> {
        const std::shared_ptr<platform::Layer>& content = cover.contentLayer();
        if (!content) return std::nullopt;
        RestorationRippleView::Options options;
        options.frame = platform::Rect(0, 0, frame.width(), frame.height());
        // The view works in the cover's own coordinates, starting at 0,0, while local and world
        // keep the arrangement's coordinates so that the waves on neighbouring displays line up as
        // one.
        options.picture = platform::imaging::pixelBufferFromPicture(image);
        options.finalWave = true;
        options.sharedWorld = true;
        options.waveStarted = startTime;
        options.local = frame;
        options.world = world;
        auto view = RestorationRippleView::make(*sys, options, RestorationRippleGPU::shared());
        if (!view) return std::nullopt;
        view->layer()->setOpacity(0);
        content->addSublayer(view->layer());
        // The view owns this callback, so a strong pointer inside it would form a cycle and keep
        // the view alive for good.
        std::weak_ptr<RestorationRippleView> weak = view;
        view->onFirstFrame = [weak, stillCurrent] {
            auto ripple = weak.lock();
            if (ripple && stillCurrent && stillCurrent()) ripple->layer()->setOpacity(1);
        };
        // The stop function holds the view strongly. Keeping it in ripples_ therefore keeps the
        // ripple alive, and clearing that list lets go of it.
        return [view] {
            view->stop();
            view->layer()->removeFromSuperlayer();
        };
    };
}

std::shared_ptr<ClickThroughCaptureWindow> makeParkedWallpaperWindow(const platform::Rect& frame, int level) {
    auto window = std::make_shared<ClickThroughCaptureWindow>(frame, ui::style::nonactivatingPanel);
    window->setCollectionBehavior(ui::collection::canJoinAllSpaces | ui::collection::stationary |
                                  ui::collection::ignoresCycle | ui::collection::fullScreenAuxiliary);
    window->setHidesOnDeactivate(false);
    window->setHasShadow(false);
    window->setOpaque(false);
    window->setIgnoresMouseEvents(true);
    window->setLevel(level);
    window->setAlphaValue(GiantWallpaperPresenter::kParkedAlpha);
    window->orderFrontRegardless();
    return window;
}

std::shared_ptr<GiantWallpaperPresenter> GiantWallpaperPresenter::create(platform::System& system) {
    platform::assertMainThread(system.mainRunLoop());
    return std::shared_ptr<GiantWallpaperPresenter>(new GiantWallpaperPresenter(system));
}

GiantWallpaperPresenter::GiantWallpaperPresenter(platform::System& system) : system_(system) {
    // The closure captures the system rather than the presenter, so the system must outlive any
    // use of it.
    platform::System* sys = &system;
    makeTransaction = [sys] { return std::make_unique<GiantWallpaperTransaction>(*sys); };
    ripple = restorationCoverRipple(system);
}

GiantWallpaperPresenter::~GiantWallpaperPresenter() {
    // The one-shot steps need no cancelling here, as they hold the presenter weakly and find it
    // gone.
    if (timer) timer->cancel();
}

platform::HostTime GiantWallpaperPresenter::now() const { return system_.clock().hostReading(); }

// Windows are matched by display key, so a display that stays connected keeps its window. Those of
// displays no longer listed are dropped when the new map replaces the old one.
void GiantWallpaperPresenter::setDisplays(const std::vector<DisplayInfo>& list) {
    platform::assertMainThread(system_.mainRunLoop());
    displays = list;
    std::map<std::string, std::shared_ptr<ClickThroughCaptureWindow>> kept;
    for (const DisplayInfo& d : list) {
        auto it = windows.find(d.key);
        std::shared_ptr<ClickThroughCaptureWindow> window;
        if (it != windows.end()) {
            window = it->second;
        } else {
            window = makeParkedWallpaperWindow(platform::Rect(d.frame.origin.x, d.frame.origin.y, 1, 1), 1002);
        }
        // During a presentation the covers have the full display size, and shrinking them now
        // would uncover the desktop while it changes. clearCovers returns them to one point by one
        // point at the end.
        if (!busy) window->setFrame(platform::Rect(d.frame.origin.x, d.frame.origin.y, 1, 1), false);
        kept[d.key] = window;
    }
    windows = std::move(kept);
}

// Leaves busy, generation and pendingCompletion untouched, because a request can be refused while
// another presentation is still running. Only the caller's own completion is told.
void GiantWallpaperPresenter::refuse(const platform::Error& error, const Completion& completion) {
    hover.clearSelectedSource();
    hover.hide(false);
    if (completion) completion(error);
}

void GiantWallpaperPresenter::present(const GiantWallpaperPrepared& prepared, Completion completion) {
    platform::assertMainThread(system_.mainRunLoop());
    // An opacity here means the hover preview already shows this source, and the covers then carry
    // on from it instead of starting afresh.
    const std::optional<double> opacity = hover.previewOpacity(prepared.source);
    if (busy || !scalingSettled() || prepared.signature != displayTopologySignature(displays))
        return refuse(makeError(GiantWallpaperApplyError::changed), completion);
    auto p = std::make_shared<Presentation>();
    p->prepared = prepared;
    p->continuing = opacity.has_value();
    // Every crop is loaded before any state changes, so one missing picture or window refuses the
    // request with nothing to undo.
    for (const DisplayInfo& d : displays) {
        auto crop = prepared.files.find(d.key);
        std::optional<QImage> image;
        if (crop != prepared.files.end()) image = imageThumbnail(crop->second, kCoverPixelSize);
        if (!image || !windows.count(d.key)) return refuse(makeError(GiantWallpaperApplyError::unavailable), completion);
        p->images[d.key] = std::move(*image);
    }
    if (follower) follower->cancel();
    p->generation = ++generation;
    busy = true;
    pendingCompletion = std::move(completion);
    if (folderTint) folderStage = folderTint->beginStage(prepared, displays);
    // A continued fade takes only the share of time that is left. A preview at opacity 0.4 gives
    // (1 - 0.4) * 0.65 = 0.39 seconds, and one at full opacity gives zero.
    const platform::Seconds fade = p->continuing ? (1.0 - *opacity) * kFadeIn : kFadeIn;
    fadeInEndsAt = now() + fade;
    for (const DisplayInfo& d : displays) {
        auto& window = windows.at(d.key);
        auto layer = platform::Layer::make();
        layer->setAnchorPoint({0, 0});
        layer->setBounds(d.frame.size);
        layer->setContents(platform::imaging::pixelBufferFromPicture(p->images.at(d.key)));
        window->setFrame(d.frame, false);
        window->setContentLayer(layer);
        // The preview's ripple moves onto the cover so that its wave runs on without a restart.
        // Its stop function joins ripples_, so clearCovers ends it like the others.
        if (p->continuing)
            if (auto held = hover.takeSelectionRipple(d.key)) {
                held->layer()->removeFromSuperlayer();
                held->layer()->setBounds(d.frame.size);
                layer->addSublayer(held->layer());
                ripples_.push_back([held] {
                    held->stop();
                    held->layer()->removeFromSuperlayer();
                });
            }
        // Starting at the preview's opacity avoids a visible jump when the cover takes its place.
        window->setAlphaValue(p->continuing ? *opacity : kParkedAlpha);
        window->orderFrontRegardless();
    }
    // The preview goes away at once, and only after the covers are in front, so the old desktop
    // does not flash through between them.
    hover.hide(true);
    for (auto& [key, window] : windows) window->animateAlpha(1.0, fade, platform::AnimationCurve::easeInEaseOut, nullptr);
    std::weak_ptr<GiantWallpaperPresenter> weak = weak_from_this();
    // The write starts 0.08 seconds in and does not wait for the fade, which takes 0.65 seconds on
    // a fresh change.
    system_.mainRunLoop().scheduleOnce(kApplyDelay, [weak, p] {
        if (auto self = weak.lock()) self->apply(p);
    });
}

void GiantWallpaperPresenter::apply(const std::shared_ptr<Presentation>& p) {
    if (generation != p->generation) return;
    transaction = makeTransaction();
    // The originals must be recorded before the first write, since afterwards the screens would
    // report the crops instead. If recording fails, no crop is written.
    platform::Status done = originals ? originals->record(p->prepared, *transaction) : platform::Status::success();
    if (done) done = transaction->applyWallpaperTransaction(p->prepared);
    if (!done) return cancel(done.error());
    // The deadline counts from the end of the writes, so slow writes do not use up the four
    // seconds allowed for settling.
    p->deadline = now() + kSettleDeadline;
    std::weak_ptr<GiantWallpaperPresenter> weak = weak_from_this();
    timer = system_.mainRunLoop().scheduleRepeating(kPollInterval, [weak, p] {
        if (auto self = weak.lock()) self->reveal(p);
    });
}

void GiantWallpaperPresenter::reveal(const std::shared_ptr<Presentation>& p) {
    if (generation != p->generation) return;
    // Settling is tested before the deadline, so a late poll that finds every crop in place still
    // counts as success.
    if (transaction && transaction->isSettled(p->prepared)) {
        if (timer) timer->cancel();
        timer.reset();
        // Dropping the transaction commits the change: a cancel after this point clears the covers
        // but has nothing left to roll back.
        transaction.reset();
        if (follower) follower->retainSource(p->prepared);
        auto begin = [this, p] {
            appLog("wallpaper reveal began after folder-colour preparation");
            revealCovers(p);
        };
        // Waits only for the stage this presentation began and only while it is not ready. The
        // waiter checks the generation again, as a cancel may come before the stage is done.
        if (folderTint && folderStage && folderTint->stage() == folderStage && !folderTint->stageReady()) {
            std::weak_ptr<GiantWallpaperPresenter> weak = weak_from_this();
            folderTint->stageWaiters.push_back([weak, p] {
                auto self = weak.lock();
                if (!self || self->generation != p->generation) return;
                appLog("wallpaper reveal began after folder-colour preparation");
                self->revealCovers(p);
            });
            return;
        }
        begin();
        return;
    }
    if (now() > p->deadline) {
        if (timer) timer->cancel();
        timer.reset();
        cancel(makeError(GiantWallpaperApplyError::notSettled));
    }
}

void GiantWallpaperPresenter::revealCovers(const std::shared_ptr<Presentation>& p) {
    // A fresh wave waits for the covers to be opaque. If the crops settle 0.3 seconds after
    // present, the wave starts at 0.65 and the fade-out at 1.15. If they settle at 2.0, these
    // become 2.0 and 2.5. A continued presentation starts fading out without a hold.
    const platform::HostTime start = p->continuing ? now() : std::max(now(), fadeInEndsAt);
    std::weak_ptr<GiantWallpaperPresenter> weak = weak_from_this();
    if (!p->continuing && !reduceMotion() && ripple) {
        const platform::Rect world = displayUnion(displays);
        for (const DisplayInfo& d : displays) {
            auto window = windows.find(d.key);
            auto image = p->images.find(d.key);
            if (window == windows.end() || image == p->images.end()) continue;
            const int g = p->generation;
            auto stop = ripple(*window->second, image->second, d.frame, world, start, [weak, g] {
                auto self = weak.lock();
                return self && self->generation == g;
            });
            if (stop) ripples_.push_back(*stop);
        }
    }
    const platform::Seconds hold = p->continuing ? platform::Seconds(0) : kHold;
    system_.mainRunLoop().scheduleOnce(std::max(start + hold - now(), platform::Seconds(0)), [weak, p] {
        auto self = weak.lock();
        if (!self || self->generation != p->generation) return;
        // One counter shared by all windows. With three, the ends take it from 3 to 2 to 1 to 0
        // and the third finishes the presentation. The test for zero comes first because an
        // unsigned count would wrap on a further decrement.
        auto remaining = std::make_shared<std::size_t>(self->windows.size());
        auto ended = [weak, p, remaining] {
            if (*remaining == 0 || --*remaining > 0) return;  // the last window's end, once
            auto self = weak.lock();
            if (!self || self->generation != p->generation) return;
            self->clearCovers();
            self->complete(std::nullopt);
        };
        // Without windows no animation would ever report its end, and busy would stay set, so the
        // presentation finishes here.
        if (self->windows.empty()) {
            self->clearCovers();
            return self->complete(std::nullopt);
        }
        for (auto& [key, window] : self->windows)
            window->animateAlpha(kParkedAlpha, kFadeOut, platform::AnimationCurve::easeInEaseOut, ended);
    });
}

void GiantWallpaperPresenter::clearCovers() {
    platform::assertMainThread(system_.mainRunLoop());
    // Ripples stop before their parent layers are taken off the windows. The windows themselves
    // stay ordered in, ready for the next presentation.
    for (auto& stop : ripples_) stop();
    ripples_.clear();
    for (auto& [key, window] : windows) {
        window->setContentLayer(nullptr);
        window->setAlphaValue(kParkedAlpha);
        const platform::Rect frame = window->frame();
        window->setFrame(platform::Rect(frame.origin.x, frame.origin.y, 1, 1), false);
    }
}

void GiantWallpaperPresenter::complete(std::optional<platform::Error> error) {
    // State is reset before the completion runs, and the completion is moved out first, so a
    // callback that calls present again finds the presenter free and its new completion is not
    // overwritten.
    busy = false;
    if (folderStage) {
        const std::string stage = *folderStage;
        folderStage.reset();
        if (folderTint) folderTint->finishStage(stage, !error);
    }
    auto completion = std::move(pendingCompletion);
    pendingCompletion = nullptr;
    if (completion) completion(error);
    if (folderTint) folderTint->refresh();
}

void GiantWallpaperPresenter::cancel(const platform::Error& error) {
    platform::assertMainThread(system_.mainRunLoop());
    // Raised first, so that any step still queued sees a stale generation. Rollback then runs
    // while the covers still hide the desktop, and the completion hears of the error last.
    ++generation;
    if (timer) timer->cancel();
    timer.reset();
    if (transaction) {
        transaction->rollback();
        transaction.reset();
    }
    clearCovers();
    complete(error);
}

}  // namespace vistrel
