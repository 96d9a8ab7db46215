// The hover lift on the virtual clock.
#include <gtest/gtest.h>

#include "Vistrel/ui/HoverLift.h"
#include "platform/testing/TestSystem.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

// Drives the hover animation on a virtual clock, so timing is exact and no real time passes.
// Advancing the clock fires the lift's timer, which moves the amount and reports it to the
// callback; 70 ms is half of the 140 ms run, and 170 ms is past its end. The reduce flag is
// captured by reference, so flipping it affects the next animate call, which then finishes without
// the clock moving.
TEST(HoverLift, EasesToItsTargetIn014SecondsAndStops) {
    platform::testing::TestSystem system;
    bool reduce = false;
    HoverLift lift(system, [&] { return reduce; });
    std::vector<double> steps;
    lift.animate(1, [&](double amount) { steps.push_back(amount); });
    system.advance(70ms);
    ASSERT_FALSE(steps.empty());
    EXPECT_GT(lift.amount, 0.3);
    EXPECT_LT(lift.amount, 0.7) << "smoothstep is near half way at half time";
    system.advance(100ms);
    EXPECT_DOUBLE_EQ(lift.amount, 1);
    const std::size_t count = steps.size();
    system.advance(1s);
    EXPECT_EQ(steps.size(), count) << "the timer ends with the animation";
    EXPECT_EQ(system.loop().pendingTimers(), 0u);

    lift.animate(0, {});
    system.advance(50ms);
    lift.animate(1, {});  // turning back starts from where it stands
    EXPECT_LT(lift.amount, 1);
    reduce = true;
    lift.animate(0, [&](double amount) { steps.push_back(amount); });
    EXPECT_DOUBLE_EQ(lift.amount, 0) << "Reduce Motion jumps to the end";
    EXPECT_EQ(system.loop().pendingTimers(), 0u);
}

TEST(HoverLift, DestroyingTheLiftStopsItsTimer) {
    platform::testing::TestSystem system;
    int changes = 0;
    {
        HoverLift lift(system, [] { return false; });
        lift.animate(1, [&](double) { ++changes; });
    }
    // The lift is already gone here, so a timer that outlived it would fire now and raise the
    // count.
    system.advance(1s);
    EXPECT_EQ(changes, 0);
}

}  // namespace
}  // namespace vistrel
