#pragma once
// Constants and log formatting shared by the capture session's files.
#include <optional>
#include <string>

#include "platform/core/Duration.h"
#include "platform/display/DisplayTypes.h"

namespace vistrel {

namespace capture_support {

inline constexpr const char* kPausesFiltersForDockAndMissionControlKey = "pausesFiltersForDockAndMissionControl";
inline constexpr int kOverlayLevel = 1000;
inline constexpr platform::Seconds kWatchdogInterval{0.25};

// Log forms: a number as its shortest decimal text with ".0" for whole
// numbers (60.0, 0.25); a size "(w, h)"; a rectangle "(x, y, w, h)".
std::string describe(double value);
std::string describe(const platform::Size& size);
std::string describe(const platform::Rect& rect);

}  // namespace capture_support
}  // namespace vistrel
