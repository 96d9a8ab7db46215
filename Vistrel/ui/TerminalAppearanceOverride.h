#pragma once
// While any display shows a green or amber terminal filter, the whole system
// is switched to the dark appearance with automatic switching off; what the
// user had is remembered (also in the defaults, so a restart after a crash
// can restore it) and put back when no terminal filter is left, unless the
// user changed the appearance meanwhile. 0.25 s after every update the
// program's views learn whether the system's darkness flipped. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Vistrel/colour/RetroSettings.h"

namespace vistrel {

inline constexpr const char* kTerminalAppearanceRestoreKey = "vistrelTerminalAppearanceRestore";

namespace SystemAppearance {
struct Preference {
    bool dark = false;
    bool automatic = false;
    bool operator==(const Preference&) const = default;
};
// JSON {"automatic": …, "dark": …}; nullopt for anything that does not decode.
std::string encode(const Preference& preference);
std::optional<Preference> decode(const std::string& text);
}  // namespace SystemAppearance

class TerminalAppearanceOverride {
public:
    using Read = std::function<std::optional<SystemAppearance::Preference>()>;
    using Write = std::function<bool(const SystemAppearance::Preference&)>;
    using Persist = std::function<void(const std::optional<SystemAppearance::Preference>&)>;

    // The restore record is read from the app defaults now. The process has
    // one, made by the shell's production services over the system
    // appearance service (systemTerminalAppearanceOverride()).
    TerminalAppearanceOverride(Read read, Write write, Persist persist);

    Read read;
    Write write;
    Persist persist;
    std::optional<SystemAppearance::Preference> saved;
    bool active = false;
    SystemAppearance::Preference forced{true, false};

    void update(const std::vector<RetroFilter>& retroFilters);
};

// The system appearance through the platform's service; none (or false)
// when the service or one of its functions is missing.
std::optional<SystemAppearance::Preference> readSystemAppearance();
bool writeSystemAppearance(const SystemAppearance::Preference& preference);

// Stores the record under the restore key, or removes it for nullopt.
void persistAppearanceRestore(const std::optional<SystemAppearance::Preference>& preference);

// The override over the system appearance service and the restore key.
// Without the service (or its functions) nothing can be read or written:
// forcing is skipped and a pending restore stays recorded.
std::unique_ptr<TerminalAppearanceOverride> systemTerminalAppearanceOverride();

// Posts systemAppearanceChangedNotification when the system's darkness
// differs from the last one broadcast (or none was); main thread only.
void postSystemAppearanceChangeIfNeeded();
std::optional<bool>& lastKnownSystemDark();

}  // namespace vistrel
