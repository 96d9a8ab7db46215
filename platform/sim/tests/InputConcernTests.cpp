/*
 * Drives simulated mouse and keyboard input through the world's admin requests and checks what a
 * connected process sees of it. Command words are parsed by inputRequestFor, handed to
 * World::admin, and come out as monitor calls, idle times, pointer positions and action log lines.
 * Monitor callbacks are checked after the test system's run loop has run, while pointer reads and
 * input observers are checked straight after the request. Time is virtual and moves here through
 * advance, so idle times can be compared exactly.
 */
#include <gtest/gtest.h>

#include "platform/cursor/CursorServices.h"
#include "platform/display/Screens.h"
#include "platform/events/EventMonitors.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/InputConcerns.h"
#include "platform/sim/World.h"
#include "platform/testing/TestSystem.h"

using namespace std::chrono_literals;

namespace platform::sim {
namespace {

// Takes the same path as a typed command line: the word and its arguments are parsed, then sent as
// an admin request. The parsed request is dereferenced unchecked, which holds because "input" is
// the word the parser handles. A malformed line throws here, while a refused request is recorded
// as a test failure and its reply still returned.
Json post(World& world, const std::string& word, const std::vector<std::string>& arguments) {
    Json reply = world.admin(*inputRequestFor("input", [&] {
        std::vector<std::string> all{word};
        all.insert(all.end(), arguments.begin(), arguments.end());
        return all;
    }()));
    EXPECT_TRUE(reply.contains("result")) << reply.dump();
    return reply;
}

// Members are destroyed in reverse order, so the fixture lets go of its client before the world,
// and the world goes before the system.
class InputConcern : public ::testing::Test {
protected:
    void SetUp() override {
        app = world.connect(system, "Vistrel");
        app->install(system);
    }
    EventMonitors& monitors() { return system.get<EventMonitors>(); }

    testing::TestSystem system;
    World world{"laptop-4k"};
    std::shared_ptr<InProcessClient> app;
};

TEST_F(InputConcern, MonitorsSeeTheEventsOfTheirMaskAndScope) {
    std::vector<std::string> seen;
    auto name = [](const InputEvent& e) { return std::to_string(static_cast<int>(e.type)); };
    // A global monitor sees events that are not directed at this process; those posted with "--to
    // Vistrel" go to the local monitors instead.
    auto global = monitors().addGlobalMonitor(eventMask(EventType::leftMouseDown) | eventMask(EventType::keyDown),
                                              [&](const InputEvent& e) { seen.push_back("global " + name(e)); });
    // The first local monitor drops key-downs, so the second sees only the clicks.
    monitors().addLocalMonitor(eventMask(EventType::keyDown) | eventMask(EventType::leftMouseDown),
                               [&](const InputEvent& e) -> std::optional<InputEvent> {
                                   seen.push_back("local " + name(e));
                                   // Returning nothing swallows the event, so later local monitors
                                   // do not get it.
                                   if (e.type == EventType::keyDown) return std::nullopt;
                                   return e;
                               });
    monitors().addLocalMonitor(eventMask(EventType::keyDown) | eventMask(EventType::leftMouseDown),
                               [&](const InputEvent& e) -> std::optional<InputEvent> {
                                   seen.push_back("second local " + name(e));
                                   return e;
                               });
    post(world, "click", {"100", "200"});
    post(world, "key", {"53"});
    post(world, "key", {"53", "--to", "Vistrel"});
    post(world, "click", {"10", "20", "--to", "Vistrel"});
    system.runUntilIdle();
    // The untargeted click and key give "global 1" and "global 10". The targeted key stops at the
    // first local monitor, and the targeted click passes through both. Button and key releases are
    // outside the masks and add nothing.
    EXPECT_EQ(seen, (std::vector<std::string>{"global 1", "global 10", "local 10", "local 1", "second local 1"}));

    monitors().removeMonitor(global);
    // Removing the same monitor a second time must be harmless.
    monitors().removeMonitor(global);
    seen.clear();
    post(world, "click", {"100", "200"});
    system.runUntilIdle();
    // The local monitors are still installed, but this click has no target, so they stay silent
    // too.
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(world.actionLog(), (std::vector<std::string>{
                                     "input left-down,left-up at=100,200", "input key-down,key-up key=53",
                                     "input key-down,key-up key=53 for=Vistrel", "input left-down,left-up at=10,20 for=Vistrel",
                                     "input left-down,left-up at=100,200"}));
}

TEST_F(InputConcern, SecondsSinceTheLastEventFollowTheVirtualClockPerType) {
    system.advance(5s);
    // The virtual uptime begins at 1000 seconds, and five have passed.
    EXPECT_EQ(monitors().secondsSinceLastEventType(EventType::scrollWheel).count(), 1005) << "none yet: the uptime";
    post(world, "scroll", {"0", "-3", "--at", "50", "60"});
    system.advance(2s);
    post(world, "drag", {"1", "2", "30", "40"});
    system.advance(1500ms);
    // The scroll came at 1005, followed by 2 and 1.5 seconds, which makes 3.5. The drag came after
    // the 2, which leaves 1.5. No key was pressed, so that type still reports the uptime, 1008.5.
    EXPECT_EQ(monitors().secondsSinceLastEventType(EventType::scrollWheel).count(), 3.5);
    EXPECT_EQ(monitors().secondsSinceLastEventType(EventType::leftMouseDragged).count(), 1.5);
    EXPECT_EQ(monitors().secondsSinceLastEventType(EventType::keyDown).count(), 1008.5);
    EXPECT_EQ(system.get<CursorServices>().pointerLocation(), (Point{30, 40})) << "the mouse moved the pointer";
}

TEST_F(InputConcern, ThePointerIsReadFromTheSharedPageWithoutARequest) {
    auto& cursor = system.get<CursorServices>();
    post(world, "move", {"7", "8"});
    EXPECT_EQ(cursor.pointerLocation(), (Point{7, 8}));  // the first read fetches the page
    // With the server's answers failing, what the page shows still follows
    // every move, click and warp.
    world.addFault({"cursor.*", 1001, {}, -1});
    post(world, "move", {"30", "40"});
    EXPECT_EQ(cursor.pointerLocation(), (Point{30, 40}));
    // The fault covers only operations matching "cursor.*", so the admin click is still answered.
    ASSERT_TRUE(world.admin(*inputRequestFor("input", {"click", "50", "60"})).contains("result"));
    EXPECT_EQ(cursor.pointerLocation(), (Point{50, 60}));
    // A warp is itself a request to the server, so the fault has to be lifted for it to return 0.
    // It is put back before the read, so that the new position must come from the page.
    world.clearFaults();
    ASSERT_EQ(cursor.warpPointer({5, 6}), 0);  // event convention: y down from the main display's top
    world.addFault({"cursor.*", 1001, {}, -1});
    const double mainHeight = system.get<Screens>().screens().front().frame.size.height;
    // Warping takes y downwards from the top, but pointerLocation counts upwards from the bottom,
    // so 6 becomes the height minus 6.
    EXPECT_EQ(cursor.pointerLocation(), (Point{5, mainHeight - 6}));
}

TEST_F(InputConcern, ObserversSeeEveryEventWithTheKeyAtThePointer) {
    std::vector<InputEvent> observed;
    // Observers are called while the request is handled, so no run of the event loop is needed
    // before checking.
    observeInput(world, [&](const InputEvent& e) { observed.push_back(e); });
    post(world, "move", {"7", "8"});
    post(world, "key", {"12", "--modifiers", "256"});
    // One event for the move and two for the key, down then up, so index 1 is the key-down.
    ASSERT_EQ(observed.size(), 3u);
    EXPECT_EQ(observed[1].type, EventType::keyDown);
    EXPECT_EQ(observed[1].keyCode, 12);
    EXPECT_EQ(observed[1].modifierFlags, 256u);
    EXPECT_EQ(observed[1].location, (Point{7, 8}));
}

// The lines cover missing words and values, a key code that is too large, an unknown button, an
// unknown action, text in place of a number, and "--to" without a name.
TEST(InputWords, RefuseBadCommandLines) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"key"}, {"key", "70000"}, {"click", "1"}, {"click", "1", "2", "--button", "middle"}, {"scroll", "1", "2"},
             {"drag", "1", "2", "3"}, {"jump", "1", "2"}, {"move", "1", "x"}, {"key", "1", "--to"}})
        EXPECT_THROW(inputRequestFor("input", args), std::invalid_argument) << ::testing::PrintToString(args);
    // A first word of another concern gives an empty result and does not throw, so it can be told
    // apart from a malformed input line.
    EXPECT_FALSE(inputRequestFor("displays", {}));
}

}  // namespace
}  // namespace platform::sim
