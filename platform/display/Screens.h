#pragma once
// The application framework's screen list.
//
// One screen per display that draws: a mirror set is one screen (its
// source), so a display that mirrors another is not a screen of its own. The
// first screen carries the menu bar (the main display). Frames use the
// framework's convention: points, origin at the bottom-left corner of the
// first screen, y growing upwards; convert with flippedFrame() when global
// display coordinates (y down) are needed.
#include <optional>
#include <string>
#include <vector>

#include "platform/display/DisplayTypes.h"

namespace platform {

// Posted on the System's NotificationCenter (main thread) after the screen
// list or any screen's frame, visible frame or scale changed.
inline constexpr const char* kScreenParametersChangedNotification =
    "NSApplicationDidChangeScreenParametersNotification";

struct ScreenInfo {
    DisplayID displayID = kNoDisplay;  // the "NSScreenNumber" of its device description
    Rect frame;                        // bottom-left origin, y up
    Rect visibleFrame;                 // frame without menu bar and Dock
    double backingScaleFactor = 1;     // pixels per point of the mode it shows
    std::string localizedName;
};

class Screens {
public:
    virtual ~Screens() = default;
    // The screens in order; the first carries the menu bar.
    virtual std::vector<ScreenInfo> screens() = 0;
    // The screen whose displayID equals `display`.
    std::optional<ScreenInfo> screen(DisplayID display);
};

// A frame of the framework's convention in global display coordinates (top-left
// origin of the first screen, y down), given the first screen's frame; the
// conversion is its own inverse.
Rect flippedFrame(const Rect& frame, const Rect& firstScreenFrame);

}  // namespace platform
