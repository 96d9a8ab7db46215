/*
 * Checks geometry that lays displays out side by side: resizing one in place, pushing overlaps
 * apart, reattaching displays left floating, and placing arrows and guide lines. The functions
 * work on the values passed in, so the tests share no state and need no order. Coordinates grow
 * right and down from the main display's origin, which gives a display above it a negative y.
 * Expected rects are exact, so they also pin rounding and tolerances.
 */
#include <gtest/gtest.h>

#include "Vistrel/foundation/DisplayArrangementGeometry.h"

namespace vistrel {
namespace {

using platform::Rect;
using DisplayArrangementGeometry::resizeInArrangement;
namespace geometry = DisplayArrangementGeometry;
using geometry::Edge;

TEST(ResizeInArrangement, NeighboursKeepTheirAttachmentToTheMainDisplay) {
    const Rect main(0, 0, 1512, 982);
    struct Row {
        const char* name;
        std::vector<Rect> rects;
        std::size_t index;
        double width, height;
        std::vector<Rect> expected;
    };
    // The display above is centred at 756, half of 1512, so at 960 wide it starts at 756 - 480 =
    // 276. When the main display grows by 288 x 187, centred neighbours shift by 144 (-204 becomes
    // -60) and the lower one drops to 982 + 187 = 1169.
    const Row rows[] = {
        {"index outside the list", {main}, 3, 10, 10, {main}},
        {"right of the main display keeps its left edge", {main, Rect(1512, 0, 1920, 1080)}, 1, 2560, 1440,
         {main, Rect(1512, 0, 2560, 1440)}},
        {"left of the main display keeps its right edge", {main, Rect(-1920, 100, 1920, 1080)}, 1, 1280, 720,
         {main, Rect(-1280, 100, 1280, 720)}},
        {"above keeps its bottom edge and the point over the centre", {main, Rect(-204, -1080, 1920, 1080)}, 1, 960,
         540, {main, Rect(276, -540, 960, 540)}},
        {"below and overlapping stays centred", {main, Rect(-204, 982, 1920, 1080)}, 1, 3840, 2160,
         {main, Rect(-1164, 982, 3840, 2160)}},
        {"a resized main display carries right, below and centred neighbours",
         {main, Rect(1512, 0, 1920, 1080), Rect(0, 982, 1512, 982), Rect(-204, -1080, 1920, 1080)}, 0, 1800, 1169,
         {Rect(0, 0, 1800, 1169), Rect(1800, 0, 1920, 1080), Rect(144, 1169, 1512, 982), Rect(-60, -1080, 1920, 1080)}},
    };
    // Comparing the whole list also catches a neighbour that moved when it should have stayed.
    for (const Row& row : rows) EXPECT_EQ(resizeInArrangement(row.rects, row.index, row.width, row.height), row.expected) << row.name;
}

TEST(ResizeInArrangement, TheSpecifiedMainDisplayCases) {
    // Growing the main display from 1920 to 2560 wide.
    const std::vector<Rect> rects{Rect(0, 0, 1920, 1080), Rect(460, -1080, 1000, 1080), Rect(1920, 0, 1000, 800),
                                  Rect(0, 1080, 800, 600)};
    // The display above ignores the height change because its bottom edge rests on y = 0, which
    // does not move.
    EXPECT_EQ(resizeInArrangement(rects, 0, 2560, 1200),
              (std::vector<Rect>{Rect(0, 0, 2560, 1200), Rect(780, -1080, 1000, 1080), Rect(2560, 0, 1000, 800),
                                 Rect(320, 1200, 800, 600)}))
        << "above: +320; right: +640; below: down by the height change (and centred: +320)";
    // A 1000-point display centred over a 2000-point main display, grown to 1200.
    EXPECT_EQ(resizeInArrangement({Rect(0, 0, 2000, 1000), Rect(500, -600, 1000, 600)}, 1, 1200, 700)[1],
              Rect(400, -700, 1200, 700));
}

TEST(ArrangementGeometry, EdgesClearanceAndTouching) {
    const Rect a(0, 0, 100, 100);
    EXPECT_EQ(geometry::arrangementEdge(a, Rect(0, -50, 100, 50.5)), Edge::top) << "1-point tolerance";
    EXPECT_EQ(geometry::arrangementEdge(a, Rect(0, 99.5, 100, 50)), Edge::bottom);
    // Neither above nor below, so horizontal midpoints decide: 100 against 50 gives right, and -10
    // two checks later gives left.
    EXPECT_EQ(geometry::arrangementEdge(a, Rect(50, 10, 100, 50)), Edge::right);
    EXPECT_EQ(geometry::arrangementEdge(a, Rect(0, 10, 100, 50)), Edge::right) << "equal midpoints";
    EXPECT_EQ(geometry::arrangementEdge(a, Rect(-60, 10, 100, 50)), Edge::left);

    EXPECT_TRUE(geometry::isClear(Rect(99.5, 0, 10, 10), {a})) << "overlap of 0.5 x 10 counts as none";
    EXPECT_FALSE(geometry::isClear(Rect(99.4, 0, 10, 10), {a})) << "0.6 x 10 overlaps";

    EXPECT_TRUE(geometry::touches(a, Rect(100.6, 0, 50, 50))) << "a 0.6-point gap still touches";
    EXPECT_FALSE(geometry::touches(a, Rect(101, 0, 50, 50))) << "a 1-point gap does not";
    EXPECT_TRUE(geometry::touches(a, Rect(100, 100, 50, 50))) << "corners touch";
    EXPECT_FALSE(geometry::touches(a, Rect(50, 50, 100, 100))) << "overlapping rects do not";
}

TEST(ArrangementGeometry, OverlapsArePushedOutTheWayTheDragCame) {
    const Rect neighbour(100, 0, 100, 100);
    struct Row {
        const char* name;
        Rect proposed, previous;
        Rect expected;
    };
    // The previous rect tells which way the drag came. In the first row it lay 60 points left of
    // the neighbour and 20 below it, so x goes back to 100 - 100 = 0; in the second the gaps are
    // 20 and 150, so y becomes 100. With a gap on one axis, that axis is used. The last row also
    // pins the rounding of a half: -20.5 gives -21.
    const Row rows[] = {
        {"diagonal, more sideways: pushed sideways", Rect(40, 30, 100, 100), Rect(-60, 120, 100, 100),
         Rect(0, 30, 100, 100)},
        {"diagonal, more upwards: pushed back down", Rect(40, 30, 100, 100), Rect(-20, 250, 100, 100),
         Rect(40, 100, 100, 100)},
        {"separated vertically only", Rect(50, 30, 100, 100), Rect(20, 150, 100, 100), Rect(50, 100, 100, 100)},
        {"separated horizontally only", Rect(60.4, 10, 100, 100), Rect(-10, 10, 100, 100), Rect(0, 10, 100, 100)},
        {"rounded when clear", Rect(-20.5, 200.4, 100, 100), Rect(0, 300, 100, 100), Rect(-21, 200, 100, 100)},
    };
    for (const Row& row : rows)
        EXPECT_EQ(geometry::resolveOverlap(row.proposed, row.previous, {neighbour}), row.expected) << row.name;
    // Boxed in: the previous rect stays.
    const std::vector<Rect> walls{Rect(-100, 0, 100, 300), Rect(100, 0, 100, 300), Rect(0, -100, 100, 100),
                                  Rect(0, 200, 100, 100)};
    // The free space is 200 high and the proposed rect 250, so pushing it up off the lower wall
    // would run it into the upper one. The result is the previous rect with its old size, not just
    // its old position.
    EXPECT_EQ(geometry::resolveOverlap(Rect(0, 50, 100, 250), Rect(0, 0, 100, 100), walls), Rect(0, 0, 100, 100));
}

TEST(ArrangementGeometry, DetachedDisplaysAreReattachedSmallestFirst) {
    const Rect main(0, 0, 1000, 600);
    // Three in a row; the middle one (index 1) dragged away to the far right.
    const std::vector<Rect> before{main, Rect(1000, 0, 800, 500), Rect(1800, 0, 400, 300)};
    const std::vector<Rect> after{main, Rect(3000, 1000, 800, 500), Rect(1800, 0, 400, 300)};
    // The last two arguments are the main and the dragged index. Dragging index 1 away leaves
    // index 2 floating 800 points from the main display, and the freed place at x = 1000 is the
    // nearest one.
    auto repaired = geometry::reattachDetached(after, before, 0, 1);
    EXPECT_EQ(repaired[2], Rect(1000, 0, 400, 300)) << "the smaller outer display goes to the nearest free place";
    EXPECT_EQ(repaired[1], after[1]) << "the dragged display stays where it was dropped";

    std::vector<Rect> big = after;
    big[2] = Rect(1800, 0, 1200, 900);
    std::vector<Rect> bigBefore = before;
    // The large rect goes into both lists, so the dragged display remains the one difference
    // between before and after.
    bigBefore[2] = big[2];
    EXPECT_EQ(geometry::reattachDetached(big, bigBefore, 0, 1)[2], big[2]) << "larger than the main display: left alone";

    const std::vector<Rect> mainMoved{Rect(100, 0, 1000, 600), Rect(0, 600, 800, 500)};
    // Here the main display itself was dragged by 100, so that offset is taken off each rect: 100
    // becomes 0 and 0 becomes -100.
    EXPECT_EQ(geometry::reattachDetached(mainMoved, {main, Rect(0, 600, 800, 500)}, 0, 0),
              (std::vector<Rect>{main, Rect(-100, 600, 800, 500)}))
        << "the main display stays at the origin and the others move";
}

TEST(ArrangementGeometry, ArrowPlacementsAndPairs) {
    const Rect main(0, 0, 1000, 600);
    auto corner = geometry::arrowPlacement(Rect(1000, 600, 500, 400), main);
    // A shared corner gives a diagonal of length 1, pointing from the first rect to the second.
    // Anchors are relative to their own rect: the same point is (0, 0) in one and (1000, 600) in
    // the other.
    EXPECT_EQ(corner.direction, (platform::Point{-0.7071067811865475, -0.7071067811865475}));
    EXPECT_EQ(corner.firstAnchor, (platform::Point{0, 0}));
    EXPECT_EQ(corner.secondAnchor, (platform::Point{1000, 600}));

    auto right = geometry::arrowPlacement(main, Rect(1000, 100, 500, 300));
    // The middle of the first rect, y = 300, lies in the shared span 100 to 400; seen from the
    // second rect it is 300 - 100 = 200.
    EXPECT_EQ(right.firstAnchor, (platform::Point{1000, 300}));
    EXPECT_EQ(right.secondAnchor, (platform::Point{0, 200}));
    EXPECT_EQ(right.direction, (platform::Point{1, 0}));
    auto top = geometry::arrowPlacement(main, Rect(800, -400, 600, 400));
    EXPECT_EQ(top.firstAnchor, (platform::Point{800, 0})) << "the middle of the first, kept in the shared span";
    EXPECT_EQ(top.secondAnchor, (platform::Point{0, 400}));

    ArrangementScreen m{"M", "Main", 1, 1, main, true, true};
    ArrangementScreen far{"F", "Far", 2, 2, Rect(1050, 0, 500, 400), false, false};
    ArrangementScreen near{"N", "Near", 3, 3, Rect(0, 600, 300, 200), false, false};
    auto pairs = geometry::arrowPairs({m, far, near}, 1, far.rect);
    ASSERT_EQ(pairs.size(), 1u) << "floating 50 points away: one pair with the nearest display";
    EXPECT_EQ(pairs[0].first.key, "M");
    EXPECT_EQ(pairs[0].second.key, "F");
    EXPECT_EQ(pairs[0].secondRect, far.rect);
    auto fromMain = geometry::arrowPairs({m, far, near}, 0, Rect(10, 0, 1000, 600));
    // Moved by 10, the main display still touches N but is 40 points short of F, so F gets no
    // pair.
    ASSERT_EQ(fromMain.size(), 1u);
    EXPECT_EQ(fromMain[0].first.key, "M") << "the main display is the reference";
    EXPECT_EQ(fromMain[0].secondRect, Rect(-10, 600, 300, 200));
    EXPECT_TRUE(geometry::arrowPairs({m}, 3, main).empty());
}

TEST(ArrangementGuides, LinesWhereEdgesLineUp) {
    auto lines = ArrangementGuides::lines(Rect(100.3, 50, 200, 100), {Rect(0, 0, 100, 400), Rect(300.2, 150, 50, 50)},
                                          true, true);
    using ArrangementGuides::Line;
    using ArrangementGuides::Pair;
    // A pair holds: vertical line or not, index of the other rect, then whether the far edge
    // (right or bottom) is meant on the moving and on the other rect. Left edge 100.3 meets right
    // edge 100, giving a line at 100. Positions are rounded, but the spans, which cover both
    // rects, keep their fractions.
    const std::map<Pair, Line> expected{
        {Pair{true, 0, false, true}, Line{true, 100, 0, 400}},
        {Pair{true, 1, true, false}, Line{true, 300, 50, 200}},
        {Pair{false, 1, true, false}, Line{false, 150, 100.3, 350.2}},
    };
    EXPECT_EQ(lines, expected);
    // The first flag switches the vertical lines off, and this neighbour offers no other kind.
    EXPECT_EQ(ArrangementGuides::lines(Rect(100.3, 50, 200, 100), {Rect(0, 0, 100, 400)}, false, true).size(), 0u);
}

}  // namespace
}  // namespace vistrel
