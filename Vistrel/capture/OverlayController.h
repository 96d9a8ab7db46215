#pragma once
// The single owner of every display's filter session: one session per
// display key that wants a filter plus the display-less gamma-only session
// whose bypass fade the hardware-gamma route follows; the holds other
// sequences place on capture; the merged bypass amount; status reports.
// Main thread only; the sessions' callbacks hold the controller weakly.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Vistrel/capture/OverlayCapture.h"
#include "Vistrel/colour/ColourModel.h"
#include "Vistrel/colour/DisplayColour.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "platform/core/Duration.h"
#include "platform/core/JsonFwd.h"

namespace platform {
class System;
}

namespace vistrel {

class CaptureCPUSettings;
class SingleDisplayOverlayController;

// What the controller reaches in neighbouring subsystems; the shell binds
// them, tests fake them. Unset members do nothing.
struct OverlayNeighbours {
    // Closes every recovery fade window.
    std::function<void()> closeRecoveryFades;
    // The display the iPad portrait mode drives, if any.
    std::function<std::optional<std::uint32_t>()> portraitTargetID;
    // Puts the remembered fullscreen-Space frame choices into the displays' adjustments.
    std::function<void(std::vector<DisplayColour>&)> applyBezelChoices;
    // The retro settings as rendered for the system appearance.
    std::function<RetroSettings(const RetroSettings&)> effectiveRetro;
};

class OverlayController : public std::enable_shared_from_this<OverlayController> {
public:
    // Sessions made later get `makeCapture` and the system's wall clock.
    static std::shared_ptr<OverlayController> make(platform::System& system, CaptureCPUSettings& cpu,
                                                   OverlayCaptureFactory makeCapture, OverlayNeighbours neighbours = {});
    OverlayController(platform::System& system, CaptureCPUSettings& cpu, OverlayCaptureFactory makeCapture,
                      OverlayNeighbours neighbours);
    ~OverlayController();
    OverlayController(const OverlayController&) = delete;
    OverlayController& operator=(const OverlayController&) = delete;

    std::optional<std::pair<std::string, RetroSettings>> framePreview;
    bool startupHeld = false;
    std::optional<std::string> preparedPreviewKey;
    std::optional<std::string> previewDisplayKey;
    double previewScale = 1.0;
    bool isEnabled = true;
    bool isReloading = false;
    bool sidecarRepairHeld = false;
    std::int64_t reloadGeneration = 0;
    std::function<void(double)> onBypassAmount;
    std::map<std::string, std::shared_ptr<SingleDisplayOverlayController>> sessions;
    std::set<std::string> routeDiagnosisHeld;
    std::set<std::string> resolutionSuspended;
    bool allResolutionsSuspended = false;
    std::shared_ptr<SingleDisplayOverlayController> gammaOnly;
    OverlayCaptureFactory makeCapture;
    std::function<platform::WallTime()> now;  // the retry budget's clock
    // Runs a step once every pending capture stop has finished (or after the limit).
    std::function<void(std::function<void()>)> drainCapture;
    std::optional<std::string> selectedKey;
    OverlayNeighbours neighbours;

    // Decides which displays get a session and brings each in line. `colours`
    // are already reduced for the CPU mode (CaptureCPUSettings::reducedColours);
    // `selected` is the controls' selected display, for the status summary.
    void apply(const std::vector<DisplayColour>& colours, const std::optional<std::string>& selected);
    void stopAllSessions();
    // Clears and stops the failed, inactive sessions not under diagnosis; their keys.
    std::vector<std::string> retryFailedSessions();
    platform::json::Json statusSummary(const platform::json::Json& sessionReports) const;
    std::map<std::string, double> bypassAmounts() const;
    std::map<std::string, double> overviewAmounts() const;

    void holdForRouteDiagnosis(const std::string& displayKey);
    // Every session's status, for callers; the JSON reports below are for reports only.
    SessionStatuses status() const;
    platform::json::Json statusReport() const;
    void clearFailureAndStop(const std::string& displayKey);
    void holdAllCaptures();
    void haltAllSessions();
    void stopSessions(std::uint32_t displayID);
    // As statusReport(), each active session with its capture's performance summary.
    platform::json::Json detailedStatusReport() const;

private:
    std::function<void(double)> mergeCallback();
    void merge();
    std::shared_ptr<SingleDisplayOverlayController> makeSession();

    platform::System& system_;
    CaptureCPUSettings& cpu_;
};

}  // namespace vistrel
