// Grades a 3840 x 2160 BGRA frame through the Core Image route (saturation
// step, grade kernels, render into a BGRA drawable) and the native pass (one
// dispatch), with five wheels, band shifts, sixteen picked colours,
// temperature, tint and a curve, on one core and on all cores. Counters:
// frame_ms the mean frame time, best_ms the fastest frame, copy_ms the
// fastest plain copy of the same frame on as many threads in the same run,
// vs_copy = best_ms / copy_ms, Mpx_s_core the best frame's megapixels per
// second per core, cpu_ms the process's CPU time per frame. The fastest
// frame is the figure that other work on the machine disturbs least.
//
// The display-state benchmarks grade through NativeGradeState (colour table
// and kept tiles), each frame interleaved with its baseline so both see the
// same load; every figure also as a ratio within the run:
// - Desktop: a desktop frame with every tile changed each frame (it
//   alternates with a copy that differs in one pixel per tile). Target:
//   rate_of_copy = copy_ms / best_ms at least 0.12 (vs_copy at most 8.3).
//   vs_direct against the plain pass; cold_ms the first frame of a new
//   prepared state.
// - Random, RandomNewAdjustment: uniformly random colours, a new frame each
//   time (and in the second a new prepared state each time, a slider being
//   dragged), every eighth frame checked against the plain pass. Targets on
//   8 threads: vs_copy at most 13 for Random (its table fills over the
//   first frames, then every colour is a lookup) and at most 26 for
//   RandomNewAdjustment (which takes the plain pass); mean_vs_direct and
//   vs_direct at most 1.05.
// - TenPercentChanged: the desktop with a tenth of its tiles replaced each
//   frame. Target: vs_full (against a full re-grade through a state of its
//   own, every tile changed) at most 0.2; written: the share of tiles the
//   last frame wrote (changed, or missing from its drawable); vs_direct
//   against the plain pass of the same frame; compare_vs_full: comparing
//   every tile alone (as in Still) against the full re-grade, the floor of
//   vs_full for any exact comparison of the frames.
// - Still: the same picture again, in a new buffer. Target: vs_compare
//   (against comparing every tile with a copy of the frame, alone) at most 1.5.
// cache_MiB: the state's colour table at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "bench/support/HostNow.h"
#include "Vistrel/colour/ColourGrade.h"
#include "bench/support/GradeFixtures.h"
#include "bench/support/DesktopScene.h"
#include "Vistrel/colour/NativeColourPass.h"
#include "platform/core/Clock.h"
#include "platform/gpu/Device.h"
#include "platform/sim/Compositor.h"
#include "platform/sim/World.h"
#include "platform/imaging/ColourControls.h"
#include "platform/imaging/Context.h"

namespace {
namespace gpu = platform::gpu;
namespace imaging = platform::imaging;
using namespace vistrel;
using vistrel::bench::fullGrade;
using vistrel::bench::makeDesktopFrame;

constexpr int kWidth = 3840;
constexpr int kHeight = 2160;

struct Setup {
    std::shared_ptr<gpu::Device> device;
    std::shared_ptr<gpu::CommandQueue> queue;
    std::shared_ptr<gpu::TextureCache> cache;
    std::shared_ptr<gpu::PixelBuffer> frame;
    std::shared_ptr<gpu::Texture> drawable;
    double copySeconds = 0;

    explicit Setup(unsigned threads) {
        device = gpu::Device::create({"bench", threads});
        queue = device->makeCommandQueue();
        cache = gpu::TextureCache::create(device);
        frame = makeDesktopFrame(kWidth, kHeight);
        drawable = device->makeTexture({gpu::PixelFormat::bgra8Unorm, kWidth, kHeight, gpu::TextureUsage::shaderWrite});
        copySeconds = measureCopy();
    }

    // A plain copy of the frame into the drawable over the same pool: the best of several.
    double measureCopy() {
        double best = 1e9;
        for (int run = 0; run < 12; ++run) {
            const platform::HostTime start = platform::SystemClock::shared().hostReading();
            device->workers().parallelFor(kHeight / 8, [&](std::size_t band) {
                for (int y = int(band) * 8; y < int(band) * 8 + 8; ++y)
                    std::memcpy(drawable->row(y), frame->baseAddress() + y * frame->bytesPerRow(), 4 * kWidth);
            });
            best = std::min(best, (platform::SystemClock::shared().hostReading() - start).count());
        }
        return best;
    }
};

// CPU seconds used by the whole process so far (all threads).
double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec * 1e-6;
}

void report(benchmark::State& state, const Setup& setup, double totalSeconds, double bestSeconds, std::size_t frames,
            double cpuSeconds) {
    double frameSeconds = totalSeconds / double(frames);
    double cores = setup.device->workers().concurrency();
    state.counters["cpu_ms"] = cpuSeconds / double(frames) * 1e3;
    state.counters["frame_ms"] = frameSeconds * 1e3;
    state.counters["best_ms"] = bestSeconds * 1e3;
    state.counters["copy_ms"] = setup.copySeconds * 1e3;
    state.counters["vs_copy"] = bestSeconds / setup.copySeconds;
    state.counters["Mpx_s_core"] = double(kWidth) * kHeight / bestSeconds / 1e6 / cores;
}

void BM_CoreImageRoute(benchmark::State& state) {
    Setup setup(static_cast<unsigned>(state.range(0)));
    DisplayAdjustment a = fullGrade();
    auto prepared = ColourGrade::prepare(a);
    imaging::Context context(setup.device);
    auto controls = imaging::ColourControls::make();
    double total = 0, best = 1e9;
    std::size_t frames = 0;
    double cpuStart = processCpuSeconds();
    for (auto _ : state) {
        const platform::HostTime start = platform::SystemClock::shared().hostReading();
        auto source = imaging::Image::fromPixelBuffer(setup.frame);
        controls->setInputImage(source);
        controls->setSaturation(a.saturationScale());
        auto graded = ColourGrade::apply(controls->outputImage().value_or(source), source, prepared);
        auto buffer = setup.queue->makeCommandBuffer();
        (void)context.render(graded, setup.drawable, *buffer, imaging::Rect{0, 0, kWidth, kHeight}, gpu::ColourSpace::deviceRGB());
        buffer->commit();
        buffer->waitUntilCompleted();
        controls->setInputImage(std::nullopt);
        double seconds = (platform::SystemClock::shared().hostReading() - start).count();
        total += seconds;
        best = std::min(best, seconds);
        ++frames;
    }
    report(state, setup, total, best, frames, processCpuSeconds() - cpuStart);
}

void BM_NativeRoute(benchmark::State& state) {
    Setup setup(static_cast<unsigned>(state.range(0)));
    auto pass = NativeColourPass::make(setup.device, setup.cache);
    if (!pass.ok()) {
        state.SkipWithError(pass.error().message.c_str());
        return;
    }
    DisplayAdjustment a = fullGrade();
    auto grade = ColourGrade::prepare(a);
    auto prepared = (*pass)->prepare(a, grade.arguments, grade.custom.arguments);
    double total = 0, best = 1e9;
    std::size_t frames = 0;
    double cpuStart = processCpuSeconds();
    for (auto _ : state) {
        const platform::HostTime start = platform::SystemClock::shared().hostReading();
        auto buffer = setup.queue->makeCommandBuffer();
        if (!(*pass)->encode(setup.frame, setup.drawable, *prepared, gpu::ColourSpace::deviceRGB(), buffer)) {
            state.SkipWithError("native pass refused the frame");
            return;
        }
        buffer->commit();
        buffer->waitUntilCompleted();
        double seconds = (platform::SystemClock::shared().hostReading() - start).count();
        total += seconds;
        best = std::min(best, seconds);
        ++frames;
    }
    report(state, setup, total, best, frames, processCpuSeconds() - cpuStart);
}

// Fastest and mean of a series of timed frames.
struct Timing {
    double total = 0, best = 1e9;
    std::size_t count = 0;
    void add(double seconds) {
        total += seconds;
        best = std::min(best, seconds);
        ++count;
    }
    double mean() const { return count ? total / double(count) : 0; }
};


// The native pass with and without a display state, drawing into a rotating
// set of three drawables as an overlay's layer hands them out: each state's
// own, which keep their pixels and are known to it, and the plain pass's.
struct StateBench : Setup {
    std::shared_ptr<NativeColourPass> pass;
    DisplayAdjustment adjustment = fullGrade();
    ColourGrade::Prepared grade = ColourGrade::prepare(adjustment);
    std::optional<NativeColourPass::Prepared> prepared;
    struct Rotation {
        std::vector<std::shared_ptr<gpu::Texture>> drawables;
        std::size_t next = 0;
    };
    std::map<const NativeGradeState*, Rotation> rotations;
    std::shared_ptr<gpu::Texture> last;

    explicit StateBench(unsigned threads) : Setup(threads) {
        auto made = NativeColourPass::make(device, cache);
        if (made.ok()) pass = *made;
        if (pass) prepared = pass->prepare(adjustment, grade.arguments, grade.custom.arguments);
    }
    bool ready() const { return pass && prepared; }
    void renew() { prepared = pass->prepare(adjustment, grade.arguments, grade.custom.arguments); }

    // One frame; the seconds it took, or a negative number when the pass refused it.
    double run(const std::shared_ptr<gpu::PixelBuffer>& frame, NativeGradeState* state) {
        Rotation& rotation = rotations[state];
        if (rotation.drawables.empty())
            for (int i = 0; i < 3; ++i)
                rotation.drawables.push_back(device->makeTexture({gpu::PixelFormat::bgra8Unorm, kWidth, kHeight, gpu::TextureUsage::shaderWrite}));
        const std::size_t index = rotation.next++ % rotation.drawables.size();
        last = rotation.drawables[index];
        platform::HostTime start = vistrel::bench::hostNow();
        auto buffer = queue->makeCommandBuffer();
        bool encoded = state ? pass->encode(frame, last, *prepared, gpu::ColourSpace::deviceRGB(), buffer, *state, index + 1)
                             : pass->encode(frame, last, *prepared, gpu::ColourSpace::deviceRGB(), buffer);
        if (!encoded) return -1;
        buffer->commit();
        buffer->waitUntilCompleted();
        return (vistrel::bench::hostNow() - start).count();
    }
    // The last output equals the plain pass's picture of the frame.
    bool lastIsExact(const std::shared_ptr<gpu::PixelBuffer>& frame) {
        auto output = last;
        if (run(frame, nullptr) < 0) return false;
        for (int y = 0; y < kHeight; ++y)
            if (std::memcmp(output->row(y), last->row(y), 4 * kWidth) != 0) return false;
        return true;
    }
    void reportState(benchmark::State& state, const NativeGradeState& grade, const Timing& timing) {
        state.counters["frame_ms"] = timing.mean() * 1e3;
        state.counters["best_ms"] = timing.best * 1e3;
        state.counters["copy_ms"] = copySeconds * 1e3;
        state.counters["vs_copy"] = timing.best / copySeconds;
        state.counters["rate_of_copy"] = copySeconds / timing.best;
        state.counters["Mpx_s_core"] = double(kWidth) * kHeight / timing.best / 1e6 / device->workers().concurrency();
        auto statistics = grade.statistics();
        state.counters["cache_MiB"] = double(statistics.cacheBytes) / (1 << 20);
    }
};

// A copy of the frame in a buffer of its own.
std::shared_ptr<gpu::PixelBuffer> copyOf(const gpu::PixelBuffer& frame) {
    auto copy = gpu::PixelBuffer::make(frame.width(), frame.height());
    copy->setAttachment(gpu::PixelBufferAttachment::colourSpace, gpu::ColourSpace::sRGB());
    std::memcpy(copy->baseAddress(), frame.baseAddress(), frame.bytesPerRow() * frame.height());
    return copy;
}

// The frame with one pixel of every tile changed: every tile must be graded again.
std::shared_ptr<gpu::PixelBuffer> everyTileChanged(const gpu::PixelBuffer& frame) {
    auto copy = copyOf(frame);
    for (int y = 0; y < frame.height(); y += NativeGradeState::kTileSize)
        for (int x = 0; x < frame.width(); x += NativeGradeState::kTileSize) copy->baseAddress()[y * copy->bytesPerRow() + 4 * x] ^= 1;
    return copy;
}

// The desktops graded: the default world's 4K display as the simulated
// server composites it for a capture (flat windows, no text yet), and the
// synthetic scene with text, a terminal and a photograph.
enum class Desktop { world, scene };

std::shared_ptr<gpu::PixelBuffer> worldComposite() {
    namespace sim = platform::sim;
    sim::World world("laptop-4k");
    sim::SceneSelection captured;
    captured.sharingNone = false;
    std::optional<sim::DisplayScene> scene;
    {
        std::lock_guard<std::recursive_mutex> lock(world.mutex());
        scene = sim::snapshotScene(world, 2, captured);
    }
    auto out = gpu::PixelBuffer::make(kWidth, kHeight);
    out->setAttachment(gpu::PixelBufferAttachment::colourSpace, gpu::ColourSpace::sRGB());
    if (scene && scene->pixelWidth == kWidth && scene->pixelHeight == kHeight) sim::Compositor(1).compose(*scene, *out);
    return out;
}

const std::shared_ptr<gpu::PixelBuffer>& desktopFrame(Desktop which) {
    static const auto world = worldComposite();
    static const auto scene = vistrel::bench::makeDesktopScene(kWidth, kHeight);
    return which == Desktop::world ? world : scene;
}

void BM_Desktop(benchmark::State& state, Desktop which) {
    StateBench b(static_cast<unsigned>(state.range(0)));
    if (!b.ready()) return state.SkipWithError("no native pass");
    const std::shared_ptr<gpu::PixelBuffer> frames[2] = {desktopFrame(which), everyTileChanged(*desktopFrame(which))};
    NativeGradeState grade;
    double cold = b.run(frames[0], &grade);
    if (cold < 0 || !b.lastIsExact(frames[0])) return state.SkipWithError("the state's picture differs from the plain pass");
    Timing timing, direct;
    std::size_t i = 1;
    for (auto _ : state) {
        timing.add(b.run(frames[i % 2], &grade));
        direct.add(b.run(frames[i % 2], nullptr));
        ++i;
    }
    if (b.run(frames[i % 2], &grade) < 0 || !b.lastIsExact(frames[i % 2])) return state.SkipWithError("the state's picture differs");
    b.reportState(state, grade, timing);
    state.counters["cold_ms"] = cold * 1e3;
    state.counters["direct_ms"] = direct.best * 1e3;
    state.counters["vs_direct"] = timing.best / direct.best;
}

void randomFrames(benchmark::State& state, bool newAdjustment) {
    StateBench b(static_cast<unsigned>(state.range(0)));
    if (!b.ready()) return state.SkipWithError("no native pass");
    // Every frame new noise (made outside the timing), in a buffer other
    // than the one the state holds.
    std::uint32_t seed = 1;
    auto noise = [&] { return vistrel::bench::makeNoiseFrame(kWidth, kHeight, seed++); };
    auto frame = noise();
    NativeGradeState grade;
    if (b.run(frame, &grade) < 0 || !b.lastIsExact(frame)) return state.SkipWithError("the state's picture differs");
    Timing timing, direct;
    bool exact = true;
    std::size_t i = 1;
    for (auto _ : state) {
        state.PauseTiming();
        frame = noise();
        if (newAdjustment) b.renew();
        state.ResumeTiming();
        timing.add(b.run(frame, &grade));
        // Every eighth frame checked against the plain pass, which is timed too.
        if (i++ % 8 == 0) exact = b.lastIsExact(frame) && exact;
        else direct.add(b.run(frame, nullptr));
    }
    if (!exact) return state.SkipWithError("the state's picture differs from the plain pass");
    b.reportState(state, grade, timing);
    state.counters["direct_ms"] = direct.best * 1e3;
    state.counters["vs_direct"] = timing.best / direct.best;
    state.counters["mean_vs_direct"] = timing.mean() / direct.mean();
    state.counters["cache_chosen"] = grade.statistics().cacheChosen ? 1 : 0;
}

void BM_Random(benchmark::State& state) { randomFrames(state, false); }
void BM_RandomNewAdjustment(benchmark::State& state) { randomFrames(state, true); }

// Compares every tile of the frame with a kept copy on the same pool, as the
// state does (a band of tiles row by row, 4 KiB of a row at a time): what an
// unchanged frame cannot avoid.
double compareTiles(Setup& setup, const gpu::PixelBuffer& frame, const std::vector<std::uint8_t>& kept) {
    constexpr int kTile = NativeGradeState::kTileSize, kChunk = 16 * kTile;
    const int bands = (kHeight + kTile - 1) / kTile, chunks = (kWidth + kChunk - 1) / kChunk;
    std::atomic<int> same{0};
    platform::HostTime start = vistrel::bench::hostNow();
    setup.device->workers().parallelFor(static_cast<std::size_t>(bands * chunks), [&](std::size_t job) {
        int y0 = static_cast<int>(job) / chunks * kTile, x0 = static_cast<int>(job) % chunks * kChunk;
        std::size_t bytes = 4 * static_cast<std::size_t>(std::min(kChunk, kWidth - x0));
        for (int y = y0; y < std::min(kHeight, y0 + kTile); ++y) {
            std::size_t offset = y * frame.bytesPerRow() + 4 * x0;
            if (std::memcmp(frame.baseAddress() + offset, kept.data() + offset, bytes) != 0) return;
        }
        same.fetch_add(1, std::memory_order_relaxed);
    });
    double seconds = (vistrel::bench::hostNow() - start).count();
    benchmark::DoNotOptimize(same.load());
    return seconds;
}

void BM_TenPercentChanged(benchmark::State& state, Desktop which) {
    StateBench b(static_cast<unsigned>(state.range(0)));
    if (!b.ready()) return state.SkipWithError("no native pass");
    const auto& desktop = desktopFrame(which);
    // A capture hands in a new buffer each time: two take turns, each brought
    // from the frame before last to the next one.
    const std::shared_ptr<gpu::PixelBuffer> frames[2] = {copyOf(*desktop), copyOf(*desktop)};
    const std::shared_ptr<gpu::PixelBuffer> full[2] = {desktop, everyTileChanged(*desktop)};
    constexpr int kTile = NativeGradeState::kTileSize;
    const int columns = (kWidth + kTile - 1) / kTile, rows = (kHeight + kTile - 1) / kTile;
    NativeGradeState grade, fullState;
    if (b.run(frames[0], &grade) < 0 || b.run(full[0], &fullState) < 0) return state.SkipWithError("no native pass");
    std::uint32_t seed = 7;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    struct Replacement {
        int x, y, fromX, fromY;
    };
    std::vector<Replacement> previous, current;
    Timing timing, fullTiming, direct, compare;
    const std::vector<std::uint8_t> kept(desktop->baseAddress(), desktop->baseAddress() + desktop->bytesPerRow() * kHeight);
    std::size_t i = 1;
    // One frame of each: the next one, a tenth of its tiles given content
    // from elsewhere on the desktop, and the full re-grade.
    auto step = [&](bool check) {
        current.clear();
        for (int t = 0; t < columns * rows / 10; ++t) {
            int tile = static_cast<int>(next() % static_cast<std::uint32_t>(columns * rows));
            current.push_back({tile % columns * kTile, tile / columns * kTile, static_cast<int>(next() % (kWidth - kTile)),
                               static_cast<int>(next() % (kHeight - kTile))});
        }
        const auto& frame = frames[i % 2];
        for (const auto* list : {&previous, &current})
            for (const Replacement& r : *list) vistrel::bench::replaceTile(*frame, r.x, r.y, kTile, *desktop, r.fromX, r.fromY);
        std::swap(previous, current);
        double seconds = b.run(frame, &grade);
        bool exact = !check || b.lastIsExact(frame);
        double fullSeconds = b.run(full[i++ % 2], &fullState);
        if (!check) {
            timing.add(seconds);
            fullTiming.add(fullSeconds);
            direct.add(b.run(frame, nullptr));
            compare.add(compareTiles(b, *desktop, kept));
        }
        return exact;
    };
    // Every drawable of both states is drawn once before the frames timed.
    bool exact = true;
    for (int warm = 0; warm < 4; ++warm) exact = step(true) && exact;
    for (auto _ : state) step(false);
    if (!exact) return state.SkipWithError("the state's picture differs from the plain pass");
    b.reportState(state, grade, timing);
    state.counters["full_ms"] = fullTiming.best * 1e3;
    state.counters["vs_full"] = timing.best / fullTiming.best;
    state.counters["direct_ms"] = direct.best * 1e3;
    state.counters["vs_direct"] = timing.best / direct.best;
    state.counters["compare_ms"] = compare.best * 1e3;
    state.counters["compare_vs_full"] = compare.best / fullTiming.best;
    state.counters["written"] = double(grade.statistics().cachedTiles + grade.statistics().directTiles) / double(grade.statistics().tiles);
}

void BM_Still(benchmark::State& state, Desktop which) {
    StateBench b(static_cast<unsigned>(state.range(0)));
    if (!b.ready()) return state.SkipWithError("no native pass");
    const auto& frame = desktopFrame(which);
    std::vector<std::uint8_t> kept(frame->baseAddress(), frame->baseAddress() + frame->bytesPerRow() * kHeight);
    // The same picture in a new buffer each time, as a capture delivers it.
    const std::shared_ptr<gpu::PixelBuffer> frames[2] = {copyOf(*frame), copyOf(*frame)};
    NativeGradeState grade;
    if (b.run(frames[0], &grade) < 0) return state.SkipWithError("no native pass");
    Timing timing, compare;
    std::size_t i = 1;
    for (auto _ : state) {
        timing.add(b.run(frames[i++ % 2], &grade));
        compare.add(compareTiles(b, *frame, kept));
    }
    if (b.run(frames[i % 2], &grade) < 0 || !b.lastIsExact(frame)) return state.SkipWithError("the state's picture differs from the plain pass");
    b.reportState(state, grade, timing);
    state.counters["compare_ms"] = compare.best * 1e3;
    state.counters["vs_compare"] = timing.best / compare.best;
}

void threadCounts(benchmark::internal::Benchmark* b) {
    // One core, the eight of an ordinary machine (the targets' figure), all of this one.
    b->Arg(1);
    unsigned all = std::max(1u, std::thread::hardware_concurrency());
    if (all > 8) b->Arg(8);
    if (all > 1) b->Arg(all);
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
}

BENCHMARK(BM_CoreImageRoute)->Apply(threadCounts);
BENCHMARK(BM_NativeRoute)->Apply(threadCounts);
BENCHMARK_CAPTURE(BM_Desktop, world, Desktop::world)->Apply(threadCounts);
BENCHMARK_CAPTURE(BM_Desktop, scene, Desktop::scene)->Apply(threadCounts);
BENCHMARK(BM_Random)->Apply(threadCounts)->MinTime(5.0);
BENCHMARK(BM_RandomNewAdjustment)->Apply(threadCounts)->MinTime(5.0);
BENCHMARK_CAPTURE(BM_TenPercentChanged, world, Desktop::world)->Apply(threadCounts);
BENCHMARK_CAPTURE(BM_TenPercentChanged, scene, Desktop::scene)->Apply(threadCounts);
BENCHMARK_CAPTURE(BM_Still, world, Desktop::world)->Apply(threadCounts);
BENCHMARK_CAPTURE(BM_Still, scene, Desktop::scene)->Apply(threadCounts);

}  // namespace

BENCHMARK_MAIN();
