#pragma once
// A screen's safe area: the points at its top that a camera housing covers
// (the safe area's top inset), 0 for most screens. Any thread.
#include "platform/display/DisplayTypes.h"

namespace platform {

class SafeAreaInsets {
public:
    virtual ~SafeAreaInsets() = default;
    // The top inset of the screen of `display` in points; 0 for a display
    // without a screen or without a housing.
    virtual double topInset(DisplayID display) = 0;
};

}  // namespace platform
