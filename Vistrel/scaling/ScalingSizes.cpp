/*
 * Works out the sizes a display can be scaled to, converts between slider positions and percents,
 * and finds sizes that line a display up with its neighbours. A base size goes down one of two
 * paths: sides with a small common divisor are scaled by width with a rounded height, the others
 * by whole multiples of the reduced aspect ratio. percentStepSize makes one size by those rules,
 * scalePercentSteps collects them into a list, and alignmentPlans takes such a list as its
 * candidates. No state is kept between calls.
 */
#include "Vistrel/scaling/ScalingSizes.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>

#include "Vistrel/foundation/DisplayArrangementGeometry.h"
#include "Vistrel/foundation/Orderings.h"

namespace vistrel {

namespace {

// The lower bound keeps gcd and the divisions away from zero; the upper one keeps products of two
// sides far inside 64 bits.
bool sideInRange(std::int64_t side) { return side >= 1 && side <= kMaxSizeSide; }

bool limitsUsable(const ChipLimits& l) { return l.maxWidth >= 1 && l.maxHeight >= 1 && l.maxPixels >= 1; }

// Rounds up for a >= 0 and b >= 1: 240 over 9 gives 248 / 9 = 27.
std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

}  // namespace

std::int64_t roundHalfAway(double value) { return static_cast<std::int64_t>(std::round(value)); }

std::optional<std::pair<std::int64_t, std::int64_t>> scaledSizeRange(std::int64_t W, std::int64_t H,
                                                                     const ChipLimits& l) {
    if (!sideInRange(W) || !sideInRange(H) || !limitsUsable(l)) return std::nullopt;
    std::int64_t g = std::gcd(W, H), u = W / g, v = H / g;
    // For 1920 x 1080, g is 120 and the ratio 16 x 9, so kMin is max(60, 20, 27) = 60, or 960 x
    // 540. With ample chip limits kMax is 2 * g = 240, or 3840 x 2160.
    std::int64_t kMin = std::max({ceilDiv(g, 2), ceilDiv(320, u), ceilDiv(240, v)});
    auto byPixels = static_cast<std::int64_t>(std::sqrt(static_cast<double>(l.maxPixels) / static_cast<double>(u * v)));
    std::int64_t kMax = std::min({l.maxWidth / u, 2 * g, l.maxHeight / v, byPixels});
    // A range holding a single size counts as none, since it leaves nothing to choose.
    if (kMin >= kMax) return std::nullopt;
    return std::pair{kMin, kMax};
}

std::optional<std::pair<std::int64_t, std::int64_t>> scaledWidthRange(std::int64_t W, std::int64_t H,
                                                                      const ChipLimits& l) {
    // Above a divisor of 9 the exact multiples of scaledSizeRange are used instead. 1366 x 768
    // shares only 2, which would leave at most four multiples, so it is scaled by width.
    if (!sideInRange(W) || !sideInRange(H) || std::gcd(W, H) > 9 || !limitsUsable(l)) return std::nullopt;
    double r = static_cast<double>(H) / static_cast<double>(W);
    std::int64_t minWidth = std::max({std::int64_t{320}, ceilDiv(W, 2), static_cast<std::int64_t>(std::ceil(240.0 / r))});
    std::int64_t maxWidth = std::min({l.maxWidth, 2 * W, static_cast<std::int64_t>(static_cast<double>(l.maxHeight) / r),
                                      static_cast<std::int64_t>(std::sqrt(static_cast<double>(l.maxPixels) / r))});
    if (maxWidth < minWidth) return std::nullopt;
    // The bounds above use the exact ratio, but the rounded height can still break a limit. For
    // 1366 x 768 and 1,051,000 pixels the square root gives width 1367, whose height rounds up to
    // 769, making 1,051,223 pixels; one step down, 1366 x 768 fits.
    for (;;) {
        std::int64_t h = roundHalfAway(r * static_cast<double>(maxWidth));
        if (h <= l.maxHeight && maxWidth * h <= l.maxPixels) break;
        if (maxWidth <= minWidth) return std::nullopt;
        --maxWidth;
    }
    if (minWidth >= maxWidth) return std::nullopt;
    return std::pair{minWidth, maxWidth};
}

std::optional<ScalingPlan> percentStepSize(double percent, std::int64_t W, std::int64_t H, const ChipLimits& l) {
    double p = percent < 50 ? 50 : std::min(percent, 200.0);
    if (auto widths = scaledWidthRange(W, H, l)) {
        // 125 % of 1366 is 1707.5, which becomes 1708, and the height follows from that rounded
        // width: 960.28 becomes 960.
        std::int64_t w = roundHalfAway(p * static_cast<double>(W) / 100.0);
        if (w < widths->first || w > widths->second) return std::nullopt;
        return ScalingPlan{w, roundHalfAway(static_cast<double>(H) * static_cast<double>(w) / static_cast<double>(W))};
    }
    // Reached when the divisor is above 9, and also when a small divisor left no width range; both
    // then try whole multiples.
    if (!sideInRange(W) || !sideInRange(H)) return std::nullopt;
    auto multiples = scaledSizeRange(W, H, l);
    if (!multiples) return std::nullopt;
    std::int64_t g = std::gcd(W, H);
    // Rounding the multiple instead of the width keeps the aspect ratio exact: 101 % of 1920 x
    // 1080 gives 121.2, so 121 and 1936 x 1089.
    std::int64_t M = roundHalfAway(p * static_cast<double>(g) / 100.0);
    if (M < multiples->first || M > multiples->second) return std::nullopt;
    return ScalingPlan{W / g * M, H / g * M};
}

std::vector<ScalingPlan> scalePercentSteps(std::int64_t W, std::int64_t H, const ChipLimits& l) {
    double low = 0, high = 0;
    if (auto widths = scaledWidthRange(W, H, l)) {
        low = static_cast<double>(widths->first) * 100.0 / static_cast<double>(W);
        high = static_cast<double>(widths->second) * 100.0 / static_cast<double>(W);
    } else {
        if (!sideInRange(W) || !sideInRange(H)) return {};
        auto multiples = scaledSizeRange(W, H, l);
        if (!multiples) return {};
        double g = static_cast<double>(std::gcd(W, H));
        low = static_cast<double>(multiples->first) * 100.0 / g;
        high = static_cast<double>(multiples->second) * 100.0 / g;
    }
    std::map<std::int64_t, ScalingPlan> table;
    auto first = static_cast<std::int64_t>(std::ceil(low)), last = static_cast<std::int64_t>(std::floor(high));
    for (std::int64_t i = first; i <= last; ++i) {
        auto size = percentStepSize(static_cast<double>(i), W, H, l);
        if (!size) continue;
        double P = static_cast<double>(size->width) * 100.0 / static_cast<double>(W);
        // Keyed by the percent the size really has, not the one asked for. For 1280 x 720, both 52
        // % and 53 % round to multiple 42, or 672 x 378, which is 52.5 % and shares key 53, so it
        // is listed once.
        std::int64_t key = roundHalfAway(P);
        auto it = table.find(key);
        if (it != table.end()) {
            double existing = static_cast<double>(it->second.width) * 100.0 / static_cast<double>(W);
            // The size closer to the whole percent stays; a tie keeps the one already stored.
            if (std::fabs(existing - static_cast<double>(key)) <= std::fabs(P - static_cast<double>(key))) continue;
        }
        table[key] = *size;
    }
    std::vector<ScalingPlan> plans;
    for (const auto& [key, plan] : table) plans.push_back(plan);
    scalingPlanStableSort(plans);
    return plans;
}

// When 100 lies in the range, each side of the dead zone has its own scale. With 50 to 200,
// position 0.53 is halfway up and gives 150, while -0.53 gives 75. Otherwise the scale is one
// straight line, and a position below -1 gives low.
double sliderValueToPercent(double v, double low, double high) {
    if (low <= 100 && 100 <= high) {
        double d = std::min(std::fabs(v), 1.0);
        if (d <= 0.06) return 100;
        double a = std::copysign((d - 0.06) / 0.94, v);
        return a < 0 ? 100 + a * (100 - low) : 100 + a * (high - 100);
    }
    double t = v >= -1 ? (std::min(v, 1.0) + 1) / 2 : 0;
    return low + (high - low) * t;
}

double percentToSliderValue(double x, double low, double high) {
    if (low <= 100 && 100 <= high) {
        // The floor avoids dividing by zero when 100 is itself an end of the range.
        double s = std::max(x < 100 ? 100 - low : high - 100, 0.001);
        double a = (x - 100) / s;
        if (a == 0) return 0;
        // Starts at the dead zone's edge, so converting back returns the same percent: with 50 to
        // 200, 101 gives 0.0694 and not a position that would read as 100.
        return std::copysign(0.06 + 0.94 * std::min(std::fabs(a), 1.0), a);
    }
    if (high <= low) return 0;  // no span to divide by: never NaN
    return std::clamp((x - low) * 2 / (high - low) - 1, -1.0, 1.0);
}

namespace {

struct AlignmentTarget {
    double width = 0;
    std::size_t other = 0;
    bool vertical = false;  // the y axis
    bool displayHigh = false;
    bool otherHigh = false;
};

double edgeOf(const platform::Rect& r, bool vertical, bool high) {
    if (vertical) return high ? r.maxY() : r.minY();
    return high ? r.maxX() : r.minX();
}

// Whether `size` lines the target's edges up without covering another display.
bool alignsAt(const std::vector<platform::Rect>& rects, std::size_t index, const AlignmentTarget& t, ScalingPlan size) {
    auto resized = DisplayArrangementGeometry::resizeInArrangement(rects, index, static_cast<double>(size.width),
                                                                   static_cast<double>(size.height));
    const platform::Rect& me = resized[index];
    const platform::Rect& other = resized[t.other];
    // Half a point of tolerance absorbs the rounding of sizes to whole points.
    if (std::fabs(edgeOf(me, t.vertical, t.displayHigh) - edgeOf(other, t.vertical, t.otherHigh)) > 0.5) return false;
    const double shared = t.vertical ? std::min(me.maxX(), other.maxX()) - std::max(me.minX(), other.minX())
                                     : std::min(me.maxY(), other.maxY()) - std::max(me.minY(), other.minY());
    // Zero is accepted, so displays that meet only at a corner still count as aligned.
    if (!(shared >= 0)) return false;
    for (std::size_t i = 0; i < resized.size(); ++i) {
        if (i == index) continue;
        const platform::Rect& s = resized[i];
        const double w = std::min(me.maxX(), s.maxX()) - std::max(me.minX(), s.minX());
        const double h = std::min(me.maxY(), s.maxY()) - std::max(me.minY(), s.minY());
        if (w > 0.5 && h > 0.5) return false;
    }
    return true;
}

}  // namespace

std::vector<ScalingPlan> alignmentPlans(const std::vector<platform::Rect>& rects, std::size_t index, ScalingPlan base,
                                        const std::vector<ScalingPlan>& candidates, bool nativeSizesOnly,
                                        const ChipLimits& limits) {
    std::vector<ScalingPlan> plans;
    // front() and back() below need a candidate, and the aspect ratio needs a positive base.
    if (index >= rects.size() || candidates.empty() || base.width <= 0 || base.height <= 0) return plans;
    const double bw = static_cast<double>(base.width), bh = static_cast<double>(base.height);
    const double aspect = bh / bw;
    const ScalingPlan smallest = candidates.front(), largest = candidates.back();

    // Two trial resizes, at the current width and 100 points wider, show how fast each pair of
    // edges closes in.
    const double W = rects[index].width();
    auto r0 = DisplayArrangementGeometry::resizeInArrangement(rects, index, W, static_cast<double>(roundHalfAway(aspect * W)));
    auto r1 = DisplayArrangementGeometry::resizeInArrangement(rects, index, W + 100,
                                                              static_cast<double>(roundHalfAway(aspect * (W + 100))));
    std::vector<AlignmentTarget> targets;
    for (std::size_t m = 0; m < rects.size(); ++m) {
        if (m == index) continue;
        for (bool vertical : {false, true})
            for (bool displayHigh : {false, true})
                for (bool otherHigh : {false, true}) {
                    const double d0 = edgeOf(r0[index], vertical, displayHigh) - edgeOf(r0[m], vertical, otherHigh);
                    const double d1 = edgeOf(r1[index], vertical, displayHigh) - edgeOf(r1[m], vertical, otherHigh);
                    const double slope = (d1 - d0) / 100;
                    if (!(std::fabs(slope) > 0.0001)) continue;
                    // Extends the line through both trials to a gap of zero: from W = 1500, gaps
                    // of -30 and 20 give slope 0.5 and width 1560. Pairs whose gap hardly changes
                    // were skipped, as no width would close it. Rounded trial heights make this an
                    // estimate, so alignsAt checks each size again.
                    const double width = W - d0 / slope;
                    if (std::isfinite(width) && width > 0) targets.push_back({width, m, vertical, displayHigh, otherHigh});
                }
    }

    auto add = [&plans](ScalingPlan size) {
        if (std::find(plans.begin(), plans.end(), size) == plans.end()) plans.push_back(size);
    };
    auto withinCandidates = [&](ScalingPlan size, std::int64_t minHeight) {
        return size.width >= smallest.width && size.width <= largest.width && size.height >= minHeight;
    };
    for (const AlignmentTarget& target : targets) {
        if (nativeSizesOnly) {
            for (const ScalingPlan& size : candidates)
                if (alignsAt(rects, index, target, size)) add(size);
            continue;
        }
        bool found = false;
        // Tries percents for widths up to 2 points either side of the estimate. Several may give
        // one size: around 2304 on a 1920 x 1080 base all five give 2304 x 1296, and add keeps
        // one.
        for (int offset = -2; offset <= 2; ++offset) {
            const double percent = std::clamp((target.width + offset) * 100 / bw, 50.0, 200.0);
            auto size = percentStepSize(percent, base.width, base.height, limits);
            if (size && withinCandidates(*size, 525) && alignsAt(rects, index, target, *size)) {
                add(*size);
                found = true;
            }
        }
        if (found) continue;
        const std::int64_t wc = roundHalfAway(target.width);
        const std::int64_t hc = roundHalfAway(bh * static_cast<double>(wc) / bw);
        // No percent step fitted, so try whole-point sizes, nearest first, and stop at the first
        // that aligns. The height-led tries reach sizes the width-led ones miss: near 2001 wide on
        // a 1920 x 1080 base, height 1128 gives width 2005, beyond 2003.
        std::vector<ScalingPlan> tries;
        for (int t : {0, -1, 1, -2, 2})
            tries.push_back({wc + t, roundHalfAway(bh * static_cast<double>(wc + t) / bw)});
        for (int t : {0, -1, 1, -2, 2})
            tries.push_back({roundHalfAway(bw * static_cast<double>(hc + t) / bh), hc + t});
        for (const ScalingPlan& size : tries)
            if (withinCandidates(size, 525) && size.height <= largest.height && alignsAt(rects, index, target, size)) {
                add(size);
                break;
            }
    }
    return plans;
}

}  // namespace vistrel
