#pragma once
// Built-in filters the retro pictures use beside the kernels, known by the
// names the kernels' callers use for them. Each returns a lazy image; the
// resampling filters read their input once, over what `over` needs, the
// first time a row is rendered. Any thread.
#include "platform/imaging/Image.h"

namespace platform::imaging {

inline constexpr const char* kGaussianBlurName = "CIGaussianBlur";
inline constexpr const char* kUnsharpMaskName = "CIUnsharpMask";
inline constexpr const char* kLanczosScaleName = "CILanczosScaleTransform";
inline constexpr const char* kExposureAdjustName = "CIExposureAdjust";

// A Gaussian blur with standard deviation `sigma` pixels over `over`
// (outside the input's extent counts as transparent, so blur a clamped
// image to keep the edges). Sigma 0 or less gives the input cropped.
Image gaussianBlurred(const Image& image, double sigma, Rect over);
// image + intensity x (image - blur(radius)), over `over`.
Image unsharpMasked(const Image& image, double radius, double intensity, Rect over);
// Lanczos (three lobes) resampling by `scale` vertically and scale x aspect
// horizontally, about the origin; the result covers `over`.
Image lanczosScaled(const Image& image, double scale, double aspectRatio, Rect over);
// Every channel times 2^ev.
Image exposureAdjusted(const Image& image, double ev);

}  // namespace platform::imaging
