#pragma once
// The restoration clock: media (host) time with the desktop-overview pauses
// left out, so time the user spends in Mission Control does not count
// against the estimate. Its readings are a clock of their own: they neither
// compare with nor subtract from host time.
#include <optional>

#include "platform/core/Duration.h"

namespace vistrel {

struct RestorationClockTag {
    using duration = platform::Seconds;
    using rep = double;
    using period = std::ratio<1>;
    static constexpr bool is_steady = true;
};
using RestorationTime = std::chrono::time_point<RestorationClockTag, platform::Seconds>;

struct RestorationEstimateClock {
    std::optional<platform::HostTime> pauseBegan;  // when the running pause began
    platform::Seconds paused{};                     // total of finished pauses

    // Starts a pause at `t` unless one runs.
    void pause(platform::HostTime t);
    // Ends a running pause at `t`; nothing when none runs.
    void resume(platform::HostTime t);
    platform::Seconds excluded(platform::HostTime t) const;
    // The restoration clock's reading at media time `t`.
    RestorationTime time(platform::HostTime t) const { return RestorationTime(t.time_since_epoch() - excluded(t)); }
    void reset() { *this = RestorationEstimateClock{}; }

    bool operator==(const RestorationEstimateClock&) const = default;
};

}  // namespace vistrel
