/*
 * These tests press, drag and release sliders in a real key window and check what a control drag
 * does around it: one pushed cursor, hover help taken away and given back, cursor rects switched
 * off. The session is one shared object, so the fixture resets it before and after a test.
 * Sessions are begun either directly or by a mouse press on a slider; they end on release, loss of
 * key or active state, or disabling of the slider. A table then covers the double press that
 * resets a slider.
 */
#include "KitFixture.h"
#include "Vistrel/ui/ControlDragSession.h"
#include "Vistrel/ui/HandleSlider.h"
#include "Vistrel/ui/HoverHelp.h"
#include "platform/ui/Window.h"

namespace vistrel {
namespace {

using platform::ui::Application;
using platform::ui::Window;
using testing::KitTest;

class DragSession : public KitTest {
protected:
    // The window comes first in declaration order, and the content view takes the raw-pointer
    // views over here.
    DragSession() : window(platform::Rect(0, 0, 400, 200), platform::ui::style::titled) {
        ControlDragSession::resetShared();
        window.contentView()->addSubview(helped);
        window.contentView()->addSubview(plain);
        window.contentView()->addSubview(first);
        window.contentView()->addSubview(second);
        helped->setFrame(QRectF(0, 0, 50, 50));
        first->setFrame(QRectF(100, 0, 150, 26));
        second->setFrame(QRectF(100, 50, 150, 26));
        // `helped` alone gets a text; `plain` stays without one, so a session started now has
        // exactly one tip to put aside.
        setHoverHelp("Helps", helped);
        window.makeKeyAndOrderFront();
    }
    ~DragSession() override { ControlDragSession::resetShared(); }
    ControlDragSession& session() { return ControlDragSession::shared(); }
    Window window;
    platform::ui::View* helped = new platform::ui::View();
    platform::ui::View* plain = new platform::ui::View();
    ThemedSlider* first = new ThemedSlider();
    ThemedSlider* second = new ThemedSlider();
};

TEST_F(DragSession, ASecondControlKeepsTheCursorStackBalancedAndTipsComeBack) {
    auto& app = Application::shared();
    session().begin(first);
    EXPECT_EQ(app.cursorStackDepth(), 1u);
    EXPECT_EQ(hoverHelpText(helped), std::nullopt);
    EXPECT_FALSE(window.areCursorRectsEnabled());
    session().begin(second);
    // The second `begin` takes over the running session: the owner changes, but pushing another
    // cursor would leave one behind after the single `end`.
    EXPECT_EQ(app.cursorStackDepth(), 1u);
    EXPECT_EQ(session().owner(), second);
    // Still the one text of `helped`. It was already removed when the second drag began, so
    // collecting afresh would lose it.
    ASSERT_EQ(session().tips().size(), 1u);
    // `plain` had no text to put aside, so `end` must leave this new one alone rather than restore
    // the old absence.
    setHoverHelp("Set during the drag", plain);
    session().end();
    EXPECT_EQ(app.cursorStackDepth(), 0u);
    EXPECT_EQ(hoverHelpText(helped), std::optional<std::string>("Helps"));
    EXPECT_EQ(hoverHelpText(plain), std::optional<std::string>("Set during the drag"));
    EXPECT_TRUE(window.areCursorRectsEnabled());
    session().end();  // nothing runs: no second pop
    EXPECT_EQ(app.cursorStackDepth(), 0u);
}

TEST_F(DragSession, ALateMouseUpSparesANewerDrag) {
    session().begin(first);
    platform::ui::Event up;
    up.type = platform::ui::EventType::leftMouseUp;
    // The end is put off to the next loop turn, which lets `second` begin before it runs. The late
    // end must notice that the session it was meant for is gone.
    session().handleMouseUp(up);
    session().begin(second);
    system.runUntilIdle();
    EXPECT_TRUE(session().active());
    EXPECT_EQ(session().owner(), second);
    // The release monitor of the running session ends it on the next turn.
    platform::ui::testing::mouseUp(window, QPointF(5, 5));
    EXPECT_TRUE(session().active());
    system.runUntilIdle();
    EXPECT_FALSE(session().active());
}

TEST_F(DragSession, ResigningKeyOrActiveEndsTheSession) {
    session().begin(first);
    Application::shared().deactivate();
    EXPECT_FALSE(session().active());
    Application::shared().activate();
    session().begin(first);
    Window other(platform::Rect(0, 0, 10, 10), platform::ui::style::titled);
    // Making another window key takes key status from `window`, which is what ends the session.
    other.makeKeyAndOrderFront();
    EXPECT_FALSE(session().active());
}

TEST_F(DragSession, DisablingTheDraggedSliderEndsItsSession) {
    platform::ui::testing::mouseDown(window, QPointF(175, 13));
    EXPECT_TRUE(first->draggingHandle());
    EXPECT_EQ(session().owner(), first);
    first->setEnabled(false);
    EXPECT_FALSE(session().active());
    EXPECT_FALSE(first->draggingHandle());
    EXPECT_EQ(hoverHelpText(helped), std::optional<std::string>("Helps"));
    // A disabled slider ignores presses entirely.
    const double before = first->value();
    // A click count of 2 would reset an enabled slider, so this tries both the press and the
    // reset.
    platform::ui::testing::mouseDown(window, QPointF(240, 13), 2);
    EXPECT_EQ(first->value(), before);
    EXPECT_FALSE(session().active());
}

TEST_F(DragSession, DraggingMovesTheValueAndTheReleaseEndsTheDrag) {
    int actions = 0;
    first->action = [&] { ++actions; };
    platform::ui::testing::mouseDown(window, QPointF(110, 13));
    platform::ui::testing::moveMouse(window, QPointF(240, 13), true);
    EXPECT_TRUE(session().active());
    // x = 240 is 140 points into the 150-point slider, about 0.93 of its width.
    EXPECT_GT(first->value(), 0.9);
    platform::ui::testing::mouseUp(window, QPointF(240, 13));
    EXPECT_FALSE(first->draggingHandle());
    // No loop turn is run after the release, unlike in the monitor test above: the slider's own
    // drag ends at once.
    EXPECT_FALSE(session().active());
    EXPECT_GE(actions, 2);
}

// One row of the double-press table. Without `onReset` the slider goes to the value of its range
// nearest zero and sends one action: -3 to -1 gives -1, 0.2 to 5 gives 0.2. With `onReset` the
// value stays and the callback replaces the action.
struct ResetCase {
    const char* name;
    double min, max, start;
    bool withOnReset;
    double want;
    int wantActions;
};

class SliderReset : public KitTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(SliderReset, DoubleClick) {
    const auto& c = GetParam();
    Window window(platform::Rect(0, 0, 200, 40), platform::ui::style::titled);
    auto* slider = new ThemedSlider();
    window.contentView()->addSubview(slider);
    slider->setFrame(QRectF(0, 0, 200, 26));
    window.makeKeyAndOrderFront();
    slider->setRange(c.min, c.max);
    slider->setValue(c.start);
    int actions = 0, resets = 0;
    // Installed after the range and value are set, so that the count covers the double press
    // alone.
    slider->action = [&] { ++actions; };
    if (c.withOnReset) slider->onReset = [&] { ++resets; };
    platform::ui::testing::mouseDown(window, QPointF(150, 13), 2);
    EXPECT_DOUBLE_EQ(slider->value(), c.want);
    EXPECT_EQ(actions, c.wantActions);
    EXPECT_EQ(resets, c.withOnReset ? 1 : 0);
    EXPECT_TRUE(slider->isFirstResponder());
    EXPECT_FALSE(ControlDragSession::shared().active());
}

// The last argument turns `name` into the test's suffix, so names must be unique and hold just
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, SliderReset,
                         ::testing::Values(ResetCase{"twoSided", -1, 1, 0.5, false, 0, 1},
                                           ResetCase{"positiveRange", 0.2, 5, 3, false, 0.2, 1},
                                           ResetCase{"negativeRange", -3, -1, -2, false, -1, 1},
                                           ResetCase{"ownerResets", -1, 1, 0.5, true, 0.5, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vistrel
