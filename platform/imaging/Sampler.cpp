#include "platform/imaging/Sampler.h"

#include "platform/imaging/Bands.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace platform::imaging {

namespace {
thread_local int concurrency = 1;
}

int evaluationConcurrency() { return concurrency; }
void setEvaluationConcurrency(int threads) { concurrency = std::max(1, threads); }

void forEachBand(int count, const std::function<void(int, int)>& fn) {
    const int threads = std::clamp(count / 16, 1, concurrency);
    if (threads <= 1) {
        if (count > 0) fn(0, count);
        return;
    }
    const int inherited = concurrency;
    std::vector<std::thread> helpers;
    auto band = [&](int i) {
        const int begin = int(std::int64_t(count) * i / threads), end = int(std::int64_t(count) * (i + 1) / threads);
        fn(begin, end);
    };
    for (int i = 1; i < threads; ++i)
        helpers.emplace_back([&, i] {
            setEvaluationConcurrency(inherited);
            band(i);
        });
    band(0);
    for (auto& t : helpers) t.join();
}

Sampler Sampler::read(const Image& image, Rect region) {
    Sampler s;
    s.extent_ = image.extent();
    Rect r = image.extent().intersection(region);
    if (r.isEmpty()) return s;
    s.left_ = static_cast<int>(std::floor(r.x));
    s.bottom_ = static_cast<int>(std::floor(r.y));
    s.width_ = static_cast<int>(std::ceil(r.x + r.width)) - s.left_;
    s.height_ = static_cast<int>(std::ceil(r.y + r.height)) - s.bottom_;
    s.pixels_.assign(4 * static_cast<std::size_t>(s.width_) * s.height_, 0.f);
    forEachBand(s.height_, [&](int begin, int end) {
        Evaluation e;
        for (int row = begin; row < end; ++row) {
            e.beginTile();
            PixelSpan span = e.input(image, s.left_, s.bottom_ + row, s.width_);
            float* dst = s.pixels_.data() + 4 * static_cast<std::size_t>(row) * s.width_;
            for (int i = 0; i < s.width_; ++i) {
                dst[4 * i] = span.r[i];
                dst[4 * i + 1] = span.g[i];
                dst[4 * i + 2] = span.b[i];
                dst[4 * i + 3] = span.a[i];
            }
        }
    });
    return s;
}

std::array<float, 4> Sampler::pixel(int x, int y) const {
    x -= left_;
    y -= bottom_;
    if (x < 0 || y < 0 || x >= width_ || y >= height_) return {0, 0, 0, 0};
    const float* p = pixels_.data() + 4 * (static_cast<std::size_t>(y) * width_ + x);
    return {p[0], p[1], p[2], p[3]};
}

std::array<float, 4> Sampler::sample(double x, double y) const {
    const double fx = x - 0.5, fy = y - 0.5;
    if (!std::isfinite(fx) || !std::isfinite(fy)) return {0, 0, 0, 0};
    const int cx = static_cast<int>(std::floor(fx)), cy = static_cast<int>(std::floor(fy));
    const float wx = static_cast<float>(fx - cx), wy = static_cast<float>(fy - cy);
    auto p00 = pixel(cx, cy), p10 = pixel(cx + 1, cy), p01 = pixel(cx, cy + 1), p11 = pixel(cx + 1, cy + 1);
    std::array<float, 4> out;
    for (int k = 0; k < 4; ++k) {
        const float lower = p00[k] + (p10[k] - p00[k]) * wx, upper = p01[k] + (p11[k] - p01[k]) * wx;
        out[k] = lower + (upper - lower) * wy;
    }
    return out;
}

}  // namespace platform::imaging
