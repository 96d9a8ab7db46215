#pragma once
// A fixed pool of worker threads that runs the iterations of a loop in
// parallel; the calling thread takes part, so a pool of one thread runs
// everything on the caller. Several loops may run at once from different
// threads; each call returns when all of its iterations are done.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::gpu {

class WorkerPool {
public:
    // threads = 0 uses every processor this process may run on.
    explicit WorkerPool(unsigned threads = 0);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Total threads that run iterations, the caller included.
    unsigned concurrency() const { return static_cast<unsigned>(workers_.size()) + 1; }

    // Runs body(i) for i = 0 ... count-1, in any order, and waits for all.
    // The caller's WorkProgress is current in every iteration and hears of
    // each one finished, before this returns.
    void parallelFor(std::size_t count, const std::function<void(std::size_t)>& body);

private:
    struct Job;
    void workerLoop();
    static bool runOne(Job& job);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Job>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace platform::gpu
