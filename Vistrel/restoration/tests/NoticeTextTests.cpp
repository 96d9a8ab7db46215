// The progress notice's countdown line, pacing key, default durations and
// the paced bar.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>

#include "Vistrel/foundation/DisplayRecords.h"
#include "Vistrel/restoration/SetupProgressPacer.h"

namespace vistrel {
namespace {

using platform::Seconds;

// Media time at `seconds`.
platform::HostTime pacerClock(double seconds) { return platform::HostTime(platform::Seconds(seconds)); }

// The frame is half the pixel size, as on a display with a scale of 2, so a result based on points
// instead of pixels shows up as a wrong number. With raster false, rasterSize keeps its default.
DisplayInfo display(std::uint32_t id, double pixelsWide, double pixelsHigh, bool raster = true) {
    DisplayInfo d;
    d.id = id;
    d.key = "K" + std::to_string(id);
    d.frame = platform::Rect(0, 0, pixelsWide / 2, pixelsHigh / 2);
    d.pixelSize = platform::Size{pixelsWide, pixelsHigh};
    if (raster) d.rasterSize = platform::Size{pixelsWide, pixelsHigh};
    return d;
}

struct LineCase {
    const char* name;
    double remaining;
    bool overviewWait;
    bool overrun;
    const char* expected;
};

// Each LineCase runs as its own test, named after its name field, which must therefore be unique
// and made of letters, digits or underscores.
class CountdownLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(CountdownLine, Reads) {
    EXPECT_EQ(countdownLine(Seconds(GetParam().remaining), GetParam().overviewWait, GetParam().overrun), GetParam().expected);
}

// Fractions go up to the next whole second before the split into minutes: 59.2 becomes 60 and
// reads as 1 min 00. The result is held between 1 and 900 seconds, so 5000 reads as 15 mins, and a
// value that is not a number reads as 1. The overview wait is the stronger of the two flags when
// both are set.
INSTANTIATE_TEST_SUITE_P(
    Lines, CountdownLine,
    ::testing::Values(LineCase{"SeventyFive", 75, false, false, "Ready in approx. 1 min 15 seconds"},
                      LineCase{"TwoMinutes", 120, false, false, "Ready in approx. 2 mins 00 seconds"},
                      LineCase{"Five", 5, false, false, "Ready in approx. 05 seconds"},
                      LineCase{"RoundsUp", 59.2, false, false, "Ready in approx. 1 min 00 seconds"},
                      LineCase{"AtLeastOne", 0.2, false, false, "Ready in approx. 01 seconds"},
                      LineCase{"NotFiniteIsOne", NAN, false, false, "Ready in approx. 01 seconds"},
                      LineCase{"CappedAtNineHundred", 5000, false, false, "Ready in approx. 15 mins 00 seconds"},
                      LineCase{"Overrun", 10, false, true, "Taking longer than estimated"},
                      LineCase{"OverviewWins", 10, true, true, "Waiting for desktop overview"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FixedDecimal, IgnoresTheProcessLocale) {
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // Copied because the next setlocale call may overwrite the text that the returned pointer
    // refers to.
    const std::string saved = previous ? previous : "C";
    // A locale with a decimal comma, when the machine has one.
    const bool comma = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");
    EXPECT_EQ(fixedDecimal(12.346, 2), "12.35");
    EXPECT_EQ(fixedDecimal(3, 2), "3.00");
    EXPECT_EQ(fixedDecimal(-0.5, 1), "-0.5");
    // The locale belongs to the whole process, so it has to be put back before other tests run.
    // The checks above are EXPECT, not ASSERT, so a failure still reaches this line.
    std::setlocale(LC_NUMERIC, saved.c_str());
    if (!comma) GTEST_LOG_(INFO) << "no decimal-comma locale installed; checked in the C locale only";
}

// The rounded values are 15 and 4, and as text "15" comes before "4"; a numeric sort would give
// "4,15". Stored durations are looked up by this text, so a change of order would lose them.
TEST(PacingKey, SortsMegapixelsAsText) {
    EXPECT_EQ(pacingKey("setup", {display(1, 3500, 4200), display(2, 2000, 1850)}), "setup:15,4")
        << "14.7 and 3.7 megapixels";
    EXPECT_EQ(pacingKey("resize", {}), "resize:");
    // Without a raster size the pixel size counts: 1000 x 2500 is 2.5 megapixels. Rounding halves
    // to even would give 2.
    EXPECT_EQ(pacingKey("arrange", {display(1, 1000, 2500, false)}), "arrange:3") << "2.5 rounds away from zero";
}

TEST(PacingDuration, DefaultsByKindAndDisplays) {
    const auto noneBuiltIn = [](std::uint32_t) { return false; };
    const std::vector<DisplayInfo> fourK = {display(1, 3840, 2160)};
    // 3840 x 2160 is 8.2944 megapixels, which add 0.45 x 8.2944 = 3.73 to the fixed 16. A resize
    // takes 0.6 of that 19.73, about 11.84, so its own floor of 8 does not apply here.
    EXPECT_NEAR(defaultPacingDuration("resize", fourK, noneBuiltIn).count(),
                std::max(0.6 * std::clamp(2 + 6 + 8 + std::min(0.45 * 8.2944, 12.0), 10.0, 90.0), 8.0), 1e-9);
    EXPECT_NEAR(defaultPacingDuration("setup", fourK, noneBuiltIn).count(), 2 + 6 + 8 + 0.45 * 8.2944, 1e-9);
    EXPECT_DOUBLE_EQ(defaultPacingDuration("setup", {}, noneBuiltIn).count(), 10) << "at least 10";
    EXPECT_DOUBLE_EQ(defaultPacingDuration("closing", {}, noneBuiltIn).count(), 8) << "at least 8 for other kinds";
    const auto builtIn = [](std::uint32_t id) { return id == 1; };
    // For a built-in display the 8 is missing: 2 + 6 + 0.45 x 5.184 = 10.33, just above the floor
    // of 10, so the floor can't hide the difference.
    EXPECT_NEAR(defaultPacingDuration("setup", {display(1, 2880, 1800)}, builtIn).count(), 2 + 6 + 0.45 * 5.184, 1e-9);
    std::vector<DisplayInfo> many;
    for (std::uint32_t i = 0; i < 12; ++i) many.push_back(display(i, 3840, 2160));
    EXPECT_DOUBLE_EQ(defaultPacingDuration("setup", many, noneBuiltIn).count(), 90) << "at most 90";
}

// Measurements outside 4 to 120 seconds give no value, even when an older one exists. A first
// measurement is taken as it is but raised to at least 6; later ones weigh 0.3 against 0.7 for the
// old value, so 20 and 30 give 23. For 200 and 120 the blend is 176, which is cut to 120.
TEST(PacingDuration, LearnsWithinItsRange) {
    EXPECT_FALSE(learnedPacingDuration(Seconds(20), Seconds(3.9)));
    EXPECT_FALSE(learnedPacingDuration(std::nullopt, Seconds(121)));
    EXPECT_DOUBLE_EQ(learnedPacingDuration(std::nullopt, Seconds(4))->count(), 6);
    EXPECT_DOUBLE_EQ(learnedPacingDuration(std::nullopt, Seconds(30))->count(), 30);
    EXPECT_DOUBLE_EQ(learnedPacingDuration(Seconds(20), Seconds(30))->count(), 0.7 * 20 + 0.3 * 30);
    EXPECT_DOUBLE_EQ(learnedPacingDuration(Seconds(200), Seconds(120))->count(), 120) << "the learned value stays within 6 ... 120";
}

TEST(SetupProgressPacer, CapAndStepBoundTheBar) {
    SetupProgressPacer pacer{pacerClock(100), platform::Seconds(20), pacerClock(100), 0};
    // With the driver at 0.97 the cap is at least 0.705 from the first tick,
    // but one tick moves the bar by at most 1.6 x 0.15 / T.
    EXPECT_NEAR(pacer.tick(pacerClock(101), 0.97), 1.6 * 0.15 / 20, 1e-12);
    double last = pacer.value;
    for (double m = 101.1; m < 200; m += 0.1) {
        const double value = pacer.tick(pacerClock(m), 0.97);
        EXPECT_GE(value, last);
        EXPECT_LE(value - last, 1.6 * 0.15 / 20 + 1e-12);
        last = value;
    }
    EXPECT_LE(last, 0.985);
    EXPECT_GT(last, 0.98);
    // The clock has already reached almost 200 here, so 150 lies in the past.
    EXPECT_EQ(pacer.tick(pacerClock(150), 0.97), last) << "a clock that goes back moves nothing";

    SetupProgressPacer idle{pacerClock(100), platform::Seconds(20), pacerClock(100), 0};
    // A driver of -1 means no real progress is known. After four ticks, 0.4 seconds in, the time
    // curve allows about 0.031.
    for (int i = 1; i <= 4; ++i) idle.tick(pacerClock(100 + 0.1 * i), -1);
    const double early = 0.99 * (1 - std::exp(-1.6 * 0.4 / 20));
    EXPECT_LE(idle.value, early + 1e-12) << "without real progress the cap follows the time curve";
}

}  // namespace
}  // namespace vistrel
