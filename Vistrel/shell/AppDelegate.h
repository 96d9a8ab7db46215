#pragma once
// The main program's application delegate: the owner of every long-lived
// controller, the launch after its gate, the menu commands, the diagnostic
// channel, the permission flow, the performance report and the installation
// of a waiting build. Its members are split over the AppDelegate*.cpp files
// of this folder by concern. The launch gate, the status item and menus, the
// termination, the repair of failed captures, the restoration's presentation
// and the colour applier are coordinators it owns and wires (their own
// headers here). Main thread only: every member is read and written on the
// main thread, and every callback it hands out holds it weakly (a callback
// that carries a continuation still runs it).
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Vistrel/capture/CrossedSourceWatch.h"
#include "Vistrel/colour/ColourModel.h"
#include "Vistrel/colour/DisplayColour.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "Vistrel/foundation/ProcessEntry.h"
#include "Vistrel/restoration/DisplayTopology.h"
#include "Vistrel/shell/CaptureRepair.h"
#include "Vistrel/shell/ColourApplier.h"
#include "Vistrel/shell/LaunchSequence.h"
#include "Vistrel/shell/RestorationPresenter.h"
#include "Vistrel/shell/ShellServices.h"
#include "Vistrel/shell/StatusMenus.h"
#include "Vistrel/shell/TerminationSequence.h"
#include "platform/core/Duration.h"
#include "platform/core/JsonFwd.h"
#include "platform/core/Notifications.h"
#include "platform/core/Result.h"

namespace platform {
class Defaults;
class System;
class Timer;
namespace ui {
struct Menu;
struct MenuItem;
}  // namespace ui
}  // namespace platform

namespace vistrel {

class CaptureCPUSettings;
class CaptureVerificationRun;
class DisplayChangeMonitor;
class OverlayController;
class DisplayColourSettings;
class PresetLibrary;
struct PresetAction;
struct BoostPreset;
class DisplayScalingController;
class SidecarReconnect;
class PermissionCoordinator;
class ResolutionWallpaperKeeper;
class ResolutionWindowKeeper;
enum class CaptureCPUMode;

class AppDelegate final : public ApplicationDelegate {
public:
    AppDelegate(platform::System& system, ShellServices services);
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // ---- The platform's calls ----------------------------------------------------------
    void applicationDidFinishLaunching() override;
    platform::ui::TerminateReply applicationShouldTerminate() override;
    void applicationWillTerminate() override;
    bool applicationShouldHandleReopen(bool hasVisibleWindows) override;

    // ---- Launch ----------------------------------------------------------------------------
    void pauseFiltersForSafety(const std::string& message);
    void finishLaunching(bool recoveryMonitorStarted);
    void reopenExistingControls(const platform::Notification& notification);
    void quitForInstall();
    // (name, value) pairs handed to the beta kit as its extra settings.
    std::vector<corvane::BetaPair> betaDiagnosticSettings() const;
    // The start-up continuation, run once the permissions are ready.
    void permissionsReady();
    // After the start-up Sidecar preflight: the display list, the scaling
    // controller's start and the settings (unless shutting down).
    void continueStartupRestoration();

    // ---- Display changes ---------------------------------------------------------------------
    void refreshDisplays();
    void selectDisplay(const std::optional<std::string>& key);
    void scheduleDisplayRefresh();
    void displayReconfigured(std::uint32_t display, std::uint32_t flags);
    void screenParametersChanged();
    void sidecarPortraitChanged();
    void retroMotionPreferenceChanged();
    void systemAppearanceChanged();
    void applyAppearanceChange();
    // The one place every change of settings ends in: the display list, its
    // panels and wallpaper, then the colour.
    void applySettings();
    // What an edit of the colour needs: the colour of every display as now
    // listed (retro size, overlays, gamma route, live retro features) and
    // the panel; the display list, panels and wallpaper stay as they are.
    void applyColour();
    void saveDisplaySettings();
    bool canRepairCapture() const;
    // The one-second monitor tick.
    void beginCaptureAfterStartup();
    void displayMonitorTick() { beginCaptureAfterStartup(); }
    void checkCrossedSources();

    // ---- Restoration (RestorationPresenter) and the explicit Reload ---------------------------------
    // The explicit Reload's Sidecar reconnection completed.
    void reloadSidecarConnected(bool success);
    void reloadContinue();
    // Refreshes, starts the scaling and applies the settings once the Reload
    // has (or has not) reconnected the iPad.
    void restoreAfterReload();

    // ---- Capture engine (CaptureRepair) ------------------------------------------------------------
    // A modal alert, panel or window runs now.
    bool modalUp() const;

    // ---- Retro live features ------------------------------------------------------------------------
    void updateRetroLiveFeatures();
    bool publishCursorLease(const std::optional<RetroCursorLease>& lease);
    void retroFramePowerOff(const std::string& displayKey);
    std::optional<double> retroFrameDialValue(const std::string& displayKey, RetroLiveFeatures::Dial dial);
    void retroFrameDialChanged(const std::string& displayKey, RetroLiveFeatures::Dial dial, double value);
    void storeFrameAdjustment(const std::string& displayKey, const DisplayAdjustment& adjustment);
    // The fullscreen-Space bezels' change handler, Space observer and 0.5 s
    // timer (installed once; removed again when this delegate ends).
    void installSpaceBezels();
    // A change of the selected display's retro settings made in a fullscreen
    // Space becomes that Space's frame choice.
    void recordSpaceChoice(const RetroSettings& previous, const RetroSettings& changed);
    std::function<bool()> retroTargetEnabledTest(const DisplayInfo& display) const;

    // ---- Controls window -----------------------------------------------------------------------
    void showControls();
    // The colour state's preset popup and actions (forwarded to `colourSettings`).
    void refreshPresetMenu();
    std::optional<std::string> askPresetName(const BoostPreset* current, bool unsavedChanges);
    void performPresetAction(const PresetAction& action);

    // ---- Status item and menus (StatusMenus) ----------------------------------------------------
    // The menus and the controls window's switches in line with the state.
    void refreshMenuState();
    void menuWillOpen(platform::ui::Menu& menu);
    void toggleOverviewPause();

    // ---- Menu commands ----------------------------------------------------------------------------
    void toggleEnabled();
    void selectCPUMode(const platform::ui::MenuItem& sender);
    void cpuModeChanged();
    void toggleStartAtLogin();
    void allowWindowRestoration();
    void showApplicationGuide();
    void showChangelog();
    void savePerformanceReport();
    void reloadFromControls();
    // Opens a new instance from `appURL` with "--restarting-from <pid>" and
    // `arguments`; this instance quits once it has started.
    void relaunch(const std::string& appURL, const std::vector<std::string>& arguments);
    void relaunchCompletion(const platform::Status& outcome);

    // ---- Diagnostic channel -------------------------------------------------------------------------
    void handleDiagnosticCommand(const platform::Notification& notification);

    // ---- Performance report ----------------------------------------------------------------------------
    platform::json::Json performanceReport() const;
    void writePerformanceReportIfReady(const std::shared_ptr<platform::Timer>& timer, const std::string& path);

    // ---- Waiting build --------------------------------------------------------------------------------
    void updateInstalledBuild();
    void showInstallAlert(const std::string& title, const std::string& message);

    // ---- For other subsystems and tests -----------------------------------------------------------------
    platform::System& system() const { return system_; }
    const ShellServices& services() const { return services_; }
    std::weak_ptr<AppDelegate*> weakSelf() const { return self_; }
    const std::vector<std::string>& arguments() const { return services_.arguments; }
    // The CPU-mode settings handed in.
    CaptureCPUSettings& cpu() const;

    // What tests reach of the coordinators.
    struct TestApi {
        AppDelegate& delegate;
        StatusMenus::TestApi menus() const { return {*delegate.menus_}; }
        const TerminationSequence& termination() const { return *delegate.termination_; }
        CaptureRepair& captureRepair() const { return *delegate.captureRepair_; }
        RestorationPresenter& restoration() const { return *delegate.restoration_; }
        const LaunchSequence& launch() const { return *delegate.launch_; }
        ColourApplier::TestApi colour() const { return {*delegate.colour_}; }
        // The delegate's own state.
        DisplayColourSettings& colourState() const { return *delegate.colourSettings; }
        BoostSettings& settings() const { return delegate.settings; }
        std::vector<DisplayInfo>& displays() const { return delegate.displays; }
        OverlayController& overlays() const { return *delegate.overlayController; }
        PermissionCoordinator& permissions() const { return *delegate.permissionCoordinator; }
        bool& startupCaptureHeld() const { return delegate.startupCaptureHeld; }
        bool& pendingManageForDisplayChange() const { return delegate.pendingManageForDisplayChange; }
        bool& safetyPauseShown() const { return delegate.safetyPauseShown; }
        bool& replacementLaunching() const { return delegate.replacementLaunching; }
        std::int64_t reflectionMinute() const { return delegate.reflectionMinute; }
        const CrossedSourceWatch& crossedSources() const { return delegate.crossedSources; }
        const std::shared_ptr<platform::Timer>& gammaMonitor() const { return delegate.gammaMonitor; }
    };

private:
    StatusMenus::Actions makeMenuActions();
    // What follows the launch gate when this instance starts: the beta kit,
    // the observers of other copies, then the recovery monitor.
    void startNormally();
    CaptureRepair::Host makeCaptureRepairHost();
    RestorationPresenter::Host makeRestorationHost();
    ColourApplier::Host makeColourHost();
    std::unique_ptr<DisplayColourSettings> makeColourSettings();
    // The controls window's hooks: the delegate's state and its answers to the panel's edits.
    ControlsWindowOwner makeControlsOwner();
    void registerObservers();
    void loadColourSettings();
    void migrateIdentities();
    void startPermissionFlow();
    void installDisplayHooks();
    // Termination's first step, and again as the process ends.
    void stopDisplayMonitoring();
    void haltCaptureAndRestoreTables();
    // Main-thread state read by every sequence: the termination was asked for.
    bool shuttingDown() const;

    // ---- State, in the order it is built (tests reach it through TestApi) ---------
    platform::Defaults& defaults;
    // The per-display colour state and the saved presets; `settings` refers into it.
    std::unique_ptr<DisplayColourSettings> colourSettings;
    // The controls window's controller is created by `controls` on first opening.
    std::unique_ptr<PermissionCoordinator> permissionCoordinator;
    std::shared_ptr<OverlayController> overlayController;
    bool startupCaptureHeld = true;
    std::optional<platform::HostTime> startupRestoreBegan;
    std::vector<DisplayInfo> displays;
    BoostSettings& settings;
    std::int64_t reflectionMinute = -1;
    std::shared_ptr<platform::Timer> gammaMonitor;
    DisplayConnectionChange displayConnectionChange;
    bool pendingManageForDisplayChange = false;
    std::unique_ptr<DisplayChangeMonitor> displayChangeMonitor;
    std::vector<std::shared_ptr<platform::Timer>> displayRefreshWork;
    std::shared_ptr<ResolutionWindowKeeper> resolutionWindows;
    std::unique_ptr<ResolutionWallpaperKeeper> resolutionWallpapers;
    std::shared_ptr<CaptureVerificationRun> captureVerification;
    SettledCaptureRetry settledCaptureRetry;
    // The Sidecar reconnection, for the life of the process.
    std::shared_ptr<SidecarReconnect> sidecarReconnect;
    bool reloadSidecarError = false;
    bool conflictAlertVisible = false;
    bool safetyPauseShown = false;
    bool replacementLaunching = false;
    CrossedSourceWatch crossedSources;
    std::shared_ptr<platform::Timer> performanceReportTimer;

    platform::System& system_;
    ShellServices services_;
    std::shared_ptr<AppDelegate*> self_;
    std::unique_ptr<LaunchSequence> launch_;
    std::unique_ptr<StatusMenus> menus_;
    std::unique_ptr<TerminationSequence> termination_;
    std::unique_ptr<CaptureRepair> captureRepair_;
    std::unique_ptr<RestorationPresenter> restoration_;
    std::unique_ptr<ColourApplier> colour_;
    std::vector<platform::ObserverToken> observers_;
    bool installedSpaceBezels_ = false;
    bool finishedLaunching_ = false;
};

}  // namespace vistrel
