/*
 * Runs queued blocks on one chosen thread and keeps a name for each thread. perform() appends
 * under the mutex and wakes run(), which takes the blocks one at a time from the front. stop()
 * sets a flag that is never reset, so a stopped loop cannot be started again and ignores later
 * blocks.
 */
#include "platform/core/ThreadRunLoop.h"

#include <pthread.h>

namespace platform {

namespace {
thread_local std::shared_ptr<ThreadRunLoop> threadRunLoopOfThisThread;
thread_local std::string threadNameOfThisThread;
}  // namespace

// Records the constructing thread as the loop's thread, which is why current() builds it on the
// caller.
ThreadRunLoop::ThreadRunLoop() : thread_(std::this_thread::get_id()) {}

std::shared_ptr<ThreadRunLoop> ThreadRunLoop::current() {
    if (!threadRunLoopOfThisThread) threadRunLoopOfThisThread = std::make_shared<ThreadRunLoop>();
    return threadRunLoopOfThisThread;
}

void ThreadRunLoop::perform(Block block) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return;
        blocks_.push_back(std::move(block));
    }
    wake_.notify_all();
}

void ThreadRunLoop::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopped_) {
        if (blocks_.empty()) {
            wake_.wait(lock, [this] { return stopped_ || !blocks_.empty(); });
            continue;
        }
        Block block = std::move(blocks_.front());
        blocks_.pop_front();
        // Unlocked so that the block can call perform() or stop() on this same loop without
        // deadlocking.
        lock.unlock();
        block();
        block = nullptr;  // captures are released outside the lock
        lock.lock();
    }
    // The leftover blocks move to a local that dies after the unlock, so their captures are also
    // released outside the lock.
    auto dropped = std::move(blocks_);
    blocks_.clear();
    lock.unlock();
}

void ThreadRunLoop::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    wake_.notify_all();
}

void setCurrentThreadName(const std::string& name) {
    threadNameOfThisThread = name;
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

const std::string& currentThreadName() { return threadNameOfThisThread; }

}  // namespace platform
