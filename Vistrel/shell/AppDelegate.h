#pragma once
// The main program's application delegate: the owner of every long-lived
// controller, the launch sequence and the launch gate, the status item and
// the menus, the menu commands, the diagnostic channel, the permission flow,
// the performance report, the installation of a waiting build and the
// ordered termination. Its members are split over the AppDelegate*.cpp files
// of this folder by concern. Main thread only: every member is read and
// written on the main thread, and every callback it hands out holds it
// weakly (a callback that carries a continuation still runs it).
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Vistrel/capture/CaptureFailureIncident.h"
#include "Vistrel/capture/CaptureRouteDiagnosis.h"
#include "Vistrel/capture/CrossedSourceWatch.h"
#include "Vistrel/colour/ColourModel.h"
#include "Vistrel/colour/DisplayColour.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "Vistrel/foundation/ProcessEntry.h"
#include "Vistrel/restoration/DisplayTopology.h"
#include "Vistrel/restoration/RestorationStage.h"
#include "Vistrel/restoration/StartupWorkload.h"
#include "Vistrel/shell/ShellServices.h"
#include "Vistrel/capture/SessionStatus.h"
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
class StatusItem;
}  // namespace ui
}  // namespace platform

namespace vistrel {

class AutomaticCaptureRouteRepair;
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
class GammaRampController;
class PermissionCoordinator;
class ResolutionNotice;
class ResolutionTransition;
class RestorationRipple;
class ResolutionWallpaperKeeper;
class ResolutionWindowKeeper;
enum class CaptureCPUMode;

// The user's filter choice and the safety hold.
struct ColourFilterActivation {
    bool requestedEnabled = true;
    bool safetyPaused = false;
};

class AppDelegate final : public ApplicationDelegate {
public:
    AppDelegate(platform::System& system, ShellServices services);
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // ---- State, in the order it is built -------------------------------------------
    platform::Defaults& defaults;
    // The per-display colour state and the saved presets; the members below
    // that name its parts refer into it.
    std::unique_ptr<DisplayColourSettings> colourSettings;
    PresetLibrary& presetLibrary;
    std::map<std::string, std::string>& presetIDsByDisplayKey;
    std::unique_ptr<platform::ui::StatusItem> statusItem;
    // The controls window's controller is created by `controls` on first opening.
    std::unique_ptr<PermissionCoordinator> permissionCoordinator;
    std::shared_ptr<OverlayController> overlayController;
    bool startupCaptureHeld = true;
    std::optional<double> startupRestoreBegan;
    // The eyedropper is shared; the retro pointer belongs to the live retro features.
    std::unique_ptr<GammaRampController> gammaController;
    std::vector<DisplayInfo> displays;
    BoostSettings& settings;
    std::int64_t reflectionMinute = -1;
    std::shared_ptr<platform::Timer> gammaMonitor;
    DisplayConnectionChange displayConnectionChange;
    bool pendingManageForDisplayChange = false;
    std::unique_ptr<DisplayChangeMonitor> displayChangeMonitor;
    std::vector<std::shared_ptr<platform::Timer>> displayRefreshWork;
    std::int64_t resolutionCaptureGeneration = 0;
    // The still cover, the restoration ripple and the progress notice, for
    // the life of the process.
    std::unique_ptr<ResolutionTransition> resolutionTransition;
    std::unique_ptr<RestorationRipple> restorationRipple;
    std::unique_ptr<ResolutionNotice> resolutionNotice;
    bool setupPresentationActive = false;
    std::shared_ptr<ResolutionWindowKeeper> resolutionWindows;
    std::unique_ptr<ResolutionWallpaperKeeper> resolutionWallpapers;
    std::unique_ptr<ResolutionWallpaperKeeper> shutdownWallpapers;
    std::shared_ptr<CaptureVerificationRun> captureVerification;
    std::map<std::string, DisplayAdjustment>& adjustmentsByDisplayKey;
    platform::ui::MenuItem* showControlsItem = nullptr;
    platform::ui::MenuItem* enabledItem = nullptr;
    platform::ui::MenuItem* loginItem = nullptr;
    ColourFilterActivation colourActivation;
    bool startedNormally = false;
    platform::ui::MenuItem* appEnabledItem = nullptr;
    platform::ui::MenuItem* appLoginItem = nullptr;
    std::map<CaptureCPUMode, platform::ui::MenuItem*> cpuModeMenuItems;
    CaptureFailureIncident captureIncident;
    std::shared_ptr<CaptureRouteDiagnosis> routeDiagnosis;
    std::unique_ptr<AutomaticCaptureRouteRepair> automaticRouteRepair;
    std::optional<DisplayInfo> routeDiagnosisTarget;
    std::optional<std::vector<DisplayInfo>> routeTopologySnapshot;
    double routeTopologyStableSince = 0;
    SettledCaptureRetry settledCaptureRetry;
    // The Sidecar reconnection, for the life of the process.
    std::shared_ptr<SidecarReconnect> sidecarReconnect;
    bool reloadSidecarError = false;
    bool captureFailureAlertVisible = false;
    platform::ui::MenuItem* captureStatusItem = nullptr;
    std::vector<UnavailableFilter> unavailableFilters;
    bool conflictAlertVisible = false;
    bool safetyPauseShown = false;
    bool replacementLaunching = false;
    platform::ui::MenuItem* overviewPauseItem = nullptr;
    bool shutdownRequested = false;
    CrossedSourceWatch crossedSources;
    bool launchSetupFinished = false;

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

    // ---- Restoration and change presentation (AppDelegateRestoration.cpp) --------------------
    // A change the program did not ask for (a reconnection, an automatic
    // change): captures stay held and the notices cover every display.
    void beginReconnectPresentation();
    // The capture hold of a change that begins, then (after the capture
    // stops, at most 4 s) the window positions, then `continuation`. A gone
    // delegate or a stale generation runs `continuation` at once.
    static void holdCaptureThenContinue(const std::weak_ptr<AppDelegate*>& delegate, std::int64_t generation,
                                        std::function<void()> continuation, bool holdAll,
                                        const std::optional<std::string>& displayKey);
    // The scaling controller's topology hook: a change began, or settled.
    void displayTopologyChanged(bool began);
    // One readiness poll of a settled event: true once displays, windows,
    // wallpapers and filters have stayed settled for 1.2 s.
    static bool presentationSettled(const std::weak_ptr<AppDelegate*>& delegate, std::int64_t generation,
                                    SettleRecord& record, const std::function<bool(const std::string&)>& displaySettled);
    // True when the display's filter needs no more waiting.
    bool displayFilterSettled(const std::string& key) const;
    static void followWallpaperAfterResolution(const std::weak_ptr<AppDelegate*>& delegate, std::int64_t generation);
    // The end of a setup presentation: the notice, the folder tint, the
    // "startup.settled" event and the wallpaper housekeeping.
    static void finishSetupPresentation(const std::weak_ptr<AppDelegate*>& delegate, std::int64_t generation);
    StartupWorkload startupWorkloadInputs() const;
    // `reports`: the overlay status report's "sessionsByDisplay".
    RestorationStage currentRestorationStage(const SessionStatuses& reports) const;
    bool displayAwaitsFilter(const DisplayInfo& display, const SessionStatuses& reports) const;
    // The explicit Reload's Sidecar reconnection completed.
    void reloadSidecarConnected(bool success);
    void reloadContinue();
    // Refreshes, starts the scaling and applies the settings once the Reload
    // has (or has not) reconnected the iPad.
    void restoreAfterReload();
    // The restoration's side of a display refresh, after the list was rebuilt.
    void presentRefreshedDisplays(bool connectionChanged);
    // The setup recall's phase (0 without one).
    int setupRecallPhase() const;

    // ---- Capture engine --------------------------------------------------------------------------
    bool canRunRouteDiagnosis() const;
    std::string routeTopology() const;
    bool beginRouteDiagnosis(const DisplayInfo& display);
    void routeDiagnosisFinished(const CaptureRouteDiagnosis::Result& result, const DisplayInfo& display,
                                const std::string& topology, const std::string& description);
    void cancelRouteDiagnosis();
    bool requestRouteRestart(const std::string& topology);
    void processCaptureFailures();
    void showFilterUnavailableAlert();
    void showFilterUnavailableAlert(const UnavailableFilter& filter);
    void filterUnavailableAlertEnded(int response, const UnavailableFilter& filter);
    // Whether the light repair of a wrong capture route applies now.
    bool lightRepairEligible() const;
    // A modal alert, panel or window runs now.
    bool modalUp() const;
    // The capture-failure menu item's action.
    void showCaptureFailure() { showFilterUnavailableAlert(); }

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

    // ---- Status item and menus ------------------------------------------------------------------
    void buildStatusItem();
    void buildMainMenu();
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

    // ---- Termination -----------------------------------------------------------------------------------
    bool beginShutdownDisplayRestore();

    // ---- For other subsystems and tests -----------------------------------------------------------------
    platform::System& system() const { return system_; }
    const ShellServices& services() const { return services_; }
    std::weak_ptr<AppDelegate*> weakSelf() const { return self_; }
    const std::vector<std::string>& arguments() const { return services_.arguments; }
    // The CPU-mode settings handed in, else the shared ones.
    CaptureCPUSettings& cpu() const;
    std::shared_ptr<platform::Timer> performanceReportTimer;

private:
    std::unique_ptr<DisplayColourSettings> makeColourSettings();
    // The controls window's hooks: the delegate's state and its answers to the panel's edits.
    ControlsWindowOwner makeControlsOwner();
    void launchSequence();
    void waitForPrecedingInstance();
    bool runLaunchGate();
    void registerObservers();
    void loadColourSettings();
    void migrateIdentities();
    void startPermissionFlow();
    void installDisplayHooks();
    // One edit of the selected display's adjustment: stored by the colour state, then applied.
    void commitEdit(const std::function<void(DisplayAdjustment&)>& change);
    void applyPass(bool wholeDisplayList);
    // The overlay sessions brought in line with the settings, reduced once for the CPU mode.
    void applyOverlays();
    // The hardware gamma route over `colours` (already reduced); `amount` is
    // the fade-in of displays without a session of their own.
    void applyGammaRoute(const std::vector<DisplayColour>& colours, bool enabled, double amount);
    void updateDisplayPanels();
    // The open controls window's refill from the display list and settings.
    void refreshControls();
    void shutdownFolderStep();
    void shutdownSidecarStep();
    void shutdownPortraitStep();
    void shutdownDisplayStep();
    void advanceRestorationCountdown(const SessionStatuses& reports);
    void startReadinessPoll(std::int64_t generation);
    bool wallpaperFollowerBusy() const;
    bool displayFilterSettled(const std::string& key, const SessionStatuses& reports) const;
    bool sessionAwaitsSetupRecall() const;
    void finishShutdown();
    void restoreWallpaperOriginals();
    void replyToTermination();
    void stopDisplayMonitoring();
    void haltCaptureAndRestoreTables();

    platform::System& system_;
    ShellServices services_;
    std::shared_ptr<AppDelegate*> self_;
    std::vector<platform::ObserverToken> observers_;
    bool installedSpaceBezels_ = false;
    std::shared_ptr<platform::Timer> precedingWait_;
    double precedingWaitBegan_ = 0;
    bool precedingWaitLogged_ = false;
    bool finishedLaunching_ = false;
    bool terminationReplied_ = false;
    // The last readiness poll revealed without every filter back.
    bool filtersGaveUp_ = false;
};

}  // namespace vistrel
