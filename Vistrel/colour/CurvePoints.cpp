/*
 * Supplies the identity curve, brings stored curves to twelve points and evaluates a curve between
 * its points. Resampling and evaluation both use straight segments between evenly spaced points.
 */
#include "Vistrel/colour/CurvePoints.h"

#include <algorithm>
#include <cmath>

namespace vistrel {

const std::vector<float>& defaultCurvePoints() {
    static const std::vector<float> points = [] {
        std::vector<float> p(12);
        for (int i = 0; i < 12; ++i) p[i] = static_cast<float>(i) / 11.0f;
        return p;
    }();
    return points;
}

std::vector<float> normalizedCurvePoints(const std::vector<float>& points) {
    // Returned as given, without clamping, so callers limit the values themselves.
    if (points.size() == 12) return points;
    if (points.size() != 9) return defaultCurvePoints();
    std::vector<float> out(12);
    for (int j = 0; j < 12; ++j) {
        float a = std::clamp(static_cast<float>(j) / 11.0f, 0.0f, 1.0f) * 8.0f;
        // Stopping at segment 7 keeps points[i + 1] valid at the right end. For j = 4, a is about
        // 2.91, so the result lies 91% of the way from point 2 to point 3.
        int i = std::clamp(static_cast<int>(std::floor(a)), 0, 7);
        float v = points[i] + (a - static_cast<float>(i)) * (points[i + 1] - points[i]);
        out[j] = std::clamp(v, 0.0f, 1.0f);
    }
    return out;
}

float interpolateCurve(const std::vector<float>& points, float x) {
    std::size_t n = points.size();
    float y;
    if (n > 1) {
        float a = std::clamp(x, 0.0f, 1.0f) * static_cast<float>(n - 1);
        // clamp lets NaN through, and converting NaN to int is undefined, so it is replaced first.
        if (std::isnan(a)) a = 0;
        int i = std::clamp(static_cast<int>(std::floor(a)), 0, static_cast<int>(n) - 2);
        y = points[i] + (a - static_cast<float>(i)) * (points[i + 1] - points[i]);
    } else {
        // Fewer than two points form no segment, so the curve acts as the identity.
        y = x;
    }
    if (std::isnan(y)) return 0;
    return std::clamp(y, 0.0f, 1.0f);
}

}  // namespace vistrel
