/*
 * Checks the colour model against fixed numbers and against its own inverses. Single values sit in
 * one table of named cases that run through the same parameterised test. The tests after it cover
 * what takes several steps: setting a wheel and reading it back, solving for the group shift,
 * corrupt values, the capture decision and the adjustment chosen for a display. The tests change
 * no shared state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "Vistrel/colour/ColourModel.h"
#include "Vistrel/colour/CurvePoints.h"

namespace vistrel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.14159265358979323846;

// The saturation cases fix these points: -8 gives 0, -4 gives 0.5, 0 gives 1 and 8 gives 2.05. An
// index of 100 gives the same as 8, so the scale is limited at the top, and NaN counts as neutral.
DisplayAdjustment withSaturation(double index) {
    DisplayAdjustment a;
    a.saturationIndex = index;
    return a;
}

double len(ColourOffset p) { return std::hypot(p.x, p.y); }
double len(ColourCoordinate p) { return std::hypot(p.x, p.y); }

// One numeric example: the value computed and the value the behaviour fixes.
struct NumericCase {
    // Becomes the last part of the test's name, so it must be unique and hold only letters, digits
    // or underscores; hence 3point5 for 3.5.
    const char* name;
    // A callable, so the model runs inside the test and not while the table is built during static
    // initialisation.
    std::function<double()> actual;
    double expected;
    double tolerance;
};

class ColourNumbers : public ::testing::TestWithParam<NumericCase> {};

TEST_P(ColourNumbers, MatchesTheDefinedValue) {
    const auto& c = GetParam();
    EXPECT_NEAR(c.actual(), c.expected, c.tolerance);
}

// Angles run clockwise from the top, with x = sin and y = cos. Hue does not advance evenly along
// them: hue 0 is at 240 degrees, 1/6 at 360, 1/2 at 90 and 5/6 at 180, so the first sixth covers
// 120 degrees and the next third only 90.
const double kRedAngle = 240.0 * kPi / 180.0;

INSTANTIATE_TEST_SUITE_P(
    Table, ColourNumbers,
    ::testing::Values(
        // Saturation multiplier.
        NumericCase{"SaturationMinus8", [] { return withSaturation(-8).saturationScale(); }, 0.0, 1e-7},
        NumericCase{"SaturationMinus4", [] { return withSaturation(-4).saturationScale(); }, 0.5, 1e-7},
        NumericCase{"SaturationZero", [] { return withSaturation(0).saturationScale(); }, 1.0, 0},
        NumericCase{"Saturation3point5", [] { return withSaturation(3.5).saturationScale(); }, 1.305, 1e-6},
        NumericCase{"Saturation8", [] { return withSaturation(8).saturationScale(); }, 2.05, 1e-6},
        NumericCase{"Saturation100", [] { return withSaturation(100).saturationScale(); }, 2.05, 1e-6},
        NumericCase{"SaturationNaN", [] { return withSaturation(kNaN).saturationScale(); }, 1.0, 0},
        // Effective curve.
        NumericCase{"CurveUntouchedKeepsOutOfRange",
                    [] {
                        DisplayAdjustment a;
                        a.curvePoints[5] = 1.3f;
                        // With the gamma controls left alone the stored curve comes back as it is,
                        // even outside 0 to 1. The next case shows that a brightness of 0.01
                        // already brings 1.3 down to 1.0.
                        return a.effectiveCurvePoints()[5];
                    },
                    1.3, 1e-6},
        NumericCase{"CurveLiftClampsFirst",
                    [] {
                        DisplayAdjustment a;
                        a.curvePoints[5] = 1.3f;
                        a.gammaBrightness = 0.01f;
                        return a.effectiveCurvePoints()[5];
                    },
                    1.0, 1e-6},
        NumericCase{"CurveContrastKeepsFirst",
                    [] {
                        DisplayAdjustment a;
                        a.gammaContrast = 0.5f;
                        return a.effectiveCurvePoints().front();
                    },
                    0.0, 0},
        NumericCase{"CurveContrastKeepsLast",
                    [] {
                        DisplayAdjustment a;
                        a.gammaContrast = 0.5f;
                        return a.effectiveCurvePoints().back();
                    },
                    1.0, 0},
        NumericCase{"CurveContrastBendsMiddle",
                    [] {
                        DisplayAdjustment a;
                        // A contrast of 1 raises the point to the power 2: the default point 6 is
                        // 6/11, about 0.545, and becomes about 0.298.
                        a.gammaContrast = 1.0f;
                        return a.effectiveCurvePoints()[6];
                    },
                    std::pow(6.0 / 11.0, 2.0), 1e-6},
        NumericCase{"CurveContrastFlatWhenFirstNotBelowLast",
                    [] {
                        DisplayAdjustment a;
                        // The first point lies above the last, so there is no rising span to bend
                        // and the middle point stays 0.5.
                        a.curvePoints = {0.8f, 0.5f, 0.2f};
                        a.gammaContrast = 1.0f;
                        return a.effectiveCurvePoints()[1];
                    },
                    0.5, 1e-7},
        NumericCase{"CurveNegativeContrast",
                    [] {
                        DisplayAdjustment a;
                        // Negative contrast moves even the first point: 0 keeps a quarter of its
                        // distance from 0.5 and ends at 0.375.
                        a.gammaContrast = -1.0f;
                        return a.effectiveCurvePoints()[0];
                    },
                    0.25 * -0.5 + 0.5, 1e-7},
        NumericCase{"CurveDim",
                    [] {
                        DisplayAdjustment a;
                        a.gammaBrightness = -1.0f;
                        return a.effectiveCurvePoints()[11];
                    },
                    0.55, 1e-6},
        // Wheel geometry.
        NumericCase{"HueYellowTopX", [] { return wheelPosition(1.0 / 6, 1).x; }, 0.0, 1e-12},
        NumericCase{"HueYellowTopY", [] { return wheelPosition(1.0 / 6, 1).y; }, 1.0, 1e-12},
        NumericCase{"HueRedX", [] { return wheelPosition(0, 1).x; }, std::sin(kRedAngle), 1e-12},
        NumericCase{"HueRedY", [] { return wheelPosition(0, 1).y; }, -0.5, 1e-12},
        NumericCase{"HueCyanX", [] { return wheelPosition(0.5, 1).x; }, 1.0, 1e-12},
        NumericCase{"HueCyanY", [] { return wheelPosition(0.5, 1).y; }, 0.0, 1e-12},
        NumericCase{"RadiusTwoLimited", [] { return len(wheelPosition(0.3, 2)); }, 1.0, 1e-12},
        NumericCase{"HueOfTop", [] { return wheelHue(0, 1); }, 1.0 / 6, 1e-12},
        NumericCase{"HueOfRight", [] { return wheelHue(1, 0); }, 0.5, 1e-12},
        NumericCase{"HueOfBottom", [] { return wheelHue(0, -1); }, 5.0 / 6, 1e-12},
        NumericCase{"HueOfRedPoint",
                    [] {
                        double h = wheelHue(std::sin(kRedAngle), std::cos(kRedAngle));
                        return std::min(h, 1 - h);  // just below 1 is the same hue
                    },
                    0.0, 1e-12},
        NumericCase{"OffsetOfRim", [] { return len(wheelOffset(ColourOffset{0, 1})); }, std::atanh(0.999999999999), 1e-9},
        NumericCase{"OffsetOfRimAbout14", [] { return len(wheelOffset(ColourOffset{0, 1})); }, 14.2, 0.05},
        NumericCase{"PositionOfFarOffset", [] { return len(wheelPosition(ColourCoordinate{15, 14})); }, 1.0, 1e-15},
        NumericCase{"OffsetRoundTrip",
                    [] { return wheelPosition(wheelOffset(ColourOffset{0.3, -0.4})).x; }, 0.3, 1e-12},
        NumericCase{"DeadZoneInside", [] { return len(wheelValue(ColourOffset{0.05, 0})); }, 0.0, 0},
        NumericCase{"DeadZoneHalf", [] { return wheelValue(ColourOffset{0.55, 0}).x; }, 0.5, 1e-12},
        NumericCase{"DeadZoneBeyondRim", [] { return wheelValue(ColourOffset{2, 0}).x; }, 1.0, 1e-12},
        NumericCase{"HandleOfHalf", [] { return wheelHandlePosition(ColourOffset{0.5, 0}).x; }, 0.55, 1e-12},
        NumericCase{"HandleOfZero", [] { return len(wheelHandlePosition(ColourOffset{})); }, 0.0, 0},
        NumericCase{"ChromaOfCentre",
                    [] {
                        auto v = wheelChromaVector(0, 0);
                        return std::fabs(v.x()) + std::fabs(v.y()) + std::fabs(v.z());
                    },
                    0.0, 0},
        NumericCase{"ChromaYellowRed", [] { return wheelChromaVector(0, 1).x(); }, 0.0722, 1e-4},
        NumericCase{"ChromaYellowGreen", [] { return wheelChromaVector(0, 1).y(); }, 0.0722, 1e-4},
        NumericCase{"ChromaYellowBlue", [] { return wheelChromaVector(0, 1).z(); }, -0.9278, 1e-4},
        NumericCase{"ChromaLumaSumsToZero",
                    [] {
                        // A zero luma sum means the vector shifts colour without changing luma.
                        // Yellow (1, 1, 0) has luma 0.9278, and subtracting that from each channel
                        // gives the 0.0722, 0.0722 and -0.9278 expected above.
                        auto v = wheelChromaVector(0.3, -0.5);
                        return 0.2126 * v.x() + 0.7152 * v.y() + 0.0722 * v.z();
                    },
                    0.0, 1e-12},
        NumericCase{"GainsNeutral",
                    [] {
                        auto g = whiteBalanceGains(0, 0);
                        return g.x() + g.y() + g.z();
                    },
                    3.0, 0},
        NumericCase{"GainsWarmRed", [] { return whiteBalanceGains(1, 0).x(); }, 1.0, 1e-12},
        NumericCase{"GainsWarmGreen", [] { return whiteBalanceGains(1, 0).y(); }, std::exp2(-0.092), 1e-12},
        NumericCase{"GainsWarmBlue", [] { return whiteBalanceGains(1, 0).z(); }, std::exp2(-0.28), 1e-12},
        NumericCase{"GainsTintRed", [] { return whiteBalanceGains(0, 1).x(); }, 1.0, 1e-12},
        NumericCase{"GainsTintGreen", [] { return whiteBalanceGains(0, 1).y(); }, std::exp2(-0.216), 1e-12},
        NumericCase{"GainsTintBlue", [] { return whiteBalanceGains(0, 1).z(); }, 1.0, 1e-12},
        // Curve helpers.
        NumericCase{"NineToTwelveMiddle",
                    [] {
                        std::vector<float> p;
                        // Nine points from 0 to 0.8 keep their shape when normalised, so the
                        // middle still reads 0.4. The five points of the next case are replaced by
                        // the default curve, where point 3 is 3/11.
                        for (int i = 0; i < 9; ++i) p.push_back(0.1f * i);
                        return interpolateCurve(normalizedCurvePoints(p), 0.5f);
                    },
                    0.4, 1e-6},
        NumericCase{"FiveBecomesDefault", [] { return normalizedCurvePoints({0, 1, 0, 1, 0})[3]; }, 3.0 / 11, 1e-7},
        NumericCase{"InterpolateSinglePoint", [] { return interpolateCurve({0.7f}, 1.4f); }, 1.0, 0},
        NumericCase{"InterpolateMiddle", [] { return interpolateCurve({0.0f, 1.0f, 0.0f}, 0.25f); }, 0.5, 1e-7}),
    [](const ::testing::TestParamInfo<NumericCase>& info) { return std::string(info.param.name); });

TEST(WheelGeometry, HueAndPositionInvertEachOther) {
    for (int i = 0; i <= 1000; ++i) {
        double hue = i / 1000.0;
        ColourOffset p = wheelPosition(hue, 0.8);
        double back = wheelHue(p.x, p.y);
        double diff = std::fabs(back - hue);
        // Hues wrap, so the distance is taken the short way round: for hue 1.0 a result of 0
        // differs by 1, and 1 - 1 = 0 passes.
        EXPECT_LT(std::min(diff, 1 - diff), 1e-9) << "hue " << hue;
    }
}

TEST(ColourModel, WhiteWheelStoresThePositionExactly) {
    DisplayAdjustment a;
    a.colourGroupShift = {0.4, -0.2};  // never reaches the whites wheel
    a.setWheelPosition(3, 0.123456789, -0.3456789);
    auto p = a.effectiveWheelPositions()[3];
    // Exact equality suits a wheel that stores the position directly; a trip through atanh and
    // tanh could change the last bits.
    EXPECT_EQ(p.x, 0.123456789);
    EXPECT_EQ(p.y, -0.3456789);
    EXPECT_EQ(a.colourDetailOffsets[3], ColourCoordinate{});
}

TEST(ColourModel, SettingATonalWheelKeepsItsBaseAndReadsBack) {
    DisplayAdjustment a;
    a.colourWheels[1] = {0.2, 0.1};
    a.colourGroupShift = {0.3, 0.0};
    // The new position has to absorb both the base wheel and the group shift. The difference goes
    // into the wheel's detail offset, so the base is unchanged below and the read-back needs a
    // tolerance.
    a.setWheelPosition(1, -0.4, 0.5);
    EXPECT_EQ(a.colourWheels[1], (ColourOffset{0.2, 0.1}));
    auto p = a.effectiveWheelPositions()[1];
    EXPECT_NEAR(p.x, -0.4, 1e-12);
    EXPECT_NEAR(p.y, 0.5, 1e-12);
    a.setWheelPosition(7, 0.9, 0.0);  // beyond the five wheels: ignored
    EXPECT_EQ(a.colourDetailOffsets.size(), 5u);
}

TEST(ColourModel, GroupShiftSolvesForTheAverage) {
    DisplayAdjustment neutral;
    neutral.setColourGroupShift(0, 0);
    EXPECT_EQ(neutral.colourGroupShift, ColourCoordinate{});

    DisplayAdjustment a;
    a.colourWheels[0] = {0.3, 0.2};
    ColourCoordinate combined = a.combinedToneOffset();
    // Asks for the position the wheels already show, so the shift to solve for is zero. The
    // divisor 3.25 is the sum of the weights, 3 and 0.25.
    ColourOffset p = wheelPosition(ColourCoordinate{combined.x / 3.25, combined.y / 3.25});
    a.setColourGroupShift(p.x, p.y);
    EXPECT_LT(len(a.colourGroupShift), 1e-9);

    DisplayAdjustment b;
    b.colourWheels[2] = {-0.2, 0.1};
    b.setColourGroupShift(0.5, 0.4);
    ColourCoordinate c = b.combinedToneOffset();
    // Read after the setter, so that the share belongs to the shift just solved for. It counts a
    // quarter and the shift three times, and the weighted average must land on the requested
    // position.
    ColourCoordinate g4 = b.groupShiftShare(4);
    ColourOffset shown = wheelPosition(ColourCoordinate{(c.x + 3 * b.colourGroupShift.x + 0.25 * g4.x) / 3.25,
                                                        (c.y + 3 * b.colourGroupShift.y + 0.25 * g4.y) / 3.25});
    EXPECT_NEAR(shown.x, 0.5, 1e-9);
    EXPECT_NEAR(shown.y, 0.4, 1e-9);
}

TEST(ColourModel, CorruptWheelValuesNeverPropagate) {
    DisplayAdjustment a;
    a.colourWheels[0] = {kNaN, 0.5};
    // Bad values go into each source: base wheel, detail offsets and group shift. Wheel 1 combines
    // an infinite detail with a NaN shift and must still come out finite.
    a.colourDetailOffsets[1] = {std::numeric_limits<double>::infinity(), 0.1};
    a.colourDetailOffsets[2] = {0, kNaN};
    a.colourGroupShift = {kNaN, kNaN};
    auto p = a.effectiveWheelPositions();
    EXPECT_TRUE(std::isfinite(p[1].x) && std::isfinite(p[1].y));
    EXPECT_EQ(p[2], a.colourWheels[2]);  // non-finite y with zero x counts as no offset
    auto c = a.combinedToneOffset();
    EXPECT_TRUE(std::isfinite(c.x) && std::isfinite(c.y));
}

TEST(ColourModel, ColourShiftsAndCaptureNeed) {
    DisplayAdjustment neutral;
    EXPECT_FALSE(neutral.hasColourShifts());
    EXPECT_FALSE(neutral.needsCapture());

    DisplayAdjustment seventeenth;
    // Only the last of seventeen entries is changed, so a scan that stopped after sixteen would
    // miss it.
    for (int i = 0; i < 17; ++i) seventeenth.customColours.push_back({"id", i + 1, {0, 0, 0}, {0, 0, 0}, {}});
    seventeenth.customColours[16].adjustment.hue = 0.5;
    EXPECT_TRUE(seventeenth.hasColourShifts());

    DisplayAdjustment curve;
    curve.curvePoints[4] = 0.5f;
    EXPECT_TRUE(curve.needsCapture());
    // With the vhs filter a changed curve alone no longer asks for capture, but adding a
    // temperature does. Without a filter, temperature needs none, as the hardware case below
    // shows.
    curve.retro = RetroSettings(RetroFilter::vhs, true);
    EXPECT_FALSE(curve.needsCapture());
    curve.temperature = 0.2f;
    EXPECT_TRUE(curve.needsCapture());

    DisplayAdjustment hardware;
    hardware.temperature = 0.3f;
    hardware.tint = -0.2f;
    hardware.gammaBrightness = 0.5f;
    hardware.gammaContrast = 0.5f;
    EXPECT_FALSE(hardware.needsCapture());

    DisplayAdjustment band;
    band.selectiveColours[4].brightness = -0.1;
    EXPECT_TRUE(band.needsCapture());
}

TEST(ColourModel, AdjustmentForDisplayKey) {
    BoostSettings s;
    s.adjustment.temperature = 0.5f;
    DisplayAdjustment stored;
    stored.tint = 0.25f;
    s.adjustmentsByDisplayKey["A"] = stored;
    EXPECT_EQ(s.adjustmentForDisplayKey("A"), stored);  // no selected key: never `adjustment`
    EXPECT_EQ(s.adjustmentForDisplayKey("B"), DisplayAdjustment());
    // Selecting A makes the live adjustment win over the entry stored under the same key, whose
    // temperature was not set.
    s.selectedDisplayKey = "A";
    EXPECT_EQ(s.adjustmentForDisplayKey("A").temperature, 0.5f);
}

TEST(ColourModel, SimulationsAreTheSevenFilters) {
    const auto& list = retroFilterSimulations();
    // Nine enumerators less off and custom leave seven. ASSERT ends the test on a mismatch, since
    // front() and back() on an empty list are undefined.
    ASSERT_EQ(list.size(), 7u);
    EXPECT_EQ(list.front(), RetroFilter::greenTerminal);
    EXPECT_EQ(list.back(), RetroFilter::arcadeLandscape);
}

}  // namespace
}  // namespace vistrel
