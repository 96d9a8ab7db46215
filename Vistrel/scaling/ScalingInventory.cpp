/*
 * Turns the worker's JSON reply into a typed inventory of displays and size limits, derives the
 * HiDPI sizes a display can offer, and keeps the latest inventory for a short time. Decoding is
 * all or nothing: the small readers throw on a missing or mistyped member, and the outer decoder
 * turns that into an empty result. The one exception is a display without a current mode, which is
 * left out while the rest stays. The cache does no decoding; a caller stores an inventory and
 * reads it back until it ages out or a screen change drops it.
 */
#include "Vistrel/scaling/ScalingInventory.h"

#include <cmath>
#include <limits>

#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/Orderings.h"
#include "platform/core/Clock.h"
#include "platform/core/System.h"
#include "platform/display/Screens.h"

namespace vistrel {

using platform::json::Json;

namespace {

// A member read failed: the whole reply is undecodable.
struct Undecodable {};

// An explicit null is treated like an absent member. The pointer leads into the given object, so
// it is good only while that object lives unchanged.
const Json* member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

const Json& required(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (!value) throw Undecodable{};
    return *value;
}

// The range is checked before the cast, so a value too large for the target is refused and not
// wrapped: 4294967296 read as a 32-bit unsigned id would otherwise become 0.
template <typename T>
T integer(const Json& value) {
    if (!value.is_number() || value.is_boolean()) throw Undecodable{};
    auto whole = platform::json::toInt64(value);
    if (!whole || *whole < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        static_cast<std::uint64_t>(*whole) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        throw Undecodable{};
    return static_cast<T>(*whole);
}

// Whole numbers are accepted too, so a refresh rate written as 60 reads as 60.0.
double real(const Json& value) {
    if (!value.is_number()) throw Undecodable{};
    return value.get<double>();
}

std::string text(const Json& value) {
    if (!value.is_string()) throw Undecodable{};
    return value.get<std::string>();
}

// Optional covers absence only. A member that is present with the wrong type or out of range still
// throws and fails the whole reply.
template <typename T>
std::optional<T> optionalInteger(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (!value) return std::nullopt;
    return integer<T>(*value);
}

ScalingDisplay::Mode mode(const Json& value) {
    if (!value.is_object()) throw Undecodable{};
    ScalingDisplay::Mode m;
    m.width = integer<std::int64_t>(required(value, "width"));
    m.height = integer<std::int64_t>(required(value, "height"));
    m.pixelsWide = integer<std::int64_t>(required(value, "pixelsWide"));
    m.pixelsHigh = integer<std::int64_t>(required(value, "pixelsHigh"));
    m.refreshRate = real(required(value, "refreshRate"));
    m.modeID = integer<std::int64_t>(required(value, "modeID"));
    return m;
}

// None for a display without a current mode.
std::optional<ScalingDisplay> display(const Json& value) {
    if (!value.is_object()) throw Undecodable{};
    ScalingDisplay d;
    d.id = integer<std::uint32_t>(required(value, "id"));
    d.uuid = text(required(value, "uuid"));
    d.name = text(required(value, "name"));
    d.builtIn = integer<std::int64_t>(required(value, "builtIn"));
    d.mirrored = integer<std::int64_t>(required(value, "mirrored"));
    const Json* current = member(value, "mode");
    // Missing, null and {} all mean no current mode. The test comes after the identity members,
    // which the log line needs and which must therefore be valid even here, and before the
    // position, which such a display may lack.
    if (!current || (current->is_object() && current->empty())) {
        appLog("resolution inventory: display without a current mode left out id=" + std::to_string(d.id) +
               " uuid=" + d.uuid);
        return std::nullopt;
    }
    d.mode = mode(*current);
    d.x = real(required(value, "x"));
    d.y = real(required(value, "y"));
    // An absent list leaves nativeModes unset, while an empty array sets it to an empty list. One
    // malformed mode fails the whole reply.
    if (const Json* modes = member(value, "nativeModes")) {
        if (!modes->is_array()) throw Undecodable{};
        std::vector<ScalingDisplay::Mode> list;
        for (const Json& m : *modes) list.push_back(mode(m));
        d.nativeModes = std::move(list);
    }
    d.panelWidth = optionalInteger<std::int64_t>(value, "panelWidth");
    d.panelHeight = optionalInteger<std::int64_t>(value, "panelHeight");
    d.vendor = optionalInteger<std::uint32_t>(value, "vendor");
    d.model = optionalInteger<std::uint32_t>(value, "model");
    d.serial = optionalInteger<std::uint32_t>(value, "serial");
    return d;
}

}  // namespace

// Keeps modes with exactly two pixels per point in both directions: 1440 by 900 with 2880 by 1800
// pixels stays, the same size with 1440 by 900 pixels goes. Refresh rate and mode id are not
// carried over, so modes that differ only in those collapse into one plan.
std::vector<ScalingPlan> nativeHiDPIPlans(const ScalingDisplay& display) {
    std::vector<ScalingPlan> plans;
    if (!display.nativeModes) return plans;
    for (const ScalingDisplay::Mode& m : *display.nativeModes) {
        if (m.width < 320 || m.height < 240 || m.pixelsWide != 2 * m.width || m.pixelsHigh != 2 * m.height) continue;
        ScalingPlan plan{m.width, m.height};
        if (std::find(plans.begin(), plans.end(), plan) == plans.end()) plans.push_back(plan);
    }
    stableSort(plans, nativeHiDPIPlanBefore);
    return plans;
}

// Applies a higher minimum to the sorted list and keeps its order. A 512 by 384 plan passes the
// earlier filter but is dropped here; 640 by 360 is just large enough.
std::vector<ScalingPlan> offeredHiDPIPlans(const ScalingDisplay& display) {
    std::vector<ScalingPlan> plans;
    for (const ScalingPlan& plan : nativeHiDPIPlans(display))
        if (plan.width >= 640 && plan.height >= 360) plans.push_back(plan);
    return plans;
}

// The result points into the displays vector, so changing or destroying the inventory invalidates
// it. Null means no key or no match.
const ScalingDisplay* ScalingInventory::display(const std::optional<std::string>& key) const {
    if (!key) return nullptr;
    for (const ScalingDisplay& d : displays)
        if (d.uuid == *key) return &d;
    return nullptr;
}

std::optional<ScalingInventory> decodeScalingInventory(const Json& reply) {
    try {
        if (!reply.is_object()) return std::nullopt;
        ScalingInventory inventory;
        const Json& displays = required(reply, "displays");
        if (!displays.is_array()) return std::nullopt;
        // A throw inside this loop also discards the displays already collected, so callers get no
        // partial inventory.
        for (const Json& value : displays)
            if (auto d = display(value)) inventory.displays.push_back(std::move(*d));
        const Json& limits = required(reply, "limits");
        if (!limits.is_object()) return std::nullopt;
        inventory.limits.chip = text(required(limits, "chip"));
        inventory.limits.maxWidth = integer<std::int64_t>(required(limits, "maxWidth"));
        inventory.limits.maxHeight = integer<std::int64_t>(required(limits, "maxHeight"));
        inventory.limits.maxPixels = integer<std::int64_t>(required(limits, "maxPixels"));
        return inventory;
    } catch (const Undecodable&) {
        return std::nullopt;
    } catch (const Json::exception&) {
        // Type errors raised by the JSON library itself end the same way as the readers' own
        // failures.
        return std::nullopt;
    }
}

std::optional<ScalingInventory> decodeScalingInventory(std::string_view text) {
    auto parsed = platform::json::parse(text);
    if (!parsed) return std::nullopt;
    return decodeScalingInventory(*parsed);
}

// The clock is held by reference and must outlive the cache. The observer captures this object's
// address, so the object has to stay in place while the observer is registered.
ScalingInventoryCache::ScalingInventoryCache(platform::System& system)
    : now_([&clock = system.clock()] { return clock.uptimeReading(); }) {
    observer_ = system.notificationCenter().addObserver(platform::kScreenParametersChangedNotification,
                                                        [this](const platform::Notification&) { forget(); });
}

// Registers no observer, so screen changes do not clear a cache built this way.
ScalingInventoryCache::ScalingInventoryCache(std::function<platform::Uptime()> now) : now_(std::move(now)) {}

// An entry whose age equals the lifetime already counts as expired. It is not erased here, merely
// withheld until the next store replaces it.
std::optional<ScalingInventory> ScalingInventoryCache::read() const {
    if (value_ && now_() - fetchedAt_ < kInventoryCacheLifetime) return value_;
    return std::nullopt;
}

void ScalingInventoryCache::store(ScalingInventory inventory) {
    value_ = std::move(inventory);
    // Age counts from storing, not from when the worker gathered the data.
    fetchedAt_ = now_();
}

}  // namespace vistrel
