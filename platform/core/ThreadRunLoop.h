#pragma once
// The run loop of a thread of the program's own (the Mac's CFRunLoop of a
// thread that is not the main one): blocks handed to it from any thread run
// on that thread, in order, while it runs its loop. An event tap's source is
// scheduled on such a loop so its callback runs there.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

class ThreadRunLoop {
public:
    using Block = std::function<void()>;

    // The calling thread's loop, made on first use; it lives as long as the
    // thread or the last reference, whichever is later.
    static std::shared_ptr<ThreadRunLoop> current();

    // Any thread: runs the block on the loop's thread during run(), after the
    // blocks handed in before it. Blocks left when the loop ends are dropped.
    void perform(Block block);
    // The loop's thread: runs blocks until stop(); returns at once when
    // stopped before.
    void run();
    // Any thread: run() returns after the block it is running now.
    void stop();
    // Whether the caller is the loop's thread.
    bool isCurrent() const { return std::this_thread::get_id() == thread_; }

    ThreadRunLoop();  // use current()

private:
    std::thread::id thread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Block> blocks_;
    bool stopped_ = false;
};

// Names the calling thread: the whole name for currentThreadName(), the first
// 15 characters for the kernel (all it keeps).
void setCurrentThreadName(const std::string& name);
// The name given by setCurrentThreadName on this thread; empty when none.
const std::string& currentThreadName();

}  // namespace platform
