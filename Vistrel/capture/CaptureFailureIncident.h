#pragma once
// What the application does about displays whose filter stays unavailable:
// the incident (a period with one set of connected displays whose capture is
// not verified for a minute), and the readings of the overlay status report
// that decide verified and unavailable. Plain values; main thread.
#include <map>
#include <optional>
#include <set>
#include <string>

#include "Vistrel/capture/SessionStatus.h"
#include "platform/core/Duration.h"

namespace vistrel {

struct DisplayInfo;

struct CaptureFailureIncident {
    std::set<std::string> repaired;  // light repair started in this incident
    std::set<std::string> keys;      // the connected displays it belongs to
    std::set<std::string> notified;  // alert started in this incident
    std::optional<platform::HostTime> healthySince;

    // A new key set starts a new incident; 60 s of all-verified capture end
    // the incident's repairs and alerts (the health clock keeps running).
    void update(const std::set<std::string>& currentKeys, bool healthy, platform::HostTime now);
    static constexpr platform::Seconds kHealthyToEnd{60};
    // Records a light repair; a new one restarts the health clock.
    void noteRepaired(const std::string& key);
};

struct UnavailableFilter {
    std::string key;
    std::string name;
    std::string message;
    bool routing = false;
    bool operator==(const UnavailableFilter&) const = default;
};

// The display's session is healthy and its running capture proved source
// and reveal; a display without a session is not verified.
bool isSessionVerified(const DisplayInfo& display, const SessionStatuses& sessions);
// Present when the session has a failure message and either a routing
// failure or more than one counted failure; named from `physicalNames`,
// else the display's name without " (Vistrel)".
std::optional<UnavailableFilter> unavailableFilter(const DisplayInfo& display, const SessionStatuses& sessions,
                                                   const std::map<std::string, std::string>& physicalNames);
// The session's counted failures (0 without a session).
int recoveryFailures(const DisplayInfo& display, const SessionStatuses& sessions);
// Whether the display has a session at all.
bool hasSessionEntry(const DisplayInfo& display, const SessionStatuses& sessions);

}  // namespace vistrel
