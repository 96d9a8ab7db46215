/*
 * Guards a one-way stop flag with a mutex, so one thread can set what another polls.
 */
#include "Vistrel/wallpaper/WallpaperCancellation.h"

namespace vistrel {

void WallpaperCancellation::stop() {
    std::lock_guard<std::mutex> guard(lock_);
    stopped_ = true;
}

bool WallpaperCancellation::stopped() const {
    std::lock_guard<std::mutex> guard(lock_);
    return stopped_;
}

}  // namespace vistrel
