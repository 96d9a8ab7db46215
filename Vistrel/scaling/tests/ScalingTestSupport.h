#pragma once
// A scaling world for unit tests: test System, defaults, CPU settings, cache,
// keep-alive and services, with inventories built in code.
#include <memory>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/scaling/DisplayScalingSession.h"
#include "Vistrel/scaling/ScalingKeepAlive.h"
#include "platform/core/Defaults.h"
#include "platform/core/LaunchedProcess.h"
#include "platform/testing/TestSystem.h"

namespace vistrel::testing {

inline ScalingDisplay::Mode mode(std::int64_t w, std::int64_t h, std::int64_t scale = 2, double hz = 60) {
    return {w, h, w * scale, h * scale, hz, 1};
}

// An external display of `w` x `h` points at 1x with a panel of twice that.
inline ScalingDisplay external(const std::string& uuid, std::int64_t w, std::int64_t h) {
    ScalingDisplay d;
    d.id = 2;
    d.uuid = uuid;
    d.name = "Studio (Vistrel)";
    d.mode = mode(w, h, 1);
    d.panelWidth = 2 * w;
    d.panelHeight = 2 * h;
    d.vendor = 7789;
    d.model = 5;
    d.serial = 9;
    d.nativeModes = std::vector<ScalingDisplay::Mode>{mode(w / 2, h / 2), mode(w, h, 1)};
    return d;
}

inline ScalingInventory inventoryOf(std::vector<ScalingDisplay> displays) {
    return ScalingInventory{std::move(displays), ScalingLimits{"sim", 16384, 16384, 16384LL * 16384}};
}

struct ScalingWorld {
    platform::testing::TestSystem system;
    std::shared_ptr<platform::Defaults> defaults = system.defaults("com.local.vistrel.scaling-tests");
    CaptureCPUSettings cpu{*defaults, system.notificationCenter()};
    ScalingInventoryCache cache{[this] { return system.clock().uptimeReading(); }};
    std::shared_ptr<ScalingKeepAlive> keepAlive = ScalingKeepAlive::create(system);
    ScalingServices services{system,   *defaults, cpu, cache, *keepAlive, "/nonexistent/Brannock",
                             [] { return std::optional<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{1, 2}); },
                             [] { return std::map<std::string, std::string>{}; }};

    std::shared_ptr<DisplayScalingSession> session(const std::string& key, ScalingInventory inventory) {
        auto s = DisplayScalingSession::create(services);
        DisplayScalingSession::TestApi state(*s);
        state.selectedKey() = key;
        state.inventory() = std::move(inventory);
        return s;
    }
    // A process object that is never launched, standing for the running worker.
    std::shared_ptr<platform::LaunchedProcess> standIn() {
        platform::LaunchOptions options;
        options.executable = "/bin/true";
        return platform::LaunchedProcess::create(system, options);
    }
};

}  // namespace vistrel::testing
