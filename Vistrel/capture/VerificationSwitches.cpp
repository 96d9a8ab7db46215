/*
 * Turns the process's verification arguments into faults that capture code can ask for. Each of
 * the two deadlines sits behind its own once-flag and is fixed by the first caller; the
 * wrong-route switch is cached on first use, and its fault flag is taken under verificationLock().
 * The testing setters write over the same cached values, so later calls see them in place of the
 * arguments.
 */
#include "Vistrel/capture/VerificationSwitches.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "Vistrel/foundation/AppLog.h"
#include "platform/core/Clock.h"
#include "platform/core/ProcessIdentity.h"

namespace vistrel {
namespace {

struct Deadline {
    std::once_flag once;
    std::optional<platform::HostTime> value;
    bool overridden = false;
};

Deadline& stalled() {
    static Deadline d;
    return d;
}
Deadline& frozen() {
    static Deadline d;
    return d;
}

// A missing or unreadable switch is remembered as well: `value` then stays empty and the arguments
// are not searched again.
std::optional<platform::HostTime> deadline(Deadline& d, std::string_view switchText, const platform::Clock& clock) {
    std::call_once(d.once, [&] {
        if (d.overridden) return;
        if (auto delay = verificationDelay(platform::processArguments(), switchText)) d.value = clock.hostReading() + *delay;
    });
    return d.value;
}

}  // namespace

// A value of 12 after the "=" gives 12 seconds, and 2 is raised to 5. With nothing after the "=",
// the last piece is the switch name itself, which is no number, so there is no delay.
std::optional<platform::Seconds> verificationDelay(const std::vector<std::string>& arguments, std::string_view switchText) {
    auto it = std::find_if(arguments.begin(), arguments.end(),
                           [&](const std::string& a) { return std::string_view(a).substr(0, switchText.size()) == switchText; });
    if (it == arguments.end()) return std::nullopt;
    std::string last;
    std::stringstream pieces(*it);
    for (std::string piece; std::getline(pieces, piece, '=');)
        if (!piece.empty()) last = piece;
    if (last.empty()) return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(last.c_str(), &end);
    // Trailing characters, as in "12s", reject the value. The last test catches NaN, which strtod
    // accepts as text and std::max would pass through.
    if (end == last.c_str() || *end != '\0' || value != value) return std::nullopt;
    return platform::Seconds(std::max(value, 5.0));
}

std::optional<platform::HostTime> stalledPresentationDeadline(const platform::Clock& clock) {
    return deadline(stalled(), kVerifyStalledPresentationSwitch, clock);
}

namespace {
// Whether the switch was given; read from the process's arguments at first use.
std::optional<bool>& wrongRouteSwitch() {
    static std::optional<bool> on;
    return on;
}
}  // namespace

void setVerifyWrongDisplayRouteOnceForTesting(bool on) {
    std::lock_guard<std::mutex> guard(verificationLock());
    wrongRouteSwitch() = on;
    verificationFaults().wrongDisplayRoute = false;
}

std::optional<platform::HostTime> frozenFrameDeadline(const platform::Clock& clock) { return deadline(frozen(), kVerifyFrozenFrameSwitch, clock); }

std::mutex& verificationLock() {
    static std::mutex lock;
    return lock;
}

VerificationFaults& verificationFaults() {
    static VerificationFaults faults;
    return faults;
}

// The switch and the flag are checked and set under one lock, so two threads cannot both get true.
bool takeWrongDisplayRouteInjection() {
    std::lock_guard<std::mutex> guard(verificationLock());
    auto& on = wrongRouteSwitch();
    if (!on) {
        const auto arguments = platform::processArguments();
        on = std::find(arguments.begin(), arguments.end(), std::string(kVerifyWrongDisplayRouteOnceSwitch)) != arguments.end();
    }
    if (!*on || verificationFaults().wrongDisplayRoute) return false;
    verificationFaults().wrongDisplayRoute = true;
    appLog("verification: injecting one wrong-display route failure after source proof");
    return true;
}

void setVerificationDeadlinesForTesting(std::optional<platform::HostTime> stalledPresentation,
                                        std::optional<platform::HostTime> frozenFrame) {
    auto set = [](Deadline& d, std::optional<platform::HostTime> value) {
        d.overridden = true;
        // Spends the once-flag with an empty call, so that a later deadline() does not compute a
        // value over the one set here. If it was spent already, this does nothing and the value is
        // simply replaced.
        std::call_once(d.once, [] {});
        d.value = value;
    };
    set(stalled(), stalledPresentation);
    set(frozen(), frozenFrame);
    std::lock_guard<std::mutex> guard(verificationLock());
    verificationFaults() = {};
}

}  // namespace vistrel
