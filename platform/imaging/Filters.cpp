#include "platform/imaging/Filters.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>

#include "platform/imaging/Bands.h"
#include "platform/imaging/Sampler.h"

namespace platform::imaging {
namespace {

// A picture computed whole into memory over its extent on first use (rows
// bottom up), then served row by row.
class ComputedNode : public ImageNode {
public:
    explicit ComputedNode(Rect extent) : ImageNode(extent) {
        left_ = static_cast<int>(std::floor(extent.x));
        bottom_ = static_cast<int>(std::floor(extent.y));
        width_ = static_cast<int>(std::ceil(extent.x + extent.width)) - left_;
        height_ = static_cast<int>(std::ceil(extent.y + extent.height)) - bottom_;
    }
    void evaluate(Evaluation&, int x0, int y, int n, PixelSpan out) const override {
        std::call_once(once_, [this] {
            pixels_.assign(4 * static_cast<std::size_t>(width_) * height_, 0.f);
            compute(pixels_);
        });
        const int row = y - bottom_;
        if (row < 0 || row >= height_) return;
        for (int i = 0; i < n; ++i) {
            const int column = x0 + i - left_;
            if (column < 0 || column >= width_) continue;
            const float* p = pixels_.data() + 4 * (static_cast<std::size_t>(row) * width_ + column);
            out.r[i] = p[0];
            out.g[i] = p[1];
            out.b[i] = p[2];
            out.a[i] = p[3];
        }
    }

protected:
    virtual void compute(std::vector<float>& pixels) const = 0;
    int left_, bottom_, width_, height_;

private:
    mutable std::once_flag once_;
    mutable std::vector<float> pixels_;
};

std::vector<float> gaussianWeights(double sigma, int& radius) {
    radius = std::max(1, static_cast<int>(std::ceil(3 * sigma)));
    std::vector<float> w(2 * radius + 1);
    double sum = 0;
    for (int k = -radius; k <= radius; ++k) sum += w[k + radius] = static_cast<float>(std::exp(-0.5 * k * k / (sigma * sigma)));
    for (float& v : w) v = static_cast<float>(v / sum);
    return w;
}

class BlurNode final : public ComputedNode {
public:
    BlurNode(Image input, double sigma, Rect over, double intensity, bool unsharp)
        : ComputedNode(over), input_(std::move(input)), sigma_(sigma), intensity_(intensity), unsharp_(unsharp) {}

protected:
    void compute(std::vector<float>& pixels) const override {
        int radius = 0;
        const std::vector<float> w = gaussianWeights(sigma_, radius);
        const Sampler source =
            Sampler::read(input_, Rect{double(left_ - radius), double(bottom_ - radius), double(width_ + 2 * radius),
                                       double(height_ + 2 * radius)});
        const int rows = height_ + 2 * radius;
        // Horizontal pass over every source row the vertical pass reads.
        std::vector<float> across(4 * static_cast<std::size_t>(width_) * rows, 0.f);
        forEachBand(rows, [&](int first, int last) {
            for (int r = first; r < last; ++r)
                for (int x = 0; x < width_; ++x) {
                    float acc[4] = {0, 0, 0, 0};
                    for (int k = -radius; k <= radius; ++k) {
                        auto p = source.pixel(left_ + x + k, bottom_ - radius + r);
                        for (int c = 0; c < 4; ++c) acc[c] += w[k + radius] * p[c];
                    }
                    std::copy(acc, acc + 4, across.begin() + 4 * (static_cast<std::size_t>(r) * width_ + x));
                }
        });
        forEachBand(height_, [&](int first, int last) {
        for (int y = first; y < last; ++y)
            for (int x = 0; x < width_; ++x) {
                float acc[4] = {0, 0, 0, 0};
                for (int k = -radius; k <= radius; ++k) {
                    const float* p = across.data() + 4 * (static_cast<std::size_t>(y + radius + k) * width_ + x);
                    for (int c = 0; c < 4; ++c) acc[c] += w[k + radius] * p[c];
                }
                float* dst = pixels.data() + 4 * (static_cast<std::size_t>(y) * width_ + x);
                if (unsharp_) {
                    auto o = source.pixel(left_ + x, bottom_ + y);
                    for (int c = 0; c < 4; ++c) dst[c] = o[c] + static_cast<float>(intensity_) * (o[c] - acc[c]);
                } else {
                    std::copy(acc, acc + 4, dst);
                }
            }
        });
    }

private:
    Image input_;
    double sigma_, intensity_;
    bool unsharp_;
};

double lanczos3(double t) {
    t = std::fabs(t);
    if (t < 1e-9) return 1;
    if (t >= 3) return 0;
    const double pt = std::numbers::pi * t;
    return 3 * std::sin(pt) * std::sin(pt / 3) / (pt * pt);
}

// The weights of one axis: for each output index, the first source index and its taps.
struct Taps {
    std::vector<int> first;
    std::vector<std::vector<float>> weights;
};
Taps lanczosTaps(int outputStart, int outputCount, double scale) {
    Taps taps;
    const double f = std::max(1 / scale, 1.0), support = 3 * f;
    for (int i = 0; i < outputCount; ++i) {
        const double u = (outputStart + i + 0.5) / scale;  // source position of the output centre
        const int lo = static_cast<int>(std::floor(u - support)), hi = static_cast<int>(std::ceil(u + support));
        std::vector<float> w;
        double sum = 0;
        for (int s = lo; s <= hi; ++s) {
            const double v = lanczos3((s + 0.5 - u) / f);
            w.push_back(static_cast<float>(v));
            sum += v;
        }
        if (sum != 0)
            for (float& v : w) v = static_cast<float>(v / sum);
        taps.first.push_back(lo);
        taps.weights.push_back(std::move(w));
    }
    return taps;
}

class LanczosNode final : public ComputedNode {
public:
    LanczosNode(Image input, double sx, double sy, Rect over) : ComputedNode(over), input_(std::move(input)), sx_(sx), sy_(sy) {}

protected:
    void compute(std::vector<float>& pixels) const override {
        const Taps across = lanczosTaps(left_, width_, sx_), up = lanczosTaps(bottom_, height_, sy_);
        const int x0 = across.first.front(), x1 = across.first.back() + static_cast<int>(across.weights.back().size());
        const int y0 = up.first.front(), y1 = up.first.back() + static_cast<int>(up.weights.back().size());
        const Sampler source = Sampler::read(input_, Rect{double(x0), double(y0), double(x1 - x0), double(y1 - y0)});
        const int rows = y1 - y0;
        std::vector<float> wide(4 * static_cast<std::size_t>(width_) * rows, 0.f);
        forEachBand(rows, [&](int first, int last) {
        for (int r = first; r < last; ++r)
            for (int x = 0; x < width_; ++x) {
                float acc[4] = {0, 0, 0, 0};
                const auto& w = across.weights[x];
                for (std::size_t k = 0; k < w.size(); ++k) {
                    auto p = source.pixel(across.first[x] + static_cast<int>(k), y0 + r);
                    for (int c = 0; c < 4; ++c) acc[c] += w[k] * p[c];
                }
                std::copy(acc, acc + 4, wide.begin() + 4 * (static_cast<std::size_t>(r) * width_ + x));
            }
        });
        forEachBand(height_, [&](int first, int last) {
        for (int y = first; y < last; ++y) {
            const auto& w = up.weights[y];
            for (int x = 0; x < width_; ++x) {
                float acc[4] = {0, 0, 0, 0};
                for (std::size_t k = 0; k < w.size(); ++k) {
                    const float* p = wide.data() + 4 * (static_cast<std::size_t>(up.first[y] - y0 + static_cast<int>(k)) * width_ + x);
                    for (int c = 0; c < 4; ++c) acc[c] += w[k] * p[c];
                }
                std::copy(acc, acc + 4, pixels.begin() + 4 * (static_cast<std::size_t>(y) * width_ + x));
            }
        }
        });
    }

private:
    Image input_;
    double sx_, sy_;
};

class ExposureNode final : public ImageNode {
public:
    ExposureNode(std::shared_ptr<const ImageNode> input, float gain) : ImageNode(input->extent()), input_(std::move(input)), gain_(gain) {}
    void evaluate(Evaluation& e, int x0, int y, int n, PixelSpan out) const override {
        e.evaluate(*input_, x0, y, n, out);
        for (int i = 0; i < n; ++i) {
            out.r[i] *= gain_;
            out.g[i] *= gain_;
            out.b[i] *= gain_;
        }
    }

private:
    std::shared_ptr<const ImageNode> input_;
    float gain_;
};

bool usable(const Rect& r) {
    return !r.isEmpty() && std::isfinite(r.x) && std::isfinite(r.y) && r.width < 1e6 && r.height < 1e6;
}

}  // namespace

Image gaussianBlurred(const Image& image, double sigma, Rect over) {
    if (image.isEmpty() || !usable(over)) return Image();
    if (!(sigma > 0)) return image.cropped(over);
    return Image(std::make_shared<BlurNode>(image, sigma, over, 0, false));
}

Image unsharpMasked(const Image& image, double radius, double intensity, Rect over) {
    if (image.isEmpty() || !usable(over)) return Image();
    if (!(radius > 0) || intensity == 0) return image.cropped(over);
    return Image(std::make_shared<BlurNode>(image, radius, over, intensity, true));
}

Image lanczosScaled(const Image& image, double scale, double aspectRatio, Rect over) {
    if (image.isEmpty() || !usable(over) || !(scale > 0) || !(aspectRatio > 0)) return Image();
    return Image(std::make_shared<LanczosNode>(image, scale * aspectRatio, scale, over));
}

Image exposureAdjusted(const Image& image, double ev) {
    if (image.isEmpty()) return image;
    return Image(std::make_shared<ExposureNode>(image.shared(), static_cast<float>(std::exp2(ev))));
}

}  // namespace platform::imaging
