/*
 * Spreads a loop's iterations over threads by a shared counter: parallelFor queues a job, wakes
 * the workers and runs iterations itself until the counter passes the count, then waits for those
 * still running elsewhere. Since the caller works too, a loop nested in an iteration can finish
 * even when every worker is busy. A job's counters are atomic, while the pool's mutex guards the
 * queue and the stop flag.
 */
#include "platform/gpu/WorkerPool.h"

#include <algorithm>
#include <atomic>
#include <sched.h>

#include "platform/gpu/WorkProgress.h"

namespace platform::gpu {

struct WorkerPool::Job {
    const std::function<void(std::size_t)>* body = nullptr;
    std::size_t count = 0;
    WorkProgress* progress = nullptr;  // the caller's, carried to the workers
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> done{0};
    std::mutex mutex;
    std::condition_variable finished;
};

namespace {

// The processors this process may run on (a CPU set or affinity mask limits
// them), not every processor the machine has: more runnable workers than that
// only take turns, and starve the main thread of its turns.
unsigned usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
        if (const int n = CPU_COUNT(&set); n > 0) return unsigned(n);
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

WorkerPool::WorkerPool(unsigned threads) {
    if (threads == 0) threads = usableProcessors();
    // Starts at 1 because the caller is a thread of the pool too.
    for (unsigned i = 1; i < threads; ++i) workers_.emplace_back([this] { workerLoop(); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : workers_) t.join();
}

bool WorkerPool::runOne(Job& job) {
    std::size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= job.count) return false;
    {
        WorkProgress::Scope scope(job.progress);
        (*job.body)(i);
    }
    // Reported before the iteration counts as done, so parallelFor cannot return ahead of it.
    if (job.progress) job.progress->advanced();
    if (job.done.fetch_add(1, std::memory_order_acq_rel) + 1 == job.count) {
        // The lock keeps this wake-up from falling between the caller's check of done and its
        // sleep.
        std::lock_guard<std::mutex> lock(job.mutex);
        job.finished.notify_all();
    }
    return true;
}

void WorkerPool::workerLoop() {
    for (;;) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (stopping_) return;
            // A job stays at the front while indices remain, so several workers can join it; one
            // that finds it used up removes it.
            job = jobs_.front();
            if (job->next.load(std::memory_order_relaxed) >= job->count) {
                jobs_.pop_front();
                continue;
            }
        }
        while (runOne(*job)) {
        }
    }
}

void WorkerPool::parallelFor(std::size_t count, const std::function<void(std::size_t)>& body) {
    if (count == 0) return;
    if (workers_.empty() || count == 1) {
        for (std::size_t i = 0; i < count; ++i) {
            body(i);
            WorkProgress::report();
        }
        return;
    }
    auto job = std::make_shared<Job>();
    job->body = &body;
    job->count = count;
    job->progress = WorkProgress::current();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(job);
    }
    wake_.notify_all();
    while (runOne(*job)) {
    }
    {
        std::unique_lock<std::mutex> lock(job->mutex);
        job->finished.wait(lock, [&] { return job->done.load(std::memory_order_acquire) == job->count; });
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // A worker may have removed the job already; then this erases nothing.
    jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), job), jobs_.end());
}

}  // namespace platform::gpu
