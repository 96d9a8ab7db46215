/*
 * Tests the pure layout rules: comparing a recorded layout with the present one, checking it
 * against live displays, and predicting where neighbours go when a display is resized. Layouts are
 * JSON arrays built by the helpers below, and FakeDisplays supplies the live facts where a rule
 * needs them. The coordinates run right and down from the main display at (0, 0), so a display
 * above it has a negative y. The predictions give no value when the question makes no sense, such
 * as an unknown id or an empty layout.
 */
#include <gtest/gtest.h>

#include "resolution-worker/LayoutGeometry.h"
#include "resolution-worker/ModeRules.h"
#include "FakeDisplays.h"

using namespace brannock;
using brannock::testing::FakeDisplays;

namespace {

// Sizes are in points and the pixel size is derived, so mode(1920, 1080) has 3840 by 2160 pixels
// at 60.
Json mode(double w, double h, double scale = 2, double hz = 60) {
    return Json{{"width", w}, {"height", h}, {"pixelsWide", w * scale}, {"pixelsHigh", h * scale}, {"refreshRate", hz}};
}

// Describes a display that mirrors nothing and whose bounds equal its mode, so it is consistent
// until a test changes one of them.
Json entry(std::uint32_t id, const std::string& uuid, double x, double y, double w, double h) {
    return Json{{"id", id},      {"uuid", uuid},      {"x", x},          {"y", y},
                {"mirrorOf", 0}, {"mirrorUUID", ""},  {"mirrorVendor", 0}, {"mode", mode(w, h)},
                {"boundsWidth", w}, {"boundsHeight", h}};
}

// Dereferences the lookup without a check, so the UUID must be in the layout.
double xOf(const Json& layout, const std::string& uuid) { return number(*entryForUUID(layout, uuid), "x"); }
double yOf(const Json& layout, const std::string& uuid) { return number(*entryForUUID(layout, uuid), "y"); }

}  // namespace

TEST(LayoutComparison, SameLayoutIgnoresExtraDisplaysButSameDisplaySetCountsThem) {
    Json expected = Json::array({entry(1, "A", 0, 0, 1920, 1080)});
    Json actual = Json::array({entry(1, "A", 0, 0, 1920, 1080), entry(2, "B", 1920, 0, 2560, 1440)});
    // The comparison runs one way: each expected display must be found in the actual layout, and
    // further displays there do not matter.
    EXPECT_TRUE(sameLayout(expected, actual));
    EXPECT_FALSE(sameDisplaySet(expected, actual));
    EXPECT_TRUE(sameDisplaySet(actual, actual));
    // Expecting nothing does not count as a match, although no expected display is missing.
    EXPECT_FALSE(sameLayout(Json::array(), actual));

    Json moved = actual;
    moved[0]["x"] = 0.9;  // taken as an integer: still 0
    EXPECT_TRUE(sameLayout(actual, moved));
    moved[0]["x"] = 5;
    EXPECT_FALSE(sameLayout(actual, moved));
    EXPECT_TRUE(sameDisplaySet(actual, moved));  // positions are not compared
}

TEST(LayoutComparison, MirrorGeometryOfScalingSinkMustEqualItsMode) {
    Json sink = entry(2, "B", 0, 0, 2560, 1440);
    sink["mirrorOf"] = 9;
    sink["mirrorUUID"] = "V";
    sink["mirrorVendor"] = kScalingVendor;
    EXPECT_TRUE(mirrorGeometryConsistent(sink));
    // The sink now covers 1920 points while its mode says 2560, so the picture it copies does not
    // fill it correctly.
    sink["boundsWidth"] = 1920;
    EXPECT_FALSE(mirrorGeometryConsistent(sink));
    // The wanted record is a copy of the broken one. Equality with what was recorded must not hide
    // broken geometry, so repair is still needed.
    Json wanted = sink;
    EXPECT_TRUE(mirrorGeometryBroken(wanted, sink));
    EXPECT_TRUE(layoutNeedsRepair(Json::array({wanted}), Json::array({sink}), false));
    sink["mirrorVendor"] = 1234;  // another vendor's mirror is not checked
    EXPECT_TRUE(mirrorGeometryConsistent(sink));
}

TEST(LayoutComparison, ValidLayoutChecksLiveIdentityAndOwnership) {
    FakeDisplays live;
    live.displays[1] = {"A", 1, 1, {0, 0}};
    live.displays[2] = {"B", 2, 2, {1920, 0}};
    // The serial is hashed from "B", which makes this scaling display the property of B alone.
    live.displays[9] = {"V", kScalingVendor, identityHash("B"), {1920, 0}};
    Json layout = Json::array({entry(1, "A", 0, 0, 1920, 1080), entry(2, "B", 1920, 0, 1920, 1080)});
    EXPECT_TRUE(isValidLayout(layout, live));

    Json duplicate = Json::array({entry(1, "A", 0, 0, 1920, 1080), entry(1, "A", 0, 0, 1920, 1080)});
    EXPECT_FALSE(isValidLayout(duplicate, live));

    // Id 1 is online but belongs to "A". Ids can be given to another display, so the UUID has to
    // agree as well.
    Json wrongUUID = Json::array({entry(1, "Z", 0, 0, 1920, 1080)});
    EXPECT_FALSE(isValidLayout(wrongUUID, live));

    // The source is accepted although the layout has no entry for it: it only has to be live,
    // match the recorded UUID and belong to the sink.
    Json mirrored = layout;
    mirrored[1]["mirrorOf"] = 9;
    mirrored[1]["mirrorUUID"] = "V";
    EXPECT_TRUE(isValidLayout(mirrored, live));
    // The scaling display made for B may not be copied by A.
    Json foreign = layout;
    foreign[0]["mirrorOf"] = 9;
    foreign[0]["mirrorUUID"] = "V";
    EXPECT_FALSE(mirrorsOwned(foreign, live));
    EXPECT_FALSE(isValidLayout(foreign, live));
    // The id and the UUID are both correct here; the record is refused because a display cannot
    // mirror itself.
    Json self = layout;
    self[0]["mirrorOf"] = 1;
    self[0]["mirrorUUID"] = "A";
    EXPECT_FALSE(isValidLayout(self, live));
}

TEST(LayoutComparison, TargetRestoredAndNeedsRepair) {
    Json before = Json::array({entry(1, "A", 0, 0, 1920, 1080), entry(2, "B", 1920, 0, 1280, 720)});
    Json current = before;
    current[1]["mirrorOf"] = 9;
    EXPECT_TRUE(targetRestored(before, current, "B", 9) == false);  // mirror differs from the recorded entry
    EXPECT_TRUE(targetRestored(before, before, "B", 0));
    EXPECT_FALSE(targetRestored(before, before, "C", 0));
    // With nothing recorded there is nothing to go back to, so no repair is asked for.
    EXPECT_FALSE(layoutNeedsRepair(Json::array(), current, true));
    EXPECT_FALSE(layoutNeedsRepair(before, before, true));
    Json moved = before;
    // The last argument decides whether positions count. A move from 1920 to 2000 is a difference
    // only when it is true.
    moved[1]["x"] = 2000;
    EXPECT_FALSE(layoutNeedsRepair(before, moved, false));
    EXPECT_TRUE(layoutNeedsRepair(before, moved, true));
    // A recorded display that is absent calls for repair even when positions are ignored.
    EXPECT_TRUE(layoutNeedsRepair(before, Json::array({before[0]}), false));
}

TEST(LayoutComparison, ExternalEvidenceNeedsTwoDifferentSourcesNoScalerNoFallback) {
    // The values are the expected source, the observed source, the observed vendor and the
    // fallback flag. The cases below change one of them at a time, so each shows that its
    // condition is enough to reject the evidence.
    EXPECT_TRUE(externalMirrorEvidence(9, 3, 1234, false));
    EXPECT_FALSE(externalMirrorEvidence(9, 9, 1234, false));
    EXPECT_FALSE(externalMirrorEvidence(9, 0, 1234, false));
    EXPECT_FALSE(externalMirrorEvidence(9, 3, kScalingVendor, false));
    EXPECT_FALSE(externalMirrorEvidence(9, 3, 1234, true));
}

TEST(ResizePrediction, EnlargingTheMainDisplayMovesNeighbours) {
    Json layout = Json::array({entry(1, "MAIN", 0, 0, 1920, 1080), entry(2, "RIGHT", 1920, 0, 1920, 1080),
                               entry(3, "ABOVE", 0, -1080, 1920, 1080)});
    auto result = resizedLayout(layout, 1, 2560, 1440);
    ASSERT_TRUE(result);
    EXPECT_EQ(xOf(*result, "MAIN"), 0);
    // The right neighbour stays flush with the main display, whose right edge moves from 1920 to
    // 2560.
    EXPECT_EQ(xOf(*result, "RIGHT"), 2560);
    // The centre of the main display moves from 960 to 1280, and half of the unchanged width of
    // 1920 is 960, so x becomes 1280 - 960 = 320. The top edge of the main display stays at 0, so
    // y does not change.
    EXPECT_EQ(xOf(*result, "ABOVE"), 320);  // stays centred on the main display
    EXPECT_EQ(yOf(*result, "ABOVE"), -1080);
    // The mode is left for callers to set.
    EXPECT_EQ(number((*result)[0]["mode"], "width"), 1920);
}

TEST(ResizePrediction, LeftNeighbourKeepsItsRightEdge) {
    Json layout = Json::array({entry(1, "MAIN", 0, 0, 1920, 1080), entry(2, "LEFT", -1920, 0, 1920, 1080)});
    auto result = resizedLayout(layout, 2, 1600, 900);
    ASSERT_TRUE(result);
    // The shared edge lies at -1920 + 1920 = 0. Keeping it there with the new width of 1600 puts
    // the left side at -1600.
    EXPECT_EQ(xOf(*result, "LEFT"), -1600);
    EXPECT_EQ(yOf(*result, "LEFT"), 0);
    EXPECT_FALSE(resizedLayout(layout, 7, 1600, 900));
}

TEST(ResizePrediction, DisplayAboveKeepsBottomEdgeAndCentrePoint) {
    Json layout = Json::array({entry(1, "MAIN", 0, 0, 1920, 1080), entry(2, "TOP", 0, -1080, 1920, 1080)});
    auto result = resizedLayout(layout, 2, 2560, 1440);
    ASSERT_TRUE(result);
    // The bottom edge stays on the main display's top at 0, so the height of 1440 puts the top at
    // -1440.
    EXPECT_EQ(yOf(*result, "TOP"), -1440);
    // The main display's centre, 960, lies halfway along the old width. Halfway along the new
    // width is 1280, so x is 960 - 1280 = -320.
    EXPECT_EQ(xOf(*result, "TOP"), -320);  // the point over the main display's centre stays
}

TEST(ResizePrediction, MirrorSetIsResizedWithoutReattachment) {
    Json sink = entry(2, "B", 1920, 0, 1920, 1080);
    // The source has the same frame as its sink, so the two overlap completely. Reattaching
    // floating displays is skipped for such a layout, which is why FAR keeps its gap.
    Json source = entry(9, "V", 1920, 0, 1920, 1080);
    Json far = entry(3, "FAR", 9000, 0, 800, 600);  // floating, but the layout overlaps already
    Json layout = Json::array({entry(1, "MAIN", 0, 0, 1920, 1080), sink, source, far});
    auto result = resizedLayout(layout, 2, 2560, 1440);
    ASSERT_TRUE(result);
    EXPECT_EQ(xOf(*result, "FAR"), 9000);
}

TEST(ResizePrediction, FloatingDisplayIsReattachedToTheNearestSide) {
    // Shrinking the main display leaves the right display floating apart.
    Json layout = Json::array({entry(1, "MAIN", 0, 0, 2560, 1440), entry(2, "RIGHT", 2560, 100, 1920, 1080)});
    Json floating = layout;
    // The record still holds the old size of 2560 by 1440 and the new size is passed in. The
    // anchor now ends at 1920, which leaves a gap of 640; the neighbour closes it sideways and
    // keeps its y of 100.
    reattachIslands(floating, 1, 1, 1920, 1080);
    EXPECT_EQ(xOf(floating, "RIGHT"), 1920);
    EXPECT_EQ(yOf(floating, "RIGHT"), 100);

    Json none = layout;
    reattachIslands(none, 42, 1, 1920, 1080);  // no anchor: nothing moves
    EXPECT_EQ(none, layout);
}

TEST(PlacementGeometry, RightEdgeSlotAndLimits) {
    Json layout = Json::array({entry(1, "MAIN", 0, 0, 1920, 1080), entry(2, "B", 1920, -200, 2560, 1440)});
    // The slot begins where the rightmost display ends, 1920 + 2560 = 4480, and takes its top edge
    // from that display, not from the main one.
    auto slot = rightEdgeSlot(layout, 1024, 1366);
    ASSERT_TRUE(slot);
    EXPECT_EQ(slot->minX(), 4480);
    EXPECT_EQ(slot->minY(), -200);
    EXPECT_FALSE(rightEdgeSlot(Json::array(), 10, 10));
    EXPECT_FALSE(rightEdgeSlot(layout, 0, 10));
    // The slot would start at 98000 + 1920 = 99920 and end at 100944.
    Json wide = Json::array({entry(1, "MAIN", 98000, 0, 1920, 1080)});
    EXPECT_FALSE(rightEdgeSlot(wide, 1024, 768));  // crosses 100000 points
}

TEST(PlacementGeometry, OverlapAndTouch) {
    const platform::Rect a(0, 0, 100, 100);
    EXPECT_TRUE(rectsTouch(a, {100, 20, 50, 50}));
    // A gap of half a point still counts as touching, so rounded coordinates do not make
    // neighbours look separate; a gap of two points does.
    EXPECT_TRUE(rectsTouch(a, {100.5, 20, 50, 50}));
    EXPECT_FALSE(rectsTouch(a, {102, 20, 50, 50}));
    EXPECT_FALSE(rectsOverlap(a, {100, 20, 50, 50}));
    EXPECT_FALSE(rectsOverlap(a, {99.6, 20, 50, 50}));  // within half a point
    // Here the rectangles share a full point, which is more than rounding explains, so they do
    // overlap.
    EXPECT_TRUE(rectsOverlap(a, {99, 20, 50, 50}));
}

TEST(ResizePrediction, DamagedEntriesAreLeftOut) {
    Json layout = Json::array({entry(1, "MAIN", 0, 0, 1920, 1080), 7, "text", entry(2, "RIGHT", 1920, 0, 1920, 1080)});
    auto result = resizedLayout(layout, 1, 2560, 1440);
    ASSERT_TRUE(result);
    // The number and the string are dropped from the result, so positions in it need not match
    // those of the input array.
    EXPECT_EQ(result->size(), 2u);
    EXPECT_EQ(xOf(*result, "RIGHT"), 2560);
}
