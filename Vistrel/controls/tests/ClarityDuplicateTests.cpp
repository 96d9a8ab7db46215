// The clarity duplicate: where its panel and rulers go beside the main
// display, and when the controls panel shows it on the in-process world.
#include <gtest/gtest.h>

#include "Vistrel/capture/CaptureGeometry.h"
#include "Vistrel/controls/ClarityPlacement.h"
#include "Vistrel/controls/ControlsView.h"
#include "Vistrel/controls/ControlsWindowController.h"
#include "Vistrel/displays/ClarityCardView.h"
#include "Vistrel/displays/ClarityRulers.h"
#include "Vistrel/scaling/ResolutionStableWindow.h"
#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "Vistrel/ui/tests/KitFixture.h"
#include "ControlsFixture.h"
#include "platform/display/DisplayServices.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/World.h"
#include "platform/testing/Artifacts.h"
#include "platform/ui/Window.h"

namespace vistrel {
namespace {

using platform::Rect;
using Edge = DisplayArrangementGeometry::Edge;

// Checks the clarity duplicate first as plain geometry, then in a real controls window on a
// simulated laptop with a 4K display. The geometry tests pass rectangles straight to the placement
// functions. The window tests choose a display through make(), switch edge hovering on in the
// shared scaling controller and call updateClarityDuplicate(), which shows or hides the panel and
// rulers. The hover state lives in the fixture's parts, so it outlasts a window replaced by a
// second make().
TEST(ClarityPlacement, ThePanelFacesTheMainDisplayInsideTheInsetArea) {
    struct Row {
        const char* name;
        Rect selected;
        Rect expected;
    };
    const Rect main(0, 0, 1440, 900);
    // Along the shared edge the panel starts 28 before this rectangle's origin: y is 200 - 28 =
    // 172 beside the main display, x is 100 - 28 = 72 above or below it.
    const Rect resolutionPanel(100, 200, 800, 300);
    // The inset is a tenth of each side, at most 48. On the 600 by 400 display that is 48 across
    // and 40 down, so the width shrinks to 504, the height to 320, and y moves from 172 to 40.
    const std::vector<Row> rows = {
        {"right", Rect(1440, 0, 2560, 1440), Rect(1488, 172, 908, 400)},
        {"left", Rect(-2560, 0, 2560, 1440), Rect(-956, 172, 908, 400)},
        {"above", Rect(0, -1440, 2560, 1440), Rect(72, -448, 908, 400)},
        {"below", Rect(0, 900, 2560, 1440), Rect(72, 948, 908, 400)},
        {"small, right", Rect(1440, 0, 600, 400), Rect(1488, 40, 504, 320)},
    };
    for (const Row& row : rows) {
        // Starting at 0 makes the row fail if the height is never asked for.
        double askedWidth = 0;
        // The height depends on the width, so the callback must receive the width already cut to
        // fit: 504 for the small display, not 908. The 400 it returns is a wish that the inset
        // area may still reduce.
        const Rect frame = clarityPanelFrame(row.selected, main, 908, resolutionPanel, [&](double width) {
            askedWidth = width;
            return 400.0;
        });
        EXPECT_EQ(frame, row.expected) << row.name;
        EXPECT_EQ(askedWidth, std::min(row.selected.width() - 96, 908.0)) << row.name;
    }
}

TEST(ClarityPlacement, RulersMeetAtTheSharedEdgeAndKeepClearOfTheEnds) {
    struct Row {
        const char* name;
        Rect selected;
        double scale;
        Edge mainEdge, selectedEdge;
        // Centres are measured from each display's own origin along the shared edge, not in global
        // coordinates.
        double referenceLength, mainCentre, selectedCentre;
    };
    const Rect main(0, 0, 1440, 900);
    // The reference length is half the shorter of the two meeting edges, and the ruler stays 8
    // clear of the ends. In the first row that is 450, centred at 900 - 225 - 8 = 667. At scale 2
    // a length of 600 fills the 600 edge, so the centre falls back to the middle, 300. At scale
    // 0.1 the centre 45.5 is 37.5 + 8, which fits a length of 75, a quarter of 300, rather than
    // 30.
    const std::vector<Row> rows = {
        {"right, taller", Rect(1440, 0, 2560, 1440), 1, Edge::right, Edge::left, 450, 667, 667},
        {"right, low", Rect(1440, 700, 800, 600), 1, Edge::right, Edge::left, 300, 742, 158},
        {"right, low, scale 2", Rect(1440, 700, 800, 600), 2, Edge::right, Edge::left, 300, 742, 300},
        {"right, low, scale 0.1", Rect(1440, 700, 800, 600), 0.1, Edge::right, Edge::left, 300, 742, 45.5},
        {"above", Rect(0, -1440, 2560, 1440), 1, Edge::top, Edge::bottom, 720, 1072, 1072},
    };
    for (const Row& row : rows) {
        const ClarityRulerPlacement p = clarityRulerPlacement(main, row.selected, row.scale);
        EXPECT_EQ(p.mainEdge, row.mainEdge) << row.name;
        EXPECT_EQ(p.selectedEdge, row.selectedEdge) << row.name;
        EXPECT_EQ(p.referenceLength, row.referenceLength) << row.name;
        EXPECT_EQ(p.mainCentre, row.mainCentre) << row.name;
        EXPECT_EQ(p.selectedCentre, row.selectedCentre) << row.name;
    }
    // The last argument deepens the top ruler alone: 48 + 32 = 80. The other edges stay at 48.
    EXPECT_EQ(clarityRulerFrame(main, Edge::top, 32), Rect(0, 0, 1440, 80));
    // The depth of 80 is cut to the display's height of 40.
    EXPECT_EQ(clarityRulerFrame(Rect(0, 0, 100, 40), Edge::top, 32), Rect(0, 0, 100, 40));
    EXPECT_EQ(clarityRulerFrame(main, Edge::bottom, 32), Rect(0, 852, 1440, 48));
    EXPECT_EQ(clarityRulerFrame(main, Edge::left, 32), Rect(0, 0, 48, 900));
    EXPECT_EQ(clarityRulerFrame(main, Edge::right, 32), Rect(1392, 0, 48, 900));
}

// The controls window on a laptop with a 4K display to its right.
class ClarityDuplicateTest : public testing::KitTest {
protected:
    // The world is installed first because the display list is read from the system's services
    // afterwards.
    void SetUp() override {
        me->install(system);
        pointer = &platform::ui::testing::providePointer(system);
        displays = vistrel::testing::onlineDisplayInfos(system);
        auto& services = system.get<platform::DisplayServices>();
        ASSERT_EQ(displays.size(), 2u);
        // The conditional picks which of the two strings receives the key, so one loop fills both.
        for (const DisplayInfo& d : displays) (d.id == services.mainDisplayID() ? mainKey : externalKey) = d.key;
        parts.controller->setChangeHooks({.onPreparePreview = [this](std::optional<std::string> key) {
            prepared.push_back(key.value_or("-"));
        }});
    }

    // The selected key is stored before the controller is built, since its colour source reads
    // these settings. The returned view belongs to the controller and is gone after the next call.
    ControlsView& make(const std::string& selected) {
        parts.settings.selectedDisplayKey = selected;
        controller = std::make_unique<ControlsWindowController>(system, displays, parts.colour(), ControlsCallbacks(),
                                                                parts.parts());
        controller->showWindow();
        return controller->controlsView();
    }

    // The key must belong to a listed display; the search result is dereferenced without a check.
    const DisplayInfo& info(const std::string& key) const {
        return *std::find_if(displays.begin(), displays.end(), [&](const DisplayInfo& d) { return d.key == key; });
    }

    // False both when the panel has not been created yet and when it exists but is hidden.
    bool panelShown(ControlsView& view) const {
        return view.clarityDuplicate->panel && view.clarityDuplicate->panel->isVisible();
    }

    platform::sim::World world{"laptop-4k"};
    std::shared_ptr<platform::sim::InProcessClient> me = world.connect(system, "Vistrel");
    testing::ControlsTestParts parts{system};
    std::vector<DisplayInfo> displays;
    std::string mainKey, externalKey;
    std::vector<std::string> prepared;  // the preview callback's keys ("-": cleared)
    // Declared last so that it is destroyed first, while the parts and the world it uses still
    // exist.
    std::unique_ptr<ControlsWindowController> controller;
};

TEST_F(ClarityDuplicateTest, TheDuplicateStandsOnTheExternalDisplayAtTheEdgeFacingTheMainOne) {
    ControlsView& view = make(externalKey);
    view.updateClarityDuplicate();
    EXPECT_FALSE(panelShown(view)) << "nothing asks for it yet";

    parts.controller->setEdgeHovering(true);
    view.updateClarityDuplicate();
    ASSERT_TRUE(panelShown(view));
    platform::ui::Window& panel = *view.clarityDuplicate->panel;
    EXPECT_EQ(panel.title(), "Resolution, clarity & text size");
    EXPECT_EQ(panel.level(), 3);
    EXPECT_EQ(parts.controller->preparedPreviewKey(), externalKey);

    // The 4K display lies right of the laptop: the panel keeps to its left side, inside the inset.
    const Rect external = info(externalKey).frame, main = info(mainKey).frame;
    // The same inset rule as in the placement test: a tenth of the side, at most 48.
    const double dx = std::min(external.width() * 0.1, 48.0), dy = std::min(external.height() * 0.1, 48.0);
    EXPECT_EQ(panel.frame().minX(), external.minX() + dx);
    // The duplicate asks for the controls window's own width and gets less where the display is
    // too narrow.
    EXPECT_EQ(panel.frame().width(), std::min(external.width() - 96, controller->window().frame().width()));
    // The height comes from the content, so only the limits of the inset area are checked
    // vertically.
    EXPECT_GE(panel.frame().minY(), external.minY() + dy);
    EXPECT_LE(panel.frame().maxY(), external.maxY() - dy);

    // One ruler on each display, on the edges that meet.
    auto& rulers = view.clarityDuplicate->rulers.panels;
    ASSERT_TRUE(rulers[mainKey] && rulers[externalKey]);
    // The external display lies to the right, so the main display's ruler runs down its right edge
    // and the external one's down its left.
    EXPECT_EQ(rulers[mainKey]->frame(), Rect(main.maxX() - 48, main.minY(), 48, main.height()));
    EXPECT_EQ(rulers[externalKey]->frame(), Rect(external.minX(), external.minY(), 48, external.height()));
    auto* onMain = dynamic_cast<ClarityRulerView*>(rulers[mainKey]->contentView());
    auto* onExternal = dynamic_cast<ClarityRulerView*>(rulers[externalKey]->contentView());
    ASSERT_TRUE(onMain && onExternal);
    EXPECT_EQ(onMain->edge, Edge::right);
    EXPECT_EQ(onExternal->edge, Edge::left);
    EXPECT_EQ(onMain->referenceLength, std::min(main.height(), external.height()) / 2);
    EXPECT_EQ(onExternal->previewScale, 1);
    EXPECT_EQ(rulers[mainKey]->alphaValue(), 1);
    EXPECT_EQ(rulers[mainKey]->level(), 1003);
    EXPECT_TRUE(rulers[mainKey]->ignoresMouseEvents());

    // Unchanged, nothing moves; another section puts everything away and clears the preview.
    const Rect panelFrame = panel.frame();
    // Moves from the first placement are delivered before counting starts; otherwise they could be
    // taken for moves of the second update.
    system.runUntilIdle();
    int* moves = count(platform::ui::kWindowDidMoveNotification);
    view.updateClarityDuplicate();
    system.runUntilIdle();
    EXPECT_EQ(*moves, 0);
    EXPECT_EQ(panel.frame(), panelFrame);
    view.setMode(ControlsMode::detailed, false);
    EXPECT_FALSE(panelShown(view));
    // Rulers are put away by shrinking them to one point and making them almost transparent, so
    // the windows stay available in the map.
    EXPECT_EQ(rulers[mainKey]->alphaValue(), 0.001);
    EXPECT_EQ(rulers[mainKey]->frame().size, (platform::Size{1, 1}));
    EXPECT_FALSE(parts.controller->preparedPreviewKey());
    // The hook heard of the clearing alone; preparing the external display while hovering left no
    // entry.
    EXPECT_EQ(prepared, std::vector<std::string>{"-"});
}

TEST_F(ClarityDuplicateTest, TheDuplicateStaysAwayForTheMainDisplayTheGuideAndOtherSections) {
    parts.controller->setEdgeHovering(true);
    {
        ControlsView& view = make(mainKey);
        view.updateClarityDuplicate();
        EXPECT_FALSE(panelShown(view)) << "main display selected";
        // Preparing the preview and showing the duplicate are separate decisions: the main display
        // gets the first without the second.
        EXPECT_EQ(parts.controller->preparedPreviewKey(), mainKey) << "still prepared";
    }
    {
        ControlsView& view = make(externalKey);
        // An overlay of this type inside the window's content counts as the guide while it is
        // visible; hiding it is enough to bring the duplicate back.
        auto* guide = new InputBlockingOverlayView();
        controller->window().contentView()->addSubview(guide);
        view.updateClarityDuplicate();
        EXPECT_FALSE(panelShown(view)) << "under the guide";
        guide->setHidden(true);
        view.updateClarityDuplicate();
        EXPECT_TRUE(panelShown(view)) << "guide gone";
        // Minimising the window leaves Manage displays for Colours and hides it.
        controller->window().setMiniaturized(true);
        EXPECT_EQ(view.controlsMode, ControlsMode::detailed);
        EXPECT_FALSE(panelShown(view)) << "minimised";
        // Hovering is still on, so the section alone keeps the panel away when the update runs
        // again.
        view.updateClarityDuplicate();
        EXPECT_FALSE(panelShown(view)) << "Colours";
    }
}

}  // namespace
}  // namespace vistrel
