/*
 * Checks the brightness curve in two parts: the arithmetic between the stored curve and the one
 * shown, and the view that draws it and takes the mouse. Brightness and contrast narrow or shift
 * the stored values on their way to the screen, and an edit made on screen has to be carried back
 * through the same two modifiers. The arithmetic tests need no window. The view tests put a curve
 * in a small one, send it mouse events and collect what it reports, without an owner that writes
 * values back.
 */
#include <gtest/gtest.h>

#include "Vistrel/colour/CurvePoints.h"
#include "Vistrel/controls/GammaCurveView.h"
#include "Vistrel/ui/tests/KitFixture.h"
#include "ControlsFixture.h"
#include "platform/testing/Artifacts.h"
#include "platform/ui/Window.h"

namespace vistrel {
namespace {
using platform::ui::Window;

// Adds nothing to the kit's fixture. The suite has its own name because GoogleTest does not allow
// TEST and TEST_F to share one.
class CurveTest : public testing::KitTest {};

// Contrast acts first and brightness second. Contrast -1 squeezes the range to 0.375..0.625, and
// brightness 1 then maps v to 0.45 + 0.55 v, which gives 0.65625..0.79375 in the last case.
TEST(CurveHandOff, OutputRangeFollowsBrightnessAndContrast) {
    struct Case {
        float b, c, lo, hi;
    };
    for (const Case& k : {Case{0, 0, 0, 1}, Case{0, -1, 0.375f, 0.625f}, Case{1, 0, 0.45f, 1}, Case{-1, 0, 0, 0.55f},
                          Case{0, 1, 0, 1}, Case{1, -1, 0.45f + 0.375f * 0.55f, 0.45f + 0.625f * 0.55f}}) {
        auto [lo, hi] = curveOutputRange(k.b, k.c);
        EXPECT_NEAR(lo, k.lo, 1e-6) << k.b << " " << k.c;
        EXPECT_NEAR(hi, k.hi, 1e-6) << k.b << " " << k.c;
    }
}

// Editing the shown curve and reading it back through the modifiers gives
// the shown value again, and untouched points keep their stored values.
TEST(CurveHandOff, EditedPointsRoundTripThroughEveryModifierPair) {
    const float values[] = {-1, -0.5f, 0, 0.5f, 1};
    for (float b : values) {
        for (float c : values) {
            DisplayAdjustment adjustment;
            adjustment.gammaBrightness = b;
            adjustment.gammaContrast = c;
            adjustment.curvePoints = defaultCurvePoints();
            // One stored point is moved off the diagonal, so the untouched points include one that
            // does not have its default value.
            adjustment.curvePoints[3] = 0.2f;
            const std::vector<float> shown = adjustment.effectiveCurvePoints();
            for (int index : {0, 5, 11}) {
                SCOPED_TRACE(::testing::Message() << "b=" << b << " c=" << c << " index=" << index);
                DisplayAdjustment target = adjustment;
                // Starts from the stored value wanted, 0.35, and maps it forward to find what the
                // user would have dragged to. Reading that back must then return 0.35.
                target.curvePoints[index] = 0.35f;
                std::vector<float> edited = shown;
                edited[index] = target.effectiveCurvePoints()[index];
                const std::vector<float> stored = storedCurveFromEdited(adjustment, edited);
                ASSERT_EQ(stored.size(), 12u);
                for (int j = 0; j < 12; ++j) {
                    if (j == index) {
                        // The edited point goes through the modifiers and back in float
                        // arithmetic, hence the tolerance. The others must be carried over from
                        // the stored curve, since recomputing them could change their last bits.
                        EXPECT_NEAR(stored[j], 0.35f, 2e-5);
                    } else {
                        EXPECT_EQ(stored[j], adjustment.curvePoints[j]);  // bit for bit
                    }
                }
            }
        }
    }
}

TEST(CurveHandOff, UnmodifiedCurvesStoreTheDraggedValueAndResetsStayInside) {
    DisplayAdjustment plain;
    std::vector<float> edited = plain.effectiveCurvePoints();
    // Above the top of the plot, so the stored value is limited to 1.
    edited[4] = 1.7f;
    EXPECT_EQ(storedCurveFromEdited(plain, edited)[4], 1.0f);
    DisplayAdjustment bright;
    bright.gammaBrightness = 1;  // f = 0.45
    edited = bright.effectiveCurvePoints();
    // With brightness 1 the shown range starts at 0.45, so this is a stored 0. The 0.2 tried next
    // would work out at (0.2 - 0.45) / 0.55, about -0.45, and is limited to 0.
    edited[6] = 0.45f;
    EXPECT_EQ(storedCurveFromEdited(bright, edited)[6], 0.0f);
    edited[6] = 0.2f;
    EXPECT_EQ(storedCurveFromEdited(bright, edited)[6], 0.0f);

    DisplayAdjustment bent;
    bent.curvePoints[3] = 0.9f;
    auto reset = storedCurveAfterReset(bent, 3);
    ASSERT_TRUE(reset);
    EXPECT_FLOAT_EQ((*reset)[3], 3.0f / 11);
    // Valid indices run from 0 to 11; one past either end gives an empty result instead of a
    // curve.
    EXPECT_FALSE(storedCurveAfterReset(bent, 12));  // outside the stored curve: nothing
    EXPECT_FALSE(storedCurveAfterReset(bent, -1));
}

TEST_F(CurveTest, ClicksDragsSnapsAndDoubleClicks) {
    setTheme(ThemeChoice::seagrass, AppearanceChoice::light);
    Window window(platform::Rect(0, 0, 360, 260), platform::ui::style::titled);
    auto* curve = new GammaCurveView();
    curve->setFrame(QRectF(0, 0, 360, 260));
    window.contentView()->addSubview(curve);
    window.makeKeyAndOrderFront();
    std::vector<std::vector<float>> reports;
    curve->onChange = [&](const std::vector<float>& p) { reports.push_back(p); };
    const QRectF plot = curve->plotRect();
    // Turns a curve value into a y position. Window y grows downwards, so 1 lies at the plot's top
    // and 0 at its bottom.
    auto yFor = [&](double v) { return plot.bottom() - v * plot.height(); };

    // Three units to the right of point 5, which is still the nearest point, and level with the
    // value 0.5.
    const QPointF nearFive(plot.left() + 5.0 / 11 * plot.width() + 3, yFor(0.5));
    platform::ui::testing::mouseDown(window, nearFive);
    ASSERT_EQ(reports.size(), 1u);  // the nearest point jumps to the click at once
    EXPECT_NEAR(reports[0][5], 0.5, 1e-3);
    EXPECT_EQ(curve->draggedIndex, 5);
    // The pointer is at about 0.4695, only 0.015 above the diagonal's 0.4545, and the point takes
    // the diagonal's exact value.
    platform::ui::testing::moveMouse(window, QPointF(nearFive.x(), yFor(5.0 / 11 + 0.015)), true);
    EXPECT_EQ(reports.back()[5], float(5.0 / 11));  // snapped onto the diagonal
    // Dragging 40 beyond the plot keeps hold of the point and limits its value, to 1 here and to 0
    // below.
    platform::ui::testing::moveMouse(window, QPointF(nearFive.x(), plot.top() - 40), true);
    EXPECT_EQ(reports.back()[5], 1.0f);
    platform::ui::testing::moveMouse(window, QPointF(nearFive.x(), plot.bottom() + 40), true);
    EXPECT_EQ(reports.back()[5], 0.0f);
    platform::ui::testing::mouseUp(window, QPointF(nearFive.x(), plot.bottom() + 40));
    EXPECT_FALSE(curve->draggedIndex);

    const std::size_t before = reports.size();
    // The drag left point 5 at 0, so going back to 5/11 is a visible change. One report is
    // expected, with none for the point jumping to the click.
    platform::ui::testing::mouseDown(window, curve->pointPosition(5), 2);  // double-click without a handler
    EXPECT_EQ(reports.size(), before + 1);
    EXPECT_EQ(reports.back()[5], float(5.0 / 11));
    platform::ui::testing::mouseUp(window, curve->pointPosition(5));
    int resetIndex = -1;
    // Once a handler is set, a double-click passes it the index and the view sends no curve of its
    // own.
    curve->onResetPoint = [&](int i) { resetIndex = i; };
    platform::ui::testing::mouseDown(window, curve->pointPosition(2), 2);
    EXPECT_EQ(resetIndex, 2);
    EXPECT_EQ(reports.size(), before + 1);  // only the handler hears it
    platform::ui::testing::mouseUp(window, curve->pointPosition(2));

    // A disabled curve must ignore a click that would otherwise move a point to 0.9.
    curve->isEnabled = false;
    platform::ui::testing::mouseDown(window, QPointF(plot.center().x(), yFor(0.9)));
    platform::ui::testing::mouseUp(window, QPointF(plot.center().x(), yFor(0.9)));
    EXPECT_EQ(reports.size(), before + 1);
}

TEST_F(CurveTest, DrawsPerThemeAndShrinksCrowdedLabels) {
    for (const testing::ThemeRow& row : testing::kThemeRows) {
        setTheme(row.theme, row.appearance);
        Window window(platform::Rect(0, 0, 340, 240), platform::ui::style::titled);
        auto* curve = new GammaCurveView();
        curve->setFrame(QRectF(0, 0, 340, 240));
        curve->points[3] = 0.5f;
        // A narrowed range gives the labels values other than plain 0 to 1 to fit in.
        curve->outputRange = curveOutputRange(0.5f, -0.5f);
        curve->hoveredIndex = 6;
        window.contentView()->addSubview(curve);
        QImage image = window.snapshot();
        platform::testing::saveArtifact(image, "controls", std::string("curve-") + row.name);
        const AppTheme theme = AppTheme::current();
        // The inset fill near the top-left corner of the plot (above the gradient in the green-blue themes).
        const QColor corner = image.pixelColor(6, 120);
        if (theme.isQuenlixFamily()) {
            EXPECT_EQ(corner.rgb(), theme.insetColour().rgb()) << row.name;
        }
        const QRectF plot = curve->plotRect();
        double right = 0;
        for (auto* label : curve->rangeLabels) {
            EXPECT_GE(label->frame().left(), plot.left() - 0.01);
            right = std::max(right, label->frame().right());
            // The labels stand 5 above the bottom of the view, which is 240 high.
            EXPECT_NEAR(label->frame().bottom(), 235, 1e-9);
        }
        EXPECT_LE(right, plot.right() + 0.01) << row.name;
    }
    Window narrow(platform::Rect(0, 0, 90, 120), platform::ui::style::titled);
    auto* tight = new GammaCurveView();
    tight->setFrame(QRectF(0, 0, 90, 120));
    narrow.contentView()->addSubview(tight);
    // The picture itself is not used; the drawing is what lays out the labels and shrinks their
    // font.
    narrow.snapshot();
    const double size = fontPointSize(tight->rangeLabels[0]->baseFont().value_or(QFont()));
    EXPECT_LT(size, 9);
    // Three passes that each keep at least a tenth of the size cannot take 9 below 0.009.
    EXPECT_GE(size, 9 * 0.001 - 1e-9);  // three passes of at most a tenth each
    // Neighbouring labels must not overlap even in this narrow view; 0.01 is allowed for rounding.
    for (std::size_t i = 1; i < tight->rangeLabels.size(); ++i)
        EXPECT_GE(tight->rangeLabels[i]->frame().left(), tight->rangeLabels[i - 1]->frame().right() - 0.01);
}

}  // namespace
}  // namespace vistrel
