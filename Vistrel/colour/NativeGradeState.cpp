#include "Vistrel/colour/NativeGradeState.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <vector>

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

// When more than this share of the texels that went through the table in a
// new grade's first frame had to be computed, the table costs that frame more
// than it saves: the frame takes the direct pass, bar one tile in
// kProbeStride (one at least), which keeps measuring and filling the table.
constexpr double kMissLimit = 0.5;
constexpr std::size_t kProbeStride = 128;
// Tiles of a band that one job compares and writes: 4 KiB of each row.
constexpr int kChunkTiles = 16;
// Parts of a band's rows that jobs take apart when no tile is compared.
constexpr int kBandParts = 4;
// Texels measured in a frame before it may leave the table for the rest of it.
constexpr std::uint64_t kSwitchAfter = 16 * NativeGradeState::kTileSize * NativeGradeState::kTileSize;
// The table is cleared a slice per new grade (see Core::nextTag).
constexpr std::size_t kScrubSlices = 254;
// Drawables whose pictures are remembered (a layer has two or three).
constexpr std::size_t kRememberedDrawables = 8;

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

// A drawable drawn through the state: which one, and the frame it holds.
struct DrawnPicture {
    std::uint64_t key = 0;
    const std::uint8_t* pixels = nullptr;
    int width = 0, height = 0;
    std::size_t stride = 0;
    std::uint64_t frame = 0;
    bool same(std::uint64_t k, const gpu::Texture& t) const {
        return key == k && pixels == t.row(0) && width == t.width() && height == t.height() && stride == t.bytesPerRow();
    }
};

}  // namespace

struct NativeGradeState::Core {
    explicit Core(Route r) : route(r) {}
    const Route route;
    std::mutex mutex;  // held while a frame is graded
    bool closed = false;
    // Frames encoded before the last reset() keep nothing.
    std::atomic<std::uint64_t> epoch{1};

    LargeBlock table;
    std::uint32_t tag = 0;  // the current grade's tag in the table, 1...255
    GradeKey tableKey;
    std::size_t scrubNext = 0;

    // The last frame (the caller's buffer) and what it was graded with.
    std::shared_ptr<gpu::Texture> held;
    const gpu::PixelBuffer* heldBuffer = nullptr;  // its pixel buffer (alive while `held` is): Changes::since
    GradeKey heldKey;
    // Frames are numbered by `frames`; changes[n % kHistory] holds a byte per
    // tile, set where frame n differs from frame n - 1, for the frames from
    // historyStart on (frames before it changed every tile).
    std::uint64_t frames = 0;
    std::array<std::vector<std::uint8_t>, NativeGradeState::kHistory> changes;
    std::uint64_t historyStart = 0;
    std::vector<DrawnPicture> drawn;

    bool cacheChosen = true;
    // The last frame entered most of the colours it computed in the table
    // (they were opaque): under the same grade the table fills.
    bool filling = false;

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

    // Every drawable's picture is unknown from frame n on.
    void forgetPictures(std::uint64_t n) {
        drawn.clear();
        historyStart = n + 1;
    }

    void remember(std::uint64_t key, const gpu::Texture& t, std::uint64_t n) {
        std::erase_if(drawn, [&](const DrawnPicture& d) { return d.pixels == t.row(0); });
        if (key == 0) return;
        if (drawn.size() >= kRememberedDrawables)
            drawn.erase(std::min_element(drawn.begin(), drawn.end(), [](const auto& a, const auto& b) { return a.frame < b.frame; }));
        drawn.push_back({key, t.row(0), t.width(), t.height(), t.bytesPerRow(), n});
    }

    void release() {
        epoch.fetch_add(1);
        table.release();
        tag = 0;
        tableKey = {};
        scrubNext = 0;
        held.reset();
        heldBuffer = nullptr;
        heldKey = {};
        for (auto& c : changes) std::vector<std::uint8_t>().swap(c);
        forgetPictures(frames);
        cacheChosen = true;
        filling = false;
        std::lock_guard<std::mutex> lock(statisticsMutex);
        statistics.cacheBytes = 0;
        statistics.frameHeld = false;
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

std::uint64_t NativeGradeState::epoch() const { return core_->epoch.load(); }

NativeGradeState::Statistics NativeGradeState::statistics() const {
    std::lock_guard<std::mutex> lock(core_->statisticsMutex);
    return core_->statistics;
}

void NativeGradeState::gradeFrame(Core& core, gpu::WorkerPool& pool, const std::shared_ptr<gpu::Texture>& sourceTexture,
                                  gpu::Texture& destination, std::uint64_t drawableKey, std::uint64_t epoch, std::uint64_t generation,
                                  const grade::ExactUniforms& uniforms, const grade::GradeArguments& arguments,
                                  const grade::PickedTargets& targets, const gpu::PixelBuffer* sourceBuffer, const Changes* known) {
    std::lock_guard<std::mutex> lock(core.mutex);
    const gpu::Texture& source = *sourceTexture;
    const grade::GradeKernels& kernels = grade::gradeKernels();
    const int width = std::min(source.width(), destination.width());
    const int height = std::min(source.height(), destination.height());
    const GradeKey key{generation, uniforms.profile};
    const bool usable = !core.closed && epoch == core.epoch.load() && generation != 0 && width > 0 && height > 0;
    const int columns = (width + kTileSize - 1) / kTileSize;
    const int rows = (height + kTileSize - 1) / kTileSize;
    const std::size_t tiles = static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows);
    const std::uint64_t frame = core.frames;

    // The held frame stands for the same grade at the same size only; a
    // drawable lacks the tiles changed since the frame it holds.
    const gpu::Texture* held = core.held.get();
    const bool compare = usable && held && held->width() == width && held->height() == height && core.heldKey == key;
    // Without the held frame (or a frame that keeps nothing) the changes
    // since any drawable's picture are unknown.
    if (!compare) core.forgetPictures(frame);
    std::vector<std::uint8_t> lacking;  // a byte per tile, or empty: every tile
    if (usable && drawableKey != 0) {
        auto it = std::find_if(core.drawn.begin(), core.drawn.end(), [&](const DrawnPicture& d) { return d.same(drawableKey, destination); });
        if (it != core.drawn.end() && it->frame + 1 >= core.historyStart) {
            lacking.assign(tiles, 0);
            for (std::uint64_t n = it->frame + 1; n < frame && !lacking.empty(); ++n) {
                const std::vector<std::uint8_t>& c = core.changes[n % kHistory];
                if (c.size() != tiles) lacking.clear();
                for (std::size_t i = 0; i < c.size() && !lacking.empty(); ++i) lacking[i] |= c[i];
            }
        }
    }
    std::vector<std::uint8_t>& changed = core.changes[frame % kHistory];
    if (usable) changed.assign(tiles, 1);
    // Tiles the source may have changed since the held frame (a byte per
    // tile), or empty: any.
    std::vector<std::uint8_t> mayDiffer;
    if (compare && known && sourceBuffer && known->since == core.heldBuffer && core.heldBuffer) {
        mayDiffer.assign(tiles, 0);
        for (const Changes::Region& r : known->regions) {
            const int x0 = std::clamp(r.x0, 0, width), x1 = std::clamp(r.x1, x0, width);
            const int y0 = std::clamp(r.y0, 0, height), y1 = std::clamp(r.y1, y0, height);
            if (x1 == x0 || y1 == y0) continue;
            for (int ty = y0 / kTileSize; ty <= (y1 - 1) / kTileSize; ++ty)
                for (int tx = x0 / kTileSize; tx <= (x1 - 1) / kTileSize; ++tx)
                    mayDiffer[static_cast<std::size_t>(ty) * static_cast<std::size_t>(columns) + static_cast<std::size_t>(tx)] = 1;
        }
    }

    // A new grade starts an empty table: a new tag, no clearing.
    bool tabled = usable && core.route != Route::direct && (core.table || core.table.allocate(NativeGradeState::kCacheBytes));
    // A grade kept from the frame before fills its table further with every
    // frame, whatever colours come: each opaque colour is computed once,
    // after which it is a lookup. Such a frame stays on the table; a new
    // grade's first frame, or one whose misses were translucent texels
    // (never entered), may leave it.
    const bool keptGrade = tabled && core.tableKey == key;
    if (tabled && !keptGrade) core.nextTag(key);
    const grade::ColourTable table{tabled ? core.entries() : nullptr, core.tag};
    const bool filling = keptGrade && core.filling;

    const bool cacheChosen = core.cacheChosen || filling;
    const std::size_t probeStride = std::clamp<std::size_t>(tiles, 1, kProbeStride);
    const std::size_t probePhase = frame % probeStride;
    static_assert(kChunkTiles <= 32);
    std::atomic<std::uint64_t> cachedPixels{0}, gradedPixels{0}, enteredPixels{0};
    std::atomic<std::size_t> unchangedTiles{0}, keptTiles{0}, cachedTiles{0};
    std::atomic<bool> leftTable{false};
    const bool adaptive = core.route == Route::adaptive;
    const bool mayLeave = adaptive && !filling;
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
                enteredPixels.fetch_add(counts.entered, std::memory_order_relaxed);
                // Counted by a tile's first part (the parts of a tile that leaves the table mid-frame may differ; the pictures do not).
                if (y0 % kTileSize == 0) cachedTiles.fetch_add(static_cast<std::size_t>(end - t), std::memory_order_relaxed);
                if (mayLeave && pixels >= kSwitchAfter && double(graded) > kMissLimit * double(pixels))
                    leftTable.store(true, std::memory_order_relaxed);
            } else {
                kernels.exactGrade(source, destination, uniforms, arguments, targets, ux0, uy0, ux1, uy1);
            }
            t = end;
        }
    };
    // One job: kChunkTiles tiles of a band, compared row by row across their
    // whole width (so that memory is read in long runs), then written where
    // they changed or the drawable lacks them.
    // Without a comparison every tile is written whole, so a job takes a
    // part of its band's rows: smaller jobs keep the last worker's tail short.
    const int chunks = (columns + kChunkTiles - 1) / kChunkTiles;
    const int parts = compare ? 1 : kBandParts;
    pool.parallelFor(static_cast<std::size_t>(rows) * static_cast<std::size_t>(chunks) * static_cast<std::size_t>(parts), [&](std::size_t job) {
        const int part = static_cast<int>(job % static_cast<std::size_t>(parts));
        const std::size_t tilesJob = job / static_cast<std::size_t>(parts);
        const int band = static_cast<int>(tilesJob / chunks), t0 = static_cast<int>(tilesJob % chunks) * kChunkTiles;
        const int t1 = std::min(columns, t0 + kChunkTiles);
        const int bandTop = band * kTileSize, bandBottom = std::min(height, bandTop + kTileSize);
        const int y0 = std::min(bandBottom, bandTop + part * (kTileSize / kBandParts));
        const int y1 = part + 1 == parts ? bandBottom : std::min(bandBottom, y0 + kTileSize / kBandParts);
        const std::size_t first = static_cast<std::size_t>(band) * static_cast<std::size_t>(columns);
        const auto all = static_cast<std::uint32_t>((std::uint64_t{1} << (t1 - t0)) - 1);
        auto span = [&](int t) { return 4 * static_cast<std::size_t>(std::min(width, t * kTileSize)); };

        std::uint32_t differs = all;  // bit k: tile t0 + k differs from the held frame
        if (compare) {
            // Row by row, each run of tiles not yet found changed (nor known
            // unchanged) in one comparison; a tile found changed is not read further.
            differs = 0;
            std::uint32_t settled = 0;  // known unchanged, or found changed
            if (!mayDiffer.empty())
                for (int t = t0; t < t1; ++t)
                    if (!mayDiffer[first + static_cast<std::size_t>(t)]) settled |= 1u << (t - t0);
            for (int y = y0; y < y1 && (differs | settled) != all; ++y) {
                const std::uint8_t* a = source.row(y) + span(t0);
                const std::uint8_t* b = held->row(y) + span(t0);
                for (int t = t0; t < t1;) {
                    if ((differs | settled) >> (t - t0) & 1) {
                        ++t;
                        continue;
                    }
                    int end = t + 1;
                    while (end < t1 && !((differs | settled) >> (end - t0) & 1)) ++end;
                    const std::size_t at = span(t) - span(t0);
                    if (std::memcmp(a + at, b + at, span(end) - span(t)) != 0)
                        for (int k = t; k < end; ++k) {
                            const std::size_t from = span(k) - span(t0);
                            if (std::memcmp(a + from, b + from, span(k + 1) - span(k)) != 0) differs |= 1u << (k - t0);
                        }
                    t = end;
                }
            }
            unchangedTiles.fetch_add(static_cast<std::size_t>(t1 - t0 - std::popcount(differs)), std::memory_order_relaxed);
        }
        std::uint32_t write = lacking.empty() ? all : differs;
        for (int t = t0; t < t1; ++t) {
            if (!lacking.empty() && lacking[first + static_cast<std::size_t>(t)]) write |= 1u << (t - t0);
            if (usable && part == 0) changed[first + static_cast<std::size_t>(t)] = differs >> (t - t0) & 1;
        }
        if (part == 0) keptTiles.fetch_add(static_cast<std::size_t>(t1 - t0 - std::popcount(write)), std::memory_order_relaxed);
        if (y0 == y1) return;
        // Runs of tiles to write are graded together.
        for (int t = t0; t < t1;) {
            if (!(write >> (t - t0) & 1)) {
                ++t;
                continue;
            }
            int end = t + 1;
            while (end < t1 && (write >> (end - t0) & 1)) ++end;
            gradeRun(t, end, y0, y1);
            t = end;
        }
    });

    if (usable) {
        core.held = sourceTexture;
        core.heldBuffer = sourceBuffer;
        core.heldKey = key;
        core.historyStart = std::max(core.historyStart, frame + 1 > kHistory ? frame + 1 - kHistory : 0);
        core.remember(drawableKey, destination, frame);
    } else {
        core.held.reset();
        core.heldBuffer = nullptr;
    }
    const std::uint64_t measured = cachedPixels.load(), graded = gradedPixels.load();
    // What a new grade's first frame starts with: the table, unless this
    // frame's colours were mostly new to it.
    if (measured > 0) {
        core.cacheChosen = double(graded) <= kMissLimit * double(measured);
        core.filling = 2 * enteredPixels.load() >= graded;
    }
    if (!tabled) core.filling = false;
    ++core.frames;

    std::lock_guard<std::mutex> statisticsLock(core.statisticsMutex);
    Statistics& s = core.statistics;
    s.cacheBytes = core.table.size();
    s.frameHeld = core.held != nullptr;
    s.frames = core.frames;
    s.tiles = tiles;
    s.unchangedTiles = unchangedTiles.load();
    s.keptTiles = keptTiles.load();
    s.cachedTiles = cachedTiles.load();
    s.directTiles = tiles - s.keptTiles - s.cachedTiles;
    s.cachedPixels = measured;
    s.gradedPixels = graded;
    s.cacheChosen = core.cacheChosen;
}

}  // namespace vistrel
