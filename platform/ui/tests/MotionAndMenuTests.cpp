// Run-loop animations and fade transitions on the virtual clock, and a
// menu's highlight hooks through the Qt menu it shows.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>

#include "platform/testing/TestSystem.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Menu.h"
#include "platform/ui/UiTesting.h"
#include "platform/ui/View.h"

using namespace std::chrono_literals;

namespace platform::ui {
namespace {

class MotionAndMenu : public ::testing::Test {
protected:
    void SetUp() override { testing::ensureQtApplication(); }
    platform::testing::TestSystem system;
};

// The animation calls back with 0 during start itself, before the clock moves.
TEST_F(MotionAndMenu, AnAnimationPacesReversesAndEndsOnce) {
    std::vector<double> frames;
    int completions = 0;
    auto once = Animation::start(system, {.duration = Seconds{0.5}, .curve = AnimationCurve::linear},
                                 [&](double p) { frames.push_back(p); }, [&] { ++completions; });
    EXPECT_EQ(frames, std::vector<double>{0});
    // On a linear curve 250 of 500 ms is half way. The next step reaches 750 ms, past the end, yet
    // the last frame must be exactly 1 and the completion must run once.
    system.advance(250ms);
    EXPECT_NEAR(once->progress(), 0.5, 0.02);
    system.advance(500ms);
    EXPECT_FALSE(once->isRunning());
    EXPECT_EQ(frames.back(), 1);
    EXPECT_EQ(completions, 1);
    const std::size_t seen = frames.size();
    system.advance(1s);
    EXPECT_EQ(frames.size(), seen);

    // Autoreversing and repeating: back at the start after two passes, until stopped.
    double last = -1;
    auto pulse = Animation::start(system, {.duration = Seconds{0.5}, .curve = AnimationCurve::linear, .autoreverses = true,
                                           .repeatsForever = true},
                                  [&](double p) { last = p; });
    system.advance(500ms);
    EXPECT_NEAR(last, 1, 0.02);
    system.advance(500ms);
    EXPECT_NEAR(last, 0, 0.02);
    // 1250 ms in all: up, back down, then half way up the third pass.
    system.advance(250ms);
    EXPECT_NEAR(last, 0.5, 0.02);
    pulse.reset();  // dropping the owner stops it
    // -1 lies outside the 0 to 1 range, so one stray callback would show.
    last = -1;
    system.advance(1s);
    EXPECT_EQ(last, -1);
    // Each channel is mixed on its own, not weighted by alpha: red is 100 although the start
    // colour is transparent. Alpha falls at 127.5, hence the tolerance of 1.
    const QColor half = interpolateColour(QColor(0, 0, 0, 0), QColor(200, 100, 50, 255), 0.5);
    EXPECT_EQ(half.red(), 100);
    EXPECT_EQ(half.blue(), 25);
    EXPECT_NEAR(half.alpha(), 128, 1);
}

TEST_F(MotionAndMenu, FadeTransitionsRunUnderTheirKeyAndEnd) {
    View view;
    view.setFrame(QRectF(0, 0, 100, 40));
    view.setAlphaValue(0.8);
    addFadeTransition(view, "tab", Seconds{0.18});
    EXPECT_EQ(runningTransitions(view), std::vector<std::string>{"tab"});
    EXPECT_EQ(view.alphaValue(), 0);
    addFadeTransition(view, "theme", Seconds{0.2}, QColor(Qt::red));
    // Reusing a key replaces its transition, so two remain, not three.
    addFadeTransition(view, "tab", Seconds{0.18});  // the running one ends first
    EXPECT_EQ(runningTransitions(view).size(), 2u);
    // Longer than both durations. The alpha returns to the 0.8 set at first, although the view
    // read 0 once the first fade had begun.
    system.advance(250ms);
    EXPECT_TRUE(runningTransitions(view).empty());
    EXPECT_EQ(view.alphaValue(), 0.8);
    // A zero duration leaves nothing running, without the clock moving.
    addFadeTransition(view, "none", Seconds::zero());
    EXPECT_TRUE(runningTransitions(view).empty());
    addFadeTransition(view, "theme", Seconds{0.2}, QColor(Qt::red));
    // Ends the fade at once, well before its 0.2 seconds are over.
    removeAllTransitions(view);
    EXPECT_TRUE(runningTransitions(view).empty());
}

// Hidden items get no Qt action, so positions in the shown menu and in the item list differ:
// action 1 stands for item 2.
TEST_F(MotionAndMenu, TheShownMenuReportsHighlightsByItemAndItsClose) {
    Menu menu;
    menu.addItem("First", "first", [](MenuItem&) {});
    menu.addItem("Hidden", "hidden", [](MenuItem&) {}).hidden = true;
    menu.addItem("Third", "third", [](MenuItem&) {});
    std::vector<std::string> heard;
    menu.willHighlight = [&](Menu&, MenuItem* item) { heard.push_back(item ? item->title : "none"); };
    menu.didClose = [&](Menu&) { heard.push_back("closed"); };
    menu.popUp(QPoint(10, 10));
    auto* shown = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_NE(shown, nullptr);
    ASSERT_EQ(shown->actions().size(), 2);
    shown->actions()[1]->hover();  // the second shown action is the third item
    EXPECT_EQ(menu.highlightedIndex, std::optional<std::size_t>(2));
    // Clearing the highlight by hand reports "none"; the close that follows adds "closed" and no
    // second "none".
    menu.highlight(std::nullopt);
    shown->close();
    QApplication::processEvents();
    EXPECT_EQ(heard, (std::vector<std::string>{"Third", "none", "closed"}));
    EXPECT_FALSE(menu.highlightedIndex);
}

}  // namespace
}  // namespace platform::ui
