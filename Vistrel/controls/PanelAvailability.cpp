/*
 * Works out which panel controls may be used and where the colour wheel's marker stands, as plain
 * functions of their arguments. Filters and saturation need both an attached selected display and
 * a capture mode of normal or medium.
 */
#include "Vistrel/controls/PanelAvailability.h"

#include <algorithm>
#include <cmath>

#include "Vistrel/colour/ColourMaths.h"

namespace vistrel {

PanelAvailability panelAvailability(const std::vector<DisplayInfo>& displays,
                                    const std::optional<std::string>& selectedDisplayKey, CaptureCPUMode mode) {
    PanelAvailability a;
    a.attached = selectedDisplayKey && std::any_of(displays.begin(), displays.end(),
                                                   [&](const DisplayInfo& d) { return d.key == *selectedDisplayKey; });
    const bool cpuAllows = mode == CaptureCPUMode::normal || mode == CaptureCPUMode::medium;
    a.filtersAllowed = a.attached && cpuAllows;
    a.saturationAllowed = a.attached && cpuAllows;
    return a;
}

ColourOffset colourShiftWheelPosition(const DisplayAdjustment& adjustment) {
    const double u = adjustment.colourGroupShift.x, v = adjustment.colourGroupShift.y;
    const ColourCoordinate tone = adjustment.combinedToneOffset();
    const double r = std::hypot(u, v);
    double su = 0, sv = 0;
    if (r > 0) {
        // Shrinks the shift's length but keeps its direction; r > 0 guards the division. For u =
        // 1, v = 0, k is atanh(0.7616 * 0.25) = 0.193 and su is 0.048, so without a tone offset x
        // becomes (3 + 0.048) * 4 / 13 = 0.938.
        const double k = std::atanh(std::tanh(r) * 0.25) / r;
        su = finite(0.25 * u * k);
        sv = finite(0.25 * v * k);
    }
    const double x = finite((finite(tone.x) + finite(3 * u) + su) * 4 / 13);
    const double y = finite((finite(tone.y) + finite(3 * v) + sv) * 4 / 13);
    return wheelPosition(ColourCoordinate{x, y});
}

}  // namespace vistrel
