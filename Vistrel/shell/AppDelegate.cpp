// The delegate's construction, the settings funnel and the small shared
// helpers of its other files.
#include "Vistrel/shell/AppDelegate.h"

#include <algorithm>
#include <iterator>

#include "Vistrel/displays/ArrangementArrows.h"
#include "Vistrel/displays/ArrangementHoverPresenter.h"
#include "Vistrel/displays/ClarityRulers.h"
#include "Vistrel/retro/FullscreenSpaceBezels.h"
#include "Vistrel/ui/AppTheme.h"

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/capture/CaptureOverlayError.h"
#include "Vistrel/capture/CaptureVerificationRun.h"
#include "Vistrel/capture/OverlayController.h"
#include "Vistrel/capture/SingleDisplayOverlayController.h"
#include "Vistrel/colour/GammaRampController.h"
#include "Vistrel/controls/DisplayColourSettings.h"
#include "Vistrel/controls/MirrorRefreshFlash.h"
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
#include "Vistrel/ui/AppHoverHelp.h"
#include "Vistrel/ui/TerminalAppearanceOverride.h"
#include "platform/core/Clock.h"
#include "platform/core/Defaults.h"
#include "platform/core/RunLoop.h"
#include "platform/accessibility/AccessibilityWindows.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"
#include "platform/display/GammaTables.h"
#include "platform/display/Screens.h"
#include "platform/events/EventMonitors.h"
#include "platform/permissions/Permissions.h"
#include "platform/spaces/DesktopPictures.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"
#include "platform/windows/WindowServer.h"

namespace vistrel {

namespace {

// The keeper over the window server's list, Accessibility and the event
// monitors; without them (an in-process world of a unit test that has none)
// a keeper that finds no window to keep.
WindowKeeperPlatform windowKeeperPlatform(platform::System& system, pid_t pid) {
    platform::System* sys = &system;
    auto trusted = [sys] {
        auto* permissions = sys->find<platform::Permissions>();
        return permissions && permissions->isProcessTrusted();
    };
    auto visibleFrames = [sys] {
        auto* screens = sys->find<platform::Screens>();
        auto* displays = sys->find<platform::DisplayServices>();
        if (!screens || !displays) return std::vector<std::pair<std::string, platform::Rect>>{};
        return DisplayInventory(*displays, *screens).visibleScreenFramesByDisplayUUID();
    };
    if (system.find<platform::WindowServer>() && system.find<platform::AccessibilityWindows>() &&
        system.find<platform::EventMonitors>() && system.find<platform::Screens>())
        return systemWindowKeeperPlatform(system, trusted, visibleFrames);
    WindowKeeperPlatform p;
    p.trusted = trusted;
    p.onScreenWindows = [] { return std::vector<WindowKeeperPlatform::ListedWindow>{}; };
    p.ownProcess = pid;
    p.applicationWindows = [](std::int64_t, double) { return std::optional<std::vector<WindowKeeperPlatform::Element>>{}; };
    p.readAttributes = [](const WindowKeeperPlatform::Element&, double) {
        return std::optional<WindowKeeperPlatform::WindowAttributes>{};
    };
    p.setSize = [](const WindowKeeperPlatform::Element&, platform::Size) { return false; };
    p.setPosition = [](const WindowKeeperPlatform::Element&, platform::Point) { return false; };
    p.visibleFrames = visibleFrames;
    p.monitorMouse = [](std::function<void(WindowKeeperPlatform::MouseEvent, platform::Point)>) {
        return std::function<void()>([] {});
    };
    p.mediaTime = [sys] { return sys->clock().hostTime(); };
    return p;
}

// The stored filter choice: a Bool under the key, else on.
bool storedFiltersEnabled(const platform::Defaults& defaults) {
    return defaults.boolean("colourFiltersEnabled").value_or(true);
}

}  // namespace

AppDelegate::AppDelegate(platform::System& system, ShellServices services)
    : defaults(appDefaults()), colourSettings(makeColourSettings()), presetLibrary(colourSettings->presetLibrary),
      presetIDsByDisplayKey(colourSettings->presetIDsByDisplayKey), settings(colourSettings->settings),
      adjustmentsByDisplayKey(colourSettings->adjustmentsByDisplayKey), system_(system),
      services_(std::move(services)), self_(std::make_shared<AppDelegate*>(this)) {
    // Built in this order; nothing is shown, observed, scheduled or launched
    // until launching has finished.
    permissionCoordinator =
        std::make_unique<PermissionCoordinator>(system_, services_.processIdentifier, services_.bundlePath);
    launch_ = std::make_unique<LaunchSequence>(system_, services_, [this] { startNormally(); });
    menus_ = std::make_unique<StatusMenus>(system_, defaults, services_.cpu, services_.betaKit, services_.localBuild,
                                           makeMenuActions());
    OverlayNeighbours neighbours;
    neighbours.closeRecoveryFades = services_.capture.closeRecoveryFades;
    neighbours.portraitTargetID = services_.capture.portraitTargetID;
    neighbours.applyBezelChoices = [](std::vector<DisplayColour>& colours) {
        FullscreenSpaceBezels::shared().applyChoices(colours);
    };
    neighbours.effectiveRetro = [](const RetroSettings& retro) { return retro.effective(systemAppearanceIsDark()); };
    OverlayCaptureFactory makeCapture = services_.capture.makeCapture;
    if (!makeCapture)
        makeCapture = [](const DisplayInfo& display, const DisplayAdjustment&,
                         bool) -> platform::Result<std::shared_ptr<OverlayCapture>> {
            return CaptureOverlayError{CaptureOverlayError::Case::displayNotShareable, display.id}.error();
        };
    overlayController = OverlayController::make(system_, cpu(), std::move(makeCapture), std::move(neighbours));
    captureRepair_ = std::make_unique<CaptureRepair>(system_, defaults, services_, cpu(), *overlayController, *menus_, displays,
                                                     settings, makeCaptureRepairHost());
    // The eyedropper is shared; the retro pointer belongs to the live retro features (services_.retro).
    if (services_.recovery && services_.conflicts && system_.find<platform::GammaTables>() &&
        system_.find<platform::DisplayServices>()) {
        GammaRampController::Hooks hooks;
        hooks.flashMirrorRefreshWindow = [](std::uint32_t displayID) {
            MirrorRefreshFlash::shared().flashMirrorRefreshWindows(displayID);
        };
        gammaController = std::make_unique<GammaRampController>(system_, *services_.recovery, *services_.conflicts, hooks);
    }
    settings.backdropMode = "saturation";
    // The arrangement map's hover highlight ripples with the restoration's view.
    {
        platform::System* sys = &system_;
        ArrangementHoverView::makeRipple = [sys](const QRectF& bounds, const QImage& picture) {
            return makeHoverRippleView(*sys, bounds, picture);
        };
    }
    resolutionWindows = ResolutionWindowKeeper::create(system_, windowKeeperPlatform(system_, services_.processIdentifier));
    restoration_ = std::make_unique<RestorationPresenter>(system_, defaults, services_, cpu(), *overlayController,
                                                          *resolutionWindows, displays, settings, adjustmentsByDisplayKey,
                                                          makeRestorationHost());
    resolutionWallpapers = std::make_unique<ResolutionWallpaperKeeper>(makeDesktopWallpaperKeeper(system_));
    colourActivation.requestedEnabled = storedFiltersEnabled(defaults);
    colourActivation.safetyPaused = false;
    sidecarReconnect = SidecarReconnect::create(system_);
    termination_ = std::make_unique<TerminationSequence>(system_, services_, sidecarReconnect, [this] {
        // Nothing starts new work or holds the displays any more.
        captureRepair_->cancelDiagnosis();
        if (services_.setupMemory) services_.setupMemory->stop();
        stopDisplayMonitoring();
        haltCaptureAndRestoreTables();
    });
    // The capture guards read the recall, the Sidecar add controller and the reconnection.
    auto& n = services_.capture;
    if (!n.sidecarReconnectBusy) {
        std::weak_ptr<SidecarReconnect> reconnect = sidecarReconnect;
        n.sidecarReconnectBusy = [reconnect] {
            auto r = reconnect.lock();
            return r && r->busy;
        };
    }
    if (services_.setupMemory && !n.setupRecallPhase) {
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
                if (!portrait->process || portrait->targetID == 0) return std::nullopt;
                return portrait->targetID;
            };
        if (services_.scaling) {
            services_.scaling->portrait.busy = [portrait] { return portrait->busy; };
            services_.scaling->portrait.processRunning = [portrait] { return portrait->process != nullptr; };
            services_.scaling->portrait.targetKey = [portrait] { return portrait->targetKey; };
        }
        if (services_.setupMemory) services_.setupMemory->portraitTargetKey = [portrait] { return portrait->targetKey; };
    }
}

// The colour state is owned by the delegate and dies with it, so its hooks
// may reach the delegate directly; they run only on the main thread.
std::unique_ptr<DisplayColourSettings> AppDelegate::makeColourSettings() {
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
    h.diagnosisAllowed = [this] {
        if (shuttingDown() || !permissionCoordinator->completed) return false;
        if (!services_.recovery || !services_.recovery->ready()) return false;
        return colourActivation.requestedEnabled && !conflictAlertVisible && !safetyPauseShown &&
               !restoration_->setupPresentationActive() && !replacementLaunching;
    };
    h.startupHeld = [this] { return startupCaptureHeld; };
    h.filtersRun = [this] { return colourActivation.requestedEnabled && !colourActivation.safetyPaused; };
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

bool AppDelegate::modalUp() const {
    platform::assertMainThread(system_.mainRunLoop());
    return platform::ui::modalSessionRuns() || platform::ui::Application::shared().modalWindow();
}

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
    if (!colourActivation.requestedEnabled || colourActivation.safetyPaused) captureRepair_->forgetUnavailable();
    bool recovering = false;
    if (settings.selectedDisplayKey)
        for (const auto& d : displays)
            if (d.key == *settings.selectedDisplayKey) recovering = recovering || captureRepair_->unavailable(d.key);
    if (services_.controls && services_.controls->exists()) {
        std::weak_ptr<AppDelegate*> weak = self_;
        services_.controls->setColourState(colourActivation.requestedEnabled, colourActivation.safetyPaused, recovering, [weak] {
            if (auto self = weak.lock()) (*self)->toggleEnabled();
        });
        services_.controls->setReloadState(canRepairCapture(), replacementLaunching, [weak] {
            if (auto self = weak.lock()) (*self)->reloadFromControls();
        });
    }
    menus_->refresh({colourActivation.requestedEnabled, colourActivation.safetyPaused});
}

AppDelegate::~AppDelegate() {
    self_.reset();
    ArrangementHoverView::makeRipple = nullptr;
    // The hover help was started by the menus; it ends while the run loop
    // and the application object it uses still exist.
    AppHoverHelp::resetShared();
    if (gammaMonitor) gammaMonitor->cancel();
    if (performanceReportTimer) performanceReportTimer->cancel();
    for (auto& work : displayRefreshWork) work->cancel();
    if (installedSpaceBezels_) {
        // The shared bezels outlive this delegate and its run loop.
        FullscreenSpaceBezels& bezels = FullscreenSpaceBezels::shared();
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

void AppDelegate::commitEdit(const std::function<void(DisplayAdjustment&)>& change) {
    platform::assertMainThread(system_.mainRunLoop());
    colourSettings->edit(change);
    applyColour();
}

void AppDelegate::applySettings() { applyPass(true); }

void AppDelegate::applyColour() { applyPass(false); }

void AppDelegate::applyPass(bool wholeDisplayList) {
    platform::assertMainThread(system_.mainRunLoop());
    if (!permissionCoordinator->completed || shuttingDown() || (services_.scaling && services_.scaling->closing)) return;
    if (wholeDisplayList) refreshDisplays();
    // The one reduction of this pass; the lower modes skip the retro size
    // below, so in the modes that reach it the list holds the full settings.
    const std::vector<DisplayColour> colours = cpu().reducedColours(displays, settings);
    std::vector<RetroFilter> filters;
    for (const DisplayColour& colour : colours) filters.push_back(colour.adjustment.retro.filter);
    TerminalAppearanceOverride::shared().update(filters);
    DisplayScalingController* scaling = services_.scaling;
    if (scaling && wholeDisplayList) scaling->selectDisplay(settings.selectedDisplayKey);
    const CaptureCPUMode mode = cpu().mode();
    if (scaling && mode != CaptureCPUMode::lowerCPU && mode != CaptureCPUMode::veryLowCPU) {
        const auto restoration = defaults.dictionary("retroDesktopRestoration");
        for (const DisplayColour& colour : colours) {
            const DisplayInfo& display = colour.display;
            const RetroFilter filter = colour.adjustment.retro.filter;
            if (filter == RetroFilter::off && !scaling->sessions.count(display.key) &&
                !(restoration && !restoration->empty() && restoration->count(display.key)))
                continue;
            auto session = scaling->session(display.key);
            if (!session) continue;
            const bool wants = isTerminalFilter(filter) || filter == RetroFilter::colourCRT ||
                               filter == RetroFilter::monochromeTV || filter == RetroFilter::vhs;
            if (!session->retroActive || *session->retroActive != wants) {
                session->retroActive = wants;
                session->retroAttempted = false;
            }
            session->updateRetroResolution();
        }
    }
    if (wholeDisplayList) {
        if (services_.wallpaper.hoverPreviews) services_.wallpaper.hoverPreviews(displays);
        updateDisplayPanels();
        if (services_.wallpaper.applyDisplays) services_.wallpaper.applyDisplays(displays);
    }
    overlayController->apply(colours, settings.selectedDisplayKey);
    if (gammaController) {
        double blend = overlayController->gammaOnly->bypassAmount;
        if (overlayController->sessions.empty()) blend = std::max(blend, 0.0);
        for (const auto& [key, session] : overlayController->sessions) blend = std::max(blend, session->bypassAmount);
        // Paused for safety, no table either: the gamma-only session starts
        // at a bypass amount of 1 and only fades to 0 on later ticks, so the
        // blend alone would put the grade up for a moment on a paused launch.
        // The portrait target is the iPad's own picture and takes no table.
        const auto portrait = services_.capture.portraitTargetID ? services_.capture.portraitTargetID() : std::nullopt;
        const auto isPortrait = [&](const DisplayColour& c) { return portrait && c.display.id == *portrait; };
        if (std::none_of(colours.begin(), colours.end(), isPortrait)) {
            applyGammaRoute(colours, blend > 0, blend);
        } else {
            std::vector<DisplayColour> graded;
            std::copy_if(colours.begin(), colours.end(), std::back_inserter(graded),
                         [&](const DisplayColour& c) { return !isPortrait(c); });
            applyGammaRoute(graded, blend > 0, blend);
        }
    }
    updateRetroLiveFeatures();
    if (services_.controls && services_.controls->exists()) refreshControls();
    refreshPresetMenu();
    refreshMenuState();
}

void AppDelegate::applyOverlays() {
    overlayController->apply(cpu().reducedColours(displays, settings), settings.selectedDisplayKey);
}

void AppDelegate::applyGammaRoute(const std::vector<DisplayColour>& colours, bool enabled, double amount) {
    gammaController->applyColourBalance({colours, enabled && !colourActivation.safetyPaused,
                                         overlayController->bypassAmounts(), overlayController->overviewAmounts(), amount});
}

// The prepared panels follow the display list: a panel per display, gone
// ones dropped; the arrows and the hover highlight hide only when a frame changed.
void AppDelegate::updateDisplayPanels() {
    const DisplayPanels& panels = services_.panels;
    std::map<std::string, platform::Rect> frames;
    std::map<std::string, DisplayInfo> byKey;
    for (const auto& display : displays) {
        frames.emplace(display.key, display.frame);
        byKey.emplace(display.key, display);
    }
    if (panels.arrows) panels.arrows->setDisplays(frames);
    if (panels.rulers) panels.rulers->setDisplays(frames);
    if (panels.hover) panels.hover->setDisplays(byKey);
}

// The controls show the settings with each fullscreen Space's remembered
// frame choice (read through the owner's colour source): the displays and
// their Spaces are found again first, over the delegate's own settings.
void AppDelegate::refreshControls() {
    std::vector<DisplayColour> colours = displayColours(displays, settings);
    FullscreenSpaceBezels::shared().applyChoices(colours);
    services_.controls->update(displays);
}

CaptureCPUSettings& AppDelegate::cpu() const {
    platform::assertMainThread(system_.mainRunLoop());
    return *services_.cpu;
}

// ---- Termination (the ordered steps are TerminationSequence's) -------------------------------------

bool AppDelegate::shuttingDown() const { return termination_->requested(); }

platform::ui::TerminateReply AppDelegate::applicationShouldTerminate() {
    platform::assertMainThread(system_.mainRunLoop());
    if (!launch_->startedNormally()) return platform::ui::TerminateReply::now;
    return termination_->request();
}

void AppDelegate::stopDisplayMonitoring() {
    if (gammaMonitor) gammaMonitor->cancel();
    gammaMonitor.reset();
    displayChangeMonitor.reset();
    for (auto& work : displayRefreshWork) work->cancel();
    displayRefreshWork.clear();
}

void AppDelegate::haltCaptureAndRestoreTables() {
    if (services_.retro) services_.retro->stopPointer();
    overlayController->haltAllSessions();
    if (gammaController) gammaController->restoreOriginalRamps();
    if (services_.retro) services_.retro->stopKeyClack();
}

void AppDelegate::applicationWillTerminate() {
    platform::assertMainThread(system_.mainRunLoop());
    if (!launch_->startedNormally()) return;
    // The terminal appearance override ends: a forced dark appearance goes
    // back to what the user had, unless the user changed it since.
    TerminalAppearanceOverride::shared().update({});
    // The retro pointer and key sounds stop, and the notice, still cover and
    // ripple end here.
    stopDisplayMonitoring();
    haltCaptureAndRestoreTables();
    restoration_->end();
    if (services_.recovery) services_.recovery->stop();
    if (DisplayScalingController* scaling = services_.scaling) scaling->services().keepAlive.stop();
    appLog("shutdown: final lease written; terminating");
}

}  // namespace vistrel
