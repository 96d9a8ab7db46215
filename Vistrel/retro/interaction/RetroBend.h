#pragma once
// The curved glass of the retro displays as the pointer sees it: a glass
// point g (normalised to -1...1 across a rectangle) shows the desktop point
// (gx (1 + k gy²), gy (1 + k gx²)), the same warp the picture follows; the
// inverse finds where a desktop point is seen, by a fixed-point iteration of
// eight rounds per coordinate. Pure functions.
#include "platform/display/DisplayTypes.h"

namespace vistrel {

// k for a curvature setting: min(curvature, 1) × 0.16, 0 for negative ones.
double retroBendStrength(double curvature);
// A point normalised across a rectangle (-1 at the min edge, 1 at the max
// edge), and back.
platform::Point normalisedInRect(platform::Point point, const platform::Rect& rect);
platform::Point pointFromNormalised(platform::Point normalised, const platform::Rect& rect);
// Glass to desktop, normalised.
platform::Point bendRetroGlass(platform::Point glass, double k);
// Desktop to glass, normalised.
platform::Point unbendRetroDesktop(platform::Point desktop, double k);
// The same over rectangles: a glass point in `glass` to the desktop point in
// `desktop`, and a desktop point in `desktop` to where it is seen in `glass`.
platform::Point bendRetroPoint(platform::Point point, const platform::Rect& glass, const platform::Rect& desktop,
                               double curvature);
platform::Point unbendRetroPoint(platform::Point point, const platform::Rect& desktop, const platform::Rect& glass,
                                 double curvature);

}  // namespace vistrel
