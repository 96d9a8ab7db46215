/*
 * Exercises the dispatch queues, groups, semaphores, work items and timers on two kinds of
 * executor. Thread and concurrent queues run blocks on other threads, so those cases hand results
 * back through a semaphore, group or sync call before they read them. Queues made by a TestSystem
 * run on the test's own thread and make progress while the system is pumped or while a group or
 * semaphore is waited on. Long waits of 10s are upper bounds that keep a broken queue from hanging
 * the run, whereas the short ones measure real delays.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Dispatch.h"
#include "platform/core/RunLoop.h"
#include "platform/testing/TestSystem.h"

using namespace std::chrono_literals;

using platform::DispatchGroup;
using platform::DispatchSemaphore;
using platform::DispatchWorkItem;
using platform::testing::TestSystem;

namespace {

// -------------------------------------------------------------- thread queues

TEST(ThreadQueue, RunsBlocksSeriallyInOrderOnItsOwnThread) {
    auto queue = platform::makeThreadQueue("com.vistrel.test.serial");
    EXPECT_EQ(queue->label(), "com.vistrel.test.serial");
    EXPECT_FALSE(queue->isCurrent());
    std::vector<int> seen;  // touched only on the queue
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> allCurrent{true};
    DispatchSemaphore done;
    std::thread::id caller = std::this_thread::get_id();
    std::atomic<bool> offCaller{true};
    for (int i = 0; i < 200; ++i) {
        queue->async([&, i] {
            // The counter goes up on entry and down on exit, so a previous value other than 0
            // means two blocks were inside at once.
            if (running.fetch_add(1) != 0) overlapped = true;
            seen.push_back(i);
            if (!queue->isCurrent()) allCurrent = false;
            if (std::this_thread::get_id() == caller) offCaller = false;
            running.fetch_sub(1);
        });
    }
    // Queued behind the 200 blocks on a serial queue, so its signal means they have all finished.
    // That is what makes it sound to read the unlocked vector from this thread afterwards.
    queue->async([&] { done.signal(); });
    ASSERT_TRUE(done.wait(10s));
    EXPECT_FALSE(overlapped);
    EXPECT_TRUE(allCurrent);
    EXPECT_TRUE(offCaller);
    ASSERT_EQ(seen.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
}

TEST(ThreadQueue, AsyncAfterRunsInDueOrderAndNotBeforeItsDelay) {
    auto queue = platform::makeThreadQueue("com.vistrel.test.after");
    std::mutex mutex;
    std::vector<std::string> order;
    DispatchSemaphore done;
    auto start = std::chrono::steady_clock::now();
    std::atomic<double> lateAt{0};
    auto record = [&](std::string name) {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(std::move(name));
    };
    // The 60ms block is queued before the 20ms one, so the expected order can only come from due
    // times, not from the order of submission.
    queue->asyncAfter(60ms, [&] {
        lateAt = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        record("late");
        done.signal();
    });
    queue->asyncAfter(20ms, [&] { record("early"); });
    queue->async([&] { record("now"); });
    // A negative delay counts as due at once, but does not overtake work that is already due: it
    // lands after "now" although its nominal time is a second earlier.
    queue->asyncAfter(-1s, [&] { record("negative"); });
    ASSERT_TRUE(done.wait(10s));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(order, (std::vector<std::string>{"now", "negative", "early", "late"}));
    EXPECT_GE(lateAt.load(), 0.06);
}

TEST(ThreadQueue, ReleasingTheQueueFinishesDueWorkAndDropsLaterWork) {
    std::atomic<int> ran{0};
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    {
        auto queue = platform::makeThreadQueue("com.vistrel.test.release");
        for (int i = 0; i < 20; ++i) queue->async([&] { ++ran; });
        // The block holds the second reference to the token. Once the local one is reset, the weak
        // pointer expires only when the queue destroys this block, so the case proves that dropped
        // work also frees its captures. Were the block run instead, the count would be 1020 rather
        // than 20.
        queue->asyncAfter(3600s, [&, token] { ran += 1000; });
        token.reset();
    }  // joins
    EXPECT_EQ(ran.load(), 20);
    EXPECT_TRUE(watch.expired());
}

TEST(ThreadQueue, LastReferenceReleasedOnItsOwnThreadDoesNotDeadlock) {
    DispatchSemaphore done;
    {
        auto queue = platform::makeThreadQueue("com.vistrel.test.self");
        auto* raw = queue.get();
        // The call goes through the raw pointer because the owning one is moved into the block.
        // From then on the block's capture is the test's reference, and resetting it may destroy
        // the queue on the very thread that its destructor would otherwise join.
        raw->async([queue = std::move(queue), &done]() mutable {
            queue.reset();  // may be the last reference, if the caller's is gone
            done.signal();
        });
    }
    EXPECT_TRUE(done.wait(10s));
}

TEST(ThreadQueue, CancelledWorkItemDoesNotRun) {
    auto queue = platform::makeThreadQueue("com.vistrel.test.items");
    DispatchSemaphore gate;
    DispatchSemaphore done;
    std::atomic<int> ran{0};
    // Holds the serial queue so that both items are still pending when cancel is called. Without
    // it the second item could run first and the result would depend on timing.
    queue->async([&] { gate.wait(10s); });
    auto kept = std::make_shared<DispatchWorkItem>([&] { ran += 1; });
    // The weights tell the items apart: a total of 1 means only the kept one ran, 101 would mean
    // both did.
    auto cancelled = std::make_shared<DispatchWorkItem>([&] { ran += 100; });
    queue->async(kept);
    queue->async(cancelled);
    // Due after both items, so by the time it signals each has been run or skipped.
    queue->asyncAfter(10ms, [&] { done.signal(); });
    cancelled->cancel();
    gate.signal();
    ASSERT_TRUE(done.wait(10s));
    EXPECT_EQ(ran.load(), 1);
    EXPECT_TRUE(cancelled->isCancelled());
}

TEST(ThreadQueue, SyncRunsAfterEarlierWorkAndInlineFromTheQueueItself) {
    auto queue = platform::makeThreadQueue("com.vistrel.test.sync");
    std::vector<std::string> order;  // touched on the queue, read after sync
    DispatchSemaphore gate;
    queue->async([&] {
        gate.wait(10s);
        order.push_back("earlier");
    });
    // Must come before sync, which blocks this thread until its block has run. In the other order
    // the earlier block would sit out its full 10s wait.
    gate.signal();
    queue->sync([&] {
        order.push_back("sync");
        queue->sync([&] { order.push_back("nested"); });  // would deadlock if queued
    });
    EXPECT_EQ(order, (std::vector<std::string>{"earlier", "sync", "nested"}));
}

TEST(ThreadQueue, TimerSourceRepeatsOnTheQueueUntilCancelled) {
    auto queue = platform::makeThreadQueue("com.vistrel.test.timer");
    std::atomic<int> fired{0};
    std::atomic<bool> onQueue{true};
    DispatchSemaphore third;
    // The arguments are the first delay and then the interval: it fires at once and every 5ms
    // after that. Comparing with exactly 3 signals the semaphore a single time, however many
    // firings follow.
    std::shared_ptr<platform::Timer> timer = queue->scheduleTimer(0s, 5ms, [&] {
        if (!queue->isCurrent()) onQueue = false;
        if (++fired == 3) third.signal();
    });
    ASSERT_TRUE(third.wait(10s));
    timer->cancel();
    EXPECT_FALSE(timer->isValid());
    queue->sync([] {});  // a firing in progress has finished
    // Sampled only after the sync has flushed the queue, since a firing already under way at the
    // cancel may still add one. The 30ms pause that follows spans six intervals, enough for a
    // timer that is still alive to show itself.
    int atCancel = fired.load();
    DispatchSemaphore later;
    queue->asyncAfter(30ms, [&] { later.signal(); });
    ASSERT_TRUE(later.wait(10s));
    EXPECT_EQ(fired.load(), atCancel);
    EXPECT_TRUE(onQueue);

    DispatchSemaphore once;
    // An interval of zero makes a one-shot timer, which becomes invalid by itself after firing,
    // without a cancel.
    auto single = queue->scheduleTimer(10ms, 0s, [&] { once.signal(); });
    ASSERT_TRUE(once.wait(10s));
    EXPECT_FALSE(once.wait(30ms));  // fires once
    EXPECT_FALSE(single->isValid());
}

TEST(ConcurrentQueue, ABlockThatWaitsDoesNotHoldBackTheOthers) {
    auto queue = platform::makeConcurrentQueue("com.vistrel.test.global");
    DispatchSemaphore released;
    DispatchSemaphore blockerDone;
    std::atomic<int> ran{0};
    std::atomic<bool> allCurrent{true};
    queue->async([&] {
        released.wait(10s);  // like a block reading a process's output
        blockerDone.signal();
    });
    DispatchGroup group;
    for (int i = 0; i < 8; ++i) {
        // Entered here and not inside the block, so the group already counts all eight when the
        // wait begins. Entering from the block would let the wait see an empty group and return
        // early.
        group.enter();
        queue->asyncAfter(platform::Seconds(0.001 * i), [&] {
            if (!queue->isCurrent()) allCurrent = false;
            ++ran;
            group.leave();
        });
    }
    EXPECT_TRUE(group.wait(10s));  // while the first block still waits
    EXPECT_EQ(ran.load(), 8);
    EXPECT_TRUE(allCurrent);
    EXPECT_FALSE(queue->isCurrent());
    // Released only after the checks above, then waited for, because the first block refers to
    // semaphores on this stack frame.
    released.signal();
    EXPECT_TRUE(blockerDone.wait(10s));
    int syncRan = 0;
    // A plain int is enough: sync returns after the block has finished, so there is no concurrent
    // access.
    queue->sync([&] { syncRan = 1; });
    EXPECT_EQ(syncRan, 1);
}

TEST(ConcurrentQueue, TimerFiringsNeverOverlap) {
    auto queue = platform::makeConcurrentQueue("com.vistrel.test.ctimer");
    // Shared with the block: a cancel stops later firings, not one already
    // running, which may still be inside when the case ends.
    struct Firings {
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false};
        std::atomic<int> fired{0};
        DispatchSemaphore enough;
    };
    auto firings = std::make_shared<Firings>();
    auto timer = queue->scheduleTimer(0s, 1ms, [firings] {
        if (firings->inside.fetch_add(1) != 0) firings->overlapped = true;
        // Nothing ever signals this temporary semaphore, so the wait is simply a 4ms sleep. Four
        // intervals of 1ms pass meanwhile, which gives a second firing every chance to overlap on
        // a concurrent queue.
        DispatchSemaphore().wait(4ms);  // slower than the interval
        firings->inside.fetch_sub(1);
        if (++firings->fired == 5) firings->enough.signal();
    });
    ASSERT_TRUE(firings->enough.wait(10s));
    timer->cancel();
    EXPECT_FALSE(firings->overlapped);
}

// ------------------------------------------------------------ groups (test loop)

TEST(DispatchGroup, NotifyRunsOnItsQueueOnceTheGroupEmpties) {
    TestSystem system;
    auto queue = system.makeQueue("com.vistrel.test.notify");
    DispatchGroup group;
    std::vector<std::string> events;
    group.enter();
    group.enter();
    group.notify(queue, [&] { events.push_back(std::string("first on ") + (queue->isCurrent() ? "queue" : "?")); });
    group.notify(queue, [&] { events.push_back("second"); });
    // Takes the count from 2 to 1. The pump that follows must deliver nothing, and a zero-length
    // wait must report that the group is still busy.
    group.leave();
    system.runUntilIdle();
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(group.wait(0s));
    group.leave();
    EXPECT_TRUE(events.empty());  // delivered through the queue, not inline
    system.runUntilIdle();
    EXPECT_EQ(events, (std::vector<std::string>{"first on queue", "second"}));
    EXPECT_TRUE(group.wait(0s));

    // Empty now: a new notify is delivered at once (on the next pass), and only once.
    group.notify(queue, [&] { events.push_back("immediate"); });
    // Empties the group a second time after the notify was registered. A notify that stayed
    // registered would run again here, which the count of 1 rules out.
    group.enter();
    group.leave();
    system.runUntilIdle();
    EXPECT_EQ(events.back(), "immediate");
    EXPECT_EQ(std::count(events.begin(), events.end(), "immediate"), 1);
}

TEST(DispatchGroup, WaitOnTheTestThreadLetsTestQueueWorkFinish) {
    // Production code that queues work and waits for it must not deadlock
    // when the queues run on the test's own thread.
    TestSystem system;
    auto reader = system.makeQueue("com.vistrel.test.reader");
    auto other = system.makeQueue("com.vistrel.test.other");
    DispatchGroup group;
    std::vector<std::string> log;
    system.loop().post([&] { log.push_back("main-loop post"); });
    group.enter();
    reader->async([&] {
        log.push_back("read");
        // A block that waits for another queue, while its own later block waits its turn.
        reader->async([&] { log.push_back("reader later"); });
        DispatchSemaphore answered;
        other->async([&] {
            log.push_back("other");
            answered.signal();
        });
        EXPECT_TRUE(answered.wait(10s));
        group.leave();
    });
    // The wait itself runs the queued blocks on this thread, and the nested semaphore wait does
    // the same for the other queue. It leaves main-loop posts alone, and "reader later" cannot
    // start while its serial queue is still inside the first block. Both remain for the pump
    // below.
    EXPECT_TRUE(group.wait(10s));
    EXPECT_EQ(log, (std::vector<std::string>{"read", "other"}));
    system.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"read", "other", "main-loop post", "reader later"}));

    // Nothing can make progress: the wait ends at its real deadline.
    group.enter();
    EXPECT_FALSE(group.wait(20ms));
    group.leave();
}

TEST(DispatchGroup, WaitReturnsWhenAnotherThreadLeavesAndTimesOutOtherwise) {
    DispatchGroup group;
    group.enter();
    auto start = std::chrono::steady_clock::now();
    // One enter without a leave, so the only way out is the timeout. The elapsed time is checked
    // too, to catch a wait that gives up early.
    EXPECT_FALSE(group.wait(20ms));
    EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 0.02);

    DispatchSemaphore entered;
    std::thread worker([&] {
        entered.wait(10s);
        group.leave();
    });
    // Lets the worker go on to leave the group, so the second wait can be ended by another thread.
    entered.signal();
    EXPECT_TRUE(group.wait(10s));
    worker.join();
}

TEST(DispatchGroup, NotifyFromThreadQueueWork) {
    auto queue = platform::makeThreadQueue("com.vistrel.test.group");
    DispatchGroup group;
    std::atomic<int> done{0};
    DispatchSemaphore notified;
    for (int i = 0; i < 10; ++i) {
        group.enter();
        queue->asyncAfter(platform::Seconds(0.001 * i), [&] {
            ++done;
            group.leave();
        });
    }
    std::atomic<int> seenAtNotify{-1};
    // Registered after all ten enters, so the group cannot look empty before every block has left.
    // If registered inside the loop, it could fire in a gap between two blocks and see a smaller
    // count.
    group.notify(queue, [&] {
        seenAtNotify = done.load();
        notified.signal();
    });
    ASSERT_TRUE(notified.wait(10s));
    EXPECT_EQ(seenAtNotify.load(), 10);
}

TEST(DispatchSemaphore, CountsSignalsAndTimesOut) {
    // Starts with one permit: the first wait takes it and the next two time out. Timed-out waits
    // must not leave a debt behind, so the two signals below satisfy exactly two waits, and the
    // last wait depends on the worker's signal.
    DispatchSemaphore semaphore(1);
    EXPECT_TRUE(semaphore.wait(0s));
    EXPECT_FALSE(semaphore.wait(0s));
    EXPECT_FALSE(semaphore.wait(10ms));
    semaphore.signal();
    semaphore.signal();
    EXPECT_TRUE(semaphore.wait(0s));
    EXPECT_TRUE(semaphore.wait(platform::kWaitForever));
    std::thread worker([&] { semaphore.signal(); });
    EXPECT_TRUE(semaphore.wait(platform::kWaitForever));
    worker.join();
}

}  // namespace
