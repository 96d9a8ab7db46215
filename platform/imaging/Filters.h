#pragma once
// Built-in filters the retro pictures use beside the kernels, known by the
// names the kernels' callers use for them. Each returns a lazy image; the
// resampling filters compute their result whole the first time a row is
// rendered, reading their input over what `over` needs a band of rows at a
// time (the few rows where two bands meet are read by both). Any thread.
#include <array>
#include <vector>

#include "platform/imaging/Image.h"

namespace platform::imaging {

inline constexpr const char* kGaussianBlurName = "CIGaussianBlur";
inline constexpr const char* kUnsharpMaskName = "CIUnsharpMask";
inline constexpr const char* kLanczosScaleName = "CILanczosScaleTransform";
inline constexpr const char* kExposureAdjustName = "CIExposureAdjust";
inline constexpr const char* kColorMatrixName = "CIColorMatrix";

// A Gaussian blur with standard deviation `sigma` pixels over `over`
// (outside the input's extent counts as transparent, so blur a clamped
// image to keep the edges). Sigma 0 or less gives the input cropped, as
// does one too small to move a pixel by more than a float's rounding (its
// outer taps under 2^-24 of the centre's: sigma under about 0.173).
Image gaussianBlurred(const Image& image, double sigma, Rect over);
// image + intensity x (image - blur(radius)), over `over` (the input
// cropped where the blur would give it back).
Image unsharpMasked(const Image& image, double radius, double intensity, Rect over);
// Lanczos (three lobes) resampling by `scale` vertically and scale x aspect
// horizontally, about the origin; the result covers `over`.
Image lanczosScaled(const Image& image, double scale, double aspectRatio, Rect over);
// A nearest-cell enlargement over `over`: pixel (x, y) is the pixel of
// `cells` whose centre is (columns[x - over.x] + 0.5, rows[y - over.y] +
// 0.5), transparent where that lies outside its extent. `over` and the
// cells' extent lie on whole pixels, the tables are over.width and
// over.height long; otherwise the result is empty. The enlargement is never
// stored: its rows are copied from the cells as they are asked for, and a
// blur or unsharp mask of it clamped to its extent sums the cells' rows on
// their own columns and spreads the sums over the columns they fill, giving
// the values that summing the enlarged rows gives, bit for bit.
Image nearestCellsEnlarged(const Image& cells, Rect over, std::vector<int> columns, std::vector<int> rows);
// Every channel times 2^ev.
Image exposureAdjusted(const Image& image, double ev);

// The colour matrix: on the unpremultiplied working-space colour c = (r, g,
// b, a), each output channel is dot(its vector, c) + its bias (red from
// `r`, ...); the result is premultiplied again by the new alpha. Values are
// not clamped here (writing 8 bits clamps them).
struct ColourMatrixVectors {
    std::array<float, 4> r{1, 0, 0, 0};
    std::array<float, 4> g{0, 1, 0, 0};
    std::array<float, 4> b{0, 0, 1, 0};
    std::array<float, 4> a{0, 0, 0, 1};
    std::array<float, 4> bias{0, 0, 0, 0};
};
Image colourMatrixed(const Image& image, const ColourMatrixVectors& vectors);

}  // namespace platform::imaging
