#include "Vistrel/ui/WindowPlacement.h"

#include <gtest/gtest.h>

namespace vistrel {
namespace {

using platform::Point;
using platform::Rect;
using platform::Size;

TEST(ClampedWindowOrigin, PicksNearestScreenAndClamps) {
    const std::vector<Rect> screens = {Rect(0, 0, 1000, 800), Rect(1100, 0, 1000, 800)};
    // Inside the first: centred.
    EXPECT_EQ(clampedWindowOrigin({200, 100}, {500, 400}, screens), (Point{400, 350}));
    // Nearer the second (gap at 1000...1100): clamped into it.
    EXPECT_EQ(clampedWindowOrigin({200, 100}, {1080, 400}, screens), (Point{1100, 350}));
    // Equal distance: the first in the list.
    EXPECT_EQ(clampedWindowOrigin({200, 100}, {1050, 400}, screens), (Point{800, 350}));
    // Wider than the chosen screen: its left edge.
    EXPECT_EQ(clampedWindowOrigin({1200, 100}, {500, 400}, screens), (Point{0, 350}));
    // No screens: unchanged.
    EXPECT_EQ(clampedWindowOrigin({200, 100}, {50, 50}, {}), (Point{-50, 0}));
}

}  // namespace
}  // namespace vistrel
