#include "KitFixture.h"
#include "Vistrel/ui/AppHoverHelp.h"
#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "Vistrel/ui/HoverHelp.h"
#include "platform/ui/Window.h"

namespace vistrel {
namespace {

using platform::ui::Window;
using testing::KitTest;

class Hover : public KitTest {
protected:
    Hover() : window(platform::Rect(100, 100, 400, 300), platform::ui::style::titled) {
        AppHoverHelp::resetShared();
        window.contentView()->addSubview(control);
        window.contentView()->addSubview(other);
        control->setFrame(QRectF(10, 10, 80, 30));
        other->setFrame(QRectF(200, 10, 80, 30));
        setHoverHelp("Reload the displays", control);
        setHoverHelp("Other help", other);
        window.makeKeyAndOrderFront();
    }
    ~Hover() override { AppHoverHelp::resetShared(); }
    void pointAt(QPointF content) { pointer->location = window.convertToScreen(content); }
    AppHoverHelp& help() { return AppHoverHelp::shared(); }
    bool bubbleVisible() { return help().panel() && help().panel()->isVisible(); }
    Window window;
    platform::ui::View* control = new platform::ui::View();
    platform::ui::View* other = new platform::ui::View();
};

TEST_F(Hover, ShowsAfterRestingSevenTenthsOfASecond) {
    pointAt({20, 20});
    help().update();
    system.advance(0.69);
    help().update();
    EXPECT_FALSE(bubbleVisible());
    system.advance(0.01);
    help().update();
    ASSERT_TRUE(bubbleVisible());
    EXPECT_EQ(help().bubbleText(), "Reload the displays");
    EXPECT_EQ(help().panel()->level(), window.level() + 1);
    EXPECT_FALSE(help().panel()->canBecomeKeyWindow());
    // Below the control: the bubble's top is 8 points under the control's bottom.
    const platform::Rect anchor = window.convertRectToScreen(QRectF(10, 10, 80, 30));
    EXPECT_DOUBLE_EQ(help().panel()->frame().maxY(), anchor.minY() - 8);
}

TEST_F(Hover, AOnePointMoveHidesAndBlocksUntilAnotherControl) {
    pointAt({20, 20});
    help().update();
    system.advance(0.7);
    help().update();
    ASSERT_TRUE(bubbleVisible());
    pointAt({21, 20});
    help().update();
    EXPECT_TRUE(help().gate().blocked);
    EXPECT_TRUE(help().hidePending());
    system.advance(0.17);
    EXPECT_TRUE(bubbleVisible());
    system.advance(0.02);
    EXPECT_FALSE(bubbleVisible());
    system.advance(1.0);
    help().update();
    EXPECT_FALSE(bubbleVisible());
    // Over another control and back: a new wait.
    pointAt({210, 20});
    help().update();
    pointAt({20, 20});
    help().update();
    system.advance(0.7);
    help().update();
    EXPECT_TRUE(bubbleVisible());
}

TEST_F(Hover, AShowOutlivesAnOlderFade) {
    pointAt({20, 20});
    help().update();
    system.advance(0.7);
    help().update();
    help().fadeOut();
    system.advance(0.1);
    help().showBubble("Again", 0, false, platform::Rect(120, 300, 10, 10));
    system.advance(0.2);
    EXPECT_TRUE(bubbleVisible());
    EXPECT_EQ(help().bubbleText(), "Again");
}

TEST_F(Hover, StaleExternalHelpGivesWayToTheViewWalk) {
    pointAt({300, 200});
    help().setExternalHelp("Drawn region", window.contentView(), &window);
    EXPECT_EQ(help().gate().tip, std::optional<std::string>("Drawn region"));
    system.advance(0.13);
    help().update();
    EXPECT_EQ(help().gate().tip, std::nullopt);  // nothing with help under the pointer
    pointAt({20, 20});
    help().setExternalHelp("Drawn region", window.contentView(), &window);
    system.advance(0.13);
    help().update();
    EXPECT_EQ(help().gate().tip, std::optional<std::string>("Reload the displays"));
}

TEST_F(Hover, PressingAButtonBlocksAndAnEmptyTextWalksOn) {
    setHoverHelp("", control);
    setHoverHelp("The window's help", window.contentView());
    pointAt({20, 20});
    help().update();
    EXPECT_EQ(help().gate().tip, std::optional<std::string>("The window's help"));
    platform::ui::testing::mouseDown(window, QPointF(20, 20));
    system.advance(0.8);
    help().update();
    EXPECT_FALSE(bubbleVisible());
}

TEST(ClickThroughWindow, KeepsItsFrameAndNeverBecomesKey) {
    platform::ui::testing::ensureQtApplication();
    platform::testing::TestSystem system;
    platform::ui::Application::resetShared();
    ClickThroughCaptureWindow window(platform::Rect(0, 5000, 300, 60), platform::ui::style::borderless);
    window.makeKeyAndOrderFront();
    EXPECT_EQ(window.frame(), platform::Rect(0, 5000, 300, 60));
    EXPECT_FALSE(window.isKeyWindow());
    EXPECT_EQ(platform::ui::Application::shared().mainWindow(), nullptr);
    platform::ui::Application::resetShared();
}

}  // namespace
}  // namespace vistrel
