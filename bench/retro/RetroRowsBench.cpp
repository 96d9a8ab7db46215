// The hot retro rows one at a time on one core, as the colourCRT, vhs and
// arcadePortrait frames run them: 3840-pixel rows in four segments over a textured picture.
// Counters: ns_pixel of the processor's level (best of the runs), vs_base =
// its time / the portable rows' time in the same run, and avx2_vs_base the
// same for the AVX2 level (1 where the processor lacks it).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <vector>

#include "bench/support/HostNow.h"
#include "Vistrel/retro/RetroRowKernels.h"
#include "platform/core/Clock.h"
#include "platform/gpu/Lanes.h"
#include "platform/imaging/Sampler.h"

namespace {
namespace imaging = platform::imaging;
using vistrel::retro::RetroRowKernels;
using Vec4 = std::array<float, 4>;

// A pass makes rows [kMargin, kRows - kMargin) of the picture's kRows, so the
// general rows' taps above and below stay inside it.
constexpr int kRowWidth = 3840, kFrameHeight = 2160, kRows = 24, kMargin = 2, kSegment = 960;


// A picture with detail at every scale, opaque.
const std::vector<float>& picturePixels() {
    static const std::vector<float> pixels = [] {
        std::vector<float> p(4 * static_cast<std::size_t>(kRowWidth) * kRows);
        for (int y = 0; y < kRows; ++y)
            for (int x = 0; x < kRowWidth; ++x) {
                float* t = &p[4 * (static_cast<std::size_t>(y) * kRowWidth + x)];
                for (int k = 0; k < 3; ++k) t[k] = 0.5f + 0.45f * std::sin(0.013f * x * (k + 1) + 0.7f * y + (x % 7) * 0.3f);
                t[3] = 1;
            }
        return p;
    }();
    return pixels;
}

// The picture under a window, as on a desktop: a flat panel over columns
// [1200, 3400) with dark marks (text) on most of its rows.
const std::vector<float>& windowPixels() {
    static const std::vector<float> pixels = [] {
        std::vector<float> p = picturePixels();
        for (int y = 0; y < kRows; ++y)
            for (int x = 1200; x < 3400; ++x) {
                const bool ink = y % 6 < 4 && x % 16 < 3;
                for (int k = 0; k < 3; ++k) p[4 * (static_cast<std::size_t>(y) * kRowWidth + x) + k] = ink ? 0.05f : 0.92f;
            }
        return p;
    }();
    return pixels;
}

// The picture in grey, as a monochrome look's raster reads it.
const std::vector<float>& greyPixels() {
    static const std::vector<float> pixels = [] {
        std::vector<float> p = picturePixels();
        for (std::size_t i = 0; i < p.size(); i += 4) p[i] = p[i + 2] = p[i + 1];
        return p;
    }();
    return pixels;
}

// The picture held as a 0.75 pixel hold holds it: each row repeated over
// two or three rows.
const std::vector<float>& heldPixels() {
    static const std::vector<float> pixels = [] {
        const std::vector<float>& picture = picturePixels();
        const std::size_t row = 4 * static_cast<std::size_t>(kRowWidth);
        std::vector<float> p(picture.size());
        for (int y = 0; y < kRows; ++y)
            std::copy_n(picture.begin() + static_cast<std::ptrdiff_t>(y * 3 / 8 * row), row, p.begin() + static_cast<std::ptrdiff_t>(y * row));
        return p;
    }();
    return pixels;
}

struct Planes {
    std::vector<float> data;
    imaging::PixelSpan span;
    explicit Planes(int n, int row = 0) : data(4 * static_cast<std::size_t>(n + 16)) {
        const std::size_t p = static_cast<std::size_t>(n + 16);
        span = {data.data(), data.data() + p, data.data() + 2 * p, data.data() + 3 * p};
        const float* src = picturePixels().data() + 4 * static_cast<std::size_t>(row) * kRowWidth;
        for (int i = 0; i < n; ++i)
            for (int k = 0; k < 4; ++k) (&span.r)[k][i] = src[4 * i + k];
    }
};

// Seconds of one pass of `pass` (best of a few, over `rows` rows), for base and the level.
void measure(benchmark::State& state, const std::function<void(const RetroRowKernels&)>& pass, int rows = kRows - 2 * kMargin) {
    const RetroRowKernels& level = vistrel::retro::retroRowKernels();
    const RetroRowKernels& base = vistrel::retro::retroRowKernelsBase();
    const RetroRowKernels& avx2 =
        platform::gpu::cpuLaneLevel() >= platform::gpu::LaneLevel::avx2 ? vistrel::retro::retroRowKernelsAvx2() : base;
    double fast = 1e9, slow = 1e9, middle = 1e9;
    for (auto _ : state) {
        platform::HostTime start = vistrel::bench::hostNow();
        pass(level);
        fast = std::min(fast, (vistrel::bench::hostNow() - start).count());
        start = vistrel::bench::hostNow();
        pass(avx2);
        middle = std::min(middle, (vistrel::bench::hostNow() - start).count());
        start = vistrel::bench::hostNow();
        pass(base);
        slow = std::min(slow, (vistrel::bench::hostNow() - start).count());
    }
    state.counters["ns_pixel"] = fast * 1e9 / (double(kRowWidth) * rows);
    state.counters["vs_base"] = fast / slow;
    state.counters["avx2_vs_base"] = middle / slow;
}

void runRows(const std::function<void(const imaging::GeneralKernelCall&)>& row, const std::vector<Vec4>& vectors, bool rowOnly,
             const std::vector<float>& picture = picturePixels(), int margin = kMargin) {
    const imaging::Rect extent{0, 0, double(kRowWidth), double(kFrameHeight)};
    Planes out(kSegment);
    // One store for the pass's rows, as a frame's kernel reads one.
    const imaging::Sampler whole = imaging::Sampler::over(extent, 0, 1000, kRowWidth, kRows, picture.data());
    for (int r = margin; r < kRows - margin; ++r) {
        const int y = 1000 + r;
        const imaging::Sampler line =
            imaging::Sampler::over(extent, 0, y, kRowWidth, 1, picture.data() + 4 * static_cast<std::size_t>(r) * kRowWidth);
        const imaging::Sampler samplers[2] = {rowOnly ? line : whole, line};
        for (int x0 = 0; x0 < kRowWidth; x0 += kSegment) {
            const imaging::GeneralKernelCall call{samplers, 2, reinterpret_cast<const float(*)[4]>(vectors.data()),
                                                  static_cast<int>(vectors.size()), x0, y, kSegment, out.span};
            row(call);
        }
    }
    benchmark::DoNotOptimize(out.data.data());
}
void runGeneral(const RetroRowKernels& k, imaging::GeneralKernelFunction RetroRowKernels::*row, const std::vector<Vec4>& vectors,
                bool rowOnly, const std::vector<float>& picture = picturePixels(), int margin = kMargin) {
    runRows(k.*row, vectors, rowOnly, picture, margin);
}

void runColour(const RetroRowKernels& k, imaging::ColourKernelFunction RetroRowKernels::*row, const std::vector<Vec4>& vectors) {
    static const Planes in(kSegment, 5);
    Planes out(kSegment);
    const imaging::PixelSpan samples[2] = {in.span, in.span};
    for (int r = kMargin; r < kRows - kMargin; ++r)
        for (int x0 = 0; x0 < kRowWidth; x0 += kSegment) {
            imaging::ColourKernelCall call{samples, 2, reinterpret_cast<const float(*)[4]>(vectors.data()),
                                           static_cast<int>(vectors.size()), nullptr, out.span, kSegment, x0, 1000 + r};
            (k.*row)(call);
        }
    benchmark::DoNotOptimize(out.data.data());
}

constexpr float W = kRowWidth, H = kFrameHeight;

// colourCRT's raster: lines on the held lattice, curved, a faint grille.
void BM_RasterCurvedLattice(benchmark::State& state) {
    const std::vector<Vec4> v{{W, H, 0, 0}, {W, H, 0, 0}, {8, 0, 1, 0}, {0.35f, 0.0484f, 0, 0}, {0, 0, 0, 0},
                              {4.444f, 0, 0.1f, 2.222f}, {0, 1110, 0, W}, {0, 0, 0, 0}};
    measure(state, [&](const RetroRowKernels& k) { runGeneral(k, &RetroRowKernels::raster, v, false); });
}
// monochromeTV's: the same over a grey picture.
void BM_RasterCurvedGrey(benchmark::State& state) {
    const std::vector<Vec4> v{{W, H, 0, 0}, {W, H, 0, 0}, {8, 0, 1, 0}, {0.35f, 0.0484f, 0, 0}, {1, 0, 0, 0},
                              {4.444f, 0, 0.1f, 2.222f}, {0, 1110, 0, W}, {0, 0, 0, 0}};
    measure(state, [&](const RetroRowKernels& k) { runGeneral(k, &RetroRowKernels::raster, v, false, greyPixels()); });
}
// arcadePortrait's: lattice lines along the columns of a curved opening,
// its taps eight rows either side, on rows far enough from the picture's
// ends that every tap lies inside it.
void BM_RasterVerticalLattice(benchmark::State& state) {
    const std::vector<Vec4> v{{W, H, 0, 0}, {W, H, 0, 0}, {8, 0, 1, 0}, {0.35f, 0.0484f, 0, 0}, {0, 0, 0, 0},
                              {5, 0, 0.1f, 5}, {1, 1110, 1110, 1620}, {0, 0, 0, 0}};
    constexpr int margin = 10;
    measure(state, [&](const RetroRowKernels& k) { runGeneral(k, &RetroRowKernels::raster, v, false, picturePixels(), margin); },
            kRows - 2 * margin);
}
// Flat lines read row by row, a stronger grille.
void BM_RasterFlatLines(benchmark::State& state) {
    const std::vector<Vec4> v{{W, H, 0, 0}, {W, H, 0, 0}, {4, 0, 1, 0}, {0.28f, 0.19f, 0, 0}, {0, 0, 0, 0},
                              {0, 0, 0, 0}, {0, 0, 0, W}, {0, 0, 0, 0}};
    measure(state, [&](const RetroRowKernels& k) { runGeneral(k, &RetroRowKernels::raster, v, true); });
}
// vhs's signal: bleed, delay, tracking and noise.
const std::vector<Vec4> kTape{{W, H, 0, 0}, {4, 0, 0, 0}, {0.35f, 0.209f, 0.111f, 0.266f}, {0.029f, 0, 0, 0}, {12.3f, 0, 0, 0},
                              {1, 0, 0, 0}};
void BM_SignalTape(benchmark::State& state) {
    measure(state, [&](const RetroRowKernels& k) { runGeneral(k, &RetroRowKernels::signal, kTape, true); });
}
// Over a window: the taps on its flat panel read the same samples.
void BM_SignalTapeOverWindow(benchmark::State& state) {
    measure(state, [&](const RetroRowKernels& k) { runGeneral(k, &RetroRowKernels::signal, kTape, true, windowPixels()); });
}
// Over a held picture, as monochromeTV's and vhs's: rows repeat.
void BM_SignalTapeOverHeldRows(benchmark::State& state) {
    measure(state, [&](const RetroRowKernels& k) { runGeneral(k, &RetroRowKernels::signal, kTape, true, heldPixels()); });
}
// colourCRT's and the terminals' signal: tracking and noise alone.
void BM_SignalTracking(benchmark::State& state) {
    const std::vector<Vec4> v{{W, H, 0, 0}, {4, 0, 0, 0}, {0, 0, 0.0614f, 0}, {0.029f, 0, 0, 0}, {12.3f, 0, 0, 0}, {1, 0, 0, 0}};
    measure(state, [&](const RetroRowKernels& k) { runGeneral(k, &RetroRowKernels::signal, v, true); });
}
// The terminals' and colourCRT's ghost and signal in one pass, and the
// same rows one after the other through a store row of the ghost's
// picture (as separate kernels hand it on, less the evaluation's own
// work): vs_two_passes = one pass / two at the processor's level,
// avx2_vs_two_passes the same at AVX2.
void BM_GhostSignalTracking(benchmark::State& state) {
    std::vector<Vec4> v{{9.98f, 0, 0, 0}, {0.053f, 0, 0, 0}, {-4, 4, 0, W - 1}};
    v.insert(v.end(), {{W, H, 0, 0}, {4, 0, 0, 0}, {0, 0, 0.0614f, 0}, {0.029f, 0, 0, 0}, {12.3f, 0, 0, 0}, {1, 0, 0, 0}});
    const RetroRowKernels& base = vistrel::retro::retroRowKernelsBase();
    const bool avx2 = platform::gpu::cpuLaneLevel() >= platform::gpu::LaneLevel::avx2;
    const RetroRowKernels* levels[2] = {&vistrel::retro::retroRowKernels(), avx2 ? &vistrel::retro::retroRowKernelsAvx2() : &base};
    double one[2] = {1e9, 1e9}, two[2] = {1e9, 1e9};
    for (auto _ : state)
        for (int l = 0; l < 2; ++l) {
            const RetroRowKernels& k = *levels[l];
            platform::HostTime start = vistrel::bench::hostNow();
            runGeneral(k, &RetroRowKernels::ghostSignal, v, true);
            one[l] = std::min(one[l], (vistrel::bench::hostNow() - start).count());
            start = vistrel::bench::hostNow();
            runRows([&k](const imaging::GeneralKernelCall& call) { vistrel::retro::ghostThenSignalRow(call, k.ghost, k.signal); }, v, true);
            two[l] = std::min(two[l], (vistrel::bench::hostNow() - start).count());
        }
    state.counters["ns_pixel"] = one[0] * 1e9 / (double(kRowWidth) * (kRows - 2 * kMargin));
    state.counters["vs_two_passes"] = one[0] / two[0];
    state.counters["avx2_vs_two_passes"] = one[1] / two[1];
}

void BM_Surface(benchmark::State& state) {
    const std::vector<Vec4> v{{W, H, 0, 0}, {W, H, 0, 0}, {8, 0.05f, 3, 0}, {1, 0.41f, 0, 0.22f}, {0.15f, 0.18f, 0, 2},
                              {12.3f, 0, 0, 0}, {1, 0, 0, 0}, {1, 1, 1, 1}, {0, 0, 0, 0}};
    measure(state, [&](const RetroRowKernels& k) { runColour(k, &RetroRowKernels::surface, v); });
}
// With colour snow (everyStage's detuned noise).
void BM_SurfaceSnow(benchmark::State& state) {
    const std::vector<Vec4> v{{W, H, 0, 0}, {W, H, 0, 0}, {8, 0.05f, 3, 0}, {1, 0.41f, 0, 0.22f}, {0.15f, 0.18f, 0, 1},
                              {12.3f, 0, 0, 0}, {1, 0, 0, 0}, {1, 1, 1, 1}, {0.2f, 0, 0, 0}};
    measure(state, [&](const RetroRowKernels& k) { runColour(k, &RetroRowKernels::surface, v); });
}
// Tinted, as the terminals' and monochromeTV's surface.
void BM_SurfaceTinted(benchmark::State& state) {
    const std::vector<Vec4> v{{W, H, 0, 0}, {W, H, 0, 0}, {8, 0.05f, 3, 0}, {1, 0.41f, 0, 0.22f}, {0.15f, 0.18f, 0, 2},
                              {12.3f, 0, 0, 0}, {1, 0, 0, 0}, {0.3f, 1, 0.4f, 0}, {0, 0, 0, 0}};
    measure(state, [&](const RetroRowKernels& k) { runColour(k, &RetroRowKernels::surface, v); });
}
void BM_Tone(benchmark::State& state) {
    const std::vector<Vec4> v{{0, 0, 0, 0}, {0.11f, 0, 0, 0}, {0.28f, 0, 0, 0}};
    measure(state, [&](const RetroRowKernels& k) { runColour(k, &RetroRowKernels::tone, v); });
}

// The room's reflection over the opaque picture.
void BM_Reflection(benchmark::State& state) {
    const std::vector<Vec4> v{{0.4f, 0, 0, 0}};
    measure(state, [&](const RetroRowKernels& k) { runColour(k, &RetroRowKernels::reflection, v); });
}

BENCHMARK(BM_RasterCurvedLattice)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RasterCurvedGrey)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RasterVerticalLattice)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RasterFlatLines)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SignalTape)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SignalTapeOverWindow)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SignalTapeOverHeldRows)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SignalTracking)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GhostSignalTracking)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Surface)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SurfaceSnow)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_SurfaceTinted)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Tone)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Reflection)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
