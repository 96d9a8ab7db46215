// The retro frame chain on a 3840 x 2160 capture of a 1920 x 1080-point
// display, rendered into a BGRA drawable, for every look with its preset
// values and motion (the terminals, colourCRT, monochromeTV, vhs),
// arcadePortrait with a detected grid, and a custom filter with every stage
// on; one thread and eight. Looks with an afterglow keep its history from
// frame to frame, as the live renderer does. Counters as the colour benchmarks: frame_ms
// mean, best_ms fastest frame, copy_ms the fastest plain copy of the same
// frame on as many threads in the same run, vs_copy = best_ms / copy_ms,
// cpu_ms the processor time of all threads per frame (the work, which a
// loaded machine stretches less than the wall time);
// timed frames follow one untimed frame. The room-light reflections come
// from the built artwork, as in the program. The kernels run at the
// processor's best level, or the one PLATFORM_LANE_LEVEL names ("avx2",
// "base"); the level is in each line's label.
// Target: every look on 8 threads within 26x the copy (30 frames a second).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "bench/support/HostNow.h"
#include "Vistrel/capture/PhosphorPersistence.h"
#include "Vistrel/retro/RetroChain.h"
#include "bench/retro/RetroLooks.h"
#include "Vistrel/retro/RetroFrames.h"
#include "bench/support/DesktopScene.h"
#include "bench/support/PlainCopy.h"
#include "platform/core/Clock.h"
#include "platform/gpu/Device.h"
#include "platform/gpu/Lanes.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/imaging/Context.h"

namespace {
namespace gpu = platform::gpu;
namespace imaging = platform::imaging;
using namespace vistrel;

constexpr int kWidth = bench::kRetroWidth;
constexpr int kHeight = bench::kRetroHeight;
using bench::Look;

// The processor time of every thread of the process, in seconds.
double processorTime() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

void BM_RetroChain(benchmark::State& state, Look look) {
    const unsigned threads = static_cast<unsigned>(state.range(0));
    setRetroFramesFolder(std::string(VISTREL_RETRO_FRAMES_DIR));
    auto device = gpu::Device::create({"retro bench", threads});
    auto queue = device->makeCommandQueue();
    auto frame = vistrel::bench::makeDesktopScene(kWidth, kHeight);
    auto drawable = device->makeTexture({gpu::PixelFormat::bgra8Unorm, kWidth, kHeight, gpu::TextureUsage::shaderWrite});
    const double copy = vistrel::bench::fastestPlainCopySeconds(*device, *frame, *drawable);
    imaging::Context context(device);
    RetroFrameArguments a = bench::argumentsFor(look);
    PhosphorPersistence phosphor;
    const bool afterglow = a.motionAllowed && a.adjustment.retro.value(RetroControl::persistence) > 0;
    auto renderFrame = [&](platform::HostTime time) {
        const imaging::Image source = imaging::Image::fromPixelBuffer(frame);
        a.original = source;
        a.time = platform::Uptime(time.time_since_epoch());
        auto buffer = queue->makeCommandBuffer();
        if (afterglow)
            a.persistence = [&](const imaging::Image& image, double amount) {
                return phosphor.apply(image, a.adjustment.retro.filter, true, context, *buffer, amount, a.time, a.logical);
            };
        const imaging::Image picture = applyRetroFilter(source, a);
        (void)context.render(picture, drawable, *buffer, imaging::Rect{0, 0, kWidth, kHeight}, gpu::ColourSpace::sRGB());
        buffer->commit();
        buffer->waitUntilCompleted();
    };
    // A live renderer draws frame after frame: one untimed frame first sets up
    // what the following ones reuse (the picture stores, the band threads).
    renderFrame(vistrel::bench::hostNow());
    double total = 0, best = 1e9;
    std::size_t frames = 0;
    const double processorStart = processorTime();
    for (auto _ : state) {
        const platform::HostTime start = vistrel::bench::hostNow();
        renderFrame(start);
        const double seconds = (vistrel::bench::hostNow() - start).count();
        total += seconds;
        best = std::min(best, seconds);
        ++frames;
    }
    state.counters["frame_ms"] = total / double(frames) * 1e3;
    state.counters["cpu_ms"] = (processorTime() - processorStart) / double(frames) * 1e3;
    state.counters["best_ms"] = best * 1e3;
    state.counters["copy_ms"] = copy * 1e3;
    state.counters["vs_copy"] = best / copy;
    state.SetLabel(platform::gpu::laneLevelName(platform::gpu::cpuLaneLevel()));
}

// One thread, and the eight of the target's machine.
void threadCounts(benchmark::internal::Benchmark* b) { b->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime(); }

BENCHMARK_CAPTURE(BM_RetroChain, greenTerminal, Look::greenTerminal)->Apply(threadCounts);
BENCHMARK_CAPTURE(BM_RetroChain, amberTerminal, Look::amberTerminal)->Apply(threadCounts);
BENCHMARK_CAPTURE(BM_RetroChain, colourCRT, Look::colourCRT)->Apply(threadCounts);
BENCHMARK_CAPTURE(BM_RetroChain, monochromeTV, Look::monochromeTV)->Apply(threadCounts);
BENCHMARK_CAPTURE(BM_RetroChain, vhs, Look::vhs)->Apply(threadCounts);
BENCHMARK_CAPTURE(BM_RetroChain, arcadePortrait, Look::arcadePortrait)->Apply(threadCounts);
BENCHMARK_CAPTURE(BM_RetroChain, everyStage, Look::everyStage)->Apply(threadCounts);

}  // namespace

BENCHMARK_MAIN();
