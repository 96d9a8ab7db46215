#include "Vistrel/colour/NativeGradeState.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include <sys/mman.h>

#include "Vistrel/colour/GradeKernels.h"
#include "platform/gpu/Device.h"

namespace vistrel {
namespace gpu = platform::gpu;

namespace {

// What the kept frame and the colour table were made for: the same prepared
// state and colour profile give the same picture of the same texel.
struct GradeKey {
    std::uint64_t generation = 0;
    std::uint32_t profile = 0;
    bool operator==(const GradeKey&) const = default;
};

// When more than this share of the texels that went through the table had to
// be computed, the table costs more than it saves: the frame takes the direct
// pass, bar one tile in kProbeStride (one at least), which keeps measuring
// and filling the table so that it is taken again once it pays.
constexpr double kMissLimit = 0.5;
constexpr std::size_t kProbeStride = 128;
// Tiles of a band that one job compares and copies: 4 KiB of each row.
constexpr int kChunkTiles = 16;
// Texels measured in a frame before it may leave the table for the rest of it.
constexpr std::uint64_t kSwitchAfter = 16 * NativeGradeState::kTileSize * NativeGradeState::kTileSize;
// While more than this share of the tiles of compared frames changes (or the
// grade changes from frame to frame), copying each frame for the next costs
// more than it saves: one frame in kKeepEvery is kept, so that the next one
// can tell when the changes stop.
constexpr double kChangedLimit = 0.9;
constexpr std::uint64_t kKeepEvery = 4;
// The table is cleared a slice per new grade (see Core::nextTag).
constexpr std::size_t kScrubSlices = 254;

// Anonymous memory, on large pages where the system has them, that the
// system hands out zeroed as it is first touched: no clearing pass.
class LargeBlock {
public:
    LargeBlock() = default;
    LargeBlock(const LargeBlock&) = delete;
    LargeBlock& operator=(const LargeBlock&) = delete;
    ~LargeBlock() { release(); }

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    explicit operator bool() const { return data_ != nullptr; }

    bool allocate(std::size_t size) {
        release();
        constexpr std::size_t kLarge = std::size_t{2} << 20;
        size = (size + kLarge - 1) / kLarge * kLarge;
        std::size_t span = size + kLarge;
        void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return false;
        // Keep the large-page-aligned part only.
        auto start = reinterpret_cast<std::uintptr_t>(p);
        std::uintptr_t aligned = (start + kLarge - 1) / kLarge * kLarge;
        if (aligned > start) munmap(p, aligned - start);
        std::size_t tail = start + span - (aligned + size);
        if (tail > 0) munmap(reinterpret_cast<void*>(aligned + size), tail);
        madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
        data_ = reinterpret_cast<std::uint8_t*>(aligned);
        size_ = size;
        return true;
    }
    void release() {
        if (data_) munmap(data_, size_);
        data_ = nullptr;
        size_ = 0;
    }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// A rectangle of rows: the first row's bytes and the distance between rows.
struct Rows {
    std::uint8_t* first;
    std::size_t stride;
};

void copyRows(Rows to, Rows from, std::size_t bytes, int rows) {
    for (int y = 0; y < rows; ++y) std::memcpy(to.first + to.stride * y, from.first + from.stride * y, bytes);
}

}  // namespace

struct NativeGradeState::Core {
    explicit Core(Route r) : route(r) {}
    const Route route;
    std::mutex mutex;  // held while a frame is graded
    bool closed = false;

    LargeBlock table;
    std::uint32_t tag = 0;  // the current grade's tag in the table, 1...255
    GradeKey tableKey;
    std::size_t scrubNext = 0;

    LargeBlock keptInput, keptOutput;  // the last frame and its picture, rows of keptStride bytes
    std::size_t keptStride = 0;
    int keptWidth = 0, keptHeight = 0;
    bool keptValid = false;
    GradeKey keptKey;
    bool changingThroughout = false;

    bool cacheChosen = true;
    std::uint64_t frames = 0;

    mutable std::mutex statisticsMutex;
    Statistics statistics;

    std::uint32_t* entries() const { return reinterpret_cast<std::uint32_t*>(table.data()); }

    // A new grade: the next tag, with the entries that could still carry it
    // gone. Each new tag clears one slice of entries left by older ones, so
    // that every entry has been cleared by the time its tag comes round again
    // (once every 255 grades) without a pass over the whole table.
    void nextTag(const GradeKey& key) {
        tag = tag % 255 + 1;
        tableKey = key;
        // Whole cache lines of entries per slice, the last one shorter.
        const std::size_t slice = (grade::ColourTable::kEntries + 16 * kScrubSlices - 1) / (16 * kScrubSlices) * 16;
        const std::size_t begin = scrubNext * slice, end = std::min(grade::ColourTable::kEntries, begin + slice);
        scrubNext = (scrubNext + 1) % kScrubSlices;
        std::uint32_t* e = entries();
        for (std::size_t i = begin; i < end; i += 16) {
            std::uint32_t any = 0;
            for (int k = 0; k < 16; ++k) any |= e[i + k];
            // Untouched memory stays untouched.
            if (any) std::memset(e + i, 0, 16 * sizeof(std::uint32_t));
        }
    }

    void release() {
        table.release();
        tag = 0;
        tableKey = {};
        scrubNext = 0;
        keptInput.release();
        keptOutput.release();
        keptStride = 0;
        keptWidth = keptHeight = 0;
        keptValid = false;
        keptKey = {};
        changingThroughout = false;
        cacheChosen = true;
        std::lock_guard<std::mutex> lock(statisticsMutex);
        statistics.cacheBytes = statistics.keptBytes = 0;
    }
};

NativeGradeState::NativeGradeState(Route route) : core_(std::make_shared<Core>(route)) {}

NativeGradeState::~NativeGradeState() {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->closed = true;
    core_->release();
}

void NativeGradeState::reset() {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->release();
}

NativeGradeState::Statistics NativeGradeState::statistics() const {
    std::lock_guard<std::mutex> lock(core_->statisticsMutex);
    return core_->statistics;
}

void NativeGradeState::gradeFrame(Core& core, gpu::WorkerPool& pool, const gpu::Texture& source, gpu::Texture& destination,
                                  std::uint64_t generation, const grade::ExactUniforms& uniforms, const grade::GradeArguments& arguments,
                                  const grade::PickedTargets& targets) {
    std::lock_guard<std::mutex> lock(core.mutex);
    const grade::GradeKernels& kernels = grade::gradeKernels();
    const int width = std::min(source.width(), destination.width());
    const int height = std::min(source.height(), destination.height());
    const GradeKey key{generation, uniforms.profile};
    const bool usable = !core.closed && generation != 0 && width > 0 && height > 0;

    // The kept frame stands for the same grade at the same size only. While
    // every tile keeps changing, only one frame in kKeepEvery is kept, to
    // notice when that stops.
    bool compare = false, keep = false;
    if (usable) {
        if (core.keptWidth != width || core.keptHeight != height || !core.keptInput || !core.keptOutput) {
            core.keptStride = (4 * static_cast<std::size_t>(width) + 63) / 64 * 64;
            bool made = core.keptInput.allocate(core.keptStride * static_cast<std::size_t>(height)) &&
                        core.keptOutput.allocate(core.keptStride * static_cast<std::size_t>(height));
            if (!made) {
                core.keptInput.release();
                core.keptOutput.release();
            }
            core.keptWidth = made ? width : 0;
            core.keptHeight = made ? height : 0;
            core.keptValid = false;
        }
        // A new grade changes every tile, like a frame that changes throughout.
        if (core.keptKey != key) core.changingThroughout = true;
        compare = core.keptValid && core.keptKey == key;
        keep = core.keptInput && (!core.changingThroughout || core.frames % kKeepEvery == 0);
        core.keptKey = key;
        core.keptValid = false;  // until every tile has been stored again
    }

    // A new grade starts an empty table: a new tag, no clearing.
    bool tabled = usable && core.route != Route::direct && (core.table || core.table.allocate(NativeGradeState::kCacheBytes));
    if (tabled && core.tableKey != key) core.nextTag(key);
    const grade::ColourTable table{tabled ? core.entries() : nullptr, core.tag};

    const int columns = (width + kTileSize - 1) / kTileSize;
    const int rows = (height + kTileSize - 1) / kTileSize;
    const std::size_t tiles = static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows);
    const bool cacheChosen = core.cacheChosen;
    const std::size_t probeStride = std::clamp<std::size_t>(tiles, 1, kProbeStride);
    const std::size_t probePhase = core.frames % probeStride;
    const Rows keptIn{core.keptInput.data(), core.keptStride}, keptOut{core.keptOutput.data(), core.keptStride};
    static_assert(kChunkTiles <= 32);
    std::atomic<std::uint64_t> cachedPixels{0}, gradedPixels{0};
    std::atomic<std::size_t> keptTiles{0}, cachedTiles{0};
    std::atomic<bool> leftTable{false};
    const bool adaptive = core.route == Route::adaptive;
    // Grades tiles [t0, t1) of one band: through the table or directly, per tile as chosen.
    auto gradeRun = [&](int t0, int t1, int y0, int y1) {
        const auto uy0 = static_cast<std::uint32_t>(y0), uy1 = static_cast<std::uint32_t>(y1);
        for (int t = t0; t < t1;) {
            auto viaTable = [&](int tile) {
                const std::size_t i = static_cast<std::size_t>(y0 / kTileSize) * columns + tile;
                return table.entries && (!adaptive || i % probeStride == probePhase || (cacheChosen && !leftTable.load(std::memory_order_relaxed)));
            };
            const bool cached = viaTable(t);
            int end = t + 1;
            while (end < t1 && viaTable(end) == cached) ++end;
            const auto ux0 = static_cast<std::uint32_t>(t * kTileSize), ux1 = static_cast<std::uint32_t>(std::min(width, end * kTileSize));
            if (cached) {
                grade::CachedCounts counts = kernels.cachedGrade(source, destination, uniforms, arguments, targets, table, ux0, uy0, ux1, uy1);
                std::uint64_t pixels = cachedPixels.fetch_add(counts.pixels, std::memory_order_relaxed) + counts.pixels;
                std::uint64_t graded = gradedPixels.fetch_add(counts.graded, std::memory_order_relaxed) + counts.graded;
                cachedTiles.fetch_add(static_cast<std::size_t>(end - t), std::memory_order_relaxed);
                if (pixels >= kSwitchAfter && double(graded) > kMissLimit * double(pixels)) leftTable.store(true, std::memory_order_relaxed);
            } else {
                kernels.exactGrade(source, destination, uniforms, arguments, targets, ux0, uy0, ux1, uy1);
            }
            t = end;
        }
    };
    // One job: kChunkTiles tiles of a band, compared and copied row by row
    // across their whole width (so that memory is read in long runs).
    const int chunks = (columns + kChunkTiles - 1) / kChunkTiles;
    pool.parallelFor(static_cast<std::size_t>(rows) * static_cast<std::size_t>(chunks), [&](std::size_t job) {
        const int band = static_cast<int>(job / chunks), t0 = static_cast<int>(job % chunks) * kChunkTiles;
        const int t1 = std::min(columns, t0 + kChunkTiles);
        const int y0 = band * kTileSize, y1 = std::min(height, y0 + kTileSize);
        const auto all = static_cast<std::uint32_t>((std::uint64_t{1} << (t1 - t0)) - 1);
        auto span = [&](int t) { return 4 * static_cast<std::size_t>(std::min(width, t * kTileSize)); };
        auto rowsAt = [&](const Rows& r, int t) { return Rows{r.first + r.stride * y0 + span(t), r.stride}; };
        const Rows in{source.row(0), source.bytesPerRow()}, out{destination.row(0), destination.bytesPerRow()};

        std::uint32_t changed = all;  // bit k: tile t0 + k differs from the kept frame
        if (compare) {
            // Row by row, the kept picture of the tiles not (yet) found changed is
            // copied as their rows are compared: the four streams go together.
            changed = 0;
            for (int y = 0; y < y1 - y0 && changed != all; ++y) {
                const std::uint8_t* a = rowsAt(in, t0).first + in.stride * y;
                const std::uint8_t* b = rowsAt(keptIn, t0).first + keptIn.stride * y;
                std::uint8_t* to = rowsAt(out, t0).first + out.stride * y;
                const std::uint8_t* from = rowsAt(keptOut, t0).first + keptOut.stride * y;
                if (changed == 0 && std::memcmp(a, b, span(t1) - span(t0)) == 0) {
                    std::memcpy(to, from, span(t1) - span(t0));
                    continue;
                }
                for (int t = t0; t < t1; ++t) {
                    const std::size_t at = span(t) - span(t0), bytes = span(t + 1) - span(t);
                    if (changed >> (t - t0) & 1) continue;
                    if (std::memcmp(a + at, b + at, bytes) != 0) changed |= 1u << (t - t0);
                    else std::memcpy(to + at, from + at, bytes);
                }
            }
        }
        // Runs of tiles alike (kept or changed) are handled together.
        for (int t = t0; t < t1;) {
            const bool differs = changed >> (t - t0) & 1;
            int end = t + 1;
            while (end < t1 && ((changed >> (end - t0) & 1) != 0) == differs) ++end;
            const std::size_t bytes = span(end) - span(t);
            if (!differs) {
                keptTiles.fetch_add(static_cast<std::size_t>(end - t), std::memory_order_relaxed);
            } else {
                gradeRun(t, end, y0, y1);
                if (keep) {
                    copyRows(rowsAt(keptIn, t), rowsAt(in, t), bytes, y1 - y0);
                    copyRows(rowsAt(keptOut, t), rowsAt(out, t), bytes, y1 - y0);
                }
            }
            t = end;
        }
    });

    if (keep) core.keptValid = true;
    if (compare) core.changingThroughout = double(tiles - keptTiles.load()) > kChangedLimit * double(tiles);
    const std::uint64_t measured = cachedPixels.load(), graded = gradedPixels.load();
    if (measured > 0) core.cacheChosen = double(graded) <= kMissLimit * double(measured);
    ++core.frames;

    std::lock_guard<std::mutex> statisticsLock(core.statisticsMutex);
    Statistics& s = core.statistics;
    s.cacheBytes = core.table.size();
    s.keptBytes = core.keptInput.size() + core.keptOutput.size();
    s.frames = core.frames;
    s.tiles = tiles;
    s.keptTiles = keptTiles.load();
    s.cachedTiles = cachedTiles.load();
    s.directTiles = tiles - s.keptTiles - s.cachedTiles;
    s.cachedPixels = measured;
    s.gradedPixels = graded;
    s.cacheChosen = core.cacheChosen;
}

}  // namespace vistrel
