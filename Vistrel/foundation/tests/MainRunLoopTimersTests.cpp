/*
 * Checks one-shot timers on the main loop and the drain that holds back work until all capture
 * streams have stopped or four seconds have passed. The fixture runs on a test clock that moves
 * only when a test advances it, and outcomes are also read from the log. The stop group is shared
 * by all the tests, so every enter needs its leave before a test ends.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/MainRunLoopTimers.h"
#include "platform/core/Dispatch.h"
#include "platform/core/System.h"
#include "platform/testing/TestSystem.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

class TimersTest : public ::testing::Test {
protected:
    platform::testing::TestSystem system;
    // Built from the system's root, so it must be declared after the system.
    std::string log = system.root() + "/test.log";

    void SetUp() override { configureAppLog(log, LogAppender::rotating); }
    void TearDown() override { configureAppLog(system.root() + "/unused.log", LogAppender::rotating); }

    // Counts matching lines, not matches within a line. A log that was never written counts as 0.
    int logCount(const std::string& phrase) {
        std::ifstream in(log);
        std::string line;
        int n = 0;
        while (std::getline(in, line)) n += line.find(phrase) != std::string::npos;
        return n;
    }
};

TEST_F(TimersTest, DelaysFireOnceAndNegativeOrNaNFireAtOnce) {
    std::vector<std::string> fired;
    // Scheduled first but due last, so the order below comes from the delays.
    scheduleMainRunLoopTimer([&] { fired.push_back("half"); }, platform::Seconds(0.5));
    scheduleMainRunLoopTimer([&] { fired.push_back("negative"); }, platform::Seconds(-3));
    scheduleMainRunLoopTimer([&] { fired.push_back("nan"); }, platform::Seconds(std::nan("")));
    system.runUntilIdle();
    EXPECT_EQ(fired, (std::vector<std::string>{"negative", "nan"}));
    // 490 ms falls just short of the half second, and the next 20 ms pass it.
    system.advance(490ms);
    EXPECT_EQ(fired.size(), 2u);
    system.advance(20ms);
    EXPECT_EQ(fired.back(), "half");
    system.advance(10s);
    EXPECT_EQ(fired.size(), 3u);
}

TEST_F(TimersTest, DrainRunsAtOnceWhenNothingIsInFlight) {
    int runs = 0;
    runAfterPendingWork([&] { ++runs; });
    system.runUntilIdle();
    EXPECT_EQ(runs, 1);
    // Longer than the four second limit, so a timeout left armed would show up as a second run.
    system.advance(5s);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(logCount("capture streams drained before topology change"), 1);
    EXPECT_EQ(logCount("capture drain timeout"), 0);
}

TEST_F(TimersTest, DrainTimesOutAfterFourSecondsAndIgnoresALateStop) {
    // Entered by hand because stopStreamAndLeaveGroup only leaves.
    captureStopGroup().enter();
    std::function<void()> finishStop;
    // The completion is kept instead of called, which stands for a stop that hangs.
    stopStreamAndLeaveGroup([&](std::function<void()> completion) { finishStop = completion; });
    int runs = 0;
    runAfterPendingWork([&] { ++runs; });
    system.advance(3990ms);
    EXPECT_EQ(runs, 0);
    system.advance(20ms);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(logCount("capture drain timeout; source verification remains required"), 1);

    finishStop();
    finishStop();  // a second completion must not unbalance the group
    system.runUntilIdle();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(logCount("capture streams drained"), 0);
    // Waiting zero seconds succeeds only if the group is empty.
    EXPECT_TRUE(captureStopGroup().wait(0s));
}

TEST_F(TimersTest, TwoDrainsWaitingOnTheSameStopsEachRunOnce) {
    captureStopGroup().enter();
    captureStopGroup().enter();
    int first = 0, second = 0;
    runAfterPendingWork([&] { ++first; });
    runAfterPendingWork([&] { ++second; });
    system.advance(1s);
    // One of the two stops is still out, so neither drain may run yet.
    captureStopGroup().leave();
    system.runUntilIdle();
    EXPECT_EQ(first + second, 0);
    captureStopGroup().leave();  // a failed start or stop leaves the group all the same
    system.runUntilIdle();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    system.advance(5s);
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(logCount("capture streams drained"), 2);
}

// A Quit under load: the main loop and the System go while a stream's stop
// is still out; the stop ends later on its own thread, with no System left.
TEST(DrainAfterTheSystem, AStopThatEndsAfterTheSystemWentRunsNothing) {
    platform::System* before = platform::System::currentIfSet();
    int runs = 0;
    auto system = std::make_unique<platform::testing::ThreadedTestSystem>();
    captureStopGroup().enter();
    runAfterPendingWork([&] { ++runs; });
    system.reset();
    platform::System::setCurrent(nullptr);
    // Joined at once, so the leave has finished before the checks run.
    std::thread([] { captureStopGroup().leave(); }).join();
    platform::System::setCurrent(before);
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(captureStopGroup().wait(0s));
}

}  // namespace
}  // namespace vistrel
