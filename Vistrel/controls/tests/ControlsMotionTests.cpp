// The controls window's motion: the match hint's pulse, the section and
// theme fades, each skipped under Reduce Motion; and the pictures of the
// window at the text-size steps.
#include <gtest/gtest.h>

#include "Vistrel/controls/ColourFilterToggle.h"
#include "Vistrel/controls/ControlsView.h"
#include "Vistrel/controls/ControlsWindowController.h"
#include "Vistrel/controls/ImageMatchButton.h"
#include "Vistrel/scaling/ResolutionStableWindow.h"
#include "Vistrel/ui/ControlsContainer.h"
#include "Vistrel/ui/ScalableLabel.h"
#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/tests/KitFixture.h"
#include "ControlsFixture.h"
#include "platform/testing/Artifacts.h"
#include "platform/ui/Animation.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

// Holds the motion setting, the panel's parts and the controller, so that a test can change the
// reduce flag and then build a window under it. The controller is declared last and is therefore
// destroyed first, while the parts and the setting still exist.
class ControlsMotionTest : public testing::KitTest {
protected:
    // The members are initialised before this body runs, so the pointer handed to the system is
    // already set, and the parts were built before it was provided.
    ControlsMotionTest() {
        system.provide<platform::SystemAppearance>(motion);
        setTheme(ThemeChoice::quenlix, AppearanceChoice::light);
    }

    // Builds a fresh window over two displays side by side, the second starting at x 1440 where
    // the first ends. The returned view is good only until the next call, which destroys the
    // controller it came from.
    ControlsView& make(const std::string& selected = "built-in") {
        DisplayInfo a, b;
        a.id = 1, a.key = "built-in", a.name = "Built-in Display", a.frame = platform::Rect(0, 0, 1440, 900);
        b.id = 2, b.key = "studio", b.name = "Studio Display", b.frame = platform::Rect(1440, 0, 1440, 900);
        // Released first because the assignment below would otherwise construct the new controller
        // while the old one was still alive.
        controller.reset();
        parts.settings.selectedDisplayKey = selected;
        controller = std::make_unique<ControlsWindowController>(system, std::vector<DisplayInfo>{a, b}, parts.colour(),
                                                                ControlsCallbacks(), parts.parts());
        controller->showWindow();
        return controller->controlsView();
    }

    // Shared with the system, so setting reduce through this pointer reaches the code under test
    // after it has been provided.
    std::shared_ptr<testing::MotionSetting> motion = std::make_shared<testing::MotionSetting>();
    testing::ControlsTestParts parts{system};
    std::unique_ptr<ControlsWindowController> controller;
};

TEST_F(ControlsMotionTest, TheMatchHintPulsesBetweenFaintAndFullAccentUntilCleared) {
    for (bool reduce : {false, true}) {
        motion->reduce = reduce;
        ControlsView& view = make();
        view.setMode(ControlsMode::detailed, false);
        const QColor accent = AppTheme::current().accentColour();
        view.imageMatchButton->onDisabledClick();
        if (reduce) {
            system.advance(400ms);
            EXPECT_TRUE(testing::near(view.displayHintBorder.colour, accent, 1));
            EXPECT_EQ(view.displayHintBorder.colour.alpha(), 255) << "steady under Reduce Motion";
            continue;
        }
        // The pulse starts at alpha 0.15, is near 1 after 750 ms and is faint again after 1500 ms,
        // which makes a full cycle 1.5 s.
        EXPECT_NEAR(view.displayHintBorder.colour.alphaF(), 0.15, 0.01);
        system.advance(750ms);
        EXPECT_GT(view.displayHintBorder.colour.alphaF(), 0.95);
        system.advance(750ms);
        EXPECT_LT(view.displayHintBorder.colour.alphaF(), 0.2) << "and back";
        // This brings the total to 5.5 s since the click, past the four seconds that the hint
        // lasts.
        system.advance(4s);
        EXPECT_TRUE(view.matchDisplayHint->isHidden());
        EXPECT_TRUE(view.displayHintBorder.pulse.empty());
        // A pulse still running would be 1 s into a cycle here and at the start of one 500 ms
        // later, so equal colours show that it stopped.
        const QColor stopped = view.displayHintBorder.colour;
        system.advance(500ms);
        EXPECT_EQ(view.displayHintBorder.colour, stopped) << "the pulse ended with the hint";
    }
}

TEST_F(ControlsMotionTest, SectionAndThemeChangesFadeUnlessMotionIsReduced) {
    for (bool reduce : {false, true}) {
        motion->reduce = reduce;
        // The first round ends in dark. Without going back to light, the second round would change
        // dark to dark and prove nothing about the theme fade.
        setTheme(ThemeChoice::quenlix, AppearanceChoice::light);
        ControlsView& view = make();
        view.setMode(ControlsMode::retro, true);
        const auto retro = platform::ui::runningTransitions(*view.retroClip);
        EXPECT_EQ(retro, reduce ? std::vector<std::string>{} : std::vector<std::string>{kTabTransition}) << reduce;
        // The retro fade is still in flight when this unanimated change arrives, and the detailed
        // section must not pick up a fade from it.
        view.setMode(ControlsMode::detailed, false);
        EXPECT_TRUE(platform::ui::runningTransitions(*view.detailClip).empty()) << "not animated";
        system.advance(300ms);
        EXPECT_TRUE(platform::ui::runningTransitions(*view.retroClip).empty());
        // An interrupted fade must leave the clip opaque, or the section would come back half
        // transparent.
        EXPECT_EQ(view.retroClip->alphaValue(), 1);

        setTheme(ThemeChoice::quenlix, AppearanceChoice::dark);
        system.notificationCenter().post(appearanceChangedNotification);
        const auto theme = platform::ui::runningTransitions(view);
        EXPECT_EQ(theme, reduce ? std::vector<std::string>{} : std::vector<std::string>{kThemeTransition}) << reduce;
        system.advance(300ms);
        EXPECT_TRUE(platform::ui::runningTransitions(view).empty());
    }
}

TEST_F(ControlsMotionTest, TheWindowDrawsAtEveryTextSizeStep) {
    for (int step : {-1, 0, 3}) {
        for (AppearanceChoice appearance : {AppearanceChoice::light, AppearanceChoice::dark}) {
            setTheme(ThemeChoice::quenlix, appearance, step);
            ControlsView& view = make("studio");
            for (ControlsMode mode : {ControlsMode::manage, ControlsMode::detailed}) {
                view.setMode(mode, false);
                const QImage image = controller->window().snapshot();
                // Spells -1 as "minus1", giving names such as "text-step-minus1-manage-light"; the
                // loops write twelve pictures in all.
                const std::string name = std::string("text-step-") + (step < 0 ? "minus1" : std::to_string(step)) + "-" +
                                         (mode == ControlsMode::manage ? "manage" : "colours") + "-" +
                                         (appearance == AppearanceChoice::dark ? "dark" : "light");
                platform::testing::saveArtifact(image, "controls", name);
                EXPECT_FALSE(image.isNull()) << name;
                // The card's surface at its top-left corner stays the theme's.
                const QRectF card = view.currentLayout().header;
                // The card's rectangle is in the panel's coordinates while the snapshot covers the
                // whole window, so the toolbar's height is added to y.
                const double top = view.toolbar->frame().height();
                EXPECT_TRUE(testing::near(testing::pixel(image, QPointF(card.left() + 8, top + card.top() + 24)),
                                          AppTheme::current().surfaceColour(), 3))
                    << name;
            }
        }
    }
}

}  // namespace
}  // namespace vistrel
