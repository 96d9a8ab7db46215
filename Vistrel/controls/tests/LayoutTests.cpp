/*
 * Checks the geometry of the controls window without drawing anything: each test sets a theme,
 * asks a layout function for its rectangles and compares them with sums spelled out in the test.
 * The theme is set first because row heights and label sizes depend on the text size step and
 * font. Many expectations relate one rectangle to its neighbour, so moving one block alone breaks
 * them. The last test chains two layouts, passing the end of one block in as the top of the next.
 */
#include <gtest/gtest.h>

#include "Vistrel/controls/ControlsLayout.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "Vistrel/ui/tests/KitFixture.h"

namespace vistrel {
namespace {

class ControlsLayoutTest : public testing::KitTest {};

struct WidthCase {
    double width;
    double margin;
    double headerHeight;
};

// The widths sit on both sides of two breakpoints: from 699 to 700 the margin goes from 20 to 28,
// and from 759 to 760 the header drops from 148 to 108. At 760 the header is 704 wide and the tab
// row starts at 10 + 108 + 14 = 132.
TEST_F(ControlsLayoutTest, MarginAndHeaderFollowTheWindowWidth) {
    setTheme(ThemeChoice::seagrass, AppearanceChoice::light);
    for (const WidthCase& c : {WidthCase{699, 20, 148}, WidthCase{700, 28, 148}, WidthCase{759, 28, 148},
                               WidthCase{760, 28, 108}}) {
        ControlsLayout l = colourToolsLayout(false, c.width, 500);
        SCOPED_TRACE(c.width);
        EXPECT_EQ(l.header, QRectF(c.margin, 10, c.width - 2 * c.margin, c.headerHeight));
        EXPECT_EQ(l.tabRow, QRectF(c.margin, 10 + c.headerHeight + 14, c.width - 2 * c.margin, 40));
        EXPECT_EQ(l.workspace.height(), 528);
        EXPECT_EQ(l.workspaceContent, QRectF(c.margin + 16, l.tabRow.bottom() + 18, l.contentWidth - 32, 500));
        // The 48 is three paddings of 16: left, between the columns and right. At 760 the content
        // width is 704, so m is 223.04 and the preset column runs from 283.04 to 716, which is 16
        // short of the content edge at 732.
        const double m = (l.contentWidth - 48) * 0.34;
        EXPECT_DOUBLE_EQ(l.presetColumn.left(), c.margin + 16 + m + 16);
        EXPECT_DOUBLE_EQ(l.presetColumn.width(), l.contentWidth - 48 - m);
        EXPECT_EQ(l.wheels.top(), l.header.bottom() + 16);
        // With true as the first argument the wheels start at 0 instead of below a header.
        EXPECT_EQ(colourToolsLayout(true, c.width, 500).wheels.top(), 0);
        // The halves share a height and end the section.
        EXPECT_EQ(l.selective.height(), l.curve.height());
        EXPECT_DOUBLE_EQ(l.curve.right(), c.margin + l.contentWidth);
        EXPECT_DOUBLE_EQ(l.contentHeight, l.curve.bottom() + 16);
    }
    // The gap between the halves widens at a content width of 660 (window 716).
    for (auto [width, gap] : {std::pair{699.0, 12.0}, {715.0, 12.0}, {716.0, 16.0}}) {
        // Windows of 699 (margin 20) and 715 (margin 28) both leave 659 of content, so the pair
        // shows that the gap follows the content width and not the window width.
        const ControlsLayout l = colourToolsLayout(false, width, 0);
        EXPECT_DOUBLE_EQ(l.curve.left() - l.selective.right(), gap) << width;
    }
    EXPECT_EQ(colourToolsLayout(false, 2000, 0).wheelDiameter, 154);
}

struct StepCase {
    int step;
    double bandRow;
    double globalColumns;
    double matchHint;
};

// Step -1 expects the same numbers as step 0: the step 0 heights are a floor, and larger text can
// only add to them.
TEST_F(ControlsLayoutTest, TextSizeStepsGrowRowsButNeverShrinkThem) {
    for (const StepCase& c : {StepCase{3, 32, 229, 47}, StepCase{0, 24, 220, 36}, StepCase{-1, 24, 220, 36}}) {
        setTheme(ThemeChoice::quenlix, AppearanceChoice::dark, c.step);
        SCOPED_TRACE(c.step);
        SelectiveColourLayout s = selectiveColourLayout(std::nullopt, 400);
        EXPECT_EQ(s.title.height(), c.bandRow);
        // The swatches hang below the title row, at 16 + 24 + 6 = 46 for step 0 and 54 for step 3.
        EXPECT_EQ(s.swatches[0].top(), 16 + c.bandRow + 6);
        GlobalControlsLayout g = globalControlsLayout(860);
        EXPECT_EQ(g.sliders.height(), c.globalColumns);
        EXPECT_EQ(g.matchHint.height(), c.matchHint);
        // The button's top moves with the column height: 220 gives 52 and 229 gives 61, while its
        // size stays 140.
        EXPECT_EQ(g.matchButton, QRectF(g.matchHint.left() + 6, c.globalColumns - 190 + 22, 140, 140));
        EXPECT_EQ(g.height, std::max(g.matchHint.bottom(), g.sliders.bottom()) + 12);
        EXPECT_EQ(colourToolsLayout(false, 900, 0).globalControls.height(), c.globalColumns);
    }
}

TEST_F(ControlsLayoutTest, GlobalBlockColumnsCentreOnTheirSliders) {
    setTheme(ThemeChoice::seagrass, AppearanceChoice::light);
    GlobalControlsLayout narrow = globalControlsLayout(400);  // the margin is at least 12
    // The 264 is 144 for the match column plus five gaps of 24. At 400 each slider column gets
    // 22.4, so the sliders start half a column in, at 167.2, and span 5 x 46.4 = 232. The
    // unclamped margin would be 136 / 12 = 11.33.
    const double c = (400 - 24 - 264) / 5.0;
    EXPECT_DOUBLE_EQ(narrow.sliders.left(), 12 + 144 + c / 2);
    EXPECT_DOUBLE_EQ(narrow.sliders.width(), 5 * (c + 24));
    EXPECT_EQ(narrow.matchButton.left(), 14);
    GlobalControlsLayout wide = globalControlsLayout(864);  // margin (864 - 264) / 12 = 50
    EXPECT_EQ(wide.matchButton.left(), 52);
    EXPECT_EQ(wide.matchHint, QRectF(46, wide.matchButton.bottom() + 6, 152, 36));
}

TEST_F(ControlsLayoutTest, SelectiveBlockKeepsItsWheelAndShrinksTitlesToFit) {
    setTheme(ThemeChoice::seagrass, AppearanceChoice::light);
    struct Case {
        std::optional<double> wheel;
        double width;
        double expectedWheel;
    };
    // Without a given wheel size the width decides, between 64 and 154 here; a given size is used
    // as it is, even 50, which is below 64.
    for (const Case& c : {Case{std::nullopt, 150, 64}, Case{50, 150, 50}, Case{std::nullopt, 500, 154},
                          Case{120, 500, 120}}) {
        SelectiveColourLayout l = selectiveColourLayout(c.wheel, c.width);
        SCOPED_TRACE(c.width);
        EXPECT_DOUBLE_EQ(l.wheel.width(), c.expectedWheel);
        // "brightness" at the bar title size fits its column.
        const double title = textWidth(themedFont(systemFont(l.barLabelPointSize, fontWeight::medium)), "brightness");
        EXPECT_LE(title, l.label.width() - 12 + 0.01);
        EXPECT_LE(l.barLabelPointSize, 10);
        // The bars never get shorter than 110: wheels of 64 and 50 leave them at 110, while 154
        // and 120 stretch them.
        EXPECT_DOUBLE_EQ(l.brightness.height(), std::max(c.expectedWheel, 110.0));
        EXPECT_DOUBLE_EQ(l.saturation.left() - l.brightness.left(), l.label.width() + (l.label.left() - l.wheel.right()));
        EXPECT_DOUBLE_EQ(l.height, std::max(l.value.bottom(), l.wheelLabel.bottom()) + 12);
        // Eight swatches centred in eighths of the row.
        const double c8 = (c.width - 16) / 8;
        for (int j = 0; j < 8; ++j) EXPECT_DOUBLE_EQ(l.swatches[j].center().x(), c8 * (j + 0.5) + 8);
    }
    EXPECT_LT(selectiveColourLayout(std::nullopt, 150).barLabelPointSize, 10);
}

// Six buttons of 32 with five gaps of 6 need exactly 222 points, which is where the wrap comes
// from. One point less gives rows of three, 44 apart, with buttons of 42.
TEST_F(ControlsLayoutTest, FolderRowWrapsBelowTwoHundredAndTwentyTwoPoints) {
    setTheme(ThemeChoice::seagrass, AppearanceChoice::light);
    // Section widths whose inner column is 221 and 222 points.
    FolderTintLayout three = folderTintSectionLayout(522, 100);
    EXPECT_EQ(three.title.width(), 221);
    EXPECT_EQ(three.buttons[3].left(), 16);
    EXPECT_EQ(three.buttons[3].top(), three.buttons[0].top() + 44);
    EXPECT_EQ(three.buttons[2].top(), three.buttons[0].top());
    EXPECT_DOUBLE_EQ(three.buttons[0].width(), 42);
    FolderTintLayout six = folderTintSectionLayout(524, 100);
    EXPECT_EQ(six.title.width(), 222);
    EXPECT_EQ(six.buttons[5].top(), six.buttons[0].top());
    EXPECT_DOUBLE_EQ(six.buttons[0].width(), 32);
    EXPECT_DOUBLE_EQ(six.buttons[5].left(), 16 + 5 * 38);
    EXPECT_EQ(six.bottom, six.buttons[5].bottom());
    EXPECT_EQ(six.title.top(), 100);
    EXPECT_EQ(six.help.top(), six.title.bottom() + 6);
    EXPECT_EQ(six.buttons[0].top(), six.help.bottom() + 8);
    // The column never gets narrower than 84 points: two buttons a row.
    FolderTintLayout tiny = folderTintSectionLayout(0, 0);
    EXPECT_EQ(tiny.title.width(), 84);
    EXPECT_EQ(tiny.buttons[2].left(), 16);
    EXPECT_EQ(tiny.buttons[2].top(), tiny.buttons[0].top() + 44);
}

TEST_F(ControlsLayoutTest, ManageContentHeightTakesTheLowerOfPanelAndFolderRow) {
    setTheme(ThemeChoice::seagrass, AppearanceChoice::light);
    EXPECT_EQ(manageResolutionTop(600), 358);    // 0.45 x 600 is below 340
    EXPECT_EQ(manageResolutionTop(1000), 468);   // 450 + 18
    EXPECT_EQ(manageResolutionTop(1045), 488);   // 470.25 is past the cap
    // The 488 here is 468 + 0 + 20, the folder section's top below an empty panel; it only happens
    // to equal the capped value above. The panel counts as at least 320 tall.
    EXPECT_EQ(workspaceHeight(1000, 0), std::max(468.0 + 320, folderTintSectionLayout(1000, 488).bottom) + 28);
    const double tall = workspaceHeight(1000, 600);
    EXPECT_EQ(tall, folderTintSectionLayout(1000, 468 + 600 + 20).bottom + 28);
    EXPECT_GT(tall, 468 + 320 + 28);
}

}  // namespace
}  // namespace vistrel
