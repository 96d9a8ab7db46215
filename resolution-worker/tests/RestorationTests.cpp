/*
 * Checks when a vanished display's leftover mirror may be treated as a fallback, how a recorded
 * layout is matched to the displays online now, what a shutdown plan holds and how the refresh-cap
 * journal is kept. Records are built by hand as JSON and then varied a little at a time, so an
 * expectation points at one rule. The fixture tests start from the live list given by listDisplays
 * and edit copies of it, while the others need no environment. Functions that depend on time are
 * handed a reading, which keeps ages exact.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/core/Files.h"

#include "resolution-worker/Inventory.h"
#include "resolution-worker/tests/WorldFixture.h"
#include "resolution-worker/LayoutGeometry.h"
#include "resolution-worker/RefreshCap.h"
#include "resolution-worker/Restoration.h"
#include "resolution-worker/WorkerFiles.h"

using namespace brannock;

namespace {

// A mode of a HiDPI display: twice as many pixels as points.
Json modeAt2x(double w, double h, double hz = 60) {
    // Pixel sizes are derived from the point sizes: 1920 x 1080 points gives 3840 x 2160 pixels.
    return Json{{"width", w}, {"height", h}, {"pixelsWide", 2 * w}, {"pixelsHigh", 2 * h}, {"refreshRate", hz}};
}

// A record of a session on display 2 whose virtual display 9 vanished when
// its worker ended; display 1 is the main display.
Json fallbackRecord(double exitedAt) {
    Json layout = Json::array({
        Json{{"id", 1}, {"uuid", "MAIN"}, {"mirrorOf", 0}, {"mirrorUUID", ""}, {"x", 0}, {"y", 0}},
        Json{{"id", 2}, {"uuid", "EXT"}, {"mirrorOf", 9}, {"mirrorUUID", "V"}, {"x", 1440}, {"y", 0}},
    });
    // The exit time is the only part that varies; ownedVirtualID matches the mirror source
    // recorded for display 2.
    return Json{{"displayID", 2}, {"uuid", "EXT"}, {"ownedVirtualID", 9}, {"layout", layout},
                {"workerExitedAt", exitedAt}};
}

class WorldTest : public brannock::testing::WorkerWorldTest {};

}  // namespace

TEST(FallbackMirror, OnlyShortlyAfterTheWorkerEndedAndOnlyToTheMainDisplay) {
    const double now = 1'800'000'000;
    const platform::WallTime reading{platform::Seconds(now)};
    EXPECT_TRUE(fallbackMirror(fallbackRecord(now - 5), 1, "MAIN", 1, false, reading));
    // An age of 5 seconds passes and 9 does not, so the limit lies somewhere between; its exact
    // value is not pinned here.
    EXPECT_FALSE(fallbackMirror(fallbackRecord(now - 9), 1, "MAIN", 1, false, reading));
    EXPECT_FALSE(fallbackMirror(fallbackRecord(now + 1), 1, "MAIN", 1, false, reading));  // in the future
    EXPECT_FALSE(fallbackMirror(fallbackRecord(0), 1, "MAIN", 1, false, reading));
    EXPECT_FALSE(fallbackMirror(fallbackRecord(now - 5), 1, "MAIN", 1, true, reading));  // still online
    // The record is recent enough, but source 3 is not main display 1, so recency alone does not
    // make a fallback.
    EXPECT_FALSE(fallbackMirror(fallbackRecord(now - 5), 3, "OTHER", 1, false, reading));
    EXPECT_FALSE(fallbackMirror(fallbackRecord(now - 5), 1, "", 1, false, reading));
}

// The last argument of rebindLayout selects strictness: true refuses the whole layout when a
// recorded display or mirror source cannot be found, false keeps what can still be matched.
TEST_F(WorldTest, RebindMapsRecordedEntriesByUUID) {
    Json current = listDisplays(*env);
    Json recorded = current;
    recorded[0]["id"] = 41;  // identifiers change when displays reconnect
    recorded[1]["id"] = 42;
    // This position differs from the live one, so the result shows which side each value came
    // from: identifier 42 becomes the current 2, while x stays at the recorded 2000.
    recorded[1]["x"] = 2000;
    auto rebound = rebindLayout(*env, recorded, current, true);
    ASSERT_TRUE(rebound);
    EXPECT_EQ(entryID((*rebound)[0]), 1u);
    EXPECT_EQ(entryID((*rebound)[1]), 2u);
    EXPECT_EQ(number((*rebound)[1], "x"), 2000);

    Json withMissing = recorded;
    withMissing.push_back(Json{{"id", 7}, {"uuid", "GONE"}});
    EXPECT_FALSE(rebindLayout(*env, withMissing, current, true));
    // The loose form drops the entry for GONE, leaving two of three.
    auto loose = rebindLayout(*env, withMissing, current, false);
    ASSERT_TRUE(loose);
    EXPECT_EQ(loose->size(), 2u);

    Json missingSource = recorded;
    // Both the identifier and the UUID are changed, so neither can lead to a display that is
    // online.
    missingSource[1]["mirrorOf"] = 99;
    missingSource[1]["mirrorUUID"] = "NOT-ONLINE";
    EXPECT_FALSE(rebindLayout(*env, missingSource, current, true));
    auto fallback = rebindLayout(*env, missingSource, current, false);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(entryMirrorOf((*fallback)[1]), 0u);  // the current entry, at the recorded position
    EXPECT_EQ(number((*fallback)[1], "x"), 2000);

    // Displays present now but not recorded are appended.
    auto partial = rebindLayout(*env, Json::array({recorded[1]}), current, true);
    // Strictness does not cover this direction: a display missing from the record is added, not
    // refused, so one recorded entry grows to two.
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->size(), 2u);
    EXPECT_EQ(entriesPresentIn(withMissing, current).size(), 2u);

    Json damaged = recorded;
    damaged.push_back(5);  // a damaged record entry is skipped, never a crash
    auto repaired = rebindLayout(*env, damaged, current, true);
    ASSERT_TRUE(repaired);
    EXPECT_EQ(repaired->size(), 2u);
}

TEST_F(WorldTest, ShutdownPlanPutsSessionsBackAndNamesTheirSources) {
    Json current = listDisplays(*env);
    current[1]["mirrorOf"] = 9;
    current[1]["mirrorUUID"] = "VIRTUAL";
    current[1]["mode"] = modeAt2x(2560, 1440);
    // The restore mode differs from the live 2560 x 1440, so a planned width of 1920 can only have
    // come from this record.
    Json record{{"uuid", text(current[1], "uuid")}, {"ownedVirtualID", 9}, {"restoreMode", modeAt2x(1920, 1080)}};
    // The record for ABSENT matches no display in the layout and does not stop the other from
    // being planned.
    auto plan = shutdownPlan(*env, current, Json::array({record, Json{{"uuid", "ABSENT"}}}), platform::WallTime(platform::Seconds(1234.5)));
    ASSERT_TRUE(plan);
    // The source's UUID is taken from the live entry's mirror fields, since the session record
    // does not carry it.
    EXPECT_EQ((*plan)["sources"], Json::array({Json{{"id", 9}, {"uuid", "VIRTUAL"}}}));
    EXPECT_EQ(number(*plan, "createdAt"), 1234.5);
    const Json& entry = (*plan)["layout"][1];
    EXPECT_EQ(entryMirrorOf(entry), 0u);
    EXPECT_EQ(number(entry["mode"], "width"), 1920);

    Json wrongSource = record;
    // The display still mirrors 9, so a record that owns 8 does not describe this mirror and
    // yields no plan.
    wrongSource["ownedVirtualID"] = 8;
    EXPECT_FALSE(shutdownPlan(*env, current, Json::array({wrongSource}), platform::WallTime(platform::Seconds(1))));
    Json noMode = record;
    noMode.erase("restoreMode");
    EXPECT_FALSE(shutdownPlan(*env, current, Json::array({noMode}), platform::WallTime(platform::Seconds(1))));
    EXPECT_FALSE(shutdownPlan(*env, current, Json::array(), platform::WallTime(platform::Seconds(1))));
}

TEST(RefreshJournal, RecordValidityAndCappedMode) {
    Json good{{"uuid", "U"}, {"originalMode", modeAt2x(1920, 1080, 144)}, {"cappedMode", modeAt2x(1920, 1080, 60)}};
    EXPECT_TRUE(isValidRefreshRecord(good));
    Json otherSize = good;
    // A cap may change the rate but not the size, so 1920 x 1080 paired with 1280 x 720 is
    // refused.
    otherSize["cappedMode"] = modeAt2x(1280, 720, 60);
    EXPECT_FALSE(isValidRefreshRecord(otherSize));
    EXPECT_FALSE(isValidRefreshRecord(Json{{"uuid", 3}, {"originalMode", modeAt2x(1, 1)}, {"cappedMode", modeAt2x(1, 1)}}));

    Json modes = Json::array();
    // The wanted 60 Hz is neither first nor last, so taking either end of the list would fail.
    // With a cap of 60, 144 is too fast and 60 beats 59.94 and 50.
    for (double hz : {144.0, 59.94, 60.0, 50.0}) {
        Json m = modeAt2x(1920, 1080, hz);
        m["usable"] = true;
        modes.push_back(m);
    }
    Json unusable = modeAt2x(1920, 1080, 60);
    unusable["usable"] = false;
    auto capped = cappedModeFor(modeAt2x(1920, 1080, 144), modes, 60);
    ASSERT_TRUE(capped);
    EXPECT_EQ(number(*capped, "refreshRate"), 60);
    // Size and rate both fit here, so the usable flag alone rules the mode out.
    EXPECT_FALSE(cappedModeFor(modeAt2x(1920, 1080, 144), Json::array({unusable}), 60));
    // The cap is an upper limit, not a target: a display running at 50 Hz stays there even though
    // 60 is offered.
    EXPECT_EQ(number(*cappedModeFor(modeAt2x(1920, 1080, 50), modes, 60), "refreshRate"), 50);
}

TEST(RefreshJournal, CappingAddsOrReplacesItsRecord) {
    Json first{{"uuid", "A"}, {"originalMode", modeAt2x(1920, 1080, 144)}};
    Json other{{"uuid", "B"}, {"originalMode", modeAt2x(2560, 1440, 120)}};
    Json journal = mergeRefreshRecords(Json::array(), Json::array({first}));
    ASSERT_EQ(journal.size(), 1u);  // the first cap is recorded
    journal = mergeRefreshRecords(journal, Json::array({other}));
    ASSERT_EQ(journal.size(), 2u);
    Json again = first;
    again["originalMode"] = modeAt2x(1920, 1080, 144);
    // An extra field marks the newer record, because its mode equals the first one's.
    again["x"] = 5;
    journal = mergeRefreshRecords(journal, Json::array({again}));
    ASSERT_EQ(journal.size(), 2u);
    // The record with the same UUID is replaced whole and in its old place, so B stays second.
    EXPECT_EQ(journal[0], again);
}

TEST(RefreshJournal, ReadingAndWriting) {
    auto folder = platform::files::makeTemporaryFolder("brannock-journal");
    ASSERT_TRUE(folder);
    const std::string path = *folder + "/refresh-cap.json";
    EXPECT_EQ(readRefreshJournal(""), Json::array());
    EXPECT_EQ(readRefreshJournal(path), Json::array());  // missing: nothing pending
    ASSERT_TRUE(writeRefreshJournal(Json::array({Json{{"uuid", "A"}}}), path));
    EXPECT_EQ(readRefreshJournal(path)->size(), 1u);
    { std::ofstream(path) << "{}"; }
    // The temporary stream closes at the end of its statement, so the new content is written
    // before this read. No value is returned, unlike the empty array for a missing file, so a
    // caller can tell damage from nothing pending.
    EXPECT_FALSE(readRefreshJournal(path));  // not an array
    { std::ofstream(path) << std::string(kMaxOwnedFileBytes + 1, ' '); }
    EXPECT_FALSE(readRefreshJournal(path));
    EXPECT_TRUE(writeRefreshJournal(Json::array(), ""));
    (void)platform::files::removeAll(*folder);
}
