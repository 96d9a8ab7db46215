#pragma once
// Rectangle arithmetic of display arrangements: pure functions on display
// rectangles in global points (top-left origin, y down; the main display is
// the one starting at (0, 0)). Main thread or any: no state.
#include <cstddef>
#include <map>
#include <utility>
#include <vector>

#include "Vistrel/foundation/DisplayRecords.h"
#include "platform/display/DisplayTypes.h"

namespace vistrel::DisplayArrangementGeometry {

// A side of a display, in this order.
enum class Edge { left, right, top, bottom };

// Where the alignment arrows of two displays sit: each anchor in its own
// display's coordinates (top-left origin, y down), and the unit direction
// from the first display toward the second.
struct ArrowPlacement {
    platform::Point firstAnchor;
    platform::Point secondAnchor;
    platform::Point direction;
    bool operator==(const ArrowPlacement&) const = default;
};

// The reference display that stays where it is, the display brought to it,
// and where the second stands relative to the first's stored rectangle.
struct ArrowPair {
    ArrangementScreen first;
    ArrangementScreen second;
    platform::Rect secondRect;
    bool operator==(const ArrowPair&) const = default;
};

// The edge of `a` on whose side `b` lies (1-point tolerance; top before bottom,
// equal midpoints give right).
Edge arrangementEdge(const platform::Rect& a, const platform::Rect& b);

// No rect of `others` overlaps `rect` by more than half a point both ways.
bool isClear(const platform::Rect& rect, const std::vector<platform::Rect>& others);

// The dragged rect pushed out of the others (origin rounded), or `previous`
// when no push clears it.
platform::Rect resolveOverlap(const platform::Rect& proposed, const platform::Rect& previous,
                              const std::vector<platform::Rect>& others);

// Displays that a drop cut off from the main display's group (when the setup
// was whole before) moved back against it, smallest first; a dragged main
// display moves the others instead.
std::vector<platform::Rect> reattachDetached(std::vector<platform::Rect> rects, const std::vector<platform::Rect>& previous,
                                             std::size_t mainIndex, std::size_t draggedIndex);

// Four rects of `moving`'s size around each fixed rect: left, right, above, below.
std::vector<platform::Rect> candidatePlacements(const std::vector<platform::Rect>& fixed, const platform::Rect& moving);

// The two rects touch along an edge or at a corner (1-point tolerance), without overlapping.
bool touches(const platform::Rect& a, const platform::Rect& b);

// The rects with rect `index` resized to `width` x `height` and its
// neighbours moved so that their attachments to the main display survive:
// a display over or under the main one keeps the point over its centre, one
// left of it keeps its right edge, one above it its bottom edge; a resized
// main display carries the displays right of and below it. An index outside
// the list returns the rects unchanged.
std::vector<platform::Rect> resizeInArrangement(std::vector<platform::Rect> rects, std::size_t index, double width,
                                                double height);

// The arrows between two displays given in the same coordinates.
ArrowPlacement arrowPlacement(const platform::Rect& first, const platform::Rect& second);

// The distance between a screen's rect and `rect`, and the length of their shared edge.
std::pair<double, double> gapAndContact(const ArrangementScreen& screen, const platform::Rect& rect);

// The arrow pairs of screen `index` standing at `rect`: with every display
// within a point, else with the nearest one. Empty for an invalid index.
std::vector<ArrowPair> arrowPairs(const std::vector<ArrangementScreen>& screens, std::size_t index,
                                  const platform::Rect& rect);

}  // namespace vistrel::DisplayArrangementGeometry

namespace vistrel::ArrangementGuides {

struct Pair {
    bool vertical = false;
    int other = 0;        // index of the other rect
    bool mine = false;    // the moving rect's max edge (else its min edge)
    bool theirs = false;  // the other rect's max edge (else its min edge)
    bool operator==(const Pair&) const = default;
    auto operator<=>(const Pair&) const = default;
};

struct Line {
    bool vertical = false;
    double at = 0;  // x of a vertical line, y of a horizontal one
    double from = 0;
    double to = 0;
    bool operator==(const Line&) const = default;
};

// The guide lines where an edge of `moving` lines up (within half a point)
// with an edge of another rect.
std::map<Pair, Line> lines(const platform::Rect& moving, const std::vector<platform::Rect>& others, bool vertical,
                           bool horizontal);

}  // namespace vistrel::ArrangementGuides
