#pragma once
// The simulated desk of the retro interaction tests: a plain main display
// (1440 × 900) and a 1920 × 1080 display to its right that the tests give a
// retro filter, Notes in front with a window on the right-hand display, a
// browser, and the system's login and authentication programs.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/display/Screens.h"
#include "platform/sim/ActivationConcerns.h"
#include "platform/sim/AudioConcerns.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/PermissionConcerns.h"
#include "platform/sim/TapConcerns.h"
#include "platform/sim/World.h"
#include "platform/testing/TestSystem.h"

using namespace std::chrono_literals;

namespace vistrel::retrotest {

inline constexpr const char* kDeskScenario = R"({
  "displays": [
    {"id": 1, "key": "plain", "main": true, "origin": [0, 0],
     "modes": [{"id": 1, "width": 1440, "height": 900, "pixelsWide": 2880, "pixelsHigh": 1800, "default": true}]},
    {"id": 2, "key": "tv", "origin": [1440, 0],
     "modes": [{"id": 1, "width": 1920, "height": 1080, "pixelsWide": 1920, "pixelsHigh": 1080, "default": true}]}
  ],
  "apps": [
    {"pid": 612, "bundleIdentifier": "com.example.notes", "name": "Notes",
     "windows": [{"title": "Note", "frame": [1700, 200, 800, 500], "fill": [1, 1, 0.8]}]},
    {"pid": 613, "bundleIdentifier": "com.example.browser", "name": "Browser"},
    {"pid": 701, "bundleIdentifier": "com.apple.loginwindow", "name": "loginwindow"},
    {"pid": 702, "bundleIdentifier": "com.apple.SecurityAgent", "name": "SecurityAgent"},
    {"pid": 703, "bundleIdentifier": "com.apple.CoreServicesUIAgent", "name": "CoreServicesUIAgent"}
  ],
  "pointer": {"x": 100, "y": 100}
})";

inline double midX(const platform::Rect& r) { return r.minX() + r.width() / 2; }
inline double midY(const platform::Rect& r) { return r.minY() + r.height() / 2; }

// One simulated desk, with this process connected as "Vistrel".
struct Desk {
    platform::testing::TestSystem system;
    platform::sim::World world{kDeskScenario};
    std::shared_ptr<platform::sim::InProcessClient> app;

    Desk() {
        app = world.connect(system, "Vistrel");
        app->install(system);
    }
    // A vistrel-sim command line, through the words' own parsing.
    platform::sim::Json word(const std::string& command, std::vector<std::string> arguments) {
        std::optional<platform::sim::Json> request = platform::sim::tapRequestFor(command, arguments);
        if (!request) request = platform::sim::activationRequestFor(command, arguments);
        if (!request) request = platform::sim::audioRequestFor(command, arguments);
        if (!request) request = platform::sim::permissionRequestFor(command, arguments);
        return world.admin(*request);
    }
    // The pointer moves to a global point (bottom-left origin), as the mouse
    // moves it, and a frame's time passes.
    void moveTo(double x, double y) {
        word("mouse", {"move", number(x), number(y)});
        system.runUntilIdle();
        system.advance(20ms);
    }
    platform::Rect retroFrame() { return system.get<platform::Screens>().screens().at(1).frame; }
    platform::Rect plainFrame() { return system.get<platform::Screens>().screens().at(0).frame; }
    bool systemCursorVisible() { return world.admin({{"op", "admin.cursor"}})["result"].value("visible", true); }
    std::vector<std::string> log(const std::string& prefix) {
        std::vector<std::string> lines;
        for (const std::string& line : world.actionLog())
            if (line.rfind(prefix, 0) == 0) lines.push_back(line);
        return lines;
    }
    static std::string number(double v) {
        std::string text = std::to_string(v);
        text.erase(text.find_last_not_of('0') + 1);
        if (!text.empty() && text.back() == '.') text.pop_back();
        return text;
    }
};

}  // namespace vistrel::retrotest
