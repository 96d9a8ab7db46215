/*
 * Turns a request's optional frame into a whole-number position, or none when its size or
 * coordinates do not qualify.
 */
#include "resolution-worker/SessionRequest.h"

#include <cmath>


namespace brannock {

std::optional<std::pair<double, double>> resumePosition(const SessionRequest& request) {
    if (!request.resumeFrame) return std::nullopt;
    const platform::Rect& f = *request.resumeFrame;
    if (f.width() != request.width || f.height() != request.height) return std::nullopt;
    const double x = f.minX(), y = f.minY();
    // Tested before rounding: 99999.6 passes and comes back as 100000.
    if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) >= 100000 || std::fabs(y) >= 100000) return std::nullopt;
    return std::make_pair(roundHalfAway(x), roundHalfAway(y));
}

}  // namespace brannock
