/*
 * Checks which process may own a hot key, set the cursor image or hide the cursor, and what
 * becomes of each when that process goes away. A process is played by a TestSystem joined to the
 * World through an in-process client, and two of them share one World where processes compete.
 * Calls go in through the platform services, and the outcome is read back from those services,
 * from admin requests or from the action log. Closing a client stands for the process ending.
 */
#include <gtest/gtest.h>

#include "platform/cursor/CursorServices.h"
#include "platform/events/EventMonitors.h"
#include "platform/hotkeys/HotKeys.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/PointerConcerns.h"
#include "platform/sim/World.h"
#include "platform/sim/tests/AdminResult.h"
#include "platform/testing/TestSystem.h"
#include "platform/windows/WindowServer.h"

namespace platform::sim {
namespace {

TEST(HotKeyConcern, PressReachesOnlyTheRegisteringProcessWhileItIsConnected) {
    testing::TestSystem system;
    World world("laptop-4k");
    auto guard = world.connect(system, "VistrelGuard");
    guard->install(system);
    auto& hotKeys = system.get<HotKeys>();
    std::vector<HotKeyID> pressed;
    ASSERT_TRUE(hotKeys.installHandler([&](HotKeyID id) { pressed.push_back(id); }));
    const HotKeyID id{fourCharCode("GMRD"), 1};
    auto ref = hotKeys.registerHotKey(53, 6400, id);
    ASSERT_TRUE(ref);

    Json press{{"op", "admin.hotkey-press"}, {"keyCode", 53}, {"modifiers", 6400}};
    // The combination must match exactly: 6400 is 4096 + 2048 + 256, so 4096 alone is not enough.
    // The default passed to value() is the opposite of the expected answer, so a reply without the
    // field fails the check as well.
    EXPECT_EQ(adminResult(world, {{"op", "admin.hotkey-press"}, {"keyCode", 53}, {"modifiers", 4096}}).value("delivered", true), false);
    EXPECT_EQ(adminResult(world, press).value("delivered", false), true);
    // The handler is called from the run loop, so the press is counted only after it has run.
    system.runUntilIdle();
    ASSERT_EQ(pressed.size(), 1u);
    EXPECT_EQ(pressed[0], id);

    // Another process cannot take the combination while it is registered.
    testing::TestSystem otherSystem;
    auto other = world.connect(otherSystem, "Other");
    other->install(otherSystem);
    EXPECT_FALSE(otherSystem.get<HotKeys>().registerHotKey(53, 6400, id));

    // Closing frees the combination: the same press is no longer delivered, and the second
    // process, refused a moment ago, can now register it.
    guard->close();  // the registration ends with its process
    EXPECT_EQ(adminResult(world, press).value("delivered", true), false);
    EXPECT_TRUE(otherSystem.get<HotKeys>().registerHotKey(53, 6400, id));
}

// The same image is offered twice, before and after the property is set, so the property alone
// accounts for the change of answer.
TEST(CursorConcern, BackgroundProcessSetsTheCursorOnlyWithThePropertyAndTheImageOutlivesIt) {
    testing::TestSystem system;
    World world("laptop-4k");
    auto app = world.connect(system, "Vistrel");
    app->install(system);
    auto& cursors = system.get<CursorServices>();
    auto arrow = cursors.systemCursor("arrow");
    ASSERT_TRUE(arrow);
    EXPECT_EQ(cursors.currentSystemCursor(), arrow);
    // Two pixels by one, at four bytes a pixel, need exactly these eight bytes.
    CursorImage custom{2, 1, {0, 0}, {1, 2, 3, 255, 4, 5, 6, 255}};
    EXPECT_FALSE(cursors.setCurrentCursor(custom));
    EXPECT_EQ(cursors.setConnectionProperty("SetsCursorInBackground", true), 0);
    // An unknown property name is reported by a non-zero result.
    EXPECT_NE(cursors.setConnectionProperty("SomethingElse", true), 0);
    EXPECT_TRUE(cursors.setCurrentCursor(custom));
    app->close();
    // The image belongs to the world once set, so closing the process that set it does not bring
    // the arrow back.
    EXPECT_EQ(adminResult(world, {{"op", "admin.cursor"}}).value("current", std::string()), "custom");
}

// The property is never set here, so permission can only come from being frontmost. The scenario's
// editor holds that place at first, and a click then moves it to this process.
TEST(CursorConcern, TheFrontmostApplicationSetsTheCursorWithoutTheProperty) {
    testing::TestSystem system;
    World world(R"({"displays": [{"id": 1, "main": true, "origin": [0, 0],
                                  "modes": [{"id": 1, "width": 800, "height": 500, "pixelsWide": 800, "pixelsHigh": 500,
                                             "default": true}]}],
                   "apps": [{"pid": 501, "bundleIdentifier": "com.example.editor", "name": "Editor",
                             "windows": [{"title": "Editor", "frame": [300, 100, 300, 200]}]}]})");
    auto app = world.connect(system, "Vistrel");
    app->install(system);
    auto& cursors = system.get<CursorServices>();
    const CursorImage custom{2, 1, {0, 0}, {1, 2, 3, 255, 4, 5, 6, 255}};
    EXPECT_FALSE(cursors.setCurrentCursor(custom)) << "the editor is frontmost";
    WindowAttributes a;
    // The window spans x 50 to 250 and y 100 to 200 from the bottom. The click below is at x 100
    // and 350 from the top, which is 500 - 350 = 150 from the bottom, so it lands inside. The
    // editor's window starts at x 300 and cannot take it.
    a.frame = {50, 100, 200, 100};
    a.interfaceWindow = true;
    auto window = system.get<WindowServer>().makeWindow(a);
    window->orderFront();
    // A click on its window brings this process to the front (y up from the bottom of the 500-point display).
    adminResult(world, {{"op", "admin.input"},
                        {"events", Json::array({{{"type", static_cast<std::uint32_t>(EventType::leftMouseDown)}, {"x", 100}, {"y", 350}},
                                                {{"type", static_cast<std::uint32_t>(EventType::leftMouseUp)}, {"x", 100}, {"y", 350}}})}});
    // Lets the process handle what the click sent it before it tries the cursor again.
    system.runUntilIdle();
    EXPECT_TRUE(cursors.setCurrentCursor(custom));
    EXPECT_EQ(adminResult(world, {{"op", "admin.cursor"}}).value("current", std::string()), "custom");
}

// Visibility is shared, but the counts behind it are kept per process: the cursor shows only when
// no connected process has a hide outstanding.
TEST(CursorConcern, HidesAreCountedPerProcessAndEndWithIt) {
    testing::TestSystem system;
    World world("laptop-4k");
    auto app = world.connect(system, "Vistrel");
    app->install(system);
    testing::TestSystem otherSystem;
    auto other = world.connect(otherSystem, "Other");
    other->install(otherSystem);
    auto& mine = system.get<CursorServices>();
    auto& theirs = otherSystem.get<CursorServices>();

    // The surplus show is not banked either: the hide after it still counts as 1, and the log has
    // no line for the show.
    EXPECT_EQ(mine.showCursor(1), 0);  // a show without a hide changes nothing
    EXPECT_EQ(mine.hideCursor(1), 0);
    EXPECT_EQ(mine.hideCursor(1), 0);
    EXPECT_EQ(theirs.hideCursor(2), 0);
    EXPECT_FALSE(cursorPicture(world).visible);
    EXPECT_EQ(theirs.showCursor(2), 0);
    EXPECT_EQ(mine.showCursor(1), 0);
    // The other process is back at 0, but this one hid twice and showed once, so 2 - 1 = 1 keeps
    // the cursor hidden.
    EXPECT_FALSE(mine.isCursorVisible()) << "one hide of this process is still outstanding";
    app->close();  // as if it crashed with the cursor hidden
    // Closing drops the outstanding hide, so the remaining process sees the cursor without making
    // a call of its own.
    EXPECT_TRUE(theirs.isCursorVisible());
    EXPECT_TRUE(cursorPicture(world).visible);
    // Each count is that of the process named on the line, so Other starts at 1 although Vistrel
    // already stands at 2. The last line comes from the close, not from a call to showCursor.
    EXPECT_EQ(world.actionLog(), (std::vector<std::string>{"hide-cursor count=1 by=Vistrel", "hide-cursor count=2 by=Vistrel",
                                                           "hide-cursor count=1 by=Other", "show-cursor count=0 by=Other",
                                                           "show-cursor count=1 by=Vistrel",
                                                           "show-cursor count=0 by=Vistrel (closed)"}));
}

}  // namespace
}  // namespace platform::sim
