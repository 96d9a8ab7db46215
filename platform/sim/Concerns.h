#pragma once
// Installers of the world's concerns (see Concerns.cpp).
#include "platform/sim/Scenario.h"
#include "platform/sim/World.h"

namespace platform::sim {

void installDisplayConcern(World& world, const ScenarioField& scenario);
void installAdminConcern(World& world, const ScenarioField& scenario);

}  // namespace platform::sim
