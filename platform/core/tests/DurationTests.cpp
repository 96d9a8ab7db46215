// Clock readings as types: a reading of one clock never meets another's.
#include <gtest/gtest.h>

#include <type_traits>

#include "platform/core/Clock.h"
#include "platform/core/Duration.h"
#include "platform/testing/TestSystem.h"

using namespace std::chrono_literals;

namespace platform {
namespace {

template <class A, class B>
concept Subtractable = requires(A a, B b) { a - b; };
template <class A, class B>
concept Comparable = requires(A a, B b) { a < b; };

// A deadline on one clock cannot be checked against a reading of another.
static_assert(Subtractable<HostTime, HostTime> && Comparable<HostTime, HostTime>);
static_assert(!Subtractable<HostTime, Uptime> && !Comparable<HostTime, Uptime>);
static_assert(!Subtractable<Uptime, WallTime> && !Comparable<Uptime, WallTime>);
static_assert(!Subtractable<WallTime, HostTime> && !Comparable<WallTime, HostTime>);
// Nor does a plain number pass for a reading or a length of time.
static_assert(!std::is_convertible_v<double, HostTime> && !std::is_convertible_v<double, Seconds>);

TEST(ClockReadings, MoveByWhatPassed) {
    testing::TestSystem system;
    const Clock& clock = system.clock();
    EXPECT_EQ(secondsOf(clock.wallReading()), clock.now());
    const HostTime before = clock.hostReading();
    const Uptime uptimeBefore = clock.uptimeReading();
    system.advance(1500ms);
    EXPECT_EQ(clock.hostReading() - before, Seconds(1.5));
    EXPECT_EQ(clock.uptimeReading() - uptimeBefore, Seconds(1.5));
}

}  // namespace
}  // namespace platform
