#include "Vistrel/restoration/RestorationEstimateClock.h"

#include <algorithm>

namespace vistrel {

void RestorationEstimateClock::pause(double t) {
    if (!pauseBegan) pauseBegan = t;
}

void RestorationEstimateClock::resume(double t) {
    if (!pauseBegan) return;
    pausedSeconds += std::max(t - *pauseBegan, 0.0);
    pauseBegan.reset();
}

double RestorationEstimateClock::excludedSeconds(double t) const {
    return pausedSeconds + (pauseBegan ? std::max(t - *pauseBegan, 0.0) : 0.0);
}

}  // namespace vistrel
