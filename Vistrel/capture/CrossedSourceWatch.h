#pragma once
// The records of the application's display monitor: the retry of failed
// filters owed once a changed display graph has settled, and the display
// changes that reveal a crossed capture source (an own virtual display that
// appeared while another display was reported removed, both still online).
// Plain values; main thread.
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "Vistrel/foundation/DisplayRecords.h"
#include "platform/core/Duration.h"

namespace vistrel {

struct SettledCaptureRetry {
    std::optional<std::vector<DisplayInfo>> snapshot;
    std::optional<platform::HostTime> changedAt;  // the last change
    bool pending = false;

    static constexpr platform::Seconds kSettle{3.0};

    // A display change: a retry is owed once the graph settles.
    void noteChange(platform::HostTime now);
    // The display list of this tick; a different list than the last counts as a change.
    void observe(const std::vector<DisplayInfo>& displays, platform::HostTime now);
    // True once, when a retry is owed, nothing is busy and the last change is
    // at least three seconds old.
    bool takeDue(bool busy, platform::HostTime now);
};

struct CrossedSourceWatch {
    struct Removal {
        std::uint32_t id = 0;
        platform::WallTime at{};
    };
    struct Source {
        std::uint32_t id = 0;
        std::optional<std::uint32_t> owner;  // the physical display being re-sized
        bool startup = false;                // appeared before the launch setup finished
        platform::WallTime at{};
    };
    std::vector<Removal> removals;
    std::vector<Source> sources;
    std::optional<platform::WallTime> lastEvent;  // none: no event yet

    static constexpr std::size_t kKept = 64;
    static constexpr std::uint32_t kAddFlag = 0x10;
    static constexpr std::uint32_t kRemoveFlag = 0x20;
    // A removal this close to a source's appearance pairs with it.
    static constexpr platform::Seconds kPairWindow{1.5};

    // One reconfiguration event at wall-clock `at`; `ownVirtual` tells
    // whether the display is one of the application's virtual displays.
    void record(std::uint32_t id, std::uint32_t flags, bool ownVirtual, std::optional<std::uint32_t> owner, bool startup,
                platform::WallTime at);
    // The description of the last counted pair of an online source and an
    // online display reported removed within 1.5 s of its appearance; none
    // when no pair counts. `mirrors` gives the display a display mirrors (0: none).
    std::optional<std::string> crossedPair(const std::function<bool(std::uint32_t)>& online,
                                           const std::function<std::uint32_t(std::uint32_t)>& mirrors) const;
    void clear();
};

}  // namespace vistrel
