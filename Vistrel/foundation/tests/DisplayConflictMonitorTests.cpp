/*
 * Checks how signs of another application controlling the same displays become log lines and at
 * most one notice for the user. Evidence counting is tested by itself with made-up uptimes; the
 * monitor is then fed mirroring details and direct reports, and its pending notice and log file
 * are read back. The last group writes the other application's preferences and checks which online
 * display each of its virtual screens is matched to. Each test gets its own system root, while the
 * log destination is set globally and so is redirected around each test.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/DisplayConflictMonitor.h"
#include "platform/core/Json.h"
#include "platform/core/Defaults.h"
#include "platform/testing/TestSystem.h"

namespace vistrel {
namespace {

using platform::json::Json;
using platform::testing::uptimeAt;
using platform::plist::Array;
using platform::plist::Dictionary;

TEST(ConflictEvidence, ReportsOncePerRunOfSightingsAndAgainAfterAQuietGap) {
    DisplayConflictEvidence evidence;
    int reports = 0;
    // record returns true just when a report is due, so the sum counts reports over seconds 100 to
    // 159.
    for (int second = 0; second < 60; ++second) reports += evidence.record("k", uptimeAt(100 + second), 1, false);
    EXPECT_EQ(reports, 1) << "seen every second: one report";
    EXPECT_FALSE(evidence.record("k", uptimeAt(159 + 30), 1, false)) << "a gap of exactly 30 s continues the run";
    // The quiet gap is measured from the last sighting, not the last report: the unreported one at
    // 189 kept the run alive, so 220 is the first time past the limit.
    EXPECT_TRUE(evidence.record("k", uptimeAt(189 + 31), 1, false)) << "after 31 quiet seconds it reports again";
}

TEST(ConflictEvidence, ThresholdCountsSightingsWithinTenSeconds) {
    DisplayConflictEvidence evidence;
    EXPECT_FALSE(evidence.record("g", uptimeAt(0), 3, false));
    EXPECT_FALSE(evidence.record("g", uptimeAt(0), 3, false)) << "the same instant counts once";
    EXPECT_FALSE(evidence.record("g", uptimeAt(4), 3, false));
    // At 11 the window reaches back to 1, leaving 4 and 11. At 12 it holds 4, 11 and 12, which
    // meets the threshold of 3.
    EXPECT_FALSE(evidence.record("g", uptimeAt(11), 3, false)) << "the first sighting fell out of the window";
    EXPECT_TRUE(evidence.record("g", uptimeAt(12), 3, false));

    // Settling: cleared sightings never add up.
    DisplayConflictEvidence settling;
    EXPECT_FALSE(settling.record("g", uptimeAt(0), 3, false));
    EXPECT_FALSE(settling.record("g", uptimeAt(1), 3, false));
    // The true flag drops the earlier sightings and this one too. Had 0 and 1 stayed, second 3
    // would report; had 2 counted, second 4 would.
    EXPECT_FALSE(settling.record("g", uptimeAt(2), 3, true));
    EXPECT_FALSE(settling.record("g", uptimeAt(3), 3, false));
    EXPECT_FALSE(settling.record("g", uptimeAt(4), 3, false));
    EXPECT_TRUE(settling.record("g", uptimeAt(5), 3, false));
}

class ConflictMonitorTest : public ::testing::Test {
protected:
    platform::testing::TestSystem system;
    DisplayConflictMonitor monitor{system, "com.example.outside"};
    std::string log = system.root() + "/conflict.log";
    void SetUp() override { configureAppLog(log, LogAppender::rotating); }
    // The log destination outlives the fixture, so it is pointed away from this test's file before
    // the next test starts.
    void TearDown() override { configureAppLog(system.root() + "/unused.log", LogAppender::rotating); }

    // Cuts off whatever the logger writes before the message, so tests can compare whole messages.
    std::vector<std::string> conflictLines() {
        std::ifstream in(log);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            auto at = line.find("display control conflict");
            if (at != std::string::npos) lines.push_back(line.substr(at));
        }
        return lines;
    }
};

// Evidence that is just sufficient. Each rejected case changes one field of it, so a failure names
// the rule that broke.
Json mirrorDetails() {
    return Json{{"targetUUID", "abc-key"},      {"expectedSource", 5},      {"observedSource", 9},
                {"observedVendor", 1552},       {"primaryFallback", false}, {"mismatchSeconds", 2.0}};
}

TEST_F(ConflictMonitorTest, MirrorReportNeedsCompleteEvidence) {
    struct Case {
        const char* name;
        const char* key;
        Json value;
    };
    // A null value means the field is removed, not set to null. 1.9 falls just below the 2.0
    // seconds that pass, and 4294967296 is 2^32, one more than a 32-bit display ID can hold.
    const Case rejected[] = {{"worker's own virtual display", "observedVendor", 22100},
                             {"fallback to the primary", "primaryFallback", true},
                             {"fallback missing", "primaryFallback", nullptr},
                             {"too short", "mismatchSeconds", 1.9},
                             {"same source", "observedSource", 5},
                             {"no expected source", "expectedSource", 0},
                             {"out of range source", "observedSource", 4294967296LL},
                             {"another display", "targetUUID", "other"}};
    for (const Case& c : rejected) {
        Json details = mirrorDetails();
        if (c.value.is_null()) {
            details.erase(c.key);
        } else {
            details[c.key] = c.value;
        }
        monitor.noteMirroringMismatch("ABC-KEY", details);
        // The monitor is shared by the cases, so one wrongly accepted case also makes the later
        // ones fail.
        EXPECT_FALSE(monitor.pending) << c.name;
    }
    monitor.noteMirroringMismatch("ABC-KEY", std::nullopt);
    monitor.noteMirroringMismatch("ABC-KEY", Json::object());
    EXPECT_TRUE(conflictLines().empty());

    monitor.noteMirroringMismatch("ABC-KEY", mirrorDetails());  // target compared ignoring case
    ASSERT_TRUE(monitor.pending);
    // The notice carries the key in the caller's spelling, not the lower-case one from the
    // details.
    EXPECT_EQ(*monitor.pending, (DisplayConflictNotice{"mirroring", "ABC-KEY", std::nullopt, false}));
    EXPECT_EQ(conflictLines(), (std::vector<std::string>{
                                   "display control conflict setting=mirroring display=ABC-KEY owner=unattributed "
                                   "configuredOverlap=false"}));
}

TEST_F(ConflictMonitorTest, OneNoticePerProcessButConflictsStillLogged) {
    monitor.reportUnattributedConflict("colour/gamma", "D1");
    monitor.reportUnattributedConflict("colour/gamma", "D2");
    EXPECT_EQ(monitor.pending->displayKey, "D1") << "an unattributed notice never replaces a pending one";
    // Taking the notice empties pending and sets noticePresented; from then on a conflict such as
    // D3 is logged but raises no notice.
    auto notice = monitor.takePendingNotice();
    ASSERT_TRUE(notice);
    EXPECT_TRUE(monitor.noticePresented);
    EXPECT_FALSE(monitor.takePendingNotice());
    monitor.reportUnattributedConflict("colour/gamma", "D3");
    EXPECT_FALSE(monitor.pending);
    EXPECT_EQ(conflictLines().size(), 3u);
}

class ForeignScreens : public ConflictMonitorTest {
protected:
    const std::string uuidA = "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9";
    const std::string uuidB = "11111111-2222-3333-4444-555555555555";
    // Each entry is a display ID with its vendor, model and serial. Displays 8 and 9 are identical
    // on purpose, so nothing can tell them apart.
    std::vector<DisplayConflictOwners::Source> displays{{1, {610, 1, 1}}, {7, {7777, 42, 99}}, {8, {7777, 43, 5}},
                                                        {9, {7777, 43, 5}}};

    // Adds to what is stored: keys from an earlier call stay unless written again. The
    // malformed-preferences test builds on this.
    void writeOutside(const Dictionary& values) {
        platform::Defaults outside(system.paths().preferences, "com.example.outside");
        for (const auto& [k, v] : values) outside.set(k, v);
    }
};

TEST_F(ForeignScreens, ReadsTheVirtualScreensAndTheirDisplays) {
    writeOutside({{"virtualScreenTagIDs", Array{3, 4, 5}},
                  {"vendorNumber@VirtualScreen:3", 7777},
                  {"modelNumber@VirtualScreen:3", 42},
                  {"serial@VirtualScreen:3", 99},
                  {"associatedDisplays@VirtualScreen:3", R"([{"tagID":11},{"tagID":"12"},{"other":1}])"},
                  {"storedIdentifiers@Display:11",
                   Array{Dictionary{{"systemUUID", uuidA}}, Dictionary{{"systemUUID", "not-a-uuid"}}}},
                  {"storedIdentifiers@Display:12", R"([{"systemUUID":")" + uuidB + R"("}])"},
                  // Tag 4 matches two online displays, tag 5 has no serial.
                  {"vendorNumber@VirtualScreen:4", 7777},
                  {"modelNumber@VirtualScreen:4", 43},
                  {"serial@VirtualScreen:4", 5},
                  {"vendorNumber@VirtualScreen:5", 7777},
                  {"modelNumber@VirtualScreen:5", 42},
                  {"serial@VirtualScreen:5", 0}});
    // Tag 3 matches display 7 by vendor, model and serial. Of its associated displays, 11 counts;
    // "12" is text instead of a number, so uuidB does not appear, and the entry without a tag is
    // skipped.
    auto owners = monitor.readForeignVirtualScreens(true, displays);
    ASSERT_EQ(owners.size(), 1u);
    EXPECT_EQ(owners[0].name, "BetterDisplay");
    EXPECT_EQ(owners[0].sourceID, 7u);
    // The stored UUID is lower case and comes back in upper case, the form used for display keys;
    // the invalid one is dropped.
    EXPECT_EQ(owners[0].associatedKeys, (std::set<std::string>{"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"}));
    EXPECT_TRUE(monitor.readForeignVirtualScreens(false, displays).empty()) << "not running";
}

TEST_F(ForeignScreens, MalformedPreferencesGiveNoOwners) {
    writeOutside({{"virtualScreenTagIDs", Array{3, "x"}},
                  {"vendorNumber@VirtualScreen:3", 7777},
                  {"modelNumber@VirtualScreen:3", 42},
                  {"serial@VirtualScreen:3", 99}});
    // One entry that is not a number voids the whole tag list, even though tag 3 is complete and
    // would match.
    EXPECT_TRUE(monitor.readForeignVirtualScreens(true, displays).empty());
    // Vendor and model are still stored from the first write, so the serial alone prevents a
    // match: 1e12 does not fit in 32 bits.
    writeOutside({{"virtualScreenTagIDs", Array{3}}, {"serial@VirtualScreen:3", 1e12}});
    EXPECT_TRUE(monitor.readForeignVirtualScreens(true, displays).empty()) << "a serial out of range is no value";
    writeOutside({{"serial@VirtualScreen:3", 99}, {"associatedDisplays@VirtualScreen:3", 5}});
    auto owners = monitor.readForeignVirtualScreens(true, displays);
    ASSERT_EQ(owners.size(), 1u);
    EXPECT_TRUE(owners[0].associatedKeys.empty()) << "an owner without attached displays still counts";
}

}  // namespace
}  // namespace vistrel
