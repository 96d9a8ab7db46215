#pragma once
// Clocks. Host time, system uptime and the wall clock are separate readings
// and are never mixed in one comparison; the typed readings (Duration.h) make
// a mix a compile error.
#include "platform/core/Duration.h"

namespace platform {

// Seconds between 1 January 1970 and 1 January 2001 (the reference date).
inline constexpr double kReferenceDateOffset = 978307200.0;

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic host time in seconds (CLOCK_MONOTONIC); shared by every process
    // on the machine, so two processes can compare readings.
    virtual double hostTime() const = 0;
    // Seconds since boot including sleep (CLOCK_BOOTTIME).
    virtual double systemUptime() const = 0;
    // Wall clock, seconds since 1 January 1970 UTC.
    virtual double now() const = 0;
    // Wall clock, seconds since 1 January 2001 UTC.
    double referenceDateNow() const { return now() - kReferenceDateOffset; }

    // The same readings typed by clock.
    HostTime hostReading() const { return HostTime(Seconds(hostTime())); }
    Uptime uptimeReading() const { return Uptime(Seconds(systemUptime())); }
    WallTime wallReading() const { return WallTime(Seconds(now())); }
};

// The production clock.
class SystemClock final : public Clock {
public:
    double hostTime() const override;
    double systemUptime() const override;
    double now() const override;
    static SystemClock& shared();
};

}  // namespace platform
