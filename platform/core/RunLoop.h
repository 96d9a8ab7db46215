#pragma once
// The main run loop: work posted to the main thread, and timers.
//
// Timers fire on the main thread, also while a modal loop (dialog, menu
// tracking) runs. Every method may be called from any thread.
#include <functional>
#include <memory>

namespace platform {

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

    // A timer that fires once after `delay` seconds (negative or NaN fires on
    // the next pass). `tolerance` lets the loop coalesce wake-ups.
    virtual std::shared_ptr<Timer> scheduleOnce(double delay, Block block, double tolerance = 0) = 0;

    // A timer that fires every `interval` seconds (first after one interval)
    // until cancelled.
    virtual std::shared_ptr<Timer> scheduleRepeating(double interval, Block block, double tolerance = 0) = 0;

    // True on the thread that runs this loop.
    virtual bool isMainThread() const = 0;

    // Runs the loop until stop(); production only (tests drive their loop by hand).
    virtual int run() = 0;
    virtual void stop(int exitCode = 0) = 0;
};

// Debug-build check that the caller is on the main thread.
void assertMainThread(const RunLoop& loop);

}  // namespace platform
