/*
 * Predicts how long a restoration still needs. Observations enter through advance, which updates
 * workload, displays and stage, gathers timing samples on the way and, if something changed, calls
 * estimate. That sums units times seconds per unit over the outstanding work, sets the deadline
 * and records a prediction. Samples measured in this run flow back into the rates, so later
 * estimates follow the current machine more than the stored history.
 */
#include "Vistrel/restoration/StartupCountdown.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "platform/core/Json.h"
#include "platform/core/MainThread.h"

namespace vistrel {

// Later initializers read the member `workload`, not the parameter, which has been moved from by
// then. This relies on `workload` being declared before them in the class.
StartupCountdown::StartupCountdown(StartupWorkload initial, StartupTimingHistory timing, int buildNumber, RestorationTime t)
    : workload(std::move(initial)), history(std::move(timing)), build(buildNumber), began(t),
      initialWorkload(workload.description()), updatedAt(t), stageBegan(t),
      stageUnits(std::max(workload.units(RestorationStage::discovery), 1.0)) {}

double StartupCountdown::blendedRate(std::string_view key) const {
    double rate = history.rate(key, build);
    if (const auto it = measured.find(key); it != measured.end() && !it->second.empty()) {
        const double mean = std::accumulate(it->second.begin(), it->second.end(), 0.0) / it->second.size();
        // This run's mean outweighs the history three to one: a stored rate of 4 and samples of 6
        // and 8 give 0.25 x 4 + 0.75 x 7 = 6.25. Without samples the history's rate is used alone.
        rate = 0.25 * rate + 0.75 * mean;
    }
    return rate;
}

void StartupCountdown::estimate(std::string_view reason, RestorationTime t) {
    platform::assertMainThread();
    double sum = 0;
    for (RestorationStage s : kRestorationStages) {
        // Resolution work is counted per display in the second loop, so counting it here as a
        // stage would add it twice.
        if (s == RestorationStage::resolution || completedStages.contains(s)) continue;
        // The current stage counts at least one unit even when the workload lists nothing for it;
        // other stages start from zero.
        double units = s == stage ? 1 : 0;
        switch (s) {
        case RestorationStage::discovery: units = std::max(units, workload.units(s)); break;
        case RestorationStage::layout: units = workload.layout ? 3 : units; break;
        case RestorationStage::wallpaper: units = workload.wallpaper ? 3 : units; break;
        case RestorationStage::filter: units = std::max(units, 3.0 * workload.filterCount); break;
        case RestorationStage::settling: units = 4; break;
        case RestorationStage::resolution: break;
        }
        double seconds = units * blendedRate(toString(s));
        // Time already spent is taken off only the current stage, and not below zero, so a stage
        // that runs long does not eat into the time of those after it.
        if (s == stage) seconds = std::max(seconds - (t - stageBegan).count(), 0.0);
        sum += seconds;
    }
    // Once the configuration is ready, displays not marked as completed no longer add time.
    if (!finalStage) {
        for (const auto& [key, resolution] : workload.resolutions) {
            if (completed.contains(key)) continue;
            double seconds = resolution.units * blendedRate(resolution.native ? kNativeRateKey : kVirtualRateKey);
            // The active display keeps at least 2 s until it is reported as resolved: 16 s of
            // expected work begun 15 s ago still counts as 2, not 1.
            if (active && active->key == key) seconds = std::max(seconds - (t - active->began).count(), 2.0);
            sum += seconds;
        }
    }
    const platform::Seconds remaining{std::clamp(sum, 2.0, 900.0)};
    deadline = t + remaining;
    overrun = false;
    recordPrediction(reason, t, remaining);
}

void StartupCountdown::recordPrediction(std::string_view reason, RestorationTime t, platform::Seconds remaining) {
    platform::assertMainThread();
    // At the limit the second entry goes, not the first, so the initial forecast stays for
    // comparison. The revision count below goes on rising past the limit.
    if (predictions.size() >= kMaxPredictions) predictions.erase(predictions.begin() + 1);
    predictions.push_back({std::max((t - began).count(), 0.0), std::max(remaining.count(), 0.0), std::string(toString(stage)),
                           std::string(reason), std::nullopt});
    ++forecastRevisionCount;
}

void StartupCountdown::advance(const std::optional<StartupWorkload>& fresh,
                               const std::map<std::string, bool>& resolvedKeys,
                               const std::optional<std::string>& changingKey, bool ready, RestorationStage reported,
                               RestorationTime t) {
    platform::assertMainThread();
    if (!std::isfinite(t.time_since_epoch().count()) || t < updatedAt) return;
    std::vector<std::string> reasons;

    // The interval since the last observation belongs to the state before this one, so it has to
    // be added before `active` or `updatedAt` changes.
    if (!active) nonResolutionTime += t - updatedAt;
    updatedAt = t;

    if (fresh) {
        StartupWorkload next = *fresh;
        // A fresh workload may omit the display being changed right now. It is put back, or its
        // remaining time would drop out of the estimate.
        if (active && !next.resolutions.contains(active->key) && !completed.contains(active->key))
            next.resolutions[active->key] = {active->native, active->units};
        if (next != workload) {
            workload = std::move(next);
            reasons.emplace_back("workload");
        }
    }

    // Completions are handled before `changingKey`, because the branch below relies on `completed`
    // and the sample needs `active` while it is still set.
    for (const auto& [key, native] : resolvedKeys) {
        if (completed.contains(key)) continue;
        completed.insert(key);
        reasons.emplace_back("resolution completed");
        if (active && active->key == key) {
            const double took = (t - active->began).count();
            // The sample is seconds per unit: 12 s for 2 units gives 6. Times outside 1 to 120 s
            // are dropped, and the 0.1 keeps the divisor above zero.
            if (took >= 1 && took <= 120)
                measured[native ? kNativeRateKey : kVirtualRateKey].push_back(took / std::max(active->units, 0.1));
        }
    }

    RestorationStage next = reported;
    if (changingKey) {
        if (completed.contains(*changingKey)) {
            if (active) {
                active.reset();
                reasons.emplace_back("resolution ended");
            }
        } else if (active && active->key == *changingKey) {
            next = RestorationStage::resolution;
        } else {
            active.reset();
            reasons.emplace_back("resolution started");
            // A display the workload does not know is entered as non-native with one unit; a known
            // one keeps its values.
            auto [it, inserted] = workload.resolutions.try_emplace(*changingKey, StartupWorkload::Resolution{false, 1});
            active = Active{*changingKey, it->second.native, it->second.units, t};
            next = RestorationStage::resolution;
        }
    } else if (active) {
        active.reset();
        reasons.emplace_back("resolution ended");
    }

    if (next == stage) {
        // Units only grow within a stage, so work that vanishes from the workload midway does not
        // inflate the rate measured at its end.
        stageUnits = std::max(workload.units(next), stageUnits);
    } else {
        const double spent = std::max((t - stageBegan).count(), 0.0);
        closedStageSeconds[std::string(toString(stage))] += spent;
        // Resolution is left out because its samples are taken per display above.
        if (stage != RestorationStage::resolution && spent >= 0.25 && spent <= 120)
            measured[std::string(toString(stage))].push_back(spent / std::max(stageUnits, 1.0));
        // Rebuilt from the stage order and not extended, since the reported stage can go back; the
        // stages after it then count as outstanding again.
        completedStages.clear();
        for (RestorationStage s : kRestorationStages) {
            if (s == next) break;
            completedStages.insert(s);
        }
        stage = next;
        stageBegan = t;
        stageUnits = std::max(workload.units(next), 1.0);
        reasons.emplace_back("stage");
    }

    if (ready != finalStage) {
        finalStage = ready;
        reasons.emplace_back("configuration readiness");
    }

    // Without a change the old deadline stands, so the remaining time simply runs down between
    // estimates.
    if (reasons.empty()) return;
    std::string joined;
    for (const std::string& reason : reasons) joined += (joined.empty() ? "" : ", ") + reason;
    estimate(joined, t);
}

MeasuredRates StartupCountdown::measuredRates(bool completedRun, RestorationTime t) const {
    MeasuredRates rates = measured;
    if (completedRun) {
        // Adds the time since the last observation, which advance has not counted yet, unless a
        // display is being changed.
        const double x = active ? 0 : std::max((t - updatedAt).count(), 0.0);
        // With 2 filters, 2 displays and a wallpaper this is 6 + 1.4 + 6 + 3 = 16.4 units, so 32.8
        // s outside resolution work give a tail rate of 2.
        const double h = 3.0 * workload.filterCount + 0.7 * std::max(workload.displayCount, 1) + 6 +
                         (workload.wallpaper ? 3 : 0) + (workload.layout ? 3 : 0) + (workload.refreshCap ? 5 : 0);
        rates[kTailRateKey] = {(x + nonResolutionTime.count()) / std::max(h, 1.0)};
    }
    const double spent = (t - stageBegan).count();
    // The open stage is sampled under the same limits as in advance, but into the copy, so asking
    // twice does not count it twice.
    if (stage != RestorationStage::resolution && spent >= 0.25 && spent <= 120)
        rates[std::string(toString(stage))].push_back(spent / std::max(stageUnits, 1.0));
    return rates;
}

int StartupCountdown::sampleCount() const {
    int count = 0;
    for (const auto& [key, samples] : measured) count += static_cast<int>(samples.size());
    return count;
}

platform::json::Json toJson(const StartupCountdown::Prediction& prediction) {
    platform::json::Json out = {{"elapsed", prediction.elapsed},
                                {"remaining", prediction.remaining},
                                {"stage", prediction.stage},
                                {"reason", prediction.reason}};
    if (prediction.errorAtCompletion) out["errorAtCompletion"] = *prediction.errorAtCompletion;
    return out;
}

}  // namespace vistrel
