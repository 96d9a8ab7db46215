#pragma once
// What the renderer keeps of the capture stream's samples: each delivered
// sample is shared between the queues (its pixel buffer returns to the
// stream's pool once every copy is dropped), and the host clock's timebase
// that turns display times into seconds.
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

#include "platform/capture/ScreenCapture.h"
#include "platform/core/Duration.h"

namespace vistrel {

using SampleRef = std::shared_ptr<const platform::capture::SampleBuffer>;

// Before and after every reading of the host clock: "never" and "not yet".
inline constexpr platform::HostTime kHostDistantPast{platform::Seconds(-std::numeric_limits<double>::infinity())};
inline constexpr platform::HostTime kHostDistantFuture{platform::Seconds(std::numeric_limits<double>::infinity())};

// A sample is drawn when its frame is complete or started, or carries no status.
inline bool isDrawableStatus(const std::optional<std::int64_t>& status) {
    return !status || *status == static_cast<std::int64_t>(platform::capture::FrameStatus::complete) ||
           *status == static_cast<std::int64_t>(platform::capture::FrameStatus::started);
}

// The host clock's timebase: ticks x numer / denom / 10^9 are seconds.
struct MachClock {
    std::uint32_t numer = 1;
    std::uint32_t denom = 1;
    platform::HostTime time(std::uint64_t ticks) const { return platform::HostTime(platform::Seconds(double(ticks) * numer / denom / 1e9)); }
    std::uint64_t ticks(platform::HostTime time) const {
        return static_cast<std::uint64_t>(platform::secondsOf(time) * 1e9 * denom / numer);
    }
};

}  // namespace vistrel
