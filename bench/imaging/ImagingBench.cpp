// The imaging layer's stages one at a time over a 3840 x 2160 picture kept
// in memory (as the retro chain's intermediates are), each rendered into a
// BGRA drawable: the render alone, the Gaussian blur of the retro glow
// (sigma 2.6), the unsharp mask of its sharpening (1.2), the pixel hold's
// Lanczos downscale (0.375), a screen-curvature warp (its positions in
// double precision, and in single as the retro glass gives them), an 8-bit
// capture read into memory, and the bilinear transforms of the phosphor
// history: a 1920 x 1080 picture scaled up 2x onto the frame, and the frame
// scaled down to half. On one thread and eight. Counters: best_ms the fastest
// frame, copy_ms the fastest plain copy of the same BGRA frame on as many
// threads in the same run, vs_copy = best_ms / copy_ms. The level in each
// line's label is the processor's best, or the one PLATFORM_LANE_LEVEL names.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "bench/support/HostNow.h"
#include "bench/support/DesktopScene.h"
#include "bench/support/PlainCopy.h"
#include "platform/core/Clock.h"
#include "platform/gpu/Device.h"
#include "platform/gpu/Lanes.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/imaging/Context.h"
#include "platform/imaging/Filters.h"
#include "platform/imaging/FramePaths.h"

namespace {
namespace gpu = platform::gpu;
namespace imaging = platform::imaging;

constexpr int kWidth = 3840;
constexpr int kHeight = 2160;


enum class Stage { render, blur, unsharp, lanczos, warp, floatWarp, readCapture, upscale, downscale };

// A screen-curvature bend about the picture's centre, with positions in
// double precision or, as the retro glass gives them, in single.
template <class T>
void bend(int x0, int y, int n, T* sx, T* sy) {
    const T qy = (T(y) + T(0.5)) / kHeight * 2 - 1;
    for (int i = 0; i < n; ++i) {
        const T qx = (T(x0 + i) + T(0.5)) / kWidth * 2 - 1;
        sx[i] = (qx * (1 + T(0.024) * qy * qy) + 1) * T(0.5) * kWidth;
        sy[i] = (qy * (1 + T(0.024) * qx * qx) + 1) * T(0.5) * kHeight;
    }
}

void BM_Stage(benchmark::State& state, Stage stage) {
    const unsigned threads = static_cast<unsigned>(state.range(0));
    auto device = gpu::Device::create({"imaging bench", threads});
    auto queue = device->makeCommandQueue();
    static const auto frame = vistrel::bench::makeDesktopScene(kWidth, kHeight);
    auto drawable = device->makeTexture({gpu::PixelFormat::bgra8Unorm, kWidth, kHeight, gpu::TextureUsage::shaderWrite});
    const double copy = vistrel::bench::fastestPlainCopySeconds(*device, *frame, *drawable);
    imaging::Context context(device);
    const imaging::Rect e{0, 0, kWidth, kHeight};
    auto render = [&](const imaging::Image& picture, imaging::Rect bounds) {
        auto buffer = queue->makeCommandBuffer();
        (void)context.render(picture, drawable, *buffer, bounds, gpu::ColourSpace::sRGB());
        buffer->commit();
        buffer->waitUntilCompleted();
    };
    // The picture every stage reads, kept in memory before the timing.
    const imaging::Image stored = imaging::materialised(imaging::Image::fromPixelBuffer(frame));
    render(stored, e);
    const imaging::Rect half{0, 0, kWidth / 2, kHeight / 2};
    const imaging::Image halfStored =
        stage == Stage::upscale ? imaging::materialised(stored.transformed(0.5, 0.5, 0, 0)) : imaging::Image();
    auto frameOf = [&]() {
        switch (stage) {
            case Stage::render: render(stored, e); break;
            case Stage::blur: render(imaging::gaussianBlurred(stored.clampedToExtent(), 2.6, e), e); break;
            case Stage::unsharp: render(imaging::unsharpMasked(stored.clampedToExtent(), 1.2, 1.8, e), e); break;
            case Stage::lanczos: {
                const imaging::Rect small{0, 0, 0.375 * kWidth, 0.375 * kHeight};
                render(imaging::lanczosScaled(stored.clampedToExtent(), 0.375, 1, small), small);
                break;
            }
            case Stage::warp: render(imaging::warpedByRows(stored, e, e, &bend<double>), e); break;
            case Stage::floatWarp: render(imaging::warpedByFloatRows(stored, e, e, &bend<float>), e); break;
            case Stage::readCapture: render(imaging::materialised(imaging::Image::fromPixelBuffer(frame)), e); break;
            case Stage::upscale: render(halfStored.transformed(2, 2, 0, 0), e); break;
            case Stage::downscale: render(stored.transformed(0.5, 0.5, 0, 0), half); break;
        }
    };
    frameOf();  // the stores and threads a live renderer reuses
    double best = 1e9;
    for (auto _ : state) {
        const platform::HostTime start = vistrel::bench::hostNow();
        frameOf();
        best = std::min(best, (vistrel::bench::hostNow() - start).count());
    }
    state.counters["best_ms"] = best * 1e3;
    state.counters["copy_ms"] = copy * 1e3;
    state.counters["vs_copy"] = best / copy;
    state.SetLabel(gpu::laneLevelName(gpu::cpuLaneLevel()));
}

void threadCounts(benchmark::internal::Benchmark* b) { b->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime(); }

BENCHMARK_CAPTURE(BM_Stage, render, Stage::render)->Apply(threadCounts);
BENCHMARK_CAPTURE(BM_Stage, blur, Stage::blur)->Apply(threadCounts);
BENCHMARK_CAPTURE(BM_Stage, unsharp, Stage::unsharp)->Apply(threadCounts);
BENCHMARK_CAPTURE(BM_Stage, lanczos, Stage::lanczos)->Apply(threadCounts);
BENCHMARK_CAPTURE(BM_Stage, warp, Stage::warp)->Apply(threadCounts);
BENCHMARK_CAPTURE(BM_Stage, floatWarp, Stage::floatWarp)->Apply(threadCounts);
BENCHMARK_CAPTURE(BM_Stage, readCapture, Stage::readCapture)->Apply(threadCounts);
BENCHMARK_CAPTURE(BM_Stage, upscale, Stage::upscale)->Apply(threadCounts);
BENCHMARK_CAPTURE(BM_Stage, downscale, Stage::downscale)->Apply(threadCounts);

}  // namespace

BENCHMARK_MAIN();
