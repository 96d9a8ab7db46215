/*
 * Adds each sample to the bucket of its second and later turns the recent buckets into a JSON
 * report. record() finds the slot by remainder and restarts it when a different second claims it,
 * so no timer has to clear old data. summary() must therefore filter out slots left from before
 * the window; it copies the others under the lock, then sorts, merges and formats them without it.
 * Metric values serve both as indexes into the name table and as the border between counts and
 * durations.
 */
#include "Vistrel/capture/CapturePerformance.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "platform/core/Json.h"

namespace vistrel {
namespace {

using platform::json::Json;
using Metric = CapturePerformance::Metric;

// Indexed by the enum value, so the order must follow Metric exactly. A missing entry would still
// compile and leave an empty name at the end.
constexpr std::string_view kNames[CapturePerformance::kMetricCount] = {
    "captured",         "idle",
    "otherStatus",      "coalesced",
    "supersededDuringDrawableWait", "inFlightBusy",
    "drawableUnavailable", "commandUnavailable",
    "freshSubmitted",   "cachedSubmitted",
    "completed",        "presented",
    "presentationCallback", "discardedDrawable",
    "gpuError",         "hiddenFrameSkipped",
    "resumeFrameSkipped", "settingsRedraws",
    "deferredDraws",    "captureGapMs",
    "captureAgeAtReceiveMs", "captureAgeAtSubmitMs",
    "captureTimestampLeadMs", "drawableWaitMs",
    "encodeMs",         "gpuMs",
    "renderToCompleteMs", "renderToPresentMs",
};

Json rows(const std::map<Metric, CapturePerformance::Statistic>& values) {
    Json result = Json::object();
    for (const auto& [metric, s] : values) {
        Json row = {{"count", s.count}};
        if (CapturePerformance::isDuration(metric)) {
            // An empty statistic would give 0/0, which is not a number and has no JSON form.
            if (s.count > 0) row["meanMs"] = s.sum / double(s.count);
            else row["meanMs"] = 0;
            row["maxMs"] = s.maximum;
        }
        result[std::string(CapturePerformance::rawValue(metric))] = std::move(row);
    }
    return result;
}

}  // namespace

std::string_view CapturePerformance::rawValue(Metric metric) { return kNames[static_cast<int>(metric)]; }

// Relies on all durations standing after captureGapMs in the enum; a count added behind it would
// be reported with a mean and a maximum.
bool CapturePerformance::isDuration(Metric metric) { return static_cast<int>(metric) >= static_cast<int>(Metric::captureGapMs); }

CapturePerformance::CapturePerformance(platform::Uptime startedAt) : startedAt_(startedAt) {}

void CapturePerformance::record(Metric metric, double value, platform::Uptime at) {
    const double seconds = platform::secondsOf(at);
    // One value that is not a number would spoil the sum of its whole bucket, and a negative
    // second would give a negative array index.
    if (!std::isfinite(value) || !std::isfinite(seconds) || seconds < 0) return;
    const auto second = static_cast<std::int64_t>(std::trunc(seconds));
    std::lock_guard<std::mutex> guard(lock_);
    Bucket& bucket = buckets_[static_cast<std::size_t>(second % kBucketCount)];
    // Seconds 65 and 125 both map to slot 5, so a sample at 125 finds 65 there and starts the
    // bucket afresh instead of adding to minute-old data.
    if (bucket.second != second) bucket = Bucket{second, {}};
    Statistic& s = bucket.values[metric];
    s.count += 1;
    s.sum += value;
    if (value >= s.maximum) s.maximum = value;
}

Json CapturePerformance::summary(platform::Uptime at) const {
    // With n = 100 the accepted seconds are 41 to 100, sixty in all. Unused buckets hold -1 and
    // are refused by their own test, since early in the uptime the lower bound is itself negative.
    const auto n = static_cast<std::int64_t>(std::trunc(platform::secondsOf(at)));
    std::vector<Bucket> taken;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (const Bucket& b : buckets_)
            if (b.second >= 0 && b.second >= n - (kBucketCount - 1) && b.second <= n) taken.push_back(b);
    }
    // Slot order is not time order once the ring has wrapped: second 120 sits in slot 0, before
    // 119 in slot 59.
    std::stable_sort(taken.begin(), taken.end(), [](const Bucket& a, const Bucket& b) { return a.second < b.second; });
    std::map<Metric, Statistic> totals;
    Json seconds = Json::array();
    for (const Bucket& b : taken) {
        for (const auto& [metric, s] : b.values) {
            Statistic& t = totals[metric];
            // The first bucket sets the maximum outright, so the default 0 of a new total does not
            // compete with real values.
            t.maximum = t.count == 0 ? s.maximum : std::max(t.maximum, s.maximum);
            t.count += s.count;
            t.sum += s.sum;
        }
        seconds.push_back({{"secondsAgo", n - b.second}, {"metrics", rows(b.values)}});
    }
    // Clamped so that a reading taken before startedAt_ gives an age of 0 rather than a negative
    // one.
    return {{"sessionAgeSeconds", std::max(0.0, (at - startedAt_).count())},
            {"windowSeconds", kBucketCount},
            {"totals", rows(totals)},
            {"seconds", std::move(seconds)}};
}

// Reading and replacing happen under one lock, so two callers cannot both get the same previous
// time and count one gap twice. The first call returns nothing.
std::optional<platform::Uptime> CapturePerformance::exchangeLastCaptureAt(platform::Uptime at) {
    std::lock_guard<std::mutex> guard(lock_);
    return std::exchange(lastCaptureAt_, at);
}

std::optional<CapturePerformance::Bucket> CapturePerformance::bucket(std::int64_t second) const {
    std::lock_guard<std::mutex> guard(lock_);
    for (const Bucket& b : buckets_)
        if (b.second == second) return b;
    return std::nullopt;
}

}  // namespace vistrel
