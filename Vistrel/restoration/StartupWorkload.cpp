/*
 * Estimates restoration work in abstract units per stage and sums up the same counts and flags as
 * one line of text.
 */
#include "Vistrel/restoration/StartupWorkload.h"

#include <algorithm>

namespace vistrel {

double StartupWorkload::units(RestorationStage stage) const {
    // A count below one is taken as one display, so discovery costs at least 2.7 units. Two
    // displays cost 0.7 x 2 + 2 = 3.4, or 8.4 with a refresh cap.
    const double n = std::max(displayCount, 1);
    switch (stage) {
    case RestorationStage::discovery: return 0.7 * n + 2 + (refreshCap ? 5 : 0);
    // Zero because each entry in resolutions carries its own units.
    case RestorationStage::resolution: return 0;
    case RestorationStage::layout: return layout ? 3 : 0;
    case RestorationStage::wallpaper: return wallpaper ? 3 : 0;
    case RestorationStage::filter: return 3.0 * filterCount;
    case RestorationStage::settling: return 4;
    }
    return 0;
}

std::string StartupWorkload::description() const {
    int native = 0;
    for (const auto& [key, resolution] : resolutions) native += resolution.native ? 1 : 0;
    const int virtualCount = static_cast<int>(resolutions.size()) - native;
    const auto flag = [](bool value) { return value ? "true" : "false"; };
    return "displays=" + std::to_string(displayCount) + " virtual=" + std::to_string(virtualCount) +
           " native=" + std::to_string(native) + " filters=" + std::to_string(filterCount) +
           " wallpaper=" + flag(wallpaper) + " cap=" + flag(refreshCap);
}

}  // namespace vistrel
