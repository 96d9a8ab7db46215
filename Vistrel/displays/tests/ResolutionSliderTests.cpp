// The detent rule and the resolution slider's begin, end, step and detent behaviour.
#include <gtest/gtest.h>

#include "Vistrel/displays/ArrangementAxisDetent.h"
#include "Vistrel/displays/ResolutionSlider.h"
#include "Vistrel/ui/ControlDragSession.h"
#include "Vistrel/ui/tests/KitFixture.h"
#include "platform/ui/UiTesting.h"
#include "platform/ui/Window.h"

namespace vistrel {
namespace {

// Checks the rule that makes a dragged value stop at alignment targets, first on plain numbers and
// then through a real slider. Each table row feeds raw positions one by one to a single detent,
// which remembers what it showed and held, so the order of moves matters. A crossed target holds
// the value until the pointer is more than 4 points past it; after that the value trails the
// pointer by 4. The slider tests drive the same rule with mouse events, where track points are
// converted to the slider's range of -1 to 1, and record callbacks in the order they arrive.
struct DetentCase {
    const char* name;
    std::vector<double> targets;
    double start;
    std::vector<double> moves;  // raw values, in order
    std::vector<double> shown;  // the answer after each move
    std::optional<double> heldAtEnd;
    // When set, the targets change to these before the last move.
    std::optional<std::vector<double>> lastTargets = std::nullopt;
};

class DetentRule : public ::testing::TestWithParam<DetentCase> {};

TEST_P(DetentRule, ShownValues) {
    // One detent serves all the moves of a case. With target 10 and start 0, raw 12 shows 10 and
    // is held, raw 14.5 is 4.5 past and shows 10.5, and raw 30 shows 26.
    const auto& c = GetParam();
    ArrangementAxisDetent detent(c.start);
    for (std::size_t i = 0; i < c.moves.size(); ++i) {
        // The replacement targets apply only to the last move, so the moves before it can first
        // catch a target that then vanishes.
        const auto& targets = (c.lastTargets && i + 1 == c.moves.size()) ? *c.lastTargets : c.targets;
        EXPECT_DOUBLE_EQ(detent.step(targets, c.moves[i], 4), c.shown[i]) << "move " << i;
    }
    // Checked once, after the last move: an empty value means that no target is holding, even if
    // the shown value still lags behind the pointer.
    EXPECT_EQ(detent.held, c.heldAtEnd);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DetentRule,
    ::testing::Values(
        DetentCase{"NoTargetCrossed", {50}, 0, {10, 20}, {10, 20}, std::nullopt},
        DetentCase{"StopsAtACrossedTarget", {10}, 0, {12, 13}, {10, 10}, 10.0},
        DetentCase{"TwoTargetsInOneMoveStopAtTheNearer", {13, 11}, 0, {12}, {11}, 11.0},
        DetentCase{"FourPointsPastStillHolds", {10}, 0, {12, 14}, {10, 10}, 10.0},
        DetentCase{"BeyondFourReleasesAndLagsUntilTheEnd", {10}, 0, {12, 14.5, 30}, {10, 10.5, 26}, std::nullopt},
        DetentCase{"OvershootingInOneMoveLagsWithoutHolding", {10}, 0, {20}, {16}, std::nullopt},
        DetentCase{"MovingDown", {-10}, 0, {-12, -14.5}, {-10, -10.5}, std::nullopt},
        DetentCase{"APassedTargetIsNotCrossedAgainOnTheWayBack", {10}, 0, {20, 15}, {16, 11}, std::nullopt},
        DetentCase{"ADisappearedTargetKeepsTheValueWhereItIs", {10}, 0, {12, 13}, {10, 10}, std::nullopt,
                   std::vector<double>{}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DetentRule, AfterATargetDisappearsTheValueFollowsFromWhereItStood) {
    ArrangementAxisDetent detent(0);
    EXPECT_EQ(detent.step({10}, 12, 4), 10);
    // The target is gone but the value stays at 10, which fixes a lag of 13 - 10 = 3. The next raw
    // 15 therefore shows 12, with no jump to the pointer.
    EXPECT_EQ(detent.step({}, 13, 4), 10);
    EXPECT_EQ(detent.step({}, 15, 4), 12);
}

class SliderTest : public testing::KitTest {
protected:
    // The slider sits at the content view's origin, so window x equals slider x. At 200 points
    // wide its centre, value 0, is at x 100.
    SliderTest() {
        slider = new ResolutionSlider();
        window.contentView()->addSubview(slider);
        slider->setFrame(QRectF(0, 0, 200, 26));
        window.makeKeyAndOrderFront();
        slider->onBegin = [this] { calls.push_back("begin"); };
        slider->onEnd = [this] { calls.push_back("end"); };
        slider->action = [this] { calls.push_back("action"); };
        slider->onAlignmentHeld = [this](bool held) { heldFlags.push_back(held); };
    }
    // The pointer x of a track position in points (the knob travels 10 ... 190).
    static double x(double trackPoints) { return 100 + trackPoints; }

    platform::ui::Window window{platform::Rect(0, 0, 220, 40), platform::ui::style::titled};
    ResolutionSlider* slider = nullptr;
    // One list for all three callbacks, so a test can check their order as well as their number.
    std::vector<std::string> calls;
    std::vector<bool> heldFlags;
};

TEST_F(SliderTest, ADragStopsAtAnAlignmentTargetAndTheReleaseEndsEverything) {
    slider->alignmentTargets = [] { return std::vector<double>{0.5}; };
    // Pressing the mouse reads the targets and turns them into points: 0.5 × 90 = 45.
    platform::ui::testing::mouseDown(window, QPointF(x(0), 13));
    EXPECT_DOUBLE_EQ(slider->detentScale, 90) << "(200 - 20) / 2 points per unit";
    EXPECT_EQ(slider->detentTargets, (std::vector<double>{45}));
    // 47 has passed the target at 45 and is held there; 48.5 is only 3.5 past it and still holds.
    // 60 is 15 past, so the value becomes (60 - 4) / 90.
    platform::ui::testing::moveMouse(window, QPointF(x(47), 13), true);
    EXPECT_DOUBLE_EQ(slider->value(), 0.5) << "held at the target";
    EXPECT_EQ(heldFlags.back(), true);
    platform::ui::testing::moveMouse(window, QPointF(x(48.5), 13), true);
    EXPECT_DOUBLE_EQ(slider->value(), 0.5);
    platform::ui::testing::moveMouse(window, QPointF(x(60), 13), true);
    EXPECT_DOUBLE_EQ(slider->value(), 56.0 / 90) << "4 points behind the pointer";
    EXPECT_EQ(heldFlags.back(), false);
    platform::ui::testing::mouseUp(window, QPointF(x(60), 13));
    EXPECT_FALSE(slider->alignmentDetent);
    EXPECT_TRUE(slider->detentTargets.empty());
    EXPECT_EQ(calls.front(), "begin");
    EXPECT_EQ(calls.back(), "end");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "begin"), 1);
}

TEST_F(SliderTest, AShortTrackStillGetsOnePointPerUnit) {
    slider->setFrame(QRectF(0, 0, 12, 26));
    platform::ui::testing::mouseDown(window, QPointF(6, 13));
    // Less the 20 points the knob needs, a 12-point track would give (12 - 20) / 2 = -4. The scale
    // never goes below 1, which keeps the conversion from points to values positive.
    EXPECT_DOUBLE_EQ(slider->detentScale, 1);
    platform::ui::testing::mouseUp(window, QPointF(6, 13));
}

TEST_F(SliderTest, StepsGoToTheScalingEngineFirst) {
    std::vector<int> steps;
    bool handles = true;
    // handles is captured by reference, so changing it later switches the same callback from
    // taking a step to declining it.
    slider->onStep = [&](int direction) {
        steps.push_back(direction);
        return handles;
    };
    window.makeFirstResponder(slider);
    platform::ui::testing::keyDown(window, "", platform::ui::Key::rightArrow);
    platform::ui::testing::keyDown(window, "", platform::ui::Key::downArrow);
    EXPECT_EQ(steps, (std::vector<int>{1, -1}));
    EXPECT_TRUE(calls.empty()) << "a handled arrow sends no action and no begin or end";

    handles = false;
    // Declined, the step falls back to the slider's own 0.02. The result is exactly 0.02 because
    // the two handled arrows left the value at 0.
    EXPECT_TRUE(slider->accessibilityPerformIncrement());
    EXPECT_DOUBLE_EQ(slider->value(), 0.02);
    EXPECT_EQ(calls, (std::vector<std::string>{"begin", "action", "end"}));
    // -0.99 - 0.02 would be -1.01; the value is clamped to the range's end at -1.
    slider->setValue(-0.99);
    slider->accessibilityPerformDecrement();
    EXPECT_DOUBLE_EQ(slider->value(), -1);
}

TEST_F(SliderTest, ADoubleClickResetsWithoutBeginOrEnd) {
    int resets = 0;
    slider->onReset = [&] { ++resets; };
    // The final 2 is the click count. The press goes to onReset and starts no drag, so no detent
    // is left waiting for a release.
    platform::ui::testing::mouseDown(window, QPointF(x(30), 13), 2);
    EXPECT_EQ(resets, 1);
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(slider->alignmentDetent);
}

}  // namespace
}  // namespace vistrel
