/*
 * Tests the parts that judge a capture route and ration restarts. A diagnosis hands out a
 * generation number from begin(), and finish() accepts a result for that generation alone, so late
 * answers fall away. A snapshot settles on whichever comes first, its answer or its time-out. The
 * repair object stores its last restart attempt in the defaults and withholds another until the
 * cooldown has passed and, for the same topology, until a recovery was earned.
 */
#include <filesystem>

#include "OverlayFixture.h"
#include "Vistrel/capture/AutomaticCaptureRouteRepair.h"
#include "Vistrel/capture/CaptureRouteDiagnosis.h"
#include "platform/core/Clock.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

using Result = CaptureRouteDiagnosis::Result;
using Outcome = CaptureRouteSnapshot::Outcome;
using testing::OverlayFixture;

TEST(CaptureRouteResultTest, Texts) {
    const std::pair<Result, const char*> rows[] = {
        {Result::verified(64, 64), "region=64/64 displayID=64/64"},
        {Result::verified(64, -1), "region=64/64 displayID=-1/64"},
        {Result::displaySnapshotTimedOut(64), "region=64/64 reverified; display-ID snapshot timed out"},
        {Result::unavailable(), "region unavailable or unverified"},
        {Result::cancelled(), "cancelled"},
        {Result::timedOut(), "timed out"},
    };
    for (const auto& [result, text] : rows) EXPECT_EQ(result.text(), text);
}

struct DiagnosisFixture : OverlayFixture {
    // Uses system from the base class, which is constructed before this member.
    std::shared_ptr<CaptureRouteDiagnosis> diagnosis = std::make_shared<CaptureRouteDiagnosis>(system);
    std::vector<std::string> events;
    std::function<void(const Result&)> decision() {
        return [this](const Result& r) { events.push_back("decide " + r.text()); };
    }
};

TEST_F(DiagnosisFixture, FinishRunsCleanupThenDecisionOnceAgainstLateAnswers) {
    const auto generation = diagnosis->begin(decision());
    ASSERT_GE(generation, 0);
    diagnosis->adoptCleanup(generation, [this] { events.push_back("cleanup"); });
    diagnosis->finish(Result::verified(64, 64), generation);
    EXPECT_EQ(events, (std::vector<std::string>{"cleanup", "decide region=64/64 displayID=64/64"}));
    EXPECT_FALSE(diagnosis->busy);
    // The raised number makes the old generation stale, so the finish() below with it is ignored.
    EXPECT_EQ(diagnosis->generation, generation + 1);
    system.advance(6s);  // the time-out of the finished diagnosis
    diagnosis->finish(Result::cancelled(), generation);
    EXPECT_EQ(events.size(), 2u);
    // A probe that answers after its diagnosis ended has its cleanup run at once.
    diagnosis->adoptCleanup(generation, [this] { events.push_back("late cleanup"); });
    // The diagnosis is over and will not run cleanups again, so a late one runs straight away
    // instead of being kept.
    EXPECT_EQ(events.back(), "late cleanup");
}

TEST_F(DiagnosisFixture, TimeOutEndsAHangingProbeAndASecondBeginChangesNothing) {
    const auto generation = diagnosis->begin(decision());
    // -1 means that a diagnosis is already under way. The second decision is dropped and the first
    // one stays in charge.
    EXPECT_EQ(diagnosis->begin([this](const Result&) { events.push_back("second"); }), -1);
    EXPECT_EQ(diagnosis->generation, generation);
    system.advance(5900ms);
    EXPECT_TRUE(events.empty());
    // 5900 + 100 ms reach the limit of 6 s exactly, and the time-out fires on it.
    system.advance(100ms);
    EXPECT_EQ(events, (std::vector<std::string>{"decide timed out"}));
}

TEST_F(DiagnosisFixture, SnapshotDeliversTheFirstOfAnswerAndTimeOut) {
    std::vector<Outcome> outcomes;
    auto late = std::make_shared<CaptureRouteSnapshot>(diagnosis->schedule);
    late->completion = [&](const Outcome& o) { outcomes.push_back(o); };
    late->start();
    EXPECT_TRUE(late->started);
    // The snapshot times out at exactly 1.5 s, so the answer delivered next comes too late and is
    // dropped.
    system.advance(1500ms);
    late->deliver(Outcome::captured(64));
    auto early = std::make_shared<CaptureRouteSnapshot>(diagnosis->schedule);
    early->completion = [&](const Outcome& o) { outcomes.push_back(o); };
    early->start();
    early->deliver(Outcome::failed());
    // Passes the 1.5 s of the second snapshot, which has already answered and must not report a
    // time-out as well.
    system.advance(2s);
    EXPECT_EQ(outcomes, (std::vector<Outcome>{Outcome::timedOut(), Outcome::failed()}));
}

struct RepairFixture : OverlayFixture {
    std::unique_ptr<AutomaticCaptureRouteRepair> repair =
        std::make_unique<AutomaticCaptureRouteRepair>(*defaults, system.clock());
    // The new object is built before the old one is destroyed, so what it reads must have been
    // saved earlier and not by a destructor.
    void reload() { repair = std::make_unique<AutomaticCaptureRouteRepair>(*defaults, system.clock()); }
};

TEST_F(RepairFixture, RestartsAreSpacedAcrossInstancesAndTopologies) {
    // An empty topology is refused, and the refusal counts among the four log lines checked at the
    // end.
    EXPECT_FALSE(repair->claimRestart(""));
    EXPECT_TRUE(repair->claimRestart("A|B"));
    reload();  // the new instance reads the attempt
    ASSERT_TRUE(repair->attempt);
    EXPECT_EQ(repair->attempt->topology, "A|B");
    system.advance(899s);
    EXPECT_FALSE(repair->claimRestart("C"));
    // 899 s was one short; at 900 s the cooldown is over. What still holds back A|B is the missing
    // recovery, while C may restart.
    system.advance(1s);
    EXPECT_FALSE(repair->claimRestart("A|B"));  // same topology, not recovered
    EXPECT_TRUE(repair->claimRestart("C"));
    // A wall clock set back gives a negative difference: withheld.
    system.virtualClock().setWallClock(repair->attempt->time - platform::Seconds(5000));
    EXPECT_FALSE(repair->claimRestart("D"));
    // The four refusals are the empty topology, C at 899 s, A|B without recovery and D after the
    // clock was set back.
    EXPECT_EQ(logCount("automatic capture route restart withheld by persistent incident/cooldown budget"), 4);
}

TEST_F(RepairFixture, SixtyVerifiedSecondsEarnRecoveryOnce) {
    ASSERT_TRUE(repair->claimRestart("A"));
    repair->recordHealth("A", true);
    repair->attempted = {"A:1"};
    system.advance(30s);
    repair->recordHealth("A", false);  // a break restarts the clock
    repair->recordHealth("A", true);
    // 89 s after the first healthy report but 59 s after the break, so the sixty seconds are not
    // complete.
    system.advance(59s);
    repair->recordHealth("A", true);
    EXPECT_FALSE(repair->attempt->recovered);
    // The list of attempted repairs is kept until recovery is earned, and is then cleared.
    EXPECT_EQ(repair->attempted.size(), 1u);
    system.advance(1s);
    repair->recordHealth("A", true);
    // Repeated on purpose: recovery is logged once, however often health is reported afterwards.
    repair->recordHealth("A", true);
    EXPECT_TRUE(repair->attempt->recovered);
    EXPECT_TRUE(repair->attempted.empty());
    EXPECT_EQ(logCount("automatic capture route repair earned sustained verified recovery"), 1);
    reload();
    EXPECT_TRUE(repair->attempt->recovered);
    // After 15 minutes a recovered attempt allows the same topology again.
    system.advance(900s);
    // The attempt is now 30 + 59 + 1 + 900 = 990 s old, past the 900 s cooldown.
    EXPECT_TRUE(repair->claimRestart("A"));
    // An empty topology never earns recovery.
    repair->recordHealth("", true);
    system.advance(61s);
    repair->recordHealth("", true);
    EXPECT_FALSE(repair->healthySince);
}

TEST_F(RepairFixture, FailedSaveWithholds) {
    // The domain's file replaced by a folder: the write cannot be confirmed.
    ASSERT_TRUE(std::filesystem::create_directories(defaults->filePath()));
    // With no earlier attempt and a topology given, the claim would be granted; it is refused
    // because the attempt could not be saved.
    EXPECT_FALSE(repair->claimRestart("A"));
    EXPECT_EQ(logCount("restart withheld"), 1);
}

// Unknown keys are ignored, but a missing key, a wrong type, a non-object or malformed JSON gives
// no attempt instead of an exception.
TEST(AttemptRecordTest, DecodesOnlyTheThreeTypedKeys) {
    const std::pair<const char*, bool> rows[] = {
        {R"({"topology":"A","time":5,"recovered":false,"extra":1})", true},
        {R"({"topology":"A","time":"5","recovered":false})", false},
        {R"({"topology":"A","recovered":false})", false},
        {R"({"topology":1,"time":5,"recovered":false})", false},
        {R"(["topology"])", false},
        {"{not json", false},
    };
    for (const auto& [text, decodes] : rows) EXPECT_EQ(AutomaticCaptureRouteRepair::decode(text).has_value(), decodes) << text;
    // The fraction in 12.5 and the bar in the topology have to survive encoding and decoding.
    AutomaticCaptureRouteRepair::Attempt attempt{"A|B", platform::WallTime(platform::Seconds(12.5)), true};
    EXPECT_EQ(AutomaticCaptureRouteRepair::decode(AutomaticCaptureRouteRepair::encode(attempt)), attempt);
}

}  // namespace
}  // namespace vistrel
