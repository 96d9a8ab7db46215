#pragma once
// What the restoration estimate is fed from the live display state: the
// workload still to do, the stage the restoration is in, and whether a
// display's colour filter still has to come back. Pure functions of their
// inputs, so the application delegate only gathers its state. Main thread.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/capture/SessionStatus.h"
#include "Vistrel/colour/ColourModel.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "Vistrel/restoration/RestorationStage.h"
#include "Vistrel/restoration/StartupWorkload.h"

namespace platform {
class Defaults;
}

namespace vistrel {

struct WorkloadState {
    std::vector<DisplayInfo> displays;
    CaptureCPUMode cpuMode = CaptureCPUMode::normal;
    bool filtersEnabled = false;  // the overlay controller is enabled
    BoostSettings settings;
    bool wallpaperSelection = false;  // the unified wallpaper follower holds an applied selection
};

// The work still to do for the displays: saved sizes not yet in effect (from
// "nativeHiDPIOnlyDisplaySizes" under veryLowCPU, else "enhancedDisplaySizes"),
// the filters that must come back, the wallpaper, the remembered layout
// ("rememberedDisplaySetups" data) and the refresh cap (medium).
StartupWorkload startupWorkloadInputs(const WorkloadState& state, const platform::Defaults& appDefaults);

// The adjustment a display renders under the CPU mode.
DisplayAdjustment effectiveAdjustment(const DisplayAdjustment& adjustment, CaptureCPUMode mode);

// The adjustment needs a captured picture or a retro filter.
bool adjustmentNeedsFilter(const DisplayAdjustment& effective);

// Filters are on, the display's effective adjustment needs them, and its
// session is missing or neither paused nor ready to reveal.
bool displayAwaitsFilter(const DisplayInfo& display, const SessionStatuses& sessions, bool filtersEnabled,
                         const DisplayAdjustment& effective);

// The display's filter needs no more waiting: filters are off, its effective
// adjustment needs none, its recovery is paused, or its session is ready to
// reveal (a display without a session still waits). The iPad of the portrait
// mode counts as settled exactly while the portrait controller is idle:
// `portraitIdle` is set for that display only.
bool displayFilterSettled(const std::string& key, const SessionStatuses& sessions, bool filtersEnabled,
                          const DisplayAdjustment& effective, std::optional<bool> portraitIdle = std::nullopt);

// Some session has its recovery paused or a failure message: the
// presentation's outcome is reported with its filters not ok.
bool sessionsReportFailure(const SessionStatuses& sessions);

struct StageState {
    bool sidecarStartupPending = false;
    bool transitionSettingUp = false;  // the transition display's session has a launched, unready worker
    bool arranging = false;
    int recallPhase = 0;
    bool reconnectingCaptureSources = false;
    bool hasTransitionKey = false;
    bool connectionRecovery = false;
    bool setupDiscovery = false;
    bool pendingResolutionWork = false;
    bool sessionAwaitsRecall = false;
    bool wallpaperBusy = false;  // cancellation token, open transaction or prepared wallpaper
    bool displayAwaitsFilter = false;
};

RestorationStage currentRestorationStage(const StageState& state);

// The desktop overview holds the countdown: nothing else is moving and some
// session reports Mission Control.
bool desktopOverviewWaiting(const StageState& state, bool startupCaptureHeld, const SessionStatuses& sessions);

}  // namespace vistrel
