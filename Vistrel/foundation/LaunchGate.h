#pragma once
// Decides, from a snapshot of the running applications, whether this process
// runs, hands over to an older copy of the same build, or must refuse to run
// beside another own build. Pure: no side effects, reads nothing else.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vistrel {

struct VistrelLaunchGate {
    struct Candidate {
        std::int32_t pid = 0;
        std::optional<std::string> identity;   // bundle identifier
        std::optional<double> launchedAt;      // seconds since 1970; missing sorts after every date
        bool terminated = false;
    };

    struct Decision {
        enum class Kind { sameBuildRunning, otherBuildRunning, proceed };
        Kind kind = Kind::proceed;
        std::int32_t pid = 0;  // the instance to hand over to or refuse beside

        static Decision sameBuildRunning(std::int32_t pid) { return {Kind::sameBuildRunning, pid}; }
        static Decision otherBuildRunning(std::int32_t pid) { return {Kind::otherBuildRunning, pid}; }
        static Decision proceed() { return {Kind::proceed, 0}; }
        bool operator==(const Decision&) const = default;
    };

    // Launch order: earlier launch date first (missing = distant future),
    // equal dates by the smaller pid.
    static bool launchedBefore(const Candidate& a, const Candidate& b);

    static Decision decision(const std::vector<Candidate>& candidates, const Candidate& current);
};

}  // namespace vistrel
