// Turns one 2048 x 2732 captured frame of the portrait display onto a
// 2732 x 2048 drawable through the portrait surface's render pipeline (one
// triangle, bilinear samples), against a plain copy of the same frame into
// a drawable of the same size over the same workers, measured in the same
// run. Counters: frame_ms the mean turned frame, best_ms the fastest,
// copy_ms the fastest copy, ratio = best_ms / copy_ms (target: at most 6),
// also reported as vs_copy.
// The fastest frame is the figure other work on the machine disturbs least.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>

#include "bench/support/HostNow.h"
#include "Vistrel/displays/PortraitSurface.h"
#include "platform/core/Clock.h"
#include "platform/gpu/Device.h"
#include "platform/gpu/RenderPipeline.h"

namespace {
namespace gpu = platform::gpu;

constexpr int kWide = 2732;
constexpr int kHigh = 2048;


void BM_PortraitFrame(benchmark::State& state) {
    auto device = gpu::Device::create({"bench", 0});
    auto queue = device->makeCommandQueue();
    auto cache = gpu::TextureCache::create(device);
    auto pipeline = vistrel::PortraitSurface::makePipeline(*device);
    if (!pipeline) {
        state.SkipWithError(pipeline.error().message.c_str());
        return;
    }
    // The captured portrait frame: a gradient with some detail in every row.
    auto frame = gpu::PixelBuffer::make(kHigh, kWide);
    for (int y = 0; y < kWide; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(frame->baseAddress() + y * frame->bytesPerRow());
        for (int x = 0; x < kHigh; ++x)
            row[x] = 0xFF000000u | std::uint32_t(x * 255 / kHigh) << 16 | std::uint32_t(y * 255 / kWide) << 8 |
                     std::uint32_t((x ^ y) & 0xFF);
    }
    auto texture = *cache->makeTexture(frame, gpu::PixelFormat::bgra8Unorm, kHigh, kWide, 0);
    auto drawable = device->makeTexture({gpu::PixelFormat::bgra8Unorm, kWide, kHigh, gpu::TextureUsage::renderTarget});

    double copy = 1e9;
    for (int run = 0; run < 12; ++run) {
        const platform::HostTime start = vistrel::bench::hostNow();
        device->workers().parallelFor(kHigh / 8, [&](std::size_t band) {
            for (int y = int(band) * 8; y < int(band) * 8 + 8; ++y)
                std::memcpy(drawable->row(y), frame->baseAddress() + (y % kWide) * frame->bytesPerRow(), 4 * kWide);
        });
        copy = std::min(copy, (vistrel::bench::hostNow() - start).count());
    }

    const std::uint32_t turn = 0;
    double best = 1e9, total = 0;
    std::size_t frames = 0;
    for (auto _ : state) {
        const platform::HostTime start = vistrel::bench::hostNow();
        auto commands = queue->makeCommandBuffer();
        gpu::RenderPassDescriptor pass;
        pass.colourAttachment = {drawable, gpu::LoadAction::dontCare, {}};
        auto* encoder = commands->makeRenderCommandEncoder(pass);
        encoder->setRenderPipelineState(*pipeline);
        encoder->setFragmentTexture(texture, 0);
        encoder->setFragmentBytes(&turn, sizeof turn, 0);
        encoder->drawPrimitives(gpu::PrimitiveType::triangle, 0, 3);
        encoder->endEncoding();
        commands->commit();
        commands->waitUntilCompleted();
        const double seconds = (vistrel::bench::hostNow() - start).count();
        best = std::min(best, seconds);
        total += seconds;
        ++frames;
    }
    state.counters["frame_ms"] = total / double(std::max<std::size_t>(frames, 1)) * 1e3;
    state.counters["best_ms"] = best * 1e3;
    state.counters["copy_ms"] = copy * 1e3;
    state.counters["ratio"] = best / copy;
    state.counters["vs_copy"] = best / copy;
}
BENCHMARK(BM_PortraitFrame)->Unit(benchmark::kMillisecond)->Iterations(30)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
