/*
 * Checks the rules that turn session statuses and display events into decisions: whether a filter
 * counts as verified or unavailable, when a failure incident ends, when a retry after display
 * changes is due, and which removal belongs to a source that appeared. Time is passed in as plain
 * numbers, so the limits are tested at their exact edges without waiting. The rule tables name
 * their rows, and a failed check prints the name.
 */
#include "OverlayFixture.h"
#include "Vistrel/capture/CaptureFailureIncident.h"
#include "Vistrel/capture/CrossedSourceWatch.h"

namespace vistrel {
namespace {

using testing::OverlayFixture;
using platform::testing::hostTimeAt;

// A stopped session after a failure: `capture` stays empty.
SessionStatus failed(const char* message, bool routing, int failures) {
    SessionStatus s;
    s.failureMessage = message;
    s.routingFailure = routing;
    s.recoveryFailures = failures;
    return s;
}

// One good session is copied and a single condition broken in each copy, so each row shows that
// this condition alone is enough to lose the verified answer. `verifiedPresentation` is left false
// even in the good one; `healthy` is what counts here.
TEST(CaptureStatusReadingTest, VerifiedNeedsAHealthyProvedCaptureAndUnavailableAFailureThatStays) {
    const DisplayInfo a = OverlayFixture::display("A", 1);
    SessionStatus verified;
    verified.healthy = true;
    verified.capture.emplace();
    verified.capture->readyToReveal = verified.capture->sourceIdentityVerified = true;
    SessionStatus unhealthy = verified, unrevealed = verified, unproved = verified, stopped = verified;
    unhealthy.healthy = false;
    unrevealed.capture->readyToReveal = false;
    unproved.capture->sourceIdentityVerified = false;
    stopped.capture.reset();
    struct Row {
        const char* name;
        SessionStatuses sessions;
        bool verified;
        bool unavailable;
    };
    // A routing failure makes the filter unavailable even with a count of 0, while other failures
    // need a count of 2. Without a message neither does, as the last row shows.
    const Row rows[] = {
        {"verified", {{"A", verified}}, true, false},
        {"notHealthy", {{"A", unhealthy}}, false, false},
        {"notReadyToReveal", {{"A", unrevealed}}, false, false},
        {"sourceNotProved", {{"A", unproved}}, false, false},
        {"noCapture", {{"A", stopped}}, false, false},
        {"noEntry", {}, false, false},
        {"otherDisplayOnly", {{"B", verified}}, false, false},
        {"routing", {{"A", failed("x", true, 0)}}, false, true},
        {"oneFailure", {{"A", failed("x", false, 1)}}, false, false},
        {"twoFailures", {{"A", failed("x", false, 2)}}, false, true},
        {"emptyMessage", {{"A", failed("", true, 2)}}, false, false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(isSessionVerified(a, row.sessions), row.verified) << row.name;
        EXPECT_EQ(unavailableFilter(a, row.sessions, {}).has_value(), row.unavailable) << row.name;
    }
}

// The "(Vistrel)" part is dropped from the display's own name and "(HiDPI)" is kept. A name given
// for the display's key is used instead, just as it stands.
TEST(CaptureStatusReadingTest, UnavailableFilterNames) {
    DisplayInfo scaled = OverlayFixture::display("A", 1);
    scaled.name = "Studio (Vistrel) (HiDPI)";
    const SessionStatuses sessions = {{"A", failed("x", true, 0)}};
    EXPECT_EQ(unavailableFilter(scaled, sessions, {})->name, "Studio (HiDPI)");
    auto named = unavailableFilter(scaled, sessions, {{"A", "Studio Display"}});
    EXPECT_EQ(*named, (UnavailableFilter{"A", "Studio Display", "x", true}));
}

// The healthy minute starts at 10, so 69 is one second short and 70 clears both sets.
// `healthySince` keeps its 10 after that.
TEST(CaptureFailureIncidentTest, KeySetsAndAMinuteOfHealth) {
    CaptureFailureIncident incident;
    incident.update({"A", "B"}, false, hostTimeAt(0));
    incident.notified.insert("A");
    incident.noteRepaired("B");
    incident.update({"A", "B"}, true, hostTimeAt(10));
    incident.update({"A", "B"}, true, hostTimeAt(69));
    EXPECT_EQ(incident.notified.size(), 1u);
    incident.update({"A", "B"}, true, hostTimeAt(70));
    EXPECT_TRUE(incident.notified.empty());
    EXPECT_TRUE(incident.repaired.empty());
    EXPECT_EQ(incident.healthySince, hostTimeAt(10));
    incident.notified.insert("A");
    incident.update({"A"}, true, hostTimeAt(71));  // a new display set starts a new incident
    EXPECT_TRUE(incident.notified.empty());
    EXPECT_EQ(incident.healthySince, hostTimeAt(71));
    // Noting a repair ends the healthy stretch, so the minute has to start again.
    incident.noteRepaired("A");
    EXPECT_FALSE(incident.healthySince);
    // With no displays there is nothing to be healthy, and no start time is set.
    incident.update({}, true, hostTimeAt(80));
    EXPECT_FALSE(incident.healthySince);
}

// The wait counts from the last change: changes at 1 and 2 make the retry due at 5, so 4.9 is too
// early. A busy call at 5 leaves it pending, the next call takes it, and at 9 there is nothing
// left to take.
TEST(SettledCaptureRetryTest, PaysThreeSecondsAfterTheLastChange) {
    SettledCaptureRetry retry;
    std::vector<DisplayInfo> one{OverlayFixture::display("A", 1)};
    retry.observe(one, hostTimeAt(0));
    EXPECT_FALSE(retry.pending);  // the first list is no change
    retry.noteChange(hostTimeAt(1));
    retry.noteChange(hostTimeAt(2));
    EXPECT_FALSE(retry.takeDue(false, hostTimeAt(4.9)));
    EXPECT_FALSE(retry.takeDue(true, hostTimeAt(5)));  // busy waits
    EXPECT_TRUE(retry.takeDue(false, hostTimeAt(5)));
    EXPECT_FALSE(retry.takeDue(false, hostTimeAt(9)));
    one.push_back(OverlayFixture::display("B", 2));
    // A changed display list counts as a change by itself: seen at 10, due at 13.
    retry.observe(one, hostTimeAt(10));
    EXPECT_TRUE(retry.pending);
    EXPECT_TRUE(retry.takeDue(false, hostTimeAt(13)));
}

platform::WallTime wallAt(double seconds) { return platform::WallTime(platform::Seconds(seconds)); }

TEST(CrossedSourceWatchTest, RecordingKeepsTheNewest64AndPairsEvents) {
    CrossedSourceWatch watch;
    // Ids 100 to 169 are removed in turn; with room for 64, the oldest six fall out and 106 comes
    // first.
    for (std::uint32_t i = 0; i < 70; ++i) watch.record(100 + i, CrossedSourceWatch::kRemoveFlag, false, std::nullopt, false, wallAt(i));
    EXPECT_EQ(watch.removals.size(), 64u);
    EXPECT_EQ(watch.removals.front().id, 106u);
    // Display 150 is still on the list, so its return takes its removal away and leaves 63. It is
    // not recorded as a source.
    watch.record(150, CrossedSourceWatch::kAddFlag, false, std::nullopt, false, wallAt(80));  // a returning display
    EXPECT_EQ(watch.removals.size(), 63u);
    EXPECT_TRUE(watch.sources.empty());
    watch.record(7, CrossedSourceWatch::kAddFlag, true, 2, false, wallAt(90));
    // The source's own removal takes it off the list of sources, and the time of the last event
    // still moves on.
    watch.record(7, CrossedSourceWatch::kRemoveFlag, false, std::nullopt, false, wallAt(91));
    EXPECT_TRUE(watch.sources.empty());
    EXPECT_EQ(watch.lastEvent, wallAt(91));
}

// Source 7 appears at 100 in each row, and display 2 is reported removed shortly before or after.
// A pair needs that report close in time, 0.5 seconds after but not 1.6, and a display 2 that is
// in fact still online. If display 2 is the source's own receiver, by owner or by mirroring, the
// pair counts only after launch; another display counts at startup too.
TEST(CrossedSourceWatchTest, PairRules) {
    struct Row {
        const char* name;
        std::optional<std::uint32_t> owner;
        bool startup;
        std::uint32_t mirrorOfRemoved;  // what display 2 mirrors
        double removedAt;
        bool removedOnline;
        std::optional<std::string> description;
    };
    const std::string receiver = "its own receiver 2 reported removed as source 7 appeared after launch, but never left";
    const std::string other = "display 2 reported removed as source 7 appeared, but never left";
    const Row rows[] = {
        {"mirrorAfterLaunch", std::nullopt, false, 7, 100.5, true, receiver},
        {"mirrorAtStartup", std::nullopt, true, 7, 100.5, true, std::nullopt},
        {"otherDisplayAtStartup", std::nullopt, true, 0, 100.5, true, other},
        {"ownerAfterLaunch", 2, false, 0, 99, true, receiver},
        {"ownerAtStartup", 2, true, 0, 99, true, std::nullopt},
        {"tooLate", std::nullopt, false, 7, 101.6, true, std::nullopt},
        {"removedReallyLeft", std::nullopt, false, 7, 100.5, false, std::nullopt},
    };
    for (const auto& row : rows) {
        CrossedSourceWatch watch;
        watch.record(7, CrossedSourceWatch::kAddFlag, true, row.owner, row.startup, wallAt(100));
        watch.record(2, CrossedSourceWatch::kRemoveFlag, false, std::nullopt, false, wallAt(row.removedAt));
        // Source 7 stays online throughout; whether display 2 does is up to the row. A mirror
        // value of 0 means that display 2 does not mirror the source.
        auto online = [&](std::uint32_t id) { return id == 7 || (id == 2 && row.removedOnline); };
        auto mirrors = [&](std::uint32_t id) { return id == 2 ? row.mirrorOfRemoved : 0u; };
        EXPECT_EQ(watch.crossedPair(online, mirrors), row.description) << row.name;
    }
}

}  // namespace
}  // namespace vistrel
