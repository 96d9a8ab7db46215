#pragma once
// The system appearance concern of the simulated world: light or dark,
// automatic switching and Reduce Motion, system-wide: a change outlives the
// process that made it (AppearanceWorld.cpp).
//
// Scenario member (optional): "appearance": {"dark": false, "automatic":
// false, "reduceMotion": false}. Ops: "appearance.read" (the state and which
// framework functions exist), "appearance.set" {"dark", "notify"} or
// {"automatic"}, failing when the function is missing or writes are made to
// fail; a change of dark tells every connection ("appearance.changed"), which
// the client posts as kInterfaceThemeChangedNotification.
//
// vistrel-sim: "appearance" prints "dark=0|1 automatic=0|1 reduce-motion=0|1";
// "appearance set [--dark on|off] [--automatic on|off] [--reduce-motion on|off]"
// changes it as the user would in System Settings; "appearance probe <name>
// on|off" removes or restores one framework function; "appearance write
// fail|succeed" makes the program's writes fail. One action-log line each.
#include <memory>
#include <optional>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "platform/sim/Scenario.h"
#include "platform/sim/World.h"

namespace platform {
class System;
}

namespace platform::sim {

class ClientCore;

class AppearanceWorld final : public Concern {
public:
    bool dark = false;
    bool automatic = false;
    bool reduceMotion = false;
    std::set<std::string> missingFunctions;  // framework functions a fault removed
    bool writesFail = false;
    // Counts every change, so a client keeps the newest state it has seen.
    std::uint64_t revision = 0;
    // {"dark", "automatic", "reduceMotion", "functions": {name: present}, "writesFail", "revision"}
    Json state() const;
    void describe(Json& state) const override;
};

void installAppearanceConcern(World& world, const ScenarioField& scenario);
// Provides SystemAppearance over `core`.
void installAppearanceClientServices(System& system, const std::shared_ptr<ClientCore>& core);

extern const char* const kAppearanceUsage;
std::optional<Json> appearanceRequestFor(const std::string& command, const std::vector<std::string>& arguments);
// "dark=0|1 automatic=0|1 reduce-motion=0|1" for the word alone; empty otherwise.
std::string appearanceText(const std::string& command, const std::vector<std::string>& arguments, const Json& result);

}  // namespace platform::sim
