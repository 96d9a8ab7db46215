#pragma once
// A picture read into memory over a region, sampled anywhere: what general
// kernels and resampling filters read. Rows are stored bottom up in
// premultiplied working values; outside the region reads transparent black.
// Immutable once made; copies share the pixels; safe to share across threads.
#include <array>
#include <cmath>
#include <cstring>
#include <memory>

#include "platform/imaging/Image.h"

namespace platform::imaging {

class Sampler {
public:
    Sampler() = default;
    // Evaluates `image` over the whole pixels covering `region` clipped to its
    // extent, rows spread over the evaluation's threads.
    static Sampler read(const Image& image, Rect region);
    // A sampler over pixels kept elsewhere (rows bottom up, 4 floats a
    // pixel, `width` x `height` from (left, bottom)), valid while they are.
    static Sampler over(Rect extent, int left, int bottom, int width, int height, const float* pixels) {
        Sampler s;
        s.extent_ = extent;
        s.left_ = left, s.bottom_ = bottom, s.width_ = width, s.height_ = height;
        s.pixels_ = std::shared_ptr<float[]>(std::shared_ptr<float[]>(), const_cast<float*>(pixels));
        return s;
    }

    // Bilinear sample at (x, y); pixel centres lie at half-integers.
    std::array<float, 4> sample(double x, double y) const {
        std::array<float, 4> out;
        sampleInto(x, y, out.data());
        return out;
    }
    inline void sampleInto(double x, double y, float* out) const;
    // The same sample as one vector of the four channels, for kernels' inner loops.
    typedef float Texel __attribute__((vector_size(16)));
    inline Texel sampleTexel(double x, double y) const;
    // The stored pixel whose lower-left corner is (x, y); 0 outside.
    std::array<float, 4> pixel(int x, int y) const {
        x -= left_;
        y -= bottom_;
        if (x < 0 || y < 0 || x >= width_ || y >= height_) return {0, 0, 0, 0};
        const float* p = row(y) + 4 * x;
        return {p[0], p[1], p[2], p[3]};
    }
    Rect extent() const { return extent_; }
    int left() const { return left_; }
    int bottom() const { return bottom_; }
    int width() const { return width_; }
    int height() const { return height_; }
    const float* data() const { return pixels_.get(); }
    // Row y of the store (0 = bottom), 4 floats a pixel.
    const float* row(int y) const { return pixels_.get() + 4 * static_cast<std::size_t>(y) * width_; }

private:
    // A sample that needs pixels outside the store, or lies far outside it.
    void sampleOutside(double x, double y, float* out) const;
    Rect extent_;  // of the image sampled
    int left_ = 0, bottom_ = 0, width_ = 0, height_ = 0;
    std::shared_ptr<float[]> pixels_;
};

inline __attribute__((always_inline)) Sampler::Texel Sampler::sampleTexel(double x, double y) const {
    const double fx = x - 0.5, fy = y - 0.5;
    if (std::fabs(fx) < 1e9 && std::fabs(fy) < 1e9) {
        // floor(), exact in this range.
        int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
        ix -= fx < ix;
        iy -= fy < iy;
        const int cx = ix - left_, cy = iy - bottom_;
        const float wx = static_cast<float>(fx - ix), wy = static_cast<float>(fy - iy);
        if (cx >= 0 && cy >= 0 && cx < width_ - 1 && cy < height_) {
            const float* p0 = pixels_.get() + 4 * (static_cast<std::size_t>(cy) * width_ + cx);
            Texel a, b;
            std::memcpy(&a, p0, sizeof a);
            std::memcpy(&b, p0 + 4, sizeof b);
            const Texel lower = a + (b - a) * wx;
            if (cy < height_ - 1) {
                const float* p1 = p0 + 4 * static_cast<std::size_t>(width_);
                std::memcpy(&a, p1, sizeof a);
                std::memcpy(&b, p1 + 4, sizeof b);
                const Texel upper = a + (b - a) * wx;
                return lower + (upper - lower) * wy;
            }
            // On the last stored row (as in a one-row store) the row above has no weight.
            if (wy == 0) return lower;
        }
    }
    Texel t;
    sampleOutside(x, y, reinterpret_cast<float*>(&t));
    return t;
}

inline __attribute__((always_inline)) void Sampler::sampleInto(double x, double y, float* out) const {
    const Texel t = sampleTexel(x, y);
    std::memcpy(out, &t, sizeof t);
}

}  // namespace platform::imaging
