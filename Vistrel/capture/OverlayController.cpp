/*
 * Keeps one capture session for each display whose picture needs filtering, plus a standing
 * gammaOnly session that is updated without a display. apply is the centre: it adjusts the
 * requested colours, decides which displays want a session, stops the others and updates the rest.
 * Sessions report their bypass amounts through a shared callback, and merge passes the largest on.
 * The hold flags keep apply from starting or updating sessions while other work is under way.
 * Everything runs on the main thread.
 */
#include "Vistrel/capture/OverlayController.h"

#include <algorithm>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/capture/SingleDisplayOverlayController.h"
#include "Vistrel/colour/CurvePoints.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/MainRunLoopTimers.h"
#include "platform/core/Clock.h"
#include "platform/core/Json.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"

namespace vistrel {
namespace {

// The curve is compared after normalising, so points that reduce to the default curve don't call
// for a capture.
bool wantsFilter(const DisplayAdjustment& adjustment) {
    if (adjustment.hasColourShifts() || adjustment.saturationIndex != 0) return true;
    if (adjustment.retro.filter != RetroFilter::off) return true;
    return normalizedCurvePoints(adjustment.curvePoints) != defaultCurvePoints();
}

// A missing or non-boolean entry does not count as false, so a report without the key is never
// mistaken for an inactive session.
bool isFalse(const platform::json::Json& report, const char* key) {
    auto it = report.find(key);
    return it != report.end() && it->is_boolean() && !it->get<bool>();
}

}  // namespace

std::shared_ptr<OverlayController> OverlayController::make(platform::System& system, CaptureCPUSettings& cpu,
                                                            OverlayCaptureFactory makeCapture, OverlayNeighbours neighbours) {
    // The callback is attached after construction because weak_from_this() gives an empty pointer
    // inside the constructor, and merge would then never run.
    auto controller = std::make_shared<OverlayController>(system, cpu, std::move(makeCapture), std::move(neighbours));
    controller->gammaOnly->onBypassAmount = controller->mergeCallback();
    return controller;
}

OverlayController::OverlayController(platform::System& system, CaptureCPUSettings& cpu, OverlayCaptureFactory factory,
                                     OverlayNeighbours given)
    : makeCapture(std::move(factory)),
      now([&system] { return system.clock().wallReading(); }),
      drainCapture([](std::function<void()> step) { runAfterPendingWork(std::move(step)); }),
      neighbours(std::move(given)),
      system_(system),
      cpu_(cpu) {
    gammaOnly = makeSession();
}

OverlayController::~OverlayController() = default;

std::shared_ptr<SingleDisplayOverlayController> OverlayController::makeSession() {
    auto session = std::make_shared<SingleDisplayOverlayController>(makeCapture, now, system_, cpu_);
    if (neighbours.effectiveRetro) session->effectiveRetro = neighbours.effectiveRetro;
    return session;
}

std::function<void(double)> OverlayController::mergeCallback() {
    // The controller owns the sessions and they own this callback, so a strong pointer would form
    // a cycle. The amount passed in is ignored, as merge reads all of them again.
    std::weak_ptr<OverlayController> weak = weak_from_this();
    return [weak](double) {
        if (auto self = weak.lock()) self->merge();
    };
}

void OverlayController::merge() {
    if (!onBypassAmount) return;
    // With gammaOnly at 0.2 and sessions at 0 and 0.7, the owner gets 0.7.
    double amount = gammaOnly->bypassAmount;
    if (sessions.empty()) amount = std::max(amount, 0.0);
    for (const auto& [key, session] : sessions) amount = std::max(amount, session->bypassAmount);
    onBypassAmount(amount);
}

// Brings the sessions in line with the given colours. Stopping unwanted sessions comes before the
// hold checks, so a display that no longer needs its session loses it even during a reload. In the
// lower CPU mode nothing is wanted, and all display sessions end.
void OverlayController::apply(const std::vector<DisplayColour>& given, const std::optional<std::string>& selected) {
    platform::assertMainThread(system_.mainRunLoop());
    const bool lower = isLowerCPUMode(cpu_.mode());
    // Bezel choices and the frame preview rewrite adjustments for this pass only, so they work on
    // a copy.
    std::vector<DisplayColour> colours = given;
    if (neighbours.applyBezelChoices) neighbours.applyBezelChoices(colours);

    if (!lower && framePreview) {
        const auto& [key, retro] = *framePreview;
        for (DisplayColour& colour : colours) {
            if (colour.display.key != key) continue;
            // The gamma route already applies them to that display.
            if (colour.adjustment.retro.filter == RetroFilter::off) {
                colour.adjustment.temperature = 0;
                colour.adjustment.tint = 0;
            }
            // Must follow the test above, which reads the filter that this line replaces.
            colour.adjustment.retro = retro;
        }
    }
    selectedKey = selected;
    if (!isEnabled || lower)
        if (neighbours.closeRecoveryFades) neighbours.closeRecoveryFades();

    // These point into `colours`, which must not be resized from here on.
    std::vector<const DisplayColour*> wanting;
    if (!lower) {
        const auto portrait = neighbours.portraitTargetID ? neighbours.portraitTargetID() : std::nullopt;
        for (const DisplayColour& colour : colours) {
            const DisplayInfo& display = colour.display;
            // The portrait target never enters the list, so a session it already has is stopped
            // below.
            if (portrait && display.id == *portrait) continue;
            const bool preview = (previewDisplayKey && display.key == *previewDisplayKey) ||
                                 (preparedPreviewKey && display.key == *preparedPreviewKey);
            // A previewed display gets a session even when its adjustment needs no filter.
            if (preview || wantsFilter(colour.adjustment)) wanting.push_back(&colour);
        }
    }

    // The keys are copied because the loop below erases from the map.
    std::vector<std::string> keys;
    for (const auto& [key, session] : sessions) keys.push_back(key);
    for (const auto& key : keys) {
        const bool wanted =
            std::any_of(wanting.begin(), wanting.end(), [&](const DisplayColour* c) { return c->display.key == key; });
        if (wanted) continue;
        // This copy keeps the session alive after the erase. Its callback is removed before it
        // settles, so a departing session no longer triggers a merge.
        auto session = sessions[key];
        sessions.erase(key);
        session->onBypassAmount = nullptr;
        session->settleBypassAndStop();
    }

    gammaOnly->isEnabled = isEnabled;
    gammaOnly->update(nullptr, DisplayAdjustment());

    // Sessions that are still wanted stay in the map as they are; they are just not updated in
    // this pass.
    if (isReloading || sidecarRepairHeld) return;
    for (const DisplayColour* colour : wanting) {
        const DisplayInfo& display = colour->display;
        // A held display is skipped whether or not it has a session: none is created, and an
        // existing one gets no update.
        if (startupHeld || allResolutionsSuspended || resolutionSuspended.count(display.key) ||
            routeDiagnosisHeld.count(display.key))
            continue;
        // Looking up a new key inserts an empty pointer, which is filled at once.
        auto& session = sessions[display.key];
        if (!session) {
            session = makeSession();
            session->onBypassAmount = mergeCallback();
        }
        session->isEnabled = isEnabled;
        session->preparedPreviewKey = preparedPreviewKey;
        session->previewDisplayKey = previewDisplayKey;
        session->previewScale = previewScale;
        // The session may call back into this controller; keep it alive meanwhile.
        auto keep = session;
        keep->update(&display, colour->adjustment);
    }
}

void OverlayController::stopAllSessions() {
    platform::assertMainThread(system_.mainRunLoop());
    if (neighbours.closeRecoveryFades) neighbours.closeRecoveryFades();
    // The map is emptied before any session stops, so code that calls back in meanwhile finds no
    // sessions. gammaOnly is stopped too but is not discarded.
    auto taken = std::move(sessions);
    sessions.clear();
    for (auto& [key, session] : taken) {
        session->onBypassAmount = nullptr;
        session->settleBypassAndStop();
    }
    gammaOnly->isEnabled = isEnabled;
    gammaOnly->settleBypassAndStop();
}

// Picks sessions that report themselves inactive with a non-empty failure message, and returns
// their keys. They remain in the map for a later apply to update; displays held for route
// diagnosis are left alone.
std::vector<std::string> OverlayController::retryFailedSessions() {
    platform::assertMainThread(system_.mainRunLoop());
    std::vector<std::string> released;
    for (auto& [key, session] : sessions) {
        if (routeDiagnosisHeld.count(key)) continue;
        const platform::json::Json report = session->report();
        auto message = report.find("failureMessage");
        if (!isFalse(report, "active") || message == report.end() || !message->is_string() ||
            message->get<std::string>().empty())
            continue;
        session->clearFailureAndStop();
        released.push_back(key);
    }
    return released;
}

// The selected display's report forms the top level, and the shared entries are added over it.
// With A active and B selected but inactive, `active` is false while `activeDisplayCount` is 1.
// Without a usable selected report, `active` is false.
platform::json::Json OverlayController::statusSummary(const platform::json::Json& sessionReports) const {
    platform::assertMainThread(system_.mainRunLoop());
    platform::json::Json summary = platform::json::Json::object();
    if (selectedKey && sessionReports.is_object() && sessionReports.contains(*selectedKey) &&
        sessionReports[*selectedKey].is_object())
        summary = sessionReports[*selectedKey];
    else
        summary["active"] = false;
    summary["sessionsByDisplay"] = sessionReports;
    int active = 0;
    if (sessionReports.is_object())
        for (const auto& report : sessionReports)
            if (report.is_object() && report.contains("active") && report["active"].is_boolean() &&
                report["active"].get<bool>())
                ++active;
    summary["activeDisplayCount"] = active;
    summary["cpuMode"] = std::string(rawValue(cpu_.mode()));
    summary["reloading"] = isReloading;
    summary["sidecarRepairHeld"] = sidecarRepairHeld;
    summary["routeDiagnosisHeld"] = std::vector<std::string>(routeDiagnosisHeld.begin(), routeDiagnosisHeld.end());
    return summary;
}

std::map<std::string, double> OverlayController::bypassAmounts() const {
    platform::assertMainThread(system_.mainRunLoop());
    std::map<std::string, double> amounts;
    for (const auto& [key, session] : sessions) amounts[key] = session->bypassAmount;
    return amounts;
}

std::map<std::string, double> OverlayController::overviewAmounts() const {
    platform::assertMainThread(system_.mainRunLoop());
    std::map<std::string, double> amounts;
    for (const auto& [key, session] : sessions) amounts[key] = session->overviewAmount;
    return amounts;
}

void OverlayController::holdForRouteDiagnosis(const std::string& displayKey) {
    platform::assertMainThread(system_.mainRunLoop());
    // The hold is set before the session settles, so an apply that runs meanwhile already skips
    // this display.
    routeDiagnosisHeld.insert(displayKey);
    auto it = sessions.find(displayKey);
    if (it != sessions.end()) {
        auto session = it->second;
        session->settleBypassAndStop();
    }
}

SessionStatuses OverlayController::status() const {
    platform::assertMainThread(system_.mainRunLoop());
    SessionStatuses statuses;
    for (const auto& [key, session] : sessions) statuses.emplace(key, session->status());
    return statuses;
}

platform::json::Json OverlayController::statusReport() const {
    platform::assertMainThread(system_.mainRunLoop());
    platform::json::Json reports = platform::json::Json::object();
    for (const auto& [key, session] : sessions) reports[key] = session->report();
    return statusSummary(reports);
}

void OverlayController::clearFailureAndStop(const std::string& displayKey) {
    platform::assertMainThread(system_.mainRunLoop());
    auto it = sessions.find(displayKey);
    if (it == sessions.end()) return;
    auto session = it->second;
    session->clearFailureAndStop();
}

void OverlayController::holdAllCaptures() {
    platform::assertMainThread(system_.mainRunLoop());
    // Set first for the same reason as a single hold: an apply during the stops must not update
    // sessions again. The map is copied so that callbacks may change it while the loop runs; the
    // sessions themselves stay in it.
    allResolutionsSuspended = true;
    auto current = sessions;
    for (auto& [key, session] : current) session->settleBypassAndStop();
    appLog("capture held on all displays during virtual display reconfiguration");
}

// Ends a reload, the sidecar hold and all diagnosis holds along with the sessions. The startup
// hold and the resolution suspensions are left as they are.
void OverlayController::haltAllSessions() {
    platform::assertMainThread(system_.mainRunLoop());
    ++reloadGeneration;
    isReloading = false;
    sidecarRepairHeld = false;
    routeDiagnosisHeld.clear();
    stopAllSessions();
}

void OverlayController::stopSessions(std::uint32_t displayID) {
    platform::assertMainThread(system_.mainRunLoop());
    auto current = sessions;
    for (auto& [key, session] : current) {
        const auto& display = session->activeDisplay;
        // Either identifier may match, and sessions without an active display are passed over.
        if (!display || (display->id != displayID && display->captureID != displayID)) continue;
        session->stop();
        session->retryAfter = kDistantPast;
    }
}

platform::json::Json OverlayController::detailedStatusReport() const {
    platform::assertMainThread(system_.mainRunLoop());
    platform::json::Json reports = platform::json::Json::object();
    for (const auto& [key, session] : sessions) {
        platform::json::Json report = session->report();
        // Added only where a capture exists. For the selected display it also shows at the top
        // level, since statusSummary copies that report.
        if (session->captureController) report["session"] = session->captureController->performanceSummary();
        reports[key] = report;
    }
    return statusSummary(reports);
}

}  // namespace vistrel
