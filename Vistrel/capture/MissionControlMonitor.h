#pragma once
// Tells captures which displays the Dock's overview windows (Mission Control,
// App Exposé) cover: while anyone is subscribed it scans the window list 30
// times a second on its own queue, finds on-screen Dock windows covering at
// least 80 % of a display in both directions, keeps a display covered 0.18 s
// after its window was last seen, and publishes the covered display bounds on
// the main thread.
//
// Listeners, covered() and diagnostics() belong to the main thread; the poll
// state belongs to the monitor's queue.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/Duration.h"
#include "platform/core/Json.h"
#include "platform/core/Uuid.h"
#include "platform/display/DisplayTypes.h"
#include "platform/windows/WindowServer.h"

namespace platform {
class DispatchQueue;
class System;
class Timer;
}  // namespace platform

namespace vistrel {

// Posted (no object) when the user toggles the Dock and Mission Control
// pause; running captures subscribe to the monitor or leave it.
inline constexpr const char* desktopOverviewPauseChangedNotification = "VistrelDesktopOverviewPauseChanged";

struct MissionControlState {
    bool active = false;
    std::optional<platform::Uptime> absentSince;
};

struct MissionControlScreens {
    std::map<std::uint32_t, MissionControlState> states;
    std::map<std::uint32_t, platform::Rect> bounds;
    std::vector<platform::Rect> covered;
};

struct MissionControlWindowPolling {
    std::set<platform::WindowNumber> previousIDs;
    std::set<platform::WindowNumber> dockIDs;
    std::optional<std::int64_t> previousDockPID;
};

class MissionControlMonitor : public std::enable_shared_from_this<MissionControlMonitor> {
public:
    using Listener = std::function<void(const std::vector<platform::Rect>& covered)>;

    // What one scan reads (any thread); the defaults read the System's window
    // server, running applications and display services.
    struct Sources {
        std::function<std::optional<std::vector<platform::WindowNumber>>(std::uint32_t options)> windowNumbers;
        std::function<std::vector<platform::WindowDescription>(std::uint32_t options)> windowDescriptions;
        std::function<std::vector<platform::WindowDescription>(const std::vector<platform::WindowNumber>&)> describeWindows;
        std::function<std::optional<std::int64_t>()> dockProcess;
        // Active displays with their global bounds.
        std::function<std::vector<std::pair<std::uint32_t, platform::Rect>>()> displays;
    };

    // Owned through a shared pointer.
    MissionControlMonitor(platform::System& system, Sources sources = {});
    ~MissionControlMonitor();

    // Stores the listener, starts polling when it is not running, and calls the
    // listener at once with covered().
    platform::Uuid subscribe(Listener listener);
    // The last listener stops the poll.
    void unsubscribe(const platform::Uuid& id);

    const std::vector<platform::Rect>& covered() const { return covered_; }
    const platform::json::Json& diagnostics() const { return diagnostics_; }

    // One scan's poll state and its step (the queue's; tests run it directly).
    struct Poll {
        MissionControlScreens screens;
        MissionControlWindowPolling windows;
        std::optional<std::int64_t> dockPID;
        std::optional<platform::Uptime> lastFullRefresh;  // none: never
        std::vector<std::pair<std::uint32_t, platform::Rect>> displays;
    };
    struct ScanResult {
        std::vector<platform::Rect> covered;
        platform::json::Json diagnostics;
        bool changed = false;
    };
    // None when nothing changed and no full refresh happened.
    static std::optional<ScanResult> scan(Poll& poll, const Sources& sources, platform::Uptime now);

private:
    void publish(int generation, ScanResult result);
    platform::System& system_;
    Sources sources_;
    std::map<platform::Uuid, Listener> listeners_;
    std::shared_ptr<platform::Timer> timer_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    int generation_ = 0;
    std::vector<platform::Rect> covered_;
    platform::json::Json diagnostics_;
};

}  // namespace vistrel
