#pragma once
// The restart-based repair of a wrong display-ID capture route: the last
// restart is kept in the app defaults so that the spacing rules hold across
// restarts (15 minutes, then only a recovered attempt or another topology),
// and the health clock that earns an attempt its recovery. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/core/Duration.h"
#include "platform/core/JsonFwd.h"

namespace platform {
class Clock;
class Defaults;
}  // namespace platform

namespace vistrel {

class AutomaticCaptureRouteRepair {
public:
    struct Attempt {
        std::string topology;  // "topology": sorted display keys joined with "|"
        platform::WallTime time{};  // "time": wall-clock seconds of the restart
        bool recovered = false;
        bool operator==(const Attempt&) const = default;
    };

    static constexpr const char* kDefaultsKey = "automaticCaptureRouteRepair.v1";
    static constexpr platform::Seconds kMinimumRestartInterval{900};
    // Verified capture this long under one topology counts as a recovery.
    static constexpr platform::Seconds kSustainedRecovery{60};

    // Reads the last attempt; `clock` gives the wall clock and host uptime.
    AutomaticCaptureRouteRepair(platform::Defaults& preferences, const platform::Clock& clock);
    ~AutomaticCaptureRouteRepair();

    platform::Defaults& preferences;
    std::function<platform::WallTime()> wall;
    std::function<platform::HostTime()> uptime;  // host time, as the capture health is read
    std::optional<Attempt> attempt;
    std::string topology;
    std::set<std::string> attempted;
    std::optional<platform::HostTime> healthySince;
    platform::json::Json& lastResult();
    const platform::json::Json& lastResult() const;

    // Stores the attempt; false without one or when the defaults did not
    // confirm the write.
    bool save();
    void recordHealth(const std::string& currentTopology, bool healthy);
    // The restart rule for a wrong route found under `currentTopology`: true
    // when a restart may be launched now, having recorded and saved the new
    // attempt; otherwise logs the withheld line and returns false.
    bool claimRestart(const std::string& currentTopology);

    // The stored form; none when it is not an object with the three keys typed.
    static std::optional<Attempt> decode(const std::string& text);
    static std::string encode(const Attempt& attempt);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace vistrel
