#pragma once
// A picture read into memory over a region, sampled anywhere: what general
// kernels and resampling filters read. Rows are stored bottom up in
// premultiplied working values; outside the region reads transparent black.
// Immutable once made; copies share the pixels; safe to share across threads.
#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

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
        s.left_ = left, s.bottom_ = bottom, s.width_ = width, s.height_ = height, s.stride_ = width;
        s.pixels_ = std::shared_ptr<float[]>(std::shared_ptr<float[]>(), const_cast<float*>(pixels));
        s.identity_ = newIdentity();
        return s;
    }

    // Bilinear sample at (x, y); pixel centres lie at half-integers.
    std::array<float, 4> sample(double x, double y) const {
        std::array<float, 4> out;
        sampleInto(x, y, out.data());
        return out;
    }
    inline void sampleInto(double x, double y, float* out) const;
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
    // A number no other store's sampler has, taken afresh whenever a sampler
    // gets its pixels (read, over, a partial read) and kept by its copies
    // (which share them): what a reader keys things made from the pixels by,
    // since a later store may lie in the same memory. 0 for a default one.
    std::uint64_t identity() const { return identity_; }
    // Pixels from one stored row to the next (the width, or more for a
    // sampler over part of a wider store).
    int stride() const { return stride_; }
    // Row y of the store (0 = bottom), 4 floats a pixel.
    const float* row(int y) const { return pixels_.get() + 4 * static_cast<std::size_t>(y) * stride_; }

private:
    friend class PartialRead;
    void sampleEdge(int cx, int cy, float wx, float wy, float* out) const;
    static std::uint64_t newIdentity();
    Rect extent_;  // of the image sampled
    int left_ = 0, bottom_ = 0, width_ = 0, height_ = 0, stride_ = 0;
    std::shared_ptr<float[]> pixels_;
    std::uint64_t identity_ = 0;
};

// A picture read into memory over a region a few rows at a time, as its
// readers come to need them, instead of whole before any is read: a warp or
// a kernel that reads near its own row then finds the rows it reads just
// made (in the caches), and no reader waits for the whole picture. The rows
// hold what Sampler::read would store, bit for bit. ensure() makes store
// rows [first, last) valid (0 = the region's bottom row), each row made once
// whichever thread asks first (a wide request is spread over the threads);
// rows not yet ensured are uninitialised, so a reader reads only rows it
// ensured. Any thread.
class PartialRead {
public:
    PartialRead(const Image& image, Rect region);
    ~PartialRead();
    PartialRead(const PartialRead&) = delete;
    PartialRead& operator=(const PartialRead&) = delete;
    const Sampler& sampler() const { return sampler_; }
    void ensure(int first, int last);

private:
    static constexpr int kChunkRows = 64;
    void makeChunks(int from, int to);
    Image image_;
    Sampler sampler_;
    int chunks_ = 0;
    // A chunk is taken by the first thread to claim it; the others make
    // other chunks meanwhile, and wait for it only when nothing else is left.
    std::unique_ptr<std::atomic<bool>[]> claimed_;
    std::unique_ptr<std::atomic<bool>[]> ready_;  // set once a chunk's rows are stored
};

// Rows of a picture read without keeping them, for a reader that uses each
// row once or twice (a filter's first pass): what Sampler::read stores,
// handed out a row at a time. forEachBandOfRows spreads bands of [0, rows)
// over the evaluation's threads as forEachBand does and calls fn(begin, end,
// reader) per band; reader.row(r) evaluates row bottom + r over columns
// [left, left + width), 4 floats a pixel, zero outside the image's extent,
// valid until the reader's next row().
class RowReader {
public:
    RowReader(const Image& image, int left, int bottom, int width, Evaluation& evaluation);
    const float* row(int r);
    // The same row written into `rgba` (4 x width floats) instead.
    void rowInto(int r, float* rgba);

private:
    const Image& image_;
    int left_, bottom_, width_;
    Evaluation& evaluation_;
    std::unique_ptr<float[]> pixels_;
};
void forEachBandOfRows(const Image& image, int left, int bottom, int width, int rows,
                       const std::function<void(int begin, int end, RowReader& reader)>& fn);

inline void Sampler::sampleInto(double x, double y, float* out) const {
    const double fx = x - 0.5, fy = y - 0.5;
    if (!(std::fabs(fx) < 1e9 && std::fabs(fy) < 1e9)) {
        out[0] = out[1] = out[2] = out[3] = 0;
        return;
    }
    const double flx = std::floor(fx), fly = std::floor(fy);
    const int cx = static_cast<int>(flx) - left_, cy = static_cast<int>(fly) - bottom_;
    const float wx = static_cast<float>(fx - flx), wy = static_cast<float>(fy - fly);
    if (cx >= 0 && cy >= 0 && cx < width_ - 1 && cy < height_ - 1) {
        const float* p0 = pixels_.get() + 4 * (static_cast<std::size_t>(cy) * stride_ + cx);
        const float* p1 = p0 + 4 * static_cast<std::size_t>(stride_);
        for (int k = 0; k < 4; ++k) {
            const float lower = p0[k] + (p0[4 + k] - p0[k]) * wx, upper = p1[k] + (p1[4 + k] - p1[k]) * wx;
            out[k] = lower + (upper - lower) * wy;
        }
        return;
    }
    sampleEdge(cx, cy, wx, wy, out);
}

}  // namespace platform::imaging
