#pragma once
// Lengths of time and clock readings as types. A constant or parameter that is
// a length of time is a `Seconds`, so its unit is in its type; `.count()` gives
// the plain seconds that the run loop takes. A reading of one of the three
// clocks (Clock.h) is a `HostTime`, `Uptime` or `WallTime`: subtracting two of
// one kind gives `Seconds`, and readings of two clocks neither compare nor
// subtract, so a deadline on one clock cannot be checked against another.
#include <chrono>

namespace platform {

using Seconds = std::chrono::duration<double>;
using Milliseconds = std::chrono::duration<double, std::milli>;

// Tags for the three clocks; they only name an epoch and are never read.
struct HostClockTag {
    using duration = Seconds;
    using rep = double;
    using period = std::ratio<1>;
    static constexpr bool is_steady = true;
};
struct UptimeClockTag {
    using duration = Seconds;
    using rep = double;
    using period = std::ratio<1>;
    static constexpr bool is_steady = true;
};
struct WallClockTag {
    using duration = Seconds;
    using rep = double;
    using period = std::ratio<1>;
    static constexpr bool is_steady = false;
};

using HostTime = std::chrono::time_point<HostClockTag, Seconds>;  // CLOCK_MONOTONIC
using Uptime = std::chrono::time_point<UptimeClockTag, Seconds>;  // since boot, with sleep
using WallTime = std::chrono::time_point<WallClockTag, Seconds>;  // since 1 January 1970 UTC

// Plain seconds of a reading, for JSON, logs and the run loop.
template <class Tag>
constexpr double secondsOf(std::chrono::time_point<Tag, Seconds> reading) {
    return reading.time_since_epoch().count();
}

}  // namespace platform
