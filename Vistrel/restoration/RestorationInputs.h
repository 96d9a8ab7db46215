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
#include "Vistrel/colour/ColourModel.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "Vistrel/restoration/RestorationStage.h"
#include "Vistrel/restoration/StartupWorkload.h"
#include "platform/core/JsonFwd.h"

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

// One session report's "session" -> flag, false when missing or mistyped.
bool sessionFlag(const platform::json::Json& report, const char* name);
bool sessionReportsMissionControl(const platform::json::Json& report);

// Filters are on, the display's effective adjustment needs them, and its
// report is missing or neither paused nor ready to reveal. `reports` is the
// "sessionsByDisplay" map (display key -> report).
bool displayAwaitsFilter(const DisplayInfo& display, const platform::json::Json& reports, bool filtersEnabled,
                         const DisplayAdjustment& effective);

// The display's filter needs no more waiting: filters are off, its effective
// adjustment needs none, its recovery is paused, or its session is ready to
// reveal (a display without a report still waits). The iPad of the portrait
// mode counts as settled exactly while the portrait controller is idle:
// `portraitIdle` is set for that display only.
bool displayFilterSettled(const std::string& key, const platform::json::Json& reports, bool filtersEnabled,
                          const DisplayAdjustment& effective, std::optional<bool> portraitIdle = std::nullopt);

// Some session report has its recovery paused or a failure message: the
// presentation's outcome is reported with its filters not ok.
bool sessionsReportFailure(const platform::json::Json& reports);

// The "sessionsByDisplay" member of an overlay status report; an empty
// object when missing or of another shape.
platform::json::Json sessionsByDisplay(const platform::json::Json& statusReport);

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
bool desktopOverviewWaiting(const StageState& state, bool startupCaptureHeld, const platform::json::Json& reports);

}  // namespace vistrel
