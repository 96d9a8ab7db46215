#pragma once
// A gate a test holds work up at on another thread (a GPU command buffer, a
// queue's block): the work waits at the gate until the test opens it, and the
// test can wait until the work has got there. Waits are for events, never
// for a time. Any thread.
#include <condition_variable>
#include <mutex>

namespace platform::testing {

class Gate {
public:
    // The held thread: arrives, then waits until the gate is open.
    void pass() {
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
    }
    // The test: waits until a thread is at the gate (or has passed it).
    void waitForArrival() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return arrived_; });
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool arrived_ = false;
    bool open_ = false;
};

}  // namespace platform::testing
