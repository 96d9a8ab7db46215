/*
 * Checks two pieces of capture diagnostics without a simulated world. Measurements go into
 * per-second buckets through record(), and are read back one second at a time with bucket() or as
 * a JSON summary of the last sixty seconds. Time is passed in by the caller, so the tests choose
 * exact uptimes instead of moving a clock. The last test covers the parsing of verification delays
 * from command-line arguments.
 */
#include "Vistrel/capture/CapturePerformance.h"
#include "Vistrel/capture/VerificationSwitches.h"
#include "platform/core/Json.h"

#include <cmath>
#include <gtest/gtest.h>

namespace vistrel {
namespace {

using Metric = CapturePerformance::Metric;

platform::Uptime uptime(double seconds) { return platform::Uptime(platform::Seconds(seconds)); }

TEST(CapturePerformanceTest, NamesAreTheRawValuesInOrder) {
    EXPECT_EQ(CapturePerformance::rawValue(Metric::captured), "captured");
    EXPECT_EQ(CapturePerformance::rawValue(Metric::deferredDraws), "deferredDraws");
    EXPECT_EQ(CapturePerformance::rawValue(Metric::renderToPresentMs), "renderToPresentMs");
    EXPECT_FALSE(CapturePerformance::isDuration(Metric::deferredDraws));
    EXPECT_TRUE(CapturePerformance::isDuration(Metric::captureGapMs));
}

TEST(CapturePerformanceTest, SecondsShareSixtyBucketsAndALaterSecondReplacesItsBucket) {
    CapturePerformance p(uptime(100));
    // Both times fall in second 125, whatever their order within it. The statistic is count, sum
    // and maximum: 2 values, 2 + 4 = 6, maximum 4.
    p.record(Metric::encodeMs, 2, uptime(125.7));
    p.record(Metric::encodeMs, 4, uptime(125.2));
    auto b = p.bucket(125);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->values.at(Metric::encodeMs), (CapturePerformance::Statistic{2, 6, 4}));
    // Second 185 is 60 after 125 and so lands in the same slot. The old contents are dropped, not
    // merged, which is why a single metric is left.
    p.record(Metric::captured, 0, uptime(185.2));
    EXPECT_FALSE(p.bucket(125));
    ASSERT_TRUE(p.bucket(185));
    EXPECT_EQ(p.bucket(185)->values.size(), 1u);
}

TEST(CapturePerformanceTest, NonFiniteValuesAreDroppedAndNegativeDurationsKeepTheMaximum) {
    CapturePerformance p(uptime(100));
    p.record(Metric::gpuMs, std::nan(""), uptime(110));
    p.record(Metric::gpuMs, INFINITY, uptime(110));
    // The time has to be finite too, since a bucket is chosen from it.
    p.record(Metric::gpuMs, 1, uptime(std::nan("")));
    EXPECT_FALSE(p.bucket(110));
    p.record(Metric::gpuMs, -3, uptime(110));
    // The sum takes the -3, but the maximum starts at 0 and stays there.
    EXPECT_EQ(p.bucket(110)->values.at(Metric::gpuMs), (CapturePerformance::Statistic{1, -3, 0}));
}

TEST(CapturePerformanceTest, SummaryCarriesTotalsAndTheLastSixtySeconds) {
    CapturePerformance p(uptime(100));
    auto empty = p.summary(uptime(100.5));
    EXPECT_EQ(empty["totals"], platform::json::Json::object());
    EXPECT_EQ(empty["seconds"], platform::json::Json::array());
    EXPECT_EQ(empty["windowSeconds"], 60);
    // A time before the session's start at 100 gives an age of 0, not -10.
    EXPECT_EQ(p.summary(uptime(90))["sessionAgeSeconds"], 0.0);

    p.record(Metric::renderToPresentMs, 10, uptime(101.5));
    p.record(Metric::renderToPresentMs, 20, uptime(103.5));
    p.record(Metric::presented, 0, uptime(103.9));
    p.record(Metric::captured, 0, uptime(40));  // too old for the window
    auto s = p.summary(uptime(104.2));
    EXPECT_DOUBLE_EQ(s["sessionAgeSeconds"].get<double>(), 4.2);
    // The mean is (10 + 20) / 2 = 15. Durations report mean and maximum, while a counter such as
    // presented has a count alone.
    EXPECT_EQ(s["totals"]["renderToPresentMs"], (platform::json::Json{{"count", 2}, {"meanMs", 15.0}, {"maxMs", 20.0}}));
    EXPECT_EQ(s["totals"]["presented"], (platform::json::Json{{"count", 1}}));
    EXPECT_TRUE(s["totals"]["renderToPresentMs"]["meanMs"].is_number_float());
    // Seconds 101 and 103 hold data; empty seconds get no entry. Seen from second 104 they are 3
    // and 1 seconds ago, oldest first.
    ASSERT_EQ(s["seconds"].size(), 2u);
    EXPECT_EQ(s["seconds"][0]["secondsAgo"], 3);
    EXPECT_EQ(s["seconds"][1]["secondsAgo"], 1);
    EXPECT_FALSE(s["totals"].contains("captured"));
}

TEST(VerificationSwitchTest, DelaysParseTheLastPieceAndAreAtLeastFiveSeconds) {
    const std::string sw(kVerifyFrozenFrameSwitch);
    EXPECT_EQ(verificationDelay({"Vistrel"}, kVerifyFrozenFrameSwitch), std::nullopt);
    EXPECT_EQ(verificationDelay({"Vistrel", sw + "2"}, kVerifyFrozenFrameSwitch), platform::Seconds(5.0));
    EXPECT_EQ(verificationDelay({"Vistrel", sw + "7.5"}, kVerifyFrozenFrameSwitch), platform::Seconds(7.5));
    // The text after the last equals sign counts, so 12 is used and 3 is ignored.
    EXPECT_EQ(verificationDelay({"Vistrel", sw + "3=12"}, kVerifyFrozenFrameSwitch), platform::Seconds(12.0));
    EXPECT_EQ(verificationDelay({"Vistrel", sw}, kVerifyFrozenFrameSwitch), std::nullopt);
    EXPECT_EQ(verificationDelay({"Vistrel", sw + "soon"}, kVerifyFrozenFrameSwitch), std::nullopt);
    // With the switch given twice, the first one wins.
    EXPECT_EQ(verificationDelay({"Vistrel", sw + "9", sw + "20"}, kVerifyFrozenFrameSwitch), platform::Seconds(9.0));
    EXPECT_EQ(verificationDelay({"Vistrel", sw + "9"}, kVerifyStalledPresentationSwitch), std::nullopt);
}

}  // namespace
}  // namespace vistrel
