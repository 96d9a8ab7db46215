/*
 * Turns a path or a built-in name into parsed JSON and gives checked access to its members.
 * Loading reports failure through Result, whereas the ScenarioField methods throw ScenarioProblem.
 * Each step down with operator[] or at() yields a new field whose path has grown by that step, so
 * a failure deep in the tree can name the exact spot. A field only refers to its Json, so the
 * document it was made from must outlive it.
 */
#include "platform/sim/Scenario.h"

#include <cmath>

#include "platform/core/Files.h"
#include "platform/core/Json.h"
#include "platform/sim/ScenarioCatalogue.h"

namespace platform::sim {

namespace {

// Something must stand before the suffix: "laptop.json" is cut to "laptop", while a bare ".json"
// has just 5 characters and stays as it is.
std::string stripJsonSuffix(std::string_view name) {
    std::string n(name);
    if (n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0) n.resize(n.size() - 5);
    return n;
}

}  // namespace

std::vector<std::string> builtInScenarioNames() {
    std::vector<std::string> names;
    for (const auto& entry : scenarioCatalogue()) names.emplace_back(entry.name);
    return names;
}

std::optional<std::string> builtInScenario(std::string_view name) {
    std::string wanted = stripJsonSuffix(name);
    for (const auto& entry : scenarioCatalogue())
        if (entry.name == wanted) return std::string(entry.text);
    return std::nullopt;
}

Result<Json> parseScenario(std::string_view text, const std::string& source) {
    auto parsed = json::parse(text);
    if (!parsed) return Error("scenario " + source + ": not valid JSON");
    // Valid JSON such as [] or 3 stops here, so a successful result is always an object.
    if (!parsed->is_object()) return Error("scenario " + source + ": the top level is not an object");
    return *parsed;
}

Result<LoadedScenario> readScenario(const std::string& pathOrName) {
    if (pathOrName.empty()) return Error("scenario: no file or name given");
    // An existing path wins over a built-in scenario of the same name. Once it exists, a failure
    // to read or parse it is final; the catalogue is not tried instead.
    if (files::exists(pathOrName)) {
        std::string source = files::lastComponent(pathOrName);
        auto text = files::readFile(pathOrName);
        if (!text) return Error("scenario " + source + ": cannot be read: " + text.error().message);
        auto parsed = parseScenario(*text, source);
        if (!parsed) return parsed.error();
        return LoadedScenario{std::move(parsed.value()), source};
    }
    // A slash marks the argument as a path, so "x/laptop" is not looked up in the catalogue and
    // ends in the error below.
    if (pathOrName.find('/') == std::string::npos) {
        if (auto text = builtInScenario(pathOrName)) {
            // Stripping before adding the suffix gives "laptop" and "laptop.json" the same source
            // name, "laptop.json".
            std::string source = stripJsonSuffix(pathOrName) + ".json";
            auto parsed = parseScenario(*text, source);
            if (!parsed) return parsed.error();
            return LoadedScenario{std::move(parsed.value()), source};
        }
    }
    return Error("scenario " + pathOrName + ": no such file or built-in scenario");
}

// ---- ScenarioField ----------------------------------------------------------

void ScenarioField::fail(const std::string& message) const { throw ScenarioProblem(path, message); }

void ScenarioField::requireObject() const {
    if (!value.is_object()) fail("expected an object");
}

// A null member counts as absent, and a value that is not an object has no members instead of
// throwing. The contains() test comes first so that value[key] runs only for a key that is there.
bool ScenarioField::has(const char* key) const {
    return value.is_object() && value.contains(key) && !value[key].is_null();
}

ScenarioField ScenarioField::operator[](const char* key) const {
    requireObject();
    // The root's path is empty, so its members get no leading dot: "displays", then "displays[1]"
    // through at(), then "displays[1].modes".
    std::string sub = path.empty() ? std::string(key) : path + "." + key;
    auto it = value.find(key);
    // Thrown directly because fail() would name this object's path, not that of the missing
    // member.
    if (it == value.end() || it->is_null()) throw ScenarioProblem(sub, "missing");
    return ScenarioField{*it, sub};
}

ScenarioField ScenarioField::at(std::size_t index) const {
    if (!value.is_array() || index >= value.size()) fail("expected an array");
    return ScenarioField{value[index], path + "[" + std::to_string(index) + "]"};
}

std::size_t ScenarioField::size() const {
    if (!value.is_array()) fail("expected an array");
    return value.size();
}

std::uint32_t ScenarioField::uint32(std::uint32_t minimum) const {
    // The 64-bit value is range-checked before it is narrowed, so -1 and 4294967296 are refused,
    // not wrapped.
    auto wide = value.is_number() ? json::toInt64(value) : std::nullopt;
    if (!wide || *wide < static_cast<std::int64_t>(minimum) || *wide > 0xFFFFFFFFll)
        fail("expected a whole number of at least " + std::to_string(minimum));
    return static_cast<std::uint32_t>(*wide);
}

std::int32_t ScenarioField::int32() const {
    auto wide = value.is_number() ? json::toInt64(value) : std::nullopt;
    if (!wide || *wide < INT32_MIN || *wide > INT32_MAX) fail("expected a whole number");
    return static_cast<std::int32_t>(*wide);
}

double ScenarioField::number() const {
    if (!value.is_number() || !std::isfinite(value.get<double>())) fail("expected a number");
    return value.get<double>();
}

bool ScenarioField::boolean() const {
    if (!value.is_boolean()) fail("expected true or false");
    return value.get<bool>();
}

std::string ScenarioField::string() const {
    if (!value.is_string()) fail("expected text");
    return value.get<std::string>();
}

// Only an absent or null member takes the fallback; one that is present but wrong still throws.
// The fallback is not held to the minimum: with fallback 0 and minimum 1, a missing member gives
// 0.
std::uint32_t ScenarioField::uint32Or(const char* key, std::uint32_t fallback, std::uint32_t minimum) const {
    return has(key) ? (*this)[key].uint32(minimum) : fallback;
}
double ScenarioField::numberOr(const char* key, double fallback) const {
    return has(key) ? (*this)[key].number() : fallback;
}
bool ScenarioField::booleanOr(const char* key, bool fallback) const {
    return has(key) ? (*this)[key].boolean() : fallback;
}
std::string ScenarioField::stringOr(const char* key, std::string fallback) const {
    return has(key) ? (*this)[key].string() : fallback;
}

}  // namespace platform::sim
