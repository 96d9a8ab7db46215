// The launch once the gate let this instance start (LaunchSequence): the
// beta kit, the recovery monitor and the second half once it has answered,
// and the start-up restoration with the explicit Reload's Sidecar reconnection.
#include "Vistrel/shell/AppDelegate.h"

#include "Vistrel/capture/CaptureVerificationRun.h"
#include "Vistrel/capture/VerificationSwitches.h"
#include "Vistrel/capture/OverlayController.h"
#include "Vistrel/controls/DisplayColourSettings.h"
#include "Vistrel/foundation/DisplayInventory.h"
#include "Vistrel/scaling/DisplayScalingSession.h"
#include "platform/core/Json.h"

#include <cerrno>
#include <climits>

#include "Vistrel/displays/DisplaySetupMemory.h"
#include "Vistrel/displays/SidecarAddController.h"
#include "Vistrel/displays/SidecarReconnect.h"
#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/colour/GammaRampController.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/foundation/DisplayChangeMonitor.h"
#include "Vistrel/foundation/DisplayConflictMonitor.h"
#include "Vistrel/foundation/DisplayIdentity.h"
#include "Vistrel/foundation/MainRunLoopTimers.h"
#include "Vistrel/scaling/DisplayScalingController.h"
#include "Vistrel/shell/AppAlerts.h"
#include "Vistrel/shell/PermissionCoordinator.h"
#include "Vistrel/ui/AppTheme.h"
#include "platform/appearance/SystemAppearance.h"
#include "platform/core/Clock.h"
#include "platform/core/Defaults.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"
#include "platform/display/Screens.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"

namespace vistrel {

namespace {

// The period of the timer that calls beginCaptureAfterStartup.
constexpr platform::Seconds kPeriodicCheckInterval{1.0};
constexpr platform::Seconds kPerformanceReportInterval{60.0};
// The explicit Reload goes on this long after the Sidecar connection answered.
constexpr platform::Seconds kReloadContinueDelay{2};
// Verification runs may shorten the report's period (seconds, at least 5).
constexpr std::string_view kPerformanceReportIntervalSwitch = "--verify-performance-report-interval=";
// Shown by finishLaunching through pauseFiltersForSafety when the monitor did not start or there
// is none.
constexpr const char* kMonitorCouldNotStart =
    "The independent recovery monitor could not start. Please quit and reopen Vistrel before enabling filters.";

}  // namespace

void AppDelegate::applicationDidFinishLaunching() {
    platform::assertMainThread(system_.mainRunLoop());
    launch_->run();
}

// Reopening the app brings up the controls, subject to the permission check in showControls. The
// argument is unused, and the answer is true even if no window appeared.
bool AppDelegate::applicationShouldHandleReopen(bool) {
    platform::assertMainThread(system_.mainRunLoop());
    showControls();
    return true;
}

// The first half of the launch. It ends by starting the recovery monitor, whose answer runs
// finishLaunching, so work that depends on that answer belongs there and not here.
void AppDelegate::startNormally() {
    std::weak_ptr<AppDelegate*> weak = self_;
    if (services_.betaKit) {
        BetaKit::Configuration configuration;
        configuration.appID = "vistrel";
        configuration.appName = "Vistrel";
        configuration.appKey = services_.betaKitKey;
        configuration.extraSettings = [weak] {
            auto self = weak.lock();
            return self ? (*self)->betaDiagnosticSettings() : std::vector<corvane::BetaPair>{};
        };
        configuration.checksForUpdates = true;
        services_.betaKit->start(configuration);
    }
    // The start-up calibration records a run that waits for permissions.
    restoration_->recordPermissionWait(parseBuildNumber(buildNumberText()).value_or(0));
    // These two observers exist before the monitor has answered, so a request to quit for an
    // installation is heard even while the launch is still waiting.
    auto& distributed = system_.distributedNotificationCenter();
    observers_.push_back(distributed.addObserver(reopenControlsNotification, [weak](const platform::Notification& n) {
        if (auto self = weak.lock()) (*self)->reopenExistingControls(n);
    }));
    observers_.push_back(distributed.addObserver(quitForInstallNotification, [weak](const platform::Notification&) {
        if (auto self = weak.lock()) (*self)->quitForInstall();
    }));
    // No capture starts until the start-up restoration releases the hold.
    overlayController->startupHeld = true;
    // Having no recovery service is handled like a monitor that failed to start: the launch
    // completes, but with the colour filters paused.
    if (!services_.recovery) {
        finishLaunching(false);
        return;
    }
    // The first callback carries a message that pauses the filters; the second carries the start
    // result and continues the launch. Both hold only a weak reference to the delegate.
    services_.recovery->start(
        [weak](const std::string& message) {
            if (auto self = weak.lock()) (*self)->pauseFiltersForSafety(message);
        },
        [weak](bool started) {
            if (auto self = weak.lock()) (*self)->finishLaunching(started);
        });
}

void AppDelegate::reopenExistingControls(const platform::Notification& notification) {
    platform::assertMainThread(system_.mainRunLoop());
    // Only notifications addressed to this instance count.
    if (notification.object != std::to_string(services_.processIdentifier)) return;
    if (!launch_->startedNormally()) return;
    appLog("same-build controls reopened pid=" + std::to_string(services_.processIdentifier));
    showControls();
}

// Stops everything that alters the picture and then tells the user. The user's own choice of
// filters is not changed, which is why the log still records it as requested.
void AppDelegate::pauseFiltersForSafety(const std::string& message) {
    platform::assertMainThread(system_.mainRunLoop());
    // The flag is set before any work, so a second report arriving while the alert is open does
    // not stop everything again or show another alert.
    if (safetyPauseShown) return;
    safetyPauseShown = true;
    if (services_.retro) {
        services_.retro->stopPointer();
        services_.retro->stopKeyClack();
    }
    // The pause has to be set before the overlays are re-evaluated on the next line, so that this
    // evaluation already sees it. The sessions are halted next, and the original tables restored
    // after that.
    colour_->setSafetyPaused(true);
    colour_->enableOverlaysAsChosen();
    overlayController->haltAllSessions();
    colour_->restoreOriginalTables();
    appLog(std::string("colour filters temporarily paused for safety; user choice retained enabled=") +
           (colour_->activation().requestedEnabled ? "true" : "false"));
    if (services_.betaKit) services_.betaKit->event("filters.paused_for_safety");
    refreshMenuState();
    platform::ui::Alert alert = filtersPausedAlert(message);
    std::weak_ptr<AppDelegate*> weak = self_;
    auto answer = [weak](int response) {
        // Only the first button relaunches the app. With any other answer it keeps running with
        // the filters paused.
        if (response != platform::ui::kAlertFirstButtonReturn) return;
        if (auto self = weak.lock()) (*self)->relaunch((*self)->services_.bundlePath, {});
    };
    // A window can show one sheet at a time here, so if a sheet is already open, or there is no
    // window, the alert runs modally.
    if (services_.controls && services_.controls->exists() && !services_.controls->hasSheet() && services_.controls->window()) {
        alert.beginSheetModal(*services_.controls->window(), answer);
    } else {
        answer(alert.runModal());
    }
}

// Each choice starts from its default text and is replaced only for the other cases. The values
// are fixed words and a step number, with no display names or keys.
std::vector<corvane::BetaPair> AppDelegate::betaDiagnosticSettings() const {
    platform::assertMainThread(system_.mainRunLoop());
    // Each value is a fixed text of the kit's log (the raw values of the choices).
    corvane::BetaValue theme = "quenlix";
    switch (storedThemeChoice()) {
        case ThemeChoice::seagrass: theme = "zodevizo"; break;
        case ThemeChoice::quenlixSoft: theme = "quenlix-soft"; break;
        case ThemeChoice::quenlix: break;
    }
    corvane::BetaValue appearance = "system";
    switch (storedAppearanceChoice()) {
        case AppearanceChoice::light: appearance = "light"; break;
        case AppearanceChoice::dark: appearance = "dark"; break;
        case AppearanceChoice::system: break;
    }
    corvane::BetaValue cpu = "normal";
    // A missing CPU service is reported as normal.
    switch (services_.cpu ? services_.cpu->mode() : CaptureCPUMode::normal) {
        case CaptureCPUMode::medium: cpu = "medium"; break;
        case CaptureCPUMode::lowerCPU: cpu = "lower"; break;
        case CaptureCPUMode::veryLowCPU: cpu = "very-low"; break;
        case CaptureCPUMode::normal: break;
    }
    return {{"theme", theme}, {"appearance", appearance}, {"text_size_step", storedTextSizeStep()}, {"cpu", cpu}};
}

// Collects the identity of each online display and passes the records to the migration of the
// stored settings. Displays without a screen are included too, but without a name.
void AppDelegate::migrateIdentities() {
    auto* displays = system_.find<platform::DisplayServices>();
    auto* screens = system_.find<platform::Screens>();
    if (!displays || !screens) return;
    std::vector<platform::DisplayID> online;
    // The count is asked first so that the list can hold all displays. If either call fails, the
    // migration runs with no records.
    if (auto count = displays->onlineDisplayCount(); count.ok())
        if (auto list = displays->onlineDisplayList(count.value); list.ok()) online = list.value;
    std::vector<DisplayIdentityCarry::Screen> records;
    for (platform::DisplayID id : online) {
        auto uuid = displays->displayUUID(id);
        // The UUID is the record's key, so a display without one cannot be carried over and is
        // skipped.
        if (!uuid) continue;
        DisplayIdentityCarry::Screen record;
        record.key = uuid->toString();
        record.vendor = displays->vendorNumber(id);
        record.model = displays->modelNumber(id);
        record.serial = displays->serialNumber(id);
        if (auto screen = screens->screen(id)) {
            std::string name = screen->localizedName;
            // The app's suffix is removed so that the record holds the same plain name whether or
            // not the suffix was on the screen.
            for (std::size_t at; (at = name.find(" (Vistrel)")) != std::string::npos;) name.erase(at, 10);
            record.name = name;
        }
        records.push_back(std::move(record));
    }
    migrateDisplayIdentities(defaults, records, system_.clock().wallReading());
}

void AppDelegate::loadColourSettings() { colourSettings->loadDisplaySettings(); }

// The second half of the launch. The order matters: hooks and callbacks are connected first, then
// the settings are loaded, then the displays are scanned, and only after that do the permission
// flow, timers and observers start.
void AppDelegate::finishLaunching(bool recoveryMonitorStarted) {
    platform::assertMainThread(system_.mainRunLoop());
    // A repeated answer from the monitor would otherwise register the observers and timers twice.
    if (finishedLaunching_) return;
    finishedLaunching_ = true;
    std::weak_ptr<AppDelegate*> weak = self_;
    if (services_.retro)
        services_.retro->setLeaseRecorder([weak](const std::optional<RetroCursorLease>& lease) {
            // The recorder answers false once the delegate is gone, so the caller can tell that
            // the lease was not published.
            auto self = weak.lock();
            return self && (*self)->publishCursorLease(lease);
        });
    overlayController->onBypassAmount = [weak](double amount) {
        auto self = weak.lock();
        if (!self) return;
        (*self)->colour_->bypassAmountChanged(amount);
        (*self)->updateRetroLiveFeatures();
    };
    // The hooks are in place before the permission flow begins, which can lead to
    // restoreAfterReload starting the scaling controller.
    installDisplayHooks();
    if (services_.sidecarAdd) {
        // Not while the set-up presentation of a launch or a display change
        // runs either: its end shows the controls on Manage displays again
        // and lists the iPads afresh, which closes a menu opened meanwhile and
        // drops its pick, so the button waits until then.
        services_.sidecarAdd->mayConnect = [weak] {
            auto self = weak.lock();
            return self && (*self)->canRepairCapture() && !(*self)->restoration_->setupPresentationActive() &&
                   !((*self)->sidecarReconnect && (*self)->sidecarReconnect->busy);
        };
    }
    if (services_.scaling && services_.setupMemory) {
        DisplaySetupMemory* memory = services_.setupMemory;
        // The callback holds a plain pointer, so the setup memory has to outlive the scaling
        // controller's use of it.
        services_.scaling->setSetupRecallCancel([memory] { memory->cancelRecall(); });
        std::weak_ptr<AppDelegate*> betaOwner = self_;
        memory->setupRecalledEvent = [betaOwner](std::int64_t screens) {
            auto self = betaOwner.lock();
            if (!self || !(*self)->services_.betaKit) return;
            (*self)->services_.betaKit->event("setup.recalled", {{"screens", corvane::BetaValue::int_(screens)}});
        };
    }
    if (services_.conflicts && services_.runningApplications) {
        auto running = services_.runningApplications;
        services_.conflicts->isApplicationRunning = [running](const std::string& identifier) {
            for (const auto& app : running())
                if (app.bundleIdentifier == identifier && !app.isTerminated) return true;
            return false;
        };
    }
    applyAppearanceAndTheme();
    platform::ui::Application::shared().setActivationPolicy(platform::ui::ActivationPolicy::regular);
    menus_->buildMainMenu();
    // The migration works on the stored defaults, so it has to come before the settings are loaded
    // from them. In the other order, the loaded settings would still be those from before the
    // migration.
    migrateIdentities();
    loadColourSettings();
    // The folder colours, the pending wallpaper restorations, the unified
    // wallpaper follower and the clean-up of old wallpaper copies (in 180 s).
    if (services_.wallpaper.start) services_.wallpaper.start();

    const bool recoveryLaunch =
        std::find(services_.arguments.begin(), services_.arguments.end(), "--recovery-mode") != services_.arguments.end();
    // Either reason is enough: with --recovery-mode the colour processing starts paused even when
    // the monitor is ready.
    const bool pause = !recoveryMonitorStarted || recoveryLaunch;
    // As in pauseFiltersForSafety, the pause is set before the overlays are enabled, so a paused
    // launch does not enable them first and stop them afterwards.
    colour_->setSafetyPaused(pause);
    colour_->enableOverlaysAsChosen();
    if (pause)
        appLog(std::string("startup colour processing paused; user choice retained enabled=") +
               (colour_->activation().requestedEnabled ? "true" : "false"));

    // Needs the loaded settings, because the scan compares the list with the stored selection and
    // may replace it.
    refreshDisplays();
    menus_->buildStatusItem();
    refreshMenuState();
    auto& centre = system_.notificationCenter();
    installSpaceBezels();
    observers_.push_back(centre.addObserver("VistrelSidecarPortraitChanged", [weak](const platform::Notification&) {
        if (auto self = weak.lock()) (*self)->sidecarPortraitChanged();
    }));
    observers_.push_back(centre.addObserver(kCaptureCPUChangedNotification, [weak](const platform::Notification& n) {
        // A notification without an object is accepted; one that names a different object is
        // ignored.
        if (n.object && *n.object != kCaptureCPUSettingsObject) return;
        if (auto self = weak.lock()) (*self)->cpuModeChanged();
    }));
    startPermissionFlow();
    // The alert belongs only to a monitor that did not start. A launch with --recovery-mode and a
    // ready monitor is paused without it.
    if (!recoveryMonitorStarted) pauseFiltersForSafety(kMonitorCouldNotStart);

    gammaMonitor = system_.mainRunLoop().scheduleRepeating(
        platform::Seconds(kPeriodicCheckInterval),
        [weak] {
            if (auto self = weak.lock()) (*self)->beginCaptureAfterStartup();
        },
        platform::Seconds(0.2));
    displayChangeMonitor = std::make_unique<DisplayChangeMonitor>(
        system_, [weak](std::uint32_t display, platform::DisplayChangeFlags flags) {
            if (auto self = weak.lock()) (*self)->displayReconfigured(display, flags);
        });
    registerObservers();
    // Without a scaling controller both functions stay unset, so the verification run receives a
    // resizer with nothing to call.
    CaptureVerificationRun::Resizer resizer;
    if (DisplayScalingController* scaling = services_.scaling) {
        resizer.canAdjustSelected = [scaling] { return scaling->mayAcceptResolutionRequest(); };
        resizer.requestWidth = [scaling](int width) { scaling->requestSelectedWidth(width); };
    }
    captureVerification = CaptureVerificationRun::startIfRequested(
        system_, services_.arguments,
        [weak] { return weak.lock() ? (**weak.lock()).displays : std::vector<DisplayInfo>{}; },
        [weak]() -> platform::json::Json {
            if (auto self = weak.lock()) return (*self)->overlayController->detailedStatusReport();
            return platform::json::Json::object();
        },
        std::move(resizer));

    const std::string prefix = "--performance-report-path=";
    // The first matching argument decides, and the loop ends there, so a second report path is
    // ignored.
    for (const std::string& argument : services_.arguments) {
        if (argument.rfind(prefix, 0) != 0) continue;
        const std::string path = argument.substr(prefix.size());
        // The callback needs the timer that runs it, but that timer exists only after
        // scheduleRepeating returns. The shared holder is captured empty and filled right
        // afterwards; the timer cannot fire in between, since this runs on the main thread.
        auto holder = std::make_shared<std::shared_ptr<platform::Timer>>();
        // Without a usable value for the switch the period is 60 seconds.
        const platform::Seconds interval =
            verificationDelay(services_.arguments, kPerformanceReportIntervalSwitch).value_or(kPerformanceReportInterval);
        performanceReportTimer = system_.mainRunLoop().scheduleRepeating(interval, [weak, holder, path] {
            if (auto self = weak.lock()) (*self)->writePerformanceReportIfReady(*holder, path);
        });
        *holder = performanceReportTimer;
        break;
    }
    appLog("launch finished recoveryMonitor=" + std::string(recoveryMonitorStarted ? "ready" : "unavailable"));
}

// Registers the handlers for screen, accessibility and theme changes. It is called late in
// finishLaunching, after the first display scan, so these handlers find the display list and
// settings already in place.
void AppDelegate::registerObservers() {
    std::weak_ptr<AppDelegate*> weak = self_;
    auto& centre = system_.notificationCenter();
    observers_.push_back(centre.addObserver(platform::kScreenParametersChangedNotification, [weak](const platform::Notification&) {
        if (auto self = weak.lock()) (*self)->screenParametersChanged();
    }));
    observers_.push_back(centre.addObserver(platform::kAccessibilityDisplayOptionsChangedNotification,
                                            [weak](const platform::Notification&) {
                                                if (auto self = weak.lock()) (*self)->retroMotionPreferenceChanged();
                                            }));
    observers_.push_back(centre.addObserver(platform::kInterfaceThemeChangedNotification, [weak](const platform::Notification&) {
        if (auto self = weak.lock()) (*self)->systemAppearanceChanged();
    }));
    auto& distributed = system_.distributedNotificationCenter();
    // Outside local builds the diagnostic channel is not even observed; handleDiagnosticCommand
    // checks the same condition again.
    if (services_.localBuild)
        observers_.push_back(distributed.addObserver("GlowmereDiagnosticCommand", [weak](const platform::Notification& n) {
            if (auto self = weak.lock()) (*self)->handleDiagnosticCommand(n);
        }));
}

void AppDelegate::startPermissionFlow() {
    std::weak_ptr<AppDelegate*> weak = self_;
    // The rest of the start-up waits for this callback. If the delegate is gone by then, only the
    // log line is written.
    permissionCoordinator->start([weak] {
        if (auto self = weak.lock()) (*self)->permissionsReady();
        else appLog("startup restore timing began after permission checks");
    });
}

// Starts the restoration once the permission checks are over. The Sidecar preflight begins before
// the controls are shown and before its busy state is tested below.
void AppDelegate::permissionsReady() {
    platform::assertMainThread(system_.mainRunLoop());
    startupRestoreBegan = system_.clock().hostReading();
    appLog("startup restore timing began after permission checks");
    if (services_.sidecarAdd) services_.sidecarAdd->beginStartupPreflight();
    showControls();
    restoration_->beginStartup();
    // If the preflight is still connecting, the restoration goes on from its finish observer;
    // otherwise it goes on at once. Only one of the two paths is taken, so the restoration is not
    // started twice.
    if (services_.sidecarAdd && services_.sidecarAdd->busy) {
        std::weak_ptr<AppDelegate*> weak = self_;
        services_.sidecarAdd->finishObservers.push_back([weak] {
            if (auto self = weak.lock()) (*self)->continueStartupRestoration();
        });
    } else {
        continueStartupRestoration();
    }
}

void AppDelegate::showControls() {
    platform::assertMainThread(system_.mainRunLoop());
    // This check holds for each caller, including a reopen request from another process: no
    // controls window appears until the permission flow has completed.
    if (!permissionCoordinator->completed) return;
    if (!services_.controls) return;
    refreshMenuState();
    // The window is built by its first showing; its preset popup, toggle and
    // reload button are filled once it exists.
    const bool built = services_.controls->exists();
    services_.controls->show();
    refreshPresetMenu();
    if (!built && services_.controls->exists()) refreshMenuState();
    platform::ui::Application::shared().activate();
}

void AppDelegate::quitForInstall() {
    platform::assertMainThread(system_.mainRunLoop());
    appLog("install: closing any open dialog and quitting");
    // Attached sheets are ended first so that an open dialog does not stand in the way of
    // quitting.
    for (platform::ui::Window* window : platform::ui::Application::shared().windows())
        if (platform::ui::sheetIsAttached(*window)) platform::ui::endSheet(*window);
    // Termination is posted, not called directly, so this handler returns and the closed sheets
    // can finish before the app quits.
    system_.mainRunLoop().post([] { platform::ui::Application::shared().terminate(); });
}

// ---- Start-up and the explicit Reload -----------------------------------------------------------

void AppDelegate::continueStartupRestoration() {
    if (shuttingDown()) return;
    const bool reload = std::find(services_.arguments.begin(), services_.arguments.end(), "--reload-displays") !=
                        services_.arguments.end();
    // If the start-up preflight has already connected the Sidecar display, a second reconnection
    // is not attempted.
    if (reload && !(services_.sidecarAdd && services_.sidecarAdd->startupConnected)) {
        auto* displayServices = system_.find<platform::DisplayServices>();
        // The outer optional is empty when there are no display services, and the inner result may
        // have failed. In both cases the reconnection is skipped and the restoration still runs.
        auto listed = displayServices ? std::optional(displayServices->onlineDisplayList(64)) : std::nullopt;
        if (listed && listed->ok()) {
            bool sidecar = false, ownVirtual = false;
            for (platform::DisplayID id : listed->value) {
                const std::uint32_t vendor = displayServices->vendorNumber(id);
                sidecar = sidecar || vendor == platform::kSidecarVendorNumber;
                ownVirtual = ownVirtual || vendor == kWorkerVirtualDisplayVendor ||
                             vendor == kPortraitVirtualDisplayVendor;
            }
            // One of the app's own virtual displays in the list rules the reconnection out:
            // Sidecar alone reconnects, while Sidecar with a worker display does not.
            if (sidecar && !ownVirtual) {
                appLog("explicit Reload: reconnecting existing Sidecar once, after all owned virtual sources have closed");
                std::weak_ptr<AppDelegate*> weak = self_;
                const bool started = sidecarReconnect && sidecarReconnect->reconnect([weak](bool success) {
                    if (auto self = weak.lock()) (*self)->reloadSidecarConnected(success);
                });
                // The restoration now depends on the callback, so returning here keeps it from
                // also running below.
                if (started) return;
                // The reconnection did not start, so no callback will continue the work. The
                // failure is noted and the restoration follows at once.
                reloadSidecarError = true;
                appLog("explicit Reload: Sidecar reconnect unavailable; restoring the remaining displays");
            }
        }
    }
    if (shuttingDown()) return;
    restoreAfterReload();
}

void AppDelegate::reloadSidecarConnected(bool success) {
    if (shuttingDown()) return;
    // Only the flag is kept here. A failure does not stop the restoration, which runs after the
    // delay in either case.
    reloadSidecarError = !success;
    appLog(std::string("explicit Reload: Sidecar connection callback success=") + (success ? "true" : "false") +
           "; physical output still requires checking");
    std::weak_ptr<AppDelegate*> weak = self_;
    scheduleMainRunLoopTimer(
        [weak] {
            if (auto self = weak.lock()) (*self)->reloadContinue();
        },
        kReloadContinueDelay);
}

void AppDelegate::reloadContinue() {
    // The app may have begun to shut down during the delay, so this is checked again before any
    // display is touched.
    if (shuttingDown()) return;
    restoreAfterReload();
}

// The common end of each start-up path. The scan comes first so that the scaling controller starts
// with the current displays and selection, and the settings are applied after that start.
void AppDelegate::restoreAfterReload() {
    refreshDisplays();
    if (services_.scaling) services_.scaling->start();
    applySettings();
    // The failure is told once the restored displays have settled, with the
    // settled retry; a failed reconnect may leave the display list unchanged,
    // which alone would never make that retry due.
    if (reloadSidecarError) settledCaptureRetry.noteChange(system_.clock().hostReading());
}

}  // namespace vistrel
