/*
 * Adds up finished pauses and, while a pause runs, counts the part of it up to the asked time.
 */
#include "Vistrel/restoration/RestorationEstimateClock.h"

#include <algorithm>

namespace vistrel {

void RestorationEstimateClock::pause(platform::HostTime t) {
    if (!pauseBegan) pauseBegan = t;
}

void RestorationEstimateClock::resume(platform::HostTime t) {
    if (!pauseBegan) return;
    // A time before the pause began counts as zero, so the total does not shrink.
    paused += std::max(t - *pauseBegan, platform::Seconds(0));
    pauseBegan.reset();
}

platform::Seconds RestorationEstimateClock::excluded(platform::HostTime t) const {
    return paused + (pauseBegan ? std::max(t - *pauseBegan, platform::Seconds(0)) : platform::Seconds(0));
}

}  // namespace vistrel
