// The repair of failed captures: the gate of the diagnosis, the route
// diagnosis and its decision, the restart repair, and the failure
// processing with its alert. The rules live in Vistrel/capture.
#include "Vistrel/shell/CaptureRepair.h"

#include <algorithm>
#include <string>

#include "Vistrel/capture/AutomaticCaptureRouteRepair.h"
#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/capture/OverlayController.h"
#include "Vistrel/colour/CurvePoints.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/DisplayInventory.h"
#include "Vistrel/scaling/DisplayScalingController.h"
#include "Vistrel/shell/AppAlerts.h"
#include "Vistrel/shell/ShellServices.h"
#include "Vistrel/shell/StatusMenus.h"
#include "platform/core/Clock.h"
#include "platform/core/Defaults.h"
#include "platform/core/Json.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"

namespace vistrel {
namespace {

// Watches display captures that fail and takes the mildest repair that fits. Each monitor tick
// first settles whether a running route diagnosis may go on; if none does, processFailures
// rebuilds the list of unavailable filters and tries, in order, a diagnosis, a light repair
// through the scaling engine and an alert, with at most one of them started per pass. A diagnosis
// ends asynchronously in diagnosisFinished, which clears the failure, asks for a restart or just
// applies the settings again. The gate canRunDiagnosis is asked both before a diagnosis and after
// it, because the state may change in between.
constexpr platform::Seconds kTopologySettle{3.0};

bool fullMode(CaptureCPUMode mode) { return mode == CaptureCPUMode::normal || mode == CaptureCPUMode::medium; }

// Colour shifts, saturation, a retro filter or a curve of its own.
bool needsFilter(const DisplayAdjustment& adjustment) {
    // The curve is normalised before the comparison, so points that reduce to the default curve do
    // not count as a filter.
    return adjustment.hasColourShifts() || adjustment.saturationIndex != 0 || adjustment.retro.filter != RetroFilter::off ||
           normalizedCurvePoints(adjustment.curvePoints) != defaultCurvePoints();
}

// The scaling engine is changing, closing or about to change a display.
bool scalingBusy(const DisplayScalingController* scaling) {
    // Without a scaling engine nothing can be busy, so a null pointer gives false.
    return scaling && (scaling->isClosing() || scaling->isChangingDisplays() || !scaling->canBeginChange() ||
                       scaling->hasPendingResolutionWork());
}

}  // namespace

// The diagnosis is shared so that the probe's callback can hold it weakly, and self_ gives
// callbacks a handle whose lifetime ends with this object. The stability clock starts here, and
// the first tick that is not stopping starts it again because no snapshot exists yet.
CaptureRepair::CaptureRepair(platform::System& system, platform::Defaults& defaults, const ShellServices& services,
                             CaptureCPUSettings& cpu, OverlayController& overlays, StatusMenus& menus,
                             const std::vector<DisplayInfo>& displays, const BoostSettings& settings, Host host)
    : system_(system), defaults_(defaults), services_(services), cpu_(cpu), overlays_(overlays), menus_(menus),
      displays_(displays), settings_(settings), host_(std::move(host)),
      diagnosis_(std::make_shared<CaptureRouteDiagnosis>(system)),
      automatic_(std::make_unique<AutomaticCaptureRouteRepair>(defaults, system.clock())),
      topologyStableSince_(system.clock().hostReading()), self_(std::make_shared<CaptureRepair*>(this)) {}

// Dropping the lasting strong reference makes the weak locks in the diagnosis and alert callbacks
// fail, so a late callback does nothing instead of reaching a destroyed object.
CaptureRepair::~CaptureRepair() { self_.reset(); }

void CaptureRepair::monitorTick(bool stopping) {
    platform::assertMainThread(system_.mainRunLoop());
    bool diagnosisContinues = false;
    if (stopping) {
        cancelDiagnosis();
    } else {
        // The comparison takes whole display records in list order, so it can notice changes that
        // routeTopology, made of sorted keys alone, does not show. Any change restarts the
        // settling time and ends a running diagnosis.
        if (!topologySnapshot_ || *topologySnapshot_ != displays_) {
            topologySnapshot_ = displays_;
            topologyStableSince_ = system_.clock().hostReading();
            cancelDiagnosis();
        }
        const bool canRun = canRunDiagnosis();
        // Health is recorded as bad here because processFailures, which records it otherwise, may
        // return before it gets that far.
        if (!canRun) automatic_->recordHealth(routeTopology(), false);
        if (diagnosis_->busy) {
            const bool targetListed =
                !diagnosisTarget_ || std::find(displays_.begin(), displays_.end(), *diagnosisTarget_) != displays_.end();
            // A diagnosis goes on only while the gate is open and its target is still listed
            // unchanged; a missing target counts as listed.
            if (canRun && targetListed) diagnosisContinues = true;
            else cancelDiagnosis();
        }
    }
    // While a diagnosis goes on, the failure pass is skipped, so the menu title set at its start
    // stays and no alert or second repair competes with it. A stopping tick still comes through
    // here.
    if (!diagnosisContinues) processFailures();
}

bool CaptureRepair::diagnosisBusy() const { return diagnosis_->busy; }

bool CaptureRepair::repairMayStart() const {
    platform::assertMainThread(system_.mainRunLoop());
    if (scalingBusy(services_.scaling)) return false;
    const auto& n = services_.capture;
    // A hook that is not set counts as idle, and so do the other optional capture hooks in this
    // file.
    if (n.setupRecallPhase && n.setupRecallPhase() != 0) return false;
    if (overlays_.isReloading || diagnosis_->busy) return false;
    return !(n.sidecarAddBusy && n.sidecarAddBusy());
}

void CaptureRepair::forgetUnavailable() { unavailableFilters_.clear(); }

bool CaptureRepair::unavailable(const std::string& displayKey) const {
    return std::any_of(unavailableFilters_.begin(), unavailableFilters_.end(),
                       [&](const UnavailableFilter& filter) { return filter.key == displayKey; });
}

// With no restart attempt on record, the time reads 0.0, the topology is empty and the recovery is
// false. The 900 is written out here, not read from the repair.
platform::json::Json CaptureRepair::diagnosticStatus() const {
    const auto& repair = *automatic_;
    return platform::json::Json{{"lastDiagnosis", repair.lastResult()},
                                {"attemptedRoutes", repair.attempted.size()},
                                {"lastRestartAt", repair.attempt ? platform::secondsOf(repair.attempt->time) : 0.0},
                                {"lastRestartTopology", repair.attempt ? repair.attempt->topology : ""},
                                {"sustainedRecovery", repair.attempt && repair.attempt->recovered},
                                {"minimumRestartInterval", 900},
                                {"diagnosis", diagnosis_->busy}};
}

// A running diagnosis is deliberately not a reason for false: monitorTick asks this gate whether
// that diagnosis may continue, and beginDiagnosis checks for a busy one itself.
bool CaptureRepair::canRunDiagnosis() const {
    platform::assertMainThread(system_.mainRunLoop());
    if (!host_.diagnosisAllowed()) return false;
    if (!overlays_.isEnabled || !fullMode(cpu_.mode()) || host_.startupHeld()) return false;
    if (failureAlertVisible_ || host_.modalUp()) return false;
    if (services_.controls && services_.controls->hasSheet()) return false;
    if (overlays_.isReloading || scalingBusy(services_.scaling)) return false;
    const auto& n = services_.capture;
    if (n.setupRecallPhase && n.setupRecallPhase() != 0) return false;
    if ((n.sidecarReconnectBusy && n.sidecarReconnectBusy()) || (n.sidecarAddBusy && n.sidecarAddBusy())) return false;
    if (overlays_.preparedPreviewKey || overlays_.previewDisplayKey) return false;
    return !(n.desktopOverviewActive && n.desktopOverviewActive());
}

// Sorting makes the text independent of list order: displays with keys B and A give "A|B" either
// way round. An empty list gives an empty text.
std::string CaptureRepair::routeTopology() const {
    platform::assertMainThread(system_.mainRunLoop());
    std::vector<std::string> keys;
    for (const auto& display : displays_) keys.push_back(display.key);
    std::sort(keys.begin(), keys.end());
    std::string text;
    for (const auto& key : keys) text += (text.empty() ? "" : "|") + key;
    return text;
}

bool CaptureRepair::beginDiagnosis(const DisplayInfo& display) {
    platform::assertMainThread(system_.mainRunLoop());
    if (!canRunDiagnosis()) return false;
    // For example, a list that last changed 2.9 s ago is refused, while one unchanged for exactly
    // 3 s passes.
    if (system_.clock().hostReading() - topologyStableSince_ < kTopologySettle) return false;
    // A running diagnosis keeps its target and hold.
    if (diagnosis_->busy) return false;
    const std::string topology = routeTopology();
    auto* services = system_.find<platform::DisplayServices>();
    const std::string description = services ? display.logDescription(*services) : display.key;
    // The insert both checks and records the attempt. It comes after the other refusals, so being
    // turned away by the gate, the settling time or a busy diagnosis does not use up this
    // display's attempt.
    if (!automatic_->attempted.insert(description).second) return false;
    diagnosisTarget_ = display;
    overlays_.holdForRouteDiagnosis(display.key);
    appLog("independent capture route diagnosis began display=" + display.key);
    std::weak_ptr<CaptureRepair*> weak = self_;
    // The topology and description are captured by value as they stand now, so that
    // diagnosisFinished can compare them with the state at the end. The diagnosis begins before
    // the probe because the probe's result must carry this generation.
    const std::int64_t generation = diagnosis_->begin([weak, display, topology, description](const CaptureRouteDiagnosis::Result& r) {
        if (auto self = weak.lock()) (*self)->diagnosisFinished(r, display, topology, description);
    });
    std::weak_ptr<CaptureRouteDiagnosis> diagnosis = diagnosis_;
    auto cleanup = startRouteProbe(system_, display, [diagnosis, generation](const CaptureRouteDiagnosis::Result& r) {
        if (auto d = diagnosis.lock()) d->finish(r, generation);
    });
    diagnosis_->adoptCleanup(generation, std::move(cleanup));
    return true;
}

void CaptureRepair::cancelDiagnosis() {
    platform::assertMainThread(system_.mainRunLoop());
    // Cancelling goes through the same finish call as a probe result, with the current generation.
    if (diagnosis_->busy) diagnosis_->finish(CaptureRouteDiagnosis::Result::cancelled(), diagnosis_->generation);
}

void CaptureRepair::diagnosisFinished(const CaptureRouteDiagnosis::Result& result, const DisplayInfo& display,
                                      const std::string& topology, const std::string& description) {
    platform::assertMainThread(system_.mainRunLoop());
    using Kind = CaptureRouteDiagnosis::Result::Kind;
    diagnosisTarget_.reset();
    // The hold is released before any branch below applies the settings, so that pass no longer
    // finds this display held for the diagnosis.
    overlays_.routeDiagnosisHeld.erase(display.key);
    auto* services = system_.find<platform::DisplayServices>();
    const bool listed = std::find(displays_.begin(), displays_.end(), display) != displays_.end();
    const DisplayAdjustment adjustment = settings_.adjustmentForDisplayKey(display.key);
    // The result counts only if the gate is still open, the display set, record and description
    // are the same as at the start, and the display still has a use for capture. Otherwise it
    // describes a situation that has passed.
    const bool current = canRunDiagnosis() && topology == routeTopology() && listed &&
                         (services ? display.logDescription(*services) : display.key) == description &&
                         (adjustment.needsCapture() || adjustment.retro.filter != RetroFilter::off);
    automatic_->lastResult() = {{"displayKey", display.key}, {"result", result.text()}, {"at", system_.clock().now()}};
    appLog("independent capture route diagnosis display=" + display.key + " result=" + result.text() +
           " current=" + (current ? "true" : "false"));
    if (!current || result.kind == Kind::cancelled) {
        // Forgetting the attempt lets this display be diagnosed again later. After a result that
        // counts, the entry stays and beginDiagnosis refuses the same description.
        automatic_->attempted.erase(description);
        host_.applySettings();  // nothing while shutting down
        return;
    }
    if (result.kind == Kind::verified && result.region == 64 && result.display == 64) {
        // The capture side's set of wrongly routed displays forgets the key here.
        overlays_.clearFailureAndStop(display.key);
        host_.applySettings();
        return;
    }
    // A verified result with region 64 and display 64 has already returned above, so verified here
    // means the display value differs. Region 64 with display 0 is a wrong route; region 0 is not,
    // whatever the display value.
    const bool wrongRoute = (result.kind == Kind::verified || result.kind == Kind::displaySnapshotTimedOut) && result.region == 64;
    // If the restart is refused, the result falls through to a plain pass of the settings.
    if (wrongRoute && requestRouteRestart(topology)) return;
    host_.applySettings();
}

bool CaptureRepair::requestRouteRestart(const std::string& topology) {
    platform::assertMainThread(system_.mainRunLoop());
    // The claim comes before any visible change, so a refused restart leaves the menu and the
    // controls as they were.
    if (!automatic_->claimRestart(topology)) return false;
    menus_.setCaptureFailureTitle("Repairing display filters…");
    if (services_.controls && services_.controls->exists()) services_.controls->setReloadState(false, true, [] {});
    appLog("independent region nonce verified but display-ID path failed; restarting Vistrel normally once; Duet and "
           "Sidecar remain connected");
    if (host_.relaunch) host_.relaunch(services_.bundlePath);
    return true;
}

bool CaptureRepair::lightRepairEligible() const {
    platform::assertMainThread(system_.mainRunLoop());
    return services_.scaling && services_.scaling->isOnlyScaledVirtualDisplayOnline();
}

void CaptureRepair::processFailures() {
    platform::assertMainThread(system_.mainRunLoop());
    const DisplayScalingController* scaling = services_.scaling;
    const auto& n = services_.capture;
    // The scaling conditions are spelled out rather than taken from scalingBusy, because an engine
    // that is closing does not by itself stop this pass.
    const bool runs = fullMode(cpu_.mode()) && overlays_.isEnabled && !host_.startupHeld() &&
                      !(scaling && (scaling->isChangingDisplays() || !scaling->canBeginChange() ||
                                    scaling->hasPendingResolutionWork())) &&
                      !(n.setupRecallPhase && n.setupRecallPhase() != 0);
    // This object lives until the function returns, so its scope spans the menu changes on every
    // path below.
    const StatusMenus::Change shown(menus_);
    if (!runs) {
        // The list is emptied, but the incident is left alone, so a pause does not by itself count
        // as a recovery or a new failure.
        unavailableFilters_.clear();
        menus_.setCaptureFailureShown(false);
        // Switched off or paused, the menu refresh's help says so and stays.
        if (host_.filtersRun()) menus_.setHelp("Vistrel");
        return;
    }
    // One reading of the sessions serves the whole pass, so the list, the repairs and the alert
    // judge the same state.
    const SessionStatuses sessions = overlays_.status();
    const auto portrait = n.portraitTargetID ? n.portraitTargetID() : std::nullopt;
    std::vector<DisplayInfo> needing;
    // The portrait target is left out, so it neither counts as unavailable nor holds back the
    // verified state of the others.
    for (const auto& display : displays_)
        if (!(portrait && display.id == *portrait) && needsFilter(settings_.adjustmentForDisplayKey(display.key)))
            needing.push_back(display);
    // The check for an empty list is needed because all_of is true for no elements, and no display
    // needing a filter is not proof that capture works.
    const bool allVerified = !needing.empty() && std::all_of(needing.begin(), needing.end(), [&](const DisplayInfo& d) {
        return isSessionVerified(d, sessions);
    });
    automatic_->recordHealth(routeTopology(), allVerified && canRunDiagnosis());
    std::set<std::string> keys;
    for (const auto& display : displays_) keys.insert(display.key);
    // The incident is brought up to date before its repaired and notified sets are consulted
    // below. It receives the keys of all listed displays, not only of those that need a filter.
    incident_.update(keys, allVerified, system_.clock().hostReading());

    unavailableFilters_.clear();
    const auto names = physicalDisplayNames(defaults_);
    for (const auto& display : needing)
        if (auto filter = unavailableFilter(display, sessions, names)) unavailableFilters_.push_back(*filter);
    std::string title;
    for (const auto& filter : unavailableFilters_) title += (title.empty() ? "" : ", ") + filter.name;
    if (!title.empty()) title = "Filter unavailable: " + title;
    menus_.setCaptureFailureShown(!unavailableFilters_.empty());
    menus_.setCaptureFailureTitle(title);
    menus_.setHelp(unavailableFilters_.empty() ? "Vistrel" : title);

    auto displayOf = [this](const std::string& key) {
        return std::find_if(displays_.begin(), displays_.end(), [&](const DisplayInfo& d) { return d.key == key; });
    };
    for (const auto& filter : unavailableFilters_) {
        auto display = displayOf(filter.key);
        // A single recovery failure is left to the ordinary recovery; from the second one on, a
        // routing failure is worth a diagnosis.
        if (!filter.routing || display == displays_.end() || recoveryFailures(*display, sessions) <= 1) continue;
        if (beginDiagnosis(*display)) {
            menus_.setCaptureFailureTitle("Checking display capture…");
            return;
        }
    }
    for (const auto& filter : unavailableFilters_) {
        // A display already repaired in this incident is passed over, so a light repair that did
        // not help gives way to the alert.
        if (!filter.routing || incident_.repaired.count(filter.key) || !lightRepairEligible()) continue;
        DisplayScalingController* controller = services_.scaling;
        if (controller->repairCaptureRouting(filter.key, [controller] { return controller->isOnlyScaledVirtualDisplayOnline(); })) {
            // Noted only once the engine has accepted the repair, so a refusal leaves the display
            // eligible on the next tick.
            incident_.noteRepaired(filter.key);
            menus_.setCaptureFailureTitle("Repairing display filters…");
            return;
        }
    }
    for (const auto& filter : unavailableFilters_) {
        auto display = displayOf(filter.key);
        // One routing failure that is still young, or has no session yet, holds back the alert for
        // every filter in the list, including those with another cause.
        if (filter.routing && (display == displays_.end() || !hasSessionEntry(*display, sessions) ||
                               recoveryFailures(*display, sessions) <= 1))
            return;
    }
    // These checks stand before the insert into notified, so an alert that has to wait is not
    // marked as shown and comes on a later tick.
    if (failureAlertVisible_ || host_.alertsHeld()) return;
    if (host_.modalUp()) return;
    if (services_.controls && services_.controls->hasSheet()) return;
    // The first filter not yet alerted in this incident, so that a second
    // display is told while the first stays unavailable.
    for (const auto& filter : unavailableFilters_)
        if (incident_.notified.insert(filter.key).second) {
            showFailureAlert(filter);
            return;
        }
}

// This path neither reads nor changes the notified set, so the alert can be opened again after it
// was shown automatically.
void CaptureRepair::showFailureAlert() {
    platform::assertMainThread(system_.mainRunLoop());
    if (!unavailableFilters_.empty()) showFailureAlert(unavailableFilters_.front());
}

void CaptureRepair::showFailureAlert(const UnavailableFilter& filter) {
    platform::assertMainThread(system_.mainRunLoop());
    if (failureAlertVisible_ || host_.modalUp() || unavailableFilters_.empty()) return;
    if (!services_.controls) return;
    if (!services_.controls->exists() || !services_.controls->window() || !services_.controls->window()->isVisible())
        host_.showControls();
    // Checked after showControls, since only now is it known whether there is a window to carry
    // the sheet.
    if (services_.controls->hasSheet() || !services_.controls->window()) return;
    platform::ui::Alert alert = makeFilterUnavailableAlert(filter.name, filter.routing);
    // While set, this blocks a second alert and closes the diagnosis gate, until failureAlertEnded
    // clears it.
    failureAlertVisible_ = true;
    std::weak_ptr<CaptureRepair*> weak = self_;
    // The filter is copied into the callback because the list it came from is rebuilt by later
    // ticks while the sheet is open.
    alert.beginSheetModal(*services_.controls->window(), [weak, filter](int response) {
        if (auto self = weak.lock()) (*self)->failureAlertEnded(response, filter);
    });
}

void CaptureRepair::failureAlertEnded(int response, const UnavailableFilter& filter) {
    platform::assertMainThread(system_.mainRunLoop());
    failureAlertVisible_ = false;
    if (response != platform::ui::kAlertSecondButtonReturn) return;
    // The sessions are read afresh, since capture may have recovered while the alert was up; a
    // verified session is then left running rather than stopped for nothing.
    const SessionStatuses sessions = overlays_.status();
    if (const auto it = sessions.find(filter.key); it != sessions.end()) {
        const SessionStatus& entry = it->second;
        if (entry.failureMessage.empty() && entry.capture && entry.capture->confirmsPresentation()) {
            appLog("manual filter retry unnecessary; automatic recovery already verified display=" + filter.key);
            return;
        }
        // A retry the user asked for does not consult the repaired set, so it may repeat a light
        // repair within the same incident.
        if (entry.routingFailure && lightRepairEligible()) {
            DisplayScalingController* controller = services_.scaling;
            if (controller->repairCaptureRouting(filter.key, [controller] { return controller->isOnlyScaledVirtualDisplayOnline(); }))
                return;
        }
    }
    // Reached when there is no session entry, the failure is not a routing one or the light repair
    // was not taken: the failure is cleared and the settings pass follows.
    overlays_.clearFailureAndStop(filter.key);
    host_.applySettings();
}

}  // namespace vistrel
