/*
 * Computes frames and centres from display rectangles, keeping no state. All three functions turn
 * on which edge joins the displays: the first two get it from arrangementEdge(main, selected), the
 * third is handed it. Top and bottom edges make positions run along x, left and right along y. The
 * ruler centres are relative to their own display, while the returned frames are in global
 * coordinates.
 */
#include "Vistrel/controls/ClarityPlacement.h"

#include <algorithm>
#include <cmath>

namespace vistrel {

namespace clarity_detail {

using Edge = DisplayArrangementGeometry::Edge;

// min(max(v, low), high): on a display too short for the ruler `high` wins.
double clampLow(double v, double low, double high) { return std::min(std::max(v, low), high); }

// True when the shared edge is horizontal, so that a position along it is an x value.
bool alongX(Edge side) { return side == Edge::top || side == Edge::bottom; }

Edge opposite(Edge edge) {
    switch (edge) {
        case Edge::left: return Edge::right;
        case Edge::right: return Edge::left;
        case Edge::top: return Edge::bottom;
        case Edge::bottom: return Edge::top;
    }
    // Reached only by a value outside the four enumerators.
    return Edge::left;
}

}  // namespace clarity_detail

platform::Rect clarityPanelFrame(const platform::Rect& selected, const platform::Rect& main, double windowWidth,
                                 const platform::Rect& resolutionPanel,
                                 const std::function<double(double width)>& heightForWidth) {
    using clarity_detail::Edge;
    double width = std::min(selected.width() - 96, windowWidth);
    // The height is asked for at the final width, as wrapped content depends on it; without a
    // function it is 0.
    double height = heightForWidth ? heightForWidth(width) : 0;
    const double dx = std::min(selected.width() * 0.1, 48.0), dy = std::min(selected.height() * 0.1, 48.0);
    const platform::Rect area(selected.minX() + dx, selected.minY() + dy, selected.width() - 2 * dx,
                              selected.height() - 2 * dy);
    // The inset is at most 48 a side, so a width already 96 below the display's fits, and it is
    // the height that can be cut here.
    width = std::min(width, area.width());
    height = std::min(height, area.height());
    const Edge side = DisplayArrangementGeometry::arrangementEdge(main, selected);
    double x = 0, y = 0;
    if (clarity_detail::alongX(side)) {
        // Starts 28 left of the resolution panel but stays in the area. With an area from 48 to
        // 1872, a width of 900 and a resolution panel at 1200, 1172 is pulled back to 972.
        x = std::min(std::max(area.minX(), resolutionPanel.minX() - 28), area.maxX() - width);
        // y grows downwards, so a display above the main one gets the panel at its bottom, next to
        // the main display.
        y = side == Edge::top ? area.maxY() - height : area.minY();
    } else {
        y = std::min(std::max(area.minY(), resolutionPanel.minY() - 28), area.maxY() - height);
        x = side == Edge::right ? area.minX() : area.maxX() - width;
    }
    return platform::Rect(x, y, width, height);
}

ClarityRulerPlacement clarityRulerPlacement(const platform::Rect& main, const platform::Rect& selected,
                                            double previewScale) {
    using clarity_detail::clampLow;
    ClarityRulerPlacement p;
    const auto side = DisplayArrangementGeometry::arrangementEdge(main, selected);
    p.mainEdge = side;
    p.selectedEdge = clarity_detail::opposite(side);
    const bool x = clarity_detail::alongX(side);
    const double mainExtent = x ? main.width() : main.height();
    const double selectedExtent = x ? selected.width() : selected.height();
    const double mainOrigin = x ? main.minX() : main.minY();
    const double selectedOrigin = x ? selected.minX() : selected.minY();
    p.referenceLength = std::max(std::min(mainExtent, selectedExtent) / 2, 1.0);
    // Half a ruler is held to half the extent less 8, which keeps the low limit of the clamps
    // below from passing the high one on an extent of 18 or more.
    const double mainHalf = std::min(p.referenceLength / 2, std::max(mainExtent / 2 - 8, 1.0));
    const double selectedHalf =
        std::min(p.referenceLength * std::clamp(previewScale, 0.25, 4.0) / 2, std::max(selectedExtent / 2 - 8, 1.0));
    // The anchor where the displays meet, in the selected display's coordinates.
    const auto anchor = DisplayArrangementGeometry::arrowPlacement(selected, main).firstAnchor;
    // Clamps in the selected display first, then moves to the main display's coordinates, clamps
    // there and converts back, so both rulers sit level where they can. Take heights of 1080
    // (main, origin 0) and 1440 (selected, origin -180) at scale 1.5: the halves are 270 and 405.
    // An anchor at 1200 becomes 1027, then 847 on the main display, cut to 802, and 982 back on
    // the selected one, which is again 802 globally.
    double along = clampLow(x ? anchor.x : anchor.y, selectedHalf + 8, selectedExtent - selectedHalf - 8);
    double onMain = along + selectedOrigin - mainOrigin;
    p.mainCentre = clampLow(onMain, mainHalf + 8, mainExtent - mainHalf - 8);
    along = p.mainCentre + mainOrigin - selectedOrigin;
    // This last clamp puts staying on the selected display above being level with the main ruler.
    p.selectedCentre = clampLow(along, selectedHalf + 8, selectedExtent - selectedHalf - 8);
    return p;
}

platform::Rect clarityRulerFrame(const platform::Rect& display, DisplayArrangementGeometry::Edge edge, double safeTop) {
    using clarity_detail::Edge;
    switch (edge) {
        case Edge::top:
            // The top strip grows by safeTop so that 48 points remain below that zone: a safeTop
            // of 32 gives 80, limited to the display's height.
            return platform::Rect(display.minX(), display.minY(), display.width(), std::min(safeTop + 48, display.height()));
        case Edge::bottom: return platform::Rect(display.minX(), display.maxY() - 48, display.width(), 48);
        case Edge::left: return platform::Rect(display.minX(), display.minY(), 48, display.height());
        case Edge::right: return platform::Rect(display.maxX() - 48, display.minY(), 48, display.height());
    }
    return display;
}

}  // namespace vistrel
