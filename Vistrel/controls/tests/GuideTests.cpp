// The guide: its card and tab geometry, closing by keys and the backdrop,
// the reading position across a text-size change, the section pictures,
// opening and closing from the panel; and pictures of each section.
#include <gtest/gtest.h>

#include "Vistrel/controls/ControlsView.h"
#include "Vistrel/controls/ControlsWindowController.h"
#include "Vistrel/controls/GuideOverlay.h"
#include "Vistrel/scaling/ResolutionStableWindow.h"
#include "Vistrel/ui/ControlsContainer.h"
#include "Vistrel/ui/ScalableLabel.h"
#include "Vistrel/ui/ThemedButton.h"
#include "Vistrel/ui/VistrelTitleButton.h"
#include "Vistrel/ui/tests/KitFixture.h"
#include "ControlsFixture.h"
#include "platform/testing/Artifacts.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/TextView.h"
#include "platform/ui/Window.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

// Drives the guide in two ways: as a bare overlay in a plain titled window, and through the
// controls panel that opens and closes it. Geometry, keys, mouse and reading position are checked
// on the bare overlay, where a close request only raises a counter, so the overlay stays up for
// the next step. Opening, closing and the section pictures go through a real controller. Fades run
// on the fixture's clock, which a test advances by hand, and the shared motion setting is changed
// before a panel is made.
class GuideTest : public testing::KitTest {
protected:
    GuideTest() {
        system.provide<platform::SystemAppearance>(motion);
        setTheme(ThemeChoice::quenlix, AppearanceChoice::light);
    }

    // Finish with the overlay from one call before making the next, since each call replaces the
    // window it stands in. The layout call gives the card, tabs and scroll view their frames
    // before a test reads them.
    InstructionsOverlayView& overlay(double width, double height) {
        window = std::make_unique<platform::ui::Window>(platform::Rect(0, 0, width, height), platform::ui::style::titled);
        auto* view = testing::showInWindow(*window, new InstructionsOverlayView(QRectF(0, 0, width, height)));
        view->onClose = [this] { ++closes; };
        view->layout();
        return *view;
    }

    ControlsView& panel() {
        DisplayInfo a;
        a.id = 1, a.key = "built-in", a.name = "Built-in Display", a.frame = platform::Rect(0, 0, 1440, 900);
        parts.settings.selectedDisplayKey = "built-in";
        controller = std::make_unique<ControlsWindowController>(system, std::vector<DisplayInfo>{a}, parts.colour(),
                                                                ControlsCallbacks(), parts.parts());
        controller->showWindow();
        return controller->controlsView();
    }

    platform::ui::Event key(platform::ui::Key k) {
        platform::ui::Event e;
        e.type = platform::ui::EventType::keyDown;
        e.key = k;
        return e;
    }

    std::shared_ptr<testing::MotionSetting> motion = std::make_shared<testing::MotionSetting>();
    // Declared ahead of the controller, which is built from it, so that the controller is
    // destroyed first.
    testing::ControlsTestParts parts{system};
    std::unique_ptr<platform::ui::Window> window;
    std::unique_ptr<ControlsWindowController> controller;
    int closes = 0;
};

TEST_F(GuideTest, TheCardAndTabsFollowTheOverlaySize) {
    // A 700-point overlay: a 668 card, 628 for the tabs.
    const std::vector<double> fits(6, 608.0 / 6), three = {120, 110, 110, 110, 110, 206.66}, two = {120, 110, 110, 110, 110, 207};
    // Six columns of 608 / 6 plus five gaps of 4 fill the 628 points exactly, so the last tab ends
    // at 20 + 628 = 648.
    EXPECT_EQ(guideTabLayout(668, fits, 0).columns, 6);
    EXPECT_NEAR(guideTabLayout(668, fits, 0).frames[5].right(), 648, 1e-9);
    // Three columns leave (628 - 8) / 3 = 206.67 for a tab, so a widest tab of 206.66 still fits
    // and one of 207 drops the layout to two columns.
    EXPECT_EQ(guideTabLayout(668, three, 0).columns, 3);
    EXPECT_EQ(guideTabLayout(668, two, 0).columns, 2);
    const GuideTabLayout rows = guideTabLayout(668, three, 0);
    // With three columns the fourth tab starts the second row at 76 + 33 + 4 = 113, and that row
    // ends at 146.
    EXPECT_EQ(rows.frames[3].top(), 76 + 33 + 4);
    EXPECT_EQ(rows.bottom, 76 + 33 * 2 + 4);
    // A text size of 3 gives 1.3 * 33 = 42.9, rounded up to 43.
    EXPECT_EQ(guideTabLayout(668, fits, 3).frames[0].height(), std::ceil(1.3 * 33));

    InstructionsOverlayView& wide = overlay(700, 300);
    EXPECT_EQ(wide.card->frame(), QRectF(16, 16, 668, 268));
    EXPECT_GE(wide.scrollView->frame().height(), 50);
    // Margins of 16 would leave 270 - 32 = 238, so the minimum height wins.
    InstructionsOverlayView& low = overlay(700, 270);
    EXPECT_EQ(low.card->frame().height(), 250) << "the card keeps 250 points";
    EXPECT_EQ(low.eyebrow->text().substr(0, 11), "VISTREL  v0");
    EXPECT_EQ(low.heading->text(), "Your display guide");
    InstructionsOverlayView& narrow = overlay(420, 500);
    EXPECT_TRUE(narrow.credit->isHidden()) << "the hint keeps its room";
}

TEST_F(GuideTest, KeysAndTheBackdropCloseTheGuide) {
    InstructionsOverlayView& g = overlay(900, 700);
    EXPECT_TRUE(g.keyDown(key(platform::ui::Key::escape)));
    EXPECT_TRUE(g.keyDown(key(platform::ui::Key::returnKey)));
    EXPECT_EQ(closes, 2);
    // Both drags start and end on the backdrop, so the distance alone decides between a click and
    // a drag.
    const QPointF backdrop(6, 6), inside = g.card->frame().center();
    platform::ui::testing::mouseDown(*window, backdrop);
    platform::ui::testing::moveMouse(*window, backdrop + QPointF(3, 0), true);
    platform::ui::testing::mouseUp(*window, backdrop + QPointF(3, 0));
    EXPECT_EQ(closes, 3) << "3 points is still a click";
    platform::ui::testing::mouseDown(*window, backdrop);
    platform::ui::testing::moveMouse(*window, backdrop + QPointF(4, 0), true);
    platform::ui::testing::mouseUp(*window, backdrop + QPointF(4, 0));
    EXPECT_EQ(closes, 3) << "a drag does not close";
    platform::ui::testing::click(*window, inside);
    EXPECT_EQ(closes, 3) << "inside the card";

    // The tabs: stepping stays within them, the hint follows, the end reads "End of guide".
    g.step(0, -1);
    // A step before the first tab is held at tab 0 and does not wrap round; the step past tab 5
    // below is held the same way.
    EXPECT_EQ(window->firstResponder(), g.tabs[0]);
    g.selectTab(3);
    EXPECT_EQ(g.selectedSection, 3);
    EXPECT_EQ(g.scrollHint->text(), "4 / 6  \u00B7  Scroll to continue");
    g.keyDown(key(platform::ui::Key::end));
    EXPECT_EQ(g.selectedSection, 5);
    EXPECT_EQ(g.scrollHint->text(), "6 / 6  \u00B7  End of guide");
    g.step(5, 1);
    EXPECT_EQ(window->firstResponder(), g.tabs[5]);
}

TEST_F(GuideTest, TheReadingPositionSurvivesATextSizeChange) {
    InstructionsOverlayView& g = overlay(900, 700);
    // This refers to the live list, which holds new offsets once the text is rebuilt, so the
    // scroll target is worked out before the change.
    const auto& offsets = g.content->sectionOffsets;
    ASSERT_EQ(offsets.size(), 6u);
    g.scrollContent(offsets[3] + (offsets[4] - offsets[3]) / 2);
    g.refreshScrollHint();
    EXPECT_EQ(g.selectedSection, 3);
    const int before = g.content->rebuilds;
    setTheme(ThemeChoice::quenlix, AppearanceChoice::light, 3);
    system.notificationCenter().post(appearanceChangedNotification);
    EXPECT_GT(g.content->rebuilds, before);
    const double top = g.scrollView->contentView().boundsOrigin().y();
    const auto& now = g.content->sectionOffsets;
    EXPECT_EQ(g.selectedSection, 3);
    // Section heights change with the text, so the place is compared as a fraction of the section
    // and not in points.
    EXPECT_NEAR((top - now[3]) / (now[4] - now[3]), 0.5, 0.05);
    // A fraction of a point does not rebuild.
    const int rebuilt = g.content->rebuilds;
    g.content->rebuildDocument(g.content->bounds().width() + 0.3);
    EXPECT_EQ(g.content->rebuilds, rebuilt);
}

TEST_F(GuideTest, SnapshotsAreNeverEnlargedAndLeaveHiddenViewsHidden) {
    platform::ui::View parent;
    parent.setFrame(QRectF(0, 0, 900, 600));
    auto* child = new platform::ui::View();
    parent.addSubview(child);
    child->setFrame(QRectF(0, 0, 900, 600));
    parent.setHidden(true);
    child->setHidden(true);
    // The picture is reduced to fit both the given width and a height of 320. Here 320 / 600 gives
    // a width of 480, under the limit of 600. Next, 320 / 400 gives 720 by 320; last, 450 / 900 is
    // the tighter ratio and gives 450 by 200.
    EXPECT_EQ(snapshotImage(*child, std::nullopt, 600).deviceIndependentSize(), QSizeF(480, 320));
    EXPECT_EQ(snapshotImage(*child, QRectF(0, 0, 900, 400), 2000).deviceIndependentSize(), QSizeF(720, 320));
    EXPECT_EQ(snapshotImage(*child, QRectF(0, 0, 900, 400), 450).deviceIndependentSize(), QSizeF(450, 200));
    EXPECT_TRUE(child->isHidden() && parent.isHidden());
    EXPECT_TRUE(snapshotImage(*child, QRectF(1000, 0, 50, 50), 600).isNull()) << "outside the view";
    EXPECT_TRUE(snapshotImage(*child, QRectF(0, 0, 1, 40), 600).isNull()) << "one point wide";
}

TEST_F(GuideTest, ThePanelOpensTheGuideOnceAndClosesItOnce) {
    for (bool reduce : {false, true}) {
        motion->reduce = reduce;
        ControlsView& view = panel();
        platform::ui::Window& w = controller->window();
        view.showInstructions();
        InstructionsOverlayView* shown = view.instructionsOverlay;
        ASSERT_TRUE(shown);
        view.showInstructions();
        EXPECT_EQ(view.instructionsOverlay, shown) << "already open";
        EXPECT_EQ(w.firstResponder(), shown);
        EXPECT_TRUE(hasVisibleBlockingOverlay(&w) || shown->superview() == w.contentView());
        // With motion the overlay starts its fade at 0; with reduced motion it is at full strength
        // at once.
        EXPECT_EQ(shown->alphaValue(), reduce ? 1 : 0);
        system.advance(200ms);
        EXPECT_EQ(shown->alphaValue(), 1);
        ASSERT_FALSE(shown->content->sectionOffsets.empty());
        EXPECT_FALSE(shown->content->textView->document().isEmpty());
        view.closeInstructions();
        // No time has passed since the first call, so this one has to be harmless even while that
        // close is under way.
        view.closeInstructions();
        system.advance(200ms);
        system.runUntilIdle();
        EXPECT_FALSE(view.instructionsOverlay);
        EXPECT_FALSE(view.closingInstructions);
        // The pointer is compared by address only, because the overlay has left the panel by now.
        EXPECT_NE(w.firstResponder(), static_cast<platform::ui::View*>(shown)) << "the keyboard went back";
        // Drops this panel before the next pass builds one. Assigning the new controller alone
        // would build it while the old one still exists.
        controller.reset();
    }
}

TEST_F(GuideTest, EverySectionDrawsInBothAppearances) {
    for (AppearanceChoice appearance : {AppearanceChoice::light, AppearanceChoice::dark}) {
        setTheme(ThemeChoice::quenlix, appearance);
        ControlsView& view = panel();
        view.showInstructions();
        // Past the fade, so the snapshots show the guide at full strength.
        system.advance(200ms);
        InstructionsOverlayView& g = *view.instructionsOverlay;
        for (int s = 0; s < kGuideSectionCount; ++s) {
            g.selectTab(s);
            const QImage image = controller->window().snapshot();
            const std::string name = std::string("guide-") + std::to_string(s + 1) + "-" +
                                     (appearance == AppearanceChoice::dark ? "dark" : "light");
            platform::testing::saveArtifact(image, "controls", name);
            EXPECT_EQ(g.selectedSection, s) << name;
        }
        controller.reset();
    }
}

}  // namespace
}  // namespace vistrel
