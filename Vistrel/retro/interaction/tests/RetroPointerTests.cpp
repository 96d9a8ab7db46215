/*
 * Drives the controller that replaces the system pointer with a drawn one on a filtered display,
 * and checks the bending of points between the glass and the desktop. The pointer tests give the
 * controller its targets, then move the mouse, press keys or activate applications on the
 * simulated desk, and advance simulated time so that its timer can act. They compare three things
 * that have to agree: whether the layer is active, whether the system cursor is visible, and which
 * leases were recorded. The bend tests are plain arithmetic and need no desk.
 */
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Vistrel/retro/RetroCursorWindow.h"
#include "Vistrel/retro/interaction/RetroBend.h"
#include "Vistrel/retro/interaction/RetroCursorController.h"
#include "Vistrel/retro/interaction/RetroCursorLayer.h"
#include "Vistrel/retro/interaction/RetroVolume.h"
#include "Vistrel/retro/interaction/tests/RetroInteractionWorld.h"
#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "platform/ui/Application.h"
#include "platform/ui/UiTesting.h"

using namespace std::chrono_literals;

namespace vistrel {

// The desk is a base class, so it exists before the controller is made and is still there while
// the controller is torn down.
class RetroPointer : public ::testing::Test, protected retrotest::Desk {
protected:
    void SetUp() override {
        platform::ui::testing::ensureQtApplication();
        // The shared application object outlives a single test, so it is reset here to keep one
        // test's state out of the next.
        platform::ui::Application::resetShared();
        controller = std::make_unique<RetroCursorController>(system);
        controller->recordLease = [this](const std::optional<RetroCursorLease>& lease) {
            leases.push_back(lease);
            // The answer decides whether the replacement may start. One test turns it to false to
            // refuse the lease.
            return acceptLeases;
        };
        controller->opacityObserver = [this](double o) { opacity = o; };
    }
    // The controller goes first and the work it left queued runs while the desk is still there to
    // receive it. A reset on an already empty pointer does nothing, so a test may end the
    // controller itself.
    void TearDown() override {
        controller.reset();
        system.runUntilIdle();
    }
    RetroCursorController::Target target(RetroFilter filter) {
        RetroCursorController::Target t;
        t.frame = retroFrame();
        t.style = {0.2, 1.0, 0.3, false};
        // Only the television filter keeps the system's own artwork; the terminals draw pixel art.
        t.useRetroArtwork = filter != RetroFilter::monochromeTV;
        t.curvature = 0.5;
        t.key = "tv";
        t.filter = filter;
        return t;
    }
    // The pointer onto the retro display's middle, as the user moves it.
    void showOnRetroDisplay(RetroFilter filter = RetroFilter::monochromeTV) {
        // The targets are set before the pointer moves, so that the move is the one that brings it
        // onto a known target. The display spans 1440 to 3360, so its middle is at x = 2400.
        controller->setTargets({target(filter)});
        moveTo(retrotest::midX(retroFrame()), retrotest::midY(retroFrame()));
        system.advance(20ms);
    }
    // Both halves are needed: an active layer with the system cursor still visible would show two
    // pointers.
    bool replacing() { return controller->layer()->active() && !systemCursorVisible(); }

    std::unique_ptr<RetroCursorController> controller;
    std::vector<std::optional<RetroCursorLease>> leases;
    bool acceptLeases = true;
    // Starts outside the range of an opacity, so a test cannot mistake "nothing reported yet" for
    // a value.
    double opacity = -1;
};

// The steps add up: at 4.9 s the pointer is still full, 0.25 s later it is halfway through the
// fade, and 0.2 s after that it is gone. A button press or a move of a single point brings it back
// at full strength, without fading in.
TEST_F(RetroPointer, TelevisionPointerFadesAfterFiveStillSecondsAndReturnsAtOnce) {
    showOnRetroDisplay();
    ASSERT_TRUE(replacing());
    EXPECT_TRUE(controller->hasTimer() && controller->hasMonitors());
    system.advance(4900ms);
    EXPECT_DOUBLE_EQ(opacity, 1);
    system.advance(250ms);  // 5.15 s still
    EXPECT_NEAR(opacity, 0.5, 0.06);
    system.advance(200ms);
    EXPECT_DOUBLE_EQ(opacity, 0);
    const std::string x = number(retrotest::midX(retroFrame())), y = number(retrotest::midY(retroFrame()));
    word("mouse", {"down", x, y});  // a held button wakes it
    system.advance(20ms);
    EXPECT_DOUBLE_EQ(opacity, 1);
    word("mouse", {"up", x, y});
    // The stillness is counted afresh after the button, so the whole wait has to pass again before
    // the pointer is gone.
    system.advance(5400ms);
    EXPECT_DOUBLE_EQ(opacity, 0);
    moveTo(retrotest::midX(retroFrame()) + 1, retrotest::midY(retroFrame()));
    EXPECT_DOUBLE_EQ(opacity, 1);

    // Terminals never fade, and draw the recognised pointer as pixel art.
    showOnRetroDisplay(RetroFilter::greenTerminal);
    // Longer than the time in which the television pointer vanished, so a fade here would have
    // finished.
    system.advance(6s);
    EXPECT_DOUBLE_EQ(opacity, 1);
    ASSERT_TRUE(controller->layer()->shownImage());
    EXPECT_EQ(controller->layer()->shownImage()->height, 24) << "1080 points high: the 24-point pointer";
}

TEST_F(RetroPointer, AKeyPressGivesThePointerBackUntilItMoves) {
    showOnRetroDisplay();
    ASSERT_TRUE(replacing());
    word("key", {"down", "0"});
    // Half a second without movement shows that time alone does not bring the drawn pointer back.
    system.advance(500ms);
    EXPECT_FALSE(controller->layer()->active());
    EXPECT_TRUE(systemCursorVisible());
    EXPECT_TRUE(controller->suppressedUntilMovement());
    moveTo(retrotest::midX(retroFrame()) + 3, retrotest::midY(retroFrame()));
    system.advance(20ms);
    EXPECT_TRUE(replacing());
    EXPECT_FALSE(controller->suppressedUntilMovement());
}

TEST_F(RetroPointer, LeavingForAPlainDisplayHandsOffWithTheSystemImageStandingIn) {
    showOnRetroDisplay();
    ASSERT_TRUE(replacing());
    bool visible = false;  // the system cursor is slow to show again
    // Holds the hand-off open: while the system cursor is reported as not yet visible, the layer
    // has to keep standing in for it.
    controller->layer()->overrides.cursorVisible = [&] { return visible; };
    moveTo(300, 300);
    EXPECT_TRUE(controller->layer()->handingOff());
    // The hides are balanced at once, before the hand-off ends. Waiting with them would keep the
    // system cursor hidden while the layer waits for it to appear.
    EXPECT_EQ(controller->layer()->nativeHideCount(), 0);
    EXPECT_TRUE(world.admin({{"op", "admin.cursor"}})["result"].value("visible", false)) << "shown again at once";
    ASSERT_TRUE(controller->layer()->shownImage()) << "the system cursor's own image meanwhile";
    EXPECT_EQ(*controller->layer()->shownImage(), *system.get<platform::CursorServices>().currentSystemCursor());
    EXPECT_DOUBLE_EQ(controller->layer()->window().alphaValue(), 1);
    visible = true;
    system.advance(300ms);
    EXPECT_FALSE(controller->layer()->handingOff());
    EXPECT_FALSE(controller->layer()->shownImage());
    EXPECT_FALSE(controller->nativeRecoveryPending());
}

TEST_F(RetroPointer, AnotherApplicationComingForwardForcesAHandOff) {
    showOnRetroDisplay();
    ASSERT_TRUE(replacing());
    word("activate", {"com.example.browser"});
    system.runUntilIdle();
    // The pointer has not moved off the retro display. The activation alone must release the lease
    // and show the system cursor.
    EXPECT_TRUE(controller->nativeRecoveryPending());
    EXPECT_FALSE(controller->layer()->active());
    EXPECT_TRUE(systemCursorVisible());
    EXPECT_FALSE(controller->leased());
}

struct BlockedCase {
    const char* name;
    const char* frontmost;  // none: the eyedropper runs
};

class RetroPointerBlocked : public RetroPointer, public ::testing::WithParamInterface<BlockedCase> {};

TEST_P(RetroPointerBlocked, TheSystemPointerStays) {
    bool eyedropper = false;
    controller->eyedropperActive = [&] { return eyedropper; };
    // The condition holds before the pointer arrives, so the replacement must never start, as
    // opposed to being ended.
    if (GetParam().frontmost) word("activate", {GetParam().frontmost});
    else eyedropper = true;
    showOnRetroDisplay();
    system.advance(1s);
    EXPECT_FALSE(controller->layer()->active());
    EXPECT_TRUE(systemCursorVisible());
    // Not even a clearing entry: a lease that was never taken is not given back.
    EXPECT_TRUE(leases.empty());
    // Ends both kinds of condition whichever one the row used, so the rest of the test is the same
    // for all.
    word("activate", {"com.example.notes"});
    eyedropper = false;
    moveTo(retrotest::midX(retroFrame()) + 1, retrotest::midY(retroFrame()));
    system.advance(20ms);
    EXPECT_TRUE(replacing()) << "back once the condition ends";
}

INSTANTIATE_TEST_SUITE_P(Conditions, RetroPointerBlocked,
                         ::testing::Values(BlockedCase{"loginWindow", "com.apple.loginwindow"},
                                           BlockedCase{"authentication", "com.apple.SecurityAgent"},
                                           BlockedCase{"servicesAgent", "com.apple.CoreServicesUIAgent"},
                                           BlockedCase{"eyedropper", nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// A run begins with one filled entry and ends with one empty one, however many timer ticks and
// moves lie between.
TEST_F(RetroPointer, OneLeasePerReplacementRunClearedOnEveryWayOut) {
    showOnRetroDisplay();
    system.advance(1s);
    moveTo(retrotest::midX(retroFrame()) + 5, retrotest::midY(retroFrame()) + 5);
    ASSERT_EQ(leases.size(), 1u);
    ASSERT_TRUE(leases[0]);
    EXPECT_EQ(leases[0]->style, target(RetroFilter::monochromeTV).style);
    EXPECT_EQ(leases[0]->nativeHidden, std::optional<bool>(true));
    EXPECT_EQ(leases[0]->index, 0) << "the arrow, recognised";

    // Clears the record, performs the way out and expects exactly one empty entry. Moving back
    // must then add a single new lease, which makes two. Each way out therefore starts from a
    // running replacement, left by the one before it.
    auto wayOut = [&](const char* how, auto action) {
        leases.clear();
        action();
        EXPECT_EQ(leases, (std::vector<std::optional<RetroCursorLease>>{std::nullopt})) << how;
        moveTo(retrotest::midX(retroFrame()) + 9, retrotest::midY(retroFrame()));  // back again: a new run
        system.advance(20ms);
        EXPECT_EQ(leases.size(), 2u) << how;
    };
    wayOut("key press", [&] {
        word("key", {"down", "4"});
        system.advance(20ms);
    });
    wayOut("exit", [&] { moveTo(200, 200); });
    wayOut("activation", [&] {
        word("activate", {"com.example.browser"});
        system.runUntilIdle();
    });
    leases.clear();
    controller->stop();
    EXPECT_EQ(leases, (std::vector<std::optional<RetroCursorLease>>{std::nullopt})) << "stop";

    // A refused lease shows nothing.
    acceptLeases = false;
    leases.clear();
    showOnRetroDisplay();
    EXPECT_FALSE(controller->layer()->active());
    EXPECT_TRUE(systemCursorVisible());
}

TEST_F(RetroPointer, AFailingBackgroundSettingLeavesTheSystemPointer) {
    // Turning the setting on fails and turning it off succeeds, so only the start of the
    // replacement is hit.
    controller->layer()->overrides.background = [](bool on) { return !on; };
    showOnRetroDisplay();
    system.advance(500ms);
    EXPECT_FALSE(controller->layer()->active());
    EXPECT_TRUE(systemCursorVisible());
    EXPECT_FALSE(controller->leased());
}

// The hide call reports success while the cursor stays visible. The layer tries three times, gives
// up at 10.15 and waits 0.25 s, so 10.39 is still too early and 10.41 hides a fourth time.
TEST_F(RetroPointer, ASystemCursorThatStaysVisibleIsShownAgainAndRetriedAfterAQuarterSecond) {
    RetroCursorLayer& layer = *controller->layer();
    // Held by the overrides: the layer still calls them while TearDown ends the controller.
    struct Calls {
        double now = 10;
        int hides = 0, shows = 0;
    };
    auto calls = std::make_shared<Calls>();
    double& now = calls->now;
    // References into the shared counts let the test read them, while the closures keep the counts
    // alive after the test body ends.
    int &hides = calls->hides, &shows = calls->shows;
    layer.overrides.clock = [calls] { return platform::testing::uptimeAt(calls->now); };
    layer.overrides.cursorVisible = [] { return true; };
    layer.overrides.hideCursor = [calls] { return ++calls->hides, true; };
    layer.overrides.showCursor = [calls] { ++calls->shows; };
    layer.overrides.background = [](bool) { return true; };
    const platform::CursorImage arrow = *system.get<platform::CursorServices>().systemCursor("arrow");
    const std::vector<std::pair<double, bool>> presents{
        {10, true}, {10.03, true}, {10.05, true}, {10.1, true}, {10.15, false}};
    for (auto [t, expected] : presents) {
        now = t;
        EXPECT_EQ(layer.present(arrow, {2000, 500}, 1), expected) << t;
        // The drawn image stays parked as long as the system cursor is visible, so that two
        // pointers never show.
        EXPECT_DOUBLE_EQ(layer.window().alphaValue(), RetroCursorLayer::kParkedAlpha) << t;
    }
    EXPECT_EQ(hides, 3);
    EXPECT_EQ(shows, 3) << "shown as often as hidden";
    EXPECT_DOUBLE_EQ(platform::secondsOf(layer.retryAfter()), 10.4);
    now = 10.39;
    EXPECT_FALSE(layer.present(arrow, {2000, 500}, 1));
    EXPECT_EQ(hides, 3);
    now = 10.41;
    EXPECT_TRUE(layer.present(arrow, {2000, 500}, 1));
    EXPECT_EQ(hides, 4);
}

TEST_F(RetroPointer, TheLayerWindowIsPublishedFloatsAboveTheOverlaysAndTracksTheHotSpot) {
    ASSERT_TRUE(retroCursorWindowNumber());
    EXPECT_EQ(*retroCursorWindowNumber(), controller->layer()->window().windowNumber());
    EXPECT_EQ(controller->layer()->window().level(), 1001);
    showOnRetroDisplay(RetroFilter::greenTerminal);
    const platform::CursorImage& image = *controller->layer()->shownImage();
    const platform::Rect frame = controller->layer()->window().frame();
    const platform::Rect glass = retroFrame();
    // Flat glass in the middle: the pointer is drawn where it is.
    EXPECT_NEAR(frame.minX() + image.hotSpot.x, retrotest::midX(glass), 1e-6);
    // The hot spot is measured from the image's top while the window's frame counts from the
    // bottom, hence height minus hot spot.
    EXPECT_NEAR(frame.minY() + image.height - image.hotSpot.y, retrotest::midY(glass), 1e-6);
    controller.reset();
    EXPECT_FALSE(retroCursorWindowNumber());
}

TEST_F(RetroPointer, AnEmptyTargetListStopsTheController) {
    showOnRetroDisplay();
    ASSERT_TRUE(controller->hasTimer());
    controller->setTargets({});
    EXPECT_FALSE(controller->hasTimer());
    EXPECT_FALSE(controller->hasMonitors());
    EXPECT_TRUE(systemCursorVisible());
    // Stopping also empties the image cache, so nothing drawn for the old targets is kept.
    EXPECT_EQ(controller->cacheSize(), 0u);
}

struct BendCase {
    const char* name;
    double curvature;
    // The expected strength: 0.16 times the curvature, with the curvature held between 0 and 1. So
    // 0.5 gives 0.08, 2 gives the same 0.16 as 1, and -1 gives 0.
    double k;
};

class RetroBendRoundTrip : public ::testing::TestWithParam<BendCase> {};

TEST_P(RetroBendRoundTrip, UnbendingUndoesBending) {
    EXPECT_DOUBLE_EQ(retroBendStrength(GetParam().curvature), GetParam().k);
    // The desktop reaches 20 points past the glass on each side, so the two mappings cannot pass
    // by treating both rectangles as one.
    const platform::Rect glass(100, 50, 800, 600), desktop(80, 30, 840, 640);
    for (double x : {-0.9, -0.3, 0.0, 0.5, 0.95})
        for (double y : {-0.8, 0.0, 0.4, 0.9}) {
            const platform::Point g = pointFromNormalised({x, y}, glass);
            const platform::Point d = bendRetroPoint(g, glass, desktop, GetParam().curvature);
            const platform::Point back = unbendRetroPoint(d, desktop, glass, GetParam().curvature);
            // Within a twentieth of a point, checked at off-centre points as well, where x and y
            // affect each other.
            EXPECT_NEAR(back.x, g.x, 0.05) << x << "," << y;
            EXPECT_NEAR(back.y, g.y, 0.05) << x << "," << y;
        }
    // The corners bend outwards by k.
    const platform::Point corner = bendRetroGlass({1, 1}, GetParam().k);
    // At full curvature the corner at 1 goes to 1.16.
    EXPECT_DOUBLE_EQ(corner.x, 1 + GetParam().k);
}

INSTANTIATE_TEST_SUITE_P(Curvatures, RetroBendRoundTrip,
                         ::testing::Values(BendCase{"flat", 0, 0}, BendCase{"half", 0.5, 0.08},
                                           BendCase{"full", 1, 0.16}, BendCase{"beyondFull", 2, 0.16},
                                           BendCase{"negative", -1, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace vistrel
