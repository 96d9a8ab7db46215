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
#include "platform/display/DisplayTypes.h"

namespace vistrel {

// The longest side a size may have, in points or pixels.
inline constexpr std::int64_t kMaxSizeSide = 32768;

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

// The sizes at which the display at `index` of `rects` (its arrangement,
// global points) lines one of its edges up with an edge of another display,
// touching or overlapping it along the other axis and overlapping no display
// by more than half a point. `candidates` are the sizes the display may take,
// ascending by width (its native HiDPI sizes when `nativeSizesOnly`, which
// are then the only sizes tried; otherwise its percent steps, near which
// whole-point sizes are tried too). In the order found, without repeats.
std::vector<ScalingPlan> alignmentPlans(const std::vector<platform::Rect>& rects, std::size_t index, ScalingPlan base,
                                        const std::vector<ScalingPlan>& candidates, bool nativeSizesOnly,
                                        const ChipLimits& limits);

}  // namespace vistrel
