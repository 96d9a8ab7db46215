/*
 * Turns gathered display state, saved settings and session statuses into plain answers and keeps
 * nothing between calls. startupWorkloadInputs reduces each adjustment for the CPU mode itself,
 * while the filter checks expect one that has already passed through effectiveAdjustment. Where
 * several conditions hold at once, the order of the tests decides the answer.
 */
#include "Vistrel/restoration/RestorationInputs.h"

#include <algorithm>
#include <cmath>

#include "Vistrel/colour/CurvePoints.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "platform/core/Defaults.h"

namespace vistrel {
namespace {

// Saved sizes can be missing, infinite or not a number; such a value gives way to the display's
// present one.
double finiteOr(const std::optional<double>& value, double fallback) {
    return value && std::isfinite(*value) ? *value : fallback;
}

}  // namespace

DisplayAdjustment effectiveAdjustment(const DisplayAdjustment& adjustment, CaptureCPUMode mode) {
    if (mode != CaptureCPUMode::lowerCPU && mode != CaptureCPUMode::veryLowCPU) return adjustment;
    DisplayAdjustment reduced = reducedAdjustment(adjustment);
    reduced.retro = RetroSettings();
    return reduced;
}

bool adjustmentNeedsFilter(const DisplayAdjustment& effective) {
    return effective.needsCapture() || effective.retro.filter != RetroFilter::off;
}

StartupWorkload startupWorkloadInputs(const WorkloadState& state, const platform::Defaults& appDefaults) {
    StartupWorkload workload;
    const bool veryLow = state.cpuMode == CaptureCPUMode::veryLowCPU;
    const auto table = readSavedSizeMap(appDefaults, veryLow ? "nativeHiDPIOnlyDisplaySizes" : "enhancedDisplaySizes");
    for (const DisplayInfo& display : state.displays) {
        const auto it = table.find(display.key);
        if (it == table.end() || !EnhancedSizeEntry::isSet(it->second.enabled)) continue;
        const EnhancedSizeEntry& entry = it->second;
        const bool native = veryLow || EnhancedSizeEntry::isSet(entry.native);
        const double width = finiteOr(entry.width, display.frame.width());
        const double height = finiteOr(entry.height, display.frame.height());
        const double scale = EnhancedSizeEntry::isSet(entry.lowResolution) ? 1 : 2;
        // Needs an exact match of points and pixels. A saved 1920 x 1080 at scale 2 matches a
        // frame of that size with 3840 x 2160 pixels; an entry that is not native is counted even
        // when its size matches.
        if (native && width == display.frame.width() && height == display.frame.height() &&
            width * scale == display.pixelSize.width && height * scale == display.pixelSize.height)
            continue;  // already in effect
        const double megapixels = (width * scale) * (height * scale) / 1'000'000.0;
        // The value grows with the pixel count: 3840 x 2160 is 8.29 megapixels and gives about
        // 1.049, and from 34 megapixels on it stays at 1.2.
        workload.resolutions[display.key] = {native, 1 + std::min(0.2, megapixels / 170)};
    }
    workload.displayCount = static_cast<int>(state.displays.size());
    if (state.filtersEnabled) {
        for (const DisplayInfo& display : state.displays) {
            const DisplayAdjustment adjustment =
                effectiveAdjustment(state.settings.adjustmentForDisplayKey(display.key), state.cpuMode);
            // The curve is normalised before it is compared, so points that differ only in what
            // normalising removes do not count as a filter.
            if (adjustment.hasColourShifts() || adjustment.saturationIndex != 0 ||
                adjustment.retro.filter != RetroFilter::off ||
                normalizedCurvePoints(adjustment.curvePoints) != defaultCurvePoints())
                ++workload.filterCount;
        }
    }
    workload.wallpaper = state.wallpaperSelection;
    workload.layout = appDefaults.data("rememberedDisplaySetups").has_value();
    workload.refreshCap = state.cpuMode == CaptureCPUMode::medium;
    return workload;
}

bool displayAwaitsFilter(const DisplayInfo& display, const SessionStatuses& sessions, bool filtersEnabled,
                         const DisplayAdjustment& effective) {
    if (!filtersEnabled || !adjustmentNeedsFilter(effective)) return false;
    const auto it = sessions.find(display.key);
    if (it == sessions.end()) return true;
    return !it->second.recoveryPaused() && !it->second.readyToReveal();
}

bool displayFilterSettled(const std::string& key, const SessionStatuses& sessions, bool filtersEnabled,
                          const DisplayAdjustment& effective, std::optional<bool> portraitIdle) {
    // portraitIdle overrides the other tests. Without it the result is the exact opposite of
    // displayAwaitsFilter for the same display, so a change to one needs the same change in the
    // other.
    if (portraitIdle) return *portraitIdle;
    if (!filtersEnabled) return true;
    if (!adjustmentNeedsFilter(effective)) return true;
    const auto it = sessions.find(key);
    if (it == sessions.end()) return false;
    return it->second.recoveryPaused() || it->second.readyToReveal();
}

bool sessionsReportFailure(const SessionStatuses& sessions) {
    return std::any_of(sessions.begin(), sessions.end(), [](const auto& entry) {
        return entry.second.recoveryPaused() || !entry.second.failureMessage.empty();
    });
}

// The first match wins, from top to bottom: recall phase 2 with a busy wallpaper gives resolution,
// not wallpaper. Phase 0, like any number outside 1 to 5, falls through to the flags below the
// switch.
RestorationStage currentRestorationStage(const StageState& s) {
    if (s.sidecarStartupPending) return RestorationStage::discovery;
    if (s.transitionSettingUp) return RestorationStage::resolution;
    if (s.arranging) return RestorationStage::layout;
    switch (s.recallPhase) {
    case 1: return RestorationStage::discovery;
    case 2: return RestorationStage::resolution;
    case 3: return RestorationStage::layout;
    case 4:
    case 5: return RestorationStage::wallpaper;
    default: break;
    }
    if (s.reconnectingCaptureSources || s.hasTransitionKey || s.connectionRecovery || s.setupDiscovery)
        return RestorationStage::discovery;
    if (s.pendingResolutionWork || s.sessionAwaitsRecall) return RestorationStage::resolution;
    if (s.wallpaperBusy) return RestorationStage::wallpaper;
    if (s.displayAwaitsFilter) return RestorationStage::filter;
    return RestorationStage::settling;
}

bool desktopOverviewWaiting(const StageState& s, bool startupCaptureHeld, const SessionStatuses& sessions) {
    // These kinds of work outrank Mission Control: with one of them under way the result is false
    // even if a session reports it.
    if (startupCaptureHeld || s.reconnectingCaptureSources || s.hasTransitionKey || s.arranging ||
        s.connectionRecovery || s.recallPhase != 0)
        return false;
    return std::any_of(sessions.begin(), sessions.end(), [](const auto& entry) { return entry.second.missionControl(); });
}

}  // namespace vistrel
