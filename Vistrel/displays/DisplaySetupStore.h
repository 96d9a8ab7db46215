#pragma once
// The remembered display setups under "rememberedDisplaySetups": at most one
// profile per set of display keys, oldest first, newest last; seeded once from
// the applied unified wallpaper when nothing is remembered. Main thread only;
// the store has no lock of its own.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Vistrel/foundation/DisplayRecords.h"

namespace platform {
class Defaults;
}

namespace vistrel {

inline constexpr const char* kRememberedDisplaySetupsKey = "rememberedDisplaySetups";

class DisplaySetupStore {
public:
    // Reads the stored list (a damaged profile is dropped alone) and, when it
    // is empty, seeds it from "giantWallpaperAppliedSelection". `preferences`
    // outlives the store.
    static DisplaySetupStore load(platform::Defaults& preferences);

    // Remembers `profile`, replacing the profile of the same key set; writes
    // nothing when that profile is equal to it or it has no screens.
    void save(const DisplaySetupProfile& profile);

    // The remembered profile to recall for the displays connected now: the
    // newest of the same key set, else the partial match of the same anchor
    // that shares most keys (at least two), then differs in fewest, then is newest.
    std::optional<DisplaySetupProfile> bestMatch(const DisplaySetupProfile& current) const;

    const std::vector<DisplaySetupProfile>& profiles() const { return profiles_; }

    static std::set<std::string> screenKeys(const DisplaySetupProfile& profile);
    // The key of the external screen with the largest panel area (ties: the
    // smaller key); none without an external screen.
    static std::optional<std::string> anchorKey(const DisplaySetupProfile& profile);

private:
    explicit DisplaySetupStore(platform::Defaults& preferences) : preferences_(&preferences) {}
    void seed();

    platform::Defaults* preferences_;
    std::vector<DisplaySetupProfile> profiles_;
};

}  // namespace vistrel
