#include "platform/imaging/Filters.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <cmath>
#include <mutex>
#include <numbers>

#include "platform/imaging/Bands.h"
#include "platform/imaging/FilterRows.h"
#include "platform/imaging/FramePaths.h"
#include "platform/imaging/RowKernels.h"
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
        const float* pixels = computed();
        const int row = y - bottom_;
        if (row < 0 || row >= height_) {
            clearSpan(out, 0, n);
            return;
        }
        copyStoredRowToSpan(out, x0, n, pixels + 4 * static_cast<std::size_t>(row) * width_, left_, width_);
    }
    bool stored(StoredPixels& out) const override {
        out = StoredPixels{computed(), left_, bottom_, width_, height_};
        return true;
    }
    bool copyRow(int x0, int y, int n, float* rgba) const override {
        const float* pixels = computed();
        const int row = y - bottom_;
        if (row < 0 || row >= height_) std::fill(rgba, rgba + 4 * static_cast<std::size_t>(n), 0.f);
        else copyStoredRow(rgba, x0, n, pixels + 4 * static_cast<std::size_t>(row) * width_, left_, width_);
        return true;
    }

protected:
    virtual void compute(float* pixels) const = 0;
    int left_, bottom_, width_, height_;

private:
    const float* computed() const {
        std::call_once(once_, [this] {
            // compute() writes every pixel.
            pixels_ = acquirePixelStore(4 * static_cast<std::size_t>(width_) * height_);
            compute(pixels_.get());
        });
        return pixels_.get();
    }

private:
    mutable std::once_flag once_;
    mutable std::shared_ptr<float[]> pixels_;
};

// The columns [inner, end) of a filter's source span (`width` from `left`)
// that its vertical pass sums. Where the input repeats the edges of a
// picture whose rows lie in memory and cover the columns [need, needLast]
// (none when need > needLast),
// its rows are summed where they lie, over the picture's own columns; a
// column outside repeats the edge column in every row, so its sum is the
// edge column's, bit for bit (repeatEdgeSums). Otherwise rows are read into
// the filter's ring, every column.
struct SourceColumns {
    int inner, end;
    bool inPlace;
};
SourceColumns sourceColumnsOf(const Image& input, int left, int width, int probeY, int need, int needLast) {
    int first = 0, last = -1;
    const float* row = nullptr;
    if (!clampedRow(*input.node(), probeY, first, last, row) || !row || (need <= needLast && (first > need || last < needLast)) ||
        first > left + width - 1 || last < left)
        return {0, width, false};
    return {std::max(first - left, 0), std::min(last + 1 - left, width), true};
}
// Source row y from column `inner` of the span: where it lies, or read into
// `slot` (every column of the span) by read().
template <class Read>
const float* sourceRowOf(const Image& input, const SourceColumns& c, int left, int y, float* slot, const Read& read) {
    int first = 0, last = -1;
    const float* row = nullptr;
    if (c.inPlace && clampedRow(*input.node(), y, first, last, row) && row)
        return row + 4 * static_cast<std::ptrdiff_t>(left + c.inner - first);
    read();
    return slot + 4 * static_cast<std::ptrdiff_t>(c.inner);
}
// The sums of the columns outside [inner, end) of a summed row `width` long.
void repeatEdgeSums(float* down, const SourceColumns& c, int width) {
    for (int x = 0; x < c.inner; ++x) std::memcpy(down + 4 * x, down + 4 * c.inner, 4 * sizeof(float));
    for (int x = c.end; x < width; ++x) std::memcpy(down + 4 * x, down + 4 * (c.end - 1), 4 * sizeof(float));
}

// Pixel i of dst is pixel at[i] of src (4 floats a pixel), i < n.
void spreadPixels(float* dst, const float* src, const int* at, int n) {
    auto copy = [&](int i) { std::memcpy(dst + 4 * i, src + 4 * static_cast<std::ptrdiff_t>(at[i]), 4 * sizeof(float)); };
    int i = 0;
    for (; i + 4 <= n; i += 4) copy(i), copy(i + 1), copy(i + 2), copy(i + 3);
    for (; i < n; ++i) copy(i);
}

// A nearest-cell enlargement (nearestCellsEnlarged): each row is copied from
// the cells' row its table names, each pixel from the column its table
// names. The cells are read into memory once, on first use.
class CellsNode final : public ImageNode {
public:
    CellsNode(const Image& cells, Rect over, std::vector<int> columns, std::vector<int> rows)
        : ImageNode(over), cells_(materialised(cells)), left_(static_cast<int>(over.x)), bottom_(static_cast<int>(over.y)),
          columns_(std::move(columns)), rows_(std::move(rows)) {}

    // The cells' store, and the tables as its columns and rows (-1 where
    // the cell lies outside it).
    struct Store {
        StoredPixels pixels;
        std::vector<int> columns, rows;
        bool everyColumn = false;  // no column outside
    };
    const Store& store() const {
        std::call_once(once_, [this] {
            cells_.node()->stored(store_.pixels);
            const StoredPixels& p = store_.pixels;
            auto inStore = [](const std::vector<int>& table, int from, int count) {
                std::vector<int> out(table.size());
                for (std::size_t i = 0; i < table.size(); ++i) out[i] = table[i] >= from && table[i] < from + count ? table[i] - from : -1;
                return out;
            };
            store_.columns = inStore(columns_, p.left, p.pixels ? p.width : 0);
            store_.rows = inStore(rows_, p.bottom, p.pixels ? p.height : 0);
            store_.everyColumn = std::find(store_.columns.begin(), store_.columns.end(), -1) == store_.columns.end();
        });
        return store_;
    }
    int left() const { return left_; }
    int bottom() const { return bottom_; }

    void evaluate(Evaluation& e, int x0, int y, int n, PixelSpan out) const override {
        float* rgba = e.allocateInterleaved(n);
        copyRow(x0, y, n, rgba);
        rowKernels().deinterleave(rgba, n, out);
    }
    bool copyRow(int x0, int y, int n, float* rgba) const override {
        const Store& s = store();
        const int row = s.rows[static_cast<std::size_t>(y - bottom_)];
        if (row < 0) {
            std::memset(rgba, 0, 4 * sizeof(float) * static_cast<std::size_t>(n));
            return true;
        }
        const float* stored = s.pixels.row(row);
        const int* columns = s.columns.data() + (x0 - left_);
        if (s.everyColumn) {
            spreadPixels(rgba, stored, columns, n);
            return true;
        }
        for (int i = 0; i < n; ++i) {
            if (columns[i] >= 0) std::memcpy(rgba + 4 * i, stored + 4 * static_cast<std::ptrdiff_t>(columns[i]), 4 * sizeof(float));
            else std::memset(rgba + 4 * i, 0, 4 * sizeof(float));
        }
        return true;
    }

private:
    Image cells_;
    int left_, bottom_;
    std::vector<int> columns_, rows_;
    mutable std::once_flag once_;
    mutable Store store_;
};

// 2 radius + 1 weights, symmetric to the bit: w[radius + k] and w[radius - k]
// come from the same k * k.
std::vector<float> gaussianWeights(double sigma, int& radius) {
    radius = std::max(1, static_cast<int>(std::ceil(3 * sigma)));
    std::vector<float> w(2 * radius + 1);
    double sum = 0;
    for (int k = -radius; k <= radius; ++k) sum += w[k + radius] = static_cast<float>(std::exp(-0.5 * k * k / (sigma * sigma)));
    for (float& v : w) v = static_cast<float>(v / sum);
    return w;
}

// One thread's run of a blur's rows in order: the source rows the next
// output rows read wait in a ring, as in a band of the whole computation.
// Kept per thread and reused by the next blur it streams; `busy` while a row
// is being made (reading a source row may stream another blur on the thread).
struct BlurStream {
    std::uint64_t owner = 0;
    bool busy = false;
    unsigned lastUse = 0;
    int next = 0;                      // the next source row to read into the ring
    int ready[4] = {-1, -1, -1, -1};   // the output rows held in `out`
    std::vector<float> ring, down, out, cells, own;
    const float* ownFrom = nullptr;    // the cells' row spread into `own`
    std::vector<const float*> rows, at;
    Evaluation evaluation;     // for the source rows' reads
};
std::atomic<std::uint64_t> nextBlurStreamOwner{1};

class BlurNode final : public ComputedNode {
public:
    BlurNode(Image input, double sigma, Rect over, double intensity, bool unsharp)
        : ComputedNode(over), input_(std::move(input)), intensity_(static_cast<float>(intensity)), unsharp_(unsharp),
          weights_(gaussianWeights(sigma, radius_)), owner_(nextBlurStreamOwner.fetch_add(1, std::memory_order_relaxed)) {
        if (const ImageNode* clamped = clampedSource(*input_.node())) cells_ = dynamic_cast<const CellsNode*>(clamped);
    }

    // A reader that asks for the rows in order, as a band of a read into
    // memory or of a render does, has them made as it goes from its own
    // ring, so no store of the whole picture is written and read back. Rows
    // asked out of order (runs of under kMinimumRun rows on average) turn the
    // node into its whole store. Both give the same values bit for bit.
    void evaluate(Evaluation& e, int x0, int y, int n, PixelSpan out) const override {
        if (y < bottom_ || y >= bottom_ + height_) return clearSpan(out, 0, n);
        if (!streamRow(y, [&](const float* row) { copyStoredRowToSpan(out, x0, n, row, left_, width_); }))
            ComputedNode::evaluate(e, x0, y, n, out);
    }
    bool copyRow(int x0, int y, int n, float* rgba) const override {
        if (y < bottom_ || y >= bottom_ + height_) {
            std::fill(rgba, rgba + 4 * static_cast<std::size_t>(n), 0.f);
            return true;
        }
        if (!streamRow(y, [&](const float* row) { copyStoredRow(rgba, x0, n, row, left_, width_); })) return ComputedNode::copyRow(x0, y, n, rgba);
        return true;
    }

protected:
    void compute(float* pixels) const override {
        const int taps = 2 * radius_ + 1, sourceWidth = width_ + 2 * radius_;
        const std::size_t span = 4 * static_cast<std::size_t>(width_), sourceSpan = 4 * static_cast<std::size_t>(sourceWidth);
        // The cells' rows are summed where they lie, band by band.
        if (const CellRoute* route = cellRoute()) {
            const std::size_t cellSpan = 4 * static_cast<std::size_t>(route->columns);
            forEachBand(height_, [&](int first, int last) {
                const std::shared_ptr<float[]> scratch = acquirePixelStore(kGroup * (cellSpan + sourceSpan) + span);
                std::array<float*, kGroup> cells, down, dst;
                for (int i = 0; i < kGroup; ++i) {
                    cells[i] = scratch.get() + cellSpan * static_cast<std::size_t>(i);
                    down[i] = scratch.get() + kGroup * cellSpan + sourceSpan * static_cast<std::size_t>(i);
                }
                float* own = scratch.get() + kGroup * (cellSpan + sourceSpan);
                const float* ownFrom = nullptr;
                for (int y = first; y < last; y += kGroup) {
                    const int group = std::min(kGroup, last - y);
                    for (int i = 0; i < kGroup; ++i) dst[i] = pixels + span * static_cast<std::size_t>(y + std::min(i, group - 1));
                    cellOutputRows(*route, y, group, cells, down, own, ownFrom, dst);
                }
            });
            return;
        }
        // Band by band, the vertical pass first: each band keeps the source
        // rows its next output row reads in a ring (read once each, a band's
        // first rows also by the band before), sums them down into one row and
        // that row across, so no intermediate picture leaves the caches.
        const SourceColumns columns = sourceColumns();
        forEachBandOfRows(input_, left_ - radius_, bottom_ - radius_, sourceWidth, height_, [&](int first, int last, RowReader& reader) {
            const int slots = taps + kGroup - 1;
            const std::shared_ptr<float[]> scratch = acquirePixelStore(sourceSpan * (static_cast<std::size_t>(slots) + kGroup));
            float* ring = scratch.get();
            std::array<float*, kGroup> down;
            for (int i = 0; i < kGroup; ++i) down[i] = ring + sourceSpan * static_cast<std::size_t>(slots + i);
            std::vector<const float*> rows(static_cast<std::size_t>(slots)), at(static_cast<std::size_t>(slots));
            int next = first;  // the next source row to read; source row y + k is tap k of output row y
            for (int y = first; y < last; y += kGroup) {
                const int group = std::min(kGroup, last - y);
                for (; next <= y + group - 1 + 2 * radius_; ++next) {
                    float* slot = ring + sourceSpan * static_cast<std::size_t>(next % slots);
                    at[static_cast<std::size_t>(next % slots)] = sourceRow(next, columns, slot, [&] { reader.rowInto(next, slot); });
                }
                std::array<float*, kGroup> dst;
                for (int i = 0; i < kGroup; ++i) dst[i] = pixels + span * static_cast<std::size_t>(y + std::min(i, group - 1));
                outputRows(y, group, at.data(), slots, rows.data(), down, dst, columns);
            }
        });
    }

private:
    static constexpr int kMinimumRun = 12;
    // Output rows made together, each source row read once for all of them:
    // the ring holds kGroup - 1 rows more than the taps.
    static constexpr int kGroup = 4;

    // The input as a nearest-cell enlargement clamped to its extent, with
    // every source row and column on a cell in the cells' store: source row
    // r (0: the extent's bottom row less the radius) is rows[r], the cells'
    // row from the least column any source column takes, `columns` of them;
    // source column i of the span is column spread[i] of those, so its
    // vertical sum is that column's.
    struct CellRoute {
        std::vector<const float*> rows;
        std::vector<int> spread;
        int columns = 0;
    };
    const CellRoute* cellRoute() const {
        if (!cells_) return nullptr;
        std::call_once(routeOnce_, [this] {
            const CellsNode::Store& s = cells_->store();
            const Rect& e = cells_->extent();
            const int right = cells_->left() + static_cast<int>(e.width) - 1, top = cells_->bottom() + static_cast<int>(e.height) - 1;
            auto route = std::make_unique<CellRoute>();
            const int sourceWidth = width_ + 2 * radius_, sourceHeight = height_ + 2 * radius_;
            route->spread.resize(static_cast<std::size_t>(sourceWidth));
            int lowest = std::numeric_limits<int>::max(), highest = -1;
            for (int i = 0; i < sourceWidth; ++i) {
                const int column = s.columns[static_cast<std::size_t>(std::clamp(left_ - radius_ + i, cells_->left(), right) - cells_->left())];
                if (column < 0) return;
                route->spread[static_cast<std::size_t>(i)] = column;
                lowest = std::min(lowest, column), highest = std::max(highest, column);
            }
            for (int& c : route->spread) c -= lowest;
            route->columns = highest - lowest + 1;
            for (int r = 0; r < sourceHeight; ++r) {
                const int row = s.rows[static_cast<std::size_t>(std::clamp(bottom_ - radius_ + r, cells_->bottom(), top) - cells_->bottom())];
                if (row < 0) return;
                route->rows.push_back(s.pixels.row(row) + 4 * static_cast<std::ptrdiff_t>(lowest));
            }
            route_ = std::move(route);
        });
        return route_.get();
    }

    // Output rows y ... y + group - 1 into dst[0, group) from the cells'
    // rows: the vertical sums over the cells' columns into cells[i], spread
    // over the span's columns into down[i], then summed across as
    // outputRows does. `own` holds the unsharp mask's own pixels, the cells'
    // row `ownFrom` spread (null: none yet); the output rows of one cell
    // share them.
    void cellOutputRows(const CellRoute& route, int y, int group, const std::array<float*, kGroup>& cells,
                        const std::array<float*, kGroup>& down, float* own, const float*& ownFrom,
                        const std::array<float*, kGroup>& dst) const {
        const int taps = 2 * radius_ + 1, sourceWidth = width_ + 2 * radius_;
        const FilterRows& sums = filterRows();
        const float* const* rows = route.rows.data() + y;
        const int count = 4 * route.columns;
        if (group == 4) sums.symmetricRowQuad(cells.data(), rows, weights_.data(), taps, count);
        else {
            if (group >= 2) sums.symmetricRowPair(cells[0], cells[1], rows, weights_.data(), taps, count);
            if (group != 2) sums.symmetricRows(cells[group - 1], rows + group - 1, weights_.data(), taps, count);
        }
        const int span = 4 * width_;
        for (int i = 0; i < group; ++i) {
            spreadPixels(down[i], cells[i], route.spread.data(), sourceWidth);
            if (!unsharp_) {
                sums.symmetricTaps(dst[i], down[i], 4, weights_.data(), taps, span);
                continue;
            }
            if (rows[radius_ + i] != ownFrom) spreadPixels(own, ownFrom = rows[radius_ + i], route.spread.data() + radius_, width_);
            sums.sharpenedTaps(dst[i], own, intensity_, down[i], 4, weights_.data(), taps, span);
        }
    }

    SourceColumns sourceColumns() const {
        return sourceColumnsOf(input_, left_ - radius_, width_ + 2 * radius_, bottom_ - radius_, left_, left_ + width_ - 1);
    }
    // Source row r (0: the extent's bottom row less the radius) from column
    // `inner` of the span: where it lies, or read into `slot` by read().
    template <class Read>
    const float* sourceRow(int r, const SourceColumns& c, float* slot, const Read& read) const {
        return sourceRowOf(input_, c, left_ - radius_, bottom_ - radius_ + r, slot, read);
    }

    // Output rows y ... y + group - 1 (rows from the bottom of the extent,
    // group <= kGroup) into dst[0, group) from source rows y ... y + group -
    // 1 + 2r, source row k at at[k % slots] (from column `inner`).
    void outputRows(int y, int group, const float* const* at, int slots, const float** rows, const std::array<float*, kGroup>& down,
                    const std::array<float*, kGroup>& dst, const SourceColumns& c) const {
        const int taps = 2 * radius_ + 1, sourceWidth = width_ + 2 * radius_;
        const std::size_t span = 4 * static_cast<std::size_t>(width_);
        const FilterRows& sums = filterRows();
        for (int k = 0; k < taps + group - 1; ++k) rows[k] = at[(y + k) % slots];
        // The Gaussian's weights are symmetric (gaussianWeights): each pair of
        // taps about the centre is added before it is weighed.
        const int count = 4 * (c.end - c.inner);
        float* inner[kGroup];
        for (int i = 0; i < kGroup; ++i) inner[i] = down[i] + 4 * c.inner;
        if (group == 4) sums.symmetricRowQuad(inner, rows, weights_.data(), taps, count);
        else {
            if (group >= 2) sums.symmetricRowPair(inner[0], inner[1], rows, weights_.data(), taps, count);
            if (group != 2) sums.symmetricRows(inner[group - 1], rows + group - 1, weights_.data(), taps, count);
        }
        for (int i = 0; i < group; ++i) repeatEdgeSums(down[i], c, sourceWidth);
        for (int i = 0; i < group; ++i) {
            if (!unsharp_) sums.symmetricTaps(dst[i], down[i], 4, weights_.data(), taps, static_cast<int>(span));
            // The unsharp mask's own pixels: the centre source row.
            else sums.sharpenedTaps(dst[i], rows[radius_ + i] + 4 * (radius_ - c.inner), intensity_, down[i], 4, weights_.data(), taps,
                                    static_cast<int>(span));
        }
    }

    // Hands `use` row y (4 floats a pixel over the extent's columns) from this
    // thread's stream; false when the node keeps its whole store instead.
    template <class Use>
    bool streamRow(int y, const Use& use) const {
        if (whole_.load(std::memory_order_acquire)) return false;
        BlurStream* stream = streamOfThisThread();
        if (!stream) return false;
        stream->busy = true;
        const int r = y - bottom_;
        int slot = -1, held = -1;
        for (int i = 0; i < kGroup; ++i) {
            if (r == stream->ready[i]) slot = i;
            held = std::max(held, stream->ready[i]);
        }
        if (slot < 0) {
            const bool continues = stream->ready[0] >= 0 && r == held + 1;
            if (!continues) {
                const int restarts = restarts_.fetch_add(1, std::memory_order_relaxed) + 1;
                if (restarts > 16 && restarts * kMinimumRun > served_.load(std::memory_order_relaxed)) {
                    whole_.store(true, std::memory_order_release);
                    stream->busy = false;
                    return false;
                }
                stream->next = r;
            }
            makeRows(*stream, r);
            slot = 0;
        }
        served_.fetch_add(1, std::memory_order_relaxed);
        use(stream->out.data() + 4 * static_cast<std::size_t>(width_) * static_cast<std::size_t>(slot));
        stream->busy = false;
        return true;
    }

    // Rows r ... r + kGroup - 1 (fewer at the top) into the stream's
    // output, reading the source rows the ring lacks.
    void makeRows(BlurStream& s, int r) const {
        const int taps = 2 * radius_ + 1, slots = taps + kGroup - 1, sourceWidth = width_ + 2 * radius_;
        const std::size_t span = 4 * static_cast<std::size_t>(width_), sourceSpan = 4 * static_cast<std::size_t>(sourceWidth);
        if (s.down.size() < kGroup * sourceSpan) s.down.resize(kGroup * sourceSpan);
        if (s.out.size() < kGroup * span) s.out.resize(kGroup * span);
        const int group = std::min(kGroup, height_ - r);
        std::array<float*, kGroup> down, out;
        if (const CellRoute* route = cellRoute()) {
            const std::size_t cellSpan = 4 * static_cast<std::size_t>(route->columns);
            if (s.cells.size() < kGroup * cellSpan) s.cells.resize(kGroup * cellSpan);
            if (s.own.size() < span) {
                s.own.resize(span);
                s.ownFrom = nullptr;
            }
            std::array<float*, kGroup> cells;
            for (int i = 0; i < kGroup; ++i) {
                cells[i] = s.cells.data() + cellSpan * static_cast<std::size_t>(i);
                down[i] = s.down.data() + sourceSpan * static_cast<std::size_t>(i);
                out[i] = s.out.data() + span * static_cast<std::size_t>(std::min(i, group - 1));
            }
            cellOutputRows(*route, r, group, cells, down, s.own.data(), s.ownFrom, out);
            for (int i = 0; i < kGroup; ++i) s.ready[i] = i < group ? r + i : -1;
            return;
        }
        if (s.ring.size() < sourceSpan * slots) s.ring.resize(sourceSpan * slots);
        if (s.rows.size() < static_cast<std::size_t>(slots)) s.rows.resize(static_cast<std::size_t>(slots));
        if (s.at.size() < static_cast<std::size_t>(slots)) s.at.resize(static_cast<std::size_t>(slots));
        constexpr int kSegment = 4096;
        const SourceColumns columns = sourceColumns();
        for (; s.next <= r + group - 1 + 2 * radius_; ++s.next) {
            float* row = s.ring.data() + sourceSpan * static_cast<std::size_t>(s.next % slots);
            s.at[static_cast<std::size_t>(s.next % slots)] = sourceRow(s.next, columns, row, [&] {
                for (int x0 = 0; x0 < sourceWidth; x0 += kSegment) {
                    s.evaluation.beginTile();
                    s.evaluation.readInterleaved(input_, left_ - radius_ + x0, bottom_ - radius_ + s.next,
                                                 std::min(kSegment, sourceWidth - x0), row + 4 * static_cast<std::size_t>(x0));
                }
            });
        }
        for (int i = 0; i < kGroup; ++i) {
            down[i] = s.down.data() + sourceSpan * static_cast<std::size_t>(i);
            out[i] = s.out.data() + span * static_cast<std::size_t>(i);
        }
        outputRows(r, group, s.at.data(), slots, s.rows.data(), down, out, columns);
        for (int i = 0; i < kGroup; ++i) s.ready[i] = i < group ? r + i : -1;
    }

    // This thread's stream of the node, taken over from the stream used
    // longest ago when it has none; none when every stream is busy and the
    // thread already keeps several.
    BlurStream* streamOfThisThread() const {
        thread_local std::vector<std::unique_ptr<BlurStream>> streams;
        thread_local unsigned uses = 0;
        ++uses;
        BlurStream* oldest = nullptr;
        for (const auto& s : streams) {
            if (s->owner == owner_) {
                if (s->busy) return nullptr;
                s->lastUse = uses;
                return s.get();
            }
            if (!s->busy && (!oldest || s->lastUse < oldest->lastUse)) oldest = s.get();
        }
        if (!oldest || streams.size() < 4) {
            if (streams.size() >= 8) return nullptr;
            streams.push_back(std::make_unique<BlurStream>());
            oldest = streams.back().get();
        }
        oldest->owner = owner_;
        oldest->lastUse = uses;
        oldest->ownFrom = nullptr;
        std::fill(std::begin(oldest->ready), std::end(oldest->ready), -1);
        return oldest;
    }

    Image input_;
    float intensity_;
    bool unsharp_;
    int radius_ = 0;
    std::vector<float> weights_;
    std::uint64_t owner_;
    const CellsNode* cells_ = nullptr;  // kept by input_
    mutable std::once_flag routeOnce_;
    mutable std::unique_ptr<CellRoute> route_;
    mutable std::atomic<bool> whole_{false};
    mutable std::atomic<int> restarts_{0}, served_{0};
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
    void compute(float* pixels) const override {
        const Taps across = lanczosTaps(left_, width_, sx_), up = lanczosTaps(bottom_, height_, sy_);
        const int x0 = across.first.front(), x1 = across.first.back() + static_cast<int>(across.weights.back().size());
        const int y0 = up.first.front();
        std::size_t deepest = 1;
        for (const auto& w : up.weights) deepest = std::max(deepest, w.size());
        const std::size_t sourceSpan = 4 * static_cast<std::size_t>(x1 - x0);
        const auto pixelTaps = filterRows().pixelTaps;
        // The horizontal taps as one table, every output given the most taps
        // any has: the extra weights are 0 and read past the row's end, where
        // the summed row is followed by zeros.
        int acrossTaps = 1;
        for (const auto& w : across.weights) acrossTaps = std::max(acrossTaps, static_cast<int>(w.size()));
        std::vector<int> firstAcross(static_cast<std::size_t>(width_));
        std::vector<float> weightsAcross(static_cast<std::size_t>(width_) * static_cast<std::size_t>(acrossTaps), 0.f);
        for (int x = 0; x < width_; ++x) {
            firstAcross[static_cast<std::size_t>(x)] = across.first[static_cast<std::size_t>(x)] - x0;
            std::copy(across.weights[static_cast<std::size_t>(x)].begin(), across.weights[static_cast<std::size_t>(x)].end(),
                      weightsAcross.begin() + static_cast<std::ptrdiff_t>(x) * acrossTaps);
        }
        const std::size_t pad = 4 * static_cast<std::size_t>(acrossTaps);
        const SourceColumns columns = sourceColumnsOf(input_, x0, x1 - x0, y0, x0, x0 - 1);
        // Up to kRun output rows at a time read their rows once for all: the
        // ring holds the most any kRun neighbours read.
        constexpr int kRun = 4;
        std::size_t slots = deepest;
        for (int y = 0; y + 1 < height_; ++y) {
            const int top = std::min(y + kRun, height_) - 1;
            slots = std::max(slots, static_cast<std::size_t>(up.first[top] + static_cast<int>(up.weights[top].size()) - up.first[y]));
        }
        const auto sumRun = filterRows().weightedRowRun;
        // Band by band, the vertical pass first, as the blur's: the source rows
        // an output row reads wait in a ring (an output row's first source row
        // never goes back), are summed down into one row and that row across.
        forEachBandOfRows(input_, x0, y0, x1 - x0, height_, [&](int first, int last, RowReader& reader) {
            const std::shared_ptr<float[]> scratch = acquirePixelStore(sourceSpan * slots + kRun * (sourceSpan + pad));
            float* ring = scratch.get();
            std::array<float*, kRun> down, inner;
            for (int i = 0; i < kRun; ++i) {
                down[i] = ring + sourceSpan * slots + (sourceSpan + pad) * i;
                inner[i] = down[i] + 4 * columns.inner;
                std::fill(down[i] + sourceSpan, down[i] + sourceSpan + pad, 0.f);
            }
            std::vector<const float*> rows(slots), at(slots);
            int next = up.first[first] - y0;  // the next source row to read
            for (int y = first; y < last;) {
                float* dst = pixels + 4 * static_cast<std::size_t>(width_) * y;
                if (up.weights[y].empty()) {
                    std::fill(dst, dst + 4 * static_cast<std::size_t>(width_), 0.f);
                    ++y;
                    continue;
                }
                int outputs = 1;
                while (outputs < kRun && y + outputs < last && !up.weights[y + outputs].empty()) ++outputs;
                const int from = up.first[y] - y0, top = y + outputs - 1;
                const int to = up.first[top] - y0 + static_cast<int>(up.weights[top].size());
                for (next = std::max(next, from); next < to; ++next) {
                    float* slot = ring + sourceSpan * (static_cast<std::size_t>(next) % slots);
                    at[static_cast<std::size_t>(next) % slots] = sourceRowOf(input_, columns, x0, y0 + next, slot, [&] { reader.rowInto(next, slot); });
                }
                for (int k = 0; k < to - from; ++k) rows[k] = at[(static_cast<std::size_t>(from) + k) % slots];
                const float* weights[kRun];
                int starts[kRun], taps[kRun];
                for (int i = 0; i < outputs; ++i) {
                    weights[i] = up.weights[y + i].data();
                    starts[i] = up.first[y + i] - up.first[y];
                    taps[i] = static_cast<int>(up.weights[y + i].size());
                }
                sumRun(inner.data(), rows.data(), weights, starts, taps, outputs, 4 * (columns.end - columns.inner));
                for (int i = 0; i < outputs; ++i) {
                    repeatEdgeSums(down[i], columns, x1 - x0);
                    pixelTaps(dst + 4 * static_cast<std::size_t>(width_) * i, down[i], firstAcross.data(), weightsAcross.data(), acrossTaps,
                              width_);
                }
                y += outputs;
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

class ColourMatrixNode final : public ImageNode {
public:
    ColourMatrixNode(std::shared_ptr<const ImageNode> input, const ColourMatrixVectors& m)
        : ImageNode(input->extent()), input_(std::move(input)), m_(m) {}
    void evaluate(Evaluation& e, int x0, int y, int n, PixelSpan out) const override {
        e.evaluate(*input_, x0, y, n, out);
        for (int i = 0; i < n; ++i) {
            const float a = out.a[i];
            const float inv = a > 0 ? 1.0f / a : 0.0f;
            const float c[4] = {out.r[i] * inv, out.g[i] * inv, out.b[i] * inv, a};
            auto dot = [&](const std::array<float, 4>& v, float bias) { return v[0] * c[0] + v[1] * c[1] + v[2] * c[2] + v[3] * c[3] + bias; };
            const float na = dot(m_.a, m_.bias[3]);
            out.r[i] = dot(m_.r, m_.bias[0]) * na;
            out.g[i] = dot(m_.g, m_.bias[1]) * na;
            out.b[i] = dot(m_.b, m_.bias[2]) * na;
            out.a[i] = na;
        }
    }

private:
    std::shared_ptr<const ImageNode> input_;
    ColourMatrixVectors m_;
};

bool usable(const Rect& r) {
    return !r.isEmpty() && std::isfinite(r.x) && std::isfinite(r.y) && r.width < 1e6 && r.height < 1e6;
}

// A Gaussian whose nearest outer taps weigh under a float's precision
// (2^-24) of the centre's moves no pixel by more than a rounding or two:
// the picture is handed back as it is.
bool belowPrecision(double sigma) { return !(std::exp(-0.5 / (sigma * sigma)) >= 0x1p-24); }

}  // namespace

Image gaussianBlurred(const Image& image, double sigma, Rect over) {
    if (image.isEmpty() || !usable(over)) return Image();
    if (!(sigma > 0) || belowPrecision(sigma)) return image.cropped(over);
    return Image(std::make_shared<BlurNode>(image, sigma, over, 0, false));
}

Image unsharpMasked(const Image& image, double radius, double intensity, Rect over) {
    if (image.isEmpty() || !usable(over)) return Image();
    if (!(radius > 0) || intensity == 0 || belowPrecision(radius)) return image.cropped(over);
    return Image(std::make_shared<BlurNode>(image, radius, over, intensity, true));
}

Image lanczosScaled(const Image& image, double scale, double aspectRatio, Rect over) {
    if (image.isEmpty() || !usable(over) || !(scale > 0) || !(aspectRatio > 0)) return Image();
    return Image(std::make_shared<LanczosNode>(image, scale * aspectRatio, scale, over));
}

Image nearestCellsEnlarged(const Image& cells, Rect over, std::vector<int> columns, std::vector<int> rows) {
    auto onPixels = [](const Rect& r) {
        return usable(r) && std::fabs(r.x) < 1e6 && std::fabs(r.y) < 1e6 && r.onWholePixels();
    };
    if (cells.isEmpty() || !onPixels(over) || !onPixels(cells.extent()) || columns.size() != static_cast<std::size_t>(over.width) ||
        rows.size() != static_cast<std::size_t>(over.height))
        return Image();
    return Image(std::make_shared<CellsNode>(cells, over, std::move(columns), std::move(rows)));
}

Image exposureAdjusted(const Image& image, double ev) {
    if (image.isEmpty()) return image;
    return Image(std::make_shared<ExposureNode>(image.shared(), static_cast<float>(std::exp2(ev))));
}

Image colourMatrixed(const Image& image, const ColourMatrixVectors& vectors) {
    if (image.isEmpty()) return image;
    return Image(std::make_shared<ColourMatrixNode>(image.shared(), vectors));
}

}  // namespace platform::imaging
