#pragma once
// Test implementations of the platform core: a virtual clock, a manual run
// loop that also runs every dispatch queue of the test System on the test's
// own thread, and a System over temporary folders.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Dispatch.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"

namespace platform::testing {

// Time moves only when the test says so. Host time, uptime and the wall
// clock move together, except across sleep().
class VirtualClock final : public Clock {
public:
    explicit VirtualClock(double start = 1000.0, double wallStart = 1'800'000'000.0)
        : host_(Seconds(start)), wallOffset_(wallStart - start) {}
    HostTime hostReading() const override;
    Uptime uptimeReading() const override;
    double now() const override;
    void set(HostTime time);
    // Moves time on by `length` in one step; any thread (work on a pool can
    // stand for time spent).
    void step(Seconds length);
    void setWallClock(WallTime time);
    // The machine sleeps for `length`: uptime and the wall clock move on,
    // host time does not (as CLOCK_BOOTTIME and CLOCK_MONOTONIC do). No timer fires.
    void sleep(Seconds length);

private:
    mutable std::mutex mutex_;
    HostTime host_;
    Seconds wallOffset_;  // wall clock minus host time
    Seconds slept_{};
};

// Runs posted blocks and timers only from runUntilIdle(), advance() and
// waitFor(). Timers fire in time order (ties in scheduling order). Blocks may
// be posted from any thread. While a DispatchGroup or DispatchSemaphore waits
// on the loop's thread, due work of the test queues (not the loop's own
// posts) keeps running, as it would on the queues' threads in production.
class ManualRunLoop final : public RunLoop {
public:
    explicit ManualRunLoop(VirtualClock& clock);
    ~ManualRunLoop() override;

    void post(Block block) override;
    std::shared_ptr<Timer> scheduleOnce(Seconds delay, Block block, Seconds tolerance = {}) override;
    std::shared_ptr<Timer> scheduleRepeating(Seconds interval, Block block, Seconds tolerance = {}) override;
    // Watches are looked at (poll without waiting) on every pass of the loop.
    std::shared_ptr<Timer> watchReadableOnce(int fd, Block block) override;
    bool isMainThread() const override;
    void runFor(Seconds length) override { advance(length); }
    int run() override;  // runs until idle; returns the stop code
    void stop(int exitCode = 0) override;
    // Whether stop() was called, and with which code (0 before).
    bool stopRequested() const { return stopRequested_; }
    int exitCode() const { return exitCode_; }

    // Runs posted blocks and timers that are already due, until nothing is left.
    // Returns the number of blocks run.
    std::size_t runUntilIdle();
    // Moves the clock forward by `length`, firing every timer that falls due, in order.
    void advance(Seconds length);
    // Runs work as it arrives (also from other threads) until `done` holds or
    // `realTimeout` of real time passes; the clock does not move. Returns done().
    bool waitFor(const std::function<bool()>& done, Seconds realTimeout = Seconds(10));
    // Timers not yet fired or cancelled.
    std::size_t pendingTimers() const;
    // Host time of the next pending timer, if any.
    std::optional<HostTime> nextTimerTime() const;

    VirtualClock& clock() { return clock_; }

    // Used by the test dispatch queues: a block run in order with other work.
    void postLabelled(const std::string& label, Block block);
    // A timer whose block runs under `label`; repeats every `interval` when
    // interval > 0.
    std::shared_ptr<Timer> scheduleLabelled(const std::string& label, Seconds delay, Block block,
                                            Seconds interval = {});
    // Runs, on the loop's thread and at once, the posted blocks of `label`
    // that are waiting, then `block` (a test queue's sync()).
    void runLabelledNow(const std::string& label, Block block);
    // Label of the queue whose block runs now (empty on the loop itself).
    const std::string& currentLabel() const { return currentLabel_; }
    // What the test queues post through: the loop until it begins to go, then
    // null. A queue holds the mutex across its call into the loop, so the loop
    // cannot go in between (a GPU completion posting as the System ends).
    struct Link {
        std::mutex mutex;
        ManualRunLoop* loop = nullptr;
    };
    std::shared_ptr<Link> link() const { return link_; }

private:
    struct TimerEntry;
    class TimerImpl;
    struct WatchEntry;
    bool fireOneReadyWatch();
    // queueWorkOnly: only blocks of test queues whose label is not running
    // now (what a wait on this thread may run, see setThreadWaitPump).
    bool runOnePosted(bool queueWorkOnly);
    bool fireOneDueTimer(HostTime until, bool queueWorkOnly);
    bool eligible(const std::string& label, bool queueWorkOnly) const;
    bool isActive(const std::string& label) const;
    void runUnderLabel(const std::string& label, const Block& block);
    bool pumpQueueWork();
    std::shared_ptr<Timer> addTimer(const std::string& label, Seconds delay, Seconds interval, Block block);
    bool hasDueTimerLocked() const;
    void purgeCancelledLocked(std::vector<std::shared_ptr<TimerEntry>>& released);

    VirtualClock& clock_;
    std::thread::id thread_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::pair<std::string, Block>> posted_;
    std::multimap<std::pair<HostTime, std::uint64_t>, std::shared_ptr<TimerEntry>> timers_;
    std::uint64_t sequence_ = 0;
    std::vector<std::shared_ptr<WatchEntry>> watches_;
    std::string currentLabel_;
    std::vector<std::string> activeLabels_;  // queues whose blocks run now, outermost first
    std::pair<WaitPump, void*> previousPump_{nullptr, nullptr};
    std::atomic<int> exitCode_{0};
    std::atomic<bool> stopRequested_{false};
    std::shared_ptr<Link> link_ = std::make_shared<Link>();
};

// A System for unit tests: virtual clock, manual run loop (which also runs
// every queue made by makeQueue), and Paths under a fresh temporary folder
// that is removed on destruction. Also becomes System::current() while alive.
class TestSystem final : public System {
public:
    TestSystem();
    ~TestSystem() override;

    std::shared_ptr<DispatchQueue> makeQueue(const std::string& label) override;

    ManualRunLoop& loop() { return static_cast<ManualRunLoop&>(mainRunLoop()); }
    VirtualClock& virtualClock() { return *virtualClock_; }
    const std::string& root() const { return root_; }

    void advance(Seconds length) { loop().advance(length); }
    std::size_t runUntilIdle() { return loop().runUntilIdle(); }

private:
    VirtualClock* virtualClock_ = nullptr;
    std::string root_;
    System* previous_ = nullptr;  // System::current() before this one
};

// A System whose queues run on threads, as the app's do, over a manual loop
// and a virtual clock: for what happens when the System goes while work is
// still out on a queue's thread (a Quit under load). Becomes
// System::current() while alive; no temporary folders.
class ThreadedTestSystem final : public System {
public:
    ThreadedTestSystem();
    ~ThreadedTestSystem() override;
    std::shared_ptr<DispatchQueue> makeQueue(const std::string& label) override;
    ManualRunLoop& loop() { return static_cast<ManualRunLoop&>(mainRunLoop()); }

protected:
    std::shared_ptr<DispatchQueue> makeGlobalQueue(const std::string& label) override;
};

// Clock readings at `seconds`, for the cases that hand a time in.
inline Uptime uptimeAt(double seconds) { return Uptime(Seconds(seconds)); }
inline HostTime hostTimeAt(double seconds) { return HostTime(Seconds(seconds)); }
inline WallTime wallTimeAt(double seconds) { return WallTime(Seconds(seconds)); }

}  // namespace platform::testing
