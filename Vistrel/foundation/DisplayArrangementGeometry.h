#pragma once
// Rectangle arithmetic of display arrangements: pure functions on display
// rectangles in global points (top-left origin, y down; the main display is
// the one starting at (0, 0)). Main thread or any: no state.
#include <cstddef>
#include <vector>

#include "platform/display/DisplayTypes.h"

namespace vistrel::DisplayArrangementGeometry {

// The rects with rect `index` resized to `width` x `height` and its
// neighbours moved so that their attachments to the main display survive:
// a display over or under the main one keeps the point over its centre, one
// left of it keeps its right edge, one above it its bottom edge; a resized
// main display carries the displays right of and below it. An index outside
// the list returns the rects unchanged.
std::vector<platform::Rect> resizeInArrangement(std::vector<platform::Rect> rects, std::size_t index, double width,
                                                double height);

}  // namespace vistrel::DisplayArrangementGeometry
