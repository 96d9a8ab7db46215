#pragma once
// Collects evidence that another display utility fights the program over the
// same displays (mirroring, colour transfer tables), logs each confirmed case,
// and prepares at most one notice per process. Main thread only; times are
// readings of system uptime.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/core/Duration.h"
#include "platform/core/JsonFwd.h"

namespace platform {
class System;
}

namespace vistrel {

struct DisplayConflictEvidence {
    std::map<std::string, std::vector<platform::Uptime>> samples;  // sightings within the window
    std::set<std::string> reported;
    std::map<std::string, platform::Uptime> lastSeen;

    // Records one sighting; true exactly when the key becomes reportable:
    // `threshold` sightings within 10 s, once per run of sightings (a quiet gap
    // of more than 30 s starts afresh). With `clear` the key's samples are
    // dropped and nothing is recorded.
    bool record(const std::string& key, platform::Uptime now, int threshold, bool clear);
};

struct DisplayConflictNotice {
    std::string setting;                 // "mirroring" or "colour/gamma"
    std::string displayKey;
    std::optional<std::string> appName;  // only from the owners check
    bool configuredOverlap = false;
    bool operator==(const DisplayConflictNotice&) const = default;
};

struct DisplayConflictOwners {
    struct Owner {
        std::string name;
        std::uint32_t sourceID = 0;              // the other application's virtual screen
        std::set<std::string> associatedKeys;    // upper-case UUIDs of displays attached to it
        bool operator==(const Owner&) const = default;
    };
    struct Identity {
        std::uint32_t vendor = 0;
        std::uint32_t model = 0;
        std::uint32_t serial = 0;
        bool operator==(const Identity&) const = default;
    };
    struct Source {
        std::uint32_t id = 0;
        Identity identity;
    };
};

class DisplayConflictMonitor {
public:
    // The outside display application the monitor knows by name.
    static constexpr const char* kOutsideApplicationName = "BetterDisplay";
    static constexpr const char* kDefaultOutsideApplicationIdentifier = "pro.betterdisplay.BetterDisplay";

    // Whether an application with this bundle identifier runs (not terminated).
    using RunningProbe = std::function<bool(const std::string& bundleIdentifier)>;


    explicit DisplayConflictMonitor(platform::System& system,
                                    std::string outsideApplicationIdentifier = kDefaultOutsideApplicationIdentifier);

    DisplayConflictEvidence evidence;
    std::optional<DisplayConflictNotice> pending;
    bool noticePresented = false;  // once true, never false again
    platform::Uptime settlingUntil{};  // colour/gamma evidence is discarded before this time
    platform::Uptime nextOwnersCheck{};
    std::vector<DisplayConflictOwners::Owner> owners;

    // The setting: bundle identifier of the outside application.
    std::string outsideApplicationIdentifier;
    // Answers whether the outside application runs; without one it never does.
    // The shell sets it from its running-application list.
    RunningProbe isApplicationRunning;

    // The periodic step (about once a second): settling, then at most every
    // 2 s the owners check of the displays configured by scaling sessions.
    void update(const std::set<std::string>& configuredKeys, bool displaysChanged, platform::Uptime now);

    // Holds colour/gamma judgement for the settling time (5 s) from `now`;
    // never moves the end earlier. A display change, a wake or an appearance
    // change makes transfer tables move without another program.
    void holdSettling(platform::Uptime now);
    bool isSettling(platform::Uptime now) const { return now < settlingUntil; }

    // A worker saw the mirroring of `displayKey` change externally; `details`
    // is its "external-mirror-evidence" dictionary.
    void noteMirroringMismatch(const std::string& displayKey, const std::optional<platform::json::Json>& details);

    // The pending notice, once per process; clears it and sets noticePresented.
    std::optional<DisplayConflictNotice> takePendingNotice();

    // Logs an unattributed conflict and stores its notice unless one was
    // presented or one is pending (the worker mirror report and the
    // colour/gamma check).
    void reportUnattributedConflict(const std::string& setting, const std::string& displayKey);

    // The outside application's virtual screens, from its preferences.
    std::vector<DisplayConflictOwners::Owner> readForeignVirtualScreens(
        bool running, const std::vector<DisplayConflictOwners::Source>& displays);

    // "display control conflict setting=... display=... owner=... configuredOverlap=..."
    static void logConflict(const std::string& setting, const std::string& displayKey, const std::string& owner,
                            bool configuredOverlap);

private:
    platform::System& system_;
};

}  // namespace vistrel
