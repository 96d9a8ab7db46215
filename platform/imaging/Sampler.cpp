#include "platform/imaging/Sampler.h"

#include "platform/imaging/Bands.h"
#include "platform/imaging/RowKernels.h"
#include "platform/gpu/WorkProgress.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::imaging {

namespace {
thread_local int concurrency = 1;
// Row segments of reads into memory: whole rows of a 4K picture, so that a
// row-local kernel's widened input is evaluated once a row, not once a segment.
constexpr int kReadSegment = 4096;
}

int evaluationConcurrency() { return concurrency; }
void setEvaluationConcurrency(int threads) { concurrency = std::max(1, threads); }

namespace {
struct PixelStorePool {
    std::mutex mutex;
    std::vector<std::pair<std::unique_ptr<float[]>, std::size_t>> free;  // store, floats
    std::size_t bytes = 0;
};
PixelStorePool& pixelStorePool() {
    static PixelStorePool* pool = new PixelStorePool;  // outlives every store
    return *pool;
}
}  // namespace

std::shared_ptr<float[]> acquirePixelStore(std::size_t floats) {
    PixelStorePool& pool = pixelStorePool();
    std::unique_ptr<float[]> store;
    std::size_t size = 0;
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        // The smallest free store that fits without wasting more than half of it.
        std::size_t best = pool.free.size();
        for (std::size_t i = 0; i < pool.free.size(); ++i) {
            const std::size_t s = pool.free[i].second;
            if (s >= floats && s <= floats + floats / 2 && (best == pool.free.size() || s < pool.free[best].second)) best = i;
        }
        if (best < pool.free.size()) {
            store = std::move(pool.free[best].first);
            size = pool.free[best].second;
            pool.bytes -= size * sizeof(float);
            pool.free.erase(pool.free.begin() + static_cast<std::ptrdiff_t>(best));
        }
    }
    if (!store) {
        store.reset(new float[std::max<std::size_t>(floats, 1)]);
        size = std::max<std::size_t>(floats, 1);
    }
    float* raw = store.release();
    return std::shared_ptr<float[]>(raw, [size](float* p) {
        PixelStorePool& pool = pixelStorePool();
        std::unique_ptr<float[]> owned(p);
        std::lock_guard<std::mutex> lock(pool.mutex);
        // Oldest stores leave first when the pool would grow past its bound.
        while (!pool.free.empty() && pool.bytes + size * sizeof(float) > kPixelStorePoolBytes) {
            pool.bytes -= pool.free.front().second * sizeof(float);
            pool.free.erase(pool.free.begin());
        }
        if (size * sizeof(float) > kPixelStorePoolBytes) return;
        pool.bytes += size * sizeof(float);
        pool.free.emplace_back(std::move(owned), size);
    });
}

namespace {
// Threads for bands, kept once started: a band runs on an idle one, or on a
// new one when all are busy, so a band never waits for a thread (bands of a
// nested read run while their parents' siblings wait for that read).
class BandThreads {
public:
    void run(std::function<void()> task) {
        std::lock_guard<std::mutex> lock(mutex_);
        tasks_.push_back(std::move(task));
        if (idle_ > 0) {
            --idle_;
            wake_.notify_one();
            return;
        }
        std::thread([this] { loop(); }).detach();
    }

private:
    void loop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !tasks_.empty(); });
            std::function<void()> task = std::move(tasks_.front());
            tasks_.pop_front();
            lock.unlock();
            task();
            lock.lock();
            ++idle_;
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    int idle_ = 0;  // waiting threads not yet given a task
};
BandThreads& bandThreads() {
    static BandThreads* threads = new BandThreads;  // its threads live for the process
    return *threads;
}
}  // namespace

std::vector<int> bandCuts(int count, int threads, int least) {
    threads = std::max(threads, 1);
    // Half of an even share of what is left: the first round takes about
    // half the work, and each band after is shorter than the one before,
    // down to the least (or a sixteenth of an even share).
    least = std::max({least, 1, count / (16 * threads)});
    std::vector<int> cuts{0};
    for (int at = 0; at < count;) {
        at += std::min(count - at, std::max(least, (count - at + 2 * threads - 1) / (2 * threads)));
        cuts.push_back(at);
    }
    return cuts;
}

void forEachBand(int count, const std::function<void(int, int)>& fn, int grain) {
    grain = std::max(grain, 1);
    const int threads = std::clamp(count / grain, 1, concurrency);
    gpu::WorkProgress* const progress = gpu::WorkProgress::current();
    if (threads <= 1) {
        if (count > 0) fn(0, count);
        if (progress) progress->advanced();
        return;
    }
    // Bands taken in turn: a thread that the machine's other work holds
    // back takes fewer of them.
    const std::vector<int> cuts = bandCuts(count, threads, std::max(grain / 2, 1));
    const int bands = static_cast<int>(cuts.size()) - 1;
    const int inherited = concurrency;
    std::atomic<int> next{0};
    auto work = [&] {
        for (int i = next.fetch_add(1, std::memory_order_relaxed); i < bands; i = next.fetch_add(1, std::memory_order_relaxed)) {
            fn(cuts[static_cast<std::size_t>(i)], cuts[static_cast<std::size_t>(i) + 1]);
            if (progress) progress->advanced();
        }
    };
    std::mutex mutex;
    std::condition_variable finished;
    int remaining = threads - 1;
    for (int i = 1; i < threads; ++i)
        bandThreads().run([&] {
            setEvaluationConcurrency(inherited);
            gpu::WorkProgress::Scope scope(progress);
            work();
            std::lock_guard<std::mutex> lock(mutex);
            if (--remaining == 0) finished.notify_all();
        });
    work();
    std::unique_lock<std::mutex> lock(mutex);
    finished.wait(lock, [&] { return remaining == 0; });
}

namespace {
// The scratch of a read on this thread, kept between reads (band threads are
// kept too): one Evaluation per nesting level, since a read may start inside
// the evaluation of another read's row on the same thread.
struct NestedEvaluation {
    NestedEvaluation() : evaluation(acquire()) {}
    ~NestedEvaluation() { --levels().depth; }
    NestedEvaluation(const NestedEvaluation&) = delete;
    NestedEvaluation& operator=(const NestedEvaluation&) = delete;
    Evaluation& evaluation;

private:
    struct Levels {
        std::vector<std::unique_ptr<Evaluation>> stack;
        std::size_t depth = 0;
    };
    static Levels& levels() {
        thread_local Levels l;
        return l;
    }
    static Evaluation& acquire() {
        Levels& l = levels();
        if (l.stack.size() <= l.depth) l.stack.push_back(std::make_unique<Evaluation>());
        return *l.stack[l.depth++];
    }
};
}  // namespace

namespace {
// Store rows [begin, end) of `s` evaluated from `image` on this thread.
// `soon`: the rows are read just after they are made (a partial read's
// chunk), so they are written in place through the caches; otherwise the
// store is far larger than the caches and read only after this, so it is
// written past them, four pixels at a time.
void readRows(const Image& image, const Sampler& s, float* pixels, int begin, int end, bool soon) {
    NestedEvaluation nested;
    Evaluation& e = nested.evaluation;
    for (int row = begin; row < end; ++row) {
        float* dst = pixels + 4 * static_cast<std::size_t>(row) * s.width();
        for (int x0 = 0; x0 < s.width(); x0 += kReadSegment) {
            const int n = std::min(kReadSegment, s.width() - x0);
            float* d = dst + 4 * x0;
            e.beginTile();
            const bool aligned = !soon && reinterpret_cast<std::uintptr_t>(d) % 16 == 0;
            float* rgba = aligned ? e.allocateInterleaved(n) : d;
            if (copyRowInterleaved(*image.node(), s.left() + x0, s.bottom() + row, n, rgba)) {
                if (aligned)
                    for (int i = 0; i < 4 * n; i += 4) _mm_stream_ps(d + i, _mm_loadu_ps(rgba + i));
                continue;
            }
            const PixelSpan span = e.input(image, s.left() + x0, s.bottom() + row, n);
            if (aligned) rowKernels().interleaveStreaming(span, n, d);
            else rowKernels().interleave(span, n, d);
        }
    }
    _mm_sfence();
}
}  // namespace

// Any thread: numbers are handed out from blocks taken per thread, so that
// threads making samplers for every row do not contend on one counter.
std::uint64_t Sampler::newIdentity() {
    constexpr std::uint64_t kBlock = 1 << 16;
    static std::atomic<std::uint64_t> blocks{0};
    thread_local std::uint64_t next = 0, end = 0;
    if (next == end) {
        next = blocks.fetch_add(1, std::memory_order_relaxed) * kBlock + 1;
        end = next + kBlock - 1;
    }
    return next++;
}

Sampler Sampler::read(const Image& image, Rect region) {
    Sampler s;
    s.identity_ = newIdentity();
    s.extent_ = image.extent();
    Rect r = image.extent().intersection(region);
    if (r.isEmpty()) return s;
    s.left_ = static_cast<int>(std::floor(r.x));
    s.bottom_ = static_cast<int>(std::floor(r.y));
    s.width_ = static_cast<int>(std::ceil(r.x + r.width)) - s.left_;
    s.height_ = static_cast<int>(std::ceil(r.y + r.height)) - s.bottom_;
    s.stride_ = s.width_;
    // A picture kept in memory over these pixels is sampled where it lies, not copied.
    StoredPixels kept;
    if (image.node()->stored(kept) && kept.left <= s.left_ && kept.bottom <= s.bottom_ &&
        s.left_ + s.width_ <= kept.left + kept.width && s.bottom_ + s.height_ <= kept.bottom + kept.height) {
        const float* first = kept.row(s.bottom_ - kept.bottom) + 4 * static_cast<std::ptrdiff_t>(s.left_ - kept.left);
        s.pixels_ = std::shared_ptr<float[]>(image.shared(), const_cast<float*>(first));
        s.stride_ = kept.rowPixels();
        return s;
    }
    // Every stored pixel is written below, so the store starts uninitialised.
    s.pixels_ = acquirePixelStore(4 * static_cast<std::size_t>(s.width_) * s.height_);
    forEachBand(s.height_, [&](int begin, int end) { readRows(image, s, s.pixels_.get(), begin, end, false); });
    return s;
}

PartialRead::PartialRead(const Image& image, Rect region) : image_(image) {
    Sampler& s = sampler_;
    s.identity_ = Sampler::newIdentity();
    s.extent_ = image.extent();
    const Rect r = image.extent().intersection(region);
    if (r.isEmpty()) return;
    s.left_ = static_cast<int>(std::floor(r.x));
    s.bottom_ = static_cast<int>(std::floor(r.y));
    s.width_ = static_cast<int>(std::ceil(r.x + r.width)) - s.left_;
    s.height_ = static_cast<int>(std::ceil(r.y + r.height)) - s.bottom_;
    s.stride_ = s.width_;
    s.pixels_ = acquirePixelStore(4 * static_cast<std::size_t>(s.width_) * s.height_);
    chunks_ = (s.height_ + kChunkRows - 1) / kChunkRows;
    claimed_ = std::make_unique<std::atomic<bool>[]>(static_cast<std::size_t>(chunks_));
    ready_ = std::make_unique<std::atomic<bool>[]>(static_cast<std::size_t>(chunks_));
}

PartialRead::~PartialRead() = default;

// Chunks [from, to) made on this thread in order, but those another thread
// is making, which are waited for last: a reader whose rows a neighbour's
// reader is making goes on with its other rows instead of waiting idle.
// A chunk's making waits only on the chunks of its own inputs, so a wait
// here always ends.
void PartialRead::makeChunks(int from, int to) {
    for (int chunk = from; chunk < to; ++chunk) {
        const std::size_t c = static_cast<std::size_t>(chunk);
        if (ready_[c].load(std::memory_order_acquire) || claimed_[c].exchange(true, std::memory_order_acq_rel)) continue;
        readRows(image_, sampler_, sampler_.pixels_.get(), chunk * kChunkRows, std::min(sampler_.height_, (chunk + 1) * kChunkRows),
                 true);
        ready_[c].store(true, std::memory_order_release);
        ready_[c].notify_all();
    }
    for (int chunk = from; chunk < to; ++chunk) ready_[static_cast<std::size_t>(chunk)].wait(false, std::memory_order_acquire);
}

void PartialRead::ensure(int first, int last) {
    first = std::max(first, 0);
    last = std::min(last, sampler_.height_);
    if (first >= last) return;
    int from = first / kChunkRows, to = (last - 1) / kChunkRows + 1;
    // Readers ask for the same rows again and again: the chunks made already
    // at either end are passed over without a call, and a request made
    // whole returns here.
    auto ready = [&](int c) { return ready_[static_cast<std::size_t>(c)].load(std::memory_order_acquire); };
    while (from < to && ready(from)) ++from;
    while (from < to && ready(to - 1)) --to;
    if (from >= to) return;
    // A few chunks on this thread (rows in order, so a streaming input goes
    // on); a wide request in bands over the threads, as a whole read: a
    // chunk is many rows, so one is worth a thread of its own. A reader
    // that finds the request already under way joins in on its own thread
    // instead of starting more.
    if (to - from <= 4 || claimed_[static_cast<std::size_t>(from)].load(std::memory_order_relaxed)) return makeChunks(from, to);
    forEachBand(to - from, [&](int begin, int end) { makeChunks(from + begin, from + end); }, 1);
}

RowReader::RowReader(const Image& image, int left, int bottom, int width, Evaluation& evaluation)
    : image_(image), left_(left), bottom_(bottom), width_(std::max(width, 0)), evaluation_(evaluation),
      pixels_(new float[4 * static_cast<std::size_t>(std::max(width, 1))]) {}

const float* RowReader::row(int r) {
    rowInto(r, pixels_.get());
    return pixels_.get();
}

void RowReader::rowInto(int r, float* row) {
    for (int x0 = 0; x0 < width_; x0 += kReadSegment) {
        const int n = std::min(kReadSegment, width_ - x0);
        evaluation_.beginTile();
        evaluation_.readInterleaved(image_, left_ + x0, bottom_ + r, n, row + 4 * x0);
    }
}

void forEachBandOfRows(const Image& image, int left, int bottom, int width, int rows,
                       const std::function<void(int begin, int end, RowReader& reader)>& fn) {
    forEachBand(rows, [&](int begin, int end) {
        NestedEvaluation nested;
        RowReader reader(image, left, bottom, width, nested.evaluation);
        fn(begin, end, reader);
    });
}

void Sampler::sampleEdge(int cx, int cy, float wx, float wy, float* out) const {
    auto at = [&](int x, int y, int k) -> float {
        if (x < 0 || y < 0 || x >= width_ || y >= height_) return 0;
        return row(y)[4 * x + k];
    };
    for (int k = 0; k < 4; ++k) {
        const float p00 = at(cx, cy, k), p10 = at(cx + 1, cy, k), p01 = at(cx, cy + 1, k), p11 = at(cx + 1, cy + 1, k);
        const float lower = p00 + (p10 - p00) * wx, upper = p01 + (p11 - p01) * wx;
        out[k] = lower + (upper - lower) * wy;
    }
}

}  // namespace platform::imaging
