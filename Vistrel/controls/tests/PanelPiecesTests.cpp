/*
 * Exercises the panel's custom controls in off-screen windows: the filter toggle, tabs, panel
 * surface, image match button and collapse button. Behaviour tests send clicks or change state and
 * then count callbacks or read properties. Drawing tests loop over the theme rows, take a
 * snapshot, save it as an artifact and compare single pixels with the current theme's colours. The
 * theme has to be set before the views are built and the colours fetched, since both belong to
 * that pass of the loop. Timed behaviour runs on the fixture's virtual clock.
 */
#include <gtest/gtest.h>

#include <QPainter>

#include "Vistrel/controls/ColourFilterToggle.h"
#include "Vistrel/controls/ControlsPanelView.h"
#include "Vistrel/controls/ControlsTabButton.h"
#include "Vistrel/controls/ImageMatchButton.h"
#include "Vistrel/ui/BrandMarks.h"
#include "Vistrel/ui/HoverHelp.h"
#include "Vistrel/ui/tests/KitFixture.h"
#include "ControlsFixture.h"
#include "platform/appearance/SystemAppearance.h"
#include "platform/testing/Artifacts.h"
#include "platform/ui/Window.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {
using platform::ui::Window;

using testing::MotionSetting;

// Replaces the system appearance service with a setting the tests own, so that flipping
// motion->reduce changes Reduce Motion in the middle of a test. It is provided in the constructor,
// before any test body creates a view.
class PanelPiecesTest : public testing::KitTest {
protected:
    PanelPiecesTest() {
        motion = std::make_shared<MotionSetting>();
        system.provide<platform::SystemAppearance>(motion);
    }
    std::shared_ptr<MotionSetting> motion;
};

using testing::kThemeRows;
using testing::near;
using testing::pixel;
using testing::ThemeRow;

TEST_F(PanelPiecesTest, ToggleClicksOnlyTheOtherHalfAndSendsTheAction) {
    setTheme(ThemeChoice::quenlix, AppearanceChoice::light);
    Window window(platform::Rect(0, 0, 200, 60), platform::ui::style::titled);
    // The toggle spans x from 20 to 180, so its middle is at 100: clicks at 40 and 150 fall
    // clearly into one half each, and the click at 100 tests the boundary.
    auto* toggle = new ColourFilterToggle(QRectF(20, 10, 160, 40));
    window.contentView()->addSubview(toggle);
    window.makeKeyAndOrderFront();
    int actions = 0;
    toggle->action = [&] { ++actions; };
    toggle->setOn(true);
    EXPECT_EQ(toggle->accessibilityLabel, "Colour filters");

    platform::ui::testing::click(window, QPointF(150, 30));  // right half while on: nothing
    EXPECT_EQ(actions, 0);
    EXPECT_TRUE(toggle->isOn());
    // A click that changes nothing still gives the toggle the keyboard focus.
    EXPECT_EQ(window.firstResponder(), toggle);
    platform::ui::testing::click(window, QPointF(40, 30));  // left half: switches off
    EXPECT_EQ(actions, 1);
    EXPECT_FALSE(toggle->isOn());
    toggle->requestedEnabled = false;  // the owner's refresh
    platform::ui::testing::click(window, QPointF(40, 30));
    EXPECT_EQ(actions, 1);
    platform::ui::testing::click(window, QPointF(100, 30));  // the mid-x belongs to the right half
    EXPECT_EQ(actions, 2);
}

// The border needs several things at once: attention set, filters off, the application active and
// the window key. The test starts with all but the filters in place, then takes conditions away
// one at a time.
TEST_F(PanelPiecesTest, AttentionPulsesOnlyWhileOffKeyAndActive) {
    setTheme(ThemeChoice::quenlix, AppearanceChoice::dark);
    Window window(platform::Rect(0, 0, 200, 60), platform::ui::style::titled);
    auto* toggle = new ColourFilterToggle(QRectF(20, 10, 160, 40));
    window.contentView()->addSubview(toggle);
    window.makeKeyAndOrderFront();
    platform::ui::Application::shared().activate();
    toggle->attention = true;
    toggle->updateAttention();
    EXPECT_EQ(toggle->attentionBorder().width, 0);  // the filters are on

    toggle->requestedEnabled = false;
    toggle->updateAttention();
    EXPECT_EQ(toggle->attentionBorder().width, 1.5);
    EXPECT_EQ(toggle->attentionBorder().cornerRadius, 8);
    EXPECT_EQ(toggle->attentionBorder().pulse, kColourFilterAttentionAnimation);

    platform::ui::Application::shared().deactivate();  // another application: removed at once
    // Checked without a call to updateAttention(): losing the active state has to clear the border
    // by itself, and so does losing key status further down. After coming back, the test calls
    // updateAttention() before it expects the border again.
    EXPECT_EQ(toggle->attentionBorder().width, 0);
    platform::ui::Application::shared().activate();
    toggle->updateAttention();
    EXPECT_EQ(toggle->attentionBorder().width, 1.5);
    Window other(platform::Rect(300, 0, 100, 100), platform::ui::style::titled);
    other.makeKeyAndOrderFront();  // the window resigns key
    EXPECT_EQ(toggle->attentionBorder().width, 0);

    window.makeKeyAndOrderFront();
    // Reduce Motion drops only the pulse; the border keeps its width of 1.5, so the hint stays
    // visible.
    motion->reduce = true;
    toggle->updateAttention();
    EXPECT_EQ(toggle->attentionBorder().width, 1.5);
    EXPECT_TRUE(toggle->attentionBorder().pulse.empty());  // static under Reduce Motion
    toggle->attention = false;
    toggle->updateAttention();
    EXPECT_EQ(toggle->attentionBorder().width, 0);
}

// Covers the track's size per text step, then the colours of four on and paused combinations in
// each theme row.
TEST_F(PanelPiecesTest, ToggleDrawsKnobLabelsAndPausedDot) {
    struct State {
        const char* name;
        bool on;
        bool paused;
    };
    for (int step : {0, 3}) {
        setTheme(ThemeChoice::quenlix, AppearanceChoice::light, step);
        ColourFilterToggle probe(QRectF(0, 0, 200, 50));
        // The track grows by a tenth of 28 per step, so step 3 gives 28 x 1.3 = 36.4, while the
        // width stays that of the status switch.
        EXPECT_NEAR(probe.trackRect().height(), 28 * (1 + 0.1 * step), 1e-9);
        EXPECT_EQ(probe.trackRect().width(), statusSwitchSize().width());
    }
    for (const ThemeRow& row : kThemeRows) {
        setTheme(row.theme, row.appearance);
        const AppTheme theme = AppTheme::current();
        for (const State& s : {State{"off", false, false}, State{"on", true, false}, State{"paused", true, true},
                               State{"paused-off", false, true}}) {
            Window window(platform::Rect(0, 0, 200, 50), platform::ui::style::titled);
            auto* toggle = new ColourFilterToggle(QRectF(0, 0, 200, 50));
            toggle->requestedEnabled = s.on;
            toggle->paused = s.paused;
            window.contentView()->addSubview(toggle);
            QImage image = window.snapshot();
            platform::testing::saveArtifact(image, "controls", std::string("toggle-") + row.name + "-" + s.name);
            const QRectF track = toggle->trackRect();
            // The samples lie a quarter and three quarters along the track, 5 points below its top
            // edge. When on, the knob is in the right half, so it is sampled at 0.75 and the bare
            // track at 0.25; when off, the two swap.
            const QPointF knobSpot(track.left() + (s.on ? track.width() * 0.75 : track.width() * 0.25), track.top() + 5);
            const QPointF otherSpot(track.left() + (s.on ? track.width() * 0.25 : track.width() * 0.75), track.top() + 5);
            SCOPED_TRACE(std::string(row.name) + " " + s.name);
            // The accent colour is expected under the knob only while on; in the off states just
            // the empty half is compared.
            if (s.on) {
                EXPECT_TRUE(near(pixel(image, knobSpot), theme.accentColour()));
            }
            EXPECT_TRUE(near(pixel(image, otherSpot), theme.insetColour()));
            // The dot is looked for in the top right corner of the 200 x 50 view. It needs both on
            // and paused, so "paused-off" must not show one.
            const bool dot = near(pixel(image, QPointF(197, 3)), theme.secondaryColour(), 40);
            EXPECT_EQ(dot, s.on && s.paused);
        }
    }
}

TEST_F(PanelPiecesTest, TabsPanelsAndSectionButtonsDrawPerTheme) {
    for (const ThemeRow& row : kThemeRows) {
        setTheme(row.theme, row.appearance);
        const AppTheme theme = AppTheme::current();
        Window window(platform::Rect(0, 0, 720, 300), platform::ui::style::titled);
        platform::ui::View* content = window.contentView();
        auto* backdrop = new ControlsToolbarView();
        backdrop->setFrame(QRectF(0, 0, 720, 300));
        content->addSubview(backdrop);
        const char* titles[] = {"Manage displays", "Colours", "Retro filters"};
        std::vector<ControlsTabButton*> tabs;
        for (int i = 0; i < 3; ++i) {
            // The tabs start at x 20, 220 and 420 and end at y 50, exactly where the panel begins,
            // so that tabs and panel can join.
            auto* tab = new ControlsTabButton(QRectF(20 + 200 * i, 10, 190, 40));
            tab->setTitle(titles[i]);
            tab->setSectionSelected(i == 1);
            content->addSubview(tab);
            tabs.push_back(tab);
        }
        tabs[2]->setEnabled(false);
        auto* panel = new ControlsPanelView();
        panel->setFrame(QRectF(20, 50, 680, 150));
        // Names the tab, counted from 0, that the panel joins; the first one shares the panel's
        // left edge at x 20, which is why the top left corner is the one checked for being square.
        panel->tabJoin = 0;
        // The panel is a backdrop and does not take part in hit testing, even for a point inside
        // its frame.
        EXPECT_EQ(panel->hitTest(QPointF(100, 100)), nullptr);
        content->addSubview(panel);
        auto* narrow = new ControlsTabButton(QRectF(20, 210, 60, 40));  // longer title than room
        narrow->setTitle("Manage displays");
        content->addSubview(narrow);
        auto* section = new ControlsSectionButton();
        section->setFrame(QRectF(100, 210, 300, 40));
        section->setTitle("Section");
        section->expanded = true;
        content->addSubview(section);
        auto* collapse = new WorkspaceCollapseButton();
        collapse->setFrame(QRectF(420, 210, 40, 30));
        content->addSubview(collapse);
        QImage image = window.snapshot();
        platform::testing::saveArtifact(image, "controls", std::string("tabs-") + row.name);
        SCOPED_TRACE(row.name);
        // This point is right of the panel, which ends at 700, and below every control, so only
        // the toolbar view's background can be there.
        EXPECT_TRUE(near(pixel(image, QPointF(710, 290)), theme.backgroundColour(), 1));
        // The title does not fit into 60 points, and the icon then stays 4 points from the left
        // edge instead of being pushed out by centring.
        EXPECT_NEAR(narrow->iconRect().left(), 4, 1e-9);
        // The panel's surface and the square corner under a left tab.
        EXPECT_TRUE(near(pixel(image, QPointF(360, 120)), theme.surfaceColour(), 2));
        // Only 1.5 points in from the panel's corner at 20, 50: a rounded corner would leave the
        // background showing here.
        EXPECT_TRUE(near(pixel(image, QPointF(21.5, 51.5)), theme.surfaceColour(), 8));
        const QColor tabCorner = pixel(image, QPointF(221, 48));  // bottom-left of the selected tab
        // Outside the Quenlix family the selected tab carries the surface colour right into its
        // bottom corner; within the family that corner must differ.
        EXPECT_EQ(near(tabCorner, theme.surfaceColour(), 2), !theme.isQuenlixFamily());
    }
}

TEST_F(PanelPiecesTest, MatchButtonReportsDisabledClicksAndDrawsItsStates) {
    setTheme(ThemeChoice::seagrass, AppearanceChoice::light);
    {
        Window window(platform::Rect(0, 0, 200, 200), platform::ui::style::titled);
        auto* button = new ImageMatchButton(QRectF(30, 30, 140, 140));
        window.contentView()->addSubview(button);
        window.makeKeyAndOrderFront();
        int actions = 0, disabledClicks = 0;
        button->action = [&] { ++actions; };
        // A disabled button sends its clicks here instead of to action, so the owner can react to
        // them; the counts show that one click never reaches both.
        button->onDisabledClick = [&] { ++disabledClicks; };
        platform::ui::testing::click(window, QPointF(100, 100));
        EXPECT_EQ(actions, 1);
        button->setEnabled(false);
        platform::ui::testing::click(window, QPointF(100, 100));
        EXPECT_EQ(actions, 1);
        EXPECT_EQ(disabledClicks, 1);
    }
    for (const ThemeRow& row : kThemeRows) {
        setTheme(row.theme, row.appearance);
        const AppTheme theme = AppTheme::current();
        Window window(platform::Rect(0, 0, 480, 160), platform::ui::style::titled);
        auto* backdrop = new ControlsToolbarView();
        backdrop->setFrame(QRectF(0, 0, 480, 160));
        window.contentView()->addSubview(backdrop);
        std::vector<ImageMatchButton*> buttons;
        for (int i = 0; i < 3; ++i) {
            auto* button = new ImageMatchButton(QRectF(10 + 155 * i, 10, 140, 140));
            // The toggle type gives the button an on state, which the second button needs to show
            // its underline.
            button->setButtonType(platform::ui::ButtonType::toggle);
            window.contentView()->addSubview(button);
            buttons.push_back(button);
        }
        buttons[1]->setOn(true);
        buttons[2]->setEnabled(false);
        QImage image = window.snapshot();
        platform::testing::saveArtifact(image, "controls", std::string("match-button-") + row.name);
        SCOPED_TRACE(row.name);
        // The buttons start at x 10, 165 and 320. Both samples are taken mid-button, 7 points
        // above the bottom edge, on the button that is on and on the first one, which is off.
        EXPECT_TRUE(near(pixel(image, QPointF(165 + 70, 10 + 133)), theme.accentColour(), 30));  // the underline
        EXPECT_FALSE(near(pixel(image, QPointF(10 + 70, 10 + 133)), theme.accentColour(), 30));
    }
}

TEST_F(PanelPiecesTest, CollapseButtonLiftsOverTimeOrAtOnceUnderReduceMotion) {
    setTheme(ThemeChoice::seagrass, AppearanceChoice::light);
    WorkspaceCollapseButton button;
    int changes = 0;
    button.hoverLift.animate(1, [&](double) { ++changes; });
    EXPECT_EQ(button.hoverLift.amount, 0);
    // The bounds are loose on purpose of the check: the lift must be under way after 70 ms,
    // neither unmoved nor finished, whatever the exact curve. By 270 ms it has arrived and its
    // timer is gone.
    system.advance(70ms);
    EXPECT_GT(button.hoverLift.amount, 0.2);
    EXPECT_LT(button.hoverLift.amount, 0.8);
    system.advance(200ms);
    EXPECT_EQ(button.hoverLift.amount, 1);
    EXPECT_FALSE(button.hoverLift.timer);
    const int ticks = changes;
    system.advance(1s);
    EXPECT_EQ(changes, ticks);  // the timer stopped at the target
    button.hoverLift.animate(0, nullptr);
    system.advance(50ms);
    button.hoverLift.animate(1, nullptr);  // a new target replaces the running animation from where it was
    // Read straight after the new call, so a value below 1 shows that the 50 ms of lowering took
    // effect and that animate() did not jump to its target.
    const double from = button.hoverLift.amount;
    EXPECT_LT(from, 1);
    system.advance(300ms);
    EXPECT_EQ(button.hoverLift.amount, 1);

    motion->reduce = true;
    button.hoverLift.animate(0, [&](double) { ++changes; });
    // No time is advanced here: under Reduce Motion the amount reaches its target within the call
    // and no timer is left behind.
    EXPECT_EQ(button.hoverLift.amount, 0);
    EXPECT_FALSE(button.hoverLift.timer);
    EXPECT_EQ(hoverHelpText(&button), std::optional<std::string>("Minimise section"));
}

}  // namespace
}  // namespace vistrel
