// The one-second monitor tick, the display reconfiguration handler, the
// debounced display refresh and the crossed-source check. The records they
// keep (settled retry, crossed sources, the incident) hold their rules in
// Vistrel/capture.
#include <algorithm>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/capture/OverlayController.h"
#include "Vistrel/colour/GammaRampController.h"
#include "Vistrel/displays/SidecarAddController.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/DisplayConflictMonitor.h"
#include "Vistrel/foundation/DisplayInventory.h"
#include "Vistrel/restoration/SetupProgressPacer.h"
#include "Vistrel/scaling/DisplayScalingController.h"
#include "Vistrel/scaling/DisplayScalingSession.h"
#include "Vistrel/scaling/ScalingInventory.h"
#include "Vistrel/shell/AppAlerts.h"
#include "Vistrel/shell/AppDelegate.h"
#include "Vistrel/shell/PermissionCoordinator.h"
#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/TerminalAppearanceOverride.h"
#include "platform/core/Clock.h"
#include "platform/core/Defaults.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"

namespace vistrel {
namespace {

// Bits tested in the flags passed to displayReconfigured. Either one, like the remove flag, stops
// the capture sessions of that display.
constexpr std::uint32_t kSetModeFlag = 0x8;
constexpr std::uint32_t kDisabledFlag = 0x200;
// Seconds from the moment of scheduling, not gaps between runs. With the immediate refresh, one
// change leads to refreshes at 0, 0.2, 0.6 and 1.5 seconds.
constexpr double kRefreshDelays[] = {0.2, 0.6, 1.5};
constexpr double kCrossedSourceQuiet = 2.0;
// In seconds. The log text in checkCrossedSources spells this out as 10 minutes, so change both
// together.
constexpr double kCrossedSourceSpacing = 600;
// The time is kept in the defaults because the restart replaces the process, and the new one must
// still know of it.
constexpr const char* kCrossedSourceRestartKey = "crossedSourceRestartAt";

}  // namespace

// Carries the whole monitor tick; only the block guarded by startupCaptureHeld belongs to startup.
// Nothing runs until the permission steps are complete, or while scaling is closing. The display
// list is refreshed early because the retry, the comparison and the conflict check after it work
// from the current state.
void AppDelegate::beginCaptureAfterStartup() {
    platform::assertMainThread(system_.mainRunLoop());
    if (!permissionCoordinator->completed) return;
    DisplayScalingController* scaling = services_.scaling;
    if (scaling && scaling->closing) return;
    const bool recallIdle = restoration_->setupRecallPhase() == 0;

    const bool dark = systemAppearanceIsDark();
    if (lastKnownSystemDark() != dark) {
        // Stored before the notification goes out, so one change of appearance is posted once.
        lastKnownSystemDark() = dark;
        system_.notificationCenter().post(systemAppearanceChangedNotification);
    }
    // A copy, not a reference, so the comparison further down can tell whether this tick's refresh
    // changed the list.
    const std::vector<DisplayInfo> before = displays;
    refreshDisplays();

    // Capture stays held until the setup recall is idle and scaling, if there is any, has no
    // change, discovery or resolution work under way. Both held flags are then cleared together,
    // so this block does not run again on the next tick unless the hold is set anew.
    if (startupCaptureHeld && (!scaling || (scaling->canBeginChange() && !scaling->isSetupDiscovering() &&
                                            !scaling->hasPendingResolutionWork())) &&
        recallIdle) {
        startupCaptureHeld = false;
        overlayController->startupHeld = false;
        if (services_.wallpaper.refreshFolderTint) services_.wallpaper.refreshFolderTint();
        appLog("startup display graph settled; beginning capture after complete restoration");
        if (startupRestoreBegan) {
            // Written the same under every user locale.
            appLog("startup restoration duration " + fixedDecimal(system_.clock().hostTime() - *startupRestoreBegan, 2) + "s");
            // Reset so that the duration is logged once.
            startupRestoreBegan.reset();
        }
        // With a scaling controller the change goes through its callback, if one is set. Only
        // without a controller is restoration told directly.
        if (scaling && scaling->onTopologyChange) scaling->onTopologyChange(false);
        else if (!scaling) restoration_->topologyChanged(false);
    }
    // Worked out after the hold may have been lifted above, so the tick that ends startup can
    // already count as idle.
    const bool busy = startupCaptureHeld || !recallIdle || overlayController->isReloading ||
                      (scaling && (scaling->reconnectingCaptureSources || scaling->transitionKey || scaling->arranging ||
                                   scaling->isRecoveringConnection() || !scaling->canBeginChange() ||
                                   scaling->hasPendingResolutionWork()));

    const platform::HostTime now = system_.clock().hostReading();
    settledCaptureRetry.observe(displays, now);
    // The same clock reading serves both calls, and busy is passed in so that the record can take
    // unfinished work into account.
    const bool retried = settledCaptureRetry.takeDue(busy, now);
    if (retried) {
        // Settings are applied if failed sessions were released, or if no session is active at
        // all. If nothing was released and at least one session runs, the working capture is left
        // alone.
        const std::vector<std::string> released = overlayController->retryFailedSessions();
        if (!released.empty()) {
            appLog("display graph settled; immediately retrying " + std::to_string(released.size()) +
                   " failed filters instead of waiting for the old cooldown");
            applySettings();
        } else if (activeSessionCount(overlayController->status()) == 0) {
            applySettings();
        }
    }
    // Asked afresh at each use, because an alert shown earlier in the same tick may have taken the
    // window in the meantime.
    auto sheetFree = [this] {
        return !modalUp() && !(services_.controls && services_.controls->hasSheet());
    };
    if (retried && reloadSidecarError && sheetFree()) {
        // Cleared before the window is looked for, so the alert gets one attempt and is not
        // carried over to later ticks.
        reloadSidecarError = false;
        if (services_.controls && services_.controls->exists() && services_.controls->window()) {
            platform::ui::Alert alert;
            alert.messageText = "Sidecar could not reconnect";
            alert.informativeText =
                "Your other displays have been restored. Unlock your iPad, then use + Add Sidecar iPad or macOS Displays to "
                "connect it. Your Vistrel settings are saved.";
            alert.buttons = {"Close"};
            alert.beginSheetModal(*services_.controls->window(), [](int) {});
            appLog("explicit Reload: Sidecar reconnect failure alert shown");
        }
    }

    // An unchanged list needs only the overlays and the live features; a changed one needs the
    // full settings pass.
    if (displays == before) {
        colour_->applyOverlays();
        updateRetroLiveFeatures();
    } else {
        applySettings();
    }
    // Whole minutes by truncation: 119.9 seconds gives 1 and 120 gives 2. The tick runs far more
    // often, so this limits the refresh of the controls to once a minute.
    const std::int64_t minute = static_cast<std::int64_t>(system_.clock().now() / 60);
    if (minute != reflectionMinute) {
        reflectionMinute = minute;
        if (settings.adjustment.retro.automaticReflections && services_.controls && services_.controls->exists())
            colour_->refreshControls();
    }

    if (services_.conflicts) {
        std::set<std::string> configured;
        if (scaling)
            for (const auto& [key, session] : scaling->sessions)
                if (session->hasWorker()) configured.insert(key);
        // Not the same test as busy: pending resolution work does not count here, while an active
        // setup presentation does.
        const bool changing = startupCaptureHeld || restoration_->setupPresentationActive() ||
                              (scaling && (scaling->reconnectingCaptureSources || scaling->transitionKey ||
                                           scaling->arranging || scaling->isRecoveringConnection()));
        services_.conflicts->update(configured, changing, system_.clock().uptimeReading());
    }
    colour_->checkExternalTableChanges();

    captureRepair_->monitorTick(replacementLaunching || shuttingDown());

    if (services_.conflicts && !conflictAlertVisible && !safetyPauseShown && !replacementLaunching &&
        !modalUp() && services_.conflicts->pending &&
        !services_.conflicts->noticePresented && services_.controls) {
        // The notice is a sheet and needs a visible window, so the controls are brought up first.
        if (!services_.controls->exists() || !services_.controls->window() || !services_.controls->window()->isVisible())
            showControls();
        // The window is tested again, since showControls may not have produced one. The notice is
        // taken last, so it stays pending until there is somewhere to show it.
        if (!services_.controls->hasSheet() && services_.controls->window())
            if (auto notice = services_.conflicts->takePendingNotice()) {
                // Set before the sheet begins and cleared in its callback, which keeps later ticks
                // from opening a second alert.
                conflictAlertVisible = true;
                std::weak_ptr<AppDelegate*> weak = self_;
                makeDisplayConflictAlert(*notice).beginSheetModal(*services_.controls->window(), [weak](int response) {
                    auto self = weak.lock();
                    if (!self) return;
                    (*self)->conflictAlertVisible = false;
                    if (response == platform::ui::kAlertFirstButtonReturn) platform::ui::Application::shared().terminate();
                });
            }
    }
    // The request stays pending from tick to tick until no sheet or modal is in the way.
    if (pendingManageForDisplayChange && !(scaling && scaling->closing) && sheetFree()) {
        pendingManageForDisplayChange = false;
        showControls();
        if (services_.controls) services_.controls->showManageSection();
    }
    checkCrossedSources();
    // The Sidecar button follows whether a connect may start, which this tick may have changed.
    if (services_.sidecarAdd) services_.sidecarAdd->refreshReadiness();
}

// Notes the change in the conflict monitor and the retry record first, so both wait for the
// displays to settle. During shutdown, relaunch or closing only the crossed-source record is
// skipped; the steps after it still run.
void AppDelegate::displayReconfigured(std::uint32_t display, std::uint32_t flags) {
    platform::assertMainThread(system_.mainRunLoop());
    DisplayScalingController* scaling = services_.scaling;
    if (services_.conflicts) services_.conflicts->holdSettling(system_.clock().uptimeReading());
    settledCaptureRetry.noteChange(system_.clock().hostReading());
    appLog("display reconfigured id=" + std::to_string(display) + " flags=" + std::to_string(flags));
    if (!shuttingDown() && !replacementLaunching && !(scaling && scaling->closing)) {
        auto* services = system_.find<platform::DisplayServices>();
        const std::uint32_t vendor = services ? services->vendorNumber(display) : 0;
        // The id of the display whose scaling transition is under way, found by matching the
        // session's selected key with a uuid in its inventory. It stays empty if any link in that
        // chain is missing.
        std::optional<std::uint32_t> owner;
        if (scaling && scaling->transitionKey)
            if (auto it = scaling->sessions.find(*scaling->transitionKey); it != scaling->sessions.end()) {
                const auto& session = it->second;
                if (session->inventory() && session->selectedKey())
                    for (const auto& listed : session->inventory()->displays)
                        if (listed.uuid == *session->selectedKey()) owner = listed.id;
            }
        crossedSources.record(display, flags, vendor == kWorkerVirtualDisplayVendor || vendor == kPortraitVirtualDisplayVendor, owner,
                              !restoration_->launchSetupFinished(), system_.clock().now());
    }
    if (scaling) scaling->physicalConnectionChanged(display, flags);
    // Sessions stop only for a mode change, a removal or a disabled display. Other changes just
    // lead to a refresh. This must come before the scheduling below, which applies the settings at
    // once.
    if (flags & (kSetModeFlag | CrossedSourceWatch::kRemoveFlag | kDisabledFlag)) overlayController->stopSessions(display);
    scheduleDisplayRefresh();
}

void AppDelegate::scheduleDisplayRefresh() {
    platform::assertMainThread(system_.mainRunLoop());
    if (shuttingDown()) return;
    for (auto& work : displayRefreshWork) work->cancel();
    displayRefreshWork.clear();
    settledCaptureRetry.noteChange(system_.clock().hostReading());
    auto refresh = [this] {
        applySettings();
        if (services_.controls) services_.controls->fitToBestScreen();
    };
    refresh();
    std::weak_ptr<AppDelegate*> weak = self_;
    for (double delay : kRefreshDelays)
        displayRefreshWork.push_back(system_.mainRunLoop().scheduleOnce(platform::Seconds(delay), [weak, refresh] {
            // The refresh holds a plain this, so the weak pointer must be checked before it is
            // called.
            if (weak.lock()) refresh();
        }));
}

// Works on the sources gathered by displayReconfigured. The early returns leave them in place, so
// a later tick looks again once the displays have been quiet for two seconds and a repair is
// allowed.
void AppDelegate::checkCrossedSources() {
    platform::assertMainThread(system_.mainRunLoop());
    if (crossedSources.sources.empty() || shuttingDown() || replacementLaunching) return;
    const double now = system_.clock().now();
    if (!canRepairCapture() || now - crossedSources.lastEvent < kCrossedSourceQuiet) return;
    auto* services = system_.find<platform::DisplayServices>();
    std::set<std::uint32_t> online;
    // If the list cannot be read, the set stays empty and each id counts as offline.
    if (services)
        if (auto listed = services->onlineDisplayList(32); listed.ok()) online.insert(listed.value.begin(), listed.value.end());
    const auto last = defaults.number(kCrossedSourceRestartKey);
    const auto description = crossedSources.crossedPair([&](std::uint32_t id) { return online.count(id) > 0; },
                                                        [&](std::uint32_t id) { return services ? services->mirrorsDisplay(id) : 0u; });
    // Dropped once examined, whatever the result, so another restart needs newly recorded events.
    crossedSources.clear();
    if (!description) return;
    // With a last restart at 1000, a crossed pair found at 1500 is only logged, while one at 1600
    // restarts. With no stored time there is no wait.
    if (last && now - *last < kCrossedSourceSpacing) {
        appLog("crossed source: " + *description + "; not restarting again within 10 minutes of the last automatic restart");
        return;
    }
    appLog("crossed source: " + *description + "; restarting displays once, as Reload does, to give each screen its own picture");
    // Written before the relaunch so that the new process finds it and does not restart over and
    // over.
    defaults.set(kCrossedSourceRestartKey, platform::plist::Value(now));
    // Shows the reload as running and not available, with an action that does nothing, while the
    // replacement starts.
    if (services_.controls && services_.controls->exists()) services_.controls->setReloadState(false, true, [] {});
    relaunch(services_.bundlePath, {"--reload-displays"});
}

}  // namespace vistrel
