/*
 * Looks up screens by display and flips frames between the y-up and y-down conventions.
 */
#include "platform/display/Screens.h"

namespace platform {

std::optional<ScreenInfo> Screens::screen(DisplayID display) {
    for (auto& s : screens()) {
        if (s.displayID == display) return s;
    }
    return std::nullopt;
}

Rect flippedFrame(const Rect& frame, const Rect& firstScreenFrame) {
    // With a first screen 900 high at y 0, a frame at y 700 and 100 high moves to 900 - 800 = 100.
    return Rect(frame.minX(), firstScreenFrame.maxY() - frame.maxY(), frame.width(), frame.height());
}

}  // namespace platform
