// The controls window's class: the protected frame and its deadline, the
// fit onto the best screen, Escape while matching, and the mouse-over
// events it drops.
#include <gtest/gtest.h>

#include "Vistrel/scaling/ResolutionStableWindow.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/World.h"
#include "platform/testing/TestSystem.h"
#include "platform/ui/Application.h"
#include "platform/ui/UiTesting.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

using platform::Rect;
namespace ui = platform::ui;

// Two 1000 x 600 displays side by side; the main one has a 25-point menu bar.
constexpr const char* kStableWindowScenario = R"({
  "dock": false,
  "displays": [
    {"id": 1, "main": true, "origin": [0, 0],
     "modes": [{"id": 1, "width": 1000, "height": 600, "pixelsWide": 1000, "pixelsHigh": 600, "default": true}]},
    {"id": 2, "origin": [1000, 0],
     "modes": [{"id": 1, "width": 1000, "height": 600, "pixelsWide": 1000, "pixelsHigh": 600, "default": true}]}]
})";

// Counts the mouse events that reach it. The tracking area is given no rectangle: inVisibleRect
// makes it follow the visible part of the view, so a later setFrame needs no update.
class Hover : public ui::View {
public:
    Hover() {
        ui::TrackingArea area;
        area.options = ui::tracking::mouseEnteredAndExited | ui::tracking::mouseMoved | ui::tracking::inVisibleRect;
        addTrackingArea(area);
    }
    int entered = 0, moved = 0;
    void mouseEntered(const ui::Event&) override { ++entered; }
    void mouseMoved(const ui::Event&) override { ++moved; }
};

// Connects the window to a simulated two-display world. Time comes from the test system's clock
// and moves only when a test advances it.
class StableWindow : public ::testing::Test {
protected:
    // The order matters: Qt has to exist before the shared application is used, the reset drops
    // state left by an earlier test, and the client must be installed before the screens are read,
    // because they come from the world.
    void SetUp() override {
        ui::testing::ensureQtApplication();
        ui::Application::resetShared();
        me = world.connect(system, "Vistrel");
        me->install(system);
        visible = ui::Application::shared().screens().at(0).visibleFrame;
    }
    std::unique_ptr<ResolutionStableWindow> make(Rect frame) {
        return std::make_unique<ResolutionStableWindow>(frame, ui::style::titled | ui::style::resizable, system.clock());
    }
    platform::testing::TestSystem system;
    platform::sim::World world{kStableWindowScenario};
    std::shared_ptr<platform::sim::InProcessClient> me;
    Rect visible;
};

TEST_F(StableWindow, AProtectedFrameHoldsUntilItsDeadlineAndNeverWhileMatching) {
    auto window = make(Rect(100, 100, 400, 300));
    // 300 of its 400 points lie on the main display, which ends at 1000, so it is clamped to that
    // display's visible frame. The rectangle passed to constrainFrameRect below is ignored while
    // protection lasts.
    const Rect held(700, 100, 400, 300);  // mostly on the main display, over its right edge
    window->protectedFrame = held;
    window->protectionDeadline = system.clock().hostReading() + platform::Seconds(18);
    EXPECT_EQ(window->constrainFrameRect(Rect(0, 0, 200, 200)), clampRect(held, visible));
    // Just inside the 18 seconds; the next step brings the total to 18.1 and ends the protection.
    system.advance(17900ms);
    EXPECT_EQ(window->constrainFrameRect(Rect(0, 0, 200, 200)), clampRect(held, visible));
    system.advance(200ms);  // past the deadline: dropped, the platform's answer
    // The qualified call goes past the override, so the expected value is the base class's own
    // answer.
    EXPECT_EQ(window->constrainFrameRect(Rect(0, 0, 200, 200)), window->ui::Window::constrainFrameRect(Rect(0, 0, 200, 200)));
    EXPECT_FALSE(window->protectedFrame);

    window->protectedFrame = held;
    window->protectionDeadline = system.clock().hostReading() + platform::Seconds(18);
    // The new deadline is still 18 seconds away, so only matching can be the reason the frame is
    // dropped.
    window->matchingImages = true;
    window->constrainFrameRect(Rect(0, 0, 200, 200));
    EXPECT_FALSE(window->protectedFrame) << "matching turns all protection off";
}

TEST_F(StableWindow, FittingMovesTheWindowOntoTheScreenItOverlapsMost) {
    // The window spans 700 to 1200: 300 points on the main display against 200 on the second, so
    // the main one is chosen.
    auto window = make(Rect(700, 50, 500, 700));  // taller than the screen, mostly on the main one
    int scrolled = 0;
    window->scrollContentToTop = [&] { ++scrolled; };
    // A tiny protected frame that would win over the fit if fitting did not clear it first.
    window->protectedFrame = Rect(0, 0, 10, 10);
    window->fitToBestScreen();
    EXPECT_EQ(window->frame(), clampRect(Rect(700, 50, 500, 700), visible));
    EXPECT_FALSE(window->protectedFrame);
    EXPECT_EQ(window->contentMinSize(), (platform::Size{560, 540}));
    EXPECT_EQ(scrolled, 1);
    // The content scrolls to the top only when the frame really changes, so repeated calls do not
    // disturb the user's scroll position.
    window->fitToBestScreen();  // already fitted: nothing changes
    EXPECT_EQ(scrolled, 1);

    window->matchingImages = true;
    // Reaches 2300 while the displays end at 2000, so a fit would have to move it; matching must
    // leave it where it is.
    window->setFrame(Rect(1500, 0, 800, 300));
    window->fitToBestScreen();
    EXPECT_EQ(window->frame(), Rect(1500, 0, 800, 300)) << "matching: never fitted";
}

TEST_F(StableWindow, EscapeLeavesTheMatchOnlyWhileMatching) {
    auto window = make(Rect(100, 100, 400, 300));
    // Key events go to the key window, so the first Escape really arrives and is left alone
    // because matching is off.
    window->makeKeyAndOrderFront();
    int escapes = 0;
    window->onMatchEscape = [&] { ++escapes; };
    ui::testing::keyDown(*window, "\x1b", ui::Key::escape);
    EXPECT_EQ(escapes, 0);
    window->matchingImages = true;
    ui::testing::keyDown(*window, "\x1b", ui::Key::escape);
    EXPECT_EQ(escapes, 1);
}

TEST_F(StableWindow, PressingTheTitleBarOrAnEdgeDropsTheProtection) {
    auto window = make(Rect(100, 100, 400, 300));
    window->makeKeyAndOrderFront();
    // Points in a window 400 wide and 300 high: in the title bar, 3 and 4 points from the sides, 4
    // from the bottom, and the middle, which is neither and keeps the protection.
    struct Case {
        QPointF point;  // content coordinates, y down
        bool drops;
    } cases[] = {{{200, 10}, true}, {{3, 150}, true}, {{396, 150}, true}, {{200, 296}, true}, {{200, 150}, false}};
    for (const Case& c : cases) {
        // Set again for each case, because a press that drops the frame would otherwise make the
        // following cases pass unearned.
        window->protectedFrame = Rect(100, 100, 400, 300);
        ui::testing::mouseDown(*window, c.point);
        ui::testing::mouseUp(*window, c.point);
        EXPECT_EQ(!window->protectedFrame, c.drops) << c.point.x() << "," << c.point.y();
    }
}

TEST_F(StableWindow, HoverReachesOnlyViewsUnderThePointerAndAboveAnyBlockingOverlay) {
    auto window = make(Rect(100, 100, 400, 300));
    auto* content = new ui::View();
    window->setContentView(content);
    auto* below = new Hover();
    content->addSubview(below);
    below->setFrame(QRectF(0, 0, 400, 300));
    window->makeKeyAndOrderFront();
    // The first move only enters the view and the second counts as a move inside it, hence one of
    // each.
    ui::testing::moveMouse(*window, {50, 50});
    ui::testing::moveMouse(*window, {60, 60});
    EXPECT_EQ(below->entered, 1);
    EXPECT_EQ(below->moved, 1);

    // Not the active application: the moves are dropped.
    ui::Application::shared().deactivate();
    ui::testing::moveMouse(*window, {70, 70});
    EXPECT_EQ(below->moved, 1);
    // Made active again, so that the silence checked below is due to the overlay and not to the
    // inactive application.
    ui::Application::shared().activate();

    // An overlay over everything: views outside it hear nothing, its own do.
    auto* overlay = new InputBlockingOverlayView();
    // Added last, the overlay lies above the first view and covers it fully. The pointer is still
    // within that view's bounds, so only the overlay can be what keeps the moves from it.
    content->addSubview(overlay);
    overlay->setFrame(QRectF(0, 0, 400, 300));
    auto* inside = new Hover();
    overlay->addSubview(inside);
    inside->setFrame(QRectF(0, 0, 400, 300));
    ui::testing::moveMouse(*window, {80, 80});
    ui::testing::moveMouse(*window, {90, 90});
    EXPECT_EQ(below->moved, 1);
    EXPECT_EQ(inside->entered, 1);
    EXPECT_EQ(inside->moved, 1);
}

}  // namespace
}  // namespace vistrel
