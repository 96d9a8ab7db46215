// The capture engine's sequences of the delegate: the gates of repair and
// diagnosis, the route diagnosis and its decision, the restart repair, and
// the failure processing with its alert. The rules live in Vistrel/capture.
#include <algorithm>
#include <string>
#include <tuple>

#include "Vistrel/capture/AutomaticCaptureRouteRepair.h"
#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/capture/OverlayController.h"
#include "Vistrel/colour/CurvePoints.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/DisplayInventory.h"
#include "Vistrel/scaling/DisplayScalingController.h"
#include "Vistrel/shell/AppAlerts.h"
#include "Vistrel/shell/AppDelegate.h"
#include "Vistrel/shell/PermissionCoordinator.h"
#include "platform/core/Clock.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Menu.h"
#include "platform/ui/StatusItem.h"
#include "platform/ui/Window.h"

namespace vistrel {
namespace {

constexpr double kTopologySettle = 3.0;

// The two modes in which the filters are supervised: canRunRouteDiagnosis and
// processCaptureFailures both stand down in any other mode.
bool fullMode(CaptureCPUMode mode) { return mode == CaptureCPUMode::normal || mode == CaptureCPUMode::medium; }

// Colour shifts, saturation, a retro filter or a curve of its own.
bool needsFilter(const DisplayAdjustment& adjustment) {
    // The curve is compared after normalisation, so stored points that normalise to the default
    // curve do not count as a curve of their own.
    return adjustment.hasColourShifts() || adjustment.saturationIndex != 0 || adjustment.retro.filter != RetroFilter::off ||
           normalizedCurvePoints(adjustment.curvePoints) != defaultCurvePoints();
}

// The scaling engine is changing, closing or about to change a display.
bool scalingBusy(const DisplayScalingController* scaling) {
    // A null controller counts as idle, so the scaling gates of canRepairCapture and
    // canRunRouteDiagnosis pass when there is no scaling engine.
    return scaling && (scaling->closing || scaling->reconnectingCaptureSources || scaling->transitionKey ||
                       scaling->arranging || scaling->connectionRecoveryStarted || !scaling->canBeginChange() ||
                       scaling->hasPendingResolutionWork());
}

// What the status item shows of a failure (the button's help and the
// failure item). Set outside a menu refresh, so the window server is sent
// the item again whenever this scope changed it.
class StatusFailureShown {
public:
    // Takes the "before" picture, so an instance must be created ahead of the first edit it is
    // meant to notice. Both pointers are borrowed and must outlive the scope.
    StatusFailureShown(platform::ui::StatusItem* item, const platform::ui::MenuItem* failure)
        : item_(item), failure_(failure), before_(state()) {}
    ~StatusFailureShown() {
        // Publishing from the destructor covers every early return of the enclosing function, and
        // several edits in one pass cost one publish. An edit that ends at the starting values
        // publishes nothing.
        if (item_ && state() != before_) item_->publish();
    }
    StatusFailureShown(const StatusFailureShown&) = delete;
    StatusFailureShown& operator=(const StatusFailureShown&) = delete;

private:
    std::tuple<std::string, std::string, bool, std::string> state() const {
        if (!item_) return {};
        return {item_->button.toolTip, item_->button.accessibilityHelp, failure_ && failure_->hidden,
                failure_ ? failure_->title : std::string()};
    }
    platform::ui::StatusItem* item_;
    const platform::ui::MenuItem* failure_;
    // Must stay declared after item_ and failure_: members are initialised in declaration order,
    // and state() reads both pointers.
    std::tuple<std::string, std::string, bool, std::string> before_;
};

}  // namespace

bool AppDelegate::modalUp() const {
    platform::assertMainThread(system_.mainRunLoop());
    return platform::ui::modalSessionRuns() || platform::ui::Application::shared().modalWindow();
}

// The gate of the user's Reload. It refuses while something else is already rebuilding or
// replacing the capture: a scaling change, an overlay reload, a running diagnosis or a replacement
// launch. A hook that is not set in services_.capture counts as "not busy".
bool AppDelegate::canRepairCapture() const {
    platform::assertMainThread(system_.mainRunLoop());
    if (shutdownRequested || !permissionCoordinator->completed) return false;
    if (!services_.recovery || !services_.recovery->ready()) return false;
    if (startupCaptureHeld || replacementLaunching) return false;
    if (scalingBusy(services_.scaling)) return false;
    const auto& n = services_.capture;
    if (n.setupRecallPhase && n.setupRecallPhase() != 0) return false;
    if (overlayController->isReloading || routeDiagnosis->busy) return false;
    return !(n.sidecarAddBusy && n.sidecarAddBusy());
}

// Stricter than canRepairCapture, since the filters must be requested and running, in a full mode,
// with no alert, sheet, modal or preview up. It does not test routeDiagnosis->busy, so
// routeDiagnosisFinished can ask the same question about the run that is ending;
// beginRouteDiagnosis tests that separately.
bool AppDelegate::canRunRouteDiagnosis() const {
    platform::assertMainThread(system_.mainRunLoop());
    if (shutdownRequested || !permissionCoordinator->completed) return false;
    if (!services_.recovery || !services_.recovery->ready()) return false;
    if (!colourActivation.requestedEnabled || !overlayController->isEnabled) return false;
    if (!fullMode(cpu().mode()) || startupCaptureHeld) return false;
    if (captureFailureAlertVisible || conflictAlertVisible || safetyPauseShown) return false;
    if (modalUp()) return false;
    if (services_.controls && services_.controls->hasSheet()) return false;
    if (setupPresentationActive || replacementLaunching || overlayController->isReloading) return false;
    if (scalingBusy(services_.scaling)) return false;
    const auto& n = services_.capture;
    if (n.setupRecallPhase && n.setupRecallPhase() != 0) return false;
    if ((n.sidecarReconnectBusy && n.sidecarReconnectBusy()) || (n.sidecarAddBusy && n.sidecarAddBusy())) return false;
    if (overlayController->preparedPreviewKey || overlayController->previewDisplayKey) return false;
    return !(n.desktopOverviewActive && n.desktopOverviewActive());
}

// Builds a text that identifies the set of listed displays. Sorting makes it independent of the
// list's order: keys "B" and "A" give "A|B" either way round, and an empty list gives an empty
// text. Equal texts therefore mean that no display came or went between two moments.
std::string AppDelegate::routeTopology() const {
    platform::assertMainThread(system_.mainRunLoop());
    std::vector<std::string> keys;
    for (const auto& display : displays) keys.push_back(display.key);
    std::sort(keys.begin(), keys.end());
    std::string text;
    for (const auto& key : keys) text += (text.empty() ? "" : "|") + key;
    return text;
}

// Starts one independent probe of a display's capture and returns true only when it is under way.
// The display, topology and description are copied into the callback, so routeDiagnosisFinished
// can compare the state at the start with the state at the end.
bool AppDelegate::beginRouteDiagnosis(const DisplayInfo& display) {
    platform::assertMainThread(system_.mainRunLoop());
    if (!canRunRouteDiagnosis()) return false;
    // The displays must have been stable for the whole settling time: with a stable-since of 10.0,
    // a call at 12.5 is refused and one at 13.0 passes.
    if (system_.clock().hostTime() - routeTopologyStableSince < kTopologySettle) return false;
    // A running diagnosis keeps its target and hold.
    if (routeDiagnosis->busy) return false;
    const std::string topology = routeTopology();
    auto* services = system_.find<platform::DisplayServices>();
    const std::string description = services ? display.logDescription(*services) : display.key;
    // This has to be the last gate, because the insertion uses up the display's attempt. Placed
    // earlier, a start refused for another reason would block later ones. The description is
    // erased again only when the outcome is cancelled or out of date.
    if (!automaticRouteRepair->attempted.insert(description).second) return false;
    routeDiagnosisTarget = display;
    overlayController->holdForRouteDiagnosis(display.key);
    appLog("independent capture route diagnosis began display=" + display.key);
    // The weak pointer guards a holder of the raw delegate pointer, hence the double step
    // (*self)-> after a successful lock. Once the delegate is gone the result is dropped.
    std::weak_ptr<AppDelegate*> weak = self_;
    // The generation names this run. The probe hands it back with its result, and the cleanup is
    // adopted under the same number, so neither can be taken for those of a later diagnosis.
    const std::int64_t generation = routeDiagnosis->begin([weak, display, topology, description](const CaptureRouteDiagnosis::Result& r) {
        if (auto self = weak.lock()) (*self)->routeDiagnosisFinished(r, display, topology, description);
    });
    std::weak_ptr<CaptureRouteDiagnosis> diagnosis = routeDiagnosis;
    auto cleanup = startRouteProbe(system_, display, [diagnosis, generation](const CaptureRouteDiagnosis::Result& r) {
        if (auto d = diagnosis.lock()) d->finish(r, generation);
    });
    routeDiagnosis->adoptCleanup(generation, std::move(cleanup));
    return true;
}

// Ends a running diagnosis through the ordinary finish path instead of clearing fields here, so
// that the hold, the target and the used attempt are released in one place, the cancelled branch
// of routeDiagnosisFinished.
void AppDelegate::cancelRouteDiagnosis() {
    platform::assertMainThread(system_.mainRunLoop());
    if (routeDiagnosis->busy) routeDiagnosis->finish(CaptureRouteDiagnosis::Result::cancelled(), routeDiagnosis->generation);
}

void AppDelegate::routeDiagnosisFinished(const CaptureRouteDiagnosis::Result& result, const DisplayInfo& display,
                                         const std::string& topology, const std::string& description) {
    platform::assertMainThread(system_.mainRunLoop());
    using Kind = CaptureRouteDiagnosis::Result::Kind;
    // The target and the hold are released before the result is judged, because every path below,
    // the early returns included, must leave the display free for applySettings.
    routeDiagnosisTarget.reset();
    overlayController->routeDiagnosisHeld.erase(display.key);
    auto* services = system_.find<platform::DisplayServices>();
    const bool listed = std::find(displays.begin(), displays.end(), display) != displays.end();
    const DisplayAdjustment adjustment = settings.adjustmentForDisplayKey(display.key);
    // The result counts only if the world it was measured in still exists: diagnosis is still
    // allowed, the same displays are listed, this display is unchanged in every compared field and
    // in its description, and its settings still call for capture.
    const bool current = canRunRouteDiagnosis() && topology == routeTopology() && listed &&
                         (services ? display.logDescription(*services) : display.key) == description &&
                         (adjustment.needsCapture() || adjustment.retro.filter != RetroFilter::off);
    automaticRouteRepair->lastResult() = {{"displayKey", display.key}, {"result", result.text()}, {"at", system_.clock().now()}};
    appLog("independent capture route diagnosis display=" + display.key + " result=" + result.text() +
           " current=" + (current ? "true" : "false"));
    // An outdated or cancelled run proves nothing, so the attempt is given back and the display
    // may be diagnosed again. Settings are reapplied to resume the held display, except during
    // shutdown.
    if (!current || result.kind == Kind::cancelled) {
        automaticRouteRepair->attempted.erase(description);
        if (!shutdownRequested) applySettings();
        return;
    }
    // Both paths delivered, so the stored failure is stale. Stopping the session and then applying
    // the settings lets the filter start afresh.
    if (result.kind == Kind::verified && result.region == 64 && result.display == 64) {
        // The capture side's set of wrongly routed displays forgets the key here.
        overlayController->clearFailureAndStop(display.key);
        applySettings();
        return;
    }
    // Both figures at 64 returned above, so a verified result here with region 64 has some other
    // display figure: 64 and 0 is a wrong route, 0 and 64 is not. A display snapshot that timed
    // out counts too if the region read 64.
    const bool wrongRoute = (result.kind == Kind::verified || result.kind == Kind::displaySnapshotTimedOut) && result.region == 64;
    // A granted restart returns without applying settings, since this process is about to be
    // replaced. A refused one falls through and carries on with the present route.
    if (wrongRoute && requestRouteRestart(topology)) return;
    applySettings();
}

// The claim comes first, and a refusal leaves the menu and the controls untouched. The relaunch
// carries no extra arguments, unlike the full Reload, which asks for the displays to be restarted.
bool AppDelegate::requestRouteRestart(const std::string& topology) {
    platform::assertMainThread(system_.mainRunLoop());
    if (!automaticRouteRepair->claimRestart(topology)) return false;
    if (captureStatusItem) captureStatusItem->title = "Repairing display filters…";
    if (services_.controls && services_.controls->exists()) services_.controls->setReloadState(false, true, [] {});
    appLog("independent region nonce verified but display-ID path failed; restarting Vistrel normally once; Duet and "
           "Sidecar remain connected");
    relaunch(services_.bundlePath, {});
    return true;
}

// True implies that services_.scaling is not null; callers rely on this when they use the
// controller straight afterwards.
bool AppDelegate::lightRepairEligible() const {
    platform::assertMainThread(system_.mainRunLoop());
    return services_.scaling && services_.scaling->isOnlyScaledVirtualDisplayOnline();
}

// One pass over the filters' health, taking at most one action. It lists the unavailable filters,
// then tries in order a route diagnosis, a light routing repair, waiting for more evidence, and
// finally an alert. Each step that acts returns, so a later and more intrusive step is reached
// only when the earlier ones had nothing to do.
void AppDelegate::processCaptureFailures() {
    platform::assertMainThread(system_.mainRunLoop());
    const DisplayScalingController* scaling = services_.scaling;
    const auto& n = services_.capture;
    const bool runs = fullMode(cpu().mode()) && overlayController->isEnabled && !startupCaptureHeld &&
                      !(scaling && (scaling->reconnectingCaptureSources || scaling->transitionKey || scaling->arranging ||
                                    scaling->connectionRecoveryStarted || !scaling->canBeginChange() ||
                                    scaling->hasPendingResolutionWork())) &&
                      !(n.setupRecallPhase && n.setupRecallPhase() != 0);
    // Created before the first change to the button or the failure item, so that all edits below,
    // on any return path, are compared with the state on entry.
    const StatusFailureShown shown(statusItem.get(), captureStatusItem);
    auto showHelp = [this](const std::string& text) {
        if (!statusItem) return;
        statusItem->button.toolTip = text;
        statusItem->button.accessibilityHelp = text;
    };
    if (!runs) {
        unavailableFilters.clear();
        if (captureStatusItem) captureStatusItem->hidden = true;
        // Switched off or paused, the menu refresh's help says so and stays.
        if (colourActivation.requestedEnabled && !colourActivation.safetyPaused) showHelp("Vistrel");
        return;
    }
    const SessionStatuses sessions = overlayController->status();
    const auto portrait = n.portraitTargetID ? n.portraitTargetID() : std::nullopt;
    std::vector<DisplayInfo> needing;
    // The portrait target is left out, as are displays whose settings need no filter; neither can
    // make the pass report a failure.
    for (const auto& display : displays)
        if (!(portrait && display.id == *portrait) && needsFilter(settings.adjustmentForDisplayKey(display.key)))
            needing.push_back(display);
    // The emptiness test matters because all_of is true for an empty list; without it, a setup
    // with no filters would be recorded as verified.
    const bool allVerified = !needing.empty() && std::all_of(needing.begin(), needing.end(), [&](const DisplayInfo& d) {
        return isSessionVerified(d, sessions);
    });
    automaticRouteRepair->recordHealth(routeTopology(), allVerified && canRunRouteDiagnosis());
    std::set<std::string> keys;
    for (const auto& display : displays) keys.insert(display.key);
    captureIncident.update(keys, allVerified, system_.clock().hostTime());

    unavailableFilters.clear();
    const auto names = physicalDisplayNames(defaults);
    for (const auto& display : needing)
        if (auto filter = unavailableFilter(display, sessions, names)) unavailableFilters.push_back(*filter);
    // Two unavailable filters named A and B give "Filter unavailable: A, B". With none, the title
    // stays empty and the failure item is hidden.
    std::string title;
    for (const auto& filter : unavailableFilters) title += (title.empty() ? "" : ", ") + filter.name;
    if (!title.empty()) title = "Filter unavailable: " + title;
    if (captureStatusItem) {
        captureStatusItem->hidden = unavailableFilters.empty();
        captureStatusItem->title = title;
    }
    showHelp(unavailableFilters.empty() ? "Vistrel" : title);

    auto displayOf = [this](const std::string& key) {
        return std::find_if(displays.begin(), displays.end(), [&](const DisplayInfo& d) { return d.key == key; });
    };
    for (const auto& filter : unavailableFilters) {
        auto display = displayOf(filter.key);
        // A single failed recovery is not enough for a diagnosis; the count must be 2 or more. A
        // display that has left the list is skipped.
        if (!filter.routing || display == displays.end() || recoveryFailures(*display, sessions) <= 1) continue;
        if (beginRouteDiagnosis(*display)) {
            if (captureStatusItem) captureStatusItem->title = "Checking display capture…";
            return;
        }
    }
    for (const auto& filter : unavailableFilters) {
        // The light repair is tried once per display and incident, and it is noted only when the
        // controller accepts it, so a refused request may be made again in a later pass.
        if (!filter.routing || captureIncident.repaired.count(filter.key) || !lightRepairEligible()) continue;
        DisplayScalingController* controller = services_.scaling;
        // The condition is passed as a function as well as being tested above, so the controller
        // can ask again whether the scaled virtual display is still the only one online.
        if (controller->repairCaptureRouting(filter.key, [controller] { return controller->isOnlyScaledVirtualDisplayOnline(); })) {
            captureIncident.noteRepaired(filter.key);
            if (captureStatusItem) captureStatusItem->title = "Repairing display filters…";
            return;
        }
    }
    for (const auto& filter : unavailableFilters) {
        auto display = displayOf(filter.key);
        // Evidence is still incomplete here: the display is gone, has no session entry, or has
        // failed at most once. One such routing failure holds back the alert for every filter in
        // this pass.
        if (filter.routing && (display == displays.end() || !hasSessionEntry(*display, sessions) ||
                               recoveryFailures(*display, sessions) <= 1))
            return;
    }
    if (captureFailureAlertVisible || conflictAlertVisible || safetyPauseShown || replacementLaunching) return;
    if (modalUp()) return;
    if (services_.controls && services_.controls->hasSheet()) return;
    // The first filter not yet alerted in this incident, so that a second
    // display is told while the first stays unavailable.
    for (const auto& filter : unavailableFilters)
        if (captureIncident.notified.insert(filter.key).second) {
            showFilterUnavailableAlert(filter);
            return;
        }
}

void AppDelegate::showFilterUnavailableAlert() {
    platform::assertMainThread(system_.mainRunLoop());
    if (!unavailableFilters.empty()) showFilterUnavailableAlert(unavailableFilters.front());
}

// The alert is a sheet, so it needs a visible controls window, which is opened here if necessary.
void AppDelegate::showFilterUnavailableAlert(const UnavailableFilter& filter) {
    platform::assertMainThread(system_.mainRunLoop());
    if (captureFailureAlertVisible || modalUp() || unavailableFilters.empty()) return;
    if (!services_.controls) return;
    if (!services_.controls->exists() || !services_.controls->window() || !services_.controls->window()->isVisible())
        showControls();
    // Asked again because showControls may have changed what is on screen: a sheet may be up now,
    // or there may still be no window to attach to.
    if (services_.controls->hasSheet() || !services_.controls->window()) return;
    platform::ui::Alert alert = makeFilterUnavailableAlert(filter.name, filter.routing);
    captureFailureAlertVisible = true;
    std::weak_ptr<AppDelegate*> weak = self_;
    // The filter is captured by value because unavailableFilters is cleared and rebuilt by every
    // pass that runs while the sheet is open.
    alert.beginSheetModal(*services_.controls->window(), [weak, filter](int response) {
        if (auto self = weak.lock()) (*self)->filterUnavailableAlertEnded(response, filter);
    });
}

// Only the alert's second button retries; any other answer just clears the flag that kept
// diagnoses and further alerts away.
void AppDelegate::filterUnavailableAlertEnded(int response, const UnavailableFilter& filter) {
    platform::assertMainThread(system_.mainRunLoop());
    captureFailureAlertVisible = false;
    if (response != platform::ui::kAlertSecondButtonReturn) return;
    // The statuses are read afresh, as the sheet may have been open long enough for the filter to
    // recover by itself.
    const SessionStatuses sessions = overlayController->status();
    if (const auto it = sessions.find(filter.key); it != sessions.end()) {
        const SessionStatus& entry = it->second;
        if (entry.failureMessage.empty() && entry.capture && entry.capture->confirmsPresentation()) {
            appLog("manual filter retry unnecessary; automatic recovery already verified display=" + filter.key);
            return;
        }
        // A routing failure gets the light repair first. If that is not possible or is refused, or
        // the display has no session entry at all, the failure is cleared and the session rebuilt
        // from the settings.
        if (entry.routingFailure && lightRepairEligible()) {
            DisplayScalingController* controller = services_.scaling;
            if (controller->repairCaptureRouting(filter.key, [controller] { return controller->isOnlyScaledVirtualDisplayOnline(); }))
                return;
        }
    }
    overlayController->clearFailureAndStop(filter.key);
    applySettings();
}

}  // namespace vistrel
