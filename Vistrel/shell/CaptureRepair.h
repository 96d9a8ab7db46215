#pragma once
// The shell's repair of failed captures: the list of unavailable filters
// and the status item's word on them, the independent route diagnosis and
// its decision, the light repair, the restart repair, and the failure alert
// once per display and incident. The rules live in Vistrel/capture; this
// class holds their state between monitor ticks. Main thread only: every
// callback it hands out holds it weakly.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Vistrel/capture/CaptureFailureIncident.h"
#include "Vistrel/capture/CaptureRouteDiagnosis.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "platform/core/Duration.h"
#include "platform/core/JsonFwd.h"

namespace platform {
class Defaults;
class System;
}  // namespace platform

namespace vistrel {

class AutomaticCaptureRouteRepair;
class CaptureCPUSettings;
class OverlayController;
class StatusMenus;
struct BoostSettings;
struct ShellServices;

class CaptureRepair {
public:
    // What the repair asks of the delegate.
    struct Host {
        // The delegate's own reasons against a diagnosis are all absent: not
        // shutting down, permissions and the recovery monitor ready, the
        // colours switched on by the user, no safety pause or conflict alert,
        // no setup presentation and no relaunch under way.
        std::function<bool()> diagnosisAllowed;
        // The start-up restoration still holds every capture.
        std::function<bool()> startupHeld;
        // The colours are on and not paused for safety.
        std::function<bool()> filtersRun;
        // Another alert is up or due, or a replacement is launching: the
        // failure alert waits.
        std::function<bool()> alertsHeld;
        std::function<bool()> modalUp;
        std::function<void()> applySettings;
        std::function<void()> showControls;
        // Opens a new instance from `appURL`; this one quits once it started.
        std::function<void(const std::string& appURL)> relaunch;
    };

    // `displays` and `settings` are the delegate's and outlive this object,
    // as do the other references.
    CaptureRepair(platform::System& system, platform::Defaults& defaults, const ShellServices& services,
                  CaptureCPUSettings& cpu, OverlayController& overlays, StatusMenus& menus,
                  const std::vector<DisplayInfo>& displays, const BoostSettings& settings, Host host);
    ~CaptureRepair();
    CaptureRepair(const CaptureRepair&) = delete;
    CaptureRepair& operator=(const CaptureRepair&) = delete;

    // One tick of the display monitor: the display list's stability, a
    // diagnosis that no longer applies cancelled (every one when
    // `stopping`), then, unless a diagnosis runs on, the failures.
    void monitorTick(bool stopping);
    bool canRunDiagnosis() const;
    bool diagnosisBusy() const;
    // Nothing of the capture's own side stands against a repair (a Reload or
    // a restart): no display change, recall, capture reload or diagnosis runs.
    bool repairMayStart() const;
    // Starts a diagnosis of `display` when one may run, the display list has
    // been stable for 3 s and this display in this state was not diagnosed yet.
    bool beginDiagnosis(const DisplayInfo& display);
    void cancelDiagnosis();
    // The restart repair of `topology`, once within its budget.
    bool requestRouteRestart(const std::string& topology);
    void processFailures();
    // The failure alert of the first unavailable filter (the status menu's item).
    void showFailureAlert();
    // Forgets the unavailable filters (the colours went off or the CPU mode
    // dropped the filters); the status item is the caller's to refresh.
    void forgetUnavailable();
    bool unavailable(const std::string& displayKey) const;
    // The "automaticRouteRepair" member of the capture status diagnostics.
    platform::json::Json diagnosticStatus() const;

    // What tests read of the repair's state.
    struct TestApi {
        const CaptureRepair& repair;
        const std::vector<UnavailableFilter>& unavailableFilters() const { return repair.unavailableFilters_; }
        const CaptureFailureIncident& incident() const { return repair.incident_; }
        const std::optional<DisplayInfo>& diagnosisTarget() const { return repair.diagnosisTarget_; }
        const AutomaticCaptureRouteRepair& automatic() const { return *repair.automatic_; }
    };

private:
    std::string routeTopology() const;
    void diagnosisFinished(const CaptureRouteDiagnosis::Result& result, const DisplayInfo& display,
                           const std::string& topology, const std::string& description);
    void showFailureAlert(const UnavailableFilter& filter);
    void failureAlertEnded(int response, const UnavailableFilter& filter);
    // Whether the light repair of a wrong capture route applies now.
    bool lightRepairEligible() const;

    platform::System& system_;
    platform::Defaults& defaults_;
    const ShellServices& services_;
    CaptureCPUSettings& cpu_;
    OverlayController& overlays_;
    StatusMenus& menus_;
    const std::vector<DisplayInfo>& displays_;
    const BoostSettings& settings_;
    Host host_;
    std::shared_ptr<CaptureRouteDiagnosis> diagnosis_;
    std::unique_ptr<AutomaticCaptureRouteRepair> automatic_;
    std::optional<DisplayInfo> diagnosisTarget_;
    // The display list as last seen by the monitor, and since when it stands.
    std::optional<std::vector<DisplayInfo>> topologySnapshot_;
    platform::HostTime topologyStableSince_{};
    CaptureFailureIncident incident_;
    std::vector<UnavailableFilter> unavailableFilters_;
    bool failureAlertVisible_ = false;
    std::shared_ptr<CaptureRepair*> self_;
};

}  // namespace vistrel
