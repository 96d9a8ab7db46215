/*
 * Exercises two run loops through the same kinds of work: posted blocks, one-shot and repeating
 * timers, stopping and calls from other threads. The manual loop runs on a virtual clock that
 * starts at host time 1000 s, so its tests move time by hand and can expect exact firing times.
 * The Qt loop runs in real time, so its tests schedule a stop(0) and check order, counts and lower
 * bounds on elapsed time. The last test drives a production System on the Qt loop, with its
 * folders redirected through the environment.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <unistd.h>
#include <QEventLoop>
#include <QThread>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Dispatch.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/testing/ScopedEnvironment.h"
#include "platform/testing/TestSystem.h"

using namespace std::chrono_literals;

using platform::testing::ManualRunLoop;
using platform::testing::TestSystem;

namespace {

// ---------------------------------------------------------------- manual loop

TEST(ManualRunLoop, TimersFireInTimeOrderWithTiesInSchedulingOrder) {
    // Each block logs the clock as it sees it while firing. The timer due at 1003 logs 1003
    // although the advance ends at 1011.5, so the clock has to stop at each due time on the way
    // rather than jump to the end.
    TestSystem system;
    auto& loop = system.loop();
    std::vector<std::string> fired;
    loop.scheduleOnce(3s, [&] { fired.push_back("c@" + std::to_string(int(platform::secondsOf(system.clock().hostReading())))); });
    loop.scheduleOnce(1s, [&] { fired.push_back("a@" + std::to_string(int(platform::secondsOf(system.clock().hostReading())))); });
    loop.scheduleOnce(2s, [&] { fired.push_back("b1"); });
    loop.scheduleOnce(2s, [&] { fired.push_back("b2"); });

    system.advance(1500ms);
    EXPECT_EQ(fired, (std::vector<std::string>{"a@1001"}));
    EXPECT_DOUBLE_EQ(platform::secondsOf(system.clock().hostReading()), 1001.5);
    system.advance(10s);
    EXPECT_EQ(fired, (std::vector<std::string>{"a@1001", "b1", "b2", "c@1003"}));
    EXPECT_EQ(loop.pendingTimers(), 0u);
}

// The first timer fires at 1001, so its nested 2 s timer is due at 1003, still inside the advance
// to 1005. The posted block logs a negated time to tell it apart: -1001 shows that posts run
// before the clock moves on to the next timer.
TEST(ManualRunLoop, TimerScheduledByATimerFiresWithinTheSameAdvance) {
    TestSystem system;
    std::vector<double> at;
    system.loop().scheduleOnce(1s, [&] {
        at.push_back(platform::secondsOf(system.clock().hostReading()));
        system.loop().scheduleOnce(2s, [&] { at.push_back(platform::secondsOf(system.clock().hostReading())); });
        system.loop().post([&] { at.push_back(-platform::secondsOf(system.clock().hostReading())); });
    });
    system.advance(5s);
    EXPECT_EQ(at, (std::vector<double>{1001, -1001, 1003}));
}

TEST(ManualRunLoop, CancelledTimerNeverFiresAndReleasesItsBlock) {
    TestSystem system;
    auto owner = std::make_shared<int>(7);
    std::weak_ptr<int> watch = owner;
    bool fired = false;
    auto timer = system.loop().scheduleOnce(1s, [&fired, owner] { fired = true; });
    // The block now holds the last reference to the int, so watch expires exactly when the block
    // is destroyed. The test keeps the timer handle to the end, which proves that cancel() itself
    // releases the block and not the death of the handle.
    owner.reset();
    EXPECT_TRUE(timer->isValid());
    EXPECT_EQ(system.loop().pendingTimers(), 1u);
    timer->cancel();
    EXPECT_FALSE(timer->isValid());
    EXPECT_EQ(system.loop().pendingTimers(), 0u);
    EXPECT_FALSE(system.loop().nextTimerTime().has_value());
    system.advance(5s);
    EXPECT_FALSE(fired);
    EXPECT_TRUE(watch.expired());
}

TEST(ManualRunLoop, OneShotTimerIsInvalidAfterFiringAndDroppedHandleStillFires) {
    TestSystem system;
    int count = 0;
    auto kept = system.loop().scheduleOnce(1s, [&] { ++count; });
    // The handle does not own the schedule: dropping it leaves the timer running, and cancel() is
    // what stops it.
    system.loop().scheduleOnce(1s, [&] { ++count; });  // handle dropped at once
    system.advance(1s);
    EXPECT_EQ(count, 2);
    EXPECT_FALSE(kept->isValid());
}

TEST(ManualRunLoop, RepeatingTimerKeepsItsScheduleUntilItCancelsItself) {
    TestSystem system;
    std::vector<double> at;
    std::shared_ptr<platform::Timer> timer;
    // timer is captured by reference because it is assigned after the block is built; a copy taken
    // here would still be null when the block calls cancel().
    timer = system.loop().scheduleRepeating(2s, [&] {
        at.push_back((system.clock().hostReading() - platform::testing::hostTimeAt(1000)).count());
        if (at.size() == 4) timer->cancel();
    });
    system.advance(3s);
    EXPECT_EQ(at, (std::vector<double>{2}));
    // The advance has room for some fifty firings, but the block cancels its own timer on the
    // fourth, at 8 s, and nothing may fire after that.
    system.advance(100s);
    EXPECT_EQ(at, (std::vector<double>{2, 4, 6, 8}));
    EXPECT_FALSE(timer->isValid());
    EXPECT_EQ(system.loop().pendingTimers(), 0u);
}

TEST(ManualRunLoop, RepeatingTimerThatMissedFireDatesFiresOnceThenKeepsSchedule) {
    TestSystem system;
    int count = 0;
    system.loop().scheduleRepeating(1s, [&] { ++count; });
    // The dates 1001 to 1010 are all overdue at 1010.5, yet they merge into one call. The next
    // date is 1011.0, on the original one-second grid, and not 1011.5, which counting from the
    // late firing would give.
    system.virtualClock().set(platform::testing::hostTimeAt(1010.5));  // jumps past ten fire dates without firing
    system.runUntilIdle();
    EXPECT_EQ(count, 1);
    EXPECT_EQ(system.loop().nextTimerTime(), std::optional(platform::testing::hostTimeAt(1011.0)));
}

// One delay and whether it counts as due at once, before the clock has moved. The name becomes the
// suffix of the generated test's name.
struct DelayCase {
    const char* name;
    double delay;
    bool firesWithoutAdvancing;
};

class ManualRunLoopDelay : public ::testing::TestWithParam<DelayCase> {};

TEST_P(ManualRunLoopDelay, FiresWhenDue) {
    TestSystem system;
    bool fired = false;
    system.loop().scheduleOnce(platform::Seconds(GetParam().delay), [&] { fired = true; });
    system.runUntilIdle();
    EXPECT_EQ(fired, GetParam().firesWithoutAdvancing);
    system.advance(1000000s);
    // A finite delay has fired by now. NaN is not finite but was treated as due at once, so the
    // second operand keeps its expectation true; infinity meets neither condition and must stay
    // unfired.
    EXPECT_EQ(fired, std::isfinite(GetParam().delay) || GetParam().firesWithoutAdvancing);
}

INSTANTIATE_TEST_SUITE_P(Delays, ManualRunLoopDelay,
                         ::testing::Values(DelayCase{"Zero", 0.0, true}, DelayCase{"MinusThree", -3.0, true},
                                           DelayCase{"NaN", std::numeric_limits<double>::quiet_NaN(), true},
                                           DelayCase{"HalfSecond", 0.5, false},
                                           DelayCase{"Infinite", std::numeric_limits<double>::infinity(), false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ManualRunLoop, ZeroIntervalRepeatingTimerDoesNotSpin) {
    TestSystem system;
    int count = 0;
    system.loop().scheduleRepeating(0s, [&] { ++count; });
    // A repeating timer waits one interval before its first firing, and a zero interval is raised
    // to 0.1 ms. Nothing is therefore due until the clock moves, and 1 ms then holds ten firings.
    EXPECT_EQ(system.runUntilIdle(), 0u);
    system.advance(1ms);
    EXPECT_EQ(count, 10);  // 0.1 ms minimum interval
}

TEST(ManualRunLoop, PostsFromOtherThreadsArriveInOrderThroughWaitFor) {
    TestSystem system;
    std::vector<int> seen;
    std::vector<bool> onMain;
    std::thread worker([&] {
        // i is copied because the block may run after the worker has gone on to the next number.
        // seen and onMain need no lock: the blocks run on the thread that calls waitFor, which
        // also evaluates the condition.
        for (int i = 0; i < 50; ++i) system.loop().post([&, i] {
            seen.push_back(i);
            onMain.push_back(system.loop().isMainThread());
        });
    });
    EXPECT_TRUE(system.loop().waitFor([&] { return seen.size() == 50; }));
    worker.join();
    for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_EQ(std::count(onMain.begin(), onMain.end(), true), 50);
    EXPECT_DOUBLE_EQ(platform::secondsOf(system.clock().hostReading()), 1000.0);  // waitFor never moves the clock
}

TEST(ManualRunLoop, APosterDeliversWhileTheLoopLivesAndDropsBlocksOnceItHasGone) {
    platform::testing::VirtualClock clock;
    auto loop = std::make_unique<ManualRunLoop>(clock);
    // The poster is held apart from the loop and may outlive it, so a thread that finishes late
    // can still call it. post() reports by its result whether the block was accepted.
    std::shared_ptr<platform::RunLoopPoster> poster = loop->poster();
    int ran = 0;
    EXPECT_TRUE(poster->post([&] { ++ran; }));
    loop->runUntilIdle();
    EXPECT_EQ(ran, 1);

    loop.reset();
    // The block takes its own copy of held, which makes a count of 1 after the refused post the
    // proof that the block was destroyed and not kept in some queue.
    auto held = std::make_shared<int>(0);
    std::thread late([&] { EXPECT_FALSE(poster->post([&ran, held] { ++ran; })); });
    late.join();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(held.use_count(), 1);  // the dropped block was released
}

TEST(ManualRunLoop, WaitForGivesUpAtItsDeadlineAndSeesConditionsSetWithoutPosting) {
    TestSystem system;
    // The time limit is real time, as the virtual clock stands still during waitFor.
    EXPECT_FALSE(system.loop().waitFor([] { return false; }, 50ms));
    std::atomic<bool> flag{false};
    // The worker changes the flag without posting anything, so waitFor has to look at its
    // condition again by itself; waiting for a post to wake it would use up the whole 10 s.
    std::thread worker([&] { flag = true; });
    EXPECT_TRUE(system.loop().waitFor([&] { return flag.load(); }, 10s));
    worker.join();
}

TEST(ManualRunLoop, TimerScheduledFromAnotherThreadIsOnlyDueOnTheVirtualClock) {
    TestSystem system;
    std::atomic<bool> scheduled{false};
    bool fired = false;
    std::thread worker([&] {
        system.loop().scheduleOnce(2s, [&] { fired = true; });
        scheduled = true;
    });
    worker.join();
    // Twenty real milliseconds pass here, but the timer is due at virtual time 1002 and the clock
    // still reads 1000. Only the advance below makes it due.
    EXPECT_FALSE(system.loop().waitFor([&] { return fired; }, 20ms));
    system.advance(2s);
    EXPECT_TRUE(fired);
}

// A loop that polls hostReading() against a deadline would never end if runFor left the virtual
// clock alone. Each pass moves it by 100 ms, so one second takes 10 passes, and the 50 ms timer
// fires twice in each, 20 times in all.
TEST(ManualRunLoop, RunForMovesTheClockSoPollingLoopsEnd) {
    TestSystem system;
    int ticks = 0;
    system.loop().scheduleRepeating(50ms, [&] { ++ticks; });
    const platform::HostTime deadline = system.clock().hostReading() + 1s;
    int passes = 0;
    while (system.clock().hostReading() < deadline) {
        system.loop().runFor(100ms);
        ++passes;
    }
    EXPECT_EQ(passes, 10);
    EXPECT_EQ(ticks, 20);
}

TEST(ManualRunLoop, StopRecordsTheExitCode) {
    TestSystem system;
    EXPECT_FALSE(system.loop().stopRequested());
    // The stop comes from a block that run() itself executes, and its argument becomes the return
    // value of run().
    system.loop().post([&] { system.loop().stop(3); });
    EXPECT_EQ(system.loop().run(), 3);
    EXPECT_TRUE(system.loop().stopRequested());
}

// ------------------------------------------------------------------ Qt loop

QCoreApplication& application() {
    // QCoreApplication keeps references to argc and argv, so they must live as long as the
    // application does; hence the statics. A process may have just one application object, which
    // the first call makes and later calls share.
    static int argc = 1;
    static char name[] = "platform_core_tests";
    static char* argv[] = {name, nullptr};
    static QCoreApplication app(argc, argv);
    return app;
}

// Gives each test a fresh Qt loop on top of the one shared application.
class QtRunLoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The application object has to exist before a Qt event loop can run.
        application();
        loop = platform::makeQtRunLoop();
    }

    // Runs the loop until the test's stop(0), or gives up with 99 after a
    // real deadline.
    int runWithDeadline(double seconds = 10.0) {
        auto guard = loop->scheduleOnce(platform::Seconds(seconds), [this] { loop->stop(99); });
        int code = loop->run();
        // Letting go of the handle would not stop the guard. It has to be cancelled, or it would
        // stay scheduled and could end a later run on this loop with 99.
        guard->cancel();
        return code;
    }

    std::unique_ptr<platform::RunLoop> loop;
};

// Posts keep their order among themselves, and that is all the order this test asserts: where the
// zero-delay timer falls between them is left open. The 20 ms timer ends the run after the other
// three have had their turn.
TEST_F(QtRunLoopTest, PostAndZeroDelayTimerRunOnTheMainThread) {
    std::vector<std::string> order;
    bool mainThread = true;
    loop->post([&] { order.push_back("post1"); });
    loop->scheduleOnce(0s, [&] {
        order.push_back("timer");
        mainThread = mainThread && loop->isMainThread();
    });
    loop->post([&] {
        order.push_back("post2");
        mainThread = mainThread && loop->isMainThread();
    });
    loop->scheduleOnce(20ms, [&] { loop->stop(0); });
    EXPECT_EQ(runWithDeadline(), 0);
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(std::find(order.begin(), order.end(), "post1") < std::find(order.begin(), order.end(), "post2"), true);
    EXPECT_TRUE(mainThread);
    EXPECT_TRUE(loop->isMainThread());
}

TEST_F(QtRunLoopTest, OneShotTimerFiresInsideANestedEventLoop) {
    int levelWhenFired = -1;
    loop->post([&] {
        QEventLoop nested;
        loop->scheduleOnce(50ms, [&] {
            // loopLevel() counts the event loops running on the current thread: run() is the first
            // and nested.exec() the second, so 2 shows that the timer fired inside the inner loop.
            // Had it waited for the outer one, exec() would not have returned and the guard would
            // end the run with 99.
            levelWhenFired = QThread::currentThread()->loopLevel();
            nested.quit();
        });
        nested.exec();  // a modal dialog or menu in the real program
        loop->stop(0);
    });
    EXPECT_EQ(runWithDeadline(), 0);
    EXPECT_EQ(levelWhenFired, 2);
}

TEST_F(QtRunLoopTest, ReadableWatchFiresOnceAndNeverAfterCancel) {
    int kept[2], dropped[2];
    ASSERT_EQ(::pipe(kept), 0);
    ASSERT_EQ(::pipe(dropped), 0);
    int fired = 0, firedDropped = 0;
    // The block never reads the byte, so the descriptor stays readable for the 50 ms until the
    // stop. A watch that was not disarmed after its first call would fire again in that time and
    // raise the count.
    auto watch = loop->watchReadableOnce(kept[0], [&] {
        ++fired;
        // Time for a level-triggered notifier to fire again if it could.
        loop->scheduleOnce(50ms, [&] { loop->stop(0); });
    });
    auto cancelled = loop->watchReadableOnce(dropped[0], [&] { ++firedDropped; });
    ASSERT_TRUE(watch && cancelled);
    // Cancelled before any byte is written, so the pipe turns readable with no live watch on it.
    cancelled->cancel();
    loop->post([&] {
        EXPECT_EQ(::write(dropped[1], "x", 1), 1);
        EXPECT_EQ(::write(kept[1], "x", 1), 1);
    });
    EXPECT_EQ(runWithDeadline(), 0);
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(watch->isValid());
    EXPECT_EQ(firedDropped, 0);
    for (int fd : {kept[0], kept[1], dropped[0], dropped[1]}) ::close(fd);
}

TEST_F(QtRunLoopTest, TimersScheduledAndCancelledFromAnotherThread) {
    std::atomic<bool> cancelledFired{false};
    std::atomic<bool> onMain{false};
    std::thread worker([&] {
        // The cancelled timer would be due at 10 ms and the loop stops at 30 ms, so a cancel that
        // got lost between threads would show as a firing. The flags are atomic because they are
        // shared with blocks scheduled by the worker.
        auto doomed = loop->scheduleOnce(10ms, [&] { cancelledFired = true; });
        doomed->cancel();
        loop->scheduleOnce(30ms, [&] {
            onMain = loop->isMainThread();
            loop->stop(0);
        });
    });
    worker.join();
    EXPECT_EQ(runWithDeadline(), 0);
    EXPECT_TRUE(onMain);
    EXPECT_FALSE(cancelledFired);
}

TEST_F(QtRunLoopTest, RepeatingTimerRunsUntilCancelledAndNotBefore) {
    int count = 0;
    auto start = std::chrono::steady_clock::now();
    double firstAfter = -1;
    std::shared_ptr<platform::Timer> timer;
    timer = loop->scheduleRepeating(10ms, [&] {
        if (++count == 1) firstAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (count == 3) {
            timer->cancel();
            // Three more intervals pass before the stop, time enough for a fourth firing to show
            // if the cancel had not worked.
            loop->scheduleOnce(30ms, [&] { loop->stop(0); });
        }
    });
    EXPECT_EQ(runWithDeadline(), 0);
    EXPECT_EQ(count, 3);
    // The first firing comes one interval after scheduling and not at once; the bound leaves 1 ms
    // of slack below the 10 ms.
    EXPECT_GE(firstAfter, 0.009);
    EXPECT_FALSE(timer->isValid());
}

TEST_F(QtRunLoopTest, OneShotNeverFiresEarly) {
    // Read before scheduling, so the measured time covers the whole delay and can be compared with
    // 0.05 without slack.
    auto start = std::chrono::steady_clock::now();
    double elapsed = -1;
    loop->scheduleOnce(50ms, [&] {
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        loop->stop(0);
    });
    EXPECT_EQ(runWithDeadline(), 0);
    EXPECT_GE(elapsed, 0.05);
}

TEST_F(QtRunLoopTest, RunForRunsPostsAndTimersForTheWholeTime) {
    // A command-line program's wait: no run() around it.
    bool posted = false;
    bool timed = false;
    loop->post([&] { posted = true; });
    loop->scheduleOnce(10ms, [&] { timed = true; });
    auto start = std::chrono::steady_clock::now();
    loop->runFor(50ms);
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.05);
    EXPECT_TRUE(posted);
    EXPECT_TRUE(timed);
    bool again = false;
    loop->post([&] { again = true; });
    // A zero duration still handles what is already waiting, so the block posted just before has
    // run on return.
    loop->runFor(0s);  // one pass
    EXPECT_TRUE(again);
}

TEST_F(QtRunLoopTest, StopBeforeRunEndsTheNextRun) {
    // A stop with no run in progress is remembered: the next run returns its code 5, not the
    // guard's 99.
    loop->stop(5);
    EXPECT_EQ(runWithDeadline(), 5);
}

TEST_F(QtRunLoopTest, ProductionSystemRunsOnTheQtLoopWithRealQueues) {
    TestSystem scratch;  // only for a folder to point the environment at
    const std::string root = scratch.root();
    // The variables decide the folders of the production system made below. With XDG_CONFIG_HOME
    // unset the preferences fall back to .config under HOME, and with XDG_RUNTIME_DIR unset the
    // runtime folder becomes run inside the temporary folder.
    platform::testing::ScopedEnvironment environment;
    environment.set("HOME", root + "/home");
    environment.unset("XDG_CONFIG_HOME");
    environment.set("VISTREL_TMPDIR", root + "/t");
    environment.unset("XDG_RUNTIME_DIR");

    {
        auto system = platform::makeProductionSystem();
        EXPECT_EQ(&platform::System::current(), &scratch);  // main sets it, not the factory
        EXPECT_EQ(system->paths().preferences, root + "/home/.config/vistrel/Preferences");
        EXPECT_EQ(system->paths().runtime, root + "/t/run");
        EXPECT_GT(platform::secondsOf(system->clock().hostReading()), 0);

        auto queue = system->makeQueue("com.vistrel.test.production");
        auto global = system->globalQueue();
        std::atomic<int> ran{0};
        // The work hops from the queue to the main loop, on to the global queue and back to the
        // main loop, which stops. Each of the first three hops counts itself only if its queue or
        // loop reports that it is the current one, so a total of 3 means all three checks held.
        queue->async([&] {
            if (queue->isCurrent()) ++ran;
            system->mainRunLoop().post([&] {
                if (system->mainRunLoop().isMainThread()) ++ran;
                global->async([&] {
                    if (global->isCurrent()) ++ran;
                    system->mainRunLoop().post([&] { system->mainRunLoop().stop(0); });
                });
            });
        });
        auto guard = system->mainRunLoop().scheduleOnce(10s, [&] { system->mainRunLoop().stop(99); });
        EXPECT_EQ(system->mainRunLoop().run(), 0);
        guard->cancel();
        EXPECT_EQ(ran.load(), 3);
    }

}

}  // namespace
