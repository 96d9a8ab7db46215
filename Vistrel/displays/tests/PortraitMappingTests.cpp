// The portrait mapping between the iPad's view and the virtual portrait display.
#include <gtest/gtest.h>

#include "Vistrel/displays/PortraitMapping.h"

namespace vistrel {
namespace {

using platform::Point;
using platform::Rect;

struct MappingCase {
    const char* name;
    PortraitTurn turn;
    Point view;  // in a 1366 x 1024 view at the origin
    std::optional<Point> source;  // on a 1024 x 1366 display at (1280, 0)
};

class Mapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(Mapping, ViewPointsLandOnTheVirtualDisplay) {
    const auto& c = GetParam();
    const PortraitMapping mapping{c.turn};
    const auto got = mapping.sourcePoint(c.view, Rect(0, 0, 1366, 1024), Rect(1280, 0, 1024, 1366));
    ASSERT_EQ(got.has_value(), c.source.has_value());
    if (got) {
        EXPECT_NEAR(got->x, c.source->x, 1e-9);
        EXPECT_NEAR(got->y, c.source->y, 1e-9);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Mapping,
    ::testing::Values(
        // Clockwise: the source's top edge runs along the view's right edge.
        MappingCase{"ClockwiseTopRightIsSourceTopLeft", PortraitTurn::clockwise, {1366, 0}, Point{1280, 0}},
        MappingCase{"ClockwiseTopLeftIsSourceTopRightClamped", PortraitTurn::clockwise, {0, 0}, Point{1280, 1365}},
        MappingCase{"ClockwiseCentre", PortraitTurn::clockwise, {683, 512}, Point{1280 + 512, 683}},
        MappingCase{"AnticlockwiseTopLeftIsSourceBottomLeft", PortraitTurn::counterclockwise, {0, 0},
                    Point{1280 + 1023, 0}},
        MappingCase{"AnticlockwiseBottomRightClamped", PortraitTurn::counterclockwise, {1366, 1024},
                    Point{1280, 1365}},
        MappingCase{"OutsideTheView", PortraitTurn::clockwise, {1367, 10}, std::nullopt},
        MappingCase{"NegativePoint", PortraitTurn::counterclockwise, {-1, 10}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Mapping, MovementsTurnWithTheMappingAndEmptyViewsMapNothing) {
    EXPECT_EQ(PortraitMapping{PortraitTurn::clockwise}.sourceMovement({3, 5}), (Point{5, -3}));
    EXPECT_EQ(PortraitMapping{PortraitTurn::counterclockwise}.sourceMovement({3, 5}), (Point{-5, 3}));
    EXPECT_EQ(static_cast<int>(PortraitTurn::counterclockwise), 1);
    EXPECT_FALSE(PortraitMapping{}.sourcePoint({0, 0}, Rect(0, 0, 0, 10), Rect(0, 0, 100, 100)));
}

}  // namespace
}  // namespace vistrel
