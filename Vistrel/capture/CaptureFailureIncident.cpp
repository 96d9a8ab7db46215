/*
 * Keeps the record of one incident and reads the session status map for a display. The caller
 * passes the connected keys, its health verdict and the time to update, which starts the record
 * afresh or ends it, while noteRepaired adds to it between updates. The other functions keep no
 * state and look the display up by its key.
 */
#include "Vistrel/capture/CaptureFailureIncident.h"

#include "Vistrel/foundation/DisplayRecords.h"

namespace vistrel {
namespace {

const SessionStatus* entry(const DisplayInfo& display, const SessionStatuses& sessions) {
    auto it = sessions.find(display.key);
    return it != sessions.end() ? &it->second : nullptr;
}

std::string withoutAppSuffix(std::string name) {
    static const std::string suffix = " (Vistrel)";
    // Removes the suffix wherever it occurs, not just at the end.
    for (std::size_t at; (at = name.find(suffix)) != std::string::npos;) name.erase(at, suffix.size());
    return name;
}

}  // namespace

void CaptureFailureIncident::update(const std::set<std::string>& currentKeys, bool healthy, platform::HostTime now) {
    if (currentKeys != keys) {
        keys = currentKeys;
        repaired.clear();
        notified.clear();
        healthySince.reset();
    }
    // An empty display set never counts as healthy time.
    if (!healthy || currentKeys.empty()) {
        healthySince.reset();
        return;
    }
    if (!healthySince) healthySince = now;
    // Healthy since 100 s, an update at 159 s keeps the lists and one at 160 s clears them. Later
    // healthy updates clear them again.
    if (now - *healthySince >= kHealthyToEnd) {
        repaired.clear();
        notified.clear();
    }
}

void CaptureFailureIncident::noteRepaired(const std::string& key) {
    if (repaired.insert(key).second) healthySince.reset();
}

bool isSessionVerified(const DisplayInfo& display, const SessionStatuses& sessions) {
    const SessionStatus* session = entry(display, sessions);
    return session && session->healthy && session->capture && session->capture->sourceIdentityVerified &&
           session->capture->readyToReveal;
}

int recoveryFailures(const DisplayInfo& display, const SessionStatuses& sessions) {
    const SessionStatus* session = entry(display, sessions);
    return session ? session->recoveryFailures : 0;
}

bool hasSessionEntry(const DisplayInfo& display, const SessionStatuses& sessions) {
    return entry(display, sessions) != nullptr;
}

std::optional<UnavailableFilter> unavailableFilter(const DisplayInfo& display, const SessionStatuses& sessions,
                                                   const std::map<std::string, std::string>& physicalNames) {
    const SessionStatus* session = entry(display, sessions);
    if (!session || session->failureMessage.empty()) return std::nullopt;
    // A single counted failure is not reported yet; a routing failure is reported at once.
    if (!session->routingFailure && session->recoveryFailures <= 1) return std::nullopt;
    auto named = physicalNames.find(display.key);
    return UnavailableFilter{display.key, named != physicalNames.end() ? named->second : withoutAppSuffix(display.name),
                             session->failureMessage, session->routingFailure};
}

}  // namespace vistrel
