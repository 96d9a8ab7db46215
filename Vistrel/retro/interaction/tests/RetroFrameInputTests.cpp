/*
 * Checks how pointer input is handled on a display drawn with a retro frame: the rail beside the
 * picture, the dials, the power button and the way back to the glass. The first fixture drives
 * RetroFrameInput directly, with callbacks that record into vectors and a clock set by hand, so a
 * test sends an event and compares what was recorded. The dial and button tests first call start()
 * and then enterRail(), because the pointer must be on the rail. The second fixture runs a whole
 * RetroCursorController on the simulated system and judges it by its state, the system's action
 * log and the app log.
 */
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/retro/RetroSurroundView.h"
#include "Vistrel/retro/interaction/RetroCursorController.h"
#include "Vistrel/retro/interaction/RetroCursorLayer.h"
#include "Vistrel/retro/interaction/RetroFrameInput.h"
#include "Vistrel/retro/interaction/RetroVolume.h"
#include "Vistrel/retro/interaction/tests/RetroInteractionWorld.h"
#include "platform/ui/Application.h"
#include "platform/ui/UiTesting.h"

using namespace std::chrono_literals;

namespace vistrel {

using platform::EventType;
using platform::InputEvent;
using platform::Point;

// Stands in for everything RetroFrameInput reads or reports, so that handle() can be called
// without an event tap delivering the events. An empty result from handle() means the event was
// consumed; a returned event goes on to the system, possibly with a changed location.
class RetroFrameInputTest : public ::testing::Test, protected retrotest::Desk {
protected:
    void SetUp() override {
        input.moveOverride = [this](Point p) {
            warps.push_back(p);
            return warpsSucceed;
        };
        input.clockOverride = [this] { return nanoseconds; };
        // An empty optional marks a dial as unavailable, which volumeAvailable switches for volume
        // alone.
        input.value = [this](const std::string&, RetroFrameDial dial) -> std::optional<double> {
            if (dial == RetroFrameDial::volume && !volumeAvailable) return std::nullopt;
            return values[static_cast<int>(dial)];
        };
        // Writing the value back lets the next read through input.value see the change, as a real
        // setting would. A test that needs a fixed starting point must therefore set values again
        // before each step.
        input.change = [this](const std::string& key, RetroFrameDial dial, double v) {
            changes.push_back({key, dial, v});
            values[static_cast<int>(dial)] = v;
        };
        input.powerOff = [this](const std::string& key) { powered.push_back(key); };
        input.onExit = [this](Point p) { exits.push_back(p); };
        input.onFailure = [this] { ++failures; };
    }
    RetroFrameInput::Target tv(RetroFilter filter = RetroFilter::monochromeTV) {
        return {"tv", retroFrame(), 0, filter};
    }
    void start(RetroFilter filter = RetroFilter::monochromeTV) {
        // The pointer starts in the middle of the frame, well away from the right edge, so no test
        // begins on the rail.
        input.update({tv(filter)}, {retrotest::midX(retroFrame()), retrotest::midY(retroFrame())});
        ASSERT_TRUE(input.isRunning());
    }
    // The timestamp is left at its default, so these events count as unstamped and are not dropped
    // as older than a pointer move.
    static InputEvent event(EventType type, Point at, double deltaX = 0) {
        InputEvent e;
        e.type = type;
        e.location = at;
        e.deltaX = deltaX;
        e.clickCount = 1;
        return e;
    }
    std::optional<InputEvent> send(EventType type, Point at, double deltaX = 0) {
        return input.handle(type, event(type, at, deltaX));
    }
    // Pushes right against the right edge: onto the rail.
    void enterRail() {
        // Half a point inside the right edge with a positive deltaX: the position and the push to
        // the right together make the entry.
        send(EventType::mouseMoved, {retroFrame().maxX() - 0.5, retrotest::midY(retroFrame())}, 4);
        ASSERT_EQ(input.railKey(), std::optional<std::string>("tv"));
    }
    // Looks the dial up in the same placements that the geometry test checks, for monochromeTV, so
    // it fits tests started with the default filter. A kind without a placement gives a default
    // Point.
    Point dialCentre(RetroFrameDial kind) {
        for (const auto& p : retroFrameDialPlacements(RetroFilter::monochromeTV, retroFrame()))
            if (p.kind == kind) return {retrotest::midX(p.rect), retrotest::midY(p.rect)};
        return {};
    }

    struct Change {
        std::string key;
        RetroFrameDial dial;
        double value;
    };
    std::vector<Point> warps;
    bool warpsSucceed = true;
    // Five seconds, standing still unless a test advances it. Pointer moves made by the input are
    // thus timed at 5.0 s, which the stale event in the rail test relies on.
    std::uint64_t nanoseconds = 5'000'000'000;
    // Indexed by the number of the RetroFrameDial; tests that write an index directly use 0 for
    // volume, 1 for brightness and 2 for contrast.
    double values[4] = {0, 0, 0, 0};
    bool volumeAvailable = true;
    std::vector<Change> changes;
    std::vector<std::string> powered;
    std::vector<Point> exits;
    int failures = 0;
    RetroFrameInput input{system};  // last: its end still moves the pointer
};

TEST_F(RetroFrameInputTest, ATelevisionNineteenTwentyPointsWideHasItsDialsAndButtonWhereTheFrameShowsThem) {
    const auto dials = retroFrameDialPlacements(RetroFilter::monochromeTV, retroFrame());
    ASSERT_EQ(dials.size(), 3u);
    EXPECT_EQ(dials[0].kind, RetroFrameDial::volume);
    EXPECT_EQ(dials[2].kind, RetroFrameDial::contrast);
    EXPECT_NEAR(dials[1].rect.width(), 84.48, 1e-9);
    EXPECT_NEAR(dials[1].rect.height(), 100.48, 1e-9);
    // y grows upwards, so volume sits above the next dial. The step of 104.48 is the dial height
    // of 100.48 plus a gap of 4.
    EXPECT_NEAR(dials[0].rect.minY() - dials[1].rect.minY(), 104.48, 1e-9);
    // 172.8 is 9% of the 1920 point width, so the dials are centred 86.4 points from the right
    // edge.
    EXPECT_NEAR(retrotest::midX(dials[1].rect), retroFrame().maxX() - 172.8 / 2, 1e-9);
    const platform::Rect knob = retroBezelKnobRect(RetroFilter::monochromeTV, retroFrame());
    EXPECT_NEAR(knob.width(), 44, 1e-9);
    EXPECT_NEAR(knob.height(), 27.28, 1e-9);
    EXPECT_TRUE(retroFrameDialPlacements(RetroFilter::greenTerminal, retroFrame()).empty());
}

// dy is the whole distance of the drag in points, positive upwards; start and expected are dial
// values.
struct DialDragCase {
    const char* name;
    RetroFrameDial dial;
    double start;
    double dy;
    double expected;
};

class RetroFrameDialDrag : public RetroFrameInputTest, public ::testing::WithParamInterface<DialDragCase> {};

TEST_P(RetroFrameDialDrag, MovingUpRaisesTheValueAcrossTheRangeIn140Points) {
    const DialDragCase& c = GetParam();
    start();
    enterRail();
    // Set before the press, because the drag takes its start value from the dial at that moment.
    values[static_cast<int>(c.dial)] = c.start;
    const Point at = dialCentre(c.dial);
    EXPECT_FALSE(send(EventType::leftMouseDown, at)) << "the press is the dial's";
    ASSERT_TRUE(input.dragDial());
    nanoseconds += 100'000'000;
    // The drag covers half the way and the release the whole. For brightness from 0 with dy 70 the
    // halfway point gives 0.5 and the release 1, so the last change is right only if the release's
    // own position counts too.
    EXPECT_FALSE(send(EventType::leftMouseDragged, {at.x, at.y + c.dy / 2}));
    EXPECT_FALSE(send(EventType::leftMouseUp, {at.x, at.y + c.dy}));
    ASSERT_FALSE(changes.empty());
    EXPECT_NEAR(changes.back().value, c.expected, 1e-9);
    EXPECT_EQ(changes.back().dial, c.dial);
    EXPECT_FALSE(input.dragDial());
}

// Brightness and contrast span -1 to 1, volume 0 to 1, each over 140 points. Brightness 0.5 moved
// by -70 loses 70 / 140 * 2 = 1 and ends at -0.5; volume 0 moved by 70 gains 70 / 140 = 0.5.
// Contrast 0.8 would reach 2.8 and volume 0.2 would reach -0.3, so both stop at their limits.
INSTANTIATE_TEST_SUITE_P(
    Drags, RetroFrameDialDrag,
    ::testing::Values(DialDragCase{"brightnessUpFromMiddle", RetroFrameDial::brightness, 0, 70, 1},
                      DialDragCase{"brightnessDownFromHalf", RetroFrameDial::brightness, 0.5, -70, -0.5},
                      DialDragCase{"contrastStopsAtTheTop", RetroFrameDial::contrast, 0.8, 140, 1},
                      DialDragCase{"volumeHalfAsFast", RetroFrameDial::volume, 0, 70, 0.5},
                      DialDragCase{"volumeNeverBelowZero", RetroFrameDial::volume, 0.2, -70, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RetroFrameInputTest, ADoubleClickResetsContrastButNotVolume) {
    start();
    enterRail();
    values[2] = 0.7;
    InputEvent twice = event(EventType::leftMouseDown, dialCentre(RetroFrameDial::contrast));
    twice.clickCount = 2;
    EXPECT_FALSE(input.handle(twice.type, twice));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].value, 0);
    // The second press also begins a drag, and it has to start from the reset value: starting from
    // 0.7 would make the next movement undo the reset.
    EXPECT_EQ(input.dragDial()->start, 0);
    send(EventType::leftMouseUp, dialCentre(RetroFrameDial::contrast));

    changes.clear();
    values[0] = 0.4;
    twice.location = dialCentre(RetroFrameDial::volume);
    input.handle(twice.type, twice);
    EXPECT_TRUE(changes.empty());
    // For volume the double press is an ordinary one: it starts a drag at the current 0.4 and
    // reports no change.
    EXPECT_EQ(input.dragDial()->start, 0.4);
}

TEST_F(RetroFrameInputTest, ScrollingALineMovesADialByAHundredthAndClicksOnTheFrameAreConsumed) {
    start();
    enterRail();
    auto scroll = [&](Point at, int lines) {
        InputEvent e = event(EventType::scrollWheel, at);
        e.scrollLines = lines;
        return input.handle(e.type, e);
    };
    // One line up gives 0.995 + 0.01 = 1.005, past the upper limit.
    values[1] = 0.995;
    EXPECT_FALSE(scroll(dialCentre(RetroFrameDial::brightness), 1));
    EXPECT_EQ(changes.back().value, 1) << "clamped";
    values[0] = 0.3;
    scroll(dialCentre(RetroFrameDial::volume), 1);
    EXPECT_NEAR(changes.back().value, 0.31, 1e-12);
    // The last recorded change is 0.31, so the check below holds only if the clamped 0 is
    // reported, although the volume was 0 already.
    values[0] = 0;
    scroll(dialCentre(RetroFrameDial::volume), -1);
    EXPECT_EQ(changes.back().value, 0);

    const std::size_t before = changes.size();
    volumeAvailable = false;
    EXPECT_TRUE(scroll(dialCentre(RetroFrameDial::volume), 1)) << "an unavailable dial lets it pass";
    // A point in the dials' column but 20 points below the frame's top, above the volume dial.
    // Here presses and releases are consumed while scrolling and movement pass.
    const Point blank{dialCentre(RetroFrameDial::volume).x, retroFrame().maxY() - 20};
    EXPECT_TRUE(scroll(blank, 1)) << "no dial there";
    EXPECT_EQ(changes.size(), before);
    EXPECT_FALSE(send(EventType::leftMouseDown, blank));
    EXPECT_FALSE(send(EventType::leftMouseUp, blank));
    EXPECT_FALSE(send(EventType::rightMouseDown, blank));
    EXPECT_TRUE(send(EventType::mouseMoved, {blank.x, blank.y - 1}));
}

TEST_F(RetroFrameInputTest, ThePowerButtonFiresOnlyForAPressAndReleaseInsideIt) {
    start();
    enterRail();
    const platform::Rect knob = retroBezelKnobRect(RetroFilter::monochromeTV, retroFrame());
    const Point inside{retrotest::midX(knob), retrotest::midY(knob)}, outside{retrotest::midX(knob), knob.maxY() + 40};
    EXPECT_FALSE(send(EventType::leftMouseDown, inside));
    EXPECT_FALSE(send(EventType::leftMouseUp, outside));
    // Runs whatever the release outside might have queued; without it an empty list would prove
    // nothing, since the button reports later from the loop.
    system.runUntilIdle();
    EXPECT_TRUE(powered.empty());
    send(EventType::leftMouseDown, inside);
    send(EventType::leftMouseUp, inside);
    EXPECT_TRUE(powered.empty()) << "after the callback has returned";
    system.runUntilIdle();
    EXPECT_EQ(powered, std::vector<std::string>{"tv"});
}

TEST_F(RetroFrameInputTest, TheRailIsEnteredByPushingRightAndLeftOverTheGlass) {
    start();
    const platform::Rect frame = retroFrame(), pic = retroPictureRect(RetroFilter::monochromeTV, frame);
    enterRail();
    // Entering the rail moves the real pointer once, to one point right of the picture, where the
    // rail begins.
    ASSERT_EQ(warps.size(), 1u);
    EXPECT_NEAR(warps[0].x, pic.maxX() + 1, 1e-9);
    EXPECT_NEAR(input.visiblePoint()->x, pic.maxX() + 1, 1e-9);
    // visiblePoint counts y from the bottom and the recorded move from the top, hence the
    // subtraction.
    EXPECT_NEAR(warps[0].y, plainFrame().maxY() - input.visiblePoint()->y, 1e-9)
        << "event coordinates: from the main screen's top";

    // Movement made before that move is dropped; unstamped movement is not.
    InputEvent stale = event(EventType::mouseMoved, {frame.maxX() - 0.5, retrotest::midY(frame)}, 3);
    // 4.9 s lies before the pointer move at 5.0 s, so this event still describes the old position.
    // Acting on it would carry the pointer off again.
    stale.timestamp = platform::Uptime(platform::Seconds(4.9));
    EXPECT_FALSE(input.handle(stale.type, stale));
    EXPECT_TRUE(send(EventType::mouseMoved, {pic.maxX() + 5, retrotest::midY(frame)}));
    EXPECT_TRUE(input.railKey());

    // Three points inside the picture with a leftward delta: this leaves the rail, and the event
    // is passed on with its location rewritten instead of consumed.
    auto back = send(EventType::mouseMoved, {pic.maxX() - 3, retrotest::midY(frame)}, -2);
    ASSERT_TRUE(back);
    EXPECT_FALSE(input.railKey());
    EXPECT_NEAR(back->location.x, frame.maxX() - 2, 1e-9) << "the real pointer goes to where the glass edge shows";
    EXPECT_EQ(warps.size(), 2u);

    send(EventType::mouseMoved, {300, 300}, -5);
    EXPECT_EQ(exits.size(), 1u);
    EXPECT_FALSE(input.railKey());
}

TEST_F(RetroFrameInputTest, AFrameOfAnUnfilteredDisplayHasNoRail) {
    start(RetroFilter::off);
    // The same push as in enterRail(), sent by hand because that helper asserts that the rail was
    // entered.
    send(EventType::mouseMoved, {retroFrame().maxX() - 0.5, retrotest::midY(retroFrame())}, 4);
    EXPECT_FALSE(input.railKey());
    EXPECT_TRUE(warps.empty());
}

// The retro pointer and its frame input against the simulated window server.
class RetroFramedPointer : public ::testing::Test, protected retrotest::Desk {
protected:
    void SetUp() override {
        platform::ui::testing::ensureQtApplication();
        platform::ui::Application::resetShared();
        // The log is directed to this test's own file before the controller exists, so its
        // messages from construction on land there.
        logPath = system.root() + "/retro.log";
        configureAppLog(logPath, LogAppender::rotating);
        controller = std::make_unique<RetroCursorController>(system);
        RetroCursorController::Target t;
        t.frame = retroFrame();
        t.framed = true;
        t.key = "tv";
        t.filter = RetroFilter::vhs;
        controller->setTargets({t});
        moveTo(retrotest::midX(retroFrame()), retrotest::midY(retroFrame()));
        system.advance(20ms);
        // Drops the actions of the setup, among them the creation of the first tap, so counts in
        // the tests cover just what follows.
        world.clearActionLog();
    }
    void TearDown() override {
        // The controller goes first, then the loop runs what its end left queued, and last the
        // shared log is turned away from this test's file.
        controller.reset();
        system.runUntilIdle();
        configureAppLog(system.root() + "/unused.log", LogAppender::rotating);
    }
    std::string appLogText() {
        std::ifstream in(logPath);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string logPath;
    std::unique_ptr<RetroCursorController> controller;
};

TEST_F(RetroFramedPointer, TheRailMovesTheRealPointerAndATimedOutTapKeepsTheReplacementAwayForTwoSeconds) {
    ASSERT_TRUE(controller->input().isRunning());
    ASSERT_TRUE(controller->layer()->active());
    moveTo(retroFrame().maxX() - 0.5, retrotest::midY(retroFrame()));
    EXPECT_EQ(controller->input().railKey(), std::optional<std::string>("tv"));
    const platform::Rect pic = retroPictureRect(RetroFilter::vhs, retroFrame());
    const auto warpsMade = log("warp-pointer");
    ASSERT_EQ(warpsMade.size(), 1u);
    // The space after the number makes the match end with it; otherwise 12 would also match 123.
    EXPECT_EQ(warpsMade[0].rfind("warp-pointer x=" + number(pic.maxX() + 1) + " ", 0), 0u) << warpsMade[0];
    EXPECT_NEAR(system.get<platform::CursorServices>().pointerLocation().x, pic.maxX() + 1, 1e-6);

    word("taps", {"disable", "timeout", "--process", "Vistrel"});
    system.runUntilIdle();
    EXPECT_FALSE(controller->input().isRunning());
    EXPECT_FALSE(controller->layer()->active());
    EXPECT_TRUE(systemCursorVisible());
    // 1.9 s is just short of the two seconds and the next 0.2 s bring it to 2.1 s, so the two
    // steps enclose the limit.
    system.advance(1900ms);
    EXPECT_FALSE(controller->layer()->active()) << "still away";
    system.advance(200ms);
    moveTo(retrotest::midX(retroFrame()), retrotest::midY(retroFrame()));
    system.advance(20ms);
    EXPECT_TRUE(controller->layer()->active());
    EXPECT_TRUE(controller->input().isRunning()) << "a new tap";
    // The first tap's entry was cleared in SetUp, so the single one here belongs to the restart.
    EXPECT_EQ(log("create-tap").size(), 1u);
}

TEST_F(RetroFramedPointer, AFailedPointerMoveIsLoggedOnceAndGivesThePointerBack) {
    // Makes the pointer move fail with code 1001, the number expected in the log line below.
    world.addFault({"cursor.warp", 1001, platform::Seconds::zero(), -1});
    moveTo(retroFrame().maxX() - 0.5, retrotest::midY(retroFrame()));
    EXPECT_FALSE(controller->input().isRunning());
    EXPECT_FALSE(controller->layer()->active());
    EXPECT_NE(appLogText().find("framed pointer handoff failed move=1001"), std::string::npos);
    // The bound is 1.9 s rather than 2 because the clock may have moved on a little since the
    // failure.
    EXPECT_GE(controller->routingFailedUntil(), system.clock().uptimeReading() + platform::Seconds(1.9));
}

}  // namespace vistrel
