#pragma once
// The work a restoration still has to do: what the time estimate is made of.
#include <map>
#include <string>

#include "Vistrel/restoration/RestorationStage.h"

namespace vistrel {

struct StartupWorkload {
    struct Resolution {
        bool native = false;  // produced natively, without a virtual display
        double units = 1;     // the amount of resolution work for the display
        bool operator==(const Resolution&) const = default;
    };

    std::map<std::string, Resolution> resolutions;  // display key -> saved size still to apply
    int displayCount = 0;
    int filterCount = 0;  // displays whose colour or retro filter must come back
    bool wallpaper = false;
    bool layout = false;
    bool refreshCap = false;

    // The work units of one stage (resolution work is counted per display).
    double units(RestorationStage stage) const;
    // "displays=<n> virtual=<n> native=<n> filters=<n> wallpaper=<flag> cap=<flag>".
    std::string description() const;

    bool operator==(const StartupWorkload&) const = default;
};

}  // namespace vistrel
