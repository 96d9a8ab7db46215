/*
 * Forces a dark system appearance while a terminal filter is in use and restores the earlier one
 * afterwards. update drives it through three injected functions (read, write, persist), with the
 * pending restore held in saved and mirrored in the defaults. Whatever update decides, it
 * schedules a delayed check that compares the system's darkness with the last value broadcast and
 * posts a notification on a difference.
 */
#include "Vistrel/ui/TerminalAppearanceOverride.h"

#include <cstdlib>
#include <algorithm>
#include <memory>

#include <nlohmann/json.hpp>

#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/ui/AppTheme.h"
#include "platform/appearance/SystemAppearance.h"
#include "platform/core/Defaults.h"
#include "platform/core/MainThread.h"
#include "platform/core/Notifications.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"

namespace vistrel {

namespace SystemAppearance {

std::string encode(const Preference& p) { return nlohmann::json{{"dark", p.dark}, {"automatic", p.automatic}}.dump(); }

std::optional<Preference> decode(const std::string& text) {
    // Parsing runs without exceptions: malformed text gives a discarded value, which is not an
    // object and so ends in nullopt below.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    const auto dark = json.find("dark"), automatic = json.find("automatic");
    if (dark == json.end() || automatic == json.end() || !dark->is_boolean() || !automatic->is_boolean()) return std::nullopt;
    return Preference{dark->get<bool>(), automatic->get<bool>()};
}

}  // namespace SystemAppearance

TerminalAppearanceOverride::TerminalAppearanceOverride(Read read, Write write, Persist persist)
    : read(std::move(read)), write(std::move(write)), persist(std::move(persist)) {
    // A record left by an earlier run becomes the pending restore, so the first update without a
    // terminal filter can put it back.
    if (auto stored = appDefaults().string(kTerminalAppearanceRestoreKey)) saved = SystemAppearance::decode(*stored);
}

std::optional<SystemAppearance::Preference> readSystemAppearance() {
    auto* system = platform::System::current().find<platform::SystemAppearance>();
    if (!system) return std::nullopt;
    auto dark = system->darkAppearance();
    auto automatic = system->switchesAutomatically();
    if (!dark || !automatic) return std::nullopt;
    return SystemAppearance::Preference{*dark, *automatic};
}

bool writeSystemAppearance(const SystemAppearance::Preference& preference) {
    auto* system = platform::System::current().find<platform::SystemAppearance>();
    if (!system) return false;
    // Both are asked even when the first fails, as the framework would; a
    // failed write is reported, so the restore record is not kept for a
    // change that never happened.
    const bool dark = system->setDarkAppearance(preference.dark, true);
    const bool automatic = system->setSwitchesAutomatically(preference.automatic);
    return dark && automatic;
}

std::unique_ptr<TerminalAppearanceOverride> systemTerminalAppearanceOverride() {
    return std::make_unique<TerminalAppearanceOverride>(readSystemAppearance, writeSystemAppearance, persistAppearanceRestore);
}

void TerminalAppearanceOverride::update(const std::vector<RetroFilter>& filters) {
    platform::assertMainThread();
    const bool terminal = std::any_of(filters.begin(), filters.end(), [](RetroFilter f) {
        return f == RetroFilter::greenTerminal || f == RetroFilter::amberTerminal;
    });
    if (terminal) {
        // The switch is tried once, on the change from no terminal filter to some; further updates
        // with one do not force the appearance again.
        if (!active) {
            active = true;
            // A restore still pending holds the user's real preference, so it is not replaced by a
            // fresh reading, which might be the forced one.
            if (!saved) {
                const auto current = read();
                if (current && !(*current == forced)) {
                    saved = current;
                    // The record is stored before the system is changed, so a crash between the
                    // two steps still leaves something to restore from. A failed write takes both
                    // copies back.
                    persist(current);
                    if (!write(forced)) {
                        saved.reset();
                        persist(std::nullopt);
                    }
                }
            }
        }
    } else {
        active = false;
        if (saved) {
            // When the appearance cannot be read, the record stays for a later update to try
            // again.
            if (const auto current = read()) {
                // Both fields count. Forced is dark with automatic off, so a user who merely
                // turned automatic on keeps that choice and the record is dropped.
                if (!(*current == forced)) {
                    // The user changed the appearance since: leave it.
                    saved.reset();
                    persist(std::nullopt);
                } else if (write(*saved)) {
                    saved.reset();
                    persist(std::nullopt);
                }
            }
        }
    }
    platform::System::current().mainRunLoop().scheduleOnce(platform::Seconds(0.25), [] { postSystemAppearanceChangeIfNeeded(); });
}

void persistAppearanceRestore(const std::optional<SystemAppearance::Preference>& preference) {
    if (preference) appDefaults().set(kTerminalAppearanceRestoreKey, SystemAppearance::encode(*preference));
    else appDefaults().remove(kTerminalAppearanceRestoreKey);
}

std::optional<bool>& lastKnownSystemDark() {
    static std::optional<bool> value;
    return value;
}

void postSystemAppearanceChangeIfNeeded() {
    platform::assertMainThread();
    auto& system = platform::System::current();
    if (!system.mainRunLoop().isMainThread()) std::abort();  // main thread only, as the views it tells are
    const bool dark = systemAppearanceIsDark();
    // An empty optional equals neither true nor false, so the first call posts.
    if (lastKnownSystemDark() == dark) return;
    // Stored before posting, so an observer that calls back into this function finds the new value
    // and does not post again.
    lastKnownSystemDark() = dark;
    system.notificationCenter().post(systemAppearanceChangedNotification);
}

}  // namespace vistrel
