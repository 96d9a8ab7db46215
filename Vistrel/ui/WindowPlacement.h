#pragma once
// Placing a window near a point without leaving the screens.
#include <vector>

#include "platform/display/DisplayTypes.h"

namespace vistrel {

// The origin of a window of `size` centred on `centre`, clamped into the
// rectangle nearest the centre (ties keep the earlier one); a window larger
// than that rectangle aligns with its minimum edge. An empty list leaves the
// centred origin unchanged.
platform::Point clampedWindowOrigin(platform::Size size, platform::Point centre,
                                    const std::vector<platform::Rect>& screens);

}  // namespace vistrel
