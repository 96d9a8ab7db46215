#include <cmath>

#include "KitFixture.h"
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
    m.columns = [](bool iconOnly) { return std::array<double, 6>{iconOnly ? 36.0 : 128.0, 34, 80, 34, 48, 34}; };
    return m;
}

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

TEST_P(HeaderLayout, Places) {
    const auto& c = GetParam();
    const auto p = controlsHeaderLayout(c.width, injected());
    EXPECT_EQ(p.feedbackIconOnly, c.iconOnly);
    EXPECT_EQ(p.controls[3].top() > p.controls[0].top(), c.twoRows);
    EXPECT_DOUBLE_EQ(p.brand.width(), c.brandWidth);
    EXPECT_DOUBLE_EQ(p.height, c.height);
    EXPECT_DOUBLE_EQ(p.controls[5].right(), c.rightEdge);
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

TEST_F(Brand, RecoveryBuildKeepsTheFeedbackColumn) {
    setRecoveryBuildVariant(true);
    EXPECT_EQ(headerColumnWidths(true)[0], 36);
    EXPECT_EQ(headerColumnWidths(false)[0], 128);
    BetaFeedbackSlot slot(QRectF(0, 0, 128, 34));
    EXPECT_EQ(slot.host(), nullptr);
    setRecoveryBuildVariant(false);
    EXPECT_NE(BetaFeedbackSlot(QRectF(0, 0, 128, 34)).host(), nullptr);
}

TEST_F(Brand, NarrowTitleIsGovernedByItsWidthAndPassesClicksBeside) {
    setTheme(ThemeChoice::quenlix, AppearanceChoice::light, -1);
    const double w = std::ceil(productWordMark(1).width()) + 2;
    EXPECT_NEAR(titleMarkLayout(QRectF(0, 0, 100, 64)).scale, 100 / (w + 72), 1e-9);
    EXPECT_NEAR(titleMarkLayout(QRectF(0, 0, 1000, 64)).scale, 0.9, 1e-9);
    platform::ui::Window window(platform::Rect(0, 0, 600, 120), platform::ui::style::titled);
    auto* title = new VistrelTitleButton();
    window.contentView()->addSubview(title);
    title->setFrame(QRectF(0, 0, 600, 64));
    const auto g = title->geometry();
    EXPECT_EQ(g.subtitle.height(), 18);  // k' = 1 at step -1
    EXPECT_EQ(window.contentView()->hitTest(QPointF(590, 20)), window.contentView());
    EXPECT_EQ(window.contentView()->hitTest(g.title.word.center()), title);
    EXPECT_EQ(window.contentView()->hitTest(title->versionLabel().frame().center()), &title->versionLabel());
    EXPECT_EQ(title->versionLabel().text(), "v0." + buildNumberText());
    const QColor lightViolet = title->versionLabel().textColour();
    cycleAppearance();  // light -> dark
    EXPECT_NE(title->versionLabel().textColour(), lightViolet);
    EXPECT_EQ(title->subtitle().textColour(), AppTheme::palette(ThemeChoice::quenlix, true).secondaryColour());
}

TEST_F(Brand, StatusSwitchAndColumnsFollowTheTextSize) {
    setTheme(ThemeChoice::quenlix, AppearanceChoice::light, 3);
    const auto cols = headerColumnWidths(false);
    EXPECT_EQ(cols[1], std::max(std::ceil(28 * 1.3 + 6), 34.0));
    EXPECT_DOUBLE_EQ(cols[4], 1.15 * 48);
    EXPECT_EQ(statusSwitchSize().height(), 18);
    EXPECT_DOUBLE_EQ(cols[2], statusSwitchSize().width() + 4);
}

}  // namespace
}  // namespace vistrel
