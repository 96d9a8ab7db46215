#include "platform/core/Clock.h"

#include <time.h>

namespace platform {

namespace {
double read(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
}  // namespace

double SystemClock::hostTime() const { return read(CLOCK_MONOTONIC); }
double SystemClock::systemUptime() const { return read(CLOCK_BOOTTIME); }
double SystemClock::now() const { return read(CLOCK_REALTIME); }

SystemClock& SystemClock::shared() {
    static SystemClock clock;
    return clock;
}

}  // namespace platform
