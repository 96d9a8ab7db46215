#pragma once
// The calibration archive: a bounded log of recent restorations (workload,
// measured rates, stage times, predictions and errors) in one JSON file per
// countdown kind, for later analysis. Without a location the runs are kept
// in memory only. Main thread only.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Vistrel/restoration/StartupCountdown.h"

namespace platform {
class Clock;
struct Paths;
}  // namespace platform

namespace vistrel {

class StartupCalibrationStore {
public:
    struct Run {
        std::string id;
        std::int64_t build = 0;
        double startedAt = 0;  // wall clock, seconds since 1970
        std::string status;    // permissions, running, complete, incomplete, cancelled, interrupted
        double elapsed = 0;
        std::string workload;
        MeasuredRates rates;
        std::optional<double> excludedSeconds;
        std::optional<std::string> initialWorkload;
        std::optional<double> initialEstimate;
        std::optional<double> estimateError;
        std::optional<std::map<std::string, double, std::less<>>> stageSeconds;
        std::optional<std::vector<StartupCountdown::Prediction>> predictions;
        std::optional<int> forecastRevisionCount;
        bool operator==(const Run&) const = default;
    };
    struct Archive {
        int schema = 1;
        std::vector<Run> runs;  // oldest first
    };

    static constexpr std::size_t kMaxRuns = 120;
    // Archives larger than this are not read (and are replaced by the next save).
    static constexpr std::uint64_t kMaxFileBytes = 16u << 20;

    // Loads the archive at `url`; an unreadable, undecodable or foreign file
    // is an empty archive.
    StartupCalibrationStore(std::optional<std::string> url, const platform::Clock& clock);

    // Opens a run waiting for permissions unless one is open; runs left
    // "running" or "permissions" become "interrupted". Saves.
    void recordPermissionWait(std::int64_t build);
    // Updates the open run from the countdown at `t`, with `excluded` of
    // overview pauses left out; a status other than running or permissions
    // closes it. Saves.
    void record(const StartupCountdown& countdown, const std::string& status, RestorationTime t, platform::Seconds excluded);
    // Writes the archive atomically; the first failure is logged.
    void save();

    const std::optional<std::string>& url() const { return url_; }
    const Archive& archive() const { return archive_; }
    const std::optional<std::string>& currentID() const { return currentID_; }

private:
    std::optional<std::string> url_;
    const platform::Clock& clock_;
    Archive archive_;
    std::optional<std::string> currentID_;
    bool writeFailureLogged_ = false;
};

// The start-up archive "Vistrel/StartupCalibration.json" under Application
// Support for the program's own identities; none for any other.
std::optional<std::string> startupCalibrationLocation(const platform::Paths& paths,
                                                      const std::optional<std::string>& bundleIdentifier);
// The same path with its extension replaced by "reconnect.json".
std::string reconnectCalibrationLocation(const std::string& startupLocation);

}  // namespace vistrel
