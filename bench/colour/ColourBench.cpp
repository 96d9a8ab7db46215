// Grades a 3840 x 2160 BGRA frame through the Core Image route (saturation
// step, grade kernels, render into a BGRA drawable) and the native pass (one
// dispatch), with five wheels, band shifts, sixteen picked colours,
// temperature, tint and a curve, on one core and on all cores. Counters:
// frame_ms the mean frame time, best_ms the fastest frame, copy_ms the
// fastest plain copy of the same frame on as many threads in the same run,
// vs_copy = best_ms / copy_ms, Mpx_s_core the best frame's megapixels per
// second per core, cpu_ms the process's CPU time per frame. The fastest
// frame is the figure that other work on the machine disturbs least.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

#include <sys/resource.h>

#include "Vistrel/colour/ColourGrade.h"
#include "bench/support/GradeFixtures.h"
#include "Vistrel/colour/NativeColourPass.h"
#include "platform/core/Clock.h"
#include "platform/gpu/Device.h"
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
            double start = platform::SystemClock::shared().hostTime();
            device->workers().parallelFor(kHeight / 8, [&](std::size_t band) {
                for (int y = int(band) * 8; y < int(band) * 8 + 8; ++y)
                    std::memcpy(drawable->row(y), frame->baseAddress() + y * frame->bytesPerRow(), 4 * kWidth);
            });
            best = std::min(best, platform::SystemClock::shared().hostTime() - start);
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
        double start = platform::SystemClock::shared().hostTime();
        auto source = imaging::Image::fromPixelBuffer(setup.frame);
        controls->setInputImage(source);
        controls->setSaturation(a.saturationScale());
        auto graded = ColourGrade::apply(controls->outputImage().value_or(source), source, prepared);
        auto buffer = setup.queue->makeCommandBuffer();
        (void)context.render(graded, setup.drawable, *buffer, imaging::Rect{0, 0, kWidth, kHeight}, gpu::ColourSpace::deviceRGB());
        buffer->commit();
        buffer->waitUntilCompleted();
        controls->setInputImage(std::nullopt);
        double seconds = platform::SystemClock::shared().hostTime() - start;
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
        double start = platform::SystemClock::shared().hostTime();
        auto buffer = setup.queue->makeCommandBuffer();
        if (!(*pass)->encode(setup.frame, setup.drawable, *prepared, gpu::ColourSpace::deviceRGB(), buffer)) {
            state.SkipWithError("native pass refused the frame");
            return;
        }
        buffer->commit();
        buffer->waitUntilCompleted();
        double seconds = platform::SystemClock::shared().hostTime() - start;
        total += seconds;
        best = std::min(best, seconds);
        ++frames;
    }
    report(state, setup, total, best, frames, processCpuSeconds() - cpuStart);
}

void threadCounts(benchmark::internal::Benchmark* b) {
    b->Arg(1);
    unsigned all = std::max(1u, std::thread::hardware_concurrency());
    if (all > 1) b->Arg(all);
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
}

BENCHMARK(BM_CoreImageRoute)->Apply(threadCounts);
BENCHMARK(BM_NativeRoute)->Apply(threadCounts);

}  // namespace

BENCHMARK_MAIN();
