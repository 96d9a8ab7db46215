#include "Vistrel/capture/RenderHealth.h"

#include <gtest/gtest.h>

namespace vistrel {
namespace {

struct RenderHealthTest : ::testing::Test {
    double now = 100.0;
    RenderHealth health{[this] { return now; }};
};

TEST_F(RenderHealthTest, QueuedStageIsStalledOnlyPastFourSeconds) {
    health.queuedAt = 100.0;
    EXPECT_EQ(health.stallDescription(104.0), std::nullopt);
    EXPECT_EQ(health.stallDescription(104.001), "queued age=4.001s");
}

TEST_F(RenderHealthTest, FailureComesFirstThenStagesInOrder) {
    health.failed = true;
    health.beginGPU(platform::Uuid::generate(), std::nullopt);
    now = 101.0;
    health.queuedAt = 101.0;
    EXPECT_EQ(health.stallDescription(105.0), "GPU failure, GPU age=5.000s");
    EXPECT_EQ(health.stallDescription(105.5), "GPU failure, queued age=4.500s, GPU age=5.500s");
}

TEST_F(RenderHealthTest, StoppedAnswersNothingEvenWhenFailed) {
    health.failed = true;
    health.queuedAt = 0;
    health.rendererStopped();
    EXPECT_EQ(health.stallDescription(1000.0), std::nullopt);
}

TEST_F(RenderHealthTest, OldestRequestDecidesAndGpuFinishesItsRequest) {
    platform::Uuid first = health.beginRequest();
    now = 102.0;
    platform::Uuid second = health.beginRequest();
    EXPECT_EQ(health.stallDescription(106.5), "drawable/encoding age=6.500s");
    health.beginGPU(platform::Uuid::generate(), first);
    EXPECT_EQ(health.stallDescription(106.5), "drawable/encoding age=4.500s, GPU age=4.500s");
    (void)second;
}

TEST_F(RenderHealthTest, SnapshotOfFreshRecordHoldsOnlyTheFixedKeys) {
    platform::json::Json snap = health.snapshot(100.0);
    EXPECT_EQ(snap, (platform::json::Json{{"hasPresented", false},
                                          {"gpuFailed", false},
                                          {"pendingGPU", 0},
                                          {"pendingDrawables", 0},
                                          {"presentation", {{"submitted", 0}, {"presented", 0}}}}));
    health.queuedAt = 101.0;  // in the future: age not below 0
    health.presentation.waitingSince = 99.0;
    snap = health.snapshot(100.0);
    EXPECT_EQ(snap["queuedAge"], 0.0);
    EXPECT_EQ(snap["presentation"]["waitingAge"], 1.0);
}

TEST_F(RenderHealthTest, OlderPresentationReportOnlyMarksPresented) {
    health.presentation.submitted = 3;
    EXPECT_TRUE(health.reportPresented(2, 1.0));
    EXPECT_EQ(health.presentation.presented, 2u);
    EXPECT_EQ(health.presentation.waitingSince, 100.0);
    health.presentation.waitingSince.reset();
    EXPECT_FALSE(health.reportPresented(1, 1.0));
    EXPECT_EQ(health.presentation.presented, 2u);
    EXPECT_FALSE(health.presentation.waitingSince.has_value());
    EXPECT_FALSE(health.reportPresented(3, 1.0));
    EXPECT_FALSE(health.presentation.waitingSince.has_value());
}

}  // namespace
}  // namespace vistrel
