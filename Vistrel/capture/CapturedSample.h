#pragma once
// One sample as the renderer reads it from the capture stream: the picture
// and the values of its first attachment dictionary, each absent when the
// stream did not give it. Immutable once made; shared across queues.
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/display/DisplayTypes.h"

namespace platform::gpu {
class PixelBuffer;
}

namespace vistrel {

// The stream's frame statuses.
enum class SampleFrameStatus : std::int64_t { complete = 0, idle = 1, blank = 2, suspended = 3, started = 4, stopped = 5 };

struct CapturedSample {
    bool valid = true;
    std::shared_ptr<platform::gpu::PixelBuffer> image;
    std::optional<std::int64_t> frameStatus;
    std::optional<std::uint64_t> displayTime;  // host-clock ticks (nanoseconds)
    std::optional<platform::Rect> screenRect;  // points
};
using SampleRef = std::shared_ptr<const CapturedSample>;

// The host clock's timebase: ticks x numer / denom / 10^9 are seconds.
struct MachClock {
    std::uint32_t numer = 1;
    std::uint32_t denom = 1;
    double seconds(std::uint64_t ticks) const { return double(ticks) * numer / denom / 1e9; }
    std::uint64_t ticks(double seconds) const { return static_cast<std::uint64_t>(seconds * 1e9 * denom / numer); }
};

// The attachment values, as the intake reads them.
inline std::optional<std::int64_t> sampleFrameStatus(const CapturedSample& sample) { return sample.frameStatus; }
inline std::optional<std::uint64_t> sampleDisplayTime(const CapturedSample& sample) { return sample.displayTime; }

}  // namespace vistrel
