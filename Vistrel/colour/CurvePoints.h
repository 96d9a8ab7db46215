#pragma once
// The brightness-mapping curve helpers used by every consumer of a curve.
#include <vector>

namespace vistrel {

// Twelve points i/11, the identity; created once.
const std::vector<float>& defaultCurvePoints();
// Twelve points kept, nine resampled to twelve, any other count the default curve.
std::vector<float> normalizedCurvePoints(const std::vector<float>& points);
// Piecewise-linear value of evenly spaced points at x (clamped to 0...1), result in 0...1.
float interpolateCurve(const std::vector<float>& points, float x);

}  // namespace vistrel
