#pragma once
// The main run loop: work posted to the main thread, and timers.
//
// Timers fire on the main thread, also while a modal loop (dialog, menu
// tracking) runs. Every method may be called from any thread.
#include <functional>
#include <memory>

#include "platform/core/Duration.h"

namespace platform {

class RunLoopPoster;

class Timer {
public:
    virtual ~Timer() = default;
    // Stops the timer; a cancelled timer never fires again. Any thread.
    virtual void cancel() = 0;
    virtual bool isValid() const = 0;
};

class RunLoop {
public:
    using Block = std::function<void()>;
    virtual ~RunLoop() = default;

    // Runs the block on the main thread on a later pass of the loop, in post order.
    virtual void post(Block block) = 0;

    // A timer that fires once after `delay` (negative or NaN fires on the
    // next pass). `tolerance` lets the loop coalesce wake-ups.
    virtual std::shared_ptr<Timer> scheduleOnce(Seconds delay, Block block, Seconds tolerance = {}) = 0;

    // A timer that fires every `interval` (first after one interval) until
    // cancelled.
    virtual std::shared_ptr<Timer> scheduleRepeating(Seconds interval, Block block, Seconds tolerance = {}) = 0;

    // Main thread: runs the block once on the main thread as soon as `fd` is
    // readable or hung up (at once if it already is); cancel() stops the
    // watch, which never fires after it. The caller keeps `fd` open while
    // the watch is valid. Null when this loop cannot watch descriptors.
    virtual std::shared_ptr<Timer> watchReadableOnce(int fd, Block block) {
        (void)fd;
        (void)block;
        return nullptr;
    }

    // True on the thread that runs this loop.
    virtual bool isMainThread() const = 0;

    // Main thread: runs the loop, nested inside the current work, for
    // `length` (0: one pass); posted blocks and timers run meanwhile. The
    // manual test loop advances its clock by `length` instead of waiting.
    virtual void runFor(Seconds length) = 0;

    // Runs the loop until stop(); production only (tests drive their loop by hand).
    virtual int run() = 0;
    virtual void stop(int exitCode = 0) = 0;

    // For a thread that may outlive this loop (a child's reader, a worker):
    // the handle's post() drops its block once the loop has begun to go.
    std::shared_ptr<RunLoopPoster> poster() const { return poster_; }

protected:
    RunLoop();
    // Every concrete loop calls this first in its destructor, so that no
    // thread posts into a loop whose members are already gone. Main thread.
    void retirePoster();

private:
    std::shared_ptr<RunLoopPoster> poster_;
};

// Posts to a loop unless it has ended. Any thread.
class RunLoopPoster {
public:
    // False when the loop had ended and the block was dropped. A block
    // dropped here is destroyed on the calling thread.
    bool post(RunLoop::Block block);

private:
    friend class RunLoop;
    struct Link;
    explicit RunLoopPoster(RunLoop* loop);
    std::shared_ptr<Link> link_;
};

// Debug-build check that the caller is on the main thread.
void assertMainThread(const RunLoop& loop);

// The production loop over Qt's event loop. A QCoreApplication (or
// QApplication) must exist; its thread is the main thread. Timers are QTimer
// objects on the main thread, so they also fire inside nested event loops
// (modal dialogs, menus). run() is QCoreApplication::exec().
std::unique_ptr<RunLoop> makeQtRunLoop();

// What a timer waits for a requested delay: a negative delay or NaN is 0.
inline Seconds clampedDelay(Seconds delay) { return delay > Seconds::zero() ? delay : Seconds::zero(); }
// Interval of a repeating timer: at least 0.1 ms, so a zero, negative or NaN
// interval cannot spin the loop.
inline Seconds clampedInterval(Seconds interval) {
    constexpr Seconds kShortest{1e-4};
    return interval > kShortest ? interval : kShortest;
}

}  // namespace platform
