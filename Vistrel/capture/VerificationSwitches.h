#pragma once
// The verification switches that make one renderer of the process freeze its
// picture once, and the lock around every one-shot verification fault. The
// deadlines are computed once per process, at their first use; any thread.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Duration.h"

namespace platform {
class Clock;
}

namespace vistrel {

inline constexpr std::string_view kVerifyStalledPresentationSwitch = "--verify-stalled-presentation-after=";
inline constexpr std::string_view kVerifyFrozenFrameSwitch = "--verify-frozen-frame-after=";
inline constexpr std::string_view kVerifyWrongDisplayRouteOnceSwitch = "--verify-wrong-display-route-once";

// The delay of the first argument that begins with `switchText`: the last
// "="-separated piece as a number, at least 5 seconds; none without such an
// argument or when the piece is not a number.
std::optional<platform::Seconds> verificationDelay(const std::vector<std::string>& arguments, std::string_view switchText);

// Host-clock deadlines of the two switches for this process's arguments,
// each fixed at its first use (now + delay on `clock`).
std::optional<platform::HostTime> stalledPresentationDeadline(const platform::Clock& clock);
std::optional<platform::HostTime> frozenFrameDeadline(const platform::Clock& clock);

// Guards the once-flags of the three verification faults and their log lines.
std::mutex& verificationLock();

// The once-flags, read and set under verificationLock().
struct VerificationFaults {
    bool frozenFrame = false;
    bool stalledPresentation = false;
    bool wrongDisplayRoute = false;
};
VerificationFaults& verificationFaults();

// The capture watchdog's one wrong-display route failure: true once per
// process, and only when the process was started with
// kVerifyWrongDisplayRouteOnceSwitch as a whole argument (read once); the
// true answer logs the injection line. The once-flag and the line are taken
// under verificationLock(). Any thread.
bool takeWrongDisplayRouteInjection();
// As if the process had (or had not) been started with the switch; re-arms
// the once-flag.
void setVerifyWrongDisplayRouteOnceForTesting(bool on);

// Tests set the process's deadlines directly (none switches one off).
void setVerificationDeadlinesForTesting(std::optional<platform::HostTime> stalledPresentation,
                                        std::optional<platform::HostTime> frozenFrame);

}  // namespace vistrel
