/*
 * Pairs each display with a copy of its adjustment, so later changes to the settings do not reach
 * a finished list.
 */
#include "Vistrel/colour/DisplayColour.h"

namespace vistrel {

std::vector<DisplayColour> displayColours(const std::vector<DisplayInfo>& displays, const BoostSettings& settings) {
    std::vector<DisplayColour> colours;
    colours.reserve(displays.size());
    for (const DisplayInfo& display : displays) colours.push_back({display, settings.adjustmentForDisplayKey(display.key)});
    return colours;
}

}  // namespace vistrel
