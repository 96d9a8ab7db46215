#pragma once
// The restoration clock: media (host) time with the desktop-overview pauses
// left out, so time the user spends in Mission Control does not count
// against the estimate.

#include <optional>

namespace vistrel {

struct RestorationEstimateClock {
    std::optional<double> pauseBegan;  // media time when the running pause began
    double pausedSeconds = 0;  // total of finished pauses

    // Starts a pause at `t` unless one runs.
    void pause(double t);
    // Ends a running pause at `t`; nothing when none runs.
    void resume(double t);
    double excludedSeconds(double t) const;
    // The restoration clock's time at media time `t`.
    double time(double t) const { return t - excludedSeconds(t); }
    void reset() { *this = RestorationEstimateClock{}; }

    bool operator==(const RestorationEstimateClock&) const = default;
};

}  // namespace vistrel
