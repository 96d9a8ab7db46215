/*
 * One test drives the window keeper through a simulated world. It notes where four windows stand,
 * has the keeper remember them, moves them all to the origin and asks for a restore. One
 * application stops answering between the two calls, so a single run covers windows put back and a
 * window left behind. Work moves on only when the test system is run, so each request is followed
 * by runUntilIdle before its outcome is checked.
 */
#include "Vistrel/scaling/WindowKeeperPlatforms.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/sim/InProcessClient.h"
#include "platform/sim/World.h"
#include "platform/testing/TestSystem.h"
#include "platform/windows/WindowServer.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

using platform::Rect;

// Two applications' windows on one display; the change piles them up at the
// top left, and the keeper puts them back through Accessibility. The third
// application does not answer and keeps its window where the change left it.
constexpr const char* kPlatformsScenario = R"({
  "displays": [{"id": 1, "key": "main", "main": true, "builtIn": true, "origin": [0, 0],
                "modes": [{"id": 1, "width": 800, "height": 500, "pixelsWide": 800, "pixelsHigh": 500,
                           "refreshRate": 60, "default": true}]}],
  "apps": [
    {"pid": 501, "name": "Editor", "windows": [{"title": "First", "frame": [100, 100, 300, 200]},
                                                {"title": "Second", "frame": [420, 150, 300, 200]}]},
    {"pid": 502, "name": "Viewer", "windows": [{"title": "Picture", "frame": [200, 260, 240, 180]}]},
    {"pid": 503, "name": "Stuck", "windows": [{"title": "Busy", "frame": [50, 300, 200, 150]}]}
  ]
})";

TEST(SystemWindowKeeperPlatform, PutsOtherApplicationsWindowsBackAfterAChange) {
    platform::testing::TestSystem system;
    platform::sim::World world(kPlatformsScenario);
    auto me = world.connect(system, "Vistrel");
    me->install(system);
    auto& server = system.get<platform::WindowServer>();
    const std::set<std::string> titles{"First", "Second", "Picture", "Busy"};
    // Positions are read from the window server, not from the keeper, so the checks do not rest on
    // the keeper's own account.
    auto frames = [&] {
        std::map<std::string, Rect> byTitle;
        for (const auto& d : server.windowDescriptions(platform::window_list::onScreenOnly))
            if (titles.count(d.name) && d.bounds) byTitle[d.name] = *d.bounds;
        return byTitle;
    };
    const auto before = frames();
    ASSERT_EQ(before.size(), 4u);

    auto keeper = ResolutionWindowKeeper::create(
        system, systemWindowKeeperPlatform(system, [] { return true; }, [] {
            return std::vector<std::pair<std::string, Rect>>{{"main", Rect(0, 0, 800, 500)}};
        }));
    bool remembered = false;
    keeper->rememberWindows([&] { remembered = true; });
    system.runUntilIdle();
    ASSERT_TRUE(remembered);
    EXPECT_EQ(keeper->lastReport["captured"], 4);

    // Silenced only after remembering, so its window is among the four captured.
    world.admin({{"op", "admin.ax-unresponsive"}, {"pid", 503}, {"on", true}});
    for (const auto& d : server.windowDescriptions(platform::window_list::onScreenOnly))
        if (titles.count(d.name))
            world.admin({{"op", "admin.window-frame"}, {"number", d.number}, {"x", 0}, {"y", 0}});
    bool done = false;
    keeper->restoreWindows(false, [&] { done = true; });
    system.runUntilIdle();
    // Gives work that the restore put off by up to 250 ms its turn before done is checked.
    system.advance(250ms);
    system.runUntilIdle();
    ASSERT_TRUE(done);
    auto after = frames();
    for (const char* title : {"First", "Second", "Picture"}) EXPECT_EQ(after[title], before.at(title)) << title;
    // Only the origin is compared, because the simulated change set x and y alone.
    EXPECT_EQ(after["Busy"].origin, (platform::Point{0, 0}));
    // The unanswered window may be counted under either heading, so the sum is tested.
    EXPECT_GE(keeper->lastReport["failed"] + keeper->lastReport["skipped"], 1);
}

}  // namespace
}  // namespace vistrel
