/*
 * Checks how a display adjustment and its retro settings are written to a property list and read
 * back, and what the reader does with bad, excessive or old input. The tests fill a value by hand
 * or build a dictionary in memory, pass it through propertyList, fromPropertyList or the setters,
 * and compare the result with expected values. Broken input has to end in a default, a clamped
 * value or a dropped entry.
 */
#include <gtest/gtest.h>

#include <limits>

#include "Vistrel/colour/ColourModel.h"
#include "Vistrel/colour/CurvePoints.h"
#include "TestUuids.h"

namespace vistrel {
namespace {
namespace plist = platform::plist;

// The fixed adjustment holds two numbers, both out of range, so an entry that is accepted also
// shows the clamping: {5, -2} is read as {4, -1, 0}.
plist::Dictionary customColour(const std::string& id, plist::Value number, plist::Array rgb = {0.1, 0.2, 0.3}) {
    return plist::Dictionary{{"id", id}, {"number", number}, {"rgb", rgb}, {"sourceRGB", plist::Array{0.4, 0.5, 0.6}},
                             {"adjustment", plist::Array{5.0, -2.0}}};
}

TEST(AdjustmentPropertyList, RoundTripKeepsTheValue) {
    DisplayAdjustment a;
    a.colourWheels[0] = {0.3, -0.2};
    a.colourDetailOffsets[2] = {1.5, -0.5};
    a.colourGroupShift = {0.25, 0.75};
    a.selectiveColours[3] = {0.5, -0.25, 0.125};
    a.customColours.push_back({uuid(1), 3, {0.1, 0.2, 0.3}, {0.3, 0.2, 0.1}, {1, 0, -0.5}});
    a.saturationIndex = 3.5;
    a.temperature = 0.25f;
    a.tint = -0.5f;
    a.gammaBrightness = 0.125f;
    a.gammaContrast = -0.75f;
    a.curvePoints[4] = 0.5f;
    a.retro = RetroSettings(RetroFilter::colourCRT, true);
    a.retro.customFrameID = uuid(9);
    a.retro.arcadeFrameArtwork = ArcadeFrameArtwork::racing;
    auto list = a.propertyList();
    // The count pins the keys that are written for this value; a change that adds or drops a key
    // needs a new number here.
    EXPECT_EQ(list.size(), 13u);
    EXPECT_EQ(DisplayAdjustment::fromPropertyList(list), a);
    EXPECT_EQ(DisplayAdjustment::fromPropertyList({}), DisplayAdjustment());
}

TEST(AdjustmentPropertyList, ReadingValidatesAndClamps) {
    plist::Dictionary d{
        {"colourWheels", plist::Array{plist::Array{3.0, 4.0}, plist::Array{0.3}}},
        {"temperature", 5.0},
        {"tint", "warm"},
        {"saturationIndex", -12.0},
        {"curvePoints", plist::Array{0.0, 0.125, 0.25, 0.375, 0.5, 0.625, 0.75, 0.875, 1.5}},
        // A list of one list names the element's type: for Array{Array{...}}
        // clang makes a copy of the inner list where g++ nests it.
        {"selectiveColours", plist::Array{plist::Value(plist::Array{5.0, -2.0})}},
    };
    auto a = DisplayAdjustment::fromPropertyList(d);
    // The offset {3, 4} has length 5, so it is scaled back to length 1 as {3/5, 4/5}, which keeps
    // its direction.
    EXPECT_NEAR(a.colourWheels[0].x, 0.6, 1e-12);
    EXPECT_NEAR(a.colourWheels[0].y, 0.8, 1e-12);
    EXPECT_EQ(a.colourWheels[1], (ColourOffset{0.3, 0}));
    EXPECT_EQ(a.temperature, 1.0f);
    EXPECT_EQ(a.tint, 0.0f);
    EXPECT_EQ(a.saturationIndex, -8);
    ASSERT_EQ(a.curvePoints.size(), 12u);
    // The nine points given lie on a straight line, j / 8, once the last one, 1.5, is clamped to
    // 1. Resampling them to twelve has to give the same line in steps of 1/11.
    for (int j = 0; j < 12; ++j) EXPECT_NEAR(a.curvePoints[j], j / 11.0, 1e-6);
    EXPECT_EQ(a.selectiveColours[0], (SelectiveAdjustment{4, -1, 0}));
    EXPECT_EQ(a.selectiveColours.size(), 8u);

    // With both keys present, colourBaseWheels wins and the lists are not merged: wheel 1 becomes
    // the default instead of the {0.3, 0} that colourWheels holds.
    d["colourBaseWheels"] = plist::Array{plist::Value(plist::Array{0.1, 0.2})};
    d["curvePoints"] = plist::Array{0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
    auto b = DisplayAdjustment::fromPropertyList(d);
    EXPECT_EQ(b.colourWheels[0], (ColourOffset{0.1, 0.2}));
    EXPECT_EQ(b.colourWheels[1], ColourOffset{});
    EXPECT_EQ(b.curvePoints, defaultCurvePoints());
    d["colourBaseWheels"] = plist::Array{plist::Array{0.1, 0.2}, "broken"};  // one bad entry: the list is unusable
    EXPECT_NEAR(DisplayAdjustment::fromPropertyList(d).colourWheels[0].x, 0.6, 1e-12);
}

TEST(AdjustmentPropertyList, CustomColoursAreCheckedUniqueAndAtMostSixteen) {
    plist::Array entries;
    entries.emplace_back(customColour(uuid(1), 1));
    entries.emplace_back(customColour(uuid(1), 2));  // same id: dropped
    entries.emplace_back(customColour(uuid(2), 0));  // number 0
    entries.emplace_back(customColour(uuid(3), 100000));
    entries.emplace_back(customColour("not-a-uuid", 4));
    entries.emplace_back(customColour(uuid(5), 5, plist::Array{0.1, 0.2, 0.3, 0.4}));
    // One component above 1 costs the whole entry; it is not clamped as the adjustment is.
    entries.emplace_back(customColour(uuid(6), 6, plist::Array{0.1, 1.2, 0.3}));
    for (int i = 10; i < 30; ++i) entries.emplace_back(customColour(uuid(i), i));
    auto a = DisplayAdjustment::fromPropertyList({{"customColours", entries}});
    ASSERT_EQ(a.customColours.size(), 16u);
    EXPECT_EQ(a.customColours[0].number, 1);
    EXPECT_EQ(a.customColours[0].adjustment, (SelectiveAdjustment{4, -1, 0}));
    EXPECT_EQ(a.customColours[1].number, 10);
    // uuid(1) takes the first place and the numbers 10 to 24 the other fifteen, so 25 to 29 fall
    // past the limit of sixteen. The rejected entries use up no places.
    EXPECT_EQ(a.customColours[15].number, 24);

    entries.emplace_back(plist::Value(3));  // one non-dictionary element: no custom colours at all
    EXPECT_TRUE(DisplayAdjustment::fromPropertyList({{"customColours", entries}}).customColours.empty());
}

TEST(RetroPropertyList, VersionsAndMigrations) {
    RetroSettings neutral;
    EXPECT_EQ(neutral.filter, RetroFilter::off);
    EXPECT_EQ(neutral.value(RetroControl::glow), 0.06);

    plist::Dictionary future{{"version", 8}, {"filter", "vhs"}};
    EXPECT_EQ(RetroSettings::fromPropertyList(&future), RetroSettings());
    plist::Dictionary unknown{{"version", 7}, {"filter", "plasma"}};
    EXPECT_EQ(RetroSettings::fromPropertyList(&unknown), RetroSettings());

    // Without a version key the dictionary is read as the oldest form: the filter becomes custom,
    // glow is halved from 0.4 to 0.2, and the stored mask, noise and beam come back as 0.
    plist::Dictionary oldest{{"filter", "vector"},
                             {"values", plist::Dictionary{{"glow", 0.4}, {"mask", 0.5}, {"noise", 0.3}, {"beam", 0.2}}}};
    auto s = RetroSettings::fromPropertyList(&oldest);
    EXPECT_EQ(s.filter, RetroFilter::custom);
    EXPECT_EQ(s.value(RetroControl::mask), 0);
    EXPECT_EQ(s.value(RetroControl::noise), 0);
    EXPECT_EQ(s.value(RetroControl::beam), 0);  // motion frozen
    EXPECT_EQ(s.value(RetroControl::ghostIntensity), 0);
    EXPECT_DOUBLE_EQ(s.value(RetroControl::glow), 0.2);

    // Version 6 glow is halved in both the light and the dark values, the single scanlineScale
    // fills both multipliers, and a frame ID that is not a UUID is dropped.
    plist::Dictionary v6{{"version", 6},
                         {"filter", "greenTerminal"},
                         {"values", plist::Dictionary{{"glow", 0.4}}},
                         {"darkValues", plist::Dictionary{{"glow", 0.6}}},
                         {"scanlineScale", 3},
                         {"tint", plist::Array{3.0, 4.0}},
                         {"customFrameID", "frame"},
                         {"frameStyle", "default"}};
    auto g = RetroSettings::fromPropertyList(&v6);
    EXPECT_DOUBLE_EQ(g.value(RetroControl::glow), 0.2);
    EXPECT_DOUBLE_EQ(g.darkValues.at("glow"), 0.3);
    EXPECT_EQ(g.scanlineMultiplier, 3);
    EXPECT_EQ(g.grilleMultiplier, 3);
    EXPECT_NEAR(g.tint.x, 0.6, 1e-12);
    EXPECT_FALSE(g.customFrameID);
    EXPECT_FALSE(g.frameStyle);
}

TEST(RetroValues, DefaultsRangesAndKeys) {
    RetroSettings vhs(RetroFilter::vhs, false);
    vhs.values["keyClackVolume"] = 0.9;
    EXPECT_EQ(vhs.value(RetroControl::keyClackVolume), 0);
    RetroSettings green(RetroFilter::greenTerminal, false);
    green.setValue(0.5, RetroControl::scanlines);
    // Setting 0.18 leaves no key behind, although 0.5 was set just before.
    green.setValue(0.18, RetroControl::scanlines);
    EXPECT_EQ(green.values.count("scanlines"), 0u);
    RetroSettings arcade(RetroFilter::arcadePortrait, false);
    // NaN is not stored, so the value stays at the filter's 3, while 42 below is clamped to 10.
    arcade.setValue(std::numeric_limits<double>::quiet_NaN(), RetroControl::sharpness);
    EXPECT_EQ(arcade.value(RetroControl::sharpness), 3);
    EXPECT_TRUE(arcade.values.empty());
    arcade.setValue(42, RetroControl::sharpness);
    EXPECT_EQ(arcade.value(RetroControl::sharpness), 10);
    vhs.automaticReflections = true;
    vhs.setValue(0.3, RetroControl::reflections, false);
    EXPECT_FALSE(vhs.automaticReflections);
}

}  // namespace
}  // namespace vistrel
