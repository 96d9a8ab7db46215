#include "platform/imaging/Image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <type_traits>

#include <immintrin.h>

#include "platform/gpu/Device.h"
#include "platform/gpu/Lanes.h"
#include "platform/imaging/FilterRows.h"
#include "platform/imaging/FramePaths.h"
#include "platform/imaging/PixelFormats.h"
#include "platform/imaging/RowKernels.h"
#include "platform/imaging/Sampler.h"

namespace platform::imaging {
namespace {

using gpu::kLaneCount;

class CropNode final : public ImageNode {
public:
    CropNode(std::shared_ptr<const ImageNode> input, Rect extent) : ImageNode(extent), input_(std::move(input)) {}
    const std::shared_ptr<const ImageNode>& input() const { return input_; }
    void evaluate(Evaluation& e, int x0, int y, int n, PixelSpan out) const override { e.evaluate(*input_, x0, y, n, out); }
    // The crop lies inside the input's extent.
    bool copyRow(int x0, int y, int n, float* rgba) const override { return input_->copyRow(x0, y, n, rgba); }
    const float* storedRow(int x0, int y, int n) const override { return storedRowOf(*input_, x0, y, n); }
    bool stored(StoredPixels& out) const override { return input_->stored(out); }

private:
    std::shared_ptr<const ImageNode> input_;
};

// A move by whole pixels: the input's own pixels, read elsewhere (what the
// bilinear transform gives for such a move, without its blending).
class ShiftNode final : public ImageNode {
public:
    ShiftNode(std::shared_ptr<const ImageNode> input, int dx, int dy)
        : ImageNode(Rect{input->extent().x + dx, input->extent().y + dy, input->extent().width, input->extent().height}),
          input_(std::move(input)),
          dx_(dx),
          dy_(dy) {}
    void evaluate(Evaluation& e, int x0, int y, int n, PixelSpan out) const override { e.evaluate(*input_, x0 - dx_, y - dy_, n, out); }
    bool copyRow(int x0, int y, int n, float* rgba) const override { return input_->copyRow(x0 - dx_, y - dy_, n, rgba); }
    const float* storedRow(int x0, int y, int n) const override { return storedRowOf(*input_, x0 - dx_, y - dy_, n); }
    bool stored(StoredPixels& out) const override {
        if (!input_->stored(out)) return false;
        out.left += dx_;
        out.bottom += dy_;
        return true;
    }

private:
    std::shared_ptr<const ImageNode> input_;
    int dx_, dy_;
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
    // Linear half floats lie as 4 values a pixel already: converted in place
    // of being spread into planes and gathered again.
    bool copyRow(int x0, int y, int n, float* rgba) const override {
        if (texture_->pixelFormat() != gpu::PixelFormat::rgba16Float || encoding_ != SourceEncoding::linear) return false;
        const std::uint8_t* row = texture_->row(texture_->height() - 1 - y) + 8 * static_cast<std::size_t>(x0);
        rowKernels().halvesToFloats(reinterpret_cast<const std::uint16_t*>(row), 4 * n, rgba);
        return true;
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

class ConstantNode final : public ImageNode {
public:
    ConstantNode(float r, float g, float b, float a) : ImageNode(Rect{-1e7, -1e7, 2e7, 2e7}), c_{r, g, b, a} {}
    const float* colour() const { return c_; }
    void evaluate(Evaluation&, int, int, int n, PixelSpan out) const override {
        for (int i = 0; i < n; ++i) {
            out.r[i] = c_[0];
            out.g[i] = c_[1];
            out.b[i] = c_[2];
            out.a[i] = c_[3];
        }
    }

private:
    float c_[4];
};

// Axis-aligned scale and move. A destination row reads two input rows over
// the span its pixels map to, and mixes the four neighbours of each source
// position (pixel centres at half-integers, as in the input).
class TransformNode final : public ImageNode {
public:
    TransformNode(std::shared_ptr<const ImageNode> input, double sx, double sy, double tx, double ty)
        : ImageNode(Rect{input->extent().x * sx + tx, input->extent().y * sy + ty, input->extent().width * sx,
                         input->extent().height * sy}),
          input_(std::move(input)),
          sx_(sx),
          sy_(sy),
          tx_(tx),
          ty_(ty) {}

    void evaluate(Evaluation& e, int x0, int y, int n, PixelSpan out) const override {
        double sourceY = (y + 0.5 - ty_) / sy_ - 0.5;
        int row0 = static_cast<int>(std::floor(sourceY));
        float wy = static_cast<float>(sourceY - row0);
        double first = (x0 + 0.5 - tx_) / sx_ - 0.5, last = (x0 + n - 0.5 - tx_) / sx_ - 0.5;
        int column0 = static_cast<int>(std::floor(std::min(first, last)));
        int columns = static_cast<int>(std::floor(std::max(first, last))) - column0 + 2;
        // On the input's own rows (a move by whole rows, no vertical scale)
        // the row above has no weight: it is not evaluated, and blending the
        // row with itself gives the row.
        const bool onRows = wy == 0;
        if (sparse(n, columns)) return evaluateSparse(e, x0, n, row0, wy, column0, columns, out);
        // Rows in memory are mixed where they lie. Looked up first: the
        // columns are not held, and finding a row may evaluate the store.
        InterleavedRow lower, upper;
        if (storedInputRow(column0, row0, columns, lower) && (onRows || storedInputRow(column0, row0 + 1, columns, upper))) {
            const Columns& across = *columnsOf(x0, n, column0, columns);
            rowKernels().bilinearInterleaved(lower, onRows ? lower : upper, wy,
                                             BilinearColumns{across.column.data(), across.weight.data(), across.shape}, n, out);
            return;
        }
        PixelSpan a = e.allocateUninitialised(columns), b = onRows ? a : e.allocateUninitialised(columns);
        e.evaluate(*input_, column0, row0, columns, a);
        if (!onRows) e.evaluate(*input_, column0, row0 + 1, columns, b);
        // Not held: nothing runs between the lookup and the mix.
        const Columns& across = *columnsOf(x0, n, column0, columns);
        rowKernels().bilinear(a, b, wy, BilinearColumns{across.column.data(), across.weight.data(), across.shape}, n, out);
    }

private:
    static bool sparse(int n, int columns) { return columns > 4 * (n + 1); }
    // Row y of the input over [x0, x0 + n) as Evaluation::evaluate gives it
    // (zero outside the input's extent), where the columns inside lie in
    // memory; false where they would have to be evaluated.
    bool storedInputRow(int x0, int y, int n, InterleavedRow& row) const {
        const Rect& e = input_->extent();
        row = InterleavedRow{nullptr, 0, 0};
        const double cy = y + 0.5;
        const int first = std::max(0, static_cast<int>(std::ceil(e.x - 0.5)) - x0);
        const int last = std::min(n, static_cast<int>(std::floor(e.x + e.width - 0.5)) + 1 - x0);
        if (!(cy > e.y && cy < e.y + e.height) || last <= first) return true;
        row = InterleavedRow{storedRowOf(*input_, x0 + first, y, last - first), first, last - first};
        return row.pixels != nullptr;
    }
    // A strong reduction reads two of many input columns a pixel: only those
    // are evaluated (an input's pixels do not depend on the span asked for),
    // side by side, pixel i's at 2 i, and mixed as the dense pass mixes them.
    void evaluateSparse(Evaluation& e, int x0, int n, int row0, float wy, int column0, int columns, PixelSpan out) const {
        const bool onRows = wy == 0;
        // Held: evaluating the input may run transforms whose segments take
        // this one's place in the cache.
        const std::shared_ptr<const Columns> across = columnsOf(x0, n, column0, columns);
        // Each pair's evaluation may write its padding over the pairs after it.
        const int room = 2 * n + 2 * kLaneCount;
        PixelSpan a = e.allocateUninitialised(room), b = onRows ? a : e.allocateUninitialised(room);
        auto at = [](PixelSpan s, int i) { return PixelSpan{s.r + i, s.g + i, s.b + i, s.a + i}; };
        for (int i = 0; i < n; ++i) {
            e.evaluate(*input_, column0 + across->column[i], row0, 2, at(a, 2 * i));
            if (!onRows) e.evaluate(*input_, column0 + across->column[i], row0 + 1, 2, at(b, 2 * i));
        }
        rowKernels().bilinear(a, b, wy, BilinearColumns{across->pairs.data(), across->weight.data(), across->pairShape}, n, out);
    }
    // The source column and weight of each pixel of a segment: the same on
    // every row, so kept per thread for the segment's next row (a few
    // segments, the oldest replaced; one still held elsewhere is left to
    // its holder).
    struct Columns {
        int x0 = 0, n = -1;
        double sx = 0, tx = 0;
        std::vector<int> column;
        std::vector<float> weight;
        BilinearColumns::Shape shape = BilinearColumns::Shape::general;
        // The columns of the pairs a strong reduction lays side by side
        // (empty for a dense segment).
        std::vector<int> pairs;
        BilinearColumns::Shape pairShape = BilinearColumns::Shape::general;
    };
    // Room for a 4K row's segments (four) in each of the few transforms
    // that one picture runs.
    static constexpr unsigned kCachedSegments = 16;
    const std::shared_ptr<Columns>& columnsOf(int x0, int n, int column0, int columns) const {
        thread_local std::shared_ptr<Columns> cache[kCachedSegments];
        thread_local unsigned next = 0;
        for (const std::shared_ptr<Columns>& c : cache)
            if (c && c->x0 == x0 && c->n == n && c->sx == sx_ && c->tx == tx_) return c;
        std::shared_ptr<Columns>& slot = cache[next++ % kCachedSegments];
        if (!slot || slot.use_count() > 1) slot = std::make_shared<Columns>();
        Columns& c = *slot;
        c.column.resize(static_cast<std::size_t>(n));
        c.weight.resize(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            const double sourceX = (x0 + i + 0.5 - tx_) / sx_ - 0.5;
            const int column = std::clamp(static_cast<int>(std::floor(sourceX)) - column0, 0, columns - 2);
            c.column[i] = column;
            c.weight[i] = static_cast<float>(sourceX - (column0 + column));
        }
        c.x0 = x0, c.n = n, c.sx = sx_, c.tx = tx_;
        c.shape = bilinearShape(c.column.data(), c.weight.data(), n);
        c.pairs.clear();
        if (sparse(n, columns)) {
            for (int i = 0; i < n; ++i) c.pairs.push_back(2 * i);
            c.pairShape = bilinearShape(c.pairs.data(), c.weight.data(), n);
        }
        return slot;
    }
    std::shared_ptr<const ImageNode> input_;
    double sx_, sy_, tx_, ty_;
};

class ClampNode final : public ImageNode {
public:
    explicit ClampNode(std::shared_ptr<const ImageNode> input)
        : ImageNode(Rect{-1e7, -1e7, 2e7, 2e7}), input_(std::move(input)) {
        const Rect& e = input_->extent();
        left_ = static_cast<int>(std::ceil(e.x - 0.5));
        right_ = static_cast<int>(std::floor(e.x + e.width - 0.5));  // last column
        bottom_ = static_cast<int>(std::ceil(e.y - 0.5));
        top_ = static_cast<int>(std::floor(e.y + e.height - 0.5));
    }
    void evaluate(Evaluation& e, int x0, int y, int n, PixelSpan out) const override {
        if (right_ < left_ || top_ < bottom_) {
            clearSpan(out, 0, n);
            return;
        }
        const int row = std::clamp(y, bottom_, top_);
        const int first = std::clamp(x0, left_, right_), last = std::clamp(x0 + n - 1, left_, right_);
        float* planes[4] = {out.r, out.g, out.b, out.a};
        if (first - x0 >= 0 && last - x0 < n) {
            // The columns inside land where they belong: evaluated in place, the edges repeated around them.
            const int at = first - x0;
            PixelSpan inner{out.r + at, out.g + at, out.b + at, out.a + at};
            e.evaluate(*input_, first, row, last - first + 1, inner);
            for (float* p : planes) {
                std::fill(p, p + at, p[at]);
                std::fill(p + (last - x0) + 1, p + n, p[last - x0]);
            }
            return;
        }
        // The segment lies beside the extent: one edge pixel throughout.
        PixelSpan edge = e.allocateUninitialised(1);
        e.evaluate(*input_, first, row, 1, edge);
        const float values[4] = {edge.r[0], edge.g[0], edge.b[0], edge.a[0]};
        for (int k = 0; k < 4; ++k) std::fill(planes[k], planes[k] + n, values[k]);
    }
    bool copyRow(int x0, int y, int n, float* rgba) const override {
        if (right_ < left_ || top_ < bottom_) return false;
        const int row = std::clamp(y, bottom_, top_);
        const int first = std::clamp(x0, left_, right_), last = std::clamp(x0 + n - 1, left_, right_);
        float edge[4];
        float* inner = first - x0 >= 0 && last - x0 < n ? rgba + 4 * (first - x0) : edge;
        if (inner == edge && first != last) return false;
        if (!input_->copyRow(first, row, last - first + 1, inner)) return false;
        if (inner == edge) {
            for (int i = 0; i < n; ++i) std::memcpy(rgba + 4 * i, edge, sizeof edge);
            return true;
        }
        const int at = first - x0, end = last - x0;  // the copied columns
        for (int i = 0; i < at; ++i) std::memcpy(rgba + 4 * i, rgba + 4 * at, sizeof edge);
        for (int i = end + 1; i < n; ++i) std::memcpy(rgba + 4 * i, rgba + 4 * end, sizeof edge);
        return true;
    }
    // A segment inside the columns is the clamped row's own pixels.
    const float* storedRow(int x0, int y, int n) const override {
        if (right_ < left_ || top_ < bottom_ || x0 < left_ || x0 + n - 1 > right_) return nullptr;
        return storedRowOf(*input_, x0, std::clamp(y, bottom_, top_), n);
    }
    const std::shared_ptr<const ImageNode>& input() const { return input_; }
    bool clampedRow(int y, int& first, int& last, const float*& row) const {
        first = left_, last = right_;
        row = right_ < left_ || top_ < bottom_ ? nullptr : storedRowOf(*input_, left_, std::clamp(y, bottom_, top_), right_ - left_ + 1);
        return true;
    }

private:
    std::shared_ptr<const ImageNode> input_;
    int left_, right_, bottom_, top_;
};

class OverNode final : public ImageNode {
public:
    OverNode(std::shared_ptr<const ImageNode> top, std::shared_ptr<const ImageNode> bottom, Rect extent)
        : ImageNode(extent), top_(std::move(top)), bottom_(std::move(bottom)) {
        const ImageNode* under = bottom_.get();
        if (const auto* crop = dynamic_cast<const CropNode*>(under)) under = crop->input().get();
        constant_ = dynamic_cast<const ConstantNode*>(under);
    }
    void evaluate(Evaluation& e, int x0, int y, int n, PixelSpan out) const override {
        if (constant_) {
            overConstant(e, x0, y, n, out);
            return;
        }
        // Beside the top (transparent there) the pixels are the background's
        // own, and where the top is opaque they are the top's: a long run of
        // such pixels (a picture laid over part of another) is copied, and
        // the background is evaluated and blended in only around it.
        auto at = [](PixelSpan s, int i) { return PixelSpan{s.r + i, s.g + i, s.b + i, s.a + i}; };
        int first = 0, last = 0;
        coveredColumns(*top_, x0, y, n, first, last);
        const PixelSpan t = e.allocateUninitialised(n);
        if (last > first) e.evaluate(*top_, x0 + first, y, last - first, at(t, first));
        int from = first;
        while (from < last && t.a[from] != 1) ++from;
        int to = from;
        while (to < last && t.a[to] == 1) ++to;
        if (to - from < kOpaqueRun) from = to = last;
        if (from > 0) e.evaluate(*bottom_, x0, y, from, out);
        if (to < n) e.evaluate(*bottom_, x0 + to, y, n - to, at(out, to));
        blend(t, out, first, from);
        blend(t, out, to, last);
        const std::size_t bytes = sizeof(float) * static_cast<std::size_t>(to - from);
        std::memcpy(out.r + from, t.r + from, bytes);
        std::memcpy(out.g + from, t.g + from, bytes);
        std::memcpy(out.b + from, t.b + from, bytes);
        std::memcpy(out.a + from, t.a + from, bytes);
    }
    bool copyRow(int x0, int y, int n, float* rgba) const override {
        if (!constant_ || !copyRowInterleaved(*top_, x0, y, n, rgba)) return false;
        int first = 0, last = 0;
        backgroundColumns(x0, y, n, first, last);
        if (last > first) rowKernels().overColour(rgba + 4 * first, last - first, constant_->colour());
        return true;
    }

private:
    static constexpr int kOpaqueRun = 32;
    // The pixels [first, last) of the segment that a node's extent covers.
    static void coveredColumns(const ImageNode& node, int x0, int y, int n, int& first, int& last) {
        const Rect& r = node.extent();
        const double cy = y + 0.5;
        first = last = 0;
        if (!(cy > r.y && cy < r.y + r.height)) return;
        first = std::clamp(static_cast<int>(std::ceil(r.x - 0.5)) - x0, 0, n);
        last = std::clamp(static_cast<int>(std::floor(r.x + r.width - 0.5)) + 1 - x0, first, n);
    }
    // Pixels [from, to): the top over the background that `out` holds.
    static void blend(const PixelSpan& t, const PixelSpan& out, int from, int to) {
        for (int i = from; i < to; ++i) {
            const float keep = 1 - t.a[i];
            out.r[i] = t.r[i] + out.r[i] * keep;
            out.g[i] = t.g[i] + out.g[i] * keep;
            out.b[i] = t.b[i] + out.b[i] * keep;
            out.a[i] = t.a[i] + out.a[i] * keep;
        }
    }
    // Over a (cropped) constant colour: the top evaluated straight into the
    // output and the colour blended in where the background covers, as the
    // general case computes it (a background of 0 leaves the top as it is).
    void overConstant(Evaluation& e, int x0, int y, int n, PixelSpan out) const {
        e.evaluate(*top_, x0, y, n, out);
        int first = 0, last = 0;
        backgroundColumns(x0, y, n, first, last);
        const float* c = constant_->colour();
        for (int i = first; i < last; ++i) {
            const float keep = 1 - out.a[i];
            out.r[i] = out.r[i] + c[0] * keep;
            out.g[i] = out.g[i] + c[1] * keep;
            out.b[i] = out.b[i] + c[2] * keep;
            out.a[i] = out.a[i] + c[3] * keep;
        }
    }
    // The pixels [first, last) of the segment that the background covers.
    void backgroundColumns(int x0, int y, int n, int& first, int& last) const { coveredColumns(*bottom_, x0, y, n, first, last); }
    std::shared_ptr<const ImageNode> top_, bottom_;
    const ConstantNode* constant_ = nullptr;  // the background's colour, when it is one
};

// Samples its input bilinearly per destination pixel from memory: an input
// kept in memory is sampled where it is; any other is read into memory a
// few rows at a time as the rows a segment's samples fall on are first
// needed, so the rows a warp reads are made just before it reads them.
class WarpNode final : public ImageNode {
public:
    WarpNode(std::shared_ptr<const ImageNode> input, Rect extent, Rect region, WarpRowMap map, WarpFloatRowMap floatMap)
        : ImageNode(extent), input_(std::move(input)), region_(input_->extent().intersection(region)), map_(std::move(map)),
          floatMap_(std::move(floatMap)) {}

    void evaluate(Evaluation& e, int x0, int y, int n, PixelSpan out) const override {
        // Sampled as 4 floats a pixel into scratch, then spread.
        float* rgba = e.allocateInterleaved(n);
        copyRow(x0, y, n, rgba);
        copyStoredRowToSpan(out, x0, n, rgba, x0, n);
    }
    // The samples are 4 floats a pixel already: written as they come.
    bool copyRow(int x0, int y, int n, float* rgba) const override {
        std::call_once(once_, [this] {
            const Image input(input_);
            StoredPixels kept;
            if (input_->stored(kept)) {
                sampler_ = Sampler::read(input, region_);
                input_.reset();  // what the store holds is all that is read from here on
                return;
            }
            partial_ = std::make_unique<PartialRead>(input, region_);
            sampler_ = partial_->sampler();
        });
        if (sampler_.width() <= 0 || sampler_.height() <= 0) {
            std::memset(rgba, 0, 4 * sizeof(float) * static_cast<std::size_t>(n));
            return true;
        }
        if (floatMap_) sampleRow<float>(floatMap_, x0, y, n, rgba);
        else sampleRow<double>(map_, x0, y, n, rgba);
        return true;
    }

private:
    template <class Position, class Map>
    void sampleRow(const Map& map, int x0, int y, int n, float* rgba) const {
        thread_local std::vector<Position> positions;
        if (positions.size() < 2 * static_cast<std::size_t>(n)) positions.resize(2 * static_cast<std::size_t>(n));
        Position* sx = positions.data();
        Position* sy = sx + n;
        map(x0, y, n, sx, sy);
        if (partial_) ensureRows(sy, n);
        if constexpr (std::is_same_v<Position, double>) {
            sampleAt(sx, sy, n, rgba);
        } else {
            // The positions the single-precision steps leave are sampled as
            // doubles, the way a map giving doubles has them sampled.
            thread_local std::vector<int> rest;
            thread_local std::vector<double> left;
            thread_local std::vector<float> samples;
            if (rest.size() < static_cast<std::size_t>(n)) rest.resize(static_cast<std::size_t>(n));
            const int edges = filterRows().sampleInteriorFloat(sampler_.data(), sampler_.stride(), sampler_.left(), sampler_.bottom(),
                                                               sampler_.width(), sampler_.height(), sx, sy, n, rgba, rest.data());
            if (edges == 0) return;
            if (left.size() < 2 * static_cast<std::size_t>(edges)) left.resize(2 * static_cast<std::size_t>(edges));
            if (samples.size() < 4 * static_cast<std::size_t>(edges)) samples.resize(4 * static_cast<std::size_t>(edges));
            for (int k = 0; k < edges; ++k) left[k] = sx[rest[k]], left[edges + k] = sy[rest[k]];
            sampleAt(left.data(), left.data() + edges, edges, samples.data());
            for (int k = 0; k < edges; ++k) std::memcpy(rgba + 4 * rest[k], samples.data() + 4 * k, 4 * sizeof(float));
        }
    }
    // The samples at (sx[i], sy[i]), i < n: the store's interior by the
    // level's rows, the rest by sampleTexel.
    void sampleAt(const double* sx, const double* sy, int n, float* rgba) const {
        thread_local std::vector<int> rest;
        if (rest.size() < static_cast<std::size_t>(n)) rest.resize(static_cast<std::size_t>(n));
        const int edges = filterRows().sampleInterior(sampler_.data(), sampler_.stride(), sampler_.left(), sampler_.bottom(),
                                                      sampler_.width(), sampler_.height(), sx, sy, n, rgba, rest.data());
        // Past the store's corners a curved warp samples where none of the
        // four neighbours is stored: transparent black, as sampleTexel gives
        // it (so too a position that is not a number), without its steps.
        const double left = sampler_.left(), bottom = sampler_.bottom();
        const double right = left + sampler_.width(), top = bottom + sampler_.height();
        for (int k = 0; k < edges; ++k) {
            const int i = rest[static_cast<std::size_t>(k)];
            const double fx = sx[i] - 0.5, fy = sy[i] - 0.5;
            if (!(fx >= left - 1 && fx < right && fy >= bottom - 1 && fy < top)) {
                std::memset(rgba + 4 * i, 0, 4 * sizeof(float));
                continue;
            }
            const Texel p = sampleTexel(sampler_, sx[i], sy[i]);
            std::memcpy(rgba + 4 * i, &p, sizeof p);
        }
    }
    // The store rows the samples at heights sy[0, n) blend (a sample at y
    // reads rows floor(y - 0.5) and the one above), made before they are read.
    // Sixteen bytes of lanes at a time (the scalar loop is not vectorised):
    // a lane that is not a number keeps the bound, as std::min does.
    template <class T>
    void ensureRows(const T* sy, int n) const {
        typedef T Lanes __attribute__((vector_size(16)));
        constexpr int kLanes = 16 / sizeof(T);
        Lanes low[2], high[2];
        for (int k = 0; k < 2; ++k)
            for (int j = 0; j < kLanes; ++j) low[k][j] = INFINITY, high[k][j] = -INFINITY;
        int i = 0;
        for (; i + 2 * kLanes <= n; i += 2 * kLanes)
            for (int k = 0; k < 2; ++k) {
                Lanes v;
                std::memcpy(&v, sy + i + kLanes * k, sizeof v);
                low[k] = v < low[k] ? v : low[k];
                high[k] = v > high[k] ? v : high[k];
            }
        double lo = INFINITY, hi = -INFINITY;
        for (int k = 0; k < 2; ++k)
            for (int j = 0; j < kLanes; ++j) lo = std::min(lo, static_cast<double>(low[k][j])), hi = std::max(hi, static_cast<double>(high[k][j]));
        for (; i < n; ++i) {
            lo = std::min(lo, static_cast<double>(sy[i]));
            hi = std::max(hi, static_cast<double>(sy[i]));
        }
        ensureBetween(lo, hi);
    }
    void ensureBetween(double low, double high) const {
        const double bottom = sampler_.bottom(), top = bottom + sampler_.height();
        low = std::clamp(low, bottom - 2, top + 2);
        high = std::clamp(high, bottom - 2, top + 2);
        if (!(low <= high)) return;  // no finite height: every sample reads nothing stored
        partial_->ensure(static_cast<int>(std::floor(low - 0.5 - bottom)), static_cast<int>(std::floor(high - 0.5 - bottom)) + 2);
    }
    mutable std::shared_ptr<const ImageNode> input_;
    Rect region_;
    WarpRowMap map_;
    WarpFloatRowMap floatMap_;  // instead of map_ when set
    mutable std::once_flag once_;
    mutable Sampler sampler_;
    mutable std::unique_ptr<PartialRead> partial_;
};

// Evaluated whole on first use, then rows copied out of the store.
class MaterialisedNode final : public ImageNode {
public:
    explicit MaterialisedNode(std::shared_ptr<const ImageNode> input) : ImageNode(input->extent()), input_(std::move(input)) {}

    void evaluate(Evaluation&, int x0, int y, int n, PixelSpan out) const override {
        const Sampler& store = read();
        const int row = y - store.bottom();
        if (row < 0 || row >= store.height()) {
            clearSpan(out, 0, n);
            return;
        }
        copyStoredRowToSpan(out, x0, n, store.row(row), store.left(), store.width());
    }
    bool stored(StoredPixels& out) const override {
        const Sampler& store = read();
        out = StoredPixels{store.data(), store.left(), store.bottom(), store.width(), store.height(), store.stride()};
        return true;
    }
    bool copyRow(int x0, int y, int n, float* rgba) const override {
        const Sampler& store = read();
        const int row = y - store.bottom();
        if (row < 0 || row >= store.height()) std::memset(rgba, 0, 4 * sizeof(float) * static_cast<std::size_t>(n));
        else copyStoredRow(rgba, x0, n, store.row(row), store.left(), store.width());
        return true;
    }
    const float* storedRow(int x0, int y, int n) const override {
        const Sampler& store = read();
        const int row = y - store.bottom();
        if (row < 0 || row >= store.height() || x0 < store.left() || x0 + n > store.left() + store.width()) return nullptr;
        return store.row(row) + 4 * static_cast<std::ptrdiff_t>(x0 - store.left());
    }

private:
    // Once stored, the recipe (and what its own stores hold) is let go.
    const Sampler& read() const {
        std::call_once(once_, [this] {
            store_ = Sampler::read(Image(input_), extent());
            input_.reset();
        });
        return store_;
    }
    mutable std::shared_ptr<const ImageNode> input_;
    mutable std::once_flag once_;
    mutable Sampler store_;
};

constexpr std::size_t kBlockFloats = 1 << 18;  // 1 MiB per scratch block

}  // namespace

Rect Rect::intersection(const Rect& o) const {
    double x0 = std::max(x, o.x), y0 = std::max(y, o.y);
    double x1 = std::min(x + width, o.x + o.width), y1 = std::min(y + height, o.y + o.height);
    if (!(x1 > x0 && y1 > y0)) return Rect{};
    return Rect{x0, y0, x1 - x0, y1 - y0};
}

bool Rect::onWholePixels() const {
    return x == std::floor(x) && y == std::floor(y) && width == std::floor(width) && height == std::floor(height);
}

void clearSpan(const PixelSpan& span, int from, int to) {
    if (to <= from) return;
    const std::size_t bytes = static_cast<std::size_t>(to - from) * sizeof(float);
    std::memset(span.r + from, 0, bytes);
    std::memset(span.g + from, 0, bytes);
    std::memset(span.b + from, 0, bytes);
    std::memset(span.a + from, 0, bytes);
}

void interleaveSpan(const PixelSpan& span, int n, float* rgba) { rowKernels().interleave(span, n, rgba); }

void copyStoredRow(float* rgba, int x0, int n, const float* row, int rowLeft, int rowWidth) {
    const int first = std::clamp(rowLeft - x0, 0, n), last = std::clamp(rowLeft + rowWidth - x0, first, n);
    std::memset(rgba, 0, 4 * sizeof(float) * static_cast<std::size_t>(first));
    std::memcpy(rgba + 4 * first, row + 4 * static_cast<std::ptrdiff_t>(x0 + first - rowLeft),
                4 * sizeof(float) * static_cast<std::size_t>(last - first));
    std::memset(rgba + 4 * last, 0, 4 * sizeof(float) * static_cast<std::size_t>(n - last));
}

void copyStoredRowToSpan(const PixelSpan& span, int x0, int n, const float* row, int rowLeft, int rowWidth) {
    // Pixels [first, last) of the segment lie in the row; zero around them.
    const int first = std::clamp(rowLeft - x0, 0, n), last = std::clamp(rowLeft + rowWidth - x0, first, n);
    clearSpan(span, 0, first);
    rowKernels().deinterleave(row + 4 * static_cast<std::ptrdiff_t>(x0 + first - rowLeft), last - first,
                              PixelSpan{span.r + first, span.g + first, span.b + first, span.a + first});
    clearSpan(span, last, n);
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

Image Image::constantColour(float r, float g, float b, float a) { return Image(std::make_shared<ConstantNode>(r, g, b, a)); }

Image Image::transformed(double sx, double sy, double tx, double ty) const {
    if (!node_ || !(sx > 0) || !(sy > 0) || !std::isfinite(tx) || !std::isfinite(ty)) return Image();
    if (sx == 1 && sy == 1 && tx == 0 && ty == 0) return *this;
    if (sx == 1 && sy == 1 && tx == std::floor(tx) && ty == std::floor(ty) && std::fabs(tx) < 1e7 && std::fabs(ty) < 1e7)
        return Image(std::make_shared<ShiftNode>(node_, static_cast<int>(tx), static_cast<int>(ty)));
    return Image(std::make_shared<TransformNode>(node_, sx, sy, tx, ty));
}

Image Image::clampedToExtent() const {
    if (!node_ || node_->extent().isEmpty()) return *this;
    return Image(std::make_shared<ClampNode>(node_));
}

Image Image::composited(const Image& background) const {
    if (!node_) return background;
    if (!background.node_) return *this;
    Rect a = extent(), b = background.extent();
    double x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    double x1 = std::max(a.x + a.width, b.x + b.width), y1 = std::max(a.y + a.height, b.y + b.height);
    return Image(std::make_shared<OverNode>(node_, background.node_, Rect{x0, y0, x1 - x0, y1 - y0}));
}

Image Image::warped(Rect extent, Rect region, WarpMap map) const {
    if (!map) return Image();
    return warpedByRows(*this, extent, region, [map = std::move(map)](int x0, int y, int n, double* sx, double* sy) {
        for (int i = 0; i < n; ++i) map(x0 + i + 0.5, y + 0.5, sx[i], sy[i]);
    });
}

Image warpedByRows(const Image& image, Rect extent, Rect region, WarpRowMap map) {
    if (image.isEmpty() || !map || extent.isEmpty()) return Image();
    return Image(std::make_shared<WarpNode>(image.shared(), extent, region, std::move(map), nullptr));
}

Image warpedByFloatRows(const Image& image, Rect extent, Rect region, WarpFloatRowMap map) {
    if (image.isEmpty() || !map || extent.isEmpty()) return Image();
    return Image(std::make_shared<WarpNode>(image.shared(), extent, region, nullptr, std::move(map)));
}

Image materialised(const Image& image) {
    if (image.isEmpty()) return image;
    const Rect e = image.extent();
    if (e.isEmpty() || !(std::fabs(e.x) < 1e6 && std::fabs(e.y) < 1e6 && e.width < 1e6 && e.height < 1e6)) return image;
    return Image(std::make_shared<MaterialisedNode>(image.shared()));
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
    PixelSpan span = allocateUninitialised(n);
    std::memset(span.r, 0, 4 * (static_cast<std::size_t>(paddedLength(std::max(n, 1))) + kLaneCount) * sizeof(float));
    return span;
}

PixelSpan Evaluation::allocateUninitialised(int n) {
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
    return PixelSpan{base, base + plane, base + 2 * plane, base + 3 * plane};
}

// The four planes of one allocation lie one after another, each at least n long.
float* Evaluation::allocateInterleaved(int n) { return allocateUninitialised(n).r; }

void Evaluation::evaluate(const ImageNode& node, int x0, int y, int n, PixelSpan out) {
    const Rect& e = node.extent();
    double cy = y + 0.5;
    int first = std::max(0, static_cast<int>(std::ceil(e.x - 0.5)) - x0);
    int last = std::min(n, static_cast<int>(std::floor(e.x + e.width - 0.5)) + 1 - x0);
    if (!(cy > e.y && cy < e.y + e.height) || last <= first) {
        clearSpan(out, 0, paddedLength(n));
        return;
    }
    if (first == 0 && last == n) {
        node.evaluate(*this, x0, y, n, out);
        return;
    }
    clearSpan(out, 0, first);
    PixelSpan inner{out.r + first, out.g + first, out.b + first, out.a + first};
    node.evaluate(*this, x0 + first, y, last - first, inner);
    // Pixels of the padding past `last` may have been written by whole-lane kernels.
    clearSpan(out, last, paddedLength(n));
}

bool copyRowInterleaved(const ImageNode& node, int x0, int y, int n, float* rgba) {
    const Rect& e = node.extent();
    const double cy = y + 0.5;
    const int first = std::max(0, static_cast<int>(std::ceil(e.x - 0.5)) - x0);
    const int last = std::min(n, static_cast<int>(std::floor(e.x + e.width - 0.5)) + 1 - x0);
    if (!(cy > e.y && cy < e.y + e.height) || last <= first) {
        std::memset(rgba, 0, 4 * sizeof(float) * static_cast<std::size_t>(std::max(n, 0)));
        return true;
    }
    if (!node.copyRow(x0 + first, y, last - first, rgba + 4 * first)) return false;
    std::memset(rgba, 0, 4 * sizeof(float) * static_cast<std::size_t>(first));
    std::memset(rgba + 4 * last, 0, 4 * sizeof(float) * static_cast<std::size_t>(n - last));
    return true;
}

const float* storedRowOf(const ImageNode& node, int x0, int y, int n) {
    const Rect& e = node.extent();
    const double cy = y + 0.5;
    if (n <= 0 || !(cy > e.y && cy < e.y + e.height) || !(x0 + 0.5 > e.x && x0 + n - 0.5 < e.x + e.width)) return nullptr;
    return node.storedRow(x0, y, n);
}

bool clampedRow(const ImageNode& node, int y, int& first, int& last, const float*& row) {
    const auto* clamp = dynamic_cast<const ClampNode*>(&node);
    return clamp && clamp->clampedRow(y, first, last, row);
}

const ImageNode* clampedSource(const ImageNode& node) {
    const auto* clamp = dynamic_cast<const ClampNode*>(&node);
    return clamp ? clamp->input().get() : nullptr;
}

void Evaluation::readInterleaved(const Image& image, int x0, int y, int n, float* rgba) {
    if (!image.node()) {
        std::memset(rgba, 0, 4 * sizeof(float) * static_cast<std::size_t>(std::max(n, 0)));
        return;
    }
    if (copyRowInterleaved(*image.node(), x0, y, n, rgba)) return;
    interleaveSpan(input(image, x0, y, n), n, rgba);
}

PixelSpan Evaluation::input(const Image& image, int x0, int y, int n) {
    const ImageNode* node = image.node();
    for (const auto& m : memo_)
        if (m.node == node && m.x0 == x0 && m.y == y && m.n == n) return m.span;
    // evaluate() defines every pixel of the segment, so no zeroing first.
    PixelSpan span = allocateUninitialised(n);
    if (node) evaluate(*node, x0, y, n, span);
    else clearSpan(span, 0, n);
    // Whole-lane kernels read the padding: it holds zeros, as it always has.
    clearSpan(span, n, paddedLength(n));
    memo_.push_back({node, x0, y, n, span});
    return span;
}

}  // namespace platform::imaging
