#pragma once
// The snapping state of one axis of a drag: the shown value stops at a
// target for `threshold` units and afterwards lags the raw value by the
// threshold for every target it has passed, until the drag ends. Shared by the
// resolution slider and the arrangement map's drags. Plain value.
#include <optional>
#include <vector>

namespace vistrel {

struct ArrangementAxisDetent {
    double previous = 0;          // the last raw value
    double offset = 0;            // added to the raw value to get the shown value
    std::optional<double> held;   // the target the value is held at

    explicit ArrangementAxisDetent(double value = 0) : previous(value) {}

    // One step with the raw `value`: the value to show. Crossing targets
    // moving away from the shown value, the one nearest to where it was holds
    // it; a held value is released only once the raw value is more than
    // `threshold` away from the target.
    double step(const std::vector<double>& targets, double value, double threshold);
};

}  // namespace vistrel
