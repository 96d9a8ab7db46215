/*
 * Checks the arithmetic that turns a display's base size and the chip's limits into the sizes a
 * user can choose. Ranges give the smallest and largest scaled size, percent steps list the sizes
 * between them, and the slider functions convert between a position from -1 to 1 and a percentage.
 * Alignment plans then pick sizes at which a display's edge meets a neighbour's, taking the
 * percent steps or a list of native sizes as candidates.
 */
#include "Vistrel/scaling/ScalingSizes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace vistrel {
namespace {

const ChipLimits kGenerous{16384, 16384, 16384LL * 16384};

TEST(ScalingSizes, RangesByMultipleAndByWidth) {
    struct Row {
        const char* name;
        std::int64_t w, h;
        ChipLimits limits;
        std::optional<std::pair<std::int64_t, std::int64_t>> multiples, widths;
    };
    // 2560 x 1440 reduces to 16 x 9, so multiples 80 to 320 run from 1280 x 720 to 5120 x 2880,
    // half to double the base. A width limit of 4096 ends them at 4096 / 16 = 256, and one of 1280
    // leaves just multiple 80, which counts as no range. 3024 x 1964 reduces only to 756 x 491,
    // giving multiples 2 to 8, so it has a range by width as well.
    const Row rows[] = {
        {"2560x1440 generous", 2560, 1440, kGenerous, std::pair<std::int64_t, std::int64_t>{80, 320}, std::nullopt},
        {"2560x1440 width cap 4096", 2560, 1440, {4096, 16384, 16384LL * 16384},
         std::pair<std::int64_t, std::int64_t>{80, 256}, std::nullopt},
        {"3024x1964 by width", 3024, 1964, kGenerous, std::pair<std::int64_t, std::int64_t>{2, 8},
         std::pair<std::int64_t, std::int64_t>{1512, 6048}},
        {"kMin equals kMax", 2560, 1440, {1280, 16384, 16384LL * 16384}, std::nullopt, std::nullopt},
        {"side out of range", 40000, 1440, kGenerous, std::nullopt, std::nullopt},
        {"zero limit", 2560, 1440, {0, 16384, 1}, std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(scaledSizeRange(row.w, row.h, row.limits), row.multiples) << row.name;
        EXPECT_EQ(scaledWidthRange(row.w, row.h, row.limits), row.widths) << row.name;
    }
}

TEST(ScalingSizes, PercentStepsFollowTheBaseSize) {
    auto steps = scalePercentSteps(2560, 1440, kGenerous);
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.front(), (ScalingPlan{1280, 720}));
    EXPECT_EQ(steps.back(), (ScalingPlan{5120, 2880}));
    // 51 % of 2560 is 1305.6, and 1305.6 / 16 = 81.6 rounds to 82, giving 82 x 16 by 82 x 9.
    EXPECT_NE(std::find(steps.begin(), steps.end(), ScalingPlan{1312, 738}), steps.end());  // 51 %: M = 82
    // Strictly rising widths also rule out duplicates where neighbouring percentages round to the
    // same size.
    for (std::size_t i = 1; i < steps.size(); ++i) EXPECT_LT(steps[i - 1].width, steps[i].width);

    auto capped = scalePercentSteps(2560, 1440, {4096, 16384, 16384LL * 16384});
    EXPECT_EQ(capped.back(), (ScalingPlan{4096, 2304}));

    auto byWidth = scalePercentSteps(3024, 1964, kGenerous);
    ASSERT_FALSE(byWidth.empty());
    EXPECT_EQ(byWidth.front().width, 1512);
    // Sizes chosen by width get their height from the base ratio, rounded to a whole point: 1512
    // gives exactly 982.
    for (const ScalingPlan& plan : byWidth)
        EXPECT_EQ(plan.height, roundHalfAway(1964.0 * static_cast<double>(plan.width) / 3024.0)) << plan.width;

    EXPECT_TRUE(scalePercentSteps(2560, 1440, {1280, 16384, 16384LL * 16384}).empty());
    EXPECT_TRUE(scalePercentSteps(0, 1440, kGenerous).empty());
}

TEST(ScalingSizes, SliderMapping) {
    struct Row {
        const char* name;
        double value, low, high, percent;
    };
    // When 100 lies inside the range, the middle of the slider is pinned to 100 with a dead zone
    // around it, and each side is scaled separately. When 100 lies outside, as in 110 to 150, the
    // mapping is one straight line and 0 gives 130. Values beyond either end are clamped.
    const Row toPercent[] = {
        {"dead zone", 0.05, 60, 150, 100}, {"top", 1, 60, 150, 150},     {"bottom", -1, 60, 150, 60},
        {"beyond top", 3, 60, 150, 150},   {"linear middle", 0, 110, 150, 130}, {"linear below", -2, 110, 150, 110},
        {"flat range", 0.5, 120, 120, 120},
    };
    for (const Row& row : toPercent)
        EXPECT_NEAR(sliderValueToPercent(row.value, row.low, row.high), row.percent, 1e-9) << row.name;

    // The upper side spans 0.06 to 1 for 100 to 150, so 101 lies one fiftieth of 0.94 above the
    // dead zone. A flat or inverted range has no usable span and gives 0.
    const Row toSlider[] = {
        {"base", 0, 60, 150, 100},          {"just above", 0.06 + 0.94 / 50, 60, 150, 101},
        {"top", 1, 60, 150, 150},            {"below low", -1, 60, 150, 40},
        {"linear", 0, 110, 150, 130},        {"flat range is 0, never NaN", 0, 120, 120, 130},
        {"inverted range is 0", 0, 150, 110, 120},
    };
    for (const Row& row : toSlider) {
        double value = percentToSliderValue(row.percent, row.low, row.high);
        EXPECT_FALSE(std::isnan(value)) << row.name;
        EXPECT_NEAR(value, row.value, 1e-9) << row.name;
    }
}

TEST(AlignmentPlans, MeetTheNeighbourOnTheRightUnlessTheSizeCoversAnotherDisplay) {
    // The built-in main display, the dragged 1920x1080 display right of it, and
    // a display 2048 points further right: at 2048x1152 their edges meet.
    const platform::Rect main(0, 0, 1512, 982), dragged(1512, 0, 1920, 1080), right(3560, 0, 1920, 1080);
    std::vector<ScalingPlan> steps;
    for (const ScalingPlan& step : scalePercentSteps(1920, 1080, kGenerous))
        if (step.width > 524 && step.height > 524) steps.push_back(step);
    struct Row {
        const char* name;
        std::vector<platform::Rect> rects;
        bool expected;
    };
    // At 2048 x 1152 the dragged display's bottom edge reaches y = 1152. A display starting at
    // 1200 stays clear of it, but one starting at 1100 would be overlapped, so that size must not
    // be offered.
    const Row rows[] = {
        {"free below", {main, dragged, right}, true},
        {"a display well below", {main, dragged, right, platform::Rect(1512, 1200, 1920, 1080)}, true},
        {"a display the taller size would cover", {main, dragged, right, platform::Rect(1512, 1100, 1920, 1080)}, false},
    };
    for (const Row& row : rows) {
        auto plans = alignmentPlans(row.rects, 1, {1920, 1080}, steps, false, kGenerous);
        const bool found = std::find(plans.begin(), plans.end(), ScalingPlan{2048, 1152}) != plans.end();
        EXPECT_EQ(found, row.expected) << row.name;
        // The same size must not be listed twice, even if more than one alignment leads to it.
        for (const ScalingPlan& plan : plans) EXPECT_EQ(std::count(plans.begin(), plans.end(), plan), 1) << row.name;
    }
    // Native sizes only: only those sizes are tried.
    const std::vector<ScalingPlan> native{{1280, 720}, {1920, 1080}, {2048, 1152}};
    auto nativePlans = alignmentPlans({main, dragged, right}, 1, {1920, 1080}, native, true, kGenerous);
    for (const ScalingPlan& plan : nativePlans) EXPECT_NE(std::find(native.begin(), native.end(), plan), native.end());
    EXPECT_NE(std::find(nativePlans.begin(), nativePlans.end(), ScalingPlan{2048, 1152}), nativePlans.end());
    // Index 5 is past the two rectangles given, which yields no plans.
    EXPECT_TRUE(alignmentPlans({main, dragged}, 5, {1920, 1080}, steps, false, kGenerous).empty());
}

}  // namespace
}  // namespace vistrel
