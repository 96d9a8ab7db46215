/*
 * Drives one display's capture session through failures, cooldowns, previews and fades, on a clock
 * that moves only when a test advances it. The tests act on the session directly: they set its
 * fields, call update(), and make the most recently made capture fail or report health through its
 * callback and status. They then read the retry budget, the log lines, the status and the report.
 * A last test checks the blend arithmetic of the filter transition by itself, with no session.
 */
#include "Vistrel/capture/SingleDisplayOverlayController.h"

#include <cmath>

#include "OverlayFixture.h"
#include "platform/core/Clock.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

using platform::testing::wallTimeAt;
using testing::OverlayFixture;

struct SessionFixture : OverlayFixture {
    // Built from the fixture's own clock, system and CPU mode, so advancing the clock or changing
    // the mode in a test reaches the session. The base class is constructed first, which lets this
    // initialiser call factory() and wall().
    std::shared_ptr<SingleDisplayOverlayController> session =
        std::make_shared<SingleDisplayOverlayController>(factory(), wall(), system, cpu);
    DisplayInfo main = display("A", 1);
    std::vector<double> reported;

    SessionFixture() {
        // Keeps every reported amount in order, so a test can check both the last value and how
        // many steps a fade took.
        session->onBypassAmount = [this](double amount) { reported.push_back(amount); };
    }
    // As the overlay controller hands it: reduced for the CPU mode.
    void update(const DisplayAdjustment& adjustment) {
        session->update(&main, cpu.reducedColours({main}, selecting("A", adjustment)).front().adjustment);
    }
    // Plays a failure of the capture made last. The assertion comes first because a failure only
    // counts while the session still holds a capture; a cooldown that had blocked the preceding
    // update() would show up here.
    void fail() {
        ASSERT_TRUE(session->captureController);
        made.back()->onFailure();
    }
    // Seconds left before a retry is allowed, measured from the fixture's present time, so it
    // equals the full table entry only when read right after the failure.
    double cooldown() const { return (session->retryAfter - system.clock().wallReading()).count(); }
};

TEST_F(SessionFixture, FailuresCoolDownByTheTableAndLogFromTheSecond) {
    // The last value appears twice to show that the delay stays at 300 seconds once the table is
    // used up.
    const double expected[] = {1, 15, 30, 60, 120, 300, 300};
    for (double seconds : expected) {
        update(retro());
        fail();
        EXPECT_EQ(cooldown(), seconds);
        EXPECT_FALSE(session->captureController);
        // Advances by exactly the cooldown: the next update() must already start a capture at the
        // moment retryAfter is reached, or fail() would find none.
        system.advance(platform::Seconds(seconds));
    }
    EXPECT_EQ(session->recoveryBudget.failures, 7);
    EXPECT_EQ(session->failureMessage, "The display filter stopped unexpectedly.");
    // logCount() is given only part of a line here. The first failure waits 1 second without a log
    // line; the second is the first to write one, and the two 300-second waits write one each.
    EXPECT_EQ(logCount("capture recovery cooling down for 1.0 seconds"), 0);
    EXPECT_EQ(logCount("capture recovery cooling down for 15.0 seconds; live desktop retained until a verified stream is ready"), 1);
    EXPECT_EQ(logCount("capture recovery cooling down for 300.0 seconds"), 2);
}

TEST_F(SessionFixture, FailureTakesTheCapturesTextAndRoutingFlag) {
    update(retro());
    made.back()->captureStatus.failureMessage = "wrong display";
    made.back()->captureStatus.routingFailure = true;
    fail();
    EXPECT_EQ(session->failureMessage, "wrong display");
    EXPECT_TRUE(session->routingFailure);
    // A late failure of the stopped capture is ignored.
    made.back()->onFailure();
    EXPECT_EQ(session->recoveryBudget.failures, 1);
}

TEST_F(SessionFixture, FailedCreationCountsWithoutTheCoolingDownLine) {
    // Makes the factory fail, so no capture ever exists and fail() is not needed: update() itself
    // counts the failure and sets the cooldown, 1 second and then 15, as for a running capture.
    failCreation = "Could not create a Metal command queue.";
    update(retro());
    EXPECT_EQ(cooldown(), 1);
    system.advance(1s);
    update(retro());
    EXPECT_EQ(cooldown(), 15);
    EXPECT_EQ(session->failureMessage, "Could not create a Metal command queue.");
    EXPECT_FALSE(session->routingFailure);
    EXPECT_EQ(logCount("capture overlay init failed: Could not create a Metal command queue."), 2);
    EXPECT_EQ(logCount("cooling down"), 0);
}

TEST_F(SessionFixture, ChangedAdjustmentAtTwoFailuresRestartsAtOnce) {
    update(retro());
    fail();
    system.advance(1s);
    update(retro());
    fail();
    // Two failures have left a 15-second cooldown and the clock does not move from here on, so a
    // new capture can only come from the changed adjustment, not from time passing.
    const std::size_t before = made.size();
    update(retro());  // unchanged, still cooling down: fades only
    EXPECT_EQ(made.size(), before);
    DisplayAdjustment changed = retro();
    changed.setWheelPosition(1, 0.2, 0.1);
    update(changed);
    EXPECT_EQ(made.size(), before + 1);
    EXPECT_TRUE(session->captureController);
    EXPECT_EQ(session->recoveryBudget.failures, 0);
    EXPECT_EQ(logCount("capture recovery explicitly retried after correction changed"), 1);
}

TEST_F(SessionFixture, EnableToggleClearsTheBudget) {
    update(retro());
    fail();
    system.advance(1s);
    update(retro());
    fail();
    // The clock stands still after the second failure, so the 15-second cooldown would still be
    // running. The capture started at the end therefore proves that switching off cleared the wait
    // as well as the count.
    session->isEnabled = false;
    update(retro());
    EXPECT_EQ(session->recoveryBudget.failures, 0);
    EXPECT_FALSE(session->captureController);  // off, no preview: no new capture
    session->isEnabled = true;
    update(retro());
    EXPECT_TRUE(session->captureController);
}

TEST_F(SessionFixture, BudgetRenewsAfterSixtyHealthySecondsOnly) {
    update(retro());
    fail();
    system.advance(1s);
    update(retro());
    auto capture = made.back();
    capture->verified = true;
    update(retro());  // healthy since now
    // With the retry at second 1, health first runs from 1 to 41, is broken, and starts again at
    // 41. At second 100 only 59 seconds count, so the failure stays; at 101 the full 60 are
    // reached. Had the first 40 seconds been kept, the budget would have renewed before the check
    // at 100.
    system.advance(40s);
    capture->verified = false;
    update(retro());  // breaks the count
    capture->verified = true;
    update(retro());
    system.advance(59s);
    update(retro());
    EXPECT_EQ(session->recoveryBudget.failures, 1);
    system.advance(1s);
    update(retro());
    EXPECT_EQ(session->recoveryBudget.failures, 0);
    EXPECT_EQ(logCount("capture recovery budget renewed after 60 seconds of healthy presentation display=1"), 1);
    system.advance(120s);
    update(retro());  // nothing to renew: no second line
    EXPECT_EQ(logCount("budget renewed"), 1);
}

TEST_F(SessionFixture, BudgetTable) {
    // Health seen at 0 must not start the count while there are no failures; otherwise 69.9 would
    // already be past 60 seconds. The count starts at 10, so 69.9 gives 59.9 and is refused, and
    // 70 gives exactly 60, which renews and puts every field back to its default.
    CaptureRetryBudget budget;
    EXPECT_FALSE(budget.update(true, wallTimeAt(0)));  // no failures: nothing starts
    EXPECT_FALSE(budget.healthySince);
    budget.failures = 2;
    EXPECT_FALSE(budget.update(true, wallTimeAt(10)));
    EXPECT_FALSE(budget.update(true, wallTimeAt(69.9)));
    EXPECT_TRUE(budget.update(true, wallTimeAt(70)));
    EXPECT_EQ(budget, CaptureRetryBudget{});
}

TEST_F(SessionFixture, LowerCPUStopsTheCaptureAndOnlyFades) {
    // The preview is on for this display, which shows that the lower CPU mode stops the capture
    // even then.
    session->previewDisplayKey = "A";
    update(retro());
    ASSERT_TRUE(session->captureController);
    setMode(CaptureCPUMode::lowerCPU);
    update(retro());
    EXPECT_FALSE(session->captureController);
    EXPECT_TRUE(made.back()->stopped);
    // The summary of the stopped capture stays readable in the report after the session has let go
    // of the capture.
    EXPECT_EQ(session->report()["lastStoppedSession"]["summary"], true);
}

TEST_F(SessionFixture, InPlaceUpdateTellsTheCaptureItsStateAndClearsAVerifiedFailure) {
    session->previewDisplayKey = "A";
    session->previewScale = 0.8;
    update(saturated());
    auto capture = made.back();
    EXPECT_EQ(capture->previewScale, 0.8);
    EXPECT_FALSE(capture->previewEnded);
    session->failureMessage = "old";
    // All three flags are set before the filters go off, so the enabled state is the only thing
    // left that decides whether the old failure text is cleared.
    capture->captureStatus.sourceIdentityVerified = capture->captureStatus.readyToReveal =
        capture->captureStatus.verifiedPresentation = true;
    session->previewDisplayKey.reset();
    session->isEnabled = false;
    update(saturated());
    // Ending the preview and switching off reuse the running capture: it is told to bypass and
    // that the preview is over, and no second one is made.
    EXPECT_EQ(made.size(), 1u);
    EXPECT_TRUE(capture->bypassed);
    EXPECT_TRUE(capture->previewEnded);
    EXPECT_EQ(session->failureMessage, "old");  // not enabled: not judged
    session->isEnabled = true;
    update(saturated());
    EXPECT_EQ(session->failureMessage, "");
    EXPECT_FALSE(capture->bypassed);
}

TEST_F(SessionFixture, BypassFadeEndsExactlyAtItsTargetAndIsNotRestarted) {
    // Enabled filters fade towards 1 and disabled ones towards 0. This fade starts part-way, at
    // 0.3, and must still land on exactly 1.0, hence the exact comparisons below.
    session->bypassAmount = 0.3;
    session->syncBypass();
    auto timer = session->bypassTimer;
    ASSERT_TRUE(timer);
    system.advance(100ms);
    session->syncBypass();  // same target while fading: same timer
    // Compares the timer itself: a second sync towards the same target must leave the running fade
    // alone, so that 100 ms plus 150 ms is enough to finish it.
    EXPECT_EQ(session->bypassTimer, timer);
    system.advance(150ms);
    EXPECT_EQ(session->bypassAmount, 1.0);
    EXPECT_FALSE(session->bypassTimer);
    EXPECT_EQ(reported.back(), 1.0);
    const std::size_t ticks = reported.size();
    EXPECT_GE(ticks, 12u);
    session->isEnabled = false;
    update(retro());  // no capture, filters off: fades to 0
    system.advance(250ms);
    EXPECT_EQ(session->bypassAmount, 0.0);
    EXPECT_EQ(reported.back(), 0.0);
    EXPECT_FALSE(session->bypassTimer);
}

TEST_F(SessionFixture, EmptyListStopsAndFadesTowardsEnabled) {
    update(retro());
    session->bypassAmount = 0.5;
    // A null display stands for no display to show. The capture goes, but the fade still follows
    // the enabled state, here from 0.5 up to 1.
    session->update(nullptr, DisplayAdjustment());
    EXPECT_FALSE(session->captureController);
    system.advance(300ms);
    EXPECT_EQ(session->bypassAmount, 1.0);
}

TEST_F(SessionFixture, ReportKeysFollowTheCapture) {
    update(retro());
    made.back()->verified = true;
    made.back()->captureStatus.readyToReveal = true;
    made.back()->report = {{"readyToReveal", true}};
    const SessionStatus running = session->status();
    EXPECT_TRUE(running.active());
    EXPECT_TRUE(running.healthy);
    EXPECT_TRUE(running.readyToReveal());
    EXPECT_FALSE(running.recoveryPaused());
    auto active = session->report();
    EXPECT_EQ(active["session"], made.back()->report) << "the capture's own report, as it wrote it";
    EXPECT_EQ(active["active"], true);
    EXPECT_EQ(active["healthy"], true);
    EXPECT_TRUE(active.contains("session"));
    // The keys depend on the state: session and healthy come with a running capture,
    // recoveryPaused and lastStoppedSession with an idle one, so a reader has to look at active
    // first.
    EXPECT_FALSE(active.contains("recoveryPaused"));
    session->stop();
    auto idle = session->report();
    EXPECT_EQ(idle["active"], false);
    EXPECT_EQ(idle["recoveryPaused"], false);
    EXPECT_TRUE(idle["lastStoppedSession"].is_object());
    EXPECT_FALSE(idle.contains("healthy"));
    EXPECT_FALSE(session->status().active());
    EXPECT_FALSE(session->status().readyToReveal());

    // Two failures pause the recovery; the status and the report say so alike.
    for (int i = 0; i < 2; ++i) {
        // Lifts the cooldown by hand so that both failures happen without moving the clock.
        session->retryAfter = kDistantPast;
        update(retro());
        fail();
    }
    const SessionStatus paused = session->status();
    EXPECT_TRUE(paused.recoveryPaused());
    EXPECT_EQ(paused.recoveryFailures, 2);
    const auto report = session->report();
    EXPECT_EQ(report["recoveryPaused"], true);
    EXPECT_EQ(report["recoveryFailures"], 2);
    EXPECT_EQ(report["failureMessage"], paused.failureMessage);
}

TEST(FilterTransitionTest, StagesAndSmoothstep) {
    struct Row {
        bool visible;
        double at;
        FilterBlend expected;
    };
    auto uptime = [](double seconds) { return platform::Uptime(platform::Seconds(seconds)); };
    // Starts half shown at second 10, with 0.2 seconds for colour and 0.4 for curvature. Showing
    // runs curvature from 10 to 10.4, then colour to 10.6; hiding runs colour from 10 to 10.2,
    // then curvature to 10.6. Smoothstep is 0.5 at half-way, so at 10.2 the curvature is 0.5 + 0.5
    // * 0.5 = 0.75.
    const FilterTransition base{{0.5, 0.5}, true, uptime(10), platform::Seconds(0.2), platform::Seconds(0.4)};
    const Row rows[] = {
        {true, 9, {0.5, 0.5}},       // before the start counts as the start
        {true, 10.2, {0.5, 0.75}},   // curvature half-way first
        {true, 10.5, {0.75, 1}},     // then colour half-way
        {true, 10.6, {1, 1}},
        {false, 10.1, {0.25, 0.5}},  // hiding: colour first
        {false, 10.4, {0, 0.25}},
        {false, 11, {0, 0}},
    };
    for (const auto& row : rows) {
        FilterTransition t = base;
        t.visible = row.visible;
        FilterBlend b = t.blend(uptime(row.at));
        EXPECT_NEAR(b.colour, row.expected.colour, 1e-9) << row.at;
        EXPECT_NEAR(b.curvature, row.expected.curvature, 1e-9) << row.at;
    }
    // A curvature stage of zero length is skipped, so colour starts at once and is exactly 1 after
    // its 0.2 seconds. The extra parentheses keep the macro from splitting its argument at the
    // commas inside the braces.
    EXPECT_EQ((FilterTransition{{0.3, 0}, true, uptime(0), platform::Seconds(0.2), {}}.blend(uptime(0.2)).colour), 1.0);
}

}  // namespace
}  // namespace vistrel
