#pragma once
// What the overlay engine's sessions tell their callers, as typed values.
// Callers read these; JSON is made only where a report is written (the
// session reports, the status report and the diagnostics).
#include <map>
#include <optional>
#include <string>

namespace vistrel {

// What callers read of a running capture; its session report carries more.
struct CaptureStatus {
    std::string failureMessage;
    bool routingFailure = false;
    bool verifiedPresentation = false;  // the renderer has presented
    bool readyToReveal = false;
    bool sourceIdentityVerified = false;
    bool missionControl = false;  // the desktop overview shows
    double colourBlend = 0;
    bool operator==(const CaptureStatus&) const = default;

    // Source, reveal and presentation are all proved.
    bool confirmsPresentation() const { return sourceIdentityVerified && readyToReveal && verifiedPresentation; }
};

// One display's filter session.
struct SessionStatus {
    std::string failureMessage;
    bool routingFailure = false;
    int recoveryFailures = 0;
    // The running capture; none while stopped.
    std::optional<CaptureStatus> capture;
    bool healthy = false;  // while a capture runs: its presentation is verified
    bool operator==(const SessionStatus&) const = default;

    bool active() const { return capture.has_value(); }
    // Stopped after more than one failure: the retries cool down.
    bool recoveryPaused() const { return !capture && recoveryFailures > 1; }
    bool readyToReveal() const { return capture && capture->readyToReveal; }
    bool missionControl() const { return capture && capture->missionControl; }
};

// Every display's session by display key.
using SessionStatuses = std::map<std::string, SessionStatus>;

inline int activeSessionCount(const SessionStatuses& sessions) {
    int active = 0;
    for (const auto& [key, session] : sessions) active += session.active() ? 1 : 0;
    return active;
}

}  // namespace vistrel
