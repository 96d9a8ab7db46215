/*
 * Checks the selective colour card, from the wheel's arithmetic up to the whole view. The free
 * functions turn a wheel position into a snapped position, an adjustment or a spoken value, and
 * share out the width of the swatch row. The view tests drive the controls as a user would and
 * watch the two callbacks: onChange for the fixed bands and onCustomChange for the list of custom
 * colours. Entries share one index, with the eight fixed bands at 0 to 7 and custom colours from 8
 * on, so deleting or replacing colours also moves the selection.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Vistrel/colour/ColourMaths.h"
#include "Vistrel/controls/SelectiveColourView.h"
#include "Vistrel/ui/tests/KitFixture.h"
#include "ControlsFixture.h"
#include "platform/testing/Artifacts.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Window.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {
using platform::ui::Window;

class SelectiveColourTest : public testing::KitTest {};

// A scripted eyedropper.
class FakePicker final : public ColourPicking {
public:
    // The callbacks are kept so that a test can deliver a result when it likes, also after the
    // selection has moved or the colour is gone.
    Completion completion;
    Failure failure;
    int starts = 0, cancels = 0;
    void start(platform::ui::Window*, Completion c, Failure f) override {
        ++starts;
        completion = std::move(c);
        failure = std::move(f);
    }
    // Only counts. The stored completion stays callable, which lets a test send a result after the
    // cancel.
    void cancel() override { ++cancels; }
};

TEST(SelectiveWheel, SnapHoldsTheBandHueAndTheNeutralRing) {
    const double green = 120.0 / 360;
    auto same = [](ColourOffset a, ColourOffset b) { return std::hypot(a.x - b.x, a.y - b.y) < 1e-9; };
    EXPECT_TRUE(same(selectiveWheelSnap(green, {0, 0}), wheelPosition(green, 0)));
    // 0.01 of a turn is 3.6 degrees off the band's hue, and 0.52 is just outside the neutral ring
    // at 0.5. Both are close enough to snap.
    const ColourOffset near = wheelPosition(green + 0.01, 0.52);
    EXPECT_TRUE(same(selectiveWheelSnap(green, near), wheelPosition(green, 0.5)));
    // A radius of 1.2 lies outside the wheel and must come back to the rim.
    const ColourOffset rim = wheelPosition(green + 0.25, 1.2);
    const ColourOffset snapped = selectiveWheelSnap(green, rim);
    EXPECT_NEAR(std::hypot(snapped.x, snapped.y), 1, 1e-9);
    // The hue snap covers 0.024 of the half turn on each side, and the rest is stretched to fill
    // the gap. A quarter turn is 0.5 of a half turn, so it becomes (0.5 - 0.024) / 0.976 * 0.5,
    // about 0.244 of a turn, while a full half turn stays a half turn.
    EXPECT_NEAR(wheelHue(snapped.x, snapped.y), green + (0.5 - 0.024) / 0.976 * 0.5, 1e-9);
}

TEST(SelectiveWheel, ChangesGiveHueShiftAndSaturation) {
    const double red = 0;
    // The fields are hue, saturation and brightness. None is zero, so a value that was kept can be
    // told from one that was reset.
    const SelectiveAdjustment old{1.5, 0.3, -0.4};
    // The centre has no direction to read a hue from, so the old hue stays while saturation drops
    // to its minimum. Brightness is not on the wheel and passes through.
    const SelectiveAdjustment centre = selectiveWheelChange(red, {0, 0}, old);
    EXPECT_EQ(centre.hue, 1.5);  // kept at the centre
    EXPECT_EQ(centre.saturation, -1);
    EXPECT_EQ(centre.brightness, -0.4);
    // Half the radius at the band's own hue means no change: saturation runs from -1 at the centre
    // through 0 here to 1 at the rim.
    const ColourOffset own = wheelPosition(red, 0.5);
    const SelectiveAdjustment neutral = selectiveWheelChange(red, own, old);
    EXPECT_EQ(neutral.hue, 0);
    EXPECT_EQ(neutral.saturation, 0);
    const ColourOffset half = wheelPosition(red + 0.5, 1);
    EXPECT_NEAR(selectiveWheelChange(red, half, old).hue, -4, 1e-9);  // half a turn wraps to -4
    EXPECT_NEAR(selectiveWheelChange(red, half, old).saturation, 1, 1e-9);
    // One unit of hue is 45 degrees, so a turn has eight units.
    EXPECT_EQ(selectiveAccessibilityValue({1, 0.2, 0}), "Hue +45 degrees, saturation +20 percent");
    // Brightness is left out of the wheel's spoken value, so a change in brightness alone reads as
    // unchanged.
    EXPECT_EQ(selectiveAccessibilityValue({0, 0, 0.5}), "Unchanged");
}

TEST(SelectiveWheel, SwatchRows) {
    struct Case {
        std::size_t count;
        double width, swatch, firstCentre;
    };
    // Each swatch is centred in an equal share of the width and is at most 30 wide. Three in 72
    // get 24 each, with the first centre at 12; three in 300 get 100 each, so the swatch stops at
    // 30 with its centre at 50.
    for (const Case& c : {Case{3, 72, 24, 12}, Case{3, 300, 30, 50}, Case{8, 400, 30, 25}, Case{1, 20, 20, 10}}) {
        auto frames = swatchFrames(c.count, c.width);
        ASSERT_EQ(frames.size(), c.count);
        EXPECT_DOUBLE_EQ(frames[0].width(), c.swatch) << c.width;
        EXPECT_DOUBLE_EQ(frames[0].center().x(), c.firstCentre) << c.width;
        EXPECT_DOUBLE_EQ(frames.back().center().x(), c.width - c.firstCentre);
        // The height stays 30 even where the width has to shrink.
        EXPECT_EQ(frames[0].height(), 30);
    }
    EXPECT_TRUE(swatchFrames(0, 100).empty());
}

TEST_F(SelectiveColourTest, CustomColoursNumberSelectAndLimit) {
    setTheme(ThemeChoice::seagrass, AppearanceChoice::light);
    SelectiveColourView view;
    view.setFrame(QRectF(0, 0, 420, 360));
    std::vector<std::vector<CustomSelectiveColour>> lists;
    view.onCustomChange = [&](const std::vector<CustomSelectiveColour>& l) { lists.push_back(l); };
    view.addColour();
    view.addColour();
    ASSERT_EQ(view.customColours.size(), 2u);
    EXPECT_EQ(view.customColours[0].number, 1);
    EXPECT_EQ(view.customColours[0].rgb, (std::vector<double>{1, 1, 1}));
    EXPECT_EQ(view.selectedBand, 9);
    EXPECT_EQ(view.buttons.size(), 10u);
    EXPECT_EQ(view.buttons[9]->title(), "Custom colour 2");
    view.selectBand(8);
    view.deleteColour();  // number 1 goes; the next one moves into its place
    EXPECT_EQ(view.selectedBand, 8);
    // Numbers stay with their colours; a deletion does not renumber the rest.
    EXPECT_EQ(view.customColours[0].number, 2);
    view.addColour();
    EXPECT_EQ(view.customColours.back().number, 3);  // largest + 1
    view.selectBand(9);
    view.deleteColour();  // the last entry: the previous custom colour
    EXPECT_EQ(view.selectedBand, 8);
    view.deleteColour();  // none left: Magenta
    EXPECT_EQ(view.selectedBand, 7);
    EXPECT_EQ(view.entryName(), "Magenta");
    // Three additions and three deletions report once each, and selecting reports nothing.
    EXPECT_EQ(lists.size(), 6u);

    while (view.customColours.size() < kCustomColourLimit) view.addColour();
    EXPECT_FALSE(view.addButton->isEnabled());
    // The limit holds in addColour itself, not only through the disabled button.
    view.addColour();
    EXPECT_EQ(view.customColours.size(), kCustomColourLimit);
    view.deleteColour();
    EXPECT_TRUE(view.addButton->isEnabled());
}

TEST_F(SelectiveColourTest, ANewSwatchMovesInAndFadesOverAFifthOfASecond) {
    setTheme(ThemeChoice::seagrass, AppearanceChoice::light);
    SelectiveColourView view;
    view.setFrame(QRectF(0, 0, 420, 360));
    // This first pass gives the old swatches the places from which they move.
    view.layout();
    view.addColour();  // lays the row out
    view.layout();     // a pass meanwhile lets the move carry on
    ASSERT_EQ(view.buttons.size(), 9u);
    const std::vector<QRectF> target = swatchFrames(9, view.swatchRow->frame().width());
    EXPECT_LT(view.buttons[8]->alphaValue(), 1);
    EXPECT_NE(view.buttons[0]->frame(), target[0]) << "the old swatches move, not jump";
    system.advance(100ms);
    EXPECT_GT(view.buttons[8]->alphaValue(), 0);
    // 210 ms have now passed, just beyond the fifth of a second, so the frames must match their
    // targets exactly.
    system.advance(110ms);
    for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(view.buttons[i]->frame(), target[i]) << i;
    EXPECT_EQ(view.buttons[8]->alphaValue(), 1);
    view.setFrame(QRectF(0, 0, 600, 360));
    view.layout();  // an ordinary layout places them at once
    EXPECT_EQ(view.buttons[0]->frame(), swatchFrames(9, view.swatchRow->frame().width())[0]);
}

TEST_F(SelectiveColourTest, EditsReportTheSelectedEntryAndNothingWithoutApply) {
    setTheme(ThemeChoice::seagrass, AppearanceChoice::light);
    SelectiveColourView view;
    view.setFrame(QRectF(0, 0, 420, 360));
    std::vector<std::pair<int, SelectiveAdjustment>> bands;
    int customReports = 0;
    view.onChange = [&](int band, SelectiveAdjustment a) { bands.emplace_back(band, a); };
    view.onCustomChange = [&](const std::vector<CustomSelectiveColour>&) { ++customReports; };
    view.selectBand(3);
    EXPECT_TRUE(bands.empty());  // selecting reports nothing
    EXPECT_EQ(view.brightnessLabel->text(), "Green\nbrightness");
    // A slider value of 0.53 is reported as 0.5.
    view.brightness->setValue(0.53);
    view.brightness->sendAction();
    ASSERT_EQ(bands.size(), 1u);
    EXPECT_EQ(bands[0].first, 3);
    EXPECT_NEAR(bands[0].second.brightness, 0.5, 1e-12);
    EXPECT_EQ(view.brightnessValue->text(), "+50%");
    view.colourWheel->onChange(wheelPosition(120.0 / 360 + 0.125, 0.75));  // +45 degrees, saturation +0.5
    ASSERT_EQ(bands.size(), 2u);
    EXPECT_NEAR(bands[1].second.hue, 1, 1e-9);
    EXPECT_NEAR(bands[1].second.saturation, 0.5, 1e-9);
    // The wheel sets hue and saturation only, so its report must still carry the brightness set
    // with the slider.
    EXPECT_NEAR(bands[1].second.brightness, 0.5, 1e-12);
    EXPECT_EQ(view.colourWheel->accessibilityValue, "Hue +45 degrees, saturation +50 percent");

    view.addColour();
    // Adding a colour reports too, so the count is taken after it.
    const int before = customReports;
    view.saturation->setValue(-1);
    view.saturation->sendAction();
    EXPECT_EQ(customReports, before + 1);
    EXPECT_EQ(view.customColours[0].adjustment.saturation, -1);

    // Without canApply the view turns away selecting, adding, deleting and slider edits. The
    // custom colour added above stays selected at 8, and neither callback fires.
    view.canApply = false;
    const auto frozen = view.adjustments;
    view.selectBand(0);
    view.addColour();
    view.deleteColour();
    view.brightness->setValue(1);
    view.brightness->sendAction();
    EXPECT_EQ(view.selectedBand, 8);
    EXPECT_EQ(view.adjustments, frozen);
    EXPECT_EQ(view.customColours.size(), 1u);
    EXPECT_EQ(bands.size(), 2u);
    EXPECT_EQ(customReports, before + 1);
}

TEST_F(SelectiveColourTest, EyedropperResultsGoToTheirColourAndReplacementsKeepTheSelection) {
    setTheme(ThemeChoice::seagrass, AppearanceChoice::light);
    Window window(platform::Rect(0, 0, 420, 360), platform::ui::style::titled);
    auto* view = testing::showInWindow(window, new SelectiveColourView());
    FakePicker picker;
    view->picker = &picker;
    view->addColour();
    view->addColour();
    view->selectBand(8);
    view->pickColour();
    ASSERT_EQ(picker.starts, 1);
    // The selection moves away while the pick is pending. The result must still reach the colour
    // that asked for it, the first custom one.
    view->selectBand(2);
    picker.completion({0.2, 0.4, 0.6}, {0.2, 0.4, 0.6});
    EXPECT_EQ(view->customColours[0].rgb, (std::vector<double>{0.2, 0.4, 0.6}));
    EXPECT_EQ(view->selectedBand, 8);  // the sampled colour becomes the selection
    view->deleteColour();
    EXPECT_EQ(picker.cancels, 1);
    // The other colour has moved into the deleted one's place, so a result delivered by position
    // would recolour the wrong entry.
    picker.completion({0, 0, 0}, {0, 0, 0});  // deleted meanwhile: ignored
    EXPECT_EQ(view->customColours.size(), 1u);
    EXPECT_NE(view->customColours[0].rgb, (std::vector<double>{0, 0, 0}));

    std::vector<std::string> sheets;
    // Answers the alert in place of a person and records its text. It refers to the local list, so
    // it is removed again once the sheet has been shown.
    platform::ui::Alert::setTestResponder([&](const platform::ui::Alert& a) {
        sheets.push_back(a.messageText + "|" + a.informativeText);
        return 1000;
    });
    view->pickColour();
    picker.failure("The colour could not be sampled.");
    system.runUntilIdle();
    platform::ui::Alert::setTestResponder(nullptr);
    ASSERT_EQ(sheets.size(), 1u);
    EXPECT_EQ(sheets[0], "Couldn\u2019t pick that colour|The colour could not be sampled.");

    // The owner's replacement keeps a selected custom colour by id.
    auto colours = view->customColours;
    CustomSelectiveColour extra = colours[0];
    extra.id = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    // The copy goes in front under its own id and pushes the selected colour from 8 to 9; the
    // selection has to follow.
    colours.insert(colours.begin(), extra);
    view->setCustomColours(colours);
    EXPECT_EQ(view->selectedBand, 9);
    // Now the selected colour itself is gone from the list, and the selection falls back to the
    // first band.
    colours.erase(colours.begin() + 1);
    view->setCustomColours(colours);
    EXPECT_EQ(view->selectedBand, 0);
}

TEST_F(SelectiveColourTest, DrawsTheCardPerTheme) {
    for (const testing::ThemeRow& row : testing::kThemeRows) {
        setTheme(row.theme, row.appearance);
        Window window(platform::Rect(0, 0, 420, 380), platform::ui::style::titled);
        auto* view = testing::showInWindow(window, new SelectiveColourView());
        // Set before the band is selected, so that the card is drawn with values other than zero.
        view->adjustments[1] = {0.5, 0.4, -0.2};
        view->selectBand(1);
        view->layout();
        QImage image = window.snapshot();
        // The picture is saved for people to look at; the test itself checks only the sizes.
        platform::testing::saveArtifact(image, "controls", std::string("selective-") + row.name);
        const QRectF wheel = view->colourWheel->frame();
        EXPECT_GT(wheel.width(), 60) << row.name;
        EXPECT_NEAR(view->swatchScroll->frame().width(), 420 - 46, 1e-9);
    }
}

}  // namespace
}  // namespace vistrel
