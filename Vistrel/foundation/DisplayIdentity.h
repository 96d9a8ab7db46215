#pragma once
// Display identity continuity: at launch, monitors that came back under a new
// display key get the settings, sizes, names, preset choices and remembered
// setups of their old key; and a remembered arrangement is mapped onto the
// current displays' sizes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Vistrel/foundation/DisplayRecords.h"
#include "platform/core/Duration.h"

namespace platform {
class Defaults;
}

namespace vistrel {

struct DisplayIdentityCarry {
    // One online display with a UUID, as migration sees it.
    struct Screen {
        std::string key;
        std::uint32_t vendor = 0;
        std::uint32_t model = 0;
        std::uint32_t serial = 0;              // 0 when the monitor reports none
        std::optional<std::string> name;       // without " (Vistrel)"; missing without a screen
        bool operator==(const Screen&) const = default;
    };
    // One change of display key.
    struct Move {
        std::string from;
        std::string to;
        bool operator==(const Move&) const = default;
    };
};

// "vendor:model:serial" for a monitor with a serial that is not one of the
// worker's virtual displays; nullopt otherwise.
std::optional<std::string> hardwareIdentity(const DisplayIdentityCarry::Screen& screen);

// Recognises monitors under new keys and carries their settings. `screens`
// are the online displays with a UUID in the window server's order; `now` is
// stored as seconds since 1970. Main thread, once per launch.
void migrateDisplayIdentities(platform::Defaults& defaults, const std::vector<DisplayIdentityCarry::Screen>& screens,
                              platform::WallTime now);

// Copies the per-display settings of each move's old key to its new key
// (keeping what the new key held in "displayIdentityReplaced"), and renames
// the key inside the remembered setups.
void carryDisplaySettings(const std::vector<DisplayIdentityCarry::Move>& moves, platform::Defaults& defaults);

// Origins (rounded, top-left) that place the current screens as they sat in
// the remembered profile, relative to an anchor screen.
std::map<std::string, platform::Point> setupArrangementOrigins(const DisplaySetupProfile& remembered,
                                                               const std::vector<DisplaySetupScreen>& displays);

}  // namespace vistrel
