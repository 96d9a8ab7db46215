#pragma once
// The pace of a progress notice's bar: a task of a kind on a set of displays
// is expected to take a learned duration, and the bar eases towards a cap
// that grows with time and with the driver's real progress.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Duration.h"

namespace vistrel {

struct DisplayInfo;

inline constexpr const char* kSetupPacingDurationsKey = "setupPacingDurations";

struct SetupProgressPacer {
    platform::HostTime began{};                  // media time the task began
    platform::Seconds estimatedDuration{6};      // 6 ... 120 s
    platform::HostTime previousTime{};           // media time of the previous tick
    double value = 0;                            // the paced fraction

    // One tick at media time `m`: the value grows by at most
    // 1.6 x min(m - previousTime, 0.15) / T towards the cap, never falls and
    // never passes 0.985. Returns the new value.
    double tick(platform::HostTime m, double targetProgress);
};

// "<kind>:" and the displays' rounded megapixels (raster size, else pixel
// size) as decimal texts sorted as text, joined by ",".
std::string pacingKey(const std::string& kind, const std::vector<DisplayInfo>& displays);
// The duration before anything is learned: 2 per display + 6 + 8 per
// external display + min(0.45 x megapixels, 12), within 10 ... 90; for every
// kind but "setup" max(0.6 x that, 8).
// `builtIn` tells the built-in displays (by display identifier).
platform::Seconds defaultPacingDuration(const std::string& kind, const std::vector<DisplayInfo>& displays,
                                        const std::function<bool(std::uint32_t)>& builtIn);
// The learned value after a task that took `took`: none when it lies
// outside 4 ... 120 s; else 0.7 x old + 0.3 x took within 6 ... 120 s, or
// max(took, 6 s) without an old value.
std::optional<platform::Seconds> learnedPacingDuration(std::optional<platform::Seconds> stored, platform::Seconds took);

// The countdown line: "Waiting for desktop overview", "Taking longer than
// estimated", or "Ready in approx. ..." for the remaining seconds (rounded
// up, within 1 ... 900). Digits only, so the user's locale never enters it.
std::string countdownLine(platform::Seconds remaining, bool overviewWait, bool overrun);

// `value` with `digits` fraction digits and a full stop, whatever the
// process's locale ("%.2f" in the C locale).
std::string fixedDecimal(double value, int digits);

}  // namespace vistrel
