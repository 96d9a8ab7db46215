#pragma once
// The retro frame chain and the helpers the frame renderer uses around it:
// drawable size, exact resizing, the brightness mapping, the screen-curvature
// warp and the shared kernels. The chain only builds image recipes; the
// caller's context renders them. Any thread; the kernels are compiled once
// per process on first use.
#include <functional>
#include <optional>

#include "Vistrel/colour/ColourModel.h"
#include "Vistrel/retro/ArcadeGridTracker.h"
#include "platform/core/Duration.h"
#include "platform/display/DisplayTypes.h"
#include "Vistrel/retro/RetroKernels.h"
#include "platform/imaging/Image.h"

namespace vistrel {

// The renderer's phosphor-persistence stage: the picture so far and the
// persistence amount in, the picture to continue with out (with the alpha it
// came in with).
using PhosphorHook = std::function<platform::imaging::Image(const platform::imaging::Image& image, double amount)>;

// What one frame of the chain is made from besides the graded picture.
struct RetroFrameArguments {
    platform::imaging::Image original;  // the captured picture before grading
    DisplayAdjustment adjustment;       // retro settings already in their effective form
    platform::Size native;              // the display's pixel size as captured
    platform::Size raster;              // the panel's physical raster
    bool rasterUnknown = true;          // the native size stands for the raster
    platform::Uptime time{};            // previews: the clock's epoch
    double refreshRate = 60;
    bool motionAllowed = false;
    bool brightnessMapping = false;
    platform::Size logical;  // the display's size in points
    std::optional<ArcadeSourceGrid> grid;
    PhosphorHook persistence;  // none for previews
    // The stored capture CPU mode is `medium` (flicker then runs at 60 Hz on
    // faster displays); read by the caller, which owns those settings.
    bool mediumCaptureMode = false;
};

// One frame's retro picture over the extent of the original. With the
// filter off it is the image itself, or its brightness mapping when that is
// asked for and the curve is not the default one. A stage whose kernel
// yields nothing leaves its input in place; the chain never fails.
platform::imaging::Image applyRetroFilter(const platform::imaging::Image& image, const RetroFrameArguments& arguments);

// The raster, negative-sharpness blur and reflection stages over `picture`,
// with `curvedCapture` as the raster's highlight reference.
platform::imaging::Image finishRetroFrame(const platform::imaging::Image& picture, const platform::imaging::Image& curvedCapture,
                                          const DisplayAdjustment& adjustment, double logicalWidth, double logicalHeight,
                                          const std::optional<ArcadeSourceGrid>& grid, double nativeWidth, double rasterWidth,
                                          double rasterHeight);

// The surface halo's blur of `image` over `e` with deviation `sigma`:
// from sigma 2, on pixel-aligned extents, on a grid twice as coarse with its
// variance matched (within a few hundredths of an edge's contrast of the
// full blur); otherwise the full blur of the clamped picture.
platform::imaging::Image haloBlurred(const platform::imaging::Image& image, double sigma, const platform::imaging::Rect& e);

// The scanline period in physical rows for a raster height: the whole n >= 2
// whose line count h / n lies nearest 540 within 450...600.
double scanlinePitch(double rasterHeight);

// The brightness curve of the adjustment over the picture; the picture itself
// for the default curve or when the kernel yields nothing.
platform::imaging::Image applyBrightnessMapping(const platform::imaging::Image& image, const DisplayAdjustment& adjustment);

// The picture bent by the screen curvature and put over black; for the
// arcade filters on a landscape picture only the centred opening is bent.
// Callers pass nested false. Curvature 0 or less leaves the picture as it is.
platform::imaging::Image applyRetroCurvature(const platform::imaging::Image& image, bool portraitArcade, bool landscapeArcade,
                                             double space, bool nested, double curvature);

// The centred arcade opening of a landscape rectangle, widened by 4 points a side.
platform::Rect arcadeOpeningRect(double space, bool nested, const platform::Rect& rect, double aspect);

// The drawable size of a frame: for the terminal and TV filters with a known
// positive raster each side is the larger of raster and expected.
platform::Size retroDrawableSize(const std::optional<platform::Size>& raster, bool rasterUnknown, RetroFilter filter,
                                 platform::Size expected);

// Exactly width x height: scaled and cropped unless it already has that size.
platform::imaging::Image scaleImage(const platform::imaging::Image& image, double width, double height);

}  // namespace vistrel
