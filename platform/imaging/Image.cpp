#include "platform/imaging/Image.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/gpu/Device.h"
#include "platform/gpu/Lanes.h"
#include "platform/imaging/PixelFormats.h"

namespace platform::imaging {
namespace {

using gpu::kLaneCount;

class CropNode final : public ImageNode {
public:
    CropNode(std::shared_ptr<const ImageNode> input, Rect extent) : ImageNode(extent), input_(std::move(input)) {}
    void evaluate(Evaluation& e, int x0, int y, int n, PixelSpan out) const override { e.evaluate(*input_, x0, y, n, out); }

private:
    std::shared_ptr<const ImageNode> input_;
};

class TextureNode final : public ImageNode {
public:
    TextureNode(std::shared_ptr<gpu::Texture> texture, gpu::ColourSpace space, std::shared_ptr<void> keepAlive)
        : ImageNode(Rect{0, 0, double(texture->width()), double(texture->height())}),
          texture_(std::move(texture)),
          encoding_(sourceEncoding(space)),
          keepAlive_(std::move(keepAlive)) {}

    void evaluate(Evaluation&, int x0, int y, int n, PixelSpan out) const override {
        // The caller has clipped the segment to the extent.
        const std::uint8_t* row = texture_->row(texture_->height() - 1 - y);
        if (texture_->pixelFormat() == gpu::PixelFormat::bgra8Unorm)
            decodeBGRA8Row(row + 4 * static_cast<std::size_t>(x0), n, encoding_, out);
        else
            decodeRGBA16FRow(row + 8 * static_cast<std::size_t>(x0), n, encoding_, out);
    }

private:
    std::shared_ptr<gpu::Texture> texture_;
    SourceEncoding encoding_;
    std::shared_ptr<void> keepAlive_;
};

class LinearPixelsNode final : public ImageNode {
public:
    LinearPixelsNode(int width, int height, std::vector<float> rgba)
        : ImageNode(Rect{0, 0, double(width), double(height)}), width_(width), height_(height), rgba_(std::move(rgba)) {}

    void evaluate(Evaluation&, int x0, int y, int n, PixelSpan out) const override {
        const float* p = rgba_.data() + 4 * (static_cast<std::size_t>(height_ - 1 - y) * width_ + x0);
        for (int i = 0; i < n; ++i) {
            out.r[i] = p[4 * i];
            out.g[i] = p[4 * i + 1];
            out.b[i] = p[4 * i + 2];
            out.a[i] = p[4 * i + 3];
        }
    }

private:
    int width_, height_;
    std::vector<float> rgba_;
};

constexpr std::size_t kBlockFloats = 1 << 18;  // 1 MiB per scratch block

}  // namespace

Rect Rect::intersection(const Rect& o) const {
    double x0 = std::max(x, o.x), y0 = std::max(y, o.y);
    double x1 = std::min(x + width, o.x + o.width), y1 = std::min(y + height, o.y + o.height);
    if (!(x1 > x0 && y1 > y0)) return Rect{};
    return Rect{x0, y0, x1 - x0, y1 - y0};
}

int paddedLength(int n) { return (n + kLaneCount - 1) / kLaneCount * kLaneCount; }

Image Image::fromTexture(std::shared_ptr<gpu::Texture> texture, gpu::ColourSpace space) {
    if (!texture || (texture->pixelFormat() != gpu::PixelFormat::bgra8Unorm && texture->pixelFormat() != gpu::PixelFormat::rgba16Float))
        return Image();
    return Image(std::make_shared<TextureNode>(std::move(texture), space, nullptr));
}

Image Image::fromPixelBuffer(std::shared_ptr<gpu::PixelBuffer> buffer) {
    if (!buffer || buffer->width() <= 0 || buffer->height() <= 0) return Image();
    gpu::PixelFormat format;
    if (buffer->format() == gpu::PixelBufferFormat::bgra32) format = gpu::PixelFormat::bgra8Unorm;
    else if (buffer->format() == gpu::PixelBufferFormat::rgba64Half) format = gpu::PixelFormat::rgba16Float;
    else return Image();
    gpu::TextureDescriptor d{format, buffer->width(), buffer->height(), gpu::TextureUsage::shaderRead, gpu::StorageMode::shared};
    auto texture = std::make_shared<gpu::Texture>(d, buffer->storage(), buffer->bytesPerRow(), buffer);
    gpu::ColourSpace space = buffer->colourSpace().value_or(gpu::ColourSpace::sRGB());
    return Image(std::make_shared<TextureNode>(std::move(texture), space, buffer));
}

Image Image::fromLinearPixels(int width, int height, std::vector<float> rgba) {
    if (width <= 0 || height <= 0 || rgba.size() < 4 * static_cast<std::size_t>(width) * height) return Image();
    return Image(std::make_shared<LinearPixelsNode>(width, height, std::move(rgba)));
}

Rect Image::extent() const { return node_ ? node_->extent() : Rect{}; }

Image Image::cropped(Rect rect) const {
    if (!node_) return Image();
    return Image(std::make_shared<CropNode>(node_, node_->extent().intersection(rect)));
}

struct Evaluation::Block {
    float* data;
    std::size_t size;
    explicit Block(std::size_t floats)
        : data(static_cast<float*>(::operator new(floats * sizeof(float), std::align_val_t(64)))), size(floats) {}
    ~Block() { ::operator delete(data, std::align_val_t(64)); }
};

Evaluation::Evaluation() { memo_.reserve(16); }
Evaluation::~Evaluation() = default;

void Evaluation::beginTile() {
    blockIndex_ = 0;
    blockUsed_ = 0;
    memo_.clear();
}

PixelSpan Evaluation::allocate(int n) {
    // One spare lane per plane: a kernel run on a clipped part of a segment
    // may write whole lanes past the segment's end.
    std::size_t plane = static_cast<std::size_t>(paddedLength(std::max(n, 1)) + kLaneCount);
    std::size_t need = 4 * plane;
    while (blockIndex_ < blocks_.size() && blockUsed_ + need > blocks_[blockIndex_]->size) {
        ++blockIndex_;
        blockUsed_ = 0;
    }
    if (blockIndex_ >= blocks_.size()) blocks_.push_back(std::make_unique<Block>(std::max(kBlockFloats, need)));
    float* base = blocks_[blockIndex_]->data + blockUsed_;
    blockUsed_ += need;
    std::memset(base, 0, need * sizeof(float));
    return PixelSpan{base, base + plane, base + 2 * plane, base + 3 * plane};
}

void Evaluation::evaluate(const ImageNode& node, int x0, int y, int n, PixelSpan out) {
    const Rect& e = node.extent();
    double cy = y + 0.5;
    if (!(cy > e.y && cy < e.y + e.height)) return;  // out is already zero
    int first = std::max(0, static_cast<int>(std::ceil(e.x - 0.5)) - x0);
    int last = std::min(n, static_cast<int>(std::floor(e.x + e.width - 0.5)) + 1 - x0);
    if (last <= first) return;
    if (first == 0 && last == n) {
        node.evaluate(*this, x0, y, n, out);
        return;
    }
    PixelSpan inner{out.r + first, out.g + first, out.b + first, out.a + first};
    node.evaluate(*this, x0 + first, y, last - first, inner);
    // Pixels of the padding past `last` may have been written by whole-lane kernels.
    for (int i = last; i < paddedLength(n); ++i) out.r[i] = out.g[i] = out.b[i] = out.a[i] = 0;
}

PixelSpan Evaluation::input(const Image& image, int x0, int y, int n) {
    const ImageNode* node = image.node();
    for (const auto& m : memo_)
        if (m.node == node && m.x0 == x0 && m.n == n) return m.span;
    PixelSpan span = allocate(n);
    if (node) evaluate(*node, x0, y, n, span);
    memo_.push_back({node, x0, n, span});
    return span;
}

}  // namespace platform::imaging
