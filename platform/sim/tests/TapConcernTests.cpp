/*
 * Feeds input, permissions, activation and audio into a simulated world and checks what one
 * connected client gets. The fixture's word() turns a command into a request as the command line
 * would and applies it with World::admin(). Tap callbacks run as blocks handed to the runner given
 * to schedule(), so a test creates, schedules and enables a tap, sends input and then lets the
 * loop run before it looks. Besides the main loop, runners here hold blocks back or pass them to a
 * separate thread.
 */
#include <gtest/gtest.h>

#include "platform/accessibility/AccessibilityWindows.h"
#include "platform/apps/RunningApplications.h"
#include "platform/audio/Audio.h"
#include "platform/core/Notifications.h"
#include "platform/core/ThreadRunLoop.h"
#include "platform/cursor/CursorServices.h"
#include "platform/display/Screens.h"
#include "platform/events/EventMonitors.h"
#include "platform/events/EventTaps.h"
#include "platform/sim/ActivationConcerns.h"
#include "platform/sim/AudioConcerns.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/PermissionConcerns.h"
#include "platform/sim/TapConcerns.h"
#include "platform/sim/World.h"
#include "platform/testing/TestSystem.h"

using namespace std::chrono_literals;

namespace platform::sim {
namespace {

class TapConcern : public ::testing::Test {
protected:
    void SetUp() override {
        app = world.connect(system, "Vistrel");
        app->install(system);
    }
    // A vistrel-sim command line through the words' own parsing.
    Json word(const std::string& command, std::vector<std::string> arguments) {
        // A parser returns nothing for a command that isn't its own, so the next one is tried. The
        // command must belong to one of the four, as the result is used without a further check.
        std::optional<Json> request = tapRequestFor(command, arguments);
        if (!request) request = activationRequestFor(command, arguments);
        if (!request) request = audioRequestFor(command, arguments);
        if (!request) request = permissionRequestFor(command, arguments);
        Json reply = world.admin(*request);
        // A refused request fails the test but doesn't end it; the caller then gets an empty
        // object.
        EXPECT_TRUE(reply.contains("result")) << command << ": " << reply.dump();
        return reply.value("result", Json::object());
    }
    EventTaps& taps() { return system.get<EventTaps>(); }
    EventTapRunner mainLoop() {
        // The runner holds a pointer to the fixture, so it must not be used after the test.
        return [this](std::function<void()> block) { system.mainRunLoop().post(std::move(block)); };
    }
    // Empties the log as it reads it, so each call gives the lines added since the one before.
    std::vector<std::string> log() {
        auto lines = world.actionLog();
        world.clearActionLog();
        return lines;
    }

    testing::TestSystem system;
    World world{"laptop-4k"};
    std::shared_ptr<InProcessClient> app;
};

// Sends a move, a press and a release past two active session taps, a listening HID tap and a
// global monitor, which stands for the receiving app at the end of the chain.
TEST_F(TapConcern, EventsVisitHidTapsThenSessionTapsNewestFirstAndMayBeMovedOrDropped) {
    const EventMask mouse =
        eventMask(EventType::mouseMoved) | eventMask(EventType::leftMouseDown) | eventMask(EventType::leftMouseUp);
    std::vector<std::string> seen;
    auto at = [](const char* who, const InputEvent& e) {
        return std::string(who) + " " + std::to_string(int(e.location.x)) + "," + std::to_string(int(e.location.y));
    };
    auto older = taps().createTap(EventTapLocation::session, EventTapPlacement::head, EventTapOptions::active, mouse,
                                  [&](EventType, const InputEvent& e) -> std::optional<InputEvent> {
                                      seen.push_back(at("older", e));
                                      // Returning nothing from an active tap drops the event, so
                                      // the press never gets to the monitor.
                                      if (e.type == EventType::leftMouseDown) return std::nullopt;
                                      return e;
                                  });
    // Also placed at the head, and created later, so it comes before the older tap, which then
    // sees the location changed to 7,8.
    auto newer = taps().createTap(EventTapLocation::session, EventTapPlacement::head, EventTapOptions::active, mouse,
                                  [&](EventType, const InputEvent& e) -> std::optional<InputEvent> {
                                      seen.push_back(at("newer", e));
                                      InputEvent moved = e;
                                      moved.location = {7, 8};
                                      return moved;
                                  });
    auto listener = taps().createTap(EventTapLocation::hid, EventTapPlacement::tail, EventTapOptions::listenOnly, mouse,
                                     [&](EventType, const InputEvent& e) -> std::optional<InputEvent> {
                                         seen.push_back(at("hid", e));
                                         return std::nullopt;  // ignored: it only listens
                                     });
    ASSERT_TRUE(older && newer && listener);
    for (auto* tap : {&older, &newer, &listener}) {
        ASSERT_TRUE((*tap)->schedule(mainLoop()));
        (*tap)->setEnabled(true);
    }
    system.get<EventMonitors>().addGlobalMonitor(mouse, [&](const InputEvent& e) { seen.push_back(at("app", e)); });

    word("mouse", {"move", "100", "200"});
    word("mouse", {"down", "100", "200"});
    system.runUntilIdle();
    // The move makes four entries, from the HID tap to the app. The press makes three, because the
    // older tap drops it.
    EXPECT_EQ(seen, (std::vector<std::string>{"hid 100,200", "newer 100,200", "older 7,8", "app 7,8", "hid 100,200",
                                              "newer 100,200", "older 7,8"}));
    // The button state follows the input itself, not what the taps let through; bit 0 is the left
    // button.
    EXPECT_EQ(system.get<CursorServices>().pressedMouseButtons(), 1u) << "the hardware pressed the button";

    // A disabled or invalidated tap is skipped.
    seen.clear();
    newer->setEnabled(false);
    // Invalidating is final: the tap can't be scheduled again, and the log gets a remove-tap line.
    // Disabling leaves no line.
    older->invalidate();
    EXPECT_FALSE(older->schedule(mainLoop()));
    word("mouse", {"up", "100", "200"});
    system.runUntilIdle();
    // The app now gets 100,200 unchanged, since the tap that moved events to 7,8 is disabled.
    EXPECT_EQ(seen, (std::vector<std::string>{"hid 100,200", "app 100,200"}));
    EXPECT_EQ(system.get<CursorServices>().pressedMouseButtons(), 0u);
    EXPECT_EQ(log(), (std::vector<std::string>{"create-tap session active by=Vistrel", "create-tap session active by=Vistrel",
                                               "create-tap hid listen-only by=Vistrel", "input moved at=100,200",
                                               "input left-down at=100,200", "remove-tap by=Vistrel",
                                               "input left-up at=100,200"}));
}

TEST_F(TapConcern, TheFieldsOfTheWordsReachTheTaps) {
    std::vector<InputEvent> seen;
    // Listens for each event type used below and keeps whole events, so their fields can be
    // compared in the order they were sent.
    auto tap = taps().createTap(
        EventTapLocation::session, EventTapPlacement::head, EventTapOptions::listenOnly,
        eventMask(EventType::mouseMoved) | eventMask(EventType::scrollWheel) | eventMask(EventType::keyDown) |
            eventMask(EventType::flagsChanged) | eventMask(EventType::systemDefined) | eventMask(EventType::leftMouseDown),
        [&](EventType, const InputEvent& e) -> std::optional<InputEvent> {
            seen.push_back(e);
            return e;
        });
    ASSERT_TRUE(tap && tap->schedule(mainLoop()));
    tap->setEnabled(true);
    word("mouse", {"move", "110", "90"});  // from the scenario's pointer (100, 100)
    word("mouse", {"down", "110", "90", "--count", "2"});
    word("mouse", {"scroll", "-3", "--at", "5", "6"});
    word("key", {"down", "0", "--repeat"});
    word("key", {"flags", "56", "--flags", "131072"});
    word("key", {"media", "3", "down"});
    system.runUntilIdle();
    // Stops here if an event is missing, as the lines below index the vector directly.
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0].deltaX, 10);
    // The pointer goes from y = 100 to y = 90 in a system where y grows upwards, so the delta is
    // 100 - 90 = 10 and not -10.
    EXPECT_EQ(seen[0].deltaY, 10) << "y grows downwards in the event's delta";
    EXPECT_EQ(seen[1].clickCount, 2);
    EXPECT_EQ(seen[2].scrollLines, -3);
    EXPECT_TRUE(seen[3].isAutorepeat);
    EXPECT_EQ(seen[3].keyCode, 0);
    EXPECT_EQ(seen[4].type, EventType::flagsChanged);
    EXPECT_EQ(seen[4].modifierFlags, 131072u);
    EXPECT_EQ(seen[5].subtype, 8);
    // The media key's number, 3, sits in the upper 16 bits: 3 * 65536 = 196608, plus 2560, makes
    // 199168.
    EXPECT_EQ(seen[5].data1, 3 * 65536 + 10 * 256);
    EXPECT_GT(seen[5].timestampNanoseconds(), 0u);
}

TEST_F(TapConcern, RightsAndSecureInputDecideWhatATapMayHave) {
    const EventMask keys = eventMask(EventType::keyDown);
    word("permission", {"deny", "input-monitoring"});
    word("permission", {"deny", "accessibility"});
    auto none = [](EventType, const InputEvent& e) -> std::optional<InputEvent> { return e; };
    // A missing right shows as an empty result from createTap(), so a caller has to test the tap
    // before using it.
    EXPECT_FALSE(taps().createTap(EventTapLocation::hid, EventTapPlacement::head, EventTapOptions::listenOnly, keys, none));
    // An active tap is refused even for mouse moves, while listening to the same events is allowed
    // below.
    EXPECT_FALSE(taps().createTap(EventTapLocation::session, EventTapPlacement::head, EventTapOptions::active,
                                  eventMask(EventType::mouseMoved), none));
    EXPECT_TRUE(taps().createTap(EventTapLocation::hid, EventTapPlacement::head, EventTapOptions::listenOnly,
                                 eventMask(EventType::mouseMoved), none))
        << "listening to the mouse needs no right";

    // Accessibility stays denied, which shows that listening to keys depends on input monitoring
    // alone.
    word("permission", {"grant", "input-monitoring"});
    int heard = 0;
    auto tap = taps().createTap(EventTapLocation::hid, EventTapPlacement::head, EventTapOptions::listenOnly, keys,
                                [&](EventType, const InputEvent& e) -> std::optional<InputEvent> {
                                    ++heard;
                                    return e;
                                });
    ASSERT_TRUE(tap && tap->schedule(mainLoop()));
    tap->setEnabled(true);
    word("key", {"down", "12"});
    word("secure-input", {"on"});
    EXPECT_TRUE(taps().isSecureEventInputEnabled());
    word("key", {"down", "12"});
    word("secure-input", {"off"});
    word("permission", {"deny", "input-monitoring"});
    word("key", {"down", "12"});
    system.runUntilIdle();
    // Of three key presses just the first is heard. The second falls in the time of secure input,
    // and the third comes after the right is taken away again, which also silences a tap that
    // already exists.
    EXPECT_EQ(heard, 1);
}

TEST_F(TapConcern, ASlowActiveTapIsDisabledAndTheEventGoesOn) {
    std::vector<EventType> seen;
    std::vector<std::function<void()>> held;  // a run loop that never gets to the callback
    auto tap = taps().createTap(EventTapLocation::session, EventTapPlacement::head, EventTapOptions::active,
                                eventMask(EventType::mouseMoved), [&](EventType type, const InputEvent& e) -> std::optional<InputEvent> {
                                    seen.push_back(type);
                                    return e;
                                });
    // This runner stores the blocks instead of running them, so the tap owes an answer until the
    // test runs them itself.
    ASSERT_TRUE(tap && tap->schedule([&](std::function<void()> block) { held.push_back(std::move(block)); }));
    tap->setEnabled(true);
    int delivered = 0;
    system.get<EventMonitors>().addGlobalMonitor(eventMask(EventType::mouseMoved), [&](const InputEvent&) { ++delivered; });
    word("mouse", {"move", "10", "10"});
    word("mouse", {"move", "20", "20"});
    system.runUntilIdle();
    // The second move waits behind the first, which keeps events in order while a tap is thinking.
    EXPECT_EQ(delivered, 0) << "both wait for the tap";
    system.advance(kTapReplyTimeout);
    // After the timeout both moves go on to the monitor without the tap's answer, and the tap is
    // switched off.
    EXPECT_EQ(delivered, 2);
    EXPECT_FALSE(tap->isEnabled());
    for (auto& block : held) block();
    // Run late, the held blocks show the callback one move and the notice that it was disabled.
    // The second move, still waiting at the timeout, is never shown to it.
    EXPECT_EQ(seen, (std::vector<EventType>{EventType::mouseMoved, EventType::tapDisabledByTimeout}));

    // The knob does the same at once, for a tap that answers.
    seen.clear();
    // Unlike an invalidated tap, one disabled by a timeout can be given another runner and enabled
    // again.
    tap->schedule(mainLoop());
    tap->setEnabled(true);
    word("taps", {"disable", "timeout", "--process", "Vistrel"});
    system.runUntilIdle();
    EXPECT_EQ(seen, std::vector<EventType>{EventType::tapDisabledByTimeout});
    EXPECT_FALSE(tap->isEnabled());
}

TEST_F(TapConcern, AListenOnlyTapRunsOnItsOwnThreadsLoop) {
    // Listening to keys needs this right, so it is granted before the tap is created.
    word("permission", {"grant", "input-monitoring"});
    std::shared_ptr<ThreadRunLoop> loop;
    // Atomic, because the callback writes these on the tap's thread while the test thread reads
    // them.
    std::atomic<int> heard{0};
    std::atomic<bool> onThread{false};
    std::mutex mutex;
    std::condition_variable ready;
    std::thread thread([&] {
        setCurrentThreadName("Vistrel test tap thread");
        {
            std::lock_guard<std::mutex> lock(mutex);
            // current() has to be called on the new thread to get that thread's loop. The
            // assignment is made under the mutex because the test thread waits for it.
            loop = ThreadRunLoop::current();
        }
        ready.notify_all();
        loop->run();
    });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The condition is checked under the mutex before waiting, so a loop that was set early
        // isn't missed and a spurious wake-up does no harm.
        ready.wait(lock, [&] { return loop != nullptr; });
    }
    auto tap = taps().createTap(EventTapLocation::hid, EventTapPlacement::head, EventTapOptions::listenOnly,
                                eventMask(EventType::keyUp), [&](EventType, const InputEvent& e) -> std::optional<InputEvent> {
                                    // Stored before the count goes up: the test waits for the
                                    // count and then reads this flag, so the opposite order could
                                    // show it the old value.
                                    onThread = currentThreadName() == "Vistrel test tap thread";
                                    ++heard;
                                    return e;
                                });
    // The runner copies the shared pointer, so the loop lives as long as the tap may still post to
    // it.
    ASSERT_TRUE(tap->schedule([loop](std::function<void()> block) { loop->perform(std::move(block)); }));
    tap->setEnabled(true);
    word("key", {"up", "4"});
    EXPECT_TRUE(system.loop().waitFor([&] { return heard == 1; }));
    EXPECT_TRUE(onThread);
    // The thread sits in run() until the loop is stopped, so stop() must come before join(), which
    // would otherwise wait forever.
    loop->stop();
    thread.join();
}

TEST_F(TapConcern, WarpsMoveThePointerAndAForcedErrorReachesTheCaller) {
    CursorServices& cursor = system.get<CursorServices>();
    EXPECT_EQ(cursor.warpPointer({300, 100}), 0);
    system.runUntilIdle();
    const double mainHeight = system.get<Screens>().screens().front().frame.size.height;
    // A warp measures y from the top of the main display, pointerLocation() from the bottom, hence
    // the subtraction.
    EXPECT_EQ(cursor.pointerLocation(), (Point{300, mainHeight - 100}));
    world.addFault({"cursor.warp", 1001, platform::Seconds::zero(), 1});
    EXPECT_EQ(cursor.warpPointer({1, 1}), 1001);
    // The warp that failed with 1001 leaves no line; just the first one is logged.
    EXPECT_EQ(log(), std::vector<std::string>{"warp-pointer x=300 y=100 by=Vistrel"});
}

TEST_F(TapConcern, ActivationNotifiesEveryProcessAndNamesTheFocusedWindow) {
    RunningApplications& apps = system.get<RunningApplications>();
    ASSERT_TRUE(apps.frontmostApplication());
    EXPECT_EQ(apps.frontmostApplication()->bundleIdentifier, std::optional<std::string>("com.example.notes"));
    std::vector<std::string> activated;
    // The token is kept in a local variable for as long as activations are being recorded.
    auto token = system.notificationCenter().addObserver(kWorkspaceDidActivateApplicationNotification,
                                                         [&](const Notification& n) {
                                                             activated.push_back(*n.userInfo.at("bundleIdentifier").asString());
                                                         });
    word("activate", {"com.example.browser"});
    system.runUntilIdle();
    EXPECT_EQ(activated, std::vector<std::string>{"com.example.browser"});
    EXPECT_EQ(apps.frontmostApplication()->processIdentifier, 613);
    // The element found here by process id is what windowAttributes() is asked about next.
    auto focused = system.get<AccessibilityWindows>().focusedWindow(613, 25ms);
    ASSERT_TRUE(focused.ok());
    auto attributes = system.get<AccessibilityWindows>().windowAttributes(focused.value, 25ms);
    ASSERT_TRUE(attributes.ok() && attributes.value.size);
    EXPECT_EQ(attributes.value.size->width, 420) << "the browser's front window, Downloads";
    // A process id that doesn't exist is answered with an error value.
    EXPECT_EQ(system.get<AccessibilityWindows>().focusedWindow(9999, 25ms).error, AXError::noValue);
}

// Covers what is recorded as played, how a configuration change stops the engine, and reading and
// setting the output device's volume.
TEST_F(TapConcern, AudioPlaysAreRecordedWhileTheEngineRuns) {
    AudioServices& audio = system.get<AudioServices>();
    auto engine = audio.makeEngine();
    const AudioFormat format{44100, 1};
    auto voice = engine->attachVoice(format);
    auto buffer = std::make_shared<AudioBuffer>(AudioBuffer{format, {{0.1f, 0.2f, 0.3f}}});
    // Called before start(), so nothing is played and this call doesn't count among the two plays
    // below.
    engine->play(voice);  // not running: nothing
    ASSERT_TRUE(engine->start().ok());
    engine->setMainMixerVolume(0.5f);
    // The voice is idle here, so the buffer waits for play(). The same call after play() starts
    // its buffer at once, which makes two plays.
    engine->scheduleBuffer(voice, buffer, true);
    engine->play(voice);
    engine->scheduleBuffer(voice, buffer, true);  // playing: starts at once
    system.runUntilIdle();
    Json plays = word("audio", {}).at("plays");
    ASSERT_EQ(plays.size(), 2u);
    // The digest ties the recorded play to the samples of this buffer.
    EXPECT_EQ(plays[0].at("buffer"), audioBufferDigest(*buffer));
    // 0.5 is exact in binary, so it survives the way from float to JSON and can be compared for
    // equality, as can 0.25 below.
    EXPECT_EQ(plays[1].at("volume"), 0.5);

    bool changed = false;
    engine->setConfigurationChangeHandler([&] { changed = true; });
    word("audio", {"change"});
    system.runUntilIdle();
    EXPECT_TRUE(changed);
    // After the change the engine has stopped, and the program must call start() again to get
    // sound. The fault added next makes that start fail.
    EXPECT_FALSE(engine->isRunning());
    world.addFault({"audio.start", 1000, platform::Seconds::zero(), 1});
    EXPECT_FALSE(engine->start().ok());

    const auto device = audio.defaultOutputDevice();
    ASSERT_TRUE(device);
    EXPECT_EQ(audio.volume(*device, 0), 0.5f);
    // Volume is kept per element: this device has one for element 0 but none for element 1, so
    // hasVolume() tells which can be set.
    EXPECT_FALSE(audio.hasVolume(*device, 1));
    EXPECT_TRUE(audio.setVolume(*device, 0, 0.25f));
    EXPECT_EQ(audio.volume(*device, 0), 0.25f);
    auto lines = log();
    EXPECT_EQ(lines.back(), "set-output-volume element=0 value=0.25 by=Vistrel");
}

}  // namespace
}  // namespace platform::sim
