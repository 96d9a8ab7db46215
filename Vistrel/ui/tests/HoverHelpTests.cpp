/*
 * The tests drive hover help by hand: they place a fake pointer, call `update()` and move the
 * virtual clock, so that a wait or a fade passes without real time. `update()` samples the
 * pointer, finds the text that applies and feeds a gate, which decides when the bubble shows or is
 * blocked. Texts come from views, from outside through `setExternalHelp`, or from a highlighted
 * menu item. Further tests cover a click-through window and the hover state of themed controls
 * under an overlay.
 */
#include "KitFixture.h"
#include "Vistrel/ui/AppHoverHelp.h"
#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "Vistrel/ui/HoverHelp.h"
#include "Vistrel/ui/ThemedButton.h"
#include "Vistrel/ui/ThemedPopup.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "platform/ui/Menu.h"
#include "platform/ui/Window.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

using platform::ui::Window;
using testing::KitTest;

class Hover : public KitTest {
protected:
    Hover() : window(platform::Rect(100, 100, 400, 300), platform::ui::style::titled) {
        window.contentView()->addSubview(control);
        window.contentView()->addSubview(other);
        control->setFrame(QRectF(10, 10, 80, 30));
        other->setFrame(QRectF(200, 10, 80, 30));
        setHoverHelp("Reload the displays", control);
        setHoverHelp("Other help", other);
        window.makeKeyAndOrderFront();
    }
    // Moves the fake pointer without sending an event, so the help learns of it at its next look,
    // usually `update()`. The point is in content coordinates and the pointer wants screen ones.
    void pointAt(QPointF content) { pointer->location = window.convertToScreen(content); }
    AppHoverHelp& help() { return help_; }
    // The panel can be null, so it is tested before it is asked for visibility.
    bool bubbleVisible() { return help().panel() && help().panel()->isVisible(); }
    Window window;
    platform::ui::View* control = new platform::ui::View();
    platform::ui::View* other = new platform::ui::View();
    AppHoverHelp help_;  // goes first, before the window it watches
};

TEST_F(Hover, ShowsAfterRestingSevenTenthsOfASecond) {
    pointAt({20, 20});
    // This first update starts the wait. 690 ms later the bubble must still be hidden; the next 10
    // ms complete the 700.
    help().update();
    system.advance(690ms);
    help().update();
    EXPECT_FALSE(bubbleVisible());
    system.advance(10ms);
    help().update();
    ASSERT_TRUE(bubbleVisible());
    EXPECT_EQ(help().bubbleText(), "Reload the displays");
    EXPECT_EQ(help().panel()->level(), window.level() + 1);
    EXPECT_FALSE(help().panel()->canBecomeKeyWindow());
    // Below the control: the bubble's top is 8 points under the control's bottom.
    const platform::Rect anchor = window.convertRectToScreen(QRectF(10, 10, 80, 30));
    // Screen y grows upwards: the bubble's top is its `maxY`, and the control's lower edge is
    // `minY`.
    EXPECT_DOUBLE_EQ(help().panel()->frame().maxY(), anchor.minY() - 8);
}

TEST_F(Hover, AOnePointMoveHidesAndBlocksUntilAnotherControl) {
    pointAt({20, 20});
    help().update();
    system.advance(700ms);
    help().update();
    ASSERT_TRUE(bubbleVisible());
    // One point is enough to count as movement, although the pointer is still over the same
    // control.
    pointAt({21, 20});
    help().update();
    EXPECT_TRUE(help().gate().blocked);
    EXPECT_TRUE(help().hidePending());
    system.advance(170ms);
    // The hide is delayed: still visible 170 ms after the move, gone at 190 ms. No `update()` is
    // called in between, so the clock alone carries it out.
    EXPECT_TRUE(bubbleVisible());
    system.advance(20ms);
    EXPECT_FALSE(bubbleVisible());
    system.advance(1s);
    // More than 700 ms of rest on the same control does not bring the bubble back while the gate
    // is blocked.
    help().update();
    EXPECT_FALSE(bubbleVisible());
    // Over another control and back: a new wait.
    pointAt({210, 20});
    // This update must come before the pointer returns; otherwise the help would not see that it
    // had been over `other`, and the block would remain.
    help().update();
    pointAt({20, 20});
    help().update();
    system.advance(700ms);
    help().update();
    EXPECT_TRUE(bubbleVisible());
}

TEST_F(Hover, AShowOutlivesAnOlderFade) {
    pointAt({20, 20});
    help().update();
    system.advance(700ms);
    help().update();
    help().fadeOut();
    system.advance(100ms);
    help().showBubble("Again", 0, false, platform::Rect(120, 300, 10, 10));
    // 300 ms after the fade began but 200 ms after the new show. The old fade's completion must
    // not hide the newer bubble.
    system.advance(200ms);
    EXPECT_TRUE(bubbleVisible());
    EXPECT_EQ(help().bubbleText(), "Again");
}

TEST_F(Hover, StaleExternalHelpGivesWayToTheViewWalk) {
    // Outside both controls, so a text here can come from the external help alone.
    pointAt({300, 200});
    help().setExternalHelp("Drawn region", window.contentView(), &window);
    EXPECT_EQ(help().gate().tip, std::optional<std::string>("Drawn region"));
    // External help has to be renewed to stay valid. After 130 ms without a new call the next
    // update drops it and walks the views under the pointer.
    system.advance(130ms);
    help().update();
    EXPECT_EQ(help().gate().tip, std::nullopt);  // nothing with help under the pointer
    pointAt({20, 20});
    help().setExternalHelp("Drawn region", window.contentView(), &window);
    system.advance(130ms);
    help().update();
    EXPECT_EQ(help().gate().tip, std::optional<std::string>("Reload the displays"));
}

TEST_F(Hover, ClearingExternalHelpAsksForThePointerOnlyWhenThereWasHelpToClear) {
    pointAt({300, 200});
    // `asked` counts the queries for the pointer's position, so an idle clear that is called on
    // every tick can be shown to cost none.
    const int before = pointer->asked;
    help().clearExternalHelp();  // what a retro panel's tick does with nothing shown
    EXPECT_EQ(pointer->asked, before);
    help().setExternalHelp("Drawn region", window.contentView(), &window);
    help().clearExternalHelp();
    EXPECT_GT(pointer->asked, before);
    EXPECT_EQ(help().gate().tip, std::nullopt);
}

TEST_F(Hover, PressingAButtonBlocksAndAnEmptyTextWalksOn) {
    setHoverHelp("", control);
    // The content view is the parent of `control`, so the walk from the control reaches this text
    // next.
    setHoverHelp("The window's help", window.contentView());
    pointAt({20, 20});
    help().update();
    EXPECT_EQ(help().gate().tip, std::optional<std::string>("The window's help"));
    platform::ui::testing::mouseDown(window, QPointF(20, 20));
    // Longer than the 700 ms wait, so the press, not a short rest, is what keeps the bubble away.
    system.advance(800ms);
    help().update();
    EXPECT_FALSE(bubbleVisible());
}

// Uses no `KitTest` fixture, so it makes its own test system and resets the shared application
// before and after.
TEST(ClickThroughWindow, KeepsItsFrameAndNeverBecomesKey) {
    platform::ui::testing::ensureQtApplication();
    platform::testing::TestSystem system;
    platform::ui::Application::resetShared();
    ClickThroughCaptureWindow window(platform::Rect(0, 5000, 300, 60), platform::ui::style::borderless);
    window.makeKeyAndOrderFront();
    // A window that pulled itself back onto the screen would not keep y = 5000.
    EXPECT_EQ(window.frame(), platform::Rect(0, 5000, 300, 60));
    EXPECT_FALSE(window.isKeyWindow());
    EXPECT_EQ(platform::ui::Application::shared().mainWindow(), nullptr);
    platform::ui::Application::resetShared();
}

}  // namespace
}  // namespace vistrel

namespace vistrel {
namespace {

TEST_F(Hover, AHighlightedMenuItemShowsBesideThePointerAtLevel102) {
    help().start();
    platform::ui::Menu menu;
    auto& item = menu.addItem("Quenlix");
    setHoverHelp("The violet theme", &item);
    menu.highlightedIndex = 0;
    help().menuBegan(&menu);
    // No view with help lies here, so the text can come from the highlighted item alone.
    pointAt({300, 200});
    help().update();
    system.advance(700ms);
    help().update();
    ASSERT_TRUE(bubbleVisible());
    EXPECT_EQ(help().bubbleText(), "The violet theme");
    EXPECT_EQ(help().panel()->level(), 102);
    const platform::Point m = window.convertToScreen({300, 200});
    // Menu help is placed from the pointer, 10 points to its right, not from a control's frame.
    EXPECT_DOUBLE_EQ(help().panel()->frame().minX(), m.x + 10);
    help().menuEnded(&menu);
    EXPECT_TRUE(help().hidePending());
}

TEST_F(Hover, ControlsHoverOnlyWhenReachableInTheKeyWindow) {
    auto* button = new ThemedButton(QRectF(10, 100, 80, 30));
    auto* popup = new ThemedPopup(QRectF(100, 100, 120, 30));
    window.contentView()->addSubview(button);
    window.contentView()->addSubview(popup);
    std::vector<bool> reports;
    popup->onHover = [&](bool inside) { reports.push_back(inside); };
    platform::ui::testing::moveMouse(window, {20, 110});
    EXPECT_TRUE(button->hovering());
    platform::ui::testing::moveMouse(window, {150, 110});
    EXPECT_FALSE(button->hovering());
    // Added last and as large as the content view, so it lies above both controls.
    auto* overlay = new InputBlockingOverlayView();
    window.contentView()->addSubview(overlay);
    overlay->setFrame(QRectF(0, 0, 400, 300));
    platform::ui::testing::moveMouse(window, {300, 250});  // leaves the pop-up: always reported
    platform::ui::testing::moveMouse(window, {150, 110});  // covered: no report
    platform::ui::testing::moveMouse(window, {20, 110});
    EXPECT_FALSE(button->hovering());
    // True on entering the pop-up, false on leaving it for (300, 250), nothing for the covered
    // entry, then false again on leaving for (20, 110).
    EXPECT_EQ(reports, (std::vector<bool>{true, false, false}));
}

}  // namespace
}  // namespace vistrel
