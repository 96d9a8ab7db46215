#pragma once
// Dispatch queues, work items, groups and semaphores.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/Duration.h"

namespace platform {

class Timer;  // RunLoop.h

// A block that can be cancelled before it runs.
class DispatchWorkItem {
public:
    explicit DispatchWorkItem(std::function<void()> block) : block_(std::move(block)) {}
    void cancel() { cancelled_ = true; }
    bool isCancelled() const { return cancelled_; }
    // Runs the block unless cancelled.
    void perform() {
        if (!cancelled_ && block_) block_();
    }

private:
    std::function<void()> block_;
    std::atomic<bool> cancelled_{false};
};

// A queue of blocks. Queues made by System::makeQueue and makeThreadQueue are
// serial: blocks run one at a time, in order, on the queue's thread.
class DispatchQueue {
public:
    using Block = std::function<void()>;
    virtual ~DispatchQueue() = default;
    virtual const std::string& label() const = 0;
    virtual void async(Block block) = 0;
    void async(std::shared_ptr<DispatchWorkItem> item) {
        async([item] { item->perform(); });
    }
    // Runs the block after `delay` of host time.
    virtual void asyncAfter(Seconds delay, Block block) = 0;
    void asyncAfter(Seconds delay, std::shared_ptr<DispatchWorkItem> item) {
        asyncAfter(delay, [item] { item->perform(); });
    }
    // Runs the block on the queue and returns once it has run (after the
    // blocks queued before it, on a serial queue). Called from one of this
    // queue's own blocks it runs the block at once instead of deadlocking.
    virtual void sync(Block block) = 0;
    // A timer source on this queue: fires `delay` from now (0: at once),
    // then every `interval` until cancelled (interval <= 0 or NaN: fires once). Fire dates do not drift; missed ones are skipped.
    // `leeway` allows firing that much later. The block runs as work of this queue.
    virtual std::shared_ptr<Timer> scheduleTimer(Seconds delay, Seconds interval, Block block,
                                                 Seconds leeway = {}) = 0;
    // True while the calling thread is running one of this queue's blocks.
    virtual bool isCurrent() const = 0;
};

// A wait of DispatchGroup or DispatchSemaphore that has no time limit.
inline constexpr Seconds kWaitForever{-1};

// Counts outstanding work; notifies when the count returns to zero.
class DispatchGroup {
public:
    void enter();
    void leave();
    // Runs `block` on `queue` once the group is empty (at once if it is empty
    // now). Each notify runs once, on the queue; without a queue the block runs
    // on the thread that empties the group.
    void notify(std::shared_ptr<DispatchQueue> queue, std::function<void()> block);
    // Blocks the caller for at most `timeout` of real time (negative waits
    // forever); true when empty.
    bool wait(Seconds timeout);

private:
    std::mutex mutex_;
    std::condition_variable empty_;
    long count_ = 0;
    struct Waiter {
        std::shared_ptr<DispatchQueue> queue;
        std::function<void()> block;
    };
    std::vector<Waiter> waiters_;
};

class DispatchSemaphore {
public:
    explicit DispatchSemaphore(long value = 0) : value_(value) {}
    void signal();
    // True when acquired within `timeout` of real time (negative waits forever).
    bool wait(Seconds timeout = kWaitForever);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    long value_;
};

// Test support: a hook that DispatchGroup::wait and DispatchSemaphore::wait
// call on this thread while they wait, so work that a test loop runs on the
// same thread can finish what is awaited. The hook returns true when it ran
// something. Set per thread (the manual run loop sets it); returns the
// previous hook and context.
using WaitPump = bool (*)(void* context);
std::pair<WaitPump, void*> setThreadWaitPump(WaitPump pump, void* context);

// A production serial queue on its own thread, timed on the host clock.
// Releasing the last reference lets work that is already due finish, drops
// work scheduled for later, and joins the thread (unless released on it).
std::shared_ptr<DispatchQueue> makeThreadQueue(std::string label);

// A production concurrent queue (the global queue): blocks start in due order
// and may run at the same time on a pool of threads that grows while every
// thread is busy, so a block that waits (for a process, a pipe) does not hold
// back the others. Released like makeThreadQueue.
std::shared_ptr<DispatchQueue> makeConcurrentQueue(std::string label);

}  // namespace platform
