// The restoration estimate: stage units, rates, the countdown's revisions and
// its measurements.
#include <gtest/gtest.h>

#include <cmath>

#include "Vistrel/restoration/RestorationEstimateClock.h"
#include "Vistrel/restoration/StartupCountdown.h"

namespace vistrel {
namespace {

// The restoration clock at `seconds`.
RestorationTime at(double seconds) { return RestorationTime(platform::Seconds(seconds)); }
// Readings on the platform's clock, kept a separate type from at() so that a test can't mix the
// two by accident.
platform::HostTime host(double seconds) { return platform::HostTime(platform::Seconds(seconds)); }

// The estimate's clock leaves the overview pauses out: a media time is never
// taken for one of its readings.
template <class A, class B>
concept Subtractable = requires(A a, B b) { a - b; };
// The positive check proves the concept can hold at all; without it, the refusals asserted next
// would also pass for a concept that is false for everything.
static_assert(Subtractable<RestorationTime, RestorationTime>);
static_assert(!Subtractable<RestorationTime, platform::HostTime> && !Subtractable<platform::HostTime, RestorationTime>);

// The smallest workload the tests use: with no filters, wallpaper or changing displays, only
// discovery and settling cost time.
StartupWorkload oneDisplay() {
    StartupWorkload workload;
    workload.displayCount = 1;
    return workload;
}

// Starts at 100 rather than 0, so tests can pass earlier times such as at(50) and at(99). The
// estimate has to run before initialEstimate is taken, because it sets the deadline, and it leaves
// one prediction, "initial", in the list.
StartupCountdown started(StartupWorkload workload, StartupTimingHistory history = {}, RestorationTime t = at(100)) {
    StartupCountdown countdown(std::move(workload), std::move(history), 200, t);
    countdown.estimate("initial", t);
    countdown.initialEstimate = countdown.deadline - t;
    return countdown;
}

TEST(StartupWorkload, UnitsAndDescription) {
    StartupWorkload workload;
    // 0.7 for the one assumed display plus a fixed 2.
    EXPECT_DOUBLE_EQ(workload.units(RestorationStage::discovery), 2.7) << "no display counts as one";
    workload.displayCount = 3;
    workload.filterCount = 2;
    workload.refreshCap = true;
    workload.wallpaper = true;
    // The flag is true for a native display and false for a virtual one, so A is the native one in
    // the description below. The number is the display's weight in units.
    workload.resolutions = {{"A", {true, 1.1}}, {"B", {false, 1.2}}, {"C", {false, 1}}};
    // 9.1 units in all: 2.1 for three displays, the fixed 2, and 5 more that the plain workload
    // above did not have.
    EXPECT_DOUBLE_EQ(workload.units(RestorationStage::discovery), 0.7 * 3 + 2 + 5);
    // Changing displays are charged one by one at the virtual or native rate, so the stage itself
    // has no units even with three of them.
    EXPECT_DOUBLE_EQ(workload.units(RestorationStage::resolution), 0);
    EXPECT_DOUBLE_EQ(workload.units(RestorationStage::layout), 0);
    EXPECT_DOUBLE_EQ(workload.units(RestorationStage::wallpaper), 3);
    EXPECT_DOUBLE_EQ(workload.units(RestorationStage::filter), 6);
    // Settling is 4 units with three displays as with one.
    EXPECT_DOUBLE_EQ(workload.units(RestorationStage::settling), 4);
    EXPECT_EQ(workload.description(), "displays=3 virtual=2 native=1 filters=2 wallpaper=true cap=true");
}

// Discovery's 2.7 units and settling's 4 both run at the built-in rate of 1 s per unit, which
// gives 6.7 s.
TEST(StartupCountdown, EmptyWorkloadOfOneDisplayEstimates67Seconds) {
    const StartupCountdown countdown = started(oneDisplay());
    EXPECT_NEAR((countdown.deadline - at(100)).count(), 6.7, 1e-9);
    ASSERT_EQ(countdown.predictions.size(), 1u);
    EXPECT_EQ(countdown.predictions[0].reason, "initial");
    EXPECT_EQ(countdown.predictions[0].stage, "discovery");
    EXPECT_EQ(countdown.forecastRevisionCount, 1);
    EXPECT_EQ(countdown.stageUnits, 2.7);
}

// One row of the blending table. The name becomes part of the gtest case name, so it must be
// unique and hold only letters, digits or underscores.
struct RateCase {
    const char* name;
    std::string key;
    // In order: the learned rate, its number of samples and the build that measured it.
    StartupTimingHistory::Rate stored;
    // The build that asks for the rate; its distance from the stored build lowers the learned
    // rate's weight.
    int build;
    double expected;
};

class TimingRate : public ::testing::TestWithParam<RateCase> {};

// The result is w * learned + (1 - w) * base. The weight w grows with the samples and shrinks by a
// factor of 0.72 per build of distance; no baseline or defaults are given, so the base is the
// built-in rate.
TEST_P(TimingRate, BlendsTheLearnedRateWithTheBase) {
    StartupTimingHistory history;
    history.rates[GetParam().key] = GetParam().stored;
    EXPECT_NEAR(history.rate(GetParam().key, GetParam().build, {}), GetParam().expected, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimingRate,
    ::testing::Values(
        RateCase{"TwoSamplesSameBuildWeighHalf", "layout", {3, 2, 50}, 50, 0.5 * 3 + 0.5 * 1},
        RateCase{"BuildTwentyApart", "layout", {3, 2, 50}, 70, 0.5 * std::pow(0.72, 20) * 3 + (1 - 0.5 * std::pow(0.72, 20))},
        RateCase{"BuildDistanceCapsAtTwenty", "layout", {3, 2, 50}, 90, 0.5 * std::pow(0.72, 20) * 3 + (1 - 0.5 * std::pow(0.72, 20))},
        RateCase{"WeightCapsAtNinetyPercent", "filter", {2, 32, 1}, 1, 0.9 * 2 + 0.1 * 1},
        RateCase{"DiscoveryAboveTenIgnored", "discovery", {12, 10, 1}, 1, 1},
        RateCase{"VirtualAboveTenUsed", "virtual", {12, 2, 1}, 1, 0.5 * 12 + 0.5 * 16},
        RateCase{"VirtualClampedToFourTimesBase", "virtual", {100, 2, 1}, 1, 0.5 * 64 + 0.5 * 16},
        RateCase{"NativeClampedToPointThreeOfBase", "native", {0.1, 2, 1}, 1, 0.5 * 1.2 + 0.5 * 4},
        RateCase{"NoSamplesIgnored", "native", {2, 0, 1}, 1, 4},
        RateCase{"NonFiniteIgnored", "settling", {NAN, 3, 1}, 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TimingRate, BaseComesFromBaselineThenDefaultsThenBuiltIn) {
    StartupTimingHistory history;
    // With nothing learned and no other source, the built-in 16 remains.
    EXPECT_EQ(history.rate("virtual", 1, {}), 16);
    EXPECT_EQ(history.rate("virtual", 1, {{"virtual", 9}}), 9);
    // The history's own baseline outranks the defaults the caller passes: 7 wins over 9.
    history.baselineRates = TimingRates{{"virtual", 7}};
    EXPECT_EQ(history.rate("virtual", 1, {{"virtual", 9}}), 7);
    EXPECT_EQ(history.rate("native", 1, {{"virtual", 9}}), 4) << "a baseline without the key falls through";
    history.revision = 2;
    // Ten samples from the same build would normally pull the result well towards 30; the changed
    // revision shuts them out.
    history.rates["virtual"] = {30, 10, 1};
    EXPECT_EQ(history.rate("virtual", 1, {}), 7) << "another revision uses the base only";
}

// The flag says whether a schema is required: true refuses a missing one, false accepts it. Bad
// entries are dropped singly, so 0, 121 and the text value vanish while virtual and tail survive;
// 120 itself is still in range. Malformed text or a wrong top-level type gives an empty table.
TEST(TimingRate, ResourceNeedsSchemaOneAndKeepsRatesInRange) {
    EXPECT_EQ(timingRatesFromResource(R"({"schema":1,"rates":{"virtual":9,"native":0,"layout":121,"filter":"x","tail":120}})", true),
              (TimingRates{{"virtual", 9}, {"tail", 120}}));
    EXPECT_TRUE(timingRatesFromResource(R"({"schema":2,"rates":{"virtual":9}})", true).empty());
    EXPECT_TRUE(timingRatesFromResource(R"({"rates":{"virtual":9}})", true).empty());
    EXPECT_EQ(timingRatesFromResource(R"({"rates":{"virtual":9}})", false), (TimingRates{{"virtual", 9}}));
    EXPECT_TRUE(timingRatesFromResource(R"({"schema":1})", true).empty());
    EXPECT_TRUE(timingRatesFromResource("{not json", true).empty());
    EXPECT_TRUE(timingRatesFromResource("[]", false).empty());
}

TEST(StartupCountdown, SixtyFifthPredictionDropsTheSecond) {
    StartupCountdown countdown = started(oneDisplay());
    // started() has already recorded "initial", so 63 more fill the list to exactly 64.
    for (int i = 1; i < 64; ++i) countdown.recordPrediction("r" + std::to_string(i), at(100 + i), platform::Seconds(1));
    ASSERT_EQ(countdown.predictions.size(), 64u);
    // The first entry is kept as the reference for the whole run, so room is made at index 1: "r1"
    // goes and "r2" moves up. The revision count keeps rising past the list's limit.
    countdown.recordPrediction("last", at(200), platform::Seconds(1));
    ASSERT_EQ(countdown.predictions.size(), 64u);
    EXPECT_EQ(countdown.predictions[0].reason, "initial");
    EXPECT_EQ(countdown.predictions[1].reason, "r2");
    EXPECT_EQ(countdown.predictions.back().reason, "last");
    EXPECT_EQ(countdown.forecastRevisionCount, 65);
    // at(50) lies 50 s before the countdown's start, so the raw elapsed time would be negative.
    countdown.recordPrediction("early", at(50), platform::Seconds(-3));
    EXPECT_EQ(countdown.predictions.back().elapsed, 0) << "elapsed and remaining never go below 0";
    EXPECT_EQ(countdown.predictions.back().remaining, 0);
}

TEST(StartupCountdown, ReasonsOfOneAdvanceKeepTheirOrder) {
    StartupWorkload workload = oneDisplay();
    workload.displayCount = 2;
    workload.resolutions = {{"A", {false, 1}}, {"B", {false, 1}}};
    StartupCountdown countdown = started(workload);
    StartupWorkload fresh = workload;
    fresh.filterCount = 1;
    // One call changes five things: the filter count, A's completion, B's start, the stage and the
    // readiness flag. They are joined into a single prediction instead of five.
    countdown.advance(fresh, {{"A", false}}, std::string("B"), true, RestorationStage::layout, at(101));
    EXPECT_EQ(countdown.predictions.back().reason,
              "workload, resolution completed, resolution started, stage, configuration readiness");
    EXPECT_EQ(countdown.stage, RestorationStage::resolution) << "a changing display makes it the resolution stage";
    EXPECT_EQ(countdown.completedStages, (std::set<RestorationStage>{RestorationStage::discovery}));
    const std::size_t before = countdown.predictions.size();
    countdown.advance(fresh, {{"A", false}}, std::string("B"), true, RestorationStage::layout, at(102));
    EXPECT_EQ(countdown.predictions.size(), before) << "nothing changed: no new estimate";
    // B is no longer in flight and the other inputs bring nothing new: no workload is given, the
    // empty completion map adds no reason, and the stage and readiness stay as they were.
    countdown.advance(std::nullopt, {}, std::nullopt, true, RestorationStage::resolution, at(103));
    EXPECT_EQ(countdown.predictions.back().reason, "resolution ended");
}

TEST(StartupCountdown, InFlightDisplayKeepsAtLeastTwoSeconds) {
    StartupWorkload workload = oneDisplay();
    workload.resolutions = {{"A", {false, 1}}};
    StartupCountdown countdown = started(workload);
    // A starts changing at 110 with a built-in allowance of 16 s, which is long spent by 210.
    countdown.advance(std::nullopt, {}, std::string("A"), false, RestorationStage::resolution, at(110));
    ASSERT_TRUE(countdown.active);
    // 100 s later the display is still changing: discovery is done, the
    // display keeps 2 s, the layout... stages count with built-in rates.
    countdown.advance(std::nullopt, {}, std::string("A"), false, RestorationStage::settling, at(210));
    EXPECT_EQ(countdown.stage, RestorationStage::resolution);
    // The advance before this changed nothing, since A still holds the resolution stage, so it
    // made no new estimate. This explicit one recomputes the deadline as of 210.
    countdown.estimate("check", at(210));
    const double settling = 4;
    const double filterAndOthers = 0;
    EXPECT_NEAR((countdown.deadline - at(210)).count(), 2 + settling + filterAndOthers, 1e-9);
}

TEST(StartupCountdown, ReadyCountsNoMoreResolutionTime) {
    StartupWorkload workload = oneDisplay();
    workload.resolutions = {{"A", {false, 1}}};
    StartupCountdown countdown = started(workload);
    // The 16 s is one virtual display of weight 1 at the built-in rate.
    EXPECT_NEAR((countdown.deadline - at(100)).count(), 6.7 + 16, 1e-9);
    // Readiness drops those 16 s although A was never reported complete. The time stays at 100, so
    // the difference comes from the flag alone and not from elapsed seconds.
    countdown.advance(std::nullopt, {}, std::nullopt, true, RestorationStage::discovery, at(100));
    EXPECT_TRUE(countdown.finalStage);
    EXPECT_NEAR((countdown.deadline - at(100)).count(), 6.7, 1e-9);
}

TEST(StartupCountdown, SamplesOnlyWithinTheirBounds) {
    StartupWorkload workload = oneDisplay();
    workload.resolutions = {{"A", {false, 2}}, {"B", {true, 1}}, {"C", {false, 1}}};
    StartupCountdown countdown = started(workload);
    // A takes 10 s: one virtual sample of 5 s per unit.
    countdown.advance(std::nullopt, {}, std::string("A"), false, RestorationStage::resolution, at(100.1));
    // 10 s divided by A's weight of 2 gives the 5 s per unit expected below.
    countdown.advance(std::nullopt, {{"A", false}}, std::nullopt, false, RestorationStage::resolution, at(110.1));
    // B completes within 1 s, C after more than 120 s: no samples.
    countdown.advance(std::nullopt, {{"A", false}}, std::string("B"), false, RestorationStage::resolution, at(111));
    // The same call completes B after 0.5 s and starts C, which then runs 128.5 s until 240.
    countdown.advance(std::nullopt, {{"A", false}, {"B", true}}, std::string("C"), false, RestorationStage::resolution, at(111.5));
    countdown.advance(std::nullopt, {{"A", false}, {"B", true}, {"C", false}}, std::nullopt, false,
                      RestorationStage::settling, at(240));
    EXPECT_EQ(countdown.measured["virtual"], std::vector<double>{5});
    EXPECT_FALSE(countdown.measured.contains("native"));
    // Discovery lasted 0.1 s: no sample, but its seconds count.
    EXPECT_FALSE(countdown.measured.contains("discovery"));
    EXPECT_NEAR(countdown.closedStageSeconds["discovery"], 0.1, 1e-9);
    // The stage stays open from 100.1 to 240, including the gap in which no display was changing.
    EXPECT_NEAR(countdown.closedStageSeconds["resolution"], 139.9, 1e-9);
    EXPECT_EQ(countdown.sampleCount(), 1);

    // The run closed at 250: settling lasted 10 s over 4 units, and the tail
    // is the non-resolution time over the non-resolution units.
    const MeasuredRates closing = countdown.measuredRates(true, at(250));
    // 240 to 250 over settling's 4 units.
    EXPECT_EQ(closing.at("settling"), std::vector<double>{2.5});
    const double nonResolution = 0.1 + 0.9 + 10;  // discovery, the gap between A and B, the close
    // 11 s over 6.7 units, which are discovery's 2.7 and settling's 4, so about 1.64 s per unit.
    EXPECT_NEAR(closing.at("tail")[0], nonResolution / (0.7 + 6), 1e-9);
    // The tail describes a whole run, so it appears only when the run is being closed.
    EXPECT_FALSE(countdown.measuredRates(false, at(250)).contains("tail"));
}

TEST(StartupCountdown, IgnoresTimesThatAreNotFiniteOrGoBack) {
    StartupCountdown countdown = started(oneDisplay());
    countdown.advance(std::nullopt, {}, std::nullopt, true, RestorationStage::filter, at(NAN));
    // One second before the start. Both rejected calls carry a new stage and readiness, so the
    // single prediction and the unchanged stage show that they were dropped whole.
    countdown.advance(std::nullopt, {}, std::nullopt, true, RestorationStage::filter, at(99));
    EXPECT_EQ(countdown.predictions.size(), 1u);
    EXPECT_EQ(countdown.stage, RestorationStage::discovery);
    countdown.advance(std::nullopt, {}, std::nullopt, false, RestorationStage::filter, at(105));
    // Going from filter back to layout leaves only the stages before layout completed.
    countdown.advance(std::nullopt, {}, std::nullopt, false, RestorationStage::layout, at(106));
    EXPECT_EQ(countdown.completedStages, (std::set<RestorationStage>{RestorationStage::discovery,
                                                                       RestorationStage::resolution}))
        << "moving back shrinks the completed stages";
}

TEST(StartupCountdown, RemainingStaysBetweenTwoAndNineHundredSeconds) {
    StartupWorkload workload = oneDisplay();
    for (int i = 0; i < 80; ++i) workload.resolutions["D" + std::to_string(i)] = {false, 1};
    // 80 displays at 16 s each come to 1280 s, well over the upper limit.
    EXPECT_NEAR((started(workload).deadline - at(100)).count(), 900, 1e-9);
    StartupCountdown late = started(oneDisplay());
    // 900 s spent in discovery exhausts its 2.7 s without eating into the stages that follow.
    late.estimate("late", at(1000));
    EXPECT_NEAR((late.deadline - at(1000)).count(), 4, 1e-9) << "discovery used up, settling left";
    // With all stages marked done the sum is 0, which the lower limit raises to 2.
    late.completedStages = {RestorationStage::discovery, RestorationStage::resolution, RestorationStage::layout,
                            RestorationStage::wallpaper, RestorationStage::filter, RestorationStage::settling};
    late.estimate("done", at(1000));
    EXPECT_NEAR((late.deadline - at(1000)).count(), 2, 1e-9);
}

TEST(RestorationEstimateClock, PausesAreLeftOut) {
    RestorationEstimateClock clock;
    clock.pause(host(10));
    clock.pause(host(12));  // a running pause is kept
    // Counted from the first pause at 10; had the second call restarted it, this would be 3.
    EXPECT_DOUBLE_EQ(clock.excluded(host(15)).count(), 5);
    EXPECT_DOUBLE_EQ(platform::secondsOf(clock.time(host(15))), 10);
    clock.resume(host(16));
    clock.resume(host(30));  // nothing runs
    // The pause ran from 10 to 16, and the resume at 30 adds nothing to those 6 s.
    EXPECT_DOUBLE_EQ(clock.excluded(host(40)).count(), 6);
    EXPECT_DOUBLE_EQ(platform::secondsOf(clock.time(host(40))), 34);
    clock.reset();
    EXPECT_DOUBLE_EQ(platform::secondsOf(clock.time(host(40))), 40);
}

}  // namespace
}  // namespace vistrel
