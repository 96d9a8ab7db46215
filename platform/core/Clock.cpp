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

HostTime SystemClock::hostReading() const { return HostTime(Seconds(read(CLOCK_MONOTONIC))); }
Uptime SystemClock::uptimeReading() const { return Uptime(Seconds(read(CLOCK_BOOTTIME))); }
double SystemClock::now() const { return read(CLOCK_REALTIME); }

SystemClock& SystemClock::shared() {
    // Never destroyed: threads still running at exit (a GPU queue's worker)
    // read it after static destruction.
    static SystemClock* const clock = new SystemClock();
    return *clock;
}

}  // namespace platform
