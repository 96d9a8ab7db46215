#include "Vistrel/capture/RenderHealth.h"
#include "platform/core/Json.h"

#include <gtest/gtest.h>

#include <deque>

namespace vistrel {
namespace {

// Host time at `seconds`.
platform::HostTime at(double seconds) { return platform::HostTime(platform::Seconds(seconds)); }
constexpr platform::Seconds kWatchdogLimit{2.0};

struct RenderHealthTest : ::testing::Test {
    double now = 100.0;
    RenderHealth health{[this] { return at(now); }};
    void stamp(const std::function<void(RenderHealth::Stamps&)>& change) { RenderHealth::TestApi(health).update(change); }
    RenderHealth::Stamps stamps() { return RenderHealth::TestApi(health).stamps(); }
};

TEST_F(RenderHealthTest, QueuedStageIsStalledOnlyPastFourSeconds) {
    stamp([](RenderHealth::Stamps& s) { s.queuedAt = at(100.0); });
    EXPECT_EQ(health.stallDescription(at(104.0)), std::nullopt);
    EXPECT_EQ(health.stallDescription(at(104.001)), "queued age=4.001s");
}

TEST_F(RenderHealthTest, FailureComesFirstThenStagesInOrder) {
    stamp([](RenderHealth::Stamps& s) { s.failed = true; });
    health.beginGPU(platform::Uuid::generate(), std::nullopt);
    now = 101.0;
    stamp([](RenderHealth::Stamps& s) { s.queuedAt = at(101.0); });
    EXPECT_EQ(health.stallDescription(at(105.0)), "GPU failure, GPU age=5.000s");
    EXPECT_EQ(health.stallDescription(at(105.5)), "GPU failure, queued age=4.500s, GPU age=5.500s");
}

TEST_F(RenderHealthTest, StoppedAnswersNothingEvenWhenFailed) {
    stamp([](RenderHealth::Stamps& s) {
        s.failed = true;
        s.queuedAt = at(0);
    });
    health.rendererStopped();
    EXPECT_EQ(health.stallDescription(at(1000.0)), std::nullopt);
}

TEST_F(RenderHealthTest, OldestRequestDecidesAndGpuFinishesItsRequest) {
    platform::Uuid first = health.beginRequest();
    now = 102.0;
    platform::Uuid second = health.beginRequest();
    EXPECT_EQ(health.stallDescription(at(106.5)), "drawable/encoding age=6.500s");
    health.beginGPU(platform::Uuid::generate(), first);
    EXPECT_EQ(health.stallDescription(at(106.5)), "drawable/encoding age=4.500s, GPU age=4.500s");
    (void)second;
}

TEST_F(RenderHealthTest, SnapshotOfFreshRecordHoldsOnlyTheFixedKeys) {
    platform::json::Json snap = health.snapshot(at(100.0));
    EXPECT_EQ(snap, (platform::json::Json{{"hasPresented", false},
                                          {"gpuFailed", false},
                                          {"pendingGPU", 0},
                                          {"pendingDrawables", 0},
                                          {"presentation", {{"submitted", 0}, {"presented", 0}}}}));
    stamp([](RenderHealth::Stamps& s) {
        s.queuedAt = at(101.0);  // in the future: age not below 0
        s.presentation.waitingSince = at(99.0);
    });
    snap = health.snapshot(at(100.0));
    EXPECT_EQ(snap["queuedAge"], 0.0);
    EXPECT_EQ(snap["presentation"]["waitingAge"], 1.0);
}

TEST_F(RenderHealthTest, OlderPresentationReportOnlyMarksPresented) {
    stamp([](RenderHealth::Stamps& s) { s.presentation.submitted = 3; });
    EXPECT_TRUE(health.reportPresented(2, at(1.0)));
    EXPECT_EQ(stamps().presentation.presented, 2u);
    EXPECT_EQ(stamps().presentation.waitingSince, at(100.0));
    stamp([](RenderHealth::Stamps& s) { s.presentation.waitingSince.reset(); });
    EXPECT_FALSE(health.reportPresented(1, at(1.0)));
    EXPECT_EQ(stamps().presentation.presented, 2u);
    EXPECT_FALSE(stamps().presentation.waitingSince.has_value());
    EXPECT_FALSE(health.reportPresented(3, at(1.0)));
    EXPECT_FALSE(stamps().presentation.waitingSince.has_value());
}

// A GPU that draws one frame at a time, 1.5 s each, with two frames in flight
// as the renderer keeps them: the second waits behind the first, so its own
// time begins when the first completes. A picture every 1.5 s is progress,
// for the watchdog's 2 s and the lease's 4 s alike; a GPU that then completes
// nothing for more than 2 s is stalled.
TEST_F(RenderHealthTest, FramesQueuedBehindACompletingFrameAreProgressNotAStall) {
    std::deque<std::pair<platform::Uuid, std::uint64_t>> inFlight;
    auto submit = [&] {
        const platform::Uuid request = health.beginRequest();
        const platform::Uuid buffer = platform::Uuid::generate();
        const std::uint64_t n = health.beginPresentation();
        health.beginGPU(buffer, request);
        inFlight.emplace_back(buffer, n);
    };
    submit();
    submit();
    double nextCompletion = now + 1.5;
    for (int step = 1; step <= 48; ++step) {
        now = 100.0 + step * 0.25;
        if (now >= nextCompletion) {
            const auto [buffer, n] = inFlight.front();
            inFlight.pop_front();
            health.gpuCompleted(buffer, false);
            health.reportPresented(n, at(now));
            submit();
            nextCompletion = now + 1.5;
        }
        SCOPED_TRACE(now);
        EXPECT_FALSE(health.checkPresentationProgress(at(now), true, kWatchdogLimit)) << health.snapshot(at(now)).dump();
        EXPECT_EQ(health.stallDescription(at(now)), std::nullopt);
    }
    const double lastCompletion = nextCompletion - 1.5;
    EXPECT_FALSE(health.checkPresentationProgress(at(lastCompletion + 2.0), true, kWatchdogLimit));
    EXPECT_TRUE(health.checkPresentationProgress(at(lastCompletion + 2.01), true, kWatchdogLimit)) << health.snapshot(at(lastCompletion + 2.01)).dump();
}


// The renderer's pipeline as the watchdog (2 s) and the lease (4 s) see it:
// two frames in flight, one drawn at a time, each drawing reporting progress
// every 0.1 s as the GPU's work does; a drawn frame is presented at once.
struct SlowFrames : RenderHealthTest {
    struct Frame {
        platform::Uuid buffer;
        std::uint64_t n;
    };
    std::deque<Frame> inFlight;
    void submit() {
        const platform::Uuid request = health.beginRequest();
        const platform::Uuid buffer = platform::Uuid::generate();
        const std::uint64_t n = health.beginPresentation();
        health.beginGPU(buffer, request, n);
        inFlight.push_back({buffer, n});
    }
    void complete(bool present) {
        const Frame frame = inFlight.front();
        inFlight.pop_front();
        health.gpuCompleted(frame.buffer, false);
        if (present) health.reportPresented(frame.n, at(now));
    }
    // Runs `seconds` in 0.05 s steps: `progressing` says whether the frame being
    // drawn reports progress then; a frame is done after `frameSeconds` of it.
    // The watchdog and the lease look at every quarter second; returns the first
    // time either of them (`lease` picks which) called it stalled, or none.
    std::optional<double> run(double seconds, double frameSeconds, const std::function<bool(double)>& progressing,
                              bool present = true, bool lease = false) {
        double drawn = 0;
        const double end = now + seconds;
        for (int step = 1; now + 1e-9 < end; ++step) {
            now += 0.05;
            if (progressing(now)) {
                drawn += 0.05;
                if (std::fmod(std::round(now * 100), 10) == 0) health.gpuProgressed(inFlight.front().buffer);
            }
            if (drawn >= frameSeconds - 1e-9) {
                drawn = 0;
                complete(present);
                submit();
            }
            if (step % 5 != 0) continue;
            const bool stalled = lease ? health.stallDescription(at(now)).has_value() : health.checkPresentationProgress(at(now), true, kWatchdogLimit);
            if (stalled) return now;
        }
        return std::nullopt;
    }
};

TEST_F(SlowFrames, AFrameThatKeepsDrawingForLongerThanTheLimitsIsNotAStall) {
    submit();
    submit();
    // Frames of 5 s, longer than the watchdog's 2 s and the lease's 4 s.
    const auto always = [](double) { return true; };
    EXPECT_EQ(run(15, 5, always), std::nullopt) << health.snapshot(at(now)).dump();
    EXPECT_EQ(run(15, 5, always, true, /*lease=*/true), std::nullopt) << health.snapshot(at(now)).dump();
    EXPECT_EQ(stamps().presentation.presented, 6u);
}

// Progress keeps the pipeline healthy only while it comes: a render that stops
// drawing is stalled once nothing moved for the limit (exactly the limit is
// not), for the watchdog and the lease alike.
TEST_F(SlowFrames, ARenderThatStopsDrawingIsStalledOnceTheLimitPassesWithoutProgress) {
    struct Case {
        const char* name;
        bool lease;
        double limit;
    };
    for (const Case& c : {Case{"watchdog", false, 2.0}, Case{"lease", true, 4.0}}) {
        SCOPED_TRACE(c.name);
        now = 100.0;
        stamp([](RenderHealth::Stamps& s) { s = {}; });
        inFlight.clear();
        submit();
        submit();
        // Draws 3 s frames for 10 s, then the frame being drawn sticks at 110.0.
        const auto stalledAt = run(20, 3, [](double t) { return t <= 110.0 + 1e-9; }, true, c.lease);
        ASSERT_TRUE(stalledAt.has_value());
        EXPECT_GT(*stalledAt, 110.0 + c.limit - 1e-9);
        EXPECT_LE(*stalledAt, 110.0 + c.limit + 0.25 + 1e-9);
    }
}

// A presentation that never happens is not hidden by frames that keep being
// drawn: only the drawing of the drawable that presentation waits for next
// explains the wait, so it trips 2 s after that frame was drawn.
TEST_F(SlowFrames, DrawingLaterFramesDoesNotExplainADrawableThatIsNeverPresented) {
    submit();
    submit();
    const auto stalledAt = run(20, 1, [](double) { return true; }, /*present=*/false);
    ASSERT_TRUE(stalledAt.has_value());
    EXPECT_LE(*stalledAt, 101.0 + 2.0 + 0.25 + 1e-9) << "the first frame was drawn at 101";
    EXPECT_GT(*stalledAt, 101.0 + 2.0 - 1e-9);
}

}  // namespace
}  // namespace vistrel
