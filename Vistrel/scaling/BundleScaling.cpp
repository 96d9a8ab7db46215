/*
 * Builds the scaling engine as one shared object. The keep-alive, cache and conflict monitor are
 * made first because the services struct refers to them, and the controller comes last because it
 * works through those services.
 */
#include "Vistrel/scaling/BundleScaling.h"

#include "Vistrel/foundation/DisplayConflictMonitor.h"
#include "Vistrel/foundation/DisplayInventory.h"
#include "Vistrel/scaling/ScalingInventory.h"
#include "Vistrel/scaling/ScalingKeepAlive.h"
#include "platform/core/Bundle.h"
#include "platform/core/System.h"

namespace vistrel {

// Defined here, where the owned types' headers are included: unique_ptr needs the complete type to
// delete it.
BundleScaling::~BundleScaling() = default;

std::shared_ptr<BundleScaling> makeBundleScaling(platform::System& system, platform::Defaults& preferences,
                                                 CaptureCPUSettings& cpu) {
    auto engine = std::make_shared<BundleScaling>();
    engine->keepAlive = ScalingKeepAlive::create(system);
    engine->cache = std::make_unique<ScalingInventoryCache>(system);
    engine->conflicts = std::make_unique<DisplayConflictMonitor>(system);
    // The two lambdas below keep these plain pointers and read through them later, so both objects
    // must outlive the engine.
    platform::System* sys = &system;
    platform::Defaults* defaults = &preferences;
    engine->services = std::unique_ptr<ScalingServices>(new ScalingServices{
        system,
        preferences,
        cpu,
        *engine->cache,
        *engine->keepAlive,
        platform::Bundle::main().helperPath("Brannock"),
        [sys] { return DisplayInventory(*sys).onlineDisplayVendors(); },
        [defaults] { return physicalDisplayNames(*defaults); },
        engine->conflicts.get()});
    engine->controller = DisplayScalingController::create(*engine->services);
    return engine;
}

}  // namespace vistrel
