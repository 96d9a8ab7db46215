/*
 * Turns the raw value of a drag into a shown value that sticks at targets, carrying the held
 * target and the accumulated lag from one step to the next.
 */
#include "Vistrel/displays/ArrangementAxisDetent.h"

#include <cmath>

namespace vistrel {

namespace {
constexpr double kEpsilon = 0.00001;
constexpr double kTargetMatch = 0.001;
}  // namespace

double ArrangementAxisDetent::step(const std::vector<double>& targets, double value, double threshold) {
    const double last = previous;
    previous = value;
    const double shown = value + offset;

    if (held) {
        const double h = *held;
        bool stillTarget = false;
        for (double t : targets) stillTarget = stillTarget || std::abs(t - h) <= kTargetMatch;
        if (!stillTarget) {
            held.reset();
            // Rebases the offset when the held target has vanished, so the shown value stays at h
            // without a jump.
            offset = h - value;
            return h;
        }
        // The release needs the pointer beyond the threshold, not at it.
        if (std::abs(shown - h) <= threshold) return h;
        // With target 100, threshold 5 and raw value 106, the offset becomes -5 and 101 is shown.
        offset += shown > h ? -threshold : threshold;
        held.reset();
        return value + offset;
    }

    const double before = last + offset;
    if (std::abs(shown - before) <= kEpsilon) return shown;
    const bool up = shown > before;
    std::optional<double> nearest;
    for (double t : targets) {
        const bool crossed = up ? (before - kEpsilon <= t && t <= shown) : (shown <= t && t <= before + kEpsilon);
        if (!crossed) continue;
        if (!nearest || std::abs(t - before) < std::abs(*nearest - before)) nearest = t;
    }
    if (!nearest) return shown;
    if (std::abs(shown - *nearest) <= threshold) {
        held = *nearest;
        return *nearest;
    }
    // A fast step also pays the lag: from 90 to 120 past target 100 with threshold 5 shows 115.
    offset += up ? -threshold : threshold;
    return value + offset;
}

}  // namespace vistrel
