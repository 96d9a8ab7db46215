#include "Vistrel/scaling/ResolutionWindowKeeper.h"

#include <gtest/gtest.h>

#include "platform/core/Clock.h"
#include "platform/testing/TestSystem.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

using platform::Rect;
using Platform = WindowKeeperPlatform;

TEST(WindowFrames, RemapKeepsTheRelativePlaceAndNeverOutgrowsTheScreen) {
    // Flush with the right edge of 2560 x 1415 that becomes 1920 x 1055.
    Rect shrunk = ResolutionWindowKeeper::remapWindowFrame(Rect(1360, 100, 1200, 800), Rect(0, 25, 2560, 1415),
                                                           Rect(0, 25, 1920, 1055));
    EXPECT_NEAR(shrunk.width(), 894.7, 0.1);
    EXPECT_NEAR(shrunk.height(), 596.5, 0.1);
    EXPECT_NEAR(shrunk.maxX(), 1920, 0.01);
    // A window grows with its screen.
    Rect grown = ResolutionWindowKeeper::remapWindowFrame(Rect(0, 25, 600, 400), Rect(0, 25, 1280, 775),
                                                          Rect(0, 25, 2560, 1415));
    EXPECT_NEAR(grown.width(), 1095.5, 0.1);
    EXPECT_NEAR(grown.height(), 730.3, 0.1);
    EXPECT_EQ(ResolutionWindowKeeper::remapWindowFrame(Rect(1, 2, 3, 4), Rect(0, 0, 0, 10), Rect(0, 0, 5, 5)),
              Rect(1, 2, 3, 4));
    EXPECT_TRUE(ResolutionWindowKeeper::framesMatch(Rect(0, 0, 100, 100), Rect(2, -2, 102, 98)));
    EXPECT_FALSE(ResolutionWindowKeeper::framesMatch(Rect(0, 0, 100, 100), Rect(2.5, 0, 100, 100)));
}

// Three windows of two other applications on a display that a HiDPI change
// shrinks from 2560 x 1415 to 1920 x 1055 visible; the window server has moved
// and squeezed them. Window 12 refuses to be set.
struct KeeperFixture : ::testing::Test {
    platform::testing::TestSystem system;
    struct Window {
        Platform::Element element;
        std::uint32_t number;
        Rect frame;
        std::string subrole = "AXStandardWindow";
        bool settable = true;
    };
    std::vector<Window> windows{{{100, 1}, 11, Rect(100, 100, 1200, 800)},
                                {{100, 2}, 12, Rect(1300, 600, 1000, 700)},
                                {{200, 1}, 21, Rect(1360, 200, 1200, 800)},
                                {{200, 2}, 22, Rect(10, 30, 400, 300), "AXDialog"}};
    Rect visible = Rect(0, 25, 2560, 1415);
    std::string key = "K";  // the display key the visible area is filed under
    std::shared_ptr<ResolutionWindowKeeper> keeper;

    Window* find(const Platform::Element& e) {
        for (auto& w : windows)
            if (w.element == e) return &w;
        return nullptr;
    }

    void SetUp() override {
        Platform p;
        p.trusted = [] { return true; };
        p.ownProcess = 1;
        p.onScreenWindows = [this] {
            std::vector<Platform::ListedWindow> list;
            for (auto& w : windows) list.push_back({w.number, w.element.application, 0, w.frame});
            list.push_back({99, 1, 0, Rect(0, 0, 500, 500)});  // our own window
            return list;
        };
        p.applicationWindows = [this](std::int64_t app, platform::Seconds) {
            std::vector<Platform::Element> list;
            for (auto& w : windows)
                if (w.element.application == app) list.push_back(w.element);
            return std::optional(list);
        };
        p.readAttributes = [this](const Platform::Element& e, platform::Seconds) -> std::optional<Platform::WindowAttributes> {
            Window* w = find(e);
            if (!w) return std::nullopt;
            return Platform::WindowAttributes{w->frame.origin, w->frame.size, false, w->subrole, false};
        };
        p.setSize = [this](const Platform::Element& e, platform::Size size) {
            Window* w = find(e);
            if (!w || !w->settable) return false;
            w->frame.size = size;
            return true;
        };
        p.setPosition = [this](const Platform::Element& e, platform::Point at) {
            Window* w = find(e);
            if (!w || !w->settable) return false;
            w->frame.origin = at;
            return true;
        };
        p.visibleFrames = [this] { return std::vector<std::pair<std::string, Rect>>{{key, visible}}; };
        p.mediaTime = [this] { return system.clock().hostReading(); };
        keeper = ResolutionWindowKeeper::create(system, p);
    }

    // One change as the engine runs it: capture, the visible area becomes
    // `to` (the window server fitting the windows into it when `serverFits`),
    // then both restore passes.
    void change(Rect to, bool serverFits = true) {
        keeper->rememberWindows({});
        system.runUntilIdle();
        const Rect from = visible;
        visible = to;
        if (serverFits)
            for (auto& w : windows) w.frame = ResolutionWindowKeeper::remapWindowFrame(w.frame, from, to);
        restoreBothPasses();
    }

    // The restore's first pass and, 0.25 s later, its final one.
    void restoreBothPasses() {
        bool done = false;
        keeper->restoreWindows(false, [&] { done = true; });
        system.runUntilIdle();
        system.advance(250ms);
        system.runUntilIdle();
        EXPECT_TRUE(done);
    }

    void expectFrames(const std::vector<Window>& original, const std::string& when) {
        for (std::size_t i = 0; i < windows.size(); ++i) {
            EXPECT_NEAR(windows[i].frame.width(), original[i].frame.width(), 0.01) << when << " window " << i;
            EXPECT_NEAR(windows[i].frame.height(), original[i].frame.height(), 0.01) << when << " window " << i;
            EXPECT_NEAR(windows[i].frame.minX(), original[i].frame.minX(), 0.01) << when << " window " << i;
            EXPECT_NEAR(windows[i].frame.minY(), original[i].frame.minY(), 0.01) << when << " window " << i;
        }
    }
};

TEST_F(KeeperFixture, RestoresMovedWindowsAndCountsOneThatCannotBeSet) {
    bool remembered = false;
    keeper->rememberWindows([&] { remembered = true; });
    system.runUntilIdle();
    ASSERT_TRUE(remembered);
    EXPECT_EQ(keeper->lastReport["captured"], 3);  // the dialog is not a standard window

    // The change: a smaller visible area, and the window server piles the windows up at the top left.
    visible = Rect(0, 25, 1920, 1055);
    for (auto& w : windows) w.frame = Rect(0, 25, std::min(w.frame.width(), 900.0), std::min(w.frame.height(), 600.0));
    windows[1].settable = false;

    bool done = false;
    keeper->restoreWindows(false, [&] { done = true; });
    system.runUntilIdle();
    EXPECT_FALSE(done);  // the final pass follows 0.25 s later
    EXPECT_EQ(keeper->lastReport["restored"], 2);
    EXPECT_EQ(keeper->lastReport["failed"], 1);
    system.advance(250ms);
    system.runUntilIdle();
    EXPECT_TRUE(done);
    EXPECT_EQ(keeper->lastReport["unchanged"], 2);
    EXPECT_EQ(keeper->lastReport["failed"], 1);

    Rect expected = ResolutionWindowKeeper::remapWindowFrame(Rect(1360, 200, 1200, 800), Rect(0, 25, 2560, 1415), visible);
    EXPECT_TRUE(ResolutionWindowKeeper::framesMatch(windows[2].frame, expected));
}

TEST_F(KeeperFixture, AWindowTheUserDragsIsLeftWhereItIs) {
    keeper->rememberWindows({});
    system.runUntilIdle();
    keeper->trackMouseEvent(Platform::MouseEvent::leftDown, platform::Point{150, 150});
    keeper->trackMouseEvent(Platform::MouseEvent::leftDragged, platform::Point{160, 160});
    visible = Rect(0, 25, 1920, 1055);
    windows[0].frame = Rect(500, 500, 300, 200);
    keeper->restoreWindows(true, {});
    system.runUntilIdle();
    EXPECT_EQ(keeper->lastReport["skipped"], 1);
    EXPECT_EQ(windows[0].frame, Rect(500, 500, 300, 200));
}

// A 4K display with a menu bar goes to 2720 x 1530 and back, three times: the
// two visible areas differ in aspect (1920 x 1056, 2720 x 1506), so scaling
// each change from where the last one left a window would shrink it a little
// every time. A window the user moves in between is remembered where it is.
TEST_F(KeeperFixture, RoundTripsBringWindowsBackToTheirOwnFrames) {
    const Rect native(1440, 24, 1920, 1056), scaled(1440, 24, 2720, 1506);
    windows = {{{100, 1}, 11, Rect(1640, 120, 1100, 760)}, {{200, 1}, 21, Rect(2800, 700, 420, 300)}};
    const auto original = windows;
    visible = native;
    for (int trip = 0; trip < 3; ++trip) {
        change(scaled);
        change(native);
        expectFrames(original, "trip " + std::to_string(trip));
    }

    // Moved by the user at the scaled size: the next round trip starts from there.
    change(scaled);
    windows[0].frame = Rect(1500, 100, 1000, 700);
    change(native);
    const Rect expected = ResolutionWindowKeeper::remapWindowFrame(Rect(1500, 100, 1000, 700), scaled, native);
    EXPECT_TRUE(ResolutionWindowKeeper::framesMatch(windows[0].frame, expected));
    EXPECT_NEAR(windows[1].frame.width(), original[1].frame.width(), 0.01);
}

// Two windows on a 4K with a menu bar that went from 1920 x 1080 to 3040 x 1710.
struct ScaledFixture : KeeperFixture {
    const Rect native = Rect(1440, 24, 1920, 1056), scaled = Rect(1440, 24, 3040, 1686);
    std::vector<Window> original;

    void SetUp() override {
        KeeperFixture::SetUp();
        windows = {{{100, 1}, 11, Rect(1640, 120, 1100, 760)}, {{200, 1}, 21, Rect(2800, 700, 420, 300)}};
        original = windows;
        visible = native;
        change(scaled);
    }
};

// The 4K unplugged while at 3040 x 1710 and plugged back at its own size,
// the windows still where the keeper put them: the capture before the size is
// given back finds only the window that the smaller screen reaches. The one
// beyond it must still come back to its own frame at the return to 1920 x 1080.
TEST_F(ScaledFixture, AWindowTheReconnectedScreenDoesNotReachKeepsItsOwnFrame) {
    ASSERT_GT(windows[1].frame.minX(), native.maxX());

    visible = native;
    change(scaled, false);
    EXPECT_EQ(keeper->lastReport["captured"], 1);
    EXPECT_EQ(keeper->lastReport["unchanged"], 1);
    change(native);
    expectFrames(original, "back at its own size");
}

// The 4K unplugged while scaled: for a moment its scaled screen stands on its
// own, filed under the virtual display's key, and a change captures the
// windows in place there; then the 4K is back mirroring it. The windows must
// still come back to their own frames at the return to 1920 x 1080.
TEST_F(ScaledFixture, WindowsCapturedInPlaceUnderAnotherKeyKeepTheirOwnFrames) {
    key = "V";
    keeper->rememberWindows({});
    system.runUntilIdle();
    key = "K";
    keeper->restoreWindows(true, {});
    system.runUntilIdle();
    EXPECT_EQ(keeper->lastReport["skipped"], 2);
    change(native);
    expectFrames(original, "back at its own size");
}

// A change to 3040 x 1710 whose final pass is still 0.25 s away when the
// quit's change back begins and captures the windows: that pass must leave
// the quit's capture alone, so the return to 1920 x 1080 still gives the
// windows their own frames.
TEST_F(KeeperFixture, AFinalPassDueAfterTheNextCaptureLeavesItsWindowsAlone) {
    const Rect native(1440, 24, 1920, 1056), scaled(1440, 24, 3040, 1686);
    windows = {{{100, 1}, 11, Rect(1640, 120, 1100, 760)}, {{200, 1}, 21, Rect(2800, 700, 420, 300)}};
    const auto original = windows;
    visible = native;
    keeper->rememberWindows({});
    system.runUntilIdle();
    visible = scaled;
    bool firstDone = false;
    keeper->restoreWindows(false, [&] { firstDone = true; });
    system.runUntilIdle();
    ASSERT_EQ(keeper->lastReport["restored"], 2);

    keeper->rememberWindows({});  // the quit
    system.runUntilIdle();
    system.advance(250ms);
    system.runUntilIdle();
    EXPECT_TRUE(firstDone);
    EXPECT_EQ(keeper->lastReport, (std::map<std::string, std::int64_t>{{"accessibilityGranted", 1}, {"captured", 2}}));

    visible = native;
    restoreBothPasses();
    expectFrames(original, "after the quit");
}

}  // namespace
}  // namespace vistrel
