#pragma once
// Where the clarity duplicate puts its floating panel and its two rulers
// while text sizes are matched: pure geometry in global top-left
// coordinates (y down, the main display starting at (0, 0)). Any thread.
#include <functional>

#include "Vistrel/foundation/DisplayArrangementGeometry.h"
#include "platform/display/DisplayTypes.h"

namespace vistrel {

// The panel on the selected display: as wide as the display less 96 and at
// most the Controls window's width, as high as `heightForWidth` says, both
// kept inside the display inset by min(10 %, 48) points; on the edge facing
// the main display, lined up with the resolution panel `resolutionPanel`.
platform::Rect clarityPanelFrame(const platform::Rect& selected, const platform::Rect& main, double windowWidth,
                                 const platform::Rect& resolutionPanel,
                                 const std::function<double(double width)>& heightForWidth);

struct ClarityRulerPlacement {
    DisplayArrangementGeometry::Edge mainEdge = DisplayArrangementGeometry::Edge::right;
    DisplayArrangementGeometry::Edge selectedEdge = DisplayArrangementGeometry::Edge::left;
    double referenceLength = 1;  // v: half the shorter shared extent, at least 1
    double mainCentre = 0;       // along the edge, in the main display's coordinates
    double selectedCentre = 0;   // along the edge, in the selected display's coordinates
};

// The rulers along the edge the two displays share; `previewScale` is the
// selected display's (its ruler's length uses it clamped to 0.25 ... 4).
ClarityRulerPlacement clarityRulerPlacement(const platform::Rect& main, const platform::Rect& selected,
                                            double previewScale);

// A ruler window's frame over its display's bounds `display` for its edge.
platform::Rect clarityRulerFrame(const platform::Rect& display, DisplayArrangementGeometry::Edge edge, double safeTop);

}  // namespace vistrel
