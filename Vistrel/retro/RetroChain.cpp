#include "Vistrel/retro/RetroChain.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "Vistrel/colour/ColourMaths.h"
#include "Vistrel/colour/CurvePoints.h"
#include "Vistrel/retro/RetroRoomLights.h"
#include "platform/imaging/Filters.h"
#include "platform/imaging/FramePaths.h"

namespace vistrel {
namespace {

namespace imaging = platform::imaging;
using imaging::Image;
using ImagingRect = imaging::Rect;
using imaging::Vector;
using C = RetroControl;

bool isPixelHoldFilter(RetroFilter filter) {
    switch (filter) {
        case RetroFilter::greenTerminal:
        case RetroFilter::amberTerminal:
        case RetroFilter::colourCRT:
        case RetroFilter::monochromeTV:
        case RetroFilter::vhs: return true;
        default: return false;
    }
}

double nint(double v) { return std::round(v); }  // halves away from zero

ImagingRect widened(ImagingRect r, double dx, double dy) { return ImagingRect{r.x - dx, r.y - dy, r.width + 2 * dx, r.height + 2 * dy}; }

// The held grid of the pixel-hold stage for a picture of w x h pixels.
struct HoldGrid {
    double columns, rows;
};
HoldGrid holdGrid(RetroFilter filter, double logicalWidth, double logicalHeight, double w, double h) {
    const double k = filter == RetroFilter::colourCRT ? 0.9 : 0.75;
    return {std::max(std::min(nint(k * logicalWidth), w), 1.0), std::max(std::min(nint(k * logicalHeight), h), 1.0)};
}

// The retro tone of a picture over an extent, when the settings ask for one.
std::optional<Image> retroTone(const Image& image, const RetroSettings& retro, const ImagingRect& over) {
    const double brightness = retro.value(C::brightness), contrast = retro.value(C::contrast), saturation = retro.value(C::saturation);
    if (brightness == 0 && contrast == 0 && saturation == 0) return std::nullopt;
    const auto& k = retroToneKernel();
    if (!k) return std::nullopt;
    return k->apply(over, {image, brightness, contrast, saturation});
}

// The held picture over `e` as a nearest-cell enlargement of the cells (on
// whole pixels, each held pixel its cell's pixel as the desktopPixelHold
// kernel finds it), or empty where it cannot be one.
Image heldCells(const Image& cells, const ImagingRect& e, const HoldGrid& g) {
    const ImagingRect se = cells.extent();
    if (!(e.onWholePixels() && std::fabs(e.x) < 1e6 && std::fabs(e.y) < 1e6 && e.width < 1e6 && e.height < 1e6))
        return Image();
    auto table = [](int from, int count, double size, double grid, double origin, double sourceOrigin) {
        std::vector<int> t(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i)
            t[static_cast<std::size_t>(i)] = heldCellIndex(from + i, static_cast<float>(size), static_cast<float>(grid),
                                                           static_cast<float>(origin), static_cast<float>(sourceOrigin));
        return t;
    };
    const int x = static_cast<int>(e.x), y = static_cast<int>(e.y), w = static_cast<int>(e.width), h = static_cast<int>(e.height);
    return imaging::nearestCellsEnlarged(cells, e, table(x, w, e.width, g.columns, e.x, se.x), table(y, h, e.height, g.rows, e.y, se.y));
}

// `toned` is set when the tone was given to the held pixels: it depends on
// each pixel alone, and each held cell shows one stored pixel as it is (whole
// source origins), so toning the small picture gives what toning the held one
// gives, on far fewer pixels. There the held picture is the cells enlarged,
// never stored; elsewhere the kernel samples them.
Image pixelHold(const Image& image, RetroFilter filter, double logicalWidth, double logicalHeight, const RetroSettings* tone,
                bool& toned) {
    toned = false;
    const ImagingRect e = image.extent();
    const HoldGrid g = holdGrid(filter, logicalWidth, logicalHeight, e.width, e.height);
    if (!(g.columns < e.width || g.rows < e.height)) return image;
    const auto& kernel = desktopPixelHoldKernel();
    if (!kernel) return image;
    const double scale = g.rows / e.height, aspect = (g.columns / e.width) / scale;
    const ImagingRect crop{g.columns / e.width * e.x, g.rows / e.height * e.y, g.columns, g.rows};
    const Image small = imaging::lanczosScaled(image.clampedToExtent(), scale, aspect, crop);
    if (small.isEmpty()) return image;
    const ImagingRect se = small.extent();
    const bool onPixels = se.x == std::floor(se.x) && se.y == std::floor(se.y);
    Image cells = small;
    if (tone && onPixels)
        if (auto out = retroTone(small, *tone, se)) {
            cells = *out;
            toned = true;
        }
    if (onPixels)
        if (Image held = heldCells(cells, e, g); !held.isEmpty()) return held;
    auto held = kernel->apply(
        e, [se](int, ImagingRect) { return se; },
        {cells, Vector(e.width, e.height), Vector(g.columns, g.rows), Vector(e.x, e.y), Vector(se.x, se.y)});
    if (!held) toned = false;
    return held ? *held : image;
}

double flickerGain(const RetroSettings& retro, const RetroFrameArguments& a, bool motion, double t) {
    const double flicker = retro.value(C::flicker);
    if (!(motion && flicker > 0 && std::isfinite(t))) return 1;
    const double rate = std::isfinite(a.refreshRate) && a.refreshRate > 0 ? std::max(a.refreshRate, 1.0) : 60;
    double u;
    if (a.mediumCaptureMode && rate > 60) u = 60;
    else u = rate >= 24 ? std::min(rate, 240.0) : 24;
    const auto n = static_cast<long long>(std::floor(t * u));
    return n % 2 != 0 ? 1 - 0.3 * std::min(flicker, 1.0) : 1;
}

double vignetteFlicker(const RetroSettings& retro, bool motion, double t) {
    const double vignette = retro.value(C::vignette), amount = retro.value(C::vignetteFlicker);
    if (!(vignette > 0 && amount > 0 && motion)) return 0;
    const double a = 2 * std::numbers::pi * t;
    return (0.5 * std::sin(7.3 * a) + 0.3 * std::sin(11.7 * a + 0.8) + 0.2 * std::sin(17.9 * a + 2.1)) * std::min(amount, 1.0) * 0.08;
}

Image opaqueOverBlack(const Image& image, const ImagingRect& e) {
    return image.composited(Image::constantColour(0, 0, 0, 1).cropped(e)).cropped(e);
}

// The glass's bend of a whole picture, over black when `overBlack` is set;
// without it a sample past the picture's corners is transparent black.
Image glassBent(const Image& image, double curvature, bool overBlack) {
    const auto& kernel = retroGlassKernel();
    if (!kernel) return image;
    const ImagingRect e = image.extent();
    // The kernel works about the origin; a picture elsewhere is moved there and back.
    const Image atOrigin = image.transformed(1, 1, -e.x, -e.y);
    const ImagingRect local{0, 0, e.width, e.height};
    auto warped = kernel->apply(
        local, [](int, ImagingRect d) { return widened(d, 0.17 * d.width, 0.17 * d.height); }, atOrigin,
        {Vector(e.width, e.height), curvature});
    if (!warped) return image;
    return (overBlack ? opaqueOverBlack(*warped, local) : *warped).transformed(1, 1, e.x, e.y);
}

// The curved capture as the raster reads it: for its colour alone (the
// brightness that holds its lines back), which black under the bend would
// leave as it is, so the whole bent picture is not laid over black.
Image curvedReference(const Image& original, bool portrait, bool landscape, double space, double curvature) {
    const ImagingRect e = original.extent();
    if (!(curvature > 0) || original.isEmpty() || ((portrait || landscape) && e.width > e.height))
        return applyRetroCurvature(original, portrait, landscape, space, false, curvature);
    return glassBent(original, curvature, false);
}

}  // namespace

// The halo's blur of a picture over `e`. A wide one is computed on a grid
// twice as coarse and spread back bilinearly: the 2 x 2 averages (variance
// 1/4 a side), the coarse blur and the interpolation at quarter offsets
// (3/4) spread a pixel as the blur of `sigma` does, as their variances add,
// over a quarter of the pixels with under half the taps. The glow is soft:
// the interpolation parts from the full blur by at most about 3.5 % of an
// edge's contrast at sigma 2, 2.5 % at 2.6, less when wider.
// A narrow blur, or a picture off whole pixels, is blurred as it is.
Image haloBlurred(const Image& image, double sigma, const ImagingRect& e) {
    constexpr double kCoarseFrom = 2;
    if (!(sigma >= kCoarseFrom && e.onWholePixels() && e.width >= 2 && e.height >= 2))
        return imaging::gaussianBlurred(image.clampedToExtent(), sigma, e);
    const ImagingRect coarse{0, 0, std::ceil(e.width / 2), std::ceil(e.height / 2)};
    // Over even sides every average lies inside the picture, whose rows
    // are then mixed where they lie.
    const bool even = coarse.width * 2 == e.width && coarse.height * 2 == e.height;
    const Image averaged = (even ? image : image.clampedToExtent()).transformed(0.5, 0.5, -e.x / 2, -e.y / 2).cropped(coarse);
    // A coarse pixel more each side, and stored: every fine pixel's four
    // lie in memory, mixed where they lie.
    const Image blurred = imaging::gaussianBlurred(averaged.clampedToExtent(), std::sqrt((sigma * sigma - 1) / 4), widened(coarse, 1, 1));
    if (blurred.isEmpty()) return blurred;
    return imaging::materialised(blurred).transformed(2, 2, e.x, e.y).cropped(e);
}

double scanlinePitch(double rasterHeight) {
    const double h = std::max(rasterHeight, 1.0);
    const int last = std::max(2, static_cast<int>(std::ceil(h / 450)));
    int best = 2;
    double bestCost = INFINITY;
    for (int n = 2; n <= last; ++n) {
        const double lines = h / n;
        const double cost = std::fabs(lines - 540) + 10 * (std::max(lines - 600, 0.0) + std::max(450 - lines, 0.0));
        if (cost < bestCost) {
            bestCost = cost;
            best = n;
        }
    }
    return best;
}

Image applyBrightnessMapping(const Image& image, const DisplayAdjustment& adjustment) {
    const std::vector<float> points = normalizedCurvePoints(adjustment.effectiveCurvePoints());
    if (points == defaultCurvePoints() || image.isEmpty()) return image;
    const auto& kernel = retroPreviewToneKernel();
    if (!kernel) return image;
    auto mapped = kernel->apply(image.extent(), {image, Vector(points[0], points[1], points[2], points[3]),
                                                 Vector(points[4], points[5], points[6], points[7]),
                                                 Vector(points[8], points[9], points[10], points[11])});
    return mapped ? *mapped : image;
}

Image applyRetroFilter(const Image& image, const RetroFrameArguments& a) {
    const RetroSettings& retro = a.adjustment.retro;
    const RetroFilter f = retro.filter;
    if (f == RetroFilter::off) {
        if (!a.brightnessMapping) return image;
        return applyBrightnessMapping(image, a.adjustment);
    }
    if (image.isEmpty()) return image;
    const ImagingRect e = a.original.isEmpty() ? image.extent() : a.original.extent();
    Image original = a.original.isEmpty() ? image : a.original;
    Image p = image;
    // The curved capture reads the original whole; when the picture is the
    // original itself, the pixel hold reads that same store row by row
    // instead of converting the capture a second time.
    const bool originalKept = retro.value(C::curvature) > 0 && original.node() == image.node();
    if (originalKept) p = original = imaging::materialised(image);
    const double W = e.width, H = e.height;
    auto v = [&](C c) { return retro.value(c); };
    const double t = std::fmod(platform::secondsOf(a.time), 3600.0);
    const platform::Size physical = a.rasterUnknown ? a.native : a.raster;
    const double pitch = scanlinePitch(physical.height);
    const bool motion = a.motionAllowed && (retro.isAnimated() || v(C::persistence) > 0);
    const double s = W / std::max(a.native.width, 1.0);
    const bool portrait = f == RetroFilter::arcadePortrait, landscape = f == RetroFilter::arcadeLandscape;

    // Desktop pixel hold, then tone (given to the held pixels where it can be).
    bool toned = false;
    if (isPixelHoldFilter(f)) p = pixelHold(p, f, a.logical.width, a.logical.height, &retro, toned);
    if (!toned)
        if (auto out = retroTone(p, retro, e)) p = *out;
    // Sharpening.
    if (v(C::sharpness) > 0) {
        Image sharpened = imaging::unsharpMasked(p.clampedToExtent(), std::max(1.2 * s, 0.4), 0.2 * v(C::sharpness), e);
        if (!sharpened.isEmpty()) p = sharpened;
    }
    // The ghost and the signal write alpha 1 over E: the surface's
    // composite over black would give their picture back as it is.
    bool opaque = false;
    const double offset = W * v(C::ghostOffset) * 0.06;
    bool ghost = v(C::ghostIntensity) > 0 && std::fabs(v(C::ghostOffset)) > 0.00001 && retroGhostKernel();
    bool signal = v(C::chromaBleed) > 0 || v(C::chromaDelay) != 0 ||
                  (motion && (v(C::tracking) > 0 || v(C::vhsScan) > 0 || v(C::noise) > 0));
    signal = signal && retroSignalKernel();
    // The farthest a pixel's signal taps reach: the tracking's and the
    // scan's largest shift, then the delay and the bleed's radius; a
    // bilinear sample reads one column past each side.
    const double reach = (motion ? W * (0.002 * std::fabs(v(C::tracking)) + 0.009 * std::fabs(v(C::vhsScan))) : 0) +
                         std::fabs(v(C::chromaDelay)) * W / 500 + std::fabs(v(C::chromaBleed)) * W / 210;
    const std::vector<imaging::KernelArgument> signalArguments{
        Vector(W, H), 4.0, Vector(v(C::chromaBleed), v(C::chromaDelay), v(C::tracking), v(C::vhsScan)), v(C::noise), t,
        motion ? 1.0 : 0.0};
    // Both: one pass, the signal's rows computed from the ghost's rows held
    // as planes (the ghost's picture with its edges repeated, as the signal
    // alone reads it), not interleaved into a store row and laid out again.
    if (ghost && signal)
        if (const auto& k = retroGhostSignalKernel()) {
            const double margin = reach + 3;
            auto roi = [margin, offset](int, ImagingRect d) { return widened(d, margin + 2 + std::fabs(offset), 0); };
            std::vector<imaging::KernelArgument> arguments{
                p.clampedToExtent(), offset, v(C::ghostIntensity),
                Vector(std::floor(-margin), std::ceil(margin), std::ceil(e.x - 0.5), std::floor(e.x + e.width - 0.5))};
            arguments.insert(arguments.end(), signalArguments.begin(), signalArguments.end());
            if (auto out = k->apply(e, roi, arguments)) {
                p = *out;
                opaque = true;
                ghost = signal = false;
            }
        }
    // Ghost.
    if (ghost) {
        auto roi = [offset](int, ImagingRect d) { return widened(d, 2 + std::fabs(offset), 0); };
        if (auto out = retroGhostKernel()->apply(e, roi, {p.clampedToExtent(), offset, v(C::ghostIntensity)})) {
            p = *out;
            opaque = true;
        }
    }
    // Signal.
    if (signal) {
        auto roi = [reach](int, ImagingRect d) { return widened(d, reach + 3, 0); };
        std::vector<imaging::KernelArgument> arguments{p.clampedToExtent()};
        arguments.insert(arguments.end(), signalArguments.begin(), signalArguments.end());
        if (auto out = retroSignalKernel()->apply(e, roi, arguments)) {
            p = *out;
            opaque = true;
        }
    }
    // Brightness mapping (which keeps alpha as it is).
    if (a.brightnessMapping) p = applyBrightnessMapping(p, a.adjustment);
    // Persistence (which keeps alpha as it is).
    if (a.motionAllowed && v(C::persistence) > 0 && a.persistence) p = a.persistence(p, v(C::persistence));
    // The curved capture, the raster's reference.
    const Image curvedCapture = curvedReference(original, portrait, landscape, a.logical.width, v(C::curvature));
    // Surface.
    const bool surfaceIdle = retro.originalColours && v(C::scanlines) <= 0 && v(C::mask) <= 0 && v(C::glow) <= 0 &&
                             v(C::vignette) <= 0 && v(C::detunedNoise) <= 0 && (!motion || (v(C::beam) <= 0 && v(C::flicker) <= 0));
    if (!surfaceIdle) {
        // No stage has changed the kept original: its rows come from memory.
        const bool kept = originalKept && p.node() == original.node();
        if (!opaque) p = opaqueOverBlack(p, e);
        Image halo = p;
        if (v(C::glow) > 0) {
            // The halo's blur and the surface both read the picture row by row
            // (a band's blur also the rows below it): computed once. The kept
            // original over black is not stored again: both copy its rows
            // from memory and lay black under them, as storing it would.
            if (!kept) p = imaging::materialised(p);
            const double g = std::pow(std::max(2 * std::min(v(C::glow), 1.0) - 1, 0.0), 1.4);
            Image blurred = haloBlurred(p, std::max(s * (18 * g + 2.6), 0.4), e);
            if (!blurred.isEmpty()) halo = blurred;
        }
        const double third = nint(pitch / 3);
        const double grilleWidth = third >= 1 ? third * retro.grilleMultiplier : retro.grilleMultiplier;
        const auto rgb = wheelRGB(retro.tint.x, retro.tint.y);
        if (const auto& k = retroSurfaceKernel())
            if (auto out = k->apply(
                    e, {p, halo, Vector(W, H), Vector(physical.width, physical.height),
                        Vector(pitch * retro.scanlineMultiplier, v(C::mask), grilleWidth, retro.apertureStyle ? 1 : 0),
                        Vector(flickerGain(retro, a, motion, t), v(C::vignette), vignetteFlicker(retro, motion, t),
                               std::clamp(v(C::glow), 0.0, 1.0) * 2),
                        Vector(v(C::beam), v(C::beamSpeed), 0, retro.scanlineMultiplier), t, motion ? 1.0 : 0.0,
                        Vector(rgb[0], rgb[1], rgb[2], retro.originalColours ? 1 : 0), v(C::detunedNoise)}))
                p = *out;
    }
    // Curvature.
    p = applyRetroCurvature(p, portrait, landscape, a.logical.width, false, v(C::curvature));
    // Raster, blur and reflection.
    return finishRetroFrame(p, curvedCapture, a.adjustment, a.logical.width, a.logical.height, a.grid, a.native.width,
                            physical.width, physical.height);
}

Image finishRetroFrame(const Image& picture, const Image& curvedCapture, const DisplayAdjustment& adjustment, double logicalWidth,
                       double logicalHeight, const std::optional<ArcadeSourceGrid>& grid, double nativeWidth, double rasterWidth,
                       double rasterHeight) {
    const RetroSettings& retro = adjustment.retro;
    const RetroFilter f = retro.filter;
    auto v = [&](C c) { return retro.value(c); };
    if (picture.isEmpty()) return picture;
    const ImagingRect e = picture.extent();
    const double W = e.width, H = e.height;
    const bool portrait = f == RetroFilter::arcadePortrait, landscape = f == RetroFilter::arcadeLandscape;
    const double pitch = scanlinePitch(rasterHeight);
    Image p = picture;

    // Lattice (a: line pitch, b: offset, d: cross spacing), as fractions.
    std::optional<std::array<double, 3>> lattice;
    if (isPixelHoldFilter(f) && logicalWidth > 0 && logicalHeight > 0) {
        const HoldGrid g = holdGrid(f, logicalWidth, logicalHeight, W, H);
        lattice = std::array<double, 3>{1 / g.rows, 0, 1 / g.columns};
    } else if (grid) {
        if (portrait)
            lattice = std::array<double, 3>{grid->horizontalPitch > 0 ? grid->horizontalPitch : H * grid->pitch / W,
                                            grid->horizontalBoundary, grid->pitch};
        else
            lattice = std::array<double, 3>{grid->pitch, grid->boundary, grid->horizontalPitch};
    }
    // Multipliers and the cross spacing.
    const double lineMultiplier = retro.arcadeAutoGrid ? 1 : retro.scanlineMultiplier;
    const double grilleMultiplier = retro.arcadeAutoGrille ? 1 : retro.grilleMultiplier;
    const double cross = lattice && (*lattice)[2] > 0 ? (portrait ? rasterHeight : rasterWidth) * (*lattice)[2] : pitch;
    // Raster.
    if (v(C::scanlines) > 0 || v(C::mask) > 0)
        if (const auto& k = arcadeDisplayRasterKernel()) {
            const double A = portrait ? W : H, B = portrait ? H : W;
            const Vector gridVector = lattice ? Vector(A * lineMultiplier * (*lattice)[0], A * (*lattice)[1], v(C::curvature), B * (*lattice)[2])
                                              : Vector(0, 0, v(C::curvature), 0);
            ImagingRect centred = e;
            if (W > H) {
                const double q = landscape ? 4.0 / 3.0 : 3.0 / 4.0;
                const double width = std::min(q * H, W);
                centred = ImagingRect{e.x + (W - width) / 2, e.y, width, H};
            }
            ImagingRect opening = e;
            if (isArcadeFilter(f)) {
                if (v(C::curvature) > 0) {
                    const platform::Rect o = arcadeOpeningRect(logicalWidth, false, platform::Rect(e.x, e.y, W, H),
                                                               landscape ? 4.0 / 3.0 : 3.0 / 4.0);
                    opening = ImagingRect{o.minX(), o.minY(), o.width(), o.height()};
                } else {
                    opening = centred;
                }
            }
            const double sx = W / std::max(rasterWidth, 1.0), sy = rasterHeight < 1 ? H : H / rasterHeight;
            const double m = sx >= 1 ? std::max(sx, sy) : std::max(sy, 1.0);
            // Flat horizontal lines read the picture on the pixel's own row only,
            // so it streams row by row; columns or curved lines read across rows.
            const bool acrossRows = portrait || (lattice && A * lineMultiplier * (*lattice)[0] > 0 && v(C::curvature) > 0);
            // Each tap lies within 8 m of its pixel along the line. Across the
            // rows that is all a column reaches; a bent row's taps fall at
            // most bend x reach x the glass's slope off the pixel's row (plus
            // two for the bilinear row above and rounding), so the raster
            // reads the picture a few rows at a time as it is made.
            double rowReach = 0;
            if (portrait) rowReach = 8 * m + 2;
            else if (acrossRows) {
                const double slope = std::max(std::fabs(2 * opening.x / opening.width + 1), std::fabs(2 * (W - opening.x) / opening.width - 1));
                rowReach = opening.width > 0 ? std::ceil(2 * H * 0.16 * v(C::curvature) * 8 * m * slope / opening.width) + 2 : 50 * m;
            }
            if (!(rowReach <= 50 * m)) rowReach = 50 * m;
            auto roi = [m, rowReach](int index, ImagingRect d) { return index == 0 ? widened(d, 50 * m, rowReach) : d; };
            const Image reference = curvedCapture.isEmpty() ? p : curvedCapture;
            if (auto out = k->apply(e, roi,
                                    {p, reference, Vector(W, H), Vector(rasterWidth, rasterHeight),
                                     Vector(pitch * lineMultiplier, 0, std::max(nint(cross / 3), 1.0) * grilleMultiplier,
                                            retro.apertureStyle ? 1 : 0),
                                     Vector(v(C::scanlines), v(C::mask)), retro.originalColours ? 0.0 : 1.0, gridVector,
                                     Vector(portrait ? 1 : 0, centred.x, opening.x, opening.width), 0.0}))
                p = *out;
        }
    // Blur for negative sharpness; curved glass is softer at its edges.
    if (v(C::sharpness) < 0) {
        const double base = std::pow(std::fabs(v(C::sharpness)) / 10, 2) * 3;
        const double sigma = nativeWidth < 1 ? base * W : base * W / nativeWidth;
        // With curvature two blurs read the picture whole: computed once.
        const Image clamped = (v(C::curvature) > 0 ? imaging::materialised(p) : p).clampedToExtent();
        const Image b1 = imaging::gaussianBlurred(clamped, sigma, e);
        if (!b1.isEmpty()) {
            Image result = b1;
            if (v(C::curvature) > 0) {
                const double edge = std::sqrt(std::min(v(C::curvature), 1.0));
                const Image b2 = imaging::gaussianBlurred(clamped, sigma * (2 * edge + 1), e);
                if (const auto& k = retroEdgeSoftnessKernel())
                    if (auto out = k->apply(e, {b1, b2, Vector(W, H), edge})) result = *out;
            }
            p = result;
        }
    }
    // Reflection.
    return applyRoomReflection(p, retro, logicalWidth, logicalHeight);
}

platform::Rect arcadeOpeningRect(double space, bool nested, const platform::Rect& rect, double aspect) {
    const double w = rect.width(), h = rect.height();
    if (!(w > h)) return rect;
    const double p = nested ? 1 : w / std::max(space, 1.0);
    const double width = std::min(aspect * h, w);
    const double x = rect.minX() + (w - width) / 2 - 4 * p;
    const double x0 = std::max(x, rect.minX()), x1 = std::min(x + width + 8 * p, rect.maxX());
    return platform::Rect(x0, rect.minY(), std::max(0.0, x1 - x0), h);
}

Image applyRetroCurvature(const Image& image, bool portraitArcade, bool landscapeArcade, double space, bool nested, double curvature) {
    if (!(curvature > 0) || image.isEmpty()) return image;
    const ImagingRect e = image.extent();
    if ((portraitArcade || landscapeArcade) && e.width > e.height) {
        const double aspect = landscapeArcade ? 4.0 / 3.0 : 3.0 / 4.0;
        const double cropWidth = std::min(aspect * e.height, e.width);
        const ImagingRect crop{e.x + (e.width - cropWidth) / 2, e.y, cropWidth, e.height};
        // The bent opening reads the picture whole and the flat margins row by row: computed once.
        const Image source = imaging::materialised(image);
        Image moved = source.cropped(crop).transformed(1, 1, -crop.x, -crop.y);
        Image bent = applyRetroCurvature(moved, false, false, space, true, curvature);
        const platform::Rect opening = arcadeOpeningRect(space, nested, platform::Rect(e.x, e.y, e.width, e.height), aspect);
        Image placed = bent.transformed(opening.width() / crop.width, 1, 0, 0).transformed(1, 1, opening.minX(), crop.y);
        if (placed.isEmpty()) return image;
        return placed.composited(source).cropped(e);
    }
    return glassBent(image, curvature, true);
}

platform::Size retroDrawableSize(const std::optional<platform::Size>& raster, bool rasterUnknown, RetroFilter filter,
                                 platform::Size expected) {
    if (isPixelHoldFilter(filter) && !rasterUnknown && raster && std::isfinite(raster->width) && std::isfinite(raster->height) &&
        raster->width > 0 && raster->height > 0)
        return {std::max(raster->width, expected.width), std::max(raster->height, expected.height)};
    return expected;
}

Image scaleImage(const Image& image, double width, double height) {
    const ImagingRect e = image.extent();
    if (image.isEmpty() || (e.width == width && e.height == height)) return image;
    return image.transformed(width / e.width, height / e.height, 0, 0).cropped({0, 0, width, height});
}

}  // namespace vistrel
