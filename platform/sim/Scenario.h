#pragma once
// Scenario files: JSON worlds for the simulated window server.
//
// A scenario is found by path, or by name among the built-in scenarios
// (platform/sim/scenarios, compiled into the library and installed as
// share/vistrel-sim/scenarios next to the tools). Errors name the file and
// the field: "scenario broken.json: displays[1].modes[0].width: expected a
// whole number of at least 1".
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Result.h"
#include "platform/sim/Protocol.h"

namespace platform::sim {

// The scenario the demo and `vistrel-sim-server` without --scenario use.
inline constexpr const char* kDefaultScenario = "laptop-4k";

// Names of the built-in scenarios ("laptop", "laptop-4k", ...).
std::vector<std::string> builtInScenarioNames();
// The text of a built-in scenario, by name (with or without ".json").
std::optional<std::string> builtInScenario(std::string_view name);

// Parses scenario text; `source` names it in errors.
Result<Json> parseScenario(std::string_view text, const std::string& source);
// Reads a scenario file, or a built-in scenario when `pathOrName` names no file.
struct LoadedScenario {
    Json scenario;
    std::string source;  // file name used in errors
};
Result<LoadedScenario> readScenario(const std::string& pathOrName);

// Thrown while a concern reads its part of a scenario; installConcerns turns
// it into the Error "scenario <source>: <path>: <message>".
struct ScenarioProblem : std::runtime_error {
    ScenarioProblem(std::string fieldPath, const std::string& message)
        : std::runtime_error(message), path(std::move(fieldPath)) {}
    std::string path;
};

// Readers for scenario fields; each throws ScenarioProblem naming `path`.
struct ScenarioField {
    const Json& value;
    std::string path;

    bool has(const char* key) const;
    ScenarioField operator[](const char* key) const;  // the member; must exist
    ScenarioField at(std::size_t index) const;
    std::size_t size() const;                         // an array's length; must be an array
    std::uint32_t uint32(std::uint32_t minimum = 0) const;
    std::int32_t int32() const;
    double number() const;
    bool boolean() const;
    std::string string() const;
    void requireObject() const;
    [[noreturn]] void fail(const std::string& message) const;

    // Optional members with a fallback.
    std::uint32_t uint32Or(const char* key, std::uint32_t fallback, std::uint32_t minimum = 0) const;
    double numberOr(const char* key, double fallback) const;
    bool booleanOr(const char* key, bool fallback) const;
    std::string stringOr(const char* key, std::string fallback) const;
};

}  // namespace platform::sim
