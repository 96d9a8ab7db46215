/*
 * Checks that a display record survives the way from JSON into LayoutEntry and back, and that
 * damaged members fall back to defaults one by one. Real records come from the fixture's display
 * listing, damaged ones are written by hand.
 */
#include <gtest/gtest.h>

#include "platform/display/RectJson.h"
#include "resolution-worker/Inventory.h"
#include "resolution-worker/LayoutEntry.h"
#include "resolution-worker/tests/WorldFixture.h"

using namespace brannock;

namespace {

class LayoutRecords : public brannock::testing::WorkerWorldTest {};

}  // namespace

TEST_F(LayoutRecords, InventoryRecordsComeBackUnchanged) {
    for (const Json& listed : listDisplays(*env)) {
        const LayoutEntry entry = listed.get<LayoutEntry>();
        EXPECT_EQ(Json(entry).dump(), listed.dump());  // same members, same number types
    }
    const auto external = layoutEntryFor(listDisplays(*env), "8F2B6A3C-1D4E-4F5A-9B6C-7D8E9F0A1B2C");
    ASSERT_TRUE(external);
    EXPECT_EQ(external->id, 2u);
    EXPECT_EQ(external->frame(), platform::Rect(1440, 0, 1920, 1080));
}

TEST(LayoutEntryReading, MistypedMembersReadAsNothing) {
    const Json odd{{"id", -3},      {"uuid", 5},        {"mirrorOf", "2"}, {"mirrorUUID", 7},
                   {"x", "left"},   {"mode", Json::array()}, {"boundsWidth", true}, {"builtIn", 1}};
    // Nothing is converted: the string "2" does not become mirror source 2, and -3 does not wrap
    // to a large id. An array given as the mode is replaced by an object, so later lookups in it
    // still work.
    const LayoutEntry entry = odd.get<LayoutEntry>();
    EXPECT_EQ(entry.id, 0u);
    EXPECT_EQ(entry.uuid, "");
    EXPECT_EQ(entry.mirrorOf, 0u);
    EXPECT_FALSE(entry.mirrorUUID);
    EXPECT_EQ(entry.x, 0);
    EXPECT_TRUE(entry.mode.is_object());
    EXPECT_TRUE(entry.builtIn);
    EXPECT_EQ(decodeLayout(Json::array({odd, 4, "text"})).size(), 1u);  // non-records name no display

    EXPECT_EQ(Json(platform::Rect(1, 2, 3, 4)), (Json{{"x", 1.0}, {"y", 2.0}, {"width", 3.0}, {"height", 4.0}}));
    // Members that are missing or not numbers read as 0, so only the width of 5 survives.
    EXPECT_EQ((Json{{"x", "a"}, {"width", 5}}).get<platform::Rect>(), platform::Rect(0, 0, 5, 0));
}
