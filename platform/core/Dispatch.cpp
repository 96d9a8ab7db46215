#include "platform/core/Dispatch.h"
#include "platform/core/ThreadWaitPump.h"

#include <pthread.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <map>
#include <thread>
#include <utility>

#include "platform/core/RunLoop.h"

namespace platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

SteadyClock::duration toDuration(Seconds length) {
    // Capped so that an infinite or absurd wait cannot overflow the clock.
    return std::chrono::duration_cast<SteadyClock::duration>(std::min(length, Seconds(1e9)));
}

thread_local WaitPump threadPump = nullptr;
thread_local void* threadPumpContext = nullptr;

// Negative waits forever; zero or NaN only tests. With a pump on this thread
// the wait runs it (unlocked) until it has nothing to do, then sleeps in short
// slices so that work the pump can run is noticed.
template <typename Predicate>
bool waitWithTimeout(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Seconds limit,
                     Predicate predicate) {
    const double timeout = limit.count();
    if (!(timeout > 0) && !(timeout < 0)) return predicate();
    if (!threadPump) {
        if (timeout < 0) {
            cv.wait(lock, predicate);
            return true;
        }
        return cv.wait_until(lock, SteadyClock::now() + toDuration(limit), predicate);
    }
    const bool forever = timeout < 0;
    const auto deadline = forever ? SteadyClock::time_point::max() : SteadyClock::now() + toDuration(limit);
    WaitPump pump = threadPump;
    void* context = threadPumpContext;
    while (!predicate()) {
        lock.unlock();
        bool ran = pump(context);
        lock.lock();
        if (ran) continue;
        auto now = SteadyClock::now();
        if (now >= deadline) return predicate();
        auto slice = now + std::chrono::milliseconds(2);
        cv.wait_until(lock, std::min(deadline, slice), predicate);
    }
    return true;
}

// The queue's state, shared by its handle, its threads and its timers. Blocks
// wait in one heap ordered by due time on the monotonic clock, ties in
// submission order, so async() keeps FIFO order and asyncAfter() blocks run
// when due, interleaved correctly.
struct QueueCore {
    std::string label;
    bool concurrent = false;
    std::mutex mutex;
    std::condition_variable wake;
    std::multimap<std::pair<SteadyClock::time_point, std::uint64_t>, std::function<void()>> pending;
    std::uint64_t sequence = 0;
    bool closing = false;
    SteadyClock::time_point closeTime;
    std::size_t idle = 0;              // threads waiting for work
    std::vector<std::thread> threads;  // a serial queue has one
};

// A pool never grows beyond this; later blocks then wait for a free thread.
constexpr std::size_t kMaxPoolThreads = 64;

thread_local const QueueCore* currentQueue = nullptr;

void enqueue(QueueCore& core, SteadyClock::time_point due, std::function<void()> block) {
    if (!block) return;
    // Notified under the lock: once the block is in, it may run and release
    // the last reference to the queue.
    std::lock_guard<std::mutex> lock(core.mutex);
    core.pending.emplace(std::make_pair(due, core.sequence++), std::move(block));
    core.wake.notify_one();
}

void startThread(const std::shared_ptr<QueueCore>& core);

void work(const std::shared_ptr<QueueCore>& shared) {
    QueueCore& core = *shared;
    currentQueue = &core;
    std::unique_lock<std::mutex> lock(core.mutex);
    while (true) {
        if (core.pending.empty()) {
            if (core.closing) break;
            ++core.idle;
            core.wake.wait(lock);
            --core.idle;
            continue;
        }
        auto first = core.pending.begin();
        auto due = first->first.first;
        if (core.closing && due > core.closeTime) break;
        if (due > SteadyClock::now()) {
            ++core.idle;
            core.wake.wait_until(lock, due);
            --core.idle;
            continue;
        }
        std::function<void()> block = std::move(first->second);
        core.pending.erase(first);
        if (core.concurrent) {
            // Someone must keep watching the heap while this block runs.
            if (core.idle == 0 && !core.closing && core.threads.size() < kMaxPoolThreads) {
                startThread(shared);
            } else if (!core.pending.empty()) {
                core.wake.notify_one();
            }
        }
        lock.unlock();
        block();
        block = nullptr;  // captures are released outside the lock
        lock.lock();
    }
    // The last thread out drops the work scheduled for later.
    auto dropped = std::move(core.pending);
    core.pending.clear();
    core.wake.notify_all();
    lock.unlock();
}

// Called with the core's lock held (or before any thread runs).
void startThread(const std::shared_ptr<QueueCore>& core) {
    std::thread thread([core] { work(core); });
    // The kernel keeps at most 15 characters of a thread's name.
    pthread_setname_np(thread.native_handle(), core->label.substr(0, 15).c_str());
    core->threads.push_back(std::move(thread));
}

// A timer source on a queue. Each firing runs as one block of the queue and
// schedules the next one after it, so firings never overlap, even on a
// concurrent queue.
class QueueTimer final : public Timer, public std::enable_shared_from_this<QueueTimer> {
public:
    QueueTimer(std::weak_ptr<QueueCore> core, double interval, std::function<void()> block)
        : core_(std::move(core)),
          interval_(interval),
          block_(std::make_shared<std::function<void()>>(std::move(block))) {}

    void start(SteadyClock::time_point due) {
        if (auto core = core_.lock()) {
            nextDue_ = due;
            auto self = shared_from_this();
            enqueue(*core, due, [self] { self->fire(); });
        }
    }

    void cancel() override {
        cancelled_ = true;
        std::shared_ptr<std::function<void()>> released;
        std::lock_guard<std::mutex> lock(mutex_);
        released.swap(block_);
    }

    bool isValid() const override { return !cancelled_ && !fired_; }

private:
    void fire() {
        if (cancelled_) return;
        std::shared_ptr<std::function<void()>> block;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            block = interval_ > 0 ? block_ : std::move(block_);
        }
        if (interval_ <= 0) fired_ = true;
        if (block && *block) (*block)();
        if (interval_ <= 0 || cancelled_) return;
        // Keeps to the original schedule; fire dates that passed while the
        // block ran (or the queue was busy) are skipped.
        auto step = toDuration(Seconds(interval_));
        auto now = SteadyClock::now();
        auto next = nextDue_ + step;
        if (next <= now) next += step * ((now - next) / step + 1);
        start(next);
    }

    std::weak_ptr<QueueCore> core_;
    const double interval_;
    std::mutex mutex_;
    std::shared_ptr<std::function<void()>> block_;
    SteadyClock::time_point nextDue_;  // touched only by the firing block
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> fired_{false};
};

// A production queue: serial on one thread, or concurrent on a pool.
class ThreadQueue final : public DispatchQueue {
public:
    ThreadQueue(std::string label, bool concurrent) : core_(std::make_shared<QueueCore>()) {
        core_->label = std::move(label);
        core_->concurrent = concurrent;
        std::lock_guard<std::mutex> lock(core_->mutex);
        startThread(core_);
    }

    // Work already due when the queue goes away still runs; work scheduled
    // for later is dropped. Joins the threads unless called on one of them.
    ~ThreadQueue() override {
        std::unique_lock<std::mutex> lock(core_->mutex);
        core_->closing = true;
        core_->closeTime = SteadyClock::now();
        core_->wake.notify_all();
        bool onOwnThread = currentQueue == core_.get();
        while (!core_->threads.empty()) {
            std::thread thread = std::move(core_->threads.back());
            core_->threads.pop_back();
            lock.unlock();
            if (onOwnThread) {
                thread.detach();
            } else {
                thread.join();
            }
            lock.lock();
        }
    }

    const std::string& label() const override { return core_->label; }

    void async(Block block) override { enqueue(*core_, SteadyClock::now(), std::move(block)); }

    void asyncAfter(Seconds delay, Block block) override {
        enqueue(*core_, SteadyClock::now() + toDuration(clampedDelay(delay)), std::move(block));
    }

    void sync(Block block) override {
        if (!block) return;
        if (isCurrent()) {
            block();
            return;
        }
        DispatchSemaphore done;
        enqueue(*core_, SteadyClock::now(), [&] {
            block();
            done.signal();
        });
        done.wait(kWaitForever);
    }

    std::shared_ptr<Timer> scheduleTimer(Seconds delay, Seconds interval, Block block, Seconds) override {
        double every = interval > Seconds::zero() ? clampedInterval(interval).count() : 0.0;
        auto timer = std::make_shared<QueueTimer>(core_, every, std::move(block));
        timer->start(SteadyClock::now() + toDuration(clampedDelay(delay)));
        return timer;
    }

    bool isCurrent() const override { return currentQueue == core_.get(); }

private:
    std::shared_ptr<QueueCore> core_;
};

}  // namespace

void DispatchGroup::enter() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++count_;
}

void DispatchGroup::leave() {
    std::vector<Waiter> ready;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        assert(count_ > 0 && "unbalanced DispatchGroup::leave");
        if (count_ <= 0) return;
        if (--count_ == 0) {
            ready.swap(waiters_);
            empty_.notify_all();
        }
    }
    for (auto& waiter : ready) {
        if (waiter.queue) {
            waiter.queue->async(std::move(waiter.block));
        } else if (waiter.block) {
            waiter.block();
        }
    }
}

void DispatchGroup::notify(std::shared_ptr<DispatchQueue> queue, std::function<void()> block) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (count_ > 0) {
            waiters_.push_back({std::move(queue), std::move(block)});
            return;
        }
    }
    if (queue) {
        queue->async(std::move(block));
    } else if (block) {
        block();
    }
}

bool DispatchGroup::wait(Seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return waitWithTimeout(empty_, lock, timeout, [this] { return count_ == 0; });
}

void DispatchSemaphore::signal() {
    // Notified under the lock: the woken waiter may destroy the semaphore as
    // soon as it returns.
    std::lock_guard<std::mutex> lock(mutex_);
    ++value_;
    cv_.notify_one();
}

bool DispatchSemaphore::wait(Seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!waitWithTimeout(cv_, lock, timeout, [this] { return value_ > 0; })) return false;
    --value_;
    return true;
}

std::pair<WaitPump, void*> setThreadWaitPump(WaitPump pump, void* context) {
    std::pair<WaitPump, void*> previous{threadPump, threadPumpContext};
    threadPump = pump;
    threadPumpContext = context;
    return previous;
}

bool hasThreadWaitPump() { return threadPump != nullptr; }

bool runThreadWaitPump() { return threadPump && threadPump(threadPumpContext); }

std::shared_ptr<DispatchQueue> makeThreadQueue(std::string label) {
    return std::make_shared<ThreadQueue>(std::move(label), false);
}

std::shared_ptr<DispatchQueue> makeConcurrentQueue(std::string label) {
    return std::make_shared<ThreadQueue>(std::move(label), true);
}

}  // namespace platform
