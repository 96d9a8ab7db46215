#pragma once
// The system appearance concern of the simulated world: light or dark,
// automatic switching and Reduce Motion, shared by every process
// (AppearanceWorld.cpp).
//
// Scenario member (optional): "appearance": {"dark": false, "automatic":
// false, "reduceMotion": false}. Ops: "appearance.read", "appearance.set"
// {"dark", "notify"} or {"automatic"}; a change made with notify tells every
// connection ("appearance.changed"). vistrel-sim: appearance [dark|automatic|
// reduce-motion on|off ...], as the user changes it in System Settings.
#include <memory>
#include <optional>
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
    Json state() const;  // {"dark", "automatic", "reduceMotion"}
    void describe(Json& state) const override;
};

void installAppearanceConcern(World& world, const ScenarioField& scenario);
// Provides SystemAppearance over `core`.
void installAppearanceClientServices(System& system, const std::shared_ptr<ClientCore>& core);

extern const char* const kAppearanceUsage;
std::optional<Json> appearanceRequestFor(const std::string& command, const std::vector<std::string>& arguments);

}  // namespace platform::sim
