/*
 * Computes the expected colour of single pixels for the tests to compare rendered passes with.
 * grade() does the bands, wheels, white and gain steps, picked() the picked colours and curve()
 * the tone curve; the caller chains them and does the decoding, saturation and alpha around them.
 * In the first two, weights come from the captured linear colour o while the shifts act on the
 * encoded colour c.
 */
#pragma once
// A plain double-precision reference of the grade, written straight from the
// behaviour the kernels must have, to check the lane code of both routes.
#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "platform/imaging/Vector.h"

namespace vistrel::reference {

using C3 = std::array<double, 3>;
using V = platform::imaging::Vector;

inline double smoothstep(double e0, double e1, double x) {
    double t = std::clamp((x - e0) / (e1 - e0), 0.0, 1.0);
    return t * t * (3 - 2 * t);
}
inline double fract(double x) { return x - std::floor(x); }
inline double mix(double a, double b, double t) { return a + (b - a) * t; }
inline double encode(double c) {
    c = std::max(c, 0.0);
    return c < 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
}
inline double decode(double c) { return c < 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }
inline C3 encode(C3 c) { return {encode(c[0]), encode(c[1]), encode(c[2])}; }
inline C3 decode(C3 c) { return {decode(c[0]), decode(c[1]), decode(c[2])}; }
inline double luma(C3 c) { return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]; }
inline C3 clamp01(C3 c) { return {std::clamp(c[0], 0.0, 1.0), std::clamp(c[1], 0.0, 1.0), std::clamp(c[2], 0.0, 1.0)}; }

// Hue is in turns from 0 to 1. The small terms in the divisors give a grey hue 0 and black
// saturation 0 in place of a division by zero. (1, 0, 0.5) gives -0.5/6, which wraps to about
// 0.917.
inline C3 rgbToHSV(C3 c) {
    double mx = std::max({c[0], c[1], c[2]}), mn = std::min({c[0], c[1], c[2]}), d = mx - mn;
    double den = 6 * d + 0.000001, h;
    if (mx == c[0]) {
        h = (c[1] - c[2]) / den;
        if (h < 0) h += 1;
    } else if (mx == c[1]) {
        h = 1.0 / 3 + (c[2] - c[0]) / den;
    } else {
        h = 2.0 / 3 + (c[0] - c[1]) / den;
    }
    return {h, d / (mx + 0.000001), mx};
}
inline C3 hsvToRGB(double h, double s, double v) {
    C3 out;
    const double k[3] = {0, 2.0 / 3, 1.0 / 3};
    for (int i = 0; i < 3; ++i) {
        double p = std::fabs(fract(h + k[i]) * 6 - 3);
        out[i] = v * mix(1, std::clamp(p - 1, 0.0, 1.0), s);
    }
    return out;
}
inline double bandWeight(double hue, double centre, double left, double right) {
    // Signed distance the short way round the wheel: hue 0.95 against centre 0 gives -0.05, so the
    // left width applies.
    double d = fract(hue - centre + 0.5) - 0.5;
    double width = d >= 0 ? right : left;
    return 1 - smoothstep(0, width, std::fabs(d));
}
// One factor scales the three channels, so the tint keeps its proportions: red 0.9 with a delta of
// 0.2 has room for half, and green and blue are halved too. A channel at 1 with a delta of 0 or
// more has no room and cancels the whole tint.
inline C3 addTint(C3 c, C3 delta) {
    double amount = 1e300;
    for (int i = 0; i < 3; ++i) {
        double room = delta[i] >= 0 ? 1 - c[i] : c[i];
        amount = std::min(amount, room / std::max(std::fabs(delta[i]), 0.000001));
    }
    amount = std::clamp(amount, 0.0, 1.0);
    return {c[0] + delta[0] * amount, c[1] + delta[1] * amount, c[2] + delta[2] * amount};
}
inline C3 shiftSpecific(C3 c, const V& s, double bw) {
    // Returns c unclamped, so a band without a shift adds exactly 0 to the sum in grade().
    if (std::fabs(s.x()) + std::fabs(s.y()) + std::fabs(s.z()) < 0.000001) return c;
    C3 hsv = rgbToHSV(clamp01(c));
    double h = fract(hsv[0] + s.x() * 0.125);
    double sat = std::clamp(hsv[1] * (1 + s.y()), 0.0, 1.0);
    double v = s.z() >= 0 ? hsv[2] + s.z() * bw * (1 - hsv[2]) : hsv[2] + s.z() * bw * hsv[2];
    return hsvToRGB(h, sat, v);
}
inline C3 shiftPicked(C3 c, const V& e) {
    C3 hsv = rgbToHSV(clamp01(c));
    // A near grey has no usable hue, so the fallback hue in w takes over; saturation then moves a
    // fraction of the way to 1, which lets a grey gain colour.
    double h = fract((hsv[1] >= 0.0001 ? hsv[0] : e.w()) + e.x() * 0.125);
    double s = std::clamp(e.y() >= 0 ? hsv[1] + e.y() * (1 - hsv[1]) : hsv[1] + e.y() * hsv[1], 0.0, 1.0);
    double v = e.z() >= 0 ? hsv[2] + e.z() * (1 - hsv[2]) : hsv[2] + e.z() * hsv[2];
    return hsvToRGB(h, s, v);
}
inline C3 okLab(C3 c) {
    double l = std::cbrt(std::max(0.0, 0.4122214708 * c[0] + 0.5363325363 * c[1] + 0.0514459929 * c[2]));
    double m = std::cbrt(std::max(0.0, 0.2119034982 * c[0] + 0.6806995451 * c[1] + 0.1073969566 * c[2]));
    double s = std::cbrt(std::max(0.0, 0.0883024619 * c[0] + 0.2817188376 * c[1] + 0.6299787005 * c[2]));
    return {0.2104542553 * l + 0.7936177850 * m - 0.0040720468 * s, 1.9779984951 * l - 2.4285922050 * m + 0.4505937099 * s,
            0.0259040371 * l + 0.7827717662 * m - 0.8086757660 * s};
}

// Steps 2 to 11 of the grade; c encoded, o straight linear captured colour.
inline C3 grade(C3 c, C3 o, const std::vector<V>& a) {
    static const double bands[8][3] = {{0, 1.0 / 6, 1.0 / 12},    {1.0 / 12, 1.0 / 12, 1.0 / 12}, {1.0 / 6, 1.0 / 12, 1.0 / 6},
                                       {1.0 / 3, 1.0 / 6, 1.0 / 6}, {0.5, 1.0 / 6, 1.0 / 6},        {2.0 / 3, 1.0 / 6, 1.0 / 12},
                                       {0.75, 1.0 / 12, 1.0 / 12},  {5.0 / 6, 1.0 / 12, 1.0 / 6}};
    double b = encode(luma(o));
    C3 source = encode(o);
    C3 hsv = rgbToHSV(source);
    double spread = std::max({source[0], source[1], source[2]}) - std::min({source[0], source[1], source[2]});
    double strength = std::max(smoothstep(0, 4.0 / 255, spread), smoothstep(0.02, 0.10, hsv[1]));
    double bw = smoothstep(0, 1, hsv[1]);
    C3 sel{0, 0, 0};
    for (int i = 0; i < 8; ++i) {
        C3 shifted = shiftSpecific(c, a[5 + i], bw);
        double w = bandWeight(hsv[0], bands[i][0], bands[i][1], bands[i][2]);
        // Each band's change is measured from the same c, so one band's shift does not feed into
        // the next.
        for (int k = 0; k < 3; ++k) sel[k] += (shifted[k] - c[k]) * w;
    }
    for (int k = 0; k < 3; ++k) c[k] += sel[k] * strength;
    C3 base = c;
    double dw = smoothstep(0, 0.10, b) * (1 - smoothstep(0.18, 0.48, b));
    double mw = smoothstep(0.15, 0.45, b) * (1 - smoothstep(0.60, 0.85, b));
    double lw = smoothstep(0.48, 0.72, b) * (1 - smoothstep(0.82, 0.95, b));
    C3 tint;
    for (int k = 0; k < 3; ++k) tint[k] = 0.20 * (dw * a[0][k] + mw * a[1][k] + lw * a[2][k]);
    c = addTint(c, tint);
    // Built from the colour before the tonal tint, so on greys the grey wheel replaces the three
    // tonal wheels instead of adding to them.
    C3 greyTarget = addTint(base, {0.2 * a[4][0], 0.2 * a[4][1], 0.2 * a[4][2]});
    double g = (1 - strength) * (1 - smoothstep(0.945, 0.97, b));
    for (int k = 0; k < 3; ++k) c[k] = mix(c[k], greyTarget[k], g);
    double w = smoothstep(0.88, 0.97, b) * mix(1, 0.25 + 0.75 * smoothstep(0.90, 0.98, b), 1 - smoothstep(0, 0.06, spread));
    double m = std::max({a[3][0], a[3][1], a[3][2]});
    // Measured from the largest component, so the factor is at most 1: whites are tinted by
    // lowering channels, not by raising one.
    for (int k = 0; k < 3; ++k) c[k] *= std::exp2(0.45 * w * (a[3][k] - m));
    for (int k = 0; k < 3; ++k) c[k] *= a[13][k];
    return c;
}

inline C3 picked(C3 c, C3 o, const std::vector<V>& args) {
    C3 lab = okLab(o);
    C3 delta{0, 0, 0};
    double total = 0;
    for (std::size_t k = 0; k + 1 < args.size(); k += 2) {
        C3 t = okLab(decode(C3{args[k][0], args[k][1], args[k][2]}));
        double d = std::sqrt((lab[0] - t[0]) * (lab[0] - t[0]) + (lab[1] - t[1]) * (lab[1] - t[1]) + (lab[2] - t[2]) * (lab[2] - t[2]));
        double w = 1 - smoothstep(0.035, 0.13, d);
        C3 s = shiftPicked(c, args[k + 1]);
        for (int i = 0; i < 3; ++i) delta[i] += w * (s[i] - c[i]);
        total += w;
    }
    // Where weights add up to more than 1 the edits are averaged; a lone partial weight stays
    // partial.
    return clamp01({c[0] + delta[0] / std::max(1.0, total), c[1] + delta[1] / std::max(1.0, total), c[2] + delta[2] / std::max(1.0, total)});
}

inline C3 curve(C3 colour, const std::vector<float>& p) {
    colour = clamp01(colour);
    double y = luma(colour), x = std::clamp(y, 0.0, 1.0) * 11;
    // The cap lets luma 1 use the last segment with fraction 1 instead of reading p[12]; p needs
    // 12 points.
    int lo = std::min(10, static_cast<int>(std::floor(x)));
    double target = p[lo] + (x - lo) * (p[lo + 1] - p[lo]);
    double peak = std::max({colour[0], colour[1], colour[2]});
    // Darkening scales colour with luma: 0.5 to 0.25 halves the channels. Brightening keeps the
    // distance from luma unless the highest channel would pass 1: with target 0.8 and a peak 0.4
    // above luma the scale is 0.2/0.4 = 0.5.
    double scale = target < y ? target / std::max(y, 0.00001) : std::min(1.0, (1 - target) / std::max(peak - y, 0.00001));
    return clamp01({target + (colour[0] - y) * scale, target + (colour[1] - y) * scale, target + (colour[2] - y) * scale});
}

}  // namespace vistrel::reference
