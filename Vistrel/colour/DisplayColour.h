#pragma once
// A display with the adjustment it shows. One pass of the settings builds the
// list once (reduced for the CPU mode) and hands the same list to the overlay
// sessions and the gamma route, so both grade from one reading.
#include <vector>

#include "Vistrel/colour/ColourModel.h"
#include "Vistrel/foundation/DisplayRecords.h"

namespace vistrel {

struct DisplayColour {
    DisplayInfo display;
    DisplayAdjustment adjustment;
    bool operator==(const DisplayColour&) const = default;
};

// Each display in list order with its effective adjustment of `settings`.
std::vector<DisplayColour> displayColours(const std::vector<DisplayInfo>& displays, const BoostSettings& settings);

}  // namespace vistrel
