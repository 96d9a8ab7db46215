#pragma once
// The window keeper's platform over the System's services: the window
// server's list, the Accessibility interface and the event monitors. What
// the shell decides (whether the program is trusted for Accessibility, and
// the visible frames by display key) comes in as functions.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Vistrel/scaling/ResolutionWindowKeeper.h"

namespace platform {
class System;
}

namespace vistrel {

// Needs WindowServer, AccessibilityWindows, EventMonitors and Screens in
// `system` (a missing one ends the process, as System::get does).
WindowKeeperPlatform systemWindowKeeperPlatform(
    platform::System& system, std::function<bool()> trusted,
    std::function<std::vector<std::pair<std::string, platform::Rect>>()> visibleFrames);

}  // namespace vistrel
