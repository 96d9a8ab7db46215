#pragma once
// The stop flag handed from the code that starts a piece of wallpaper work
// to the queue that does it. Shared by reference (std::shared_ptr); a new
// piece of work always gets a new token, a stopped one is only dropped.
// Any thread: every read and write holds the lock.
#include <mutex>

namespace vistrel {

class WallpaperCancellation {
public:
    void stop();
    bool stopped() const;

private:
    mutable std::mutex lock_;
    bool stopped_ = false;  // never reset
};

}  // namespace vistrel
