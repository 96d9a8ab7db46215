// The resolution panel over a scaling controller built in code: its texts
// and states, its measurements, and renders a person can look at.
#include <gtest/gtest.h>

#include <QPainter>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/displays/ResolutionControlView.h"
#include "Vistrel/displays/ResolutionSlider.h"
#include "Vistrel/scaling/DisplayScalingController.h"
#include "Vistrel/scaling/ScalingKeepAlive.h"
#include "Vistrel/scaling/tests/ScalingTestSupport.h"
#include "Vistrel/ui/HoverHelp.h"
#include "Vistrel/ui/ScalableLabel.h"
#include "Vistrel/ui/ThemedButton.h"
#include "Vistrel/ui/ThemedPopup.h"
#include "Vistrel/ui/tests/KitFixture.h"
#include "platform/testing/Artifacts.h"
#include "platform/ui/Window.h"

namespace vistrel {
namespace {

// Checks what the resolution panel shows for a scaling controller whose state is written in
// directly. The fixture builds the services and the controller, selectStudio plants one display
// session, and show puts a panel in a window, sizes everything to the panel's own height and
// refreshes it. A test then reads the panel's texts, frames and layout figures. State is set
// before show, or followed by another refresh, as the edge-resizing check does.
const std::string kControlViewStudio = "5E1DECA7-0A0B-4C0D-8E0F-1A2B3C4D5E6F";

// The surface the controls window puts the panel on.
class Surface final : public platform::ui::View {
public:
    void drawRect(QPainter& painter, const QRectF&) override {
        painter.fillRect(bounds(), AppTheme::current().surfaceColour());
    }
};

class PanelTest : public testing::KitTest {
protected:
    // Sets the started flag through the test access, so no test here has to call a start on the
    // controller.
    PanelTest() { DisplayScalingController::TestApi(*controller).started() = true; }

    // The same key goes into the session's own selection, the controller's session map and the
    // controller's selection; all must agree, or the controller would look up a different session
    // or none. The inventory holds one external display of 1920 × 1080, the size the result text
    // is checked against.
    void selectStudio() {
        auto s = DisplayScalingSession::create(services);
        DisplayScalingSession::TestApi(*s).selectedKey() = kControlViewStudio;
        DisplayScalingSession::TestApi(*s).inventory() = testing::inventoryOf({testing::external(kControlViewStudio, 1920, 1080)});
        DisplayScalingController::TestApi(*controller).sessions()[kControlViewStudio] = s;
        DisplayScalingController::TestApi(*controller).selectedKey() = kControlViewStudio;
    }
    // A panel of `width` in a window; drawn and saved as an artifact when `name` is set.
    std::unique_ptr<platform::ui::Window> show(ResolutionControlView*& panel, double width, const std::string& name = {}) {
        auto window = std::make_unique<platform::ui::Window>(platform::Rect(0, 0, width, 400), platform::ui::style::titled);
        auto* surface = new Surface();
        window->contentView()->addSubview(surface);
        panel = new ResolutionControlView(*controller);
        surface->addSubview(panel);
        // The panel gives its height for the width, and the window, surface and panel all take it,
        // replacing the window's first 400 points. The saved picture therefore has neither a
        // cut-off panel nor spare space below it.
        const double height = panel->preferredHeight(width);
        window->setFrame(platform::Rect(0, 0, width, height), false);
        surface->setFrame(QRectF(0, 0, width, height));
        panel->setFrame(QRectF(0, 0, width, height));
        // Refreshed after the final frames are set and before the snapshot, so the artifact shows
        // the current state at its real size.
        panel->refresh();
        if (!name.empty()) platform::testing::saveArtifact(window->snapshot(), "displays", "resolution-panel-" + name);
        return window;
    }

    // The order of these members matters: each is built from the ones above it, and services takes
    // the defaults, settings, cache and keep-alive that must exist by then. The controller comes
    // last and so is destroyed first.
    std::shared_ptr<platform::Defaults> defaults = system.defaults("com.local.panel-tests");
    CaptureCPUSettings cpu{*defaults, system.notificationCenter()};
    ScalingInventoryCache cache{[this] { return system.clock().uptimeReading(); }};
    std::shared_ptr<ScalingKeepAlive> keepAlive = ScalingKeepAlive::create(system);
    ScalingServices services{system, *defaults, cpu, cache, *keepAlive, "/nonexistent/Brannock",
                             [] { return std::optional<std::vector<std::uint32_t>>(std::vector<std::uint32_t>{7789}); },
                             [] { return std::map<std::string, std::string>{}; }};
    std::shared_ptr<DisplayScalingController> controller = DisplayScalingController::create(services);
};

TEST_F(PanelTest, WithoutASelectedDisplay) {
    ResolutionControlView* panel = nullptr;
    auto window = show(panel, 720, "no-display");
    EXPECT_EQ(panel->result->text(), "\u2014");
    EXPECT_EQ(panel->explanation->text(), "Select \u201cHiDPI\u201d not Low Res for sharper text.");
    EXPECT_EQ(hoverHelpText(panel->quality), std::optional<std::string>("Select a display first."));
    EXPECT_EQ(hoverHelpText(panel->slider), std::optional<std::string>("Select a display to change its resolution."));
    EXPECT_TRUE(panel->restore->isHidden());
    EXPECT_TRUE(panel->portraitChoice->isHidden()) << "no portrait mode offered";
}

TEST_F(PanelTest, ASelectedDisplayShowsItsSizeAndQuality) {
    selectStudio();
    ResolutionControlView* panel = nullptr;
    auto window = show(panel, 720, "wide-step0");
    EXPECT_EQ(panel->result->text(), "100% \u00b7 1920 \u00d7 1080");
    EXPECT_EQ(panel->quality->title(), "(Current: " + controller->selectedRenderingQuality() + ")");
    EXPECT_EQ(hoverHelpText(panel->slider), std::optional<std::string>("Drag to change the size, then let go to apply it."));
    EXPECT_EQ(panel->slider->value(), 0) << "100 % sits in the middle";

    // Changing the controller does not by itself count as an update here: the panel is refreshed
    // before its text is read. The earlier text stays and gains "Drag to align" in front.
    controller->setEdgeResizing(true);
    panel->refresh();
    EXPECT_EQ(panel->result->text(), "Drag to align \u00b7 100% \u00b7 1920 \u00d7 1080");
    EXPECT_FALSE(panel->edgeHighlight->isHidden());
    platform::testing::saveArtifact(window->snapshot(), "displays", "resolution-panel-edge-drag");
    EXPECT_TRUE(panel->sliderHighlightFrame().contains(panel->slider->frame()));
}

TEST_F(PanelTest, VeryLowCPUDimsQualityAndExplainsNativeSizes) {
    selectStudio();
    // The mode is set before show, so the panel's first refresh already sees it.
    cpu.setMode(CaptureCPUMode::veryLowCPU);
    ResolutionControlView* panel = nullptr;
    auto window = show(panel, 720, "very-low-cpu");
    EXPECT_EQ(panel->quality->colour, AppTheme::current().secondaryColour());
    const std::string text = panel->explanation->text();
    // Either opening is accepted, so the test does not depend on whether the planted inventory
    // offers native HiDPI sizes.
    EXPECT_TRUE(text.rfind("Very Low CPU uses only HiDPI", 0) == 0 || text.rfind("No native HiDPI modes", 0) == 0) << text;
}

TEST_F(PanelTest, ColumnsSwitchAtTheWideThresholdAndStepThreeNeeds788) {
    ResolutionControlView* panel = nullptr;
    auto window = show(panel, 720);
    // layout takes the width as an argument, so both sides of the threshold can be measured
    // without resizing the 720-point window. In two columns the right one starts 44 points after
    // the left one's width; in one column it starts at 16.
    EXPECT_DOUBLE_EQ(panel->layout(680).rightX, panel->layout(680).leftWidth + 44) << "680 is already wide";
    EXPECT_DOUBLE_EQ(panel->layout(679).rightX, 16) << "one point less is one column";
    // Text size step 3 moves the threshold from 680 to 788 for the panel that already exists: 787
    // still gives a right column at 16, and 788 gives more.
    setTheme(ThemeChoice::seagrass, AppearanceChoice::light, 3);
    EXPECT_DOUBLE_EQ(panel->layout(787).rightX, 16);
    EXPECT_GT(panel->layout(788).rightX, 16);
    const auto narrow = panel->layout(320);
    EXPECT_TRUE(narrow.stacksQuality || narrow.stacksRestore);
    EXPECT_GT(narrow.sliderTop, 10) << "below the text column";
}

TEST_F(PanelTest, RendersWideAndNarrowAtTextSizeSteps) {
    selectStudio();
    for (int step : {0, 3}) {
        setTheme(ThemeChoice::seagrass, AppearanceChoice::dark, step);
        for (double width : {760.0, 380.0}) {
            ResolutionControlView* panel = nullptr;
            // The name follows the width alone. At step 3 a width of 760 is under the 788 points
            // two columns need, so "wide-step3" shows one column.
            const std::string name = std::string(width > 500 ? "wide" : "narrow") + "-step" + std::to_string(step);
            auto window = show(panel, width, name + "-dark");
            const auto m = panel->layout(width);
            // Only a stacked layout promises that the quality button lies below the result text;
            // side by side they may share a row.
            if (m.stacksQuality) {
                EXPECT_GE(panel->quality->frame().top(), panel->result->frame().bottom()) << name;
            }
            // The slider lies below the quality button in every combination; the 0.01 absorbs
            // rounding in the frame sums, and the one point below does the same for the
            // explanation's bottom edge.
            EXPECT_GE(panel->slider->frame().top(), panel->quality->frame().bottom() - 0.01) << name;
            EXPECT_LE(panel->explanation->frame().bottom(), m.height + 1) << name;
        }
    }
}

}  // namespace
}  // namespace vistrel
