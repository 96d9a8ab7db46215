#pragma once
// Which sizes a display is offered: whole-percent steps of its base size that
// keep its aspect ratio, within the chip's limits; and the resolution slider's
// mapping between its position (-1...1) and a percent, with a dead zone at 100 %.
// Pure functions; any thread.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "Vistrel/foundation/DisplayRecords.h"

namespace vistrel {

// Halves away from zero.
std::int64_t roundHalfAway(double value);

struct ChipLimits {
    std::int64_t maxWidth = 0;
    std::int64_t maxHeight = 0;
    std::int64_t maxPixels = 0;
};

// Whole multiples (kMin, kMax) of the reduced aspect ratio (u, v) of W x H.
std::optional<std::pair<std::int64_t, std::int64_t>> scaledSizeRange(std::int64_t width, std::int64_t height,
                                                                     const ChipLimits& limits);
// Widths (min, max) for displays whose sides share a divisor of at most 9.
std::optional<std::pair<std::int64_t, std::int64_t>> scaledWidthRange(std::int64_t width, std::int64_t height,
                                                                      const ChipLimits& limits);
// The size that the step for percent p gives (p clamped to 50...200), or none
// when it falls outside the ranges above.
std::optional<ScalingPlan> percentStepSize(double percent, std::int64_t width, std::int64_t height,
                                           const ChipLimits& limits);
// One size per whole percent between the ranges' bounds, ascending by width.
std::vector<ScalingPlan> scalePercentSteps(std::int64_t width, std::int64_t height, const ChipLimits& limits);

// Slider position to percent; low and high are the lowest and highest offered
// percent.
double sliderValueToPercent(double value, double low, double high);
// Percent to slider position, -1...1; 0 for a range with high <= low.
double percentToSliderValue(double percent, double low, double high);

}  // namespace vistrel
