#pragma once
// The remaining-time model of a restoration: the workload and the rates give
// an estimate, which is revised as displays, stages and readiness change;
// every revision is kept as a prediction so the estimate's accuracy can be
// archived. Times are restoration-clock readings; the predictions keep plain
// seconds, as the archive does. Main thread only.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Vistrel/restoration/RestorationEstimateClock.h"
#include "Vistrel/restoration/RestorationStage.h"
#include "Vistrel/restoration/StartupTimingHistory.h"
#include "Vistrel/restoration/StartupWorkload.h"
#include "platform/core/JsonFwd.h"

namespace vistrel {

using MeasuredRates = std::map<std::string, std::vector<double>, std::less<>>;

struct StartupCountdown {
    struct Prediction {
        double elapsed = 0;    // seconds since began
        double remaining = 0;  // predicted seconds left
        std::string stage;
        std::string reason;
        std::optional<double> errorAtCompletion;
        bool operator==(const Prediction&) const = default;
    };
    struct Active {
        std::string key;
        bool native = false;
        double units = 1;
        RestorationTime began{};
        bool operator==(const Active&) const = default;
    };

    static constexpr std::size_t kMaxPredictions = 64;

    StartupWorkload workload;
    StartupTimingHistory history;
    int build = 0;
    RestorationTime began{};
    std::string initialWorkload;
    RestorationTime updatedAt{};
    platform::Seconds nonResolutionTime{};
    std::set<std::string> completed;
    bool finalStage = false;
    std::optional<Active> active;
    MeasuredRates measured;
    RestorationStage stage = RestorationStage::discovery;
    RestorationTime stageBegan{};
    double stageUnits = 1;
    std::set<RestorationStage> completedStages;
    std::map<std::string, double, std::less<>> closedStageSeconds;
    RestorationTime deadline{};
    platform::Seconds initialEstimate{};
    bool overrun = false;
    int forecastRevisionCount = 0;
    std::vector<Prediction> predictions;

    // A countdown starting at `t` in the discovery stage, before its first
    // estimate.
    StartupCountdown(StartupWorkload workload, StartupTimingHistory history, int build, RestorationTime t);

    // Recomputes the deadline at `t` (remaining clamped to 2 ... 900 s),
    // clears the overrun and records a prediction with `reason`.
    void estimate(std::string_view reason, RestorationTime t);
    // Appends a prediction made at clock time `t`; the first one is always
    // kept and at most 64 are.
    void recordPrediction(std::string_view reason, RestorationTime t, platform::Seconds remaining);
    // Folds one observation in; re-estimates when something changed. A time
    // that is not finite or earlier than the last one is ignored.
    void advance(const std::optional<StartupWorkload>& workload, const std::map<std::string, bool>& resolvedKeys,
                 const std::optional<std::string>& changingKey, bool ready, RestorationStage stage, RestorationTime t);
    // `measured` plus what closing the run at `t` would add.
    MeasuredRates measuredRates(bool completed, RestorationTime t) const;
    int sampleCount() const;

private:
    double blendedRate(std::string_view key) const;
};

platform::json::Json toJson(const StartupCountdown::Prediction& prediction);

}  // namespace vistrel
