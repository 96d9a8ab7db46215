#pragma once
// The resolution worker's "--list" reply as typed values, and the shared
// cache that lets every scaling session reuse one fresh reply.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Vistrel/foundation/DisplayRecords.h"
#include "platform/core/Duration.h"
#include "platform/core/Json.h"
#include "platform/core/Notifications.h"

namespace platform {
class System;
}

namespace vistrel {

// The graphics chip's limits on a virtual display mode.
struct ScalingLimits {
    std::string chip;
    std::int64_t maxWidth = 0;
    std::int64_t maxHeight = 0;
    std::int64_t maxPixels = 0;
    bool operator==(const ScalingLimits&) const = default;
};

struct ScalingInventory {
    std::vector<ScalingDisplay> displays;  // in the worker's order
    ScalingLimits limits;
    bool operator==(const ScalingInventory&) const = default;

    // The display whose uuid is `key`, if listed.
    const ScalingDisplay* display(const std::optional<std::string>& key) const;
};

// Native modes of exactly twice the point size, at least 320 x 240, without
// repeats, ascending by width then height; none without native modes.
std::vector<ScalingPlan> nativeHiDPIPlans(const ScalingDisplay& display);
// The native HiDPI plans of at least 640 x 360, in the same order.
std::vector<ScalingPlan> offeredHiDPIPlans(const ScalingDisplay& display);

// Decodes a whole "--list" reply. All or nothing: a missing required member,
// a member of the wrong JSON type or a number that does not fit its field
// gives none. Unknown members are ignored. A display listed without a current
// mode (an empty or missing "mode") is left out with a log line, so the
// others stay usable.
std::optional<ScalingInventory> decodeScalingInventory(const platform::json::Json& reply);
std::optional<ScalingInventory> decodeScalingInventory(std::string_view text);

// How long a stored inventory may be reused.
inline constexpr platform::Seconds kInventoryCacheLifetime{3.5};

// One per process, main thread only. Forgets its value whenever the screen
// parameters change.
class ScalingInventoryCache {
public:
    // A cache over `system`'s uptime clock and notification centre.
    explicit ScalingInventoryCache(platform::System& system);
    // A cache over `now`, an uptime clock (tests).
    ScalingInventoryCache(std::function<platform::Uptime()> now);

    // The value while it is fresher than kInventoryCacheLifetime.
    std::optional<ScalingInventory> read() const;
    void store(ScalingInventory inventory);
    void forget() { value_.reset(); }

    const std::optional<ScalingInventory>& value() const { return value_; }
    platform::Uptime fetchedAt() const { return fetchedAt_; }

private:
    std::optional<ScalingInventory> value_;
    platform::Uptime fetchedAt_{};
    std::function<platform::Uptime()> now_;
    platform::ObserverToken observer_;
};

}  // namespace vistrel
