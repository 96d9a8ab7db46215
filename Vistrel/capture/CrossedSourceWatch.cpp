/*
 * Keeps two independent records of display changes. The retry part works as a debounce: changes
 * restart a waiting time, and takeDue() hands out the owed retry once it has passed. The watch
 * part collects additions and removals through record(), and crossedPair() later compares them
 * with the current display state, so it can be asked repeatedly without changing anything.
 */
#include "Vistrel/capture/CrossedSourceWatch.h"

#include <algorithm>
#include <cmath>

namespace vistrel {
namespace {

template <typename T>
void keepNewest(std::vector<T>& list, std::size_t count) {
    if (list.size() > count) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(count));
}

}  // namespace

void SettledCaptureRetry::noteChange(platform::HostTime now) {
    changedAt = now;
    pending = true;
}

void SettledCaptureRetry::observe(const std::vector<DisplayInfo>& displays, platform::HostTime now) {
    // The first list is just the baseline and owes no retry.
    if (snapshot && *snapshot != displays) noteChange(now);
    snapshot = displays;
}

bool SettledCaptureRetry::takeDue(bool busy, platform::HostTime now) {
    // Changes at 10 s and 12 s make the retry due at 15 s, not 13 s. When busy, `pending` stays
    // set, so the retry is delayed and not lost.
    if (!pending || busy || !changedAt || now - *changedAt < kSettle) return false;
    pending = false;
    return true;
}

void CrossedSourceWatch::record(std::uint32_t id, std::uint32_t flags, bool ownVirtual, std::optional<std::uint32_t> owner,
                                bool startup, platform::WallTime at) {
    lastEvent = at;
    // An addition cancels the display's earlier removal, since it has come back. An event with
    // both flags passes through both blocks in this order and ends up as a removal.
    if (flags & kAddFlag) {
        std::erase_if(removals, [id](const Removal& r) { return r.id == id; });
        if (ownVirtual) sources.push_back({id, owner, startup, at});
    }
    if (flags & kRemoveFlag) {
        removals.push_back({id, at});
        std::erase_if(sources, [id](const Source& s) { return s.id == id; });
    }
    keepNewest(removals, kKept);
    keepNewest(sources, kKept);
}

std::optional<std::string> CrossedSourceWatch::crossedPair(const std::function<bool(std::uint32_t)>& online,
                                                           const std::function<std::uint32_t(std::uint32_t)>& mirrors) const {
    std::optional<std::string> description;
    for (const auto& source : sources) {
        if (!online(source.id)) continue;
        for (const auto& removal : removals) {
            // The absolute difference lets the removal come before or after the source's
            // appearance.
            if (removal.id == source.id || std::chrono::abs(removal.at - source.at) > kPairWindow || !online(removal.id)) continue;
            const bool mirrorsSource = mirrors(removal.id) == source.id;
            const bool isOwner = source.owner && *source.owner == removal.id;
            // During launch, a removed display that mirrors the source or owns it doesn't count;
            // an unrelated one does. After launch both kinds count.
            if (source.startup && (mirrorsSource || isOwner)) continue;
            const bool receiver = mirrorsSource || isOwner;
            description = std::string(receiver ? "its own receiver" : "display") + " " + std::to_string(removal.id) +
                          " reported removed as source " + std::to_string(source.id) + " appeared" +
                          (receiver ? " after launch" : "") + ", but never left";
        }
    }
    return description;
}

void CrossedSourceWatch::clear() {
    removals.clear();
    sources.clear();
}

}  // namespace vistrel
