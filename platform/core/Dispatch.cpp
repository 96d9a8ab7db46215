#include "platform/core/Dispatch.h"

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

SteadyClock::duration toDuration(double seconds) {
    // Capped so that an infinite or absurd wait cannot overflow the clock.
    return std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(std::min(seconds, 1e9)));
}

// Negative waits forever; zero or NaN only tests.
template <typename Predicate>
bool waitWithTimeout(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, double timeout,
                     Predicate predicate) {
    if (timeout < 0) {
        cv.wait(lock, predicate);
        return true;
    }
    if (!(timeout > 0)) return predicate();
    return cv.wait_until(lock, SteadyClock::now() + toDuration(timeout), predicate);
}

// A serial queue on its own thread. Blocks wait in one heap ordered by due
// time on the monotonic clock, ties in submission order, so async() keeps
// FIFO order and asyncAfter() blocks run when due, interleaved correctly.
class ThreadQueue final : public DispatchQueue {
public:
    explicit ThreadQueue(std::string label) : core_(std::make_shared<Core>()) {
        core_->label = std::move(label);
        thread_ = std::thread([core = core_] { run(*core); });
        // The kernel keeps at most 15 characters of a thread's name.
        pthread_setname_np(thread_.native_handle(), core_->label.substr(0, 15).c_str());
    }

    // Work already due when the queue goes away still runs; work scheduled
    // for later is dropped. Joins the thread unless called on it.
    ~ThreadQueue() override {
        {
            std::lock_guard<std::mutex> lock(core_->mutex);
            core_->closing = true;
            core_->closeTime = SteadyClock::now();
        }
        core_->wake.notify_all();
        if (std::this_thread::get_id() == thread_.get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }

    const std::string& label() const override { return core_->label; }

    void async(Block block) override { enqueue(SteadyClock::now(), std::move(block)); }

    void asyncAfter(double delay, Block block) override {
        enqueue(SteadyClock::now() + toDuration(clampedDelay(delay)), std::move(block));
    }

    bool isCurrent() const override { return std::this_thread::get_id() == thread_.get_id(); }

private:
    struct Core {
        std::string label;
        std::mutex mutex;
        std::condition_variable wake;
        std::multimap<std::pair<SteadyClock::time_point, std::uint64_t>, Block> pending;
        std::uint64_t sequence = 0;
        bool closing = false;
        SteadyClock::time_point closeTime;
    };

    void enqueue(SteadyClock::time_point due, Block block) {
        if (!block) return;
        // Notified under the lock and through the core: once the block is in,
        // it may run and release the last reference to this queue.
        Core& core = *core_;
        std::lock_guard<std::mutex> lock(core.mutex);
        core.pending.emplace(std::make_pair(due, core.sequence++), std::move(block));
        core.wake.notify_one();
    }

    static void run(Core& core) {
        std::unique_lock<std::mutex> lock(core.mutex);
        while (true) {
            if (core.pending.empty()) {
                if (core.closing) break;
                core.wake.wait(lock);
                continue;
            }
            auto first = core.pending.begin();
            auto due = first->first.first;
            if (core.closing && due > core.closeTime) break;
            if (due > SteadyClock::now()) {
                core.wake.wait_until(lock, due);
                continue;
            }
            Block block = std::move(first->second);
            core.pending.erase(first);
            lock.unlock();
            block();
            block = nullptr;  // captures are released outside the lock
            lock.lock();
        }
        auto dropped = std::move(core.pending);
        core.pending.clear();
        lock.unlock();
    }

    std::shared_ptr<Core> core_;
    std::thread thread_;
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

bool DispatchGroup::wait(double timeout) {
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

bool DispatchSemaphore::wait(double timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!waitWithTimeout(cv_, lock, timeout, [this] { return value_ > 0; })) return false;
    --value_;
    return true;
}

std::shared_ptr<DispatchQueue> makeThreadQueue(std::string label) {
    return std::make_shared<ThreadQueue>(std::move(label));
}

}  // namespace platform
