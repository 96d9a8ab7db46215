// The presentation of the restoration and of display changes: the
// reconnect presentation, the capture hold around a change, the topology
// hook with its readiness poll and settle test, the end of a setup
// presentation, the countdown's inputs and the restoration's part of the
// display refresh. The rules live in Vistrel/restoration.
#include "Vistrel/shell/RestorationPresenter.h"

#include <algorithm>
#include <cstdio>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/capture/OverlayController.h"
#include "Vistrel/capture/SingleDisplayOverlayController.h"
#include "Vistrel/displays/DisplaySetupMemory.h"
#include "Vistrel/displays/SidecarAddController.h"
#include "Vistrel/displays/SidecarPortraitController.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/DisplayInventory.h"
#include "Vistrel/foundation/MainRunLoopTimers.h"
#include "Vistrel/restoration/DisplayTopology.h"
#include "Vistrel/restoration/ReadyNotices.h"
#include "Vistrel/restoration/ResolutionNotice.h"
#include "Vistrel/restoration/ResolutionTransition.h"
#include "Vistrel/restoration/RestorationInputs.h"
#include "Vistrel/restoration/RestorationRipple.h"
#include "Vistrel/restoration/RestorationRippleGPU.h"
#include "Vistrel/restoration/RestorationWallpaper.h"
#include "Vistrel/scaling/DisplayScalingController.h"
#include "Vistrel/scaling/DisplayScalingSession.h"
#include "Vistrel/scaling/ResolutionStableWindow.h"
#include "Vistrel/scaling/ResolutionWindowKeeper.h"
#include "Vistrel/shell/ShellServices.h"
#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "Vistrel/ui/HoverLift.h"
#include "platform/core/Clock.h"
#include "platform/core/Defaults.h"
#include "platform/core/Json.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"
#include "platform/display/Screens.h"

namespace vistrel {

namespace restoration_wiring {

constexpr platform::Seconds kReadinessInterval{1.0 / 30};
// The reveal needs 0.3 seconds of unbroken settled readings, about nine polls at 30 a second.
constexpr platform::Seconds kRevealHold{0.3};
// A settled presentation gives up waiting for colour filters after this
// long: it reveals and reports its filters as not ok, instead of keeping
// the notices up for ever.
constexpr platform::Seconds kFilterWaitLimit{60};
// The controls window keeps its frame this long while a change runs on the
// built-in display, and this long after it.
constexpr platform::Seconds kControlsProtection{18};
constexpr platform::Seconds kControlsProtectionAfter{6};

}  // namespace restoration_wiring

// The display list, settings and stored adjustments are kept as references, so each use sees their
// present values and their owners must outlive this object.
RestorationPresenter::RestorationPresenter(platform::System& system, platform::Defaults& defaults,
                                           const ShellServices& services, CaptureCPUSettings& cpu,
                                           OverlayController& overlays, ResolutionWindowKeeper& windows,
                                           const std::vector<DisplayInfo>& displays, const BoostSettings& settings,
                                           const std::map<std::string, DisplayAdjustment>& storedAdjustments, Host host)
    : system_(system), defaults_(defaults), services_(services), cpu_(cpu), overlays_(overlays), windows_(windows),
      displays_(displays), settings_(settings), storedAdjustments_(storedAdjustments), host_(std::move(host)),
      transition_(std::make_unique<ResolutionTransition>(system)), ripple_(std::make_unique<RestorationRipple>(system)),
      notice_(std::make_unique<ResolutionNotice>(system, defaults)), self_(std::make_shared<RestorationPresenter*>(this)) {
    ripple_->gpu = [] { return RestorationRippleGPU::shared(); };
    // The pointer is read once, here. services_.scaling must already be set when the presenter is
    // built, or the ripple's closing test stays false.
    DisplayScalingController* scaling = services_.scaling;
    ripple_->closing = [scaling] { return scaling && scaling->isClosing(); };
}

// The handle expires before the members are torn down, so a callback that fires during their
// destruction finds no presenter.
RestorationPresenter::~RestorationPresenter() { self_.reset(); }

void RestorationPresenter::recordPermissionWait(std::int64_t build) { notice_->calibrationStore.recordPermissionWait(build); }

void RestorationPresenter::beginStartup() {
    platform::assertMainThread(system_.mainRunLoop());
    // While this is set, beforeChange() treats each change as part of the setup and display
    // refreshes push the notice's progress target.
    setupActive_ = true;
    ripple_->prepareResize(false, {});
    // The false marks a launch countdown; beginReconnectPresentation() passes true, and
    // advanceCountdown() then counts only what the reconnect still has to do.
    notice_->beginCountdown(startupWorkloadInputs(), false);
    notice_->begin(std::nullopt, displays_, true, false, false, false, std::nullopt);
}

void RestorationPresenter::end() {
    ripple_->stop(true);
    notice_->finish(false);
    transition_->clear();
}

int RestorationPresenter::setupRecallPhase() const {
    // The setup memory answers first, then the capture hook, and with neither the phase is 0. The
    // rest of this code reads 0 as no recall running.
    if (services_.setupMemory) return services_.setupMemory->phase();
    return services_.capture.setupRecallPhase ? services_.capture.setupRecallPhase() : 0;
}

bool RestorationPresenter::wallpaperFollowerBusy() const {
    return services_.restorationWallpaper && services_.restorationWallpaper->followerBusy();
}

bool RestorationPresenter::sessionAwaitsSetupRecall() const {
    if (!services_.scaling) return false;
    return std::any_of(services_.scaling->sessions().begin(), services_.scaling->sessions().end(),
                       [](const auto& entry) { return entry.second && entry.second->setupRecallPending(); });
}

// ---- Inputs of the countdown --------------------------------------------------------------------

StartupWorkload RestorationPresenter::startupWorkloadInputs() const {
    WorkloadState state;
    state.displays = displays_;
    state.cpuMode = cpu_.mode();
    state.filtersEnabled = overlays_.isEnabled;
    state.settings = settings_;
    state.wallpaperSelection = services_.restorationWallpaper && services_.restorationWallpaper->hasAppliedSelection();
    // The qualifier is needed: inside the class the plain name means this member function and
    // would hide the free one.
    return vistrel::startupWorkloadInputs(state, defaults_);
}

DisplayAdjustment RestorationPresenter::currentAdjustment(const std::string& key) const {
    DisplayAdjustment stored;
    // The selected display is edited through settings_, so its adjustment comes from there and not
    // from the stored map. Any other display uses its stored entry, or the defaults when it has
    // none, and the result is then reduced for the CPU mode.
    if (settings_.selectedDisplayKey && *settings_.selectedDisplayKey == key) {
        stored = settings_.adjustment;
    } else if (auto it = storedAdjustments_.find(key); it != storedAdjustments_.end()) {
        stored = it->second;
    }
    return effectiveAdjustment(stored, cpu_.mode());
}

bool RestorationPresenter::displayAwaitsFilter(const DisplayInfo& display, const SessionStatuses& reports) const {
    return vistrel::displayAwaitsFilter(display, reports, overlays_.isEnabled, currentAdjustment(display.key));
}

// Only collects the inputs; the free function currentRestorationStage() picks the stage. Without a
// scaling controller its fields keep their defaults.
RestorationStage RestorationPresenter::currentStage(const SessionStatuses& reports) const {
    const DisplayScalingController* scaling = services_.scaling;
    StageState s;
    s.sidecarStartupPending = services_.sidecarAdd && services_.sidecarAdd->startupPending;
    s.recallPhase = setupRecallPhase();
    if (scaling) {
        // A transition key alone is not enough: the controller must also confirm that this very
        // display is being set up.
        s.transitionSettingUp = scaling->transitionKey() && scaling->keyIfSettingUp(*scaling->transitionKey());
        s.arranging = scaling->isArranging();
        s.reconnectingCaptureSources = scaling->isReconnectingCaptureSources();
        s.hasTransitionKey = scaling->transitionKey().has_value();
        s.connectionRecovery = scaling->isRecoveringConnection();
        s.setupDiscovery = scaling->isSetupDiscovering();
        s.pendingResolutionWork = scaling->hasPendingResolutionWork();
    }
    s.sessionAwaitsRecall = sessionAwaitsSetupRecall();
    s.wallpaperBusy = wallpaperFollowerBusy();
    s.displayAwaitsFilter = std::any_of(displays_.begin(), displays_.end(),
                                        [&](const DisplayInfo& d) { return displayAwaitsFilter(d, reports); });
    return vistrel::currentRestorationStage(s);
}

void RestorationPresenter::advanceCountdown(const SessionStatuses& reports) {
    ResolutionNotice& notice = *notice_;
    const DisplayScalingController* scaling = services_.scaling;
    const bool changing = scaling && (scaling->isChangingDisplays());
    // Only these five fields are filled; the others keep their defaults. The overview wait is
    // updated before the countdown check, so it is kept current even when no countdown runs.
    StageState quiet;
    quiet.recallPhase = setupRecallPhase();
    quiet.reconnectingCaptureSources = scaling && scaling->isReconnectingCaptureSources();
    quiet.hasTransitionKey = scaling && scaling->transitionKey();
    quiet.arranging = scaling && scaling->isArranging();
    quiet.connectionRecovery = scaling && scaling->isRecoveringConnection();
    notice.setOverviewWait(desktopOverviewWaiting(quiet, host_.captureHeld(), reports));
    if (!notice.startupCountdown) return;

    // Stays empty while displays are changing, so the countdown then gets no new workload from
    // this half-changed state.
    std::optional<StartupWorkload> workload;
    if (!changing) {
        workload = startupWorkloadInputs();
        if (notice.reconnectCountdown) {
            const std::set<std::string> pending = scaling ? scaling->pendingResolutionKeys() : std::set<std::string>{};
            // A reconnect counts only unfinished resolution work. With resolutions for A and B and
            // only B pending, A is dropped from the workload.
            std::erase_if(workload->resolutions, [&](const auto& entry) { return !pending.count(entry.first); });
        }
    }
    std::map<std::string, bool> resolved = scaling ? scaling->keptSessionNativeFlags() : std::map<std::string, bool>{};
    std::optional<std::string> changingKey;
    if (scaling && scaling->transitionKey()) changingKey = scaling->keyIfSettingUp(*scaling->transitionKey());
    if (notice.reconnectCountdown) {
        // The baseline holds displays that already had a kept session when the reconnect began,
        // and those don't count as its results. With baseline A and kept sessions A and B, only B
        // is resolved. Once A itself is set up again it leaves the baseline, and its result counts
        // from then on.
        if (changingKey) notice.recoveryBaseline.erase(*changingKey);
        std::erase_if(resolved, [&](const auto& entry) { return notice.recoveryBaseline.count(entry.first) > 0; });
    }
    const bool ready = !host_.captureHeld() && setupRecallPhase() == 0;
    // The estimate clock turns the host reading into the countdown's own time.
    const RestorationTime at = notice.estimateClock.time(system_.clock().hostReading());
    notice.startupCountdown->advance(workload, resolved, changingKey, ready, currentStage(reports), at);
}

// ---- The restoration's part of a display refresh ------------------------------------------------

void RestorationPresenter::presentRefreshedDisplays(bool connectionChanged) {
    // Comes first, so a countdown begun by this change is already advanced and saved in the same
    // refresh.
    if (connectionChanged) beginReconnectPresentation();
    // One snapshot serves the countdown and the filter test below, so both judge the same session
    // states.
    const SessionStatuses reports = overlays_.status();
    ResolutionNotice& notice = *notice_;
    if (notice.startupCountdown) {
        advanceCountdown(reports);
        notice.checkpoint();
    }
    notice.presentPanels(displays_);

    // A cover that shows an image is a window of its own, so it must be moved when its display's
    // frame changes.
    if (const auto& key = transition_->key(); key && transition_->imageView().image)
        for (const auto& d : displays_)
            if (d.key == *key) {
                transition_->window().setFrame(d.frame, true);
                break;
            }
    ripple_->updateDisplays(displays_);

    const DisplayScalingController* scaling = services_.scaling;
    const int phase = setupRecallPhase();
    if (setupActive_) {
        const double target =
            restorationProgressTarget(phase, host_.captureHeld(), scaling ? scaling->pendingResolutionFraction() : 0);
        // The target only rises: with 0.6 reached, a computed 0.4 is ignored, so the progress
        // shown is not sent backwards by a later phase.
        if (target > notice.targetProgress) notice.targetProgress = target;
    }

    TaskLineState task;
    task.closing = scaling && scaling->isClosing();
    task.sidecarStartupPending = services_.sidecarAdd && services_.sidecarAdd->startupPending;
    if (scaling) task.progressTitle = scaling->progressTitle();
    task.recallPhase = phase;
    task.startupCaptureHeld = host_.captureHeld();
    for (const auto& d : displays_) {
        // Only the first display still waiting for its filter is named, by its physical name if
        // one is known, else by its own name without the product suffix.
        if (!displayAwaitsFilter(d, reports)) continue;
        const auto names = physicalDisplayNames(defaults_);
        auto it = names.find(d.key);
        task.awaitingFilterName = it != names.end() ? it->second : withoutProductSuffix(d.name);
        break;
    }
    task.wallpaperBusy = wallpaperFollowerBusy();
    std::string line = restorationTaskLine(task);
    // The panels are presented again only when the text differs, as refreshes often leave it
    // unchanged.
    if (line != notice.taskText) {
        notice.taskText = std::move(line);
        notice.presentPanels(notice.latestDisplays);
    }
}

// ---- Presentation of a change -------------------------------------------------------------------

void RestorationPresenter::beginReconnectPresentation() {
    DisplayScalingController* scaling = services_.scaling;
    // A countdown that is already running, at launch or from an earlier reconnect, is left as it
    // is, so repeated connection changes don't restart it.
    if (!host_.mayPresent() || notice_->startupCountdown || (scaling && scaling->isClosing())) return;
    setupActive_ = true;
    host_.holdCaptures();
    StartupWorkload workload = startupWorkloadInputs();
    const std::set<std::string> pending = scaling ? scaling->pendingResolutionKeys() : std::set<std::string>{};
    std::erase_if(workload.resolutions, [&](const auto& entry) { return !pending.count(entry.first); });
    if (!notice_->startupCountdown) {
        // Records which displays were in order before the reconnect; advanceCountdown() leaves
        // these out of the resolved ones.
        notice_->recoveryBaseline.clear();
        if (scaling)
            for (const auto& [key, native] : scaling->keptSessionNativeFlags()) notice_->recoveryBaseline.insert(key);
        notice_->beginCountdown(workload, true);
    }
    notice_->begin(std::nullopt, displays_, true, false, false, true, std::nullopt);
}

void RestorationPresenter::holdCaptureThenContinue(std::int64_t generation, std::function<void()> continuation, bool holdAll,
                                                   const std::optional<std::string>& displayKey) {
    platform::assertMainThread(system_.mainRunLoop());
    // The topology has changed since this hold was asked for. Holding now could stop captures that
    // the newer change has released, but the continuation must still run, as the caller's change
    // waits for it.
    if (generation_ != generation) {
        if (continuation) continuation();
        return;
    }
    DisplayScalingController* scaling = services_.scaling;
    // A change through a virtual display or an arrangement can affect more than one display, so
    // every capture is held. Otherwise only the changing display's session stops.
    if (holdAll || (scaling && (scaling->activeChangeUsesVirtualDisplay() || scaling->isArranging()))) {
        overlays_.holdAllCaptures();
    } else if (displayKey) {
        // The key stays in this set until topologyChanged() clears it at the end of a change.
        overlays_.resolutionSuspended.insert(*displayKey);
        if (auto it = overlays_.sessions.find(*displayKey); it != overlays_.sessions.end() && it->second)
            it->second->settleBypassAndStop();
        appLog("capture held until resolution settles display=" + *displayKey);
    }
    host_.updateRetroLiveFeatures();
    notice_->begin(displayKey, displays_, scaling && scaling->isActiveChangeAutomatic(), scaling && scaling->isArranging(),
                   scaling && scaling->isClosing(),
                   scaling && (scaling->isRecoveringConnection() || scaling->isReconnectingCaptureSources()),
                   scaling ? scaling->activeRetroTransition() : std::nullopt);
    std::weak_ptr<RestorationPresenter*> weak = self_;
    // The capture stops run on after their calls return, so the window places are noted only after
    // the pending work. If the presenter has ended by then, the continuation runs without that
    // step.
    runAfterPendingWork([weak, continuation = std::move(continuation)] {
        auto self = weak.lock();
        if (!self) {
            if (continuation) continuation();
            return;
        }
        (*self)->windows_.rememberWindows(continuation);
    });
}

// ---- The scaling controller's hook before a change ------------------------------------------------

void RestorationPresenter::beforeChange(std::function<void()> next) {
    platform::assertMainThread(system_.mainRunLoop());
    std::weak_ptr<RestorationPresenter*> weak = self_;
    // The scaling controller calls this hook, so services_.scaling is taken as set.
    DisplayScalingController& scaling = *services_.scaling;
    const std::optional<std::string> key = scaling.transitionKey() ? scaling.transitionKey() : scaling.selectedKey();
    // The closing and setup cases go on once the capture stops in flight
    // have ended (at most 4 s) and the other windows' places are noted.
    auto proceed = [weak, next] {
        runAfterPendingWork([weak, next] {
            auto self = weak.lock();
            if (!self) return next();
            (*self)->windows_.rememberWindows(next);
        });
    };
    if (scaling.isClosing()) {
        // Closing ends the setup presentation and takes cover and ripple away at once; there is no
        // reveal to wait for.
        setupActive_ = false;
        transition_->clear();
        ripple_->stop(true);
        notice_->begin(key, displays_, false, false, true, false, std::nullopt);
        overlays_.holdAllCaptures();
        return proceed();
    }
    const bool recovering = scaling.isRecoveringConnection() || scaling.isReconnectingCaptureSources();
    // Changes that are part of a launch, a recall or a reconnect get the setup notice instead of
    // the user's ripple, because several may follow one another before anything is shown.
    if (host_.captureHeld() || setupActive_ || setupRecallPhase() != 0 || scaling.isActiveChangeAutomatic() ||
        recovering) {
        beginReconnectPresentation();
        // beginReconnectPresentation() returns early when a countdown runs or presenting isn't
        // allowed, so the setup flag and the capture hold are set here as well.
        setupActive_ = true;
        host_.holdCaptures();
        transition_->clear();
        ripple_->stop(true);
        ripple_->prepareResize(false, {});
        notice_->begin(key, displays_, true, scaling.isArranging(), false, recovering, std::nullopt);
        const double target = setupChangeProgressTarget(setupRecallPhase(), scaling.pendingResolutionFraction());
        if (target > notice_->targetProgress) notice_->targetProgress = target;
        overlays_.holdAllCaptures();
        return proceed();
    }
    // A change the user asked for: a waiting ripple (or, with reduced
    // motion, a still cover) goes up first; the capture hold follows and
    // runs the continuation.
    std::vector<DisplayInfo> changing;
    for (const auto& display : displays_)
        if (key && display.key == *key) changing.push_back(display);
    // An arrangement can move every display, so the whole list is prepared; another change
    // prepares just the display that matches the key.
    if (scaling.isArranging()) ripple_->prepareResize(false, displays_);
    else ripple_->prepareResize(true, changing);
    notice_->begin(key, displays_, false, scaling.isArranging(), false, false, scaling.activeRetroTransition());
    // Taken now and compared when the hold runs. If topologyChanged() came in between,
    // holdCaptureThenContinue() skips the hold and only goes on.
    const std::int64_t generation = generation_;
    const bool automatic = scaling.isActiveChangeAutomatic();
    auto hold = [weak, generation, next, automatic, key] {
        // Without a presenter there is nothing to hold, but the scaling change must not be left
        // waiting.
        if (auto self = weak.lock()) (*self)->holdCaptureThenContinue(generation, next, automatic, key);
        else if (next) next();
    };
    // Both ways pass the hold on as their completion, so the screen is covered before captures
    // stop. The branch not taken is cleared first, so that cover and ripple don't show together.
    if (reduceMotionEnabled()) {
        ripple_->stop(true);
        transition_->cover(key, displays_, hold);
    } else {
        transition_->clear();
        ripple_->revealAfterResize(ripple_->resizeCompletion ? changing : displays_, hold);
    }
}

namespace restoration_wiring {

// The controls window keeps its frame while a change through a virtual
// display or an arrangement runs on the built-in display, and fits its best
// screen again afterwards.
void protectControlsWindow(platform::System& system, ControlsWindow* controls, bool protect) {
    if (!controls || !controls->exists()) return;
    // Only a ResolutionStableWindow carries a protected frame; another kind of window is left
    // alone.
    auto* window = dynamic_cast<ResolutionStableWindow*>(controls->window());
    if (!window) return;
    const platform::HostTime now = system.clock().hostReading();
    bool onBuiltIn = false;
    if (protect && !window->matchingImages) {
        auto* screens = system.find<platform::Screens>();
        auto* services = system.find<platform::DisplayServices>();
        double best = 0;
        platform::DisplayID owner = platform::kNoDisplay;
        if (screens)
            for (const auto& screen : screens->screens()) {
                const platform::Rect f = window->frame();
                const double w = std::min(screen.frame.maxX(), f.maxX()) - std::max(screen.frame.minX(), f.minX());
                const double h = std::min(screen.frame.maxY(), f.maxY()) - std::max(screen.frame.minY(), f.minY());
                // Both sides must be positive: a screen apart from the window in both directions,
                // with w -50 and h -40, would otherwise count as an overlap of 2000.
                const double area = w > 0 && h > 0 ? w * h : 0;
                // The screen with the largest overlap owns the window. If 100 by 400 points lie on
                // one screen and 500 by 400 on the next, 40000 loses to 200000. On a tie the first
                // screen listed keeps it.
                if (area > best) {
                    best = area;
                    owner = screen.displayID;
                }
            }
        onBuiltIn = services && owner != platform::kNoDisplay && services->isBuiltin(owner);
    }
    if (protect && onBuiltIn) {
        // A second call within the deadline keeps the first frame and only extends the time, so a
        // frame already moved by the change is not taken for the right one.
        if (!window->protectedFrame || window->protectionDeadline <= now) window->protectedFrame = window->frame();
        window->protectionDeadline = now + restoration_wiring::kControlsProtection;
        return;
    }
    // Also reached when protection is asked for but the window isn't on the built-in display. A
    // frame noted earlier then stays protected for six seconds more, while the window is fitted
    // again.
    if (window->protectedFrame) window->protectionDeadline = now + restoration_wiring::kControlsProtectionAfter;
    window->fitToBestScreen();
}

}  // namespace restoration_wiring

void RestorationPresenter::topologyChanged(bool began) {
    // Counted at the beginning and at the end of a change. Holds, polls and posted tasks carry the
    // number they were made under and drop out when it no longer matches.
    ++generation_;
    DisplayScalingController* scaling = services_.scaling;
    if (scaling && scaling->isClosing()) {
        host_.refreshDisplays();
        notice_->presentPanels(displays_);
        return;
    }
    if (began) {
        // A reveal still pending from the previous change must not fire in the middle of this one,
        // so its poll, its ready notices and the wallpaper follower are stopped.
        if (ripple_->readyTimer) ripple_->readyTimer->cancel();
        ripple_->readyTimer.reset();
        ripple_->readyNotices.dismiss();
        if (services_.restorationWallpaper) services_.restorationWallpaper->cancelFollower();
        host_.updateRetroLiveFeatures();
        restoration_wiring::protectControlsWindow(
            system_, services_.controls.get(), scaling && (scaling->activeChangeUsesVirtualDisplay() || scaling->isArranging()));
        return;
    }
    // While captures are held, the list and panels are brought up to date but no suspension is
    // lifted and no reveal begins.
    if (host_.captureHeld()) {
        host_.refreshDisplays();
        notice_->presentPanels(displays_);
        return;
    }
    overlays_.previewDisplayKey.reset();
    overlays_.previewScale = 1.0;
    // The suspensions set by the hold are lifted before the settings are applied, so that the
    // overlay sessions are no longer held back in that pass.
    overlays_.resolutionSuspended.clear();
    overlays_.allResolutionsSuspended = false;
    host_.refreshDisplays();
    host_.applySettings();
    std::weak_ptr<RestorationPresenter*> weak = self_;
    // The cover leaves only once its display's filter has settled; without a presenter it counts
    // as settled, so the cover can't stay up for that reason.
    transition_->fadeOut([weak](const std::string& key) {
        auto self = weak.lock();
        return !self || (*self)->displayFilterSettled(key);
    });
    const std::int64_t generation = generation_;
    // Posted, so the wallpaper follows after this call has finished, and only if no further
    // topology change has come by then.
    if (scaling && scaling->isArranging() && !setupActive_)
        system_.mainRunLoop().post([weak, generation] {
            if (auto self = weak.lock()) (*self)->followWallpaperAfterResolution(generation);
        });
    // Raises the target to at least 0.94 and leaves the remainder for the finish; a target of 0.97
    // stays.
    notice_->targetProgress = std::max(notice_->targetProgress, 0.94);
    // With no display under the ripple there is nothing to uncover, so the presentation ends at
    // once. Otherwise the poll decides when to reveal.
    if (ripple_->latestDisplays.empty()) {
        finishSetupPresentation(generation);
    } else {
        if (ripple_->readyTimer) ripple_->readyTimer->cancel();
        startReadinessPoll(generation);
    }
    restoration_wiring::protectControlsWindow(system_, services_.controls.get(), false);
}

void RestorationPresenter::startReadinessPoll(std::int64_t generation) {
    std::weak_ptr<RestorationPresenter*> weak = self_;
    // The ripple counts its own generations apart from the topology's. The poll must match both:
    // this one ends it, the other keeps presentationSettled() false.
    const int rippleGeneration = ripple_->generation;
    // The settle record and the time settled since are shared objects, so their state lasts from
    // one tick to the next.
    auto record = std::make_shared<SettleRecord>();
    auto settledSince = std::make_shared<std::optional<platform::HostTime>>();
    const platform::HostTime began = system_.clock().hostReading();
    ripple_->readyTimer = system_.mainRunLoop().scheduleRepeating(
        platform::Seconds(restoration_wiring::kReadinessInterval), [weak, generation, rippleGeneration, record, settledSince, began] {
            auto self = weak.lock();
            if (!self) return;
            RestorationPresenter& d = **self;
            RestorationRipple& ripple = *d.ripple_;
            if (ripple.generation != rippleGeneration) {
                if (ripple.readyTimer) ripple.readyTimer->cancel();
                ripple.readyTimer.reset();
                return;
            }
            const platform::HostTime now = d.system_.clock().hostReading();
            const SessionStatuses reports = d.overlays_.status();
            // Past the limit the filters no longer hold the reveal.
            const bool filtersGiveUp = now - began >= restoration_wiring::kFilterWaitLimit;
            // Giving up waives only the filters. Pending resolution work, a recall or a busy
            // wallpaper follower still holds the reveal after 60 seconds.
            auto filterSettled = [&](const std::string& key) { return filtersGiveUp || d.displayFilterSettled(key, reports); };
            bool settled = d.presentationSettled(generation, *record, filterSettled);
            // The ripple may cover displays that are no longer in displays_, or not yet, so its
            // own list is tested as well.
            for (const auto& display : ripple.latestDisplays) settled = settled && filterSettled(display.key);
            if (!settled) {
                // One unsettled tick starts the hold over: settled at 10.0, unsettled at 10.2 and
                // settled again at 10.3 means a reveal at 10.6 at the earliest.
                settledSince->reset();
                return;
            }
            if (!*settledSince) *settledSince = now;
            if (now - **settledSince < restoration_wiring::kRevealHold) return;
            // The poll ends before the reveal begins, so later ticks can't start a second one.
            if (ripple.readyTimer) ripple.readyTimer->cancel();
            ripple.readyTimer.reset();
            // Reaching the limit isn't a failure by itself; the flag is set only if some filter is
            // still unsettled at the moment of the reveal.
            if (filtersGiveUp && std::any_of(d.displays_.begin(), d.displays_.end(), [&](const DisplayInfo& display) {
                    return !d.displayFilterSettled(display.key, reports);
                })) {
                d.filtersGaveUp_ = true;
                appLog("setup presentation stopped waiting for colour filters after 60s; revealing");
            }
            if (ripple.resizeCompletion) {
                // Copied for the completion, which runs after the fade, when latestDisplays may
                // have changed.
                std::vector<DisplayInfo> shown = ripple.latestDisplays;
                ripple.fadeOut(rippleGeneration, platform::Seconds(0.3), [weak, generation, shown] {
                    auto self = weak.lock();
                    if (!self) return;
                    (*self)->ripple_->readyNotices.show("Done", shown);
                    (*self)->finishSetupPresentation(generation);
                });
            } else {
                // Both reveals end in finishSetupPresentation() under the same generation; only
                // the resize route shows the "Done" notice first.
                ripple.revealAfterRestore(ripple.latestDisplays, [weak, generation] {
                    if (auto self = weak.lock()) (*self)->finishSetupPresentation(generation);
                });
            }
        });
}

bool RestorationPresenter::presentationSettled(std::int64_t generation, SettleRecord& record,
                                               const std::function<bool(const std::string&)>& displaySettled) {
    // A poll from before the latest topology change never counts as settled, whatever the present
    // state.
    if (generation_ != generation) return false;
    const DisplayScalingController* scaling = services_.scaling;
    // Idle means that the scaling could begin a new change, nothing is being discovered or
    // pending, no recall is due and the wallpaper follower is at rest. A missing scaling
    // controller counts as idle.
    const bool idle = (!scaling || (scaling->canBeginChange() && !scaling->isSetupDiscovering() &&
                                    !scaling->hasPendingResolutionWork())) &&
                      !sessionAwaitsSetupRecall() && setupRecallPhase() == 0 && !wallpaperFollowerBusy();
    const bool waiting = std::any_of(displays_.begin(), displays_.end(),
                                     [&](const DisplayInfo& display) { return !displaySettled(display.key); });
    // The record also gets a signature of the display list and the time, so it judges successive
    // observations and not just this one.
    return record.observe(displayTopologySignature(displays_), !idle, waiting, system_.clock().hostReading());
}

bool RestorationPresenter::displayFilterSettled(const std::string& key) const {
    return displayFilterSettled(key, overlays_.status());
}

// The poll passes its one snapshot here, so all displays of a tick are judged on the same reports;
// the shorter overload takes a fresh one.
bool RestorationPresenter::displayFilterSettled(const std::string& key, const SessionStatuses& reports) const {
    // Stays empty unless this display is the portrait controller's target, so the controller's
    // work can't hold up other displays.
    std::optional<bool> portraitIdle;
    if (services_.portrait && services_.portrait->targetKey && *services_.portrait->targetKey == key)
        portraitIdle = !services_.portrait->busy;
    return vistrel::displayFilterSettled(key, reports, overlays_.isEnabled, currentAdjustment(key), portraitIdle);
}

void RestorationPresenter::followWallpaperAfterResolution(std::int64_t generation) {
    // A topology change since the posting has its own follow-up, so this one does nothing.
    if (generation_ != generation) return;
    if (services_.restorationWallpaper) services_.restorationWallpaper->follow(displays_);
}

void RestorationPresenter::finishSetupPresentation(std::int64_t generation) {
    // A reveal that ends after another topology change must not close the presentation that now
    // belongs to the newer one.
    if (generation_ != generation) return;
    setupActive_ = false;
    if (services_.sidecarAdd) services_.sidecarAdd->refreshReadiness();
    // A failed session and a given-up filter wait count alike. The flag is read before it is
    // cleared, so the next presentation starts without this one's result.
    const bool failed = sessionsReportFailure(overlays_.status()) || filtersGaveUp_;
    filtersGaveUp_ = false;
    notice_->finish(!failed);
    if (services_.restorationWallpaper) services_.restorationWallpaper->refreshFolderTint();
    appLog("setup presentation completed once after displays, windows, wallpapers and filter frames settled");
    launchSetupFinished_ = true;
    if (services_.betaKit)
        services_.betaKit->event("startup.settled",
                                 {{"displays", corvane::BetaValue::int_(static_cast<std::int64_t>(displays_.size()))},
                                  {"filters_ok", corvane::BetaValue(!failed)}});
    if (services_.restorationWallpaper) {
        // From the end of the setup on, the wallpaper also follows space changes, and the cleanup
        // of its copies is put off by 30 seconds.
        services_.restorationWallpaper->followSpaceChange();
        services_.restorationWallpaper->scheduleCopyCleanup(platform::Seconds(30));
    }
}

}  // namespace vistrel
