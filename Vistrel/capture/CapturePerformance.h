#pragma once
// Per-second statistics of one display's capture and rendering for the last
// sixty seconds of system uptime, kept in a ring of sixty buckets. record()
// runs on the renderer's capture and render queues and its GPU handlers,
// summary() on the main thread; both take the record's lock only briefly.
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/core/Duration.h"
#include "platform/core/JsonFwd.h"

namespace vistrel {

class CapturePerformance {
public:
    // The 19 event counts (recorded with value 0), then the 9 durations in milliseconds.
    enum class Metric {
        captured,
        idle,
        otherStatus,
        coalesced,
        supersededDuringDrawableWait,
        inFlightBusy,
        drawableUnavailable,
        commandUnavailable,
        freshSubmitted,
        cachedSubmitted,
        completed,
        presented,
        presentationCallback,
        discardedDrawable,
        gpuError,
        hiddenFrameSkipped,
        resumeFrameSkipped,
        settingsRedraws,
        deferredDraws,
        captureGapMs,
        captureAgeAtReceiveMs,
        captureAgeAtSubmitMs,
        captureTimestampLeadMs,
        drawableWaitMs,
        encodeMs,
        gpuMs,
        renderToCompleteMs,
        renderToPresentMs,
    };
    static constexpr int kMetricCount = 28;
    static std::string_view rawValue(Metric metric);
    static bool isDuration(Metric metric);

    struct Statistic {
        std::int64_t count = 0;
        double sum = 0;
        double maximum = 0;
        bool operator==(const Statistic&) const = default;
    };
    struct Bucket {
        std::int64_t second = -1;
        std::map<Metric, Statistic> values;
    };
    static constexpr int kBucketCount = 60;

    // `startedAt`: the renderer's creation.
    explicit CapturePerformance(platform::Uptime startedAt);

    // Drops values or times that are not finite; a negative time is dropped too.
    void record(Metric metric, double value, platform::Uptime at);
    // {"sessionAgeSeconds", "windowSeconds": 60, "totals", "seconds": [{"secondsAgo", "metrics"}]}.
    platform::json::Json summary(platform::Uptime at) const;

    // Stores `at` as the time of the latest captured frame and returns the
    // previous one, under the lock.
    std::optional<platform::Uptime> exchangeLastCaptureAt(platform::Uptime at);

    // The bucket holding `second`, if any (for tests).
    std::optional<Bucket> bucket(std::int64_t second) const;

private:
    mutable std::mutex lock_;
    std::array<Bucket, kBucketCount> buckets_;
    std::optional<platform::Uptime> lastCaptureAt_;
    const platform::Uptime startedAt_;
};

}  // namespace vistrel
