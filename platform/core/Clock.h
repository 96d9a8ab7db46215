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
    // Monotonic host time (CLOCK_MONOTONIC); shared by every process on the
    // machine, so two processes can compare readings.
    virtual HostTime hostReading() const = 0;
    // Time since boot including sleep (CLOCK_BOOTTIME).
    virtual Uptime uptimeReading() const = 0;
    // Wall clock, seconds since 1 January 1970 UTC.
    virtual double now() const = 0;
    // Wall clock, seconds since 1 January 2001 UTC.
    double referenceDateNow() const { return now() - kReferenceDateOffset; }
    WallTime wallReading() const { return WallTime(Seconds(now())); }
};

// The production clock.
class SystemClock final : public Clock {
public:
    HostTime hostReading() const override;
    Uptime uptimeReading() const override;
    double now() const override;
    static SystemClock& shared();
};

}  // namespace platform
