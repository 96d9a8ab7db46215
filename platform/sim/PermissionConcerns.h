#pragma once
// The permissions concern of the simulated world: which privacy permissions
// the user has granted (shared by every process of the run) and the
// system's prompt, shown once per process and permission (PermissionWorld.cpp).
//
// Scenario member (optional): "permissions": {"<name>": granted}; every
// permission is granted unless the scenario says otherwise. Names:
// kPermissionNames. vistrel-sim: permission [grant|deny <name>].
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

// The permissions the world knows, by the names vistrel-sim uses.
inline const std::vector<std::string> kPermissionNames = {"screen-recording", "accessibility", "input-monitoring"};

void installPermissionConcern(World& world, const ScenarioField& scenario);
// Whether the user has granted the permission now. Expects the world's lock held.
bool permissionGranted(const World& world, const std::string& name);
// Provides Permissions over `core`.
void installPermissionClientServices(System& system, const std::shared_ptr<ClientCore>& core);

extern const char* const kPermissionUsage;
std::optional<Json> permissionRequestFor(const std::string& command, const std::vector<std::string>& arguments);

}  // namespace platform::sim
