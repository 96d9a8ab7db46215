/*
 * Keeps each world's surface providers in registration order as one of its concerns, made on first
 * use; callers get a copy of the list.
 */
#include "platform/sim/CompositeScene.h"

#include <algorithm>

#include "platform/sim/World.h"

namespace platform::sim {
namespace {

class SurfaceProviders final : public Concern {
public:
    std::vector<SurfaceProvider*> providers;
};

SurfaceProviders& registry(World& world) {
    // Both callers already hold this mutex when registry() locks it again, so it has to be
    // recursive.
    std::lock_guard lock(world.mutex());
    if (auto* existing = world.concern<SurfaceProviders>()) return *existing;
    return world.addConcern(std::make_unique<SurfaceProviders>());
}

}  // namespace

void addSurfaceProvider(World& world, SurfaceProvider& provider) {
    std::lock_guard lock(world.mutex());
    auto& all = registry(world).providers;
    if (std::find(all.begin(), all.end(), &provider) == all.end()) all.push_back(&provider);
}

std::vector<SurfaceProvider*> surfaceProviders(World& world) {
    std::lock_guard lock(world.mutex());
    return registry(world).providers;
}

}  // namespace platform::sim
