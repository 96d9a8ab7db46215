// The delegate's construction, the wiring of its coordinators and the
// small shared helpers of its other files.
#include "Vistrel/shell/AppDelegate.h"

#include "Vistrel/displays/ArrangementHoverPresenter.h"
#include "Vistrel/retro/FullscreenSpaceBezels.h"
#include "Vistrel/ui/AppTheme.h"

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/capture/CaptureOverlayError.h"
#include "Vistrel/capture/CaptureVerificationRun.h"
#include "Vistrel/capture/OverlayController.h"
#include "Vistrel/controls/DisplayColourSettings.h"
#include "Vistrel/displays/DisplaySetupMemory.h"
#include "Vistrel/displays/SidecarAddController.h"
#include "Vistrel/displays/SidecarPortraitController.h"
#include "Vistrel/displays/SidecarReconnect.h"
#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/foundation/DisplayChangeMonitor.h"
#include "Vistrel/foundation/DisplayConflictMonitor.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/DisplayInventory.h"
#include "Vistrel/recovery/AlertNearPointer.h"
#include "Vistrel/displays/ArrangementHoverPresenter.h"
#include "Vistrel/restoration/HoverRippleSurface.h"
#include "Vistrel/scaling/DisplayScalingController.h"
#include "Vistrel/scaling/ResolutionWallpaperKeeper.h"
#include "Vistrel/scaling/ResolutionWindowKeeper.h"
#include "Vistrel/scaling/ScalingKeepAlive.h"
#include "Vistrel/scaling/WindowKeeperPlatforms.h"
#include "Vistrel/shell/LaunchSequence.h"
#include "Vistrel/shell/PermissionCoordinator.h"
#include "Vistrel/shell/TerminationSequence.h"
#include "Vistrel/ui/TerminalAppearanceOverride.h"
#include "platform/core/Clock.h"
#include "platform/core/Defaults.h"
#include "platform/core/RunLoop.h"
#include "platform/accessibility/AccessibilityWindows.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"
#include "platform/display/Screens.h"
#include "platform/events/EventMonitors.h"
#include "platform/permissions/Permissions.h"
#include "platform/spaces/DesktopPictures.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"
#include "platform/windows/WindowServer.h"

namespace vistrel {

namespace {

// The keeper over the window server's list, Accessibility and the event
// monitors; without them (an in-process world of a unit test that has none)
// a keeper that finds no window to keep.
WindowKeeperPlatform windowKeeperPlatform(platform::System& system, pid_t pid) {
    // The closures below outlive this call, so they hold the system by pointer; the system has to
    // live as long as the keeper that receives them.
    platform::System* sys = &system;
    // Permission is looked up on each call, so an answer the user changes while the app runs is
    // seen. A system with no permissions service counts as not trusted.
    auto trusted = [sys] {
        auto* permissions = sys->find<platform::Permissions>();
        return permissions && permissions->isProcessTrusted();
    };
    // A new inventory is built on each call, so the frames follow the displays as they are then.
    // With either service absent the list is empty.
    auto visibleFrames = [sys] {
        auto* screens = sys->find<platform::Screens>();
        auto* displays = sys->find<platform::DisplayServices>();
        if (!screens || !displays) return std::vector<std::pair<std::string, platform::Rect>>{};
        return DisplayInventory(*displays, *screens).visibleScreenFramesByDisplayUUID();
    };
    if (system.find<platform::WindowServer>() && system.find<platform::AccessibilityWindows>() &&
        system.find<platform::EventMonitors>() && system.find<platform::Screens>())
        return systemWindowKeeperPlatform(system, trusted, visibleFrames);
    // With no windows listed and both setters answering false, this platform never claims to have
    // moved anything. The hooks are filled in, not left empty, because calling an empty
    // std::function throws.
    WindowKeeperPlatform p;
    p.trusted = trusted;
    p.onScreenWindows = [] { return std::vector<WindowKeeperPlatform::ListedWindow>{}; };
    p.ownProcess = pid;
    p.applicationWindows = [](std::int64_t, platform::Seconds) { return std::optional<std::vector<WindowKeeperPlatform::Element>>{}; };
    p.readAttributes = [](const WindowKeeperPlatform::Element&, platform::Seconds) {
        return std::optional<WindowKeeperPlatform::WindowAttributes>{};
    };
    p.setSize = [](const WindowKeeperPlatform::Element&, platform::Size) { return false; };
    p.setPosition = [](const WindowKeeperPlatform::Element&, platform::Point) { return false; };
    p.visibleFrames = visibleFrames;
    p.monitorMouse = [](std::function<void(WindowKeeperPlatform::MouseEvent, platform::Point)>) {
        return std::function<void()>([] {});
    };
    p.mediaTime = [sys] { return sys->clock().hostReading(); };
    return p;
}

}  // namespace

// Members are initialised in the order the class declares them, whatever the order written here.
// makeColourSettings reads defaults, and settings reads colourSettings, so the declarations have
// to keep those three in sequence. self_ holds only the address of this object: hooks lock a weak
// copy of it to learn whether the delegate still exists, and it does not keep the delegate alive.
AppDelegate::AppDelegate(platform::System& system, ShellServices services)
    : defaults(appDefaults()), colourSettings(makeColourSettings()), settings(colourSettings->settings), system_(system),
      services_(std::move(services)), self_(std::make_shared<AppDelegate*>(this)) {
    // Built in this order; nothing is shown, observed, scheduled or launched
    // until launching has finished.
    permissionCoordinator =
        std::make_unique<PermissionCoordinator>(system_, services_.processIdentifier, services_.bundlePath);
    launch_ = std::make_unique<LaunchSequence>(system_, services_, [this] { startNormally(); });
    menus_ = std::make_unique<StatusMenus>(system_, defaults, services_.cpu, services_.betaKit, services_.localBuild,
                                           services_.hoverHelp.get(), makeMenuActions());
    OverlayNeighbours neighbours;
    neighbours.closeRecoveryFades = services_.capture.closeRecoveryFades;
    neighbours.portraitTargetID = services_.capture.portraitTargetID;
    // The bezels and the reflections are captured as pointers of their own, not through this, so
    // these two hooks do not reach into the delegate. Both must be set and must live as long as
    // the overlay controller may call the hooks.
    FullscreenSpaceBezels* bezels = services_.spaceBezels;
    neighbours.applyBezelChoices = [bezels](std::vector<DisplayColour>& colours) { bezels->applyChoices(colours); };
    SunsetReflections* reflections = services_.reflections;
    neighbours.effectiveRetro = [reflections](const RetroSettings& retro) {
        return retro.effective(systemAppearanceIsDark(), *reflections);
    };
    OverlayCaptureFactory makeCapture = services_.capture.makeCapture;
    // With no capture factory supplied, an attempt to capture fails with displayNotShareable and
    // the display's ID, so the controller is still given something it can call.
    if (!makeCapture)
        makeCapture = [](const DisplayInfo& display, const DisplayAdjustment&,
                         bool) -> platform::Result<std::shared_ptr<OverlayCapture>> {
            return CaptureOverlayError{CaptureOverlayError::Case::displayNotShareable, display.id}.error();
        };
    overlayController = OverlayController::make(system_, cpu(), std::move(makeCapture), std::move(neighbours));
    // The host hooks read colour_, restoration_ and termination_, which are built further down, so
    // they may be stored here but must not be called until this constructor has finished. The
    // overlay controller and the menus come earlier because they are dereferenced here.
    captureRepair_ = std::make_unique<CaptureRepair>(system_, defaults, services_, cpu(), *overlayController, *menus_, displays,
                                                     settings, makeCaptureRepairHost());
    colour_ = std::make_unique<ColourApplier>(system_, defaults, services_, cpu(), *overlayController, *colourSettings,
                                              displays, makeColourHost());
    settings.backdropMode = "saturation";
    // The arrangement map's hover highlight ripples with the restoration's view.
    {
        platform::System* sys = &system_;
        // makeRipple belongs to the whole class, not to one view, and holds a pointer to this
        // system, so the destructor clears it.
        ArrangementHoverView::makeRipple = [sys](const QRectF& bounds, const QImage& picture) {
            return makeHoverRippleView(*sys, bounds, picture);
        };
    }
    resolutionWindows = ResolutionWindowKeeper::create(system_, windowKeeperPlatform(system_, services_.processIdentifier));
    restoration_ = std::make_unique<RestorationPresenter>(system_, defaults, services_, cpu(), *overlayController,
                                                          *resolutionWindows, displays, settings,
                                                          colourSettings->adjustmentsByDisplayKey, makeRestorationHost());
    resolutionWallpapers = std::make_unique<ResolutionWallpaperKeeper>(makeDesktopWallpaperKeeper(system_));
    sidecarReconnect = SidecarReconnect::create(system_);
    termination_ = std::make_unique<TerminationSequence>(system_, services_, sidecarReconnect, [this] {
        // Nothing starts new work or holds the displays any more.
        captureRepair_->cancelDiagnosis();
        if (services_.setupMemory) services_.setupMemory->stop();
        // Pending display refreshes are cancelled before capture halts and the tables are
        // restored, so none of them can run afterwards.
        stopDisplayMonitoring();
        haltCaptureAndRestoreTables();
    });
    // The capture guards read the recall, the Sidecar add controller and the reconnection.
    auto& n = services_.capture;
    // Only hooks that are still empty are filled in, so one supplied with the services takes
    // precedence. The weak pointer lets this hook outlive the delegate: once the reconnection is
    // gone it answers not busy.
    if (!n.sidecarReconnectBusy) {
        std::weak_ptr<SidecarReconnect> reconnect = sidecarReconnect;
        n.sidecarReconnectBusy = [reconnect] {
            auto r = reconnect.lock();
            return r && r->busy;
        };
    }
    if (services_.setupMemory && !n.setupRecallPhase) {
        // Unlike the reconnection above, the setup memory and the add controller are held by plain
        // pointer, so they have to live as long as these hooks may be called.
        DisplaySetupMemory* memory = services_.setupMemory;
        n.setupRecallPhase = [memory] { return memory->phase(); };
    }
    if (services_.sidecarAdd && !n.sidecarAddBusy) {
        SidecarAddController* add = services_.sidecarAdd;
        n.sidecarAddBusy = [add] { return add->busy; };
    }
    if (services_.controls) services_.controls->setOwner(makeControlsOwner());
    // The portrait mode moves windows with the keeper; filters, resolution
    // changes and the setup recall leave its iPad alone while it runs.
    if (SidecarPortraitController* portrait = services_.portrait) {
        portrait->windowKeeper = resolutionWindows;
        if (!n.portraitTargetID)
            n.portraitTargetID = [portrait]() -> std::optional<std::uint32_t> {
                // A running process and a nonzero target are both needed. With a process but
                // targetID 0, or with targetID 7 and no process, no target is reported.
                if (!portrait->process || portrait->targetID == 0) return std::nullopt;
                return portrait->targetID;
            };
        if (services_.scaling) {
            services_.scaling->setPortrait({.busy = [portrait] { return portrait->busy; },
                                             .processRunning = [portrait] { return portrait->process != nullptr; },
                                             .targetKey = [portrait] { return portrait->targetKey; }});
        }
        if (services_.setupMemory) services_.setupMemory->portraitTargetKey = [portrait] { return portrait->targetKey; };
    }
}

// The colour state is owned by the delegate and dies with it, so its hooks
// may reach the delegate directly; they run only on the main thread.
std::unique_ptr<DisplayColourSettings> AppDelegate::makeColourSettings() {
    // Called from the constructor's initialiser list, when colour_ and other members do not exist
    // yet. The hooks capture this and may be stored at that point, but none may run until
    // construction ends; only defaults is needed already.
    DisplayColourSettings::Hooks hooks;
    hooks.refreshDisplays = [this] { refreshDisplays(); };
    hooks.displays = [this] { return displays; };
    hooks.applyColour = [this] { applyColour(); };
    hooks.runAlert = [this](const AlertContent& alert, std::string* text) {
        return runAlertNearPointer(system_, alert, text);
    };
    hooks.controlsWindowLevel = [this]() -> std::optional<int> {
        if (!services_.controls || !services_.controls->exists() || !services_.controls->window()) return std::nullopt;
        return services_.controls->window()->level();
    };
    hooks.presetMenu = [this]() -> PresetMenuHost* {
        return services_.controls && services_.controls->exists() ? services_.controls->presetMenu() : nullptr;
    };
    return std::make_unique<DisplayColourSettings>(defaults, std::move(hooks));
}

StatusMenus::Actions AppDelegate::makeMenuActions() {
    std::weak_ptr<AppDelegate*> weak = self_;
    // Turns a member function into a menu callback. Locking yields the handle that holds the
    // delegate's address; if the destructor has already reset self_, the lock fails and the click
    // does nothing. The lock keeps the handle alive but not the delegate, so callbacks must run on
    // the thread that destroys it.
    auto run = [weak](void (AppDelegate::*member)()) {
        return [weak, member] {
            if (auto self = weak.lock()) ((*self)->*member)();
        };
    };
    StatusMenus::Actions a;
    a.showControls = run(&AppDelegate::showControls);
    a.showCaptureFailure = [weak] {
        if (auto self = weak.lock()) (*self)->captureRepair_->showFailureAlert();
    };
    a.toggleEnabled = run(&AppDelegate::toggleEnabled);
    a.toggleStartAtLogin = run(&AppDelegate::toggleStartAtLogin);
    a.allowWindowRestoration = run(&AppDelegate::allowWindowRestoration);
    a.savePerformanceReport = run(&AppDelegate::savePerformanceReport);
    a.showApplicationGuide = run(&AppDelegate::showApplicationGuide);
    a.showChangelog = run(&AppDelegate::showChangelog);
    a.updateInstalledBuild = run(&AppDelegate::updateInstalledBuild);
    a.toggleOverviewPause = run(&AppDelegate::toggleOverviewPause);
    a.menuWillOpen = run(&AppDelegate::refreshMenuState);
    a.selectCPUMode = [weak](const platform::ui::MenuItem& sender) {
        if (auto self = weak.lock()) (*self)->selectCPUMode(sender);
    };
    return a;
}

CaptureRepair::Host AppDelegate::makeCaptureRepairHost() {
    // The repair is owned by this delegate and dies with it, so its hooks
    // may reach the delegate directly.
    CaptureRepair::Host h;
    // Diagnosis needs completed permissions and a ready recovery service; a missing service counts
    // as not ready. After that, filters must be requested, and a conflict alert, a safety pause, a
    // setup presentation or a replacement launch each hold it back.
    h.diagnosisAllowed = [this] {
        if (shuttingDown() || !permissionCoordinator->completed) return false;
        if (!services_.recovery || !services_.recovery->ready()) return false;
        return colour_->activation().requestedEnabled && !conflictAlertVisible && !safetyPauseShown &&
               !restoration_->setupPresentationActive() && !replacementLaunching;
    };
    h.startupHeld = [this] { return startupCaptureHeld; };
    h.filtersRun = [this] { return colour_->filtersRun(); };
    h.alertsHeld = [this] { return conflictAlertVisible || safetyPauseShown || replacementLaunching; };
    h.modalUp = [this] { return modalUp(); };
    h.applySettings = [this] { applySettings(); };
    h.showControls = [this] { showControls(); };
    h.relaunch = [this](const std::string& appURL) { relaunch(appURL, {}); };
    return h;
}

RestorationPresenter::Host AppDelegate::makeRestorationHost() {
    // The presenter is owned by this delegate and dies with it, so its hooks
    // may reach the delegate directly.
    RestorationPresenter::Host h;
    h.captureHeld = [this] { return startupCaptureHeld; };
    // Two flags carry the same hold: the delegate's own, read by the repair and presenter hooks
    // and by canRepairCapture, and the one in the overlay controller. They have to be raised
    // together, or the two sides would disagree on whether captures are held.
    h.holdCaptures = [this] {
        startupCaptureHeld = true;
        overlayController->startupHeld = true;
    };
    h.mayPresent = [this] { return !shuttingDown() && permissionCoordinator->completed; };
    h.refreshDisplays = [this] { refreshDisplays(); };
    h.applySettings = [this] { applySettings(); };
    h.updateRetroLiveFeatures = [this] { updateRetroLiveFeatures(); };
    return h;
}

ColourApplier::Host AppDelegate::makeColourHost() {
    // The applier is owned by this delegate and dies with it, so its hooks
    // may reach the delegate directly.
    ColourApplier::Host h;
    h.mayApply = [this] {
        return permissionCoordinator->completed && !shuttingDown() && !(services_.scaling && services_.scaling->isClosing());
    };
    h.refreshDisplays = [this] { refreshDisplays(); };
    h.updateRetroLiveFeatures = [this] { updateRetroLiveFeatures(); };
    h.refreshMenuState = [this] { refreshMenuState(); };
    return h;
}

bool AppDelegate::modalUp() const {
    platform::assertMainThread(system_.mainRunLoop());
    return platform::ui::modalSessionRuns() || platform::ui::Application::shared().modalWindow();
}

// Decides whether the controls offer a reload. The delegate's own state is tested first, and
// repairMayStart has the last word. Unlike diagnosisAllowed, this refuses during the startup hold,
// and does not itself ask whether filters are requested or an alert is up.
bool AppDelegate::canRepairCapture() const {
    platform::assertMainThread(system_.mainRunLoop());
    if (shuttingDown() || !permissionCoordinator->completed) return false;
    if (!services_.recovery || !services_.recovery->ready()) return false;
    if (startupCaptureHeld || replacementLaunching) return false;
    return captureRepair_->repairMayStart();
}

void AppDelegate::menuWillOpen(platform::ui::Menu&) { refreshMenuState(); }

void AppDelegate::toggleOverviewPause() { menus_->toggleOverviewPause(); }

void AppDelegate::refreshMenuState() {
    platform::assertMainThread(system_.mainRunLoop());
    // Switched off or paused, no filter is unavailable.
    const ColourFilterActivation& activation = colour_->activation();
    // This has to come before recovering is worked out below. Otherwise a display marked
    // unavailable before the filters were switched off could still be shown as recovering.
    if (!activation.requestedEnabled || activation.safetyPaused) captureRepair_->forgetUnavailable();
    // Only the selected display counts: with A selected and B unavailable, recovering stays false.
    // It also stays false with no selection, or when the selected key matches no listed display.
    bool recovering = false;
    if (settings.selectedDisplayKey)
        for (const auto& d : displays)
            if (d.key == *settings.selectedDisplayKey) recovering = recovering || captureRepair_->unavailable(d.key);
    if (services_.controls && services_.controls->exists()) {
        // These callbacks are handed to the controls, so they take the weak handle, not this, and
        // do nothing once the delegate is gone.
        std::weak_ptr<AppDelegate*> weak = self_;
        services_.controls->setColourState(activation.requestedEnabled, activation.safetyPaused, recovering, [weak] {
            if (auto self = weak.lock()) (*self)->toggleEnabled();
        });
        services_.controls->setReloadState(canRepairCapture(), replacementLaunching, [weak] {
            if (auto self = weak.lock()) (*self)->reloadFromControls();
        });
    }
    menus_->refresh({activation.requestedEnabled, activation.safetyPaused});
}

AppDelegate::~AppDelegate() {
    // Reset first, so that callbacks holding the weak handle find no delegate during the rest of
    // the teardown.
    self_.reset();
    ArrangementHoverView::makeRipple = nullptr;
    if (gammaMonitor) gammaMonitor->cancel();
    if (performanceReportTimer) performanceReportTimer->cancel();
    for (auto& work : displayRefreshWork) work->cancel();
    // Without the flag the bezels are left untouched. With it, the timer, the observer and
    // onChange are dropped, so none of the three can call into a destroyed delegate.
    if (installedSpaceBezels_) {
        // The process's bezels outlive this delegate and its run loop.
        FullscreenSpaceBezels& bezels = *services_.spaceBezels;
        if (bezels.timer) bezels.timer->cancel();
        bezels.timer.reset();
        bezels.observer.reset();
        bezels.onChange = nullptr;
    }
}

void AppDelegate::saveDisplaySettings() {
    platform::assertMainThread(system_.mainRunLoop());
    colourSettings->saveDisplaySettings();
}

void AppDelegate::refreshPresetMenu() {
    platform::assertMainThread(system_.mainRunLoop());
    colourSettings->refreshPresetMenu();
}

std::optional<std::string> AppDelegate::askPresetName(const BoostPreset* current, bool unsavedChanges) {
    platform::assertMainThread(system_.mainRunLoop());
    return colourSettings->askPresetName(current, unsavedChanges);
}

void AppDelegate::performPresetAction(const PresetAction& action) {
    platform::assertMainThread(system_.mainRunLoop());
    colourSettings->performPresetAction(action);
}

void AppDelegate::applySettings() { colour_->applySettings(); }

void AppDelegate::applyColour() { colour_->applyColour(); }

// The reference comes from a services pointer that must be set. The constructor calls this several
// times, so the delegate has to be built on the main thread.
CaptureCPUSettings& AppDelegate::cpu() const {
    platform::assertMainThread(system_.mainRunLoop());
    return *services_.cpu;
}

// ---- Termination (the ordered steps are TerminationSequence's) -------------------------------------

bool AppDelegate::shuttingDown() const { return termination_->requested(); }

// If launching never got as far as a normal start, the ordered shutdown is skipped and the process
// may end at once. applicationWillTerminate makes the same test.
platform::ui::TerminateReply AppDelegate::applicationShouldTerminate() {
    platform::assertMainThread(system_.mainRunLoop());
    if (!launch_->startedNormally()) return platform::ui::TerminateReply::now;
    return termination_->request();
}

// May run twice in one shutdown, from the termination sequence and again from
// applicationWillTerminate. The second run then finds no monitors and an empty work list, so it
// changes nothing.
void AppDelegate::stopDisplayMonitoring() {
    if (gammaMonitor) gammaMonitor->cancel();
    gammaMonitor.reset();
    displayChangeMonitor.reset();
    for (auto& work : displayRefreshWork) work->cancel();
    displayRefreshWork.clear();
}

// Sessions are halted before the original tables go back, so the overlays have been told to stop
// by the time the displays' own colours return. The retro service is optional, hence the two
// tests.
void AppDelegate::haltCaptureAndRestoreTables() {
    if (services_.retro) services_.retro->stopPointer();
    overlayController->haltAllSessions();
    colour_->restoreOriginalTables();
    if (services_.retro) services_.retro->stopKeyClack();
}

void AppDelegate::applicationWillTerminate() {
    platform::assertMainThread(system_.mainRunLoop());
    if (!launch_->startedNormally()) return;
    // The terminal appearance override ends: a forced dark appearance goes
    // back to what the user had, unless the user changed it since.
    if (services_.terminalAppearance) services_.terminalAppearance->update({});
    // The retro pointer and key sounds stop, and the notice, still cover and
    // ripple end here.
    stopDisplayMonitoring();
    haltCaptureAndRestoreTables();
    // Recovery is stopped only after the tables are back and the restoration has ended, so it is
    // not withdrawn while those steps are still changing the displays.
    restoration_->end();
    if (services_.recovery) services_.recovery->stop();
    if (DisplayScalingController* scaling = services_.scaling) scaling->services().keepAlive.stop();
    appLog("shutdown: final lease written; terminating");
}

}  // namespace vistrel
