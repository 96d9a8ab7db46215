/*
 * Decides whether a restart may be launched to repair the capture route, from the last attempt and
 * the current topology. The constructor loads that attempt, claimRestart replaces it with a new
 * one, and recordHealth marks it recovered once health has lasted long enough. Both save their
 * change, so the next process starts from the same record. The spacing of restarts uses the wall
 * clock, which stays comparable across processes, while the health period uses host time.
 */
#include "Vistrel/capture/AutomaticCaptureRouteRepair.h"

#include <cmath>

#include "Vistrel/foundation/AppLog.h"
#include "platform/core/Clock.h"
#include "platform/core/Defaults.h"
#include "platform/core/Json.h"
#include "platform/core/MainThread.h"

namespace vistrel {

struct AutomaticCaptureRouteRepair::State {
    platform::json::Json lastResult = platform::json::Json::object();
};

// The defaults and the clock are held by reference and must outlive this object.
AutomaticCaptureRouteRepair::AutomaticCaptureRouteRepair(platform::Defaults& defaults, const platform::Clock& clock)
    : preferences(defaults),
      wall([&clock] { return clock.wallReading(); }),
      uptime([&clock] { return clock.hostReading(); }),
      state_(std::make_unique<State>()) {
    // Missing or undecodable data leaves no attempt, so the first claim is not held back.
    if (auto data = preferences.data(kDefaultsKey)) attempt = decode(std::string(data->begin(), data->end()));
}

AutomaticCaptureRouteRepair::~AutomaticCaptureRouteRepair() = default;

platform::json::Json& AutomaticCaptureRouteRepair::lastResult() { return state_->lastResult; }
const platform::json::Json& AutomaticCaptureRouteRepair::lastResult() const { return state_->lastResult; }

std::optional<AutomaticCaptureRouteRepair::Attempt> AutomaticCaptureRouteRepair::decode(const std::string& text) {
    // With exceptions turned off, malformed text gives a discarded value, which the object test
    // then rejects.
    auto json = platform::json::Json::parse(text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    auto topology = json.find("topology");
    auto time = json.find("time");
    auto recovered = json.find("recovered");
    if (topology == json.end() || !topology->is_string() || time == json.end() || !time->is_number() ||
        recovered == json.end() || !recovered->is_boolean())
        return std::nullopt;
    return Attempt{topology->get<std::string>(), platform::WallTime(platform::Seconds(time->get<double>())),
                   recovered->get<bool>()};
}

std::string AutomaticCaptureRouteRepair::encode(const Attempt& record) {
    platform::json::Json json{{"topology", record.topology}, {"time", platform::secondsOf(record.time)}, {"recovered", record.recovered}};
    return json.dump();
}

bool AutomaticCaptureRouteRepair::save() {
    platform::assertMainThread();
    if (!attempt) return false;
    const std::string text = encode(*attempt);
    preferences.set(kDefaultsKey, platform::plist::Value(platform::plist::Data(text.begin(), text.end())));
    return preferences.lastWriteStatus().ok();
}

void AutomaticCaptureRouteRepair::recordHealth(const std::string& currentTopology, bool healthy) {
    platform::assertMainThread();
    // Health earned under one topology says nothing about another, so the period starts again.
    if (currentTopology != topology) {
        topology = currentTopology;
        attempted.clear();
        healthySince.reset();
    }
    if (!healthy || currentTopology.empty()) {
        healthySince.reset();
        return;
    }
    const platform::HostTime now = uptime();
    // A start later than the present reading would make the elapsed time negative, so the period
    // begins anew from now.
    if (!healthySince || *healthySince > now) healthySince = now;
    // Health first seen at 100 s and never interrupted counts from the report at 160 s; one at 159
    // s still returns here.
    if (now - *healthySince < kSustainedRecovery) return;
    attempted.clear();
    // The recovered test makes this save and log once per attempt, though healthy reports keep
    // arriving.
    if (attempt && !attempt->recovered && attempt->topology == currentTopology) {
        attempt->recovered = true;
        save();
        appLog("automatic capture route repair earned sustained verified recovery");
    }
}

bool AutomaticCaptureRouteRepair::claimRestart(const std::string& currentTopology) {
    platform::assertMainThread();
    auto withhold = [] {
        appLog("automatic capture route restart withheld by persistent incident/cooldown budget");
        return false;
    };
    if (currentTopology.empty()) return withhold();
    const platform::WallTime now = wall();
    if (attempt) {
        const platform::Seconds since = now - attempt->time;
        // With an attempt at 1000 s, a claim at 1899 s is withheld and one at 1900 s goes on to
        // the topology test. A wall clock set back gives a negative interval, which is withheld
        // too, and the finite test is needed because NaN would pass the comparison.
        if (!std::isfinite(since.count()) || since < kMinimumRestartInterval) return withhold();
        if (!attempt->recovered && attempt->topology == currentTopology) return withhold();
    }
    attempt = Attempt{currentTopology, now, false};
    // The record must be stored before the restart, since the next process knows of it only
    // through the defaults; without it the spacing rule would not hold there.
    if (!save()) return withhold();
    return true;
}

}  // namespace vistrel
