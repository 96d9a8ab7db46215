#pragma once
// The scaling engine of one program over the bundle's worker: the services'
// own keep-alive, inventory cache and conflict monitor, the services and the
// controller. The program's composition root makes it once and keeps it.
#include <memory>

#include "Vistrel/scaling/DisplayScalingController.h"

namespace platform {
class Defaults;
class System;
}  // namespace platform

namespace vistrel {

class CaptureCPUSettings;
class DisplayConflictMonitor;
class ScalingInventoryCache;
class ScalingKeepAlive;

struct BundleScaling {
    BundleScaling() = default;
    ~BundleScaling();
    BundleScaling(const BundleScaling&) = delete;
    BundleScaling& operator=(const BundleScaling&) = delete;

    // Declared so that the controller goes first and the keep-alive last.
    std::shared_ptr<ScalingKeepAlive> keepAlive;
    std::unique_ptr<ScalingInventoryCache> cache;
    std::unique_ptr<DisplayConflictMonitor> conflicts;
    std::unique_ptr<ScalingServices> services;
    std::shared_ptr<DisplayScalingController> controller;
};

// Over `system`, `preferences` (the app defaults) and `cpu`, with the main
// bundle's Brannock; the online vendors and display names are asked of
// `system` and `preferences` at each use.
std::shared_ptr<BundleScaling> makeBundleScaling(platform::System& system, platform::Defaults& preferences,
                                                 CaptureCPUSettings& cpu);

}  // namespace vistrel
