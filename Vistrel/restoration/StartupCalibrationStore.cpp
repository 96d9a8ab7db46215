/*
 * Keeps a log of restoration runs in memory and rewrites the whole JSON file after each change.
 * The constructor loads earlier runs, recordPermissionWait opens a new one and remembers its
 * identifier, and record copies the countdown's state into that run until a final status closes
 * it. Calls to record have no effect while no run is open, so the permission wait has to be
 * recorded first.
 */
#include "Vistrel/restoration/StartupCalibrationStore.h"

#include <algorithm>

#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/BuildIdentity.h"
#include "platform/core/Clock.h"
#include "platform/core/Files.h"
#include "platform/core/Json.h"
#include "platform/core/MainThread.h"
#include "platform/core/Paths.h"
#include "platform/core/Uuid.h"

namespace vistrel {
namespace {

using platform::json::Json;

// Optional members are written only when set, so that reading the file back gives an unset member
// again and not a zero.
Json toJson(const StartupCalibrationStore::Run& run) {
    Json rates = Json::object();
    for (const auto& [key, samples] : run.rates) rates[key] = samples;
    Json out = {{"id", run.id},           {"build", run.build},       {"startedAt", run.startedAt},
                {"status", run.status},   {"elapsed", run.elapsed},   {"workload", run.workload},
                {"rates", rates}};
    if (run.excludedSeconds) out["excludedSeconds"] = *run.excludedSeconds;
    if (run.initialWorkload) out["initialWorkload"] = *run.initialWorkload;
    if (run.initialEstimate) out["initialEstimate"] = *run.initialEstimate;
    if (run.estimateError) out["estimateError"] = *run.estimateError;
    if (run.stageSeconds) {
        Json stages = Json::object();
        for (const auto& [key, seconds] : *run.stageSeconds) stages[key] = seconds;
        out["stageSeconds"] = stages;
    }
    if (run.predictions) {
        Json list = Json::array();
        for (const auto& prediction : *run.predictions) list.push_back(vistrel::toJson(prediction));
        out["predictions"] = list;
    }
    if (run.forecastRevisionCount) out["forecastRevisionCount"] = *run.forecastRevisionCount;
    return out;
}

// A prediction lacking one of its four required members yields nothing, and the caller skips it
// without rejecting the run. The completion error may be absent, as it is for runs that did not
// complete.
std::optional<StartupCountdown::Prediction> predictionFromJson(const Json& value) {
    using namespace platform::json;
    if (!value.is_object()) return std::nullopt;
    const auto elapsed = getDouble(value, "elapsed");
    const auto remaining = getDouble(value, "remaining");
    const auto stage = getString(value, "stage");
    const auto reason = getString(value, "reason");
    if (!elapsed || !remaining || !stage || !reason) return std::nullopt;
    return StartupCountdown::Prediction{*elapsed, *remaining, *stage, *reason, getDouble(value, "errorAtCompletion")};
}

// nullopt when a member that every run has is missing or mistyped.
std::optional<StartupCalibrationStore::Run> runFromJson(const Json& value) {
    using namespace platform::json;
    if (!value.is_object()) return std::nullopt;
    StartupCalibrationStore::Run run;
    const auto id = getString(value, "id");
    const auto build = getInt64(value, "build");
    const auto startedAt = getDouble(value, "startedAt");
    const auto status = getString(value, "status");
    const auto elapsed = getDouble(value, "elapsed");
    const auto workload = getString(value, "workload");
    const auto rates = value.find("rates");
    // Builds no partial run: these members are required, and `rates` has to be an object, though
    // it may be empty.
    if (!id || !build || !startedAt || !status || !elapsed || !workload || rates == value.end() || !rates->is_object())
        return std::nullopt;
    run.id = *id;
    run.build = *build;
    run.startedAt = *startedAt;
    run.status = *status;
    run.elapsed = *elapsed;
    run.workload = *workload;
    for (const auto& [key, samples] : rates->items()) {
        // Rates are read strictly: one list or sample of the wrong type rejects the run, whereas
        // the optional members below are simply left unset or lose the bad entry.
        if (!samples.is_array()) return std::nullopt;
        auto& list = run.rates[key];
        for (const auto& sample : samples) {
            if (!sample.is_number()) return std::nullopt;
            list.push_back(sample.get<double>());
        }
    }
    run.excludedSeconds = getDouble(value, "excludedSeconds");
    run.initialWorkload = getString(value, "initialWorkload");
    run.initialEstimate = getDouble(value, "initialEstimate");
    run.estimateError = getDouble(value, "estimateError");
    if (const auto it = value.find("stageSeconds"); it != value.end() && it->is_object()) {
        // Creating the map before filling it keeps an empty object distinct from an absent one.
        run.stageSeconds.emplace();
        for (const auto& [key, seconds] : it->items())
            if (seconds.is_number()) (*run.stageSeconds)[key] = seconds.get<double>();
    }
    if (const auto it = value.find("predictions"); it != value.end() && it->is_array()) {
        run.predictions.emplace();
        for (const auto& item : *it)
            if (auto prediction = predictionFromJson(item)) run.predictions->push_back(std::move(*prediction));
    }
    run.forecastRevisionCount = getInt32(value, "forecastRevisionCount");
    return run;
}

// Runs are stored oldest first, so trimming takes from the front: with 121 runs only the first
// goes. The size check also keeps the iterator subtraction from reaching before the beginning.
void keepLastRuns(std::vector<StartupCalibrationStore::Run>& runs) {
    if (runs.size() > StartupCalibrationStore::kMaxRuns)
        runs.erase(runs.begin(), runs.end() - StartupCalibrationStore::kMaxRuns);
}

}  // namespace

// Each early return leaves the archive empty but the store usable. Since `url_` stays set, the
// next save writes a new archive to the same place.
StartupCalibrationStore::StartupCalibrationStore(std::optional<std::string> url, const platform::Clock& clock)
    : url_(std::move(url)), clock_(clock) {
    if (!url_) return;
    const auto text = platform::files::readOwnedRegularFile(*url_, kMaxFileBytes);
    const auto value = text ? platform::json::parse(*text) : std::nullopt;
    if (!value || !value->is_object() || platform::json::getInt64(*value, "schema") != 1) return;
    const auto runs = value->find("runs");
    if (runs == value->end() || !runs->is_array()) return;
    // Runs are gathered in a local list so that a failure halfway leaves none of them in
    // `archive_`.
    std::vector<Run> loaded;
    for (const Json& item : *runs) {
        auto run = runFromJson(item);
        if (!run) return;  // one damaged run makes the whole file unreadable
        loaded.push_back(std::move(*run));
    }
    // The file may hold more runs than the limit, so the limit is applied on loading as well.
    keepLastRuns(loaded);
    archive_.runs = std::move(loaded);
}

void StartupCalibrationStore::recordPermissionWait(std::int64_t build) {
    platform::assertMainThread();
    // Repeated calls during one wait keep the same run and do not write the file again.
    if (currentID_) return;
    // The open run's identifier lives only in memory, so a loaded run still marked as open can no
    // longer be continued. It is closed here before the new one is added.
    for (Run& run : archive_.runs)
        if (run.status == "running" || run.status == "permissions") run.status = "interrupted";
    Run run;
    run.id = platform::Uuid::generate().toString();
    run.build = build;
    run.startedAt = clock_.now();
    run.status = "permissions";
    run.workload = "Waiting for required access";
    // The identifier has to be copied before the run is moved into the archive.
    currentID_ = run.id;
    archive_.runs.push_back(std::move(run));
    // The new run is at the back, so trimming cannot remove it.
    keepLastRuns(archive_.runs);
    save();
}

void StartupCalibrationStore::record(const StartupCountdown& countdown, const std::string& status, RestorationTime t,
                                     platform::Seconds excluded) {
    platform::assertMainThread();
    if (!currentID_) return;
    // The run is looked up by identifier because adding and trimming runs can move the vector's
    // elements, which would invalidate a kept pointer.
    const auto it = std::find_if(archive_.runs.begin(), archive_.runs.end(),
                                 [&](const Run& run) { return run.id == *currentID_; });
    if (it == archive_.runs.end()) return;
    const bool complete = status == "complete";
    Run& run = *it;
    run.status = status;
    // Clamped so that a reading before the start is stored as zero, not as a negative duration.
    run.elapsed = std::max((t - countdown.began).count(), 0.0);
    run.excludedSeconds = std::max(excluded.count(), 0.0);
    run.workload = countdown.workload.description();
    run.rates = countdown.measuredRates(complete, t);
    run.initialWorkload = countdown.initialWorkload;
    run.initialEstimate = countdown.initialEstimate.count();
    // Positive when the run took longer than first estimated: 52 s against an estimate of 40 s
    // gives 12. Unfinished runs get no error, as their elapsed time says nothing about the
    // estimate.
    run.estimateError = complete ? std::optional<double>(run.elapsed - countdown.initialEstimate.count()) : std::nullopt;
    auto stages = countdown.closedStageSeconds;
    // The countdown adds a stage's time only when it leaves that stage, so the time of the stage
    // still open is added here. This works on a copy: the countdown stays unchanged, and repeated
    // calls do not add the same time twice.
    stages[std::string(toString(countdown.stage))] += std::max((t - countdown.stageBegan).count(), 0.0);
    run.stageSeconds = std::move(stages);
    auto predictions = countdown.predictions;
    // Each prediction is compared with the real end: one made at 10 s with 30 s remaining, in a
    // run that took 52 s, is off by 52 - 10 - 30 = 12 s.
    for (auto& prediction : predictions)
        prediction.errorAtCompletion =
            complete ? std::optional<double>(run.elapsed - prediction.elapsed - prediction.remaining) : std::nullopt;
    run.predictions = std::move(predictions);
    run.forecastRevisionCount = countdown.forecastRevisionCount;
    save();
    // Closing comes after the save, so the final status is in the file. Later calls are ignored
    // until another permission wait opens a run.
    if (status != "running" && status != "permissions") currentID_.reset();
}

void StartupCalibrationStore::save() {
    platform::assertMainThread();
    if (!url_) return;
    Json runs = Json::array();
    for (const Run& run : archive_.runs) runs.push_back(toJson(run));
    const Json archive = {{"schema", 1}, {"runs", runs}};
    platform::Status status = platform::files::createFolders(platform::files::parent(*url_));
    // Written only if the folders could be created; otherwise `status` keeps that first failure
    // for the check below.
    if (status) status = platform::files::atomicWrite(*url_, platform::json::compact(archive));
    // A failed write loses nothing in memory: the runs stay in `archive_`, and the next save tries
    // to write them all again. The flag is never cleared, so the log gets one line per store.
    if (!status && !writeFailureLogged_) {
        writeFailureLogged_ = true;
        appLog("startup local calibration archive unavailable; preference learning remains active");
    }
}

std::optional<std::string> startupCalibrationLocation(const platform::Paths& paths,
                                                      const std::optional<std::string>& bundleIdentifier) {
    if (!isOwnBundleIdentifier(bundleIdentifier)) return std::nullopt;
    return paths.applicationSupport() + "/Vistrel/StartupCalibration.json";
}

std::string reconnectCalibrationLocation(const std::string& startupLocation) {
    const std::size_t slash = startupLocation.rfind('/');
    const std::size_t dot = startupLocation.rfind('.');
    // A dot counts as the start of an extension only after the last slash, so one in a folder name
    // is left alone: "/a.b/file" becomes "/a.b/file.reconnect.json", and "/a/file.json" becomes
    // "/a/file.reconnect.json".
    const std::string stem =
        dot != std::string::npos && (slash == std::string::npos || dot > slash) ? startupLocation.substr(0, dot)
                                                                                 : startupLocation;
    return stem + ".reconnect.json";
}

}  // namespace vistrel
