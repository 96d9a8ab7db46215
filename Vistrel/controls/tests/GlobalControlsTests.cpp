/*
 * Tests the global colour controls from the arithmetic up: the mapping between values and slider
 * positions with its dead zone around 0, then the five sliders in a window, then the two simple
 * wheels. show() carries an adjustment and the enabled flags into the view, and a slider's action
 * carries a position back out as a value through a callback. Indices mean the same control in
 * sliders, titles and values: brightness, contrast, saturation, temperature, tint.
 */
#include <gtest/gtest.h>

#include "Vistrel/controls/GlobalControlsView.h"
#include "Vistrel/ui/HoverHelp.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "Vistrel/ui/tests/KitFixture.h"
#include "ControlsFixture.h"
#include "platform/testing/Artifacts.h"
#include "platform/ui/Window.h"

namespace vistrel {
namespace {
using platform::ui::Window;

class GlobalControlsTest : public testing::KitTest {};

TEST(DeadZoneScale, PositionsValuesAndKeyboardSteps) {
    struct Case {
        double value, position;
    };
    // Away from 0 the position is 0.06 + 0.94 x the size of the value, with its sign: 0.01 gives
    // 0.0694 and 0.5 gives 0.53. Zero stays in the middle, and 5 is held at the end of the track.
    for (const Case& c : {Case{0, 0}, Case{0.01, 0.0694}, Case{-0.01, -0.0694}, Case{1, 1}, Case{-1, -1},
                          Case{5, 1}, Case{0.5, 0.53}}) {
        EXPECT_NEAR(deadZonePosition(c.value), c.position, 1e-12) << c.value;
    }
    struct Back {
        double position, value;
    };
    // The way back: positions up to 0.06 from the middle read as 0, and 0.53 gives 0.47 / 0.94 =
    // 0.5. Beyond the end, -1.2 is limited to -1.
    for (const Back& b : {Back{0, 0}, Back{0.06, 0}, Back{-0.059, 0}, Back{0.53, 0.5}, Back{1, 1}, Back{-1.2, -1},
                          Back{0.999, (0.999 - 0.06) / 0.94}}) {
        EXPECT_NEAR(deadZoneValue(b.position), b.value, 1e-12) << b.position;
    }
    // A key step of 0.1 from 0.01 moves the value by 0.1, not into the dead zone.
    EXPECT_NEAR(deadZoneKeyboardValue(0.01, deadZonePosition(0.01) - 0.1), -0.09, 1e-12);
    // The second argument is the position the key would lead to, but the step is applied to the
    // value: 0.95 + 0.1 = 1.05, held at 1.
    EXPECT_NEAR(deadZoneKeyboardValue(0.95, deadZonePosition(0.95) + 0.1), 1, 1e-12);
}

TEST(DeadZoneScale, AmountTexts) {
    struct Case {
        double amount;
        const char* text;
    };
    // The sign follows the rounded number, so 0.4 and -0.49 both give a plain "0%" while 0.6
    // becomes "+1%".
    for (const Case& c : {Case{0, "0%"}, Case{0.4, "0%"}, Case{-0.49, "0%"}, Case{0.6, "+1%"}, Case{12.2, "+12%"},
                          Case{-40, "-40%"}, Case{-100, "-100%"}})
        EXPECT_EQ(colourAmountText(c.amount), c.text) << c.amount;
    DisplayAdjustment grey;
    grey.saturationIndex = -8;
    // The saturation index runs to 8 either way, so -8 is the full -100%.
    EXPECT_EQ(colourAmountText(GlobalControlsView::shownAmount(grey, 2)), "-100%");
}

TEST_F(GlobalControlsTest, SlidersReportTheirPairAndTheDeadZone) {
    setTheme(ThemeChoice::quenlix, AppearanceChoice::light);
    Window window(platform::Rect(0, 0, 600, 260), platform::ui::style::titled);
    auto* view = testing::showInWindow(window, new GlobalControlsView());
    DisplayAdjustment shown;
    shown.gammaBrightness = 0.3f;
    shown.temperature = -0.25f;
    shown.saturationIndex = 4;
    view->show(shown, {true, true, true, true, true});
    EXPECT_EQ(view->values[0]->text(), "+30%");
    EXPECT_EQ(view->values[1]->text(), "0%");
    // Index 4 of 8 is the value 0.5, which is shown at position 0.53 and not at the middle of the
    // half.
    EXPECT_NEAR(view->sliders[2]->value(), deadZonePosition(0.5), 1e-12);

    std::vector<std::pair<float, float>> gamma, balance;
    std::vector<double> saturation;
    view->onGamma = [&](float b, float c) { gamma.emplace_back(b, c); };
    view->onBalance = [&](float t, float n) { balance.emplace_back(t, n); };
    view->onSaturation = [&](double s) { saturation.push_back(s); };
    view->sliders[1]->setValue(0.53);
    view->sliders[1]->sendAction();
    ASSERT_EQ(gamma.size(), 1u);
    // Brightness and contrast are reported as a pair, so moving contrast has to send the shown
    // brightness along unchanged.
    EXPECT_EQ(gamma[0].first, 0.3f);
    EXPECT_NEAR(gamma[0].second, 0.5f, 1e-6);
    // -0.05 lies inside the dead zone and is reported as exactly 0, with the shown temperature
    // beside it.
    view->sliders[4]->setValue(-0.05);
    view->sliders[4]->sendAction();
    ASSERT_EQ(balance.size(), 1u);
    EXPECT_EQ(balance[0], (std::pair<float, float>{-0.25f, 0.0f}));
    // Saturation is reported in index units, so the end of the track gives 8 and not 1.
    view->sliders[2]->setValue(1);
    view->sliders[2]->sendAction();
    EXPECT_EQ(saturation.back(), 8);

    // A double-click resets to 0 through the slider's own action.
    const QRectF slider = view->sliders[3]->frame();
    platform::ui::testing::mouseDown(window, slider.center(), 2);
    platform::ui::testing::mouseUp(window, slider.center());
    ASSERT_FALSE(balance.empty());
    EXPECT_EQ(balance.back().first, 0.0f);

    view->show(shown, {true, true, false, true, true});  // saturation disabled: sends nothing
    // The earlier move left an entry here; without clearing, the check could not tell whether the
    // disabled slider sent one.
    saturation.clear();
    view->sliders[2]->sendAction();
    EXPECT_TRUE(saturation.empty());
    EXPECT_EQ(view->titles[2]->alphaValue(), 0.35);
    EXPECT_EQ(hoverHelpText(view->sliders[0]),
              std::optional<std::string>("Reshapes brightness mapping without overwriting your points. Double-click to reset."));
    EXPECT_EQ(view->sliders[2]->accessibilityLabel, "Colour saturation");
}

TEST_F(GlobalControlsTest, KeyboardStepsSkipTheDeadZone) {
    setTheme(ThemeChoice::seagrass, AppearanceChoice::light);
    Window window(platform::Rect(0, 0, 600, 260), platform::ui::style::titled);
    auto* view = testing::showInWindow(window, new GlobalControlsView());
    DisplayAdjustment shown;
    shown.temperature = 0.01f;
    view->show(shown, {true, true, true, true, true});
    std::vector<float> temperatures;
    view->onBalance = [&](float t, float) { temperatures.push_back(t); };
    // Keys go to the first responder, so the temperature slider has to have the focus before the
    // key is pressed.
    window.makeFirstResponder(view->sliders[3]);
    platform::ui::testing::keyDown(window, "", platform::ui::Key::downArrow);
    ASSERT_EQ(temperatures.size(), 1u);
    EXPECT_NEAR(temperatures[0], 0.01 - 0.1, 1e-6);  // the slider's step is a twentieth of 2
}

TEST_F(GlobalControlsTest, TitlesShrinkToFitAndDrawOnTheCard) {
    for (const testing::ThemeRow& row : testing::kThemeRows) {
        setTheme(row.theme, row.appearance);
        Window window(platform::Rect(0, 0, 560, 240), platform::ui::style::titled);
        auto* view = new GlobalControlsView();
        view->setFrame(QRectF(0, 0, 560, 240));
        window.contentView()->addSubview(view);
        DisplayAdjustment shown;
        shown.gammaBrightness = 0.4f;
        shown.gammaContrast = -0.6f;
        shown.saturationIndex = 3;
        shown.tint = 0.01f;
        view->show(shown, {true, true, true, true, false});
        QImage image = window.snapshot();
        platform::testing::saveArtifact(image, "controls", std::string("global-sliders-") + row.name);
        // A point near the left edge at half height, where the card's own background should show.
        const QColor centre = image.pixelColor(3, 120);
        EXPECT_EQ(centre.rgb(), AppTheme::current().surfaceColour().rgb()) << row.name;
        EXPECT_EQ(view->titlePointSize(), 11);
    }
    GlobalControlsView narrow;
    narrow.setFrame(QRectF(0, 0, 200, 240));
    const double measured = textWidth(themeFont(11, fontWeight::medium), "Temperature");
    // Five sliders share 200 points, 40 each, and 10 of those are kept free, so the longest title
    // has 30. The size shrinks by that ratio and never grows past 11.
    EXPECT_NEAR(narrow.titlePointSize(), 11 * std::min((40.0 - 10) / measured, 1.0), 1e-9);
    narrow.setFrame(QRectF(0, 0, 60, 240));
    // At 60 wide only 12 - 10 = 2 points remain, so the lower limit applies: 4.4, which is 0.4 of
    // 11.
    EXPECT_EQ(narrow.titlePointSize(), 4.4);
}

TEST_F(GlobalControlsTest, SimpleWheelsForwardTheirOffsets) {
    setTheme(ThemeChoice::seagrass, AppearanceChoice::dark);
    SimpleControlsView view;
    view.setFrame(QRectF(0, 0, 600, 220));
    // The view is in no window here, so the test lays it out by hand before reading frames.
    view.layout();
    EXPECT_EQ(view.colour->frame().width(), 164);
    EXPECT_DOUBLE_EQ(view.white->frame().left() - view.colour->frame().left(), 240);
    EXPECT_EQ(view.colour->tone, WheelTone::mid);
    EXPECT_EQ(view.white->tone, WheelTone::white);
    std::vector<ColourOffset> colours, whites;
    view.onColour = [&](ColourOffset o) { colours.push_back(o); };
    view.onWhite = [&](ColourOffset o) { whites.push_back(o); };
    // Calls the wheels' own callbacks in place of a drag; each offset must reach its own list
    // once, so crossed wiring would fail.
    view.colour->onChange(ColourOffset{0.2, 0.1});
    view.white->onChange(ColourOffset{-0.3, 0});
    EXPECT_EQ(colours, (std::vector<ColourOffset>{{0.2, 0.1}}));
    EXPECT_EQ(whites, (std::vector<ColourOffset>{{-0.3, 0}}));
    EXPECT_EQ(view.wheelTitles[1]->text(), "White shift");
}

}  // namespace
}  // namespace vistrel
