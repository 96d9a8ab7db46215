/*
 * Tests the brand header's arithmetic and its live views. Placement runs on injected measures, so
 * its expected numbers do not depend on fonts. The kit tests install fake views that record what
 * is made and clicked, and run once with and once without them. The remaining tests set a theme
 * and text size first, then read column widths, frames, colours and hit results.
 */
#include <cmath>

#include <QPushButton>

#include "KitFixture.h"
#include "Vistrel/ui/BetaKitViews.h"
#include "Vistrel/ui/HoverHelp.h"
#include "Vistrel/ui/BrandMarks.h"
#include "Vistrel/ui/VistrelTitleButton.h"
#include "platform/ui/Window.h"

namespace vistrel {
namespace {

using testing::KitTest;

HeaderMeasures injected(double scale = 1) {
    HeaderMeasures m;
    m.wordMarkWidth = 100;
    m.byWidth = 10;
    m.nameWidth = 100;
    m.scale = scale;
    // Only the first column depends on the state. The columns add up to 358 or 266, and five gaps
    // of 10 make the full rows of 408 and 316 used below.
    m.columns = [](bool iconOnly) { return std::array<double, 6>{iconOnly ? 36.0 : 128.0, 34, 80, 34, 48, 34}; };
    return m;
}

// The right edge is the width less a margin of 20 below 700 and 28 from there on: 699 gives 679,
// but 700 gives 672.
struct HeaderCase {
    const char* name;
    double width;
    bool iconOnly;
    bool twoRows;
    double brandWidth;
    double height;
    double rightEdge;
};

class HeaderLayout : public ::testing::TestWithParam<HeaderCase> {};

// The brand widths fit what is left after margins, controls and a gap of 24, capped at 310. Width
// 700 leaves 700 - 56 - 316 - 24 = 304. In two rows only the first three controls sit beside the
// brand: 450 - 40 - 170 - 24 = 216. The label needs 357 beside the full row, which 821 just leaves
// and 820 misses by 1.
TEST_P(HeaderLayout, Places) {
    const auto& c = GetParam();
    const auto p = controlsHeaderLayout(c.width, injected());
    EXPECT_EQ(p.feedbackIconOnly, c.iconOnly);
    EXPECT_EQ(p.controls[3].top() > p.controls[0].top(), c.twoRows);
    EXPECT_DOUBLE_EQ(p.brand.width(), c.brandWidth);
    EXPECT_DOUBLE_EQ(p.height, c.height);
    EXPECT_DOUBLE_EQ(p.controls[5].right(), c.rightEdge);
    // With two rows the third control ends the first row, so this checks that both rows finish at
    // the same edge.
    EXPECT_DOUBLE_EQ(p.controls[c.twoRows ? 2 : 5].right(), c.rightEdge);
    EXPECT_DOUBLE_EQ(p.controls[1].left() - p.controls[0].right(), 10);
    EXPECT_EQ(p.brand.topLeft(), QPointF(c.width < 700 ? 20 : 28, 30));
}

// N (room the brand needs) = d + 174 + 24 + 143 + 16; full row 408, icon-only row 316.
INSTANTIATE_TEST_SUITE_P(Table, HeaderLayout,
                         ::testing::Values(HeaderCase{"margin699", 699, true, false, 310, 106, 679},
                                           HeaderCase{"margin700", 700, true, false, 304, 106, 672},
                                           HeaderCase{"wideKeepsLabelAndCapsBrand", 2000, false, false, 310, 106, 1972},
                                           HeaderCase{"twoRows", 450, true, true, 216, 123, 430},
                                           HeaderCase{"labelFitsAt821", 821, false, false, 310, 106, 793},
                                           HeaderCase{"iconOnlyAt820", 820, true, false, 310, 106, 792}),
                         [](const auto& info) { return std::string(info.param.name); });

class Brand : public KitTest {};

// The kit's views as a host sees them: a button of a known width that
// counts its clicks, and a mark that remembers its scheme.
struct FakeKitButton final : QPushButton {
    QSize hint;
    QSize sizeHint() const override { return hint; }
};

struct FakeKitViews final : BetaKitViews {
    int clicks = 0;
    int buttonsMade = 0;
    std::vector<bool> marks;
    std::unique_ptr<QWidget> makeFeedbackButton(bool iconOnly) override {
        ++buttonsMade;
        auto button = std::make_unique<FakeKitButton>();
        // These widths differ from the 36 and 128 expected without a kit, so the column tests show
        // which source was used.
        button->hint = QSize(iconOnly ? 33 : 117, 28);
        button->setToolTip("Tell the studio about it");
        // The handler captures this, so the kit has to outlive the buttons it makes.
        QObject::connect(button.get(), &QPushButton::clicked, [this] { ++clicks; });
        return button;
    }
    std::unique_ptr<QWidget> makeStudioMark(bool dark) override {
        marks.push_back(dark);
        return std::make_unique<QWidget>();
    }
};

struct BuildCase {
    const char* name;
    bool withKit;
    double labelColumn;
    double iconColumn;
};

class BrandBuild : public KitTest, public ::testing::WithParamInterface<BuildCase> {
protected:
    // The installed views are shared beyond one test, so they are removed here even when a test
    // returns early.
    ~BrandBuild() override { installBetaKitViews(nullptr); }
};

// Vistrel hosts the kit's button and mark; the recovery build, which installs
// no kit views, keeps the column widths with an empty slot and no mark.
TEST_P(BrandBuild, FeedbackSlotAndCreditMarksFollowTheKitViews) {
    const BuildCase& c = GetParam();
    // Declared before the window and the credit, so this reference is released only after they
    // have been destroyed.
    auto kit = std::make_shared<FakeKitViews>();
    if (c.withKit) installBetaKitViews(kit);
    setTheme(ThemeChoice::quenlix, AppearanceChoice::dark);
    EXPECT_EQ(headerColumnWidths(false)[0], c.labelColumn);
    EXPECT_EQ(headerColumnWidths(true)[0], c.iconColumn);
    EXPECT_EQ(headerColumnWidths(true)[0], c.iconColumn);  // measured once per state

    platform::ui::Window window(platform::Rect(0, 0, 400, 120), platform::ui::style::titled);
    auto* slot = new BetaFeedbackSlot(QRectF(10, 10, 128, 34));
    window.contentView()->addSubview(slot);
    auto* header = new CorvaneWorkshopHeaderCredit(QRectF(10, 60, 200, 16));
    window.contentView()->addSubview(header);
    CorvaneWorkshopCredit credit(QRectF(0, 0, 220, 24));
    // An assertion that stops the test, because the kit branch below dereferences the host.
    ASSERT_EQ(slot->host() != nullptr, c.withKit);
    EXPECT_EQ(header->mark() != nullptr, c.withKit);
    EXPECT_EQ(credit.mark() != nullptr, c.withKit);
    if (!c.withKit) {
        EXPECT_FALSE(hoverHelpText(slot));
        return;
    }
    EXPECT_EQ(kit->buttonsMade, 3);  // two measured, one hosted
    EXPECT_EQ(slot->host()->content()->geometry(), QRect(0, 0, 128, 34));
    EXPECT_EQ(hoverHelpText(slot), "Tell the studio about it");
    EXPECT_EQ(header->mark()->markSize(), QSizeF(21, 16));
    EXPECT_EQ(credit.mark()->frame(), QRectF(0, 2, 26, 20));
    // One mark for the header credit and one for the other credit, both dark like the theme set
    // above.
    EXPECT_EQ(kit->marks, (std::vector<bool>{true, true}));
    header->setMarkDark(false);
    EXPECT_FALSE(header->mark()->dark());

    // The point lies inside the slot, which spans 10 to 138 by 10 to 44. The hosted button fills
    // the slot whatever its size hint, so the same point also hits the icon-only button later.
    platform::ui::testing::click(window, QPointF(40, 25));
    EXPECT_EQ(kit->clicks, 1);
    slot->setIconOnly(true);
    // Only the hosted button is new; the icon-only width was measured earlier and is not measured
    // again.
    EXPECT_EQ(kit->buttonsMade, 4);
    platform::ui::testing::click(window, QPointF(40, 25));
    EXPECT_EQ(kit->clicks, 2);
}

INSTANTIATE_TEST_SUITE_P(Table, BrandBuild,
                         ::testing::Values(BuildCase{"vistrel", true, 117, 33}, BuildCase{"recoveryBuild", false, 128, 36}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Brand, NarrowTitleIsGovernedByItsWidthAndPassesClicksBeside) {
    setTheme(ThemeChoice::quenlix, AppearanceChoice::light, -1);
    const double w = std::ceil(productWordMark(1).width()) + 2;
    // With 100 of width the scale is that width over the unscaled content, w + 72; with ample
    // width it stops at 0.9.
    EXPECT_NEAR(titleMarkLayout(QRectF(0, 0, 100, 64)).scale, 100 / (w + 72), 1e-9);
    EXPECT_NEAR(titleMarkLayout(QRectF(0, 0, 1000, 64)).scale, 0.9, 1e-9);
    platform::ui::Window window(platform::Rect(0, 0, 600, 120), platform::ui::style::titled);
    auto* title = new VistrelTitleButton();
    window.contentView()->addSubview(title);
    title->setFrame(QRectF(0, 0, 600, 64));
    const auto g = title->geometry();
    EXPECT_EQ(g.subtitle.height(), 18);  // k' = 1 at step -1
    // This point is inside the title's 600-wide frame but beside its content, so it must fall
    // through to the content view.
    EXPECT_EQ(window.contentView()->hitTest(QPointF(590, 20)), window.contentView());
    EXPECT_EQ(window.contentView()->hitTest(g.title.word.center()), title);
    EXPECT_EQ(window.contentView()->hitTest(title->versionLabel().frame().center()), &title->versionLabel());
    EXPECT_EQ(title->versionLabel().text(), "v0." + buildNumberText());
    const QColor lightViolet = title->versionLabel().textColour();
    // refreshBrand is not called here, so the new colours prove that the title's observer ran.
    cycleAppearance();  // light -> dark
    EXPECT_NE(title->versionLabel().textColour(), lightViolet);
    EXPECT_EQ(title->subtitle().textColour(), AppTheme::palette(ThemeChoice::quenlix, true).secondaryColour());
}

TEST_F(Brand, StatusSwitchAndColumnsFollowTheTextSize) {
    setTheme(ThemeChoice::quenlix, AppearanceChoice::light, 3);
    const auto cols = headerColumnWidths(false);
    // Step 3 means a scale of 1.3: 28 * 1.3 + 6 = 42.4 rounds up to 43, above the floor of 34.
    EXPECT_EQ(cols[1], std::max(std::ceil(28 * 1.3 + 6), 34.0));
    EXPECT_DOUBLE_EQ(cols[4], 1.15 * 48);
    EXPECT_EQ(statusSwitchSize().height(), 18);
    EXPECT_DOUBLE_EQ(cols[2], statusSwitchSize().width() + 4);
}

}  // namespace
}  // namespace vistrel
