#pragma once
// Installers of the world's concerns (see Concerns.cpp).
#include "platform/sim/Scenario.h"
#include "platform/sim/World.h"

namespace platform::sim {

void installDisplayConcern(World& world, const ScenarioField& scenario);
void installAdminConcern(World& world, const ScenarioField& scenario);

// Whether `fault` hits a request of `op` (its exact op, or a prefix ending in '*').
bool faultHits(const World::Fault& fault, const std::string& op);

}  // namespace platform::sim
