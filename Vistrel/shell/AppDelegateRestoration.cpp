// The delegate's side of the restoration and the presentation of display
// changes: the reconnect presentation, the capture hold around a change,
// the topology hook with its readiness poll and settle test, the end of a
// setup presentation, the countdown's inputs, the restoration's part of the
// display refresh, and the explicit Reload's Sidecar reconnection. The rules
// live in Vistrel/restoration; this file gathers the delegate's state.
#include <algorithm>
#include <cstdio>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/capture/OverlayController.h"
#include "Vistrel/capture/SingleDisplayOverlayController.h"
#include "Vistrel/displays/DisplaySetupMemory.h"
#include "Vistrel/displays/SidecarAddController.h"
#include "Vistrel/displays/SidecarPortraitController.h"
#include "Vistrel/displays/SidecarReconnect.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/DisplayInventory.h"
#include "Vistrel/foundation/MainRunLoopTimers.h"
#include "Vistrel/restoration/ReadyNotices.h"
#include "Vistrel/restoration/ResolutionNotice.h"
#include "Vistrel/restoration/ResolutionTransition.h"
#include "Vistrel/restoration/RestorationInputs.h"
#include "Vistrel/restoration/RestorationRipple.h"
#include "Vistrel/restoration/RestorationWallpaper.h"
#include "Vistrel/scaling/DisplayScalingController.h"
#include "Vistrel/scaling/DisplayScalingSession.h"
#include "Vistrel/scaling/ResolutionStableWindow.h"
#include "Vistrel/scaling/ResolutionWindowKeeper.h"
#include "Vistrel/shell/AppDelegate.h"
#include "Vistrel/shell/PermissionCoordinator.h"
#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "platform/core/Clock.h"
#include "platform/core/Defaults.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"
#include "platform/display/Screens.h"

namespace vistrel {

namespace restoration_wiring {

// Seconds between two looks at the settle state, about 30 a second. The reveal hold of 0.3 seconds
// therefore spans roughly nine ticks.
constexpr double kReadinessInterval = 1.0 / 30;
constexpr double kRevealHold = 0.3;
// A settled presentation gives up waiting for colour filters after this
// long: it reveals and reports its filters as not ok, instead of keeping
// the notices up for ever.
constexpr double kFilterWaitLimit = 60;
// Seconds between the Sidecar callback and the restore that follows it.
constexpr double kReloadContinueDelay = 2;

}  // namespace restoration_wiring

// The setup memory's own phase wins over the capture callback. With neither present the phase is
// 0, which the countdown and the settle test read as no recall in progress.
int AppDelegate::setupRecallPhase() const {
    if (services_.setupMemory) return services_.setupMemory->phase();
    return services_.capture.setupRecallPhase ? services_.capture.setupRecallPhase() : 0;
}

bool AppDelegate::wallpaperFollowerBusy() const {
    return services_.restorationWallpaper && services_.restorationWallpaper->followerBusy();
}

// A session entry may hold a null pointer, which is skipped. Without a scaling controller there
// are no sessions, and so nothing to wait for.
bool AppDelegate::sessionAwaitsSetupRecall() const {
    if (!services_.scaling) return false;
    return std::any_of(services_.scaling->sessions.begin(), services_.scaling->sessions.end(),
                       [](const auto& entry) { return entry.second && entry.second->setupRecallPending; });
}

// ---- Inputs of the countdown --------------------------------------------------------------------

StartupWorkload AppDelegate::startupWorkloadInputs() const {
    WorkloadState state;
    state.displays = displays;
    state.cpuMode = cpu().mode();
    state.filtersEnabled = overlayController->isEnabled;
    state.settings = settings;
    state.wallpaperSelection = services_.restorationWallpaper && services_.restorationWallpaper->hasAppliedSelection();
    // The qualification is needed: the member function of the same name would otherwise hide the
    // free function that does the calculation.
    return vistrel::startupWorkloadInputs(state, defaults);
}

namespace restoration_wiring {

// For the selected display the live settings win, even if the stored map has an entry under the
// same key. Other displays use their stored entry, and an unknown key gets a default adjustment
// instead of an error.
DisplayAdjustment storedAdjustment(const BoostSettings& settings, const std::map<std::string, DisplayAdjustment>& stored,
                                   const std::string& key) {
    if (settings.selectedDisplayKey && *settings.selectedDisplayKey == key) return settings.adjustment;
    auto it = stored.find(key);
    return it != stored.end() ? it->second : DisplayAdjustment();
}

}  // namespace restoration_wiring

// The stored adjustment is first reduced to what the current CPU mode lets take effect, so the
// wait is judged on the effective values and not on the saved ones. displayFilterSettled applies
// the same reduction, which keeps the two answers on the same basis.
bool AppDelegate::displayAwaitsFilter(const DisplayInfo& display, const SessionStatuses& reports) const {
    const DisplayAdjustment effective = effectiveAdjustment(
        restoration_wiring::storedAdjustment(settings, adjustmentsByDisplayKey, display.key), cpu().mode());
    return vistrel::displayAwaitsFilter(display, reports, overlayController->isEnabled, effective);
}

// Collects the state that the restoration rules need and leaves the choice of stage to them. The
// caller passes the reports in, so every display is judged against one snapshot. Without a scaling
// controller its fields keep the defaults of StageState.
RestorationStage AppDelegate::currentRestorationStage(const SessionStatuses& reports) const {
    const DisplayScalingController* scaling = services_.scaling;
    StageState s;
    s.sidecarStartupPending = services_.sidecarAdd && services_.sidecarAdd->startupPending;
    s.recallPhase = setupRecallPhase();
    if (scaling) {
        s.transitionSettingUp = scaling->transitionKey && scaling->keyIfSettingUp(*scaling->transitionKey);
        s.arranging = scaling->arranging;
        s.reconnectingCaptureSources = scaling->reconnectingCaptureSources;
        s.hasTransitionKey = scaling->transitionKey.has_value();
        s.connectionRecovery = scaling->connectionRecoveryStarted;
        s.setupDiscovery = scaling->setupDiscovery;
        s.pendingResolutionWork = scaling->hasPendingResolutionWork();
    }
    s.sessionAwaitsRecall = sessionAwaitsSetupRecall();
    s.wallpaperBusy = wallpaperFollowerBusy();
    s.displayAwaitsFilter = std::any_of(displays.begin(), displays.end(),
                                        [&](const DisplayInfo& d) { return displayAwaitsFilter(d, reports); });
    return vistrel::currentRestorationStage(s);
}

// Feeds the running countdown once per refresh. The overview wait is updated before the early
// return because it applies without a countdown too.
void AppDelegate::advanceRestorationCountdown(const SessionStatuses& reports) {
    ResolutionNotice& notice = *resolutionNotice;
    const DisplayScalingController* scaling = services_.scaling;
    const bool changing = scaling && (scaling->reconnectingCaptureSources || scaling->transitionKey ||
                                      scaling->arranging || scaling->connectionRecoveryStarted);
    StageState quiet;
    quiet.recallPhase = setupRecallPhase();
    quiet.reconnectingCaptureSources = scaling && scaling->reconnectingCaptureSources;
    quiet.hasTransitionKey = scaling && scaling->transitionKey;
    quiet.arranging = scaling && scaling->arranging;
    quiet.connectionRecovery = scaling && scaling->connectionRecoveryStarted;
    notice.setOverviewWait(desktopOverviewWaiting(quiet, startupCaptureHeld, reports));
    if (!notice.startupCountdown) return;

    // While a change is under way the workload stays empty and the countdown is told so, instead
    // of being given figures taken from a half-changed display setup.
    std::optional<StartupWorkload> workload;
    if (!changing) {
        workload = startupWorkloadInputs();
        // A reconnect redoes part of the work, so resolutions that aren't pending are removed from
        // the estimate. With A, B and C in the workload and B pending, B alone remains.
        if (notice.reconnectCountdown) {
            const std::set<std::string> pending = scaling ? scaling->pendingResolutionKeys() : std::set<std::string>{};
            std::erase_if(workload->resolutions, [&](const auto& entry) { return !pending.count(entry.first); });
        }
    }
    std::map<std::string, bool> resolved = scaling ? scaling->keptSessionNativeFlags() : std::map<std::string, bool>{};
    std::optional<std::string> changingKey;
    if (scaling && scaling->transitionKey) changingKey = scaling->keyIfSettingUp(*scaling->transitionKey);
    // The baseline holds the sessions that were already kept when the reconnect began, and these
    // mustn't count as newly resolved. Once a key starts its own change it leaves the baseline, so
    // its result counts afterwards. With a baseline of A and B and a change of A, a resolved set
    // of A and B shrinks to A.
    if (notice.reconnectCountdown) {
        if (changingKey) notice.recoveryBaseline.erase(*changingKey);
        std::erase_if(resolved, [&](const auto& entry) { return notice.recoveryBaseline.count(entry.first) > 0; });
    }
    const bool ready = !startupCaptureHeld && setupRecallPhase() == 0;
    // The countdown runs on the notice's estimate clock, not on raw host time, so the host time is
    // converted before it is passed on.
    const double at = notice.estimateClock.time(system_.clock().hostTime());
    notice.startupCountdown->advance(workload, resolved, changingKey, ready, currentRestorationStage(reports), at);
}

// ---- The restoration's part of a display refresh ------------------------------------------------

void AppDelegate::presentRefreshedDisplays(bool connectionChanged) {
    // This comes first because it can start a countdown, which the block below then advances in
    // the same pass.
    if (connectionChanged) beginReconnectPresentation();
    const SessionStatuses reports = overlayController->status();
    ResolutionNotice& notice = *resolutionNotice;
    if (notice.startupCountdown) {
        advanceRestorationCountdown(reports);
        notice.checkpoint();
    }
    notice.presentPanels(displays);

    // While the transition shows an image, its window must follow the display it belongs to, whose
    // frame may have changed with the refresh. Without an image there is nothing to move.
    if (const auto& key = resolutionTransition->key(); key && resolutionTransition->imageView().image)
        for (const auto& d : displays)
            if (d.key == *key) {
                resolutionTransition->window().setFrame(d.frame, true);
                break;
            }
    restorationRipple->updateDisplays(displays);

    const DisplayScalingController* scaling = services_.scaling;
    const int phase = setupRecallPhase();
    if (setupPresentationActive) {
        // Progress is raised but not lowered here. If the end of a change has already set the
        // target to 0.94 and this refresh works out 0.6, the target stays at 0.94 and the bar
        // doesn't run backwards.
        const double target =
            restorationProgressTarget(phase, startupCaptureHeld, scaling ? scaling->pendingResolutionFraction() : 0);
        if (target > notice.targetProgress) notice.targetProgress = target;
    }

    TaskLineState task;
    task.closing = scaling && scaling->closing;
    task.sidecarStartupPending = services_.sidecarAdd && services_.sidecarAdd->startupPending;
    if (scaling) task.progressTitle = scaling->progressTitle();
    task.recallPhase = phase;
    task.startupCaptureHeld = startupCaptureHeld;
    // The line names one display, the first in list order that still waits for its filter. The
    // name lookup is done after that test, so a refresh with no display waiting skips it. A
    // display with no stored physical name falls back to its own name without the product suffix.
    for (const auto& d : displays) {
        if (!displayAwaitsFilter(d, reports)) continue;
        const auto names = physicalDisplayNames(defaults);
        auto it = names.find(d.key);
        task.awaitingFilterName = it != names.end() ? it->second : withoutProductSuffix(d.name);
        break;
    }
    task.wallpaperBusy = wallpaperFollowerBusy();
    std::string line = restorationTaskLine(task);
    // The panels are presented a second time only when the text differs, which spares a redraw on
    // refreshes that leave the line as it was.
    if (line != notice.taskText) {
        notice.taskText = std::move(line);
        notice.presentPanels(notice.latestDisplays);
    }
}

// ---- Presentation of a change -------------------------------------------------------------------

void AppDelegate::beginReconnectPresentation() {
    // A running countdown means a presentation is already in progress, so a second connection
    // change joins it instead of restarting it. Nothing starts either during shutdown, while the
    // scaling controller closes, or before the permission step is complete.
    DisplayScalingController* scaling = services_.scaling;
    if (shutdownRequested || !permissionCoordinator->completed || resolutionNotice->startupCountdown ||
        (scaling && scaling->closing))
        return;
    setupPresentationActive = true;
    // The hold is kept in two places, here for the delegate's decisions and in the overlay
    // controller for its captures, and both are set together. While this flag stands, the end of a
    // topology change merely refreshes displays and panels and returns.
    startupCaptureHeld = true;
    overlayController->startupHeld = true;
    StartupWorkload workload = startupWorkloadInputs();
    const std::set<std::string> pending = scaling ? scaling->pendingResolutionKeys() : std::set<std::string>{};
    std::erase_if(workload.resolutions, [&](const auto& entry) { return !pending.count(entry.first); });
    if (!resolutionNotice->startupCountdown) {
        // Records the sessions kept at this moment as the baseline. advanceRestorationCountdown
        // subtracts it later, so displays that survived the reconnect don't pass for finished
        // work. It is cleared first, since keys from an earlier reconnect would hide real
        // progress.
        resolutionNotice->recoveryBaseline.clear();
        if (scaling)
            for (const auto& [key, native] : scaling->keptSessionNativeFlags()) resolutionNotice->recoveryBaseline.insert(key);
        resolutionNotice->beginCountdown(workload, true);
    }
    resolutionNotice->begin(std::nullopt, displays, true, false, false, true, std::nullopt);
}

void AppDelegate::holdCaptureThenContinue(const std::weak_ptr<AppDelegate*>& delegate, std::int64_t generation,
                                          std::function<void()> continuation, bool holdAll,
                                          const std::optional<std::string>& displayKey) {
    auto self = delegate.lock();
    // A change that has been overtaken, or whose delegate is gone, holds nothing but still runs
    // its continuation. The caller is waiting for it, and dropping it would leave the change
    // stuck.
    if (!self || (*self)->resolutionCaptureGeneration != generation) {
        if (continuation) continuation();
        return;
    }
    AppDelegate& d = **self;
    DisplayScalingController* scaling = d.services_.scaling;
    // A change that goes through a virtual display, or an arrangement, holds every capture, while
    // a plain change holds just the named display. With no hold on all and no key, no capture is
    // stopped, but the notice below still begins.
    if (holdAll || (scaling && (scaling->activeChangeUsesVirtualDisplay() || scaling->arranging))) {
        d.overlayController->holdAllCaptures();
    } else if (displayKey) {
        // The key is marked as suspended before the session is stopped, and it is marked even when
        // the display has no session at the moment. The end of the change clears the set.
        d.overlayController->resolutionSuspended.insert(*displayKey);
        if (auto it = d.overlayController->sessions.find(*displayKey); it != d.overlayController->sessions.end() && it->second)
            it->second->settleBypassAndStop();
        appLog("capture held until resolution settles display=" + *displayKey);
    }
    d.updateRetroLiveFeatures();
    d.resolutionNotice->begin(displayKey, d.displays, scaling && scaling->isActiveChangeAutomatic(),
                              scaling && scaling->arranging, scaling && scaling->closing,
                              scaling && (scaling->connectionRecoveryStarted || scaling->reconnectingCaptureSources),
                              scaling ? scaling->activeRetroTransition() : std::nullopt);
    // The parameter is a reference to the caller's pointer, and the queued work outlives this
    // call, so it needs its own copy. Window positions are remembered after the pending work has
    // run. The continuation is then handed on, or run directly if the delegate has gone by that
    // time.
    std::weak_ptr<AppDelegate*> weak = delegate;
    runAfterPendingWork([weak, continuation = std::move(continuation)] {
        auto self = weak.lock();
        if (!self) {
            if (continuation) continuation();
            return;
        }
        (*self)->resolutionWindows->rememberWindows(continuation);
    });
}

namespace restoration_wiring {

// The controls window keeps its frame while a change through a virtual
// display or an arrangement runs on the built-in display, and fits its best
// screen again afterwards.
void protectControlsWindow(platform::System& system, ControlsWindow* controls, bool protect) {
    // A window that isn't a ResolutionStableWindow has no frame protection, so the cast also
    // serves as the test for it.
    if (!controls || !controls->exists()) return;
    auto* window = dynamic_cast<ResolutionStableWindow*>(controls->window());
    if (!window) return;
    const double now = system.clock().hostTime();
    bool onBuiltIn = false;
    if (protect && !window->matchingImages) {
        auto* screens = system.find<platform::Screens>();
        auto* services = system.find<platform::DisplayServices>();
        double best = 0;
        platform::DisplayID owner = platform::kNoDisplay;
        if (screens)
            for (const auto& screen : screens->screens()) {
                // The window belongs to the screen it overlaps most. A window from x 100 to 500
                // and 300 high, split at x 400, covers 90000 on the left and 30000 on the right,
                // so the left screen owns it. A tie keeps the earlier screen, and a window off
                // every screen has no owner and isn't protected.
                const platform::Rect f = window->frame();
                const double w = std::min(screen.frame.maxX(), f.maxX()) - std::max(screen.frame.minX(), f.minX());
                const double h = std::min(screen.frame.maxY(), f.maxY()) - std::max(screen.frame.minY(), f.minY());
                const double area = w > 0 && h > 0 ? w * h : 0;
                if (area > best) {
                    best = area;
                    owner = screen.displayID;
                }
            }
        onBuiltIn = services && owner != platform::kNoDisplay && services->isBuiltin(owner);
    }
    if (protect && onBuiltIn) {
        // A repeated call during a change must keep the first frame, since the window may have
        // been moved by the change itself. Protected at 100, the deadline is 118; a call at 110
        // keeps the frame and moves the deadline to 128; a call at 130 takes a new frame.
        if (!window->protectedFrame || window->protectionDeadline <= now) window->protectedFrame = window->frame();
        window->protectionDeadline = now + 18;
        return;
    }
    // The protected frame isn't dropped at once: its deadline is set to six seconds from now
    // before the window is fitted. A window that isn't on the built-in display also ends up here,
    // even when protection was asked for.
    if (window->protectedFrame) window->protectionDeadline = now + 6;
    window->fitToBestScreen();
}

}  // namespace restoration_wiring

// Called with true when a change begins and with false when it has ended. Raising the generation
// first makes work queued for the earlier layout stale: the capture hold, the wallpaper follow,
// the settle test and the finish compare their number with it.
void AppDelegate::displayTopologyChanged(bool began) {
    ++resolutionCaptureGeneration;
    DisplayScalingController* scaling = services_.scaling;
    if (scaling && scaling->closing) {
        refreshDisplays();
        resolutionNotice->presentPanels(displays);
        return;
    }
    if (began) {
        // The new change overtakes a reveal that was still waiting, so its poll and notices go
        // before the layout moves. Left running, they could announce a layout that is no longer
        // there.
        if (restorationRipple->readyTimer) restorationRipple->readyTimer->cancel();
        restorationRipple->readyTimer.reset();
        restorationRipple->readyNotices.dismiss();
        if (services_.restorationWallpaper) services_.restorationWallpaper->cancelFollower();
        updateRetroLiveFeatures();
        restoration_wiring::protectControlsWindow(
            system_, services_.controls.get(), scaling && (scaling->activeChangeUsesVirtualDisplay() || scaling->arranging));
        return;
    }
    // While the start-up or reconnect hold stands, the method returns before the suspensions are
    // cleared, so captures don't resume between the separate changes of one restoration.
    if (startupCaptureHeld) {
        refreshDisplays();
        resolutionNotice->presentPanels(displays);
        return;
    }
    // The preview and the holds made for this change are cleared before the refresh and the
    // settings are applied, so that both work with no display still marked as suspended.
    overlayController->previewDisplayKey.reset();
    overlayController->previewScale = 1.0;
    overlayController->resolutionSuspended.clear();
    overlayController->allResolutionsSuspended = false;
    refreshDisplays();
    applySettings();
    std::weak_ptr<AppDelegate*> weak = self_;
    // The cover over a display may fade once that display's filter has settled. A vanished
    // delegate answers true, as otherwise the cover would wait for something that can no longer
    // happen.
    resolutionTransition->fadeOut([weak](const std::string& key) {
        auto self = weak.lock();
        return !self || (*self)->displayFilterSettled(key);
    });
    // Taken after the increment at the top, so it names this change. The work started below goes
    // stale as soon as another change is reported.
    const std::int64_t generation = resolutionCaptureGeneration;
    if (scaling && scaling->arranging && !setupPresentationActive)
        system_.mainRunLoop().post([weak, generation] { followWallpaperAfterResolution(weak, generation); });
    // The work on the displays is over, so progress jumps to at least 0.94 and leaves the rest for
    // settling. A higher target is kept.
    resolutionNotice->targetProgress = std::max(resolutionNotice->targetProgress, 0.94);
    // With no displays in the ripple there is nothing to reveal and the presentation finishes at
    // once. Otherwise the poll decides when it ends, and an older timer is cancelled first so two
    // polls don't run side by side.
    if (restorationRipple->latestDisplays.empty()) {
        finishSetupPresentation(weak, generation);
    } else {
        if (restorationRipple->readyTimer) restorationRipple->readyTimer->cancel();
        startReadinessPoll(generation);
    }
    restoration_wiring::protectControlsWindow(system_, services_.controls.get(), false);
}

void AppDelegate::startReadinessPoll(std::int64_t generation) {
    std::weak_ptr<AppDelegate*> weak = self_;
    const int rippleGeneration = restorationRipple->generation;
    // The record and the start of the settled spell are shared pointers because they must last
    // from one tick to the next, while the lambda's captures are const.
    auto record = std::make_shared<SettleRecord>();
    auto settledSince = std::make_shared<std::optional<double>>();
    const double began = system_.clock().hostTime();
    restorationRipple->readyTimer = system_.mainRunLoop().scheduleRepeating(
        restoration_wiring::kReadinessInterval, [weak, generation, rippleGeneration, record, settledSince, began] {
            auto self = weak.lock();
            if (!self) return;
            AppDelegate& d = **self;
            RestorationRipple& ripple = *d.restorationRipple;
            if (ripple.generation != rippleGeneration) {
                if (ripple.readyTimer) ripple.readyTimer->cancel();
                ripple.readyTimer.reset();
                return;
            }
            const double now = d.system_.clock().hostTime();
            const SessionStatuses reports = d.overlayController->status();
            // Past the limit the filters no longer hold the reveal.
            const bool filtersGiveUp = now - began >= restoration_wiring::kFilterWaitLimit;
            auto filterSettled = [&](const std::string& key) { return filtersGiveUp || d.displayFilterSettled(key, reports); };
            bool settled = presentationSettled(weak, generation, *record, filterSettled);
            // The settle test covers the delegate's displays. This loop adds those the ripple is
            // showing, as the two lists can differ.
            for (const auto& display : ripple.latestDisplays) settled = settled && filterSettled(display.key);
            if (!settled) {
                // One unsettled tick restarts the hold. Settled at 10.0, unsettled at 10.2 and
                // settled again at 10.25, the reveal comes no earlier than 10.55.
                settledSince->reset();
                return;
            }
            if (!*settledSince) *settledSince = now;
            if (now - **settledSince < restoration_wiring::kRevealHold) return;
            if (ripple.readyTimer) ripple.readyTimer->cancel();
            ripple.readyTimer.reset();
            // This asks displayFilterSettled directly, because the local filterSettled answers
            // true for everything past the limit. Passing the limit counts as giving up only if a
            // filter is really still missing.
            if (filtersGiveUp && std::any_of(d.displays.begin(), d.displays.end(), [&](const DisplayInfo& display) {
                    return !d.displayFilterSettled(display.key, reports);
                })) {
                d.filtersGaveUp_ = true;
                appLog("setup presentation stopped waiting for colour filters after 60s; revealing");
            }
            // Both branches end in finishSetupPresentation. With a resize completion the ripple
            // fades first and the notice follows; otherwise the ripple runs its own reveal. The
            // display list is copied so that the notice appears on the displays shown when the
            // fade began.
            if (ripple.resizeCompletion) {
                std::vector<DisplayInfo> shown = ripple.latestDisplays;
                ripple.fadeOut(rippleGeneration, 0.3, [weak, generation, shown] {
                    auto self = weak.lock();
                    if (!self) return;
                    (*self)->restorationRipple->readyNotices.show("Done", shown);
                    finishSetupPresentation(weak, generation);
                });
            } else {
                ripple.revealAfterRestore(ripple.latestDisplays, [weak, generation] { finishSetupPresentation(weak, generation); });
            }
        });
}

// A stale generation or a missing delegate counts as not settled, so an overtaken change can't
// reveal. The caller passes the filter test in, which lets the poll relax it after its limit.
bool AppDelegate::presentationSettled(const std::weak_ptr<AppDelegate*>& delegate, std::int64_t generation,
                                      SettleRecord& record, const std::function<bool(const std::string&)>& displaySettled) {
    auto self = delegate.lock();
    if (!self || (*self)->resolutionCaptureGeneration != generation) return false;
    AppDelegate& d = **self;
    const DisplayScalingController* scaling = d.services_.scaling;
    // Idle means that no part can still alter the screen: scaling could accept a new change and
    // has no discovery or pending work, no session or phase waits for a recall, and the wallpaper
    // follower is at rest.
    const bool idle = (!scaling || (scaling->canBeginChange() && !scaling->setupDiscovery &&
                                    !scaling->hasPendingResolutionWork())) &&
                      !d.sessionAwaitsSetupRecall() && d.setupRecallPhase() == 0 && !d.wallpaperFollowerBusy();
    const bool waiting = std::any_of(d.displays.begin(), d.displays.end(),
                                     [&](const DisplayInfo& display) { return !displaySettled(display.key); });
    // The record is fed on busy ticks too, together with a signature of the layout and the time.
    // It judges the run of observations and not one moment, so don't return early when idle is
    // false.
    return record.observe(displayTopologySignature(d.displays), !idle, waiting, d.system_.clock().hostTime());
}

bool AppDelegate::displayFilterSettled(const std::string& key) const {
    return displayFilterSettled(key, overlayController->status());
}

// Takes the reports as an argument, so a caller that checks several displays judges them on the
// same snapshot. The shorter overload fetches a new status on each call.
bool AppDelegate::displayFilterSettled(const std::string& key, const SessionStatuses& reports) const {
    // Three states matter here: empty means the display isn't the portrait target, false means it
    // is and the portrait controller is busy, true means it is and the controller is at rest.
    std::optional<bool> portraitIdle;
    if (services_.portrait && services_.portrait->targetKey && *services_.portrait->targetKey == key)
        portraitIdle = !services_.portrait->busy;
    const DisplayAdjustment effective =
        effectiveAdjustment(restoration_wiring::storedAdjustment(settings, adjustmentsByDisplayKey, key), cpu().mode());
    return vistrel::displayFilterSettled(key, reports, overlayController->isEnabled, effective, portraitIdle);
}

void AppDelegate::followWallpaperAfterResolution(const std::weak_ptr<AppDelegate*>& delegate, std::int64_t generation) {
    auto self = delegate.lock();
    if (!self || (*self)->resolutionCaptureGeneration != generation) return;
    if ((*self)->services_.restorationWallpaper) (*self)->services_.restorationWallpaper->follow((*self)->displays);
}

// Closes the presentation for one topology change. It takes a weak pointer and a generation
// because it is called from fades and reveals that may end after the next change has begun, and it
// then does nothing.
void AppDelegate::finishSetupPresentation(const std::weak_ptr<AppDelegate*>& delegate, std::int64_t generation) {
    auto self = delegate.lock();
    if (!self || (*self)->resolutionCaptureGeneration != generation) return;
    AppDelegate& d = **self;
    d.setupPresentationActive = false;
    if (d.services_.sidecarAdd) d.services_.sidecarAdd->refreshReadiness();
    // A run fails if a session reports a failure or if the poll gave up on the filters. The flag
    // is cleared right after being read, so that it can't mark the next presentation as failed.
    const bool failed = sessionsReportFailure(d.overlayController->status()) || d.filtersGaveUp_;
    d.filtersGaveUp_ = false;
    d.resolutionNotice->finish(!failed);
    if (d.services_.restorationWallpaper) d.services_.restorationWallpaper->refreshFolderTint();
    appLog("setup presentation completed once after displays, windows, wallpapers and filter frames settled");
    d.launchSetupFinished = true;
    if (d.services_.betaKit)
        d.services_.betaKit->event("startup.settled",
                                   {{"displays", corvane::BetaValue::int_(static_cast<std::int64_t>(d.displays.size()))},
                                    {"filters_ok", corvane::BetaValue(!failed)}});
    if (d.services_.restorationWallpaper) {
        d.services_.restorationWallpaper->followSpaceChange();
        d.services_.restorationWallpaper->scheduleCopyCleanup(30);
    }
}

// ---- Start-up and the explicit Reload -----------------------------------------------------------

void AppDelegate::continueStartupRestoration() {
    if (shutdownRequested) return;
    // The Sidecar step belongs to launches with the reload switch, and it is skipped if the
    // start-up has already connected one. Other launches go straight to the restore at the end.
    const bool reload = std::find(services_.arguments.begin(), services_.arguments.end(), "--reload-displays") !=
                        services_.arguments.end();
    if (reload && !(services_.sidecarAdd && services_.sidecarAdd->startupConnected)) {
        auto* displayServices = system_.find<platform::DisplayServices>();
        // A missing display service and a failed listing both skip the reconnect, and the restore
        // still runs.
        auto listed = displayServices ? std::optional(displayServices->onlineDisplayList(64)) : std::nullopt;
        if (listed && listed->ok()) {
            bool sidecar = false, ownVirtual = false;
            for (platform::DisplayID id : listed->value) {
                const std::uint32_t vendor = displayServices->vendorNumber(id);
                sidecar = sidecar || vendor == platform::kSidecarVendorNumber;
                ownVirtual = ownVirtual || vendor == kWorkerVirtualDisplayVendor ||
                             vendor == kPortraitVirtualDisplayVendor;
            }
            // Reconnecting waits for the program's own virtual displays to be gone. If one is
            // still listed by its vendor number, or no Sidecar display is found, the restore runs
            // without a reconnect.
            if (sidecar && !ownVirtual) {
                appLog("explicit Reload: reconnecting existing Sidecar once, after all owned virtual sources have closed");
                std::weak_ptr<AppDelegate*> weak = self_;
                const bool started = sidecarReconnect && sidecarReconnect->reconnect([weak](bool success) {
                    if (auto self = weak.lock()) (*self)->reloadSidecarConnected(success);
                });
                // Once the reconnect has started, its callback takes over and leads to the
                // restore, so falling through here would restore twice. If it couldn't start, the
                // error is noted and the restore goes on with the displays that remain.
                if (started) return;
                reloadSidecarError = true;
                appLog("explicit Reload: Sidecar reconnect unavailable; restoring the remaining displays");
            }
        }
    }
    if (shutdownRequested) return;
    restoreAfterReload();
}

void AppDelegate::reloadSidecarConnected(bool success) {
    if (shutdownRequested) return;
    // Success here means that the connection call reported it, not that a picture is on the
    // screen, as the log line says. A failure doesn't stop the restore; it is kept in the flag
    // until restoreAfterReload reads it.
    reloadSidecarError = !success;
    appLog(std::string("explicit Reload: Sidecar connection callback success=") + (success ? "true" : "false") +
           "; physical output still requires checking");
    std::weak_ptr<AppDelegate*> weak = self_;
    // The restore waits two seconds after the callback. The timer holds a weak pointer, so a
    // delegate that goes away in the meantime is neither kept alive nor touched.
    scheduleMainRunLoopTimer(
        [weak] {
            if (auto self = weak.lock()) (*self)->reloadContinue();
        },
        restoration_wiring::kReloadContinueDelay);
}

void AppDelegate::reloadContinue() {
    // A shutdown may have been requested during the delay, so the check made in the callback is
    // repeated.
    if (shutdownRequested) return;
    restoreAfterReload();
}

// Every start-up and reload path that isn't shutting down ends here. The display list is refreshed
// first, so that the scaling controller starts and the settings are applied against the displays
// as they are now.
void AppDelegate::restoreAfterReload() {
    refreshDisplays();
    if (services_.scaling) services_.scaling->start();
    applySettings();
    // The failure is told once the restored displays have settled, with the
    // settled retry; a failed reconnect may leave the display list unchanged,
    // which alone would never make that retry due.
    if (reloadSidecarError) settledCaptureRetry.noteChange(system_.clock().hostTime());
}

}  // namespace vistrel
