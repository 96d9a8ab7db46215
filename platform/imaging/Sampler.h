#pragma once
// A picture read into memory over a region, sampled anywhere: what general
// kernels and resampling filters read. Rows are stored bottom up in
// premultiplied working values; outside the region reads transparent black.
// Immutable once made; safe to share across threads.
#include <array>
#include <memory>
#include <vector>

#include "platform/imaging/Image.h"

namespace platform::imaging {

class Sampler {
public:
    Sampler() = default;
    // Evaluates `image` over the whole pixels covering `region` clipped to its extent.
    static Sampler read(const Image& image, Rect region);

    // Bilinear sample at (x, y); pixel centres lie at half-integers.
    std::array<float, 4> sample(double x, double y) const;
    // The stored pixel whose lower-left corner is (x, y); 0 outside.
    std::array<float, 4> pixel(int x, int y) const;
    Rect extent() const { return extent_; }
    int left() const { return left_; }
    int bottom() const { return bottom_; }
    int width() const { return width_; }
    int height() const { return height_; }
    const float* data() const { return pixels_.data(); }

private:
    Rect extent_;  // of the image sampled
    int left_ = 0, bottom_ = 0, width_ = 0, height_ = 0;
    std::vector<float> pixels_;
};

}  // namespace platform::imaging
