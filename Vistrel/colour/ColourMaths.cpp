/*
 * Converts between hues, points of the unit disc and an unbounded plane, and derives colour
 * vectors from disc points and white-balance sliders. One knot table serves both directions of the
 * hue warp, so a hue placed on the wheel reads back as the same hue. Offsets can be added freely
 * in the plane and then mapped back, which keeps the sum inside the disc.
 */
#include "Vistrel/colour/ColourMaths.h"

#include <algorithm>
#include <cmath>

namespace vistrel {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Hues at the borders of six equal 60-degree sectors, covering one turn from 1/6 to 7/6. The
// entries must keep rising because the warp divides by their differences.
constexpr std::array<double, 7> kKnots = {1.0 / 6, 1.0 / 3, 2.0 / 3, 5.0 / 6, 1.0, 13.0 / 12, 7.0 / 6};

// The result keeps the sign of v, so callers add a whole turn first to make small negative angles
// positive.
double fractionalPart(double v) { return v - std::trunc(v); }

ColourOffset limitToDisc(double x, double y) {
    double length = std::sqrt(x * x + y * y);
    double divisor = std::max(finite(length), 1.0);
    return {finite(x / divisor), finite(y / divisor)};
}

}  // namespace

double finite(double v) { return std::isfinite(v) ? v : 0.0; }

ColourOffset wheelPosition(double hue, double radius) {
    double u = fractionalPart(hue + 1.0);
    // Moves u into the range of the knots. Hue 0 becomes 1.0, the upper end of sector 3, and lands
    // at 4/6 of a turn, 240 degrees measured from the positive y axis.
    if (u < 1.0 / 6) u += 1.0;
    int k = 5;
    for (int i = 0; i < 6; ++i) {
        if (u <= kKnots[i + 1]) {
            k = i;
            break;
        }
    }
    double a = 2 * kPi * (k + (u - kKnots[k]) / (kKnots[k + 1] - kKnots[k])) / 6;
    return limitToDisc(finite(radius * std::sin(a)), finite(radius * std::cos(a)));
}

double wheelHue(double x, double y) {
    double t = fractionalPart(std::atan2(x, y) / (2 * kPi) + 1.0);
    double s = 6 * t;
    int k = std::min(static_cast<int>(std::floor(s)), 5);
    // With k held to 0...5, kKnots[k + 1] stays within the table.
    k = std::max(k, 0);
    return fractionalPart(kKnots[k] + (s - k) * (kKnots[k + 1] - kKnots[k]));
}

std::array<double, 3> hsbToRGB(double hue, double saturation, double brightness) {
    double h = hue - std::floor(hue);
    double s = std::clamp(finite(saturation), 0.0, 1.0);
    double v = std::clamp(finite(brightness), 0.0, 1.0);
    double h6 = finite(h) * 6;
    // A tiny negative hue such as -1e-20 rounds to h = 1 and h6 = 6; the remainder brings it back
    // to sector 0.
    int i = static_cast<int>(std::floor(h6)) % 6;
    double f = h6 - std::floor(h6);
    double p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
    switch (i) {
        case 0: return {v, t, p};
        case 1: return {q, v, p};
        case 2: return {p, v, t};
        case 3: return {p, q, v};
        case 4: return {t, p, v};
        default: return {v, p, q};
    }
}

double rgbHue(double r, double g, double b) {
    double mx = std::max({r, g, b}), mn = std::min({r, g, b});
    double d = mx - mn;
    // Greys have no hue and would divide by zero; the negated test also catches a NaN difference.
    if (!(d > 0)) return 0;
    double h;
    if (mx == r) h = (g - b) / d;
    else if (mx == g) h = 2 + (b - r) / d;
    else h = 4 + (r - g) / d;
    h /= 6;
    if (h < 0) h += 1;
    return finite(h);
}

std::array<double, 3> wheelRGB(double x, double y) {
    double radius = std::sqrt(x * x + y * y);
    return hsbToRGB(wheelHue(x, y), finite(radius), 1.0);
}

ColourCoordinate wheelOffset(ColourOffset position) {
    double c = std::sqrt(position.x * position.x + position.y * position.y);
    if (c == 0 || !std::isfinite(c)) return {};
    // The cap keeps atanh finite on the rim, where the length stops near 14.16. Radius 0.5 gives
    // atanh(0.25), about 0.255, and sqrt(tanh(0.255)) leads back to 0.5.
    double length = std::atanh(std::min(c * c, 0.999999999999));
    return {finite(position.x / c * length), finite(position.y / c * length)};
}

ColourOffset wheelPosition(ColourCoordinate offset) {
    double r = std::sqrt(offset.x * offset.x + offset.y * offset.y);
    if (!(r > 1e-14) || !std::isfinite(r)) return {};
    double length = std::sqrt(std::tanh(r));
    return limitToDisc(finite(offset.x / r * length), finite(offset.y / r * length));
}

ColourOffset wheelValue(ColourOffset pointer) {
    double c = std::sqrt(pointer.x * pointer.x + pointer.y * pointer.y);
    if (!(c > 0.1) || !std::isfinite(c)) return {};
    // Stretches 0.1...1 onto 0...1, so the value grows from 0 at the dead zone's edge without a
    // jump: pointer radius 0.55 gives 0.5.
    double length = (std::min(c, 1.0) - 0.1) / 0.9;
    return limitToDisc(finite(pointer.x / c * length), finite(pointer.y / c * length));
}

ColourOffset wheelHandlePosition(ColourOffset value) {
    double c = std::sqrt(value.x * value.x + value.y * value.y);
    if (c == 0 || !std::isfinite(c)) return {};
    double length = std::min(c, 1.0) * 0.9 + 0.1;
    return limitToDisc(finite(value.x / c * length), finite(value.y / c * length));
}

platform::imaging::Vector wheelChromaVector(double x, double y) {
    double r = std::sqrt(x * x + y * y);
    if (!(r > 0)) return {0, 0, 0};
    auto rgb = hsbToRGB(wheelHue(x, y), 1.0, 1.0);
    // The luma weights add up to 1, so subtracting luma leaves a vector whose own weighted luma is
    // 0: it shifts colour, not brightness.
    double luma = 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2];
    double k = r * r;
    return {finite(k * (rgb[0] - luma)), finite(k * (rgb[1] - luma)), finite(k * (rgb[2] - luma))};
}

platform::imaging::Vector whiteBalanceGains(float temperature, float tint) {
    double t = 0.4 * static_cast<double>(temperature);
    double n = 0.4 * static_cast<double>(tint);
    double red = 0.35 * t + 0.18 * n;
    double green = 0.12 * t - 0.36 * n;
    double blue = 0.18 * n - 0.35 * t;
    // Subtracting the largest exponent keeps every gain at or below 1. Temperature 1 with tint 0
    // gives about 1, 0.94 and 0.82.
    double m = std::max({red, green, blue});
    return {std::exp2(red - m), std::exp2(green - m), std::exp2(blue - m)};
}

}  // namespace vistrel
