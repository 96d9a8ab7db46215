/*
 * Computes a fade's state purely from the time asked for, with two stages run one after the other,
 * so nothing has to be advanced between calls.
 */
#include "Vistrel/capture/FilterTransition.h"

#include <algorithm>

namespace vistrel {
namespace {

double progress(platform::Seconds elapsed, platform::Seconds duration) {
    // Avoids dividing by zero; a stage without duration is complete at once, even if it is the
    // second one.
    if (duration <= platform::Seconds(0)) return 1;
    return std::clamp(elapsed / duration, 0.0, 1.0);
}

double smooth(double p) { return p * p * (3 - 2 * p); }

// Complete stages land exactly on their end, whatever `from` was.
double towardsOne(double from, double p) { return p >= 1 ? 1 : from + (1 - from) * smooth(p); }
double towardsZero(double from, double p) { return p >= 1 ? 0 : from * (1 - smooth(p)); }

}  // namespace

FilterBlend FilterTransition::blend(platform::Uptime time) const {
    const platform::Seconds t = std::max(platform::Seconds(0), time - startedAt);
    if (visible) {
        // With 0.2 s of curvature and 0.4 s of colour from zero, t = 0.4 gives curvature 1 and
        // colour smooth(0.5) = 0.5. Before 0.2 s the colour's progress clamps to 0 and it holds
        // its `from` value.
        return {towardsOne(from.colour, progress(t - curvatureDuration, colourDuration)),
                towardsOne(from.curvature, progress(t, curvatureDuration))};
    }
    return {towardsZero(from.colour, progress(t, colourDuration)),
            towardsZero(from.curvature, progress(t - colourDuration, curvatureDuration))};
}

}  // namespace vistrel
