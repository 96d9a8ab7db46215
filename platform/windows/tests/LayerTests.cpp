// Layer trees: presentation values of keyed animations, their completions,
// and the timing curves.
#include <gtest/gtest.h>

#include "platform/windows/Layer.h"

namespace platform {
namespace {

// A hand-driven clock for the layers: time stands still until a test adds to `now`, so
// presentation values can be checked at exact moments. Because it starts at 100 s, an animation
// measured from zero instead of from its start would already look ended.
struct Host final : LayerHost {
    HostTime now{Seconds(100)};
    int changes = 0;
    HostTime layerTime() const override { return now; }
    void layerTreeChanged() override { ++changes; }
};

struct CurveCase {
    const char* name;
    AnimationCurve curve;
    double t;
    double progress;
};

class Curves : public ::testing::TestWithParam<CurveCase> {};

// The tolerance fits the table's progress values, which are rounded to four decimals.
TEST_P(Curves, Progress) { EXPECT_NEAR(animationProgress(GetParam().curve, GetParam().t), GetParam().progress, 1e-3); }

// Ease-in and ease-out mirror each other, so their halfway values add up to 1 (0.3153 + 0.6847).
// Times outside 0 to 1 are held at the ends: -1 gives 0 and 2 gives 1.
INSTANTIATE_TEST_SUITE_P(
    Timing, Curves,
    ::testing::Values(CurveCase{"linear_half", AnimationCurve::linear, 0.5, 0.5},
                      CurveCase{"ease_in_out_half", AnimationCurve::easeInEaseOut, 0.5, 0.5},
                      CurveCase{"ease_in_half", AnimationCurve::easeIn, 0.5, 0.3153},
                      CurveCase{"ease_out_half", AnimationCurve::easeOut, 0.5, 0.6847},
                      CurveCase{"before_start", AnimationCurve::easeIn, -1, 0},
                      CurveCase{"after_end", AnimationCurve::easeOut, 2, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Layer, AnimationsChangeThePresentationNotTheModel) {
    Host host;
    auto root = Layer::make();
    root->setHost(&host);
    auto child = Layer::make();
    root->addSublayer(child);
    child->setOpacity(1);
    std::vector<std::string> done;
    LayerAnimation fade;
    fade.property = AnimatedProperty::opacity;
    fade.from = {1};
    fade.to = {0};
    fade.duration = Seconds(2);
    fade.curve = AnimationCurve::linear;
    fade.completion = [&](bool finished) { done.push_back(finished ? "fade finished" : "fade stopped"); };
    child->addAnimation("fade", fade);
    host.now += Seconds(0.5);
    // 0.5 s of 2 s is a quarter of the way from 1 to 0, hence 0.75.
    EXPECT_NEAR(child->presentation().opacity, 0.75, 1e-9);
    EXPECT_EQ(child->model().opacity, 1);

    // Replaced under its key: the old one completes unfinished.
    LayerAnimation grow;
    grow.property = AnimatedProperty::scale;
    grow.from = {1, 1};
    grow.to = {3, 2};
    grow.duration = Seconds(1);
    grow.curve = AnimationCurve::linear;
    grow.completion = [&](bool finished) { done.push_back(finished ? "grow finished" : "grow stopped"); };
    // The key decides what is replaced, not the property: a scale animation added as "fade" ends
    // the opacity one.
    child->addAnimation("fade", grow);
    host.now += Seconds(0.5);
    // Halfway through its second, x is 1 + 2 * 0.5 = 2 and y is 1 + 1 * 0.5 = 1.5.
    EXPECT_NEAR(child->presentation().scaleX, 2, 1e-9);
    EXPECT_NEAR(child->presentation().scaleY, 1.5, 1e-9);
    // Called on the root, it covers the child too. True means that an animation is still running.
    EXPECT_TRUE(root->finishEndedAnimations());
    // 0.5 s + 0.6 s passes the 1 s duration, so the next call completes grow and finds nothing
    // left to run.
    host.now += Seconds(0.6);
    EXPECT_FALSE(root->finishEndedAnimations());
    // With the animation gone, the presentation falls back to the model's scale, which was not
    // touched.
    EXPECT_EQ(child->presentation().scaleX, 1);
    EXPECT_EQ(done, (std::vector<std::string>{"fade stopped", "grow finished"}));
    EXPECT_GT(host.changes, 0);
}

TEST(Layer, ATreeCannotHoldItsOwnAncestor) {
    auto root = Layer::make();
    auto child = Layer::make();
    auto grandchild = Layer::make();
    root->addSublayer(child);
    child->addSublayer(grandchild);
    // Both calls would close a loop, one through an ancestor and one through the layer itself.
    // They are ignored and leave the tree as it was.
    grandchild->addSublayer(root);
    child->addSublayer(child);
    EXPECT_TRUE(grandchild->sublayers().empty());
    EXPECT_EQ(child->sublayers().size(), 1u);
    // Moving a layer takes it from its old superlayer.
    root->addSublayer(grandchild);
    EXPECT_TRUE(child->sublayers().empty());
    EXPECT_EQ(grandchild->superlayer(), root.get());
}

}  // namespace
}  // namespace platform
