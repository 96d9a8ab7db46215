#pragma once
// What the controls panel's refresh derives from the display list, the
// selected display and the stored capture CPU mode: whether the selected display is
// attached, whether colour filters may be edited, and where the simple
// "Colour shift" wheel stands for the adjustment's colour group shift.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/colour/ColourModel.h"
#include "Vistrel/foundation/DisplayRecords.h"

namespace vistrel {

struct PanelAvailability {
    bool attached = false;           // the selected display is in the list
    bool filtersAllowed = false;     // attached, and the CPU mode allows filters
    bool saturationAllowed = false;  // attached, and the CPU mode allows filters
    // Which of the five global sliders may move (saturation needs filters).
    std::array<bool, 5> globalSliders() const { return {attached, attached, saturationAllowed, attached, attached}; }
    // Alpha of a control that is enabled or not.
    static double alpha(bool enabled) { return enabled ? 1 : 0.35; }
};

PanelAvailability panelAvailability(const std::vector<DisplayInfo>& displays,
                                    const std::optional<std::string>& selectedDisplayKey, CaptureCPUMode mode);

// The simple colour shift wheel's position for the adjustment: the inverse
// of setting the group shift from that wheel.
ColourOffset colourShiftWheelPosition(const DisplayAdjustment& adjustment);

}  // namespace vistrel
