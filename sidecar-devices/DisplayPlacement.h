#pragma once
// The display side of a Sidecar connection: whether a Sidecar display is
// online, when the arrangement has settled, and the plan that turns a
// mirroring Sidecar display into an independent one at the left edge.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/core/Duration.h"
#include "platform/display/DisplayTypes.h"

namespace platform {
class DisplayServices;
}

namespace pallwick {

using Json = nlohmann::json;

// The vendor number of the displays the resolution worker creates.
inline constexpr std::uint32_t kWorkerVirtualDisplayVendor = 22100;
// How long the same arrangement must be seen before it counts as settled.
inline constexpr platform::Seconds kSettleSeconds{2.0};

struct DisplayRecord {
    platform::DisplayID id = 0;
    platform::DisplayID mirrorOf = 0;
    std::uint32_t vendor = 0;
    bool builtIn = false;
    bool main = false;
    bool active = false;
    double x = 0;
    double width = 0;
};

struct PlacedDisplay {
    platform::DisplayID id = 0;
    std::int64_t x = 0;
    std::int64_t y = 0;
    bool operator==(const PlacedDisplay&) const = default;
};

struct SeparationPlan {
    std::vector<platform::DisplayID> separate;  // never empty
    std::optional<platform::DisplayID> main;
    std::vector<PlacedDisplay> place;
};

Json toJson(const SeparationPlan& plan);

// `displays` may be null: every request then fails.
// True when an online display is a Sidecar display, or when the online list
// cannot be read.
bool sidecarDisplayOnline(platform::DisplayServices* displays);
// Sorted "id:w:h:pw:ph:mirror:x:y" texts joined with ";"; none when the list
// or a display's current mode cannot be read.
std::optional<std::string> displaySignature(platform::DisplayServices* displays);
std::vector<DisplayRecord> onlineDisplayRecords(platform::DisplayServices* displays);

bool hasVendor(const DisplayRecord& record, std::uint32_t vendor);
bool compareDisplayRecordIDs(const DisplayRecord& lhs, const DisplayRecord& rhs);

// Settled once the same signature has been seen, with a Sidecar display
// online, for `stable` of uptime. `remembered` and `rememberedTime` carry the
// state between calls.
bool displaysSettled(const std::optional<std::string>& signature, bool sidecarOnline,
                     std::optional<std::string>& remembered, platform::Uptime& rememberedTime, platform::Uptime uptime,
                     platform::Seconds stable = kSettleSeconds);

// None when no Sidecar display mirrors or is mirrored by an ordinary display.
std::optional<SeparationPlan> sidecarSeparationPlan(const std::vector<DisplayRecord>& records);

// Carries out the plan in one transaction for this login session: all of it
// or, on any failure, none of it.
bool applySeparationPlan(platform::DisplayServices* displays, const SeparationPlan& plan);

}  // namespace pallwick
