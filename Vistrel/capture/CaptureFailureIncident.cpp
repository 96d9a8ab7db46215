#include "Vistrel/capture/CaptureFailureIncident.h"

#include "Vistrel/foundation/DisplayRecords.h"
#include "platform/core/Json.h"

namespace vistrel {
namespace {

const platform::json::Json* entry(const DisplayInfo& display, const platform::json::Json& sessions) {
    if (!sessions.is_object()) return nullptr;
    auto it = sessions.find(display.key);
    return it != sessions.end() && it->is_object() ? &*it : nullptr;
}

bool isTrue(const platform::json::Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::string withoutAppSuffix(std::string name) {
    static const std::string suffix = " (Vistrel)";
    for (std::size_t at; (at = name.find(suffix)) != std::string::npos;) name.erase(at, suffix.size());
    return name;
}

}  // namespace

void CaptureFailureIncident::update(const std::set<std::string>& currentKeys, bool healthy, double now) {
    if (currentKeys != keys) {
        keys = currentKeys;
        repaired.clear();
        notified.clear();
        healthySince.reset();
    }
    if (!healthy || currentKeys.empty()) {
        healthySince.reset();
        return;
    }
    if (!healthySince) healthySince = now;
    if (now - *healthySince >= 60) {
        repaired.clear();
        notified.clear();
    }
}

void CaptureFailureIncident::noteRepaired(const std::string& key) {
    if (repaired.insert(key).second) healthySince.reset();
}

bool isSessionVerified(const DisplayInfo& display, const platform::json::Json& sessionsByDisplay) {
    const auto* report = entry(display, sessionsByDisplay);
    if (!report || !isTrue(*report, "healthy")) return false;
    auto session = report->find("session");
    if (session == report->end() || !session->is_object()) return false;
    return isTrue(*session, "sourceIdentityVerified") && isTrue(*session, "readyToReveal");
}

int recoveryFailures(const DisplayInfo& display, const platform::json::Json& sessionsByDisplay) {
    const auto* report = entry(display, sessionsByDisplay);
    if (!report) return 0;
    auto it = report->find("recoveryFailures");
    return it != report->end() && it->is_number_integer() ? it->get<int>() : 0;
}

bool hasSessionEntry(const DisplayInfo& display, const platform::json::Json& sessionsByDisplay) {
    return entry(display, sessionsByDisplay) != nullptr;
}

std::optional<UnavailableFilter> unavailableFilter(const DisplayInfo& display, const platform::json::Json& sessionsByDisplay,
                                                   const std::map<std::string, std::string>& physicalNames) {
    const auto* report = entry(display, sessionsByDisplay);
    if (!report) return std::nullopt;
    auto message = report->find("failureMessage");
    if (message == report->end() || !message->is_string() || message->get<std::string>().empty()) return std::nullopt;
    const bool routing = isTrue(*report, "routingFailure");
    if (!routing && recoveryFailures(display, sessionsByDisplay) <= 1) return std::nullopt;
    auto named = physicalNames.find(display.key);
    return UnavailableFilter{display.key, named != physicalNames.end() ? named->second : withoutAppSuffix(display.name),
                             message->get<std::string>(), routing};
}

}  // namespace vistrel
