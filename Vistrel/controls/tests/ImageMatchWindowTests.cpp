// Side-by-side match across two displays: where the duplicate board goes,
// and how the match starts and ends with the panel's mode and CPU setting.
#include <gtest/gtest.h>

#include "Vistrel/capture/CaptureGeometry.h"
#include "Vistrel/controls/ControlsView.h"
#include "Vistrel/controls/ControlsWindowController.h"
#include "Vistrel/controls/ImageMatchBoard.h"
#include "Vistrel/controls/ImageMatchButton.h"
#include "Vistrel/controls/ImageMatchRoot.h"
#include "Vistrel/scaling/ResolutionStableWindow.h"
#include "Vistrel/ui/tests/KitFixture.h"
#include "ControlsFixture.h"
#include "platform/display/DisplayServices.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/World.h"
#include "platform/testing/Artifacts.h"
#include "platform/ui/Window.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

using platform::Rect;

// Runs side-by-side matching through the window controller, first on displays made up from plain
// rectangles, then on the laptop and 4K display of the in-process world. A test selects a display,
// enters the match and advances the clock past the window animation before it reads frames,
// because the matching state changes at once while the windows take time to move. The settings and
// the CPU mode belong to the fixture and outlive the controller, and a change of CPU mode reaches
// a match that is already running.
DisplayInfo display(std::uint32_t id, const std::string& key, Rect frame) {
    DisplayInfo d;
    d.id = id;
    d.key = key;
    d.name = key;
    d.frame = frame;
    return d;
}

class MatchPlacementTest : public testing::KitTest {
protected:
    MatchPlacementTest() { system.provide<platform::SystemAppearance>(motion); }

    // The old controller is destroyed first, so that two never share the settings, and the
    // selection is stored before the new one is built. A reference from an earlier call is dead
    // afterwards.
    ControlsWindowController& make(const std::vector<DisplayInfo>& displays, const std::string& selected) {
        controller.reset();
        parts.settings.selectedDisplayKey = selected;
        controller = std::make_unique<ControlsWindowController>(system, displays, parts.colour(), ControlsCallbacks(), parts.parts());
        controller->showWindow();
        return *controller;
    }

    std::shared_ptr<testing::MotionSetting> motion = std::make_shared<testing::MotionSetting>();
    testing::ControlsTestParts parts{system};
    std::unique_ptr<ControlsWindowController> controller;
};

TEST_F(MatchPlacementTest, TheDuplicateTouchesTheSharedEdgeScaledDownNeverUp) {
    struct Row {
        const char* name;
        Rect selected;
        Rect expected;
    };
    // At full size the board is 0.6 * 1440 = 864 by 900, which fits the large displays unscaled.
    // On the 640 by 450 display the tighter ratio is 450 / 900 = 0.5, giving 432 by 450. To the
    // left, the board's right edge must lie at 0, so it starts at -864.
    const Rect reference(0, 0, 1440, 900);
    // The window covers the reference display; the board takes 60 % of it, next to the selected display.
    const std::vector<Row> rows = {
        {"right", Rect(1440, 0, 2560, 1440), Rect(1440, 0, 864, 900)},
        {"left", Rect(-2560, 0, 2560, 1440), Rect(-864, 0, 864, 900)},
        {"above", Rect(0, 900, 2560, 1440), Rect(0, 900, 864, 900)},
        {"below", Rect(0, -1440, 2560, 1440), Rect(0, -900, 864, 900)},
        {"right, small", Rect(1440, 0, 640, 450), Rect(1440, 0, 432, 450)},
    };
    for (const Row& row : rows) {
        ControlsWindowController& c = make({display(1, "reference", reference), display(2, "selected", row.selected)}, "selected");
        c.enterImageMatch();
        ASSERT_TRUE(c.isMatching()) << row.name;
        system.advance(400ms);
        EXPECT_FALSE(c.matchAnimation) << row.name;
        EXPECT_EQ(c.window().frame(), reference) << row.name;
        ASSERT_TRUE(c.duplicateWindow) << row.name;
        EXPECT_EQ(c.duplicateWindow->frame(), row.expected) << row.name;
        EXPECT_EQ(c.duplicateWindow->alphaValue(), 1) << row.name;
        // Even in the halved window the duplicate keeps the layout size of the original board: the
        // window frame shrinks, not the board's own coordinates.
        EXPECT_EQ(c.duplicateBoard->bounds().size(), c.matchRoot->board->bounds().size()) << row.name;
        // This is true for left, above and below, where the selected display starts at or left of
        // x = 0, and false for the two rows on the right.
        EXPECT_EQ(c.matchRoot->controlsRight, row.selected.minX() <= reference.minX()) << row.name;
        if (std::string(row.name) == "right") {
            platform::testing::saveArtifact(c.window().snapshot(), "controls", "match-window");
            platform::testing::saveArtifact(c.duplicateWindow->snapshot(), "controls", "match-window-duplicate");
        }
    }
}

TEST_F(MatchPlacementTest, MatchingHoldsTheColoursSectionAndEndsWithTheCPUSetting) {
    ControlsWindowController& c =
        make({display(1, "reference", Rect(0, 0, 1440, 900)), display(2, "selected", Rect(1440, 0, 1920, 1080))}, "selected");
    ControlsView& view = c.controlsView();
    const Rect before = c.window().frame();
    EXPECT_EQ(view.controlsMode, ControlsMode::manage);
    c.enterImageMatch();
    EXPECT_EQ(view.controlsMode, ControlsMode::detailed);
    EXPECT_TRUE(view.imageMatchButton->isOn());
    EXPECT_TRUE(c.window().matchingImages);
    view.setMode(ControlsMode::retro, false);
    EXPECT_EQ(view.controlsMode, ControlsMode::detailed) << "no retro while matching";
    system.advance(400ms);
    EXPECT_EQ(c.window().contentMaxSize(), (platform::Size{20000, 20000}));

    // The board's close leaves, the window goes back and Manage displays returns.
    c.matchRoot->board->closeMatch();
    EXPECT_FALSE(c.isMatching());
    // The mode is back at once, while the frame and the content view are checked only after the
    // animation.
    EXPECT_EQ(view.controlsMode, ControlsMode::manage);
    system.advance(400ms);
    EXPECT_EQ(c.window().frame(), before);
    EXPECT_FALSE(c.window().matchingImages);
    EXPECT_EQ(c.window().contentView(), &c.scrollView());

    // The button toggles; a lower CPU setting ends the match and disables it.
    c.enterImageMatch();
    ASSERT_TRUE(c.isMatching());
    // A second call while matching leaves the match. The third call enters again with no time
    // passed, so it must work while the window has not yet gone back.
    c.enterImageMatch();
    EXPECT_FALSE(c.isMatching());
    c.enterImageMatch();
    parts.cpu.setMode(CaptureCPUMode::lowerCPU);
    EXPECT_FALSE(c.isMatching());
    EXPECT_FALSE(view.imageMatchButton->isEnabled());
    c.enterImageMatch();
    EXPECT_FALSE(c.isMatching()) << "not in lowerCPU";
    // Going back to normal does not resume the match by itself: the next call enters it, and as a
    // toggle it would have left a match already running.
    parts.cpu.setMode(CaptureCPUMode::normal);

    // A vanished selected display ends it too.
    c.enterImageMatch();
    ASSERT_TRUE(c.isMatching());
    parts.settings.selectedDisplayKey = "selected";
    // The stored selection still names the second display but the new list lacks it, so nothing is
    // left to match against.
    c.update({display(1, "reference", Rect(0, 0, 1440, 900))});
    EXPECT_FALSE(c.isMatching());
    system.runUntilIdle();
}

// The laptop and its 4K display on the in-process world.
class MatchWorldTest : public testing::KitTest {
protected:
    void SetUp() override {
        // The client is installed first because the display list is read through the system
        // afterwards.
        me->install(system);
        pointer = &platform::ui::testing::providePointer(system);
        displays = vistrel::testing::onlineDisplayInfos(system);
    }
    platform::sim::World world{"laptop-4k"};
    std::shared_ptr<platform::sim::InProcessClient> me = world.connect(system, "Vistrel");
    testing::ControlsTestParts parts{system};
    std::vector<DisplayInfo> displays;
};

TEST_F(MatchWorldTest, TheBuiltInDisplayIsTheReferenceAndTheDuplicateStandsOnThe4K) {
    ASSERT_EQ(displays.size(), 2u);
    // The order of the list is not relied on; the laptop is the display with id 1.
    const DisplayInfo& laptop = displays[0].id == 1 ? displays[0] : displays[1];
    const DisplayInfo& external = displays[0].id == 1 ? displays[1] : displays[0];
    parts.settings.selectedDisplayKey = laptop.key;
    ControlsWindowController c(system, displays, parts.colour(), ControlsCallbacks(), parts.parts());
    c.showWindow();
    EXPECT_EQ(c.matchReferenceDisplay()->key, laptop.key);
    EXPECT_FALSE(c.matchSelectedDisplay()) << "the reference cannot be matched with itself";
    EXPECT_FALSE(c.controlsView().imageMatchButton->isEnabled());
    parts.settings.selectedDisplayKey = external.key;
    // The selection was changed after the controller was built, and this update makes it look
    // again.
    c.update(displays);
    EXPECT_TRUE(c.controlsView().imageMatchButton->isEnabled());
    c.enterImageMatch();
    system.advance(400ms);
    system.runUntilIdle();
    ASSERT_TRUE(c.duplicateWindow);
    const Rect d = c.duplicateWindow->frame();
    // Only the edge towards the laptop is fixed. The duplicate may be scaled to fit, so its other
    // edges are just kept within the 4K display.
    EXPECT_EQ(d.minX(), external.frame.minX()) << "at the edge facing the laptop";
    EXPECT_GE(d.minY(), external.frame.minY());
    EXPECT_LE(d.maxY(), external.frame.maxY());
    EXPECT_LE(d.maxX(), external.frame.maxX());
    EXPECT_GE(c.window().frame().minX(), laptop.frame.minX());
    EXPECT_LE(c.window().frame().maxX(), laptop.frame.maxX());
    // Ends the match and drains its queued work while the controller, a local, still exists.
    c.leaveImageMatch();
    system.runUntilIdle();
}

}  // namespace
}  // namespace vistrel
