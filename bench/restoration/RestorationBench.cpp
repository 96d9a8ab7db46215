// One ripple frame over a desktop picture on every core, against a plain
// copy of the same frame on the same pool in the same run:
// - BM_RippleFinalWave: a 3840 x 2160 final-wave frame 1.5 s into the wave
//   (the ring crossing the middle of the display);
// - BM_RippleWaiting: a 2560 x 1440 waiting frame 5 s in, with the centre
//   spiral.
// The picture is laid out for the sampler once, as a view does when it is
// made. Counters: best_ms the fastest frame, copy_ms the fastest copy, and
// ratio = best_ms / copy_ms (target at most 60 for both: a 4K final frame
// within one 1/24 s frame on the machine the target was set on).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bench/support/HostNow.h"
#include "Vistrel/restoration/RippleShader.h"
#include "bench/support/DesktopScene.h"
#include "platform/core/Clock.h"
#include "platform/gpu/WorkerPool.h"

namespace {

using namespace vistrel;

struct Frame {
    std::vector<std::uint8_t> picture;  // RGBA
    std::vector<std::uint8_t> pairs;    // the picture in the sampler's layout, made once as the view does
    std::vector<std::uint8_t> target;   // BGRA
    int width = 0;
    int height = 0;

    Frame(int w, int h) : width(w), height(h) {
        auto scene = bench::makeDesktopScene(w, h);
        picture.resize(std::size_t(w) * h * 4);
        target.resize(picture.size());
        for (int y = 0; y < h; ++y) {
            const std::uint8_t* row = scene->baseAddress() + y * scene->bytesPerRow();
            for (int x = 0; x < w; ++x) {
                std::uint8_t* out = &picture[(std::size_t(y) * w + x) * 4];
                out[0] = row[4 * x + 2];
                out[1] = row[4 * x + 1];
                out[2] = row[4 * x + 0];
                out[3] = row[4 * x + 3];
            }
        }
    }
    std::size_t pairsBytesPerRow() const { return 2 * std::size_t(RipplePairs::entriesPerRow(width)); }
    RippleTexture texture() const {
        return {picture.data(), width, height, std::size_t(width) * 4, pairs.empty() ? nullptr : pairs.data(), pairsBytesPerRow()};
    }
    RippleTarget drawable() { return {target.data(), width, height, std::size_t(width) * 4}; }
};


double bestCopy(Frame& frame, platform::gpu::WorkerPool& pool) {
    double best = 1e9;
    const std::size_t row = std::size_t(frame.width) * 4;
    for (int run = 0; run < 12; ++run) {
        const platform::HostTime start = vistrel::bench::hostNow();
        pool.parallelFor(std::size_t(frame.height / 8), [&](std::size_t band) {
            for (int y = int(band) * 8; y < int(band) * 8 + 8; ++y)
                std::memcpy(frame.target.data() + y * row, frame.picture.data() + y * row, row);
        });
        best = std::min(best, (vistrel::bench::hostNow() - start).count());
    }
    return best;
}

void run(benchmark::State& state, int width, int height, RippleParameters p) {
    platform::gpu::WorkerPool pool;
    Frame frame(width, height);
    frame.pairs.resize(RipplePairs::size(height, frame.pairsBytesPerRow()));
    RipplePairs::fill(frame.texture(), frame.pairs.data(), frame.pairsBytesPerRow(), pool);
    const double copy = bestCopy(frame, pool);
    const RippleViewport vp;
    double best = 1e9;
    for (auto _ : state) {
        const platform::HostTime start = vistrel::bench::hostNow();
        renderRippleFrame(p, vp, frame.texture(), frame.drawable(), pool);
        best = std::min(best, (vistrel::bench::hostNow() - start).count());
        benchmark::DoNotOptimize(frame.target.data());
    }
    state.counters["best_ms"] = best * 1e3;
    state.counters["copy_ms"] = copy * 1e3;
    state.counters["ratio"] = best / copy;
}

void BM_RippleFinalWave(benchmark::State& state) {
    run(state, 3840, 2160, RippleParameters{3840.0f / 2160.0f, 1.5f, 1.0f, 0.0f});
}

void BM_RippleWaiting(benchmark::State& state) {
    const float aspect = 2560.0f / 1440.0f;
    run(state, 2560, 1440, RippleParameters{aspect, 5.0f, 0.0f, aspect});
}

BENCHMARK(BM_RippleFinalWave)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_RippleWaiting)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
