// Every instruction-set level of the hot retro rows against the portable
// rows, called directly on a small store, through the branches the rows
// take per row or per pixel and the places where samples leave the store.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "Vistrel/retro/RetroRowKernels.h"
#include "platform/gpu/Lanes.h"
#include "platform/imaging/Sampler.h"

namespace vistrel {
namespace {

namespace imaging = platform::imaging;
namespace gpu = platform::gpu;
using Vec4 = std::array<float, 4>;

constexpr int kPictureWidth = 53, kPictureHeight = 9;

// A textured picture with bright patches (above 1 in places) and a dark band.
float texel(int x, int y, int k) {
    if (k == 3) return 1;
    const float v = static_cast<float>((x * 5 + y * 3 + k * 7) % 13) / 12;
    if (x % 11 == 4) return v * 1.08f;
    if (y == 2) return v * 0.004f;
    return v;
}

// A store of the picture's columns [left, left + width) and rows [bottom,
// bottom + height), its rows repeated in runs of `held`, as a held
// picture's, and in grey (its green) if asked.
struct Store {
    int left, bottom, width, height;
    std::vector<float> pixels;
    imaging::Sampler sampler;
    Store(int l, int b, int w, int h, int held = 1, bool grey = false) : left(l), bottom(b), width(w), height(h) {
        for (int row = 0; row < h; ++row)
            for (int x = 0; x < w; ++x)
                for (int k = 0; k < 4; ++k) pixels.push_back(texel(l + x, (b + row) / held * held, grey && k < 3 ? 1 : k));
        sampler = imaging::Sampler::over(imaging::Rect{0, 0, double(kPictureWidth), double(kPictureHeight)}, l, b, w, h, pixels.data());
    }
};

struct Out {
    std::vector<float> planes;
    imaging::PixelSpan span;
    explicit Out(int n) : planes(4 * (n + gpu::kLaneCount), -7.0f) {
        const std::size_t p = static_cast<std::size_t>(n + gpu::kLaneCount);
        span = {planes.data(), planes.data() + p, planes.data() + 2 * p, planes.data() + 3 * p};
    }
};

using Row = imaging::GeneralKernelFunction retro::RetroRowKernels::*;

// A general row over segment [x0, x0 + count) of every row y the stores cover.
struct GeneralCase {
    std::string name;
    Row row;
    std::vector<Vec4> vectors;
    std::array<int, 4> store;  // left, bottom, width, height (height 1: the segment's row only)
    int x0, count;
    int held = 1;  // the picture's rows repeated in runs of this many
    bool grey = false;
};
void PrintTo(const GeneralCase& c, std::ostream* os) { *os << c.name; }

template <class RowFunction>
std::vector<float> run(const GeneralCase& c, int y, RowFunction row) {
    const bool rowOnly = c.store[3] == 1;
    Store picture(c.store[0], rowOnly ? y : c.store[1], c.store[2], c.store[3], c.held, c.grey);
    Store original(0, y, kPictureWidth, 1);
    const imaging::Sampler samplers[2] = {picture.sampler, original.sampler};
    Out out(c.count);
    const imaging::GeneralKernelCall call{samplers, 2, reinterpret_cast<const float(*)[4]>(c.vectors.data()),
                                          static_cast<int>(c.vectors.size()), c.x0, y, c.count, out.span};
    row(call);
    std::vector<float> values;
    for (float* plane : {out.span.r, out.span.g, out.span.b, out.span.a}) values.insert(values.end(), plane, plane + c.count);
    return values;
}
std::vector<float> run(const retro::RetroRowKernels& kernels, const GeneralCase& c, int y) {
    return run(c, y, kernels.*c.row);
}

std::vector<const retro::RetroRowKernels*> laneLevels() {
    std::vector<const retro::RetroRowKernels*> levels;
    if (gpu::cpuLaneLevel() >= gpu::LaneLevel::avx2) levels.push_back(&retro::retroRowKernelsAvx2());
    if (gpu::cpuLaneLevel() >= gpu::LaneLevel::avx512) levels.push_back(&retro::retroRowKernelsAvx512());
    return levels;
}

// Every lane level against the portable rows, on every row of the fixture.
template <class Case>
void expectLevelsAgree(const Case& c) {
    for (const retro::RetroRowKernels* level : laneLevels())
        for (int y = 0; y < kPictureHeight; ++y) {
            const std::vector<float> base = run(retro::retroRowKernelsBase(), c, y), lanes = run(*level, c, y);
            ASSERT_EQ(base.size(), lanes.size());
            for (std::size_t i = 0; i < base.size(); ++i) {
                ASSERT_TRUE(std::isfinite(base[i])) << i;
                ASSERT_NEAR(lanes[i], base[i], 2e-6 * std::max(1.0f, std::fabs(base[i])))
                    << "row " << y << " channel " << i / c.count << " pixel " << c.x0 + int(i % c.count);
            }
        }
}

class RetroRowLevels : public ::testing::TestWithParam<GeneralCase> {};

TEST_P(RetroRowLevels, AgreeWithThePortableRows) { expectLevelsAgree(GetParam()); }

constexpr float W = kPictureWidth, H = kPictureHeight;
const std::array<int, 4> kWhole{0, 0, kPictureWidth, kPictureHeight};
const std::array<int, 4> kRowOnly{0, 0, kPictureWidth, 1};
const std::array<int, 4> kNarrow{6, 1, kPictureWidth - 14, kPictureHeight - 3};  // taps leave the store

// arcadeDisplayRaster's vectors: size, physical, pattern, strengths, monochrome, grid, aperture, gapAverage.
std::vector<Vec4> raster(Vec4 pattern, Vec4 strengths, float monochrome, Vec4 grid, Vec4 aperture, Vec4 physical = {W, H, 0, 0}) {
    return {{W, H, 0, 0}, physical, pattern, strengths, {monochrome, 0, 0, 0}, grid, aperture, {0, 0, 0, 0}};
}
const Vec4 kLines{2, 0, 1, 0}, kAperture{2, 0, 1, 1}, kNoGrid{0, 0, 0, 0};
const Vec4 kOpening{0, 0, 3, W - 6};

// retroSignal's vectors: size, mode, tape, noise, time, motion.
std::vector<Vec4> signal(float mode, Vec4 tape, float noise, float time, float motion) {
    return {{W, H, 0, 0}, {mode, 0, 0, 0}, tape, {noise, 0, 0, 0}, {time, 0, 0, 0}, {motion, 0, 0, 0}};
}

// retroGhostSignal's vectors: the ghost's offset and amount, the read, then the signal's.
std::vector<Vec4> ghostSignal(float offset, float amount, Vec4 read, std::vector<Vec4> signalVectors) {
    std::vector<Vec4> v{{offset, 0, 0, 0}, {amount, 0, 0, 0}, read};
    v.insert(v.end(), signalVectors.begin(), signalVectors.end());
    return v;
}
const Vec4 kReadAcross{-8, 8, 0, W - 1};  // past both edges of the picture

using K = retro::RetroRowKernels;
INSTANTIATE_TEST_SUITE_P(
    Rows, RetroRowLevels,
    ::testing::Values(
        GeneralCase{"rasterFlatLinesColourGrille", &K::raster, raster(kLines, {0.7f, 0.8f, 0, 0}, 0, kNoGrid, kOpening), kWhole, 0,
                    kPictureWidth},
        GeneralCase{"rasterFlatLinesRowOnly", &K::raster, raster(kLines, {0.45f, 0.3f, 0, 0}, 0, kNoGrid, kOpening), kRowOnly, 3, 37},
        GeneralCase{"rasterApertureStyle", &K::raster, raster(kAperture, {0.9f, 0.6f, 0, 0}, 0, kNoGrid, kOpening), kWhole, 0,
                    kPictureWidth},
        GeneralCase{"rasterMonochrome", &K::raster, raster(kLines, {0.3f, 1, 0, 0}, 1, kNoGrid, kOpening), kWhole, 5, 40},
        GeneralCase{"rasterMaskOnly", &K::raster, raster(kLines, {0, 0.5f, 0, 0}, 0, kNoGrid, kOpening), kWhole, 0, kPictureWidth},
        GeneralCase{"rasterGridFlat", &K::raster, raster(kLines, {0.7f, 0.4f, 0, 0}, 0, {3, 0.5f, 0, 2.5f}, kOpening), kWhole, 0,
                    kPictureWidth},
        GeneralCase{"rasterGridCurved", &K::raster, raster(kLines, {0.7f, 0.4f, 0, 0}, 0, {3, 0.5f, 0.6f, 2.5f}, kOpening), kWhole, 0,
                    kPictureWidth},
        GeneralCase{"rasterGridStronglyCurved", &K::raster,
                    raster(kLines, {0.8f, 0.4f, 0, 0}, 0, {2.2f, 0.3f, 6, 5}, {0, 0, 20, 12}), kWhole, 0, kPictureWidth},
        GeneralCase{"rasterTapsOutsideTheStore", &K::raster, raster(kLines, {0.7f, 0.4f, 0, 0}, 0, {3, 0.5f, 0.6f, 2.5f}, kOpening),
                    kNarrow, 0, kPictureWidth},
        GeneralCase{"rasterCoarseRaster", &K::raster,
                    raster(kLines, {0.6f, 0.5f, 0, 0}, 0, kNoGrid, kOpening, {W / 3, H / 2, 0, 0}), kWhole, 2, 47},
        GeneralCase{"rasterVerticalLines", &K::raster,
                    raster(kLines, {0.7f, 0.4f, 0, 0}, 0, {3, 0.5f, 0.6f, 2.5f}, {1, 2, 3, W - 6}), kWhole, 0, kPictureWidth},
        GeneralCase{"signalTape", &K::signal, signal(4, {0.5f, 0.4f, 0, 0}, 0, 0, 0), kRowOnly, 0, kPictureWidth},
        GeneralCase{"signalTapeWithoutBleedOrDelay", &K::signal, signal(4, {0, 0, 1, 1}, 0.9f, 1.3f, 1), kRowOnly, 0, kPictureWidth},
        GeneralCase{"signalTapeMovingAndNoisy", &K::signal, signal(4, {0.6f, -0.3f, 1, 1}, 0.9f, 2.7f, 1), kRowOnly, 4, 41},
        // Rows of a held picture: a row may take the taps of the one before
        // when it repeats it at the same shift, never its noise.
        GeneralCase{"signalTapeNoisyOverHeldRows", &K::signal, signal(4, {0.5f, 0.4f, 0, 0}, 0.9f, 2.7f, 1), kRowOnly, 0, kPictureWidth, 3},
        GeneralCase{"signalTapeMovingOverHeldRows", &K::signal, signal(4, {0.6f, -0.3f, 1, 1}, 0.9f, 2.7f, 1), kRowOnly, 4, 41, 3},
        GeneralCase{"signalGreenOverHeldRows", &K::signal, signal(1, {0, 0, 0, 0}, 0, 0.5f, 1), kRowOnly, 0, kPictureWidth, 3},
        // Grey groups are encoded and decoded once for their three channels.
        GeneralCase{"signalTapeNoisyOverGrey", &K::signal, signal(4, {0.5f, 0.4f, 0, 0}, 0.9f, 2.7f, 1), kRowOnly, 0, kPictureWidth, 3,
                    true},
        GeneralCase{"signalTapeMovingOverGrey", &K::signal, signal(4, {0.6f, -0.3f, 1, 1}, 0.9f, 2.7f, 1), kWhole, 4, 41, 1, true},
        GeneralCase{"signalTapeOutsideTheStore", &K::signal, signal(4, {1, 1, 1, 1}, 0.5f, 0.4f, 1), kNarrow, 0, kPictureWidth},
        GeneralCase{"signalGreen", &K::signal, signal(1, {0, 0, 1, 1}, 0, 0.5f, 1), kRowOnly, 0, kPictureWidth},
        GeneralCase{"signalAmber", &K::signal, signal(2, {0, 0, 0, 0}, 0, 0, 0), kRowOnly, 0, kPictureWidth},
        GeneralCase{"signalGrey", &K::signal, signal(3, {0, 0, 0, 0}, 0, 0, 0), kWhole, 0, kPictureWidth},
        GeneralCase{"signalUnchanged", &K::signal, signal(0, {0.5f, 0.4f, 1, 1}, 1, 1, 1), kWhole, 0, kPictureWidth},
        GeneralCase{"ghostFromTheLeft", &K::ghost, {{2.5f, 0, 0, 0}, {0.6f, 0, 0, 0}}, kRowOnly, 0, kPictureWidth},
        GeneralCase{"ghostFromTheRightOutsideTheStore", &K::ghost, {{-4.25f, 0, 0, 0}, {1, 0, 0, 0}}, kNarrow, 0, kPictureWidth},
        GeneralCase{"ghostSignalTapeMovingAndNoisy", &K::ghostSignal,
                    ghostSignal(2.5f, 0.6f, kReadAcross, signal(4, {0.6f, -0.3f, 1, 1}, 0.9f, 2.7f, 1)), kRowOnly, 4, 41}),
    [](const auto& info) { return info.param.name; });

// The ghost and the signal in one pass give, at every level, bit for bit
// what the level's two rows give one after the other through a store row
// of the ghost's picture (the portable rows are that very pass): where the
// read reaches past the picture or lies beside it, over held rows, and
// where the signal's taps leave the planes or the portable rows take it.
class RetroGhostSignalRows : public ::testing::TestWithParam<GeneralCase> {};

TEST_P(RetroGhostSignalRows, AreTheTwoRowsOneAfterTheOther) {
    const GeneralCase& c = GetParam();
    std::vector<const retro::RetroRowKernels*> levels = laneLevels();
    levels.push_back(&retro::retroRowKernelsBase());
    for (const retro::RetroRowKernels* level : levels)
        for (int y = 0; y < kPictureHeight; ++y) {
            const std::vector<float> onePass = run(*level, c, y);
            const std::vector<float> twoPasses = run(
                c, y, [level](const imaging::GeneralKernelCall& call) { retro::ghostThenSignalRow(call, level->ghost, level->signal); });
            ASSERT_EQ(onePass.size(), twoPasses.size());
            for (std::size_t i = 0; i < onePass.size(); ++i)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(onePass[i]), std::bit_cast<std::uint32_t>(twoPasses[i]))
                    << "row " << y << " channel " << i / c.count << " pixel " << c.x0 + int(i % c.count);
        }
}

const std::vector<Vec4> kTapeMovingAndNoisy = signal(4, {0.6f, -0.3f, 1, 1}, 0.9f, 2.7f, 1);
INSTANTIATE_TEST_SUITE_P(
    Rows, RetroGhostSignalRows,
    ::testing::Values(
        GeneralCase{"readPastThePicture", &K::ghostSignal, ghostSignal(2.5f, 0.6f, kReadAcross, kTapeMovingAndNoisy), kRowOnly, 4, 41},
        GeneralCase{"pictureWithinTheRead", &K::ghostSignal, ghostSignal(-3.25f, 1, {-6, 6, 10, 30}, kTapeMovingAndNoisy), kNarrow, 0,
                    kPictureWidth},
        GeneralCase{"readBesideThePicture", &K::ghostSignal, ghostSignal(1.5f, 0.4f, {-3, 3, 40, 50}, kTapeMovingAndNoisy), kWhole, 0,
                    20},
        GeneralCase{"heldRows", &K::ghostSignal, ghostSignal(2, 0.5f, kReadAcross, signal(4, {0.5f, 0.4f, 0, 0}, 0.9f, 2.7f, 1)),
                    kRowOnly, 0, kPictureWidth, 3},
        GeneralCase{"green", &K::ghostSignal, ghostSignal(2, 0.5f, kReadAcross, signal(1, {0, 0, 1, 1}, 0, 0.5f, 1)), kRowOnly, 0,
                    kPictureWidth},
        GeneralCase{"columnsTooFarForLanes", &K::ghostSignal, ghostSignal(2.5f, 0.6f, {-4, 4, 0, W - 1}, kTapeMovingAndNoisy), kRowOnly,
                    1 << 24, 40},
        GeneralCase{"shiftForThePortableRows", &K::ghostSignal,
                    ghostSignal(2.5f, 0.6f, kReadAcross,
                                {{1e8f, H, 0, 0}, {4, 0, 0, 0}, {0, 0, 1, 1}, {0, 0, 0, 0}, {2.7f, 0, 0, 0}, {1, 0, 0, 0}}),
                    kRowOnly, 0, kPictureWidth}),
    [](const auto& info) { return info.param.name; });

// The horizontal raster keeps what its taps take from a segment's columns
// for the segment's next row: in one run, the same segment with other line
// spacings, curvatures and openings, and the first again, agrees each time.
TEST(RetroRowLevelsInOneRun, ASegmentWithOtherLinesOrGlassAgreesEachTime) {
    const std::vector<std::vector<Vec4>> looks{
        raster(kLines, {0.7f, 0.4f, 0, 0}, 0, {3, 0.5f, 0, 2.5f}, kOpening),
        raster(kLines, {0.7f, 0.4f, 0, 0}, 0, {3, 0.5f, 0.6f, 2.5f}, kOpening),
        raster(kLines, {0.7f, 0.4f, 0, 0}, 0, {3, 0.5f, 0.6f, 4}, kOpening),
        raster(kLines, {0.8f, 0.4f, 0, 0}, 0, {2.2f, 0.3f, 6, 5}, {0, 0, 20, 12}),
        raster(kLines, {0.7f, 0.4f, 0, 0}, 0, {3, 0.5f, 0, 2.5f}, kOpening)};
    for (const std::vector<Vec4>& vectors : looks) expectLevelsAgree(GeneralCase{"raster", &K::raster, vectors, kWhole, 0, kPictureWidth});
}

// The signal keeps a segment's taps for the rows after it that repeat its
// source, and where the rows keep finding other sources it stores few of
// them: rows that stop repeating, come back to an earlier row, and repeat
// again agree with the portable rows at every step.
TEST(RetroRowLevelsInOneRun, ASignalSegmentWhoseRowsStopAndStartRepeatingAgreesEachTime) {
    // A segment of its own, so that no other case's rows are kept for it;
    // without tracking, so that every row shares its taps' key.
    const GeneralCase c{"signal", &K::signal, signal(4, {0.5f, 0.4f, 0, 0}, 0.9f, 2.7f, 1), kRowOnly, 3, 37};
    for (const retro::RetroRowKernels* level : laneLevels())
        for (const int y : {0, 1, 2, 1, 3, 4, 5, 6, 7, 8, 8, 0, 0}) {
            const std::vector<float> base = run(retro::retroRowKernelsBase(), c, y), lanes = run(*level, c, y);
            for (std::size_t i = 0; i < base.size(); ++i)
                ASSERT_NEAR(lanes[i], base[i], 2e-6 * std::max(1.0f, std::fabs(base[i]))) << "row " << y << " value " << i;
        }
}

// A colour row over a segment of each row, its two inputs the picture (at
// half alpha for the second, as a reflection with its own alpha).
struct ColourCase {
    std::string name;
    imaging::ColourKernelFunction retro::RetroRowKernels::*row;
    std::vector<Vec4> vectors;
    int x0, count;
};
void PrintTo(const ColourCase& c, std::ostream* os) { *os << c.name; }

std::vector<float> run(const retro::RetroRowKernels& kernels, const ColourCase& c, int y) {
    Out in[2]{Out(c.count), Out(c.count)};
    for (int s = 0; s < 2; ++s)
        for (int i = 0; i < c.count; ++i) {
            const int x = c.x0 + i;
            const float alpha = s == 0 ? 1.0f : (x % 3 == 0 ? 0.0f : 0.5f);
            in[s].span.r[i] = texel(x, y, 0) * alpha, in[s].span.g[i] = texel(x, y, 1) * alpha;
            in[s].span.b[i] = texel(x, y, 2) * alpha, in[s].span.a[i] = alpha;
        }
    const imaging::PixelSpan samples[2] = {in[0].span, in[1].span};
    Out out(c.count);
    imaging::ColourKernelCall call{samples, 2, reinterpret_cast<const float(*)[4]>(c.vectors.data()), static_cast<int>(c.vectors.size()),
                                   nullptr, out.span, c.count, c.x0, y};
    (kernels.*c.row)(call);
    std::vector<float> values;
    for (float* plane : {out.span.r, out.span.g, out.span.b, out.span.a}) values.insert(values.end(), plane, plane + c.count);
    return values;
}

class RetroColourRowLevels : public ::testing::TestWithParam<ColourCase> {};

TEST_P(RetroColourRowLevels, AgreeWithThePortableRows) { expectLevelsAgree(GetParam()); }

// retroSurface's vectors: size, raster, pattern, glass, sweep, time, motion, tint, detunedNoise.
std::vector<Vec4> surface(Vec4 glass, Vec4 sweep, float motion, Vec4 tint, float detuned, float apertureStyle = 0) {
    return {{W, H, 0, 0}, {W * 2, H * 1.5f, 0, 0}, {4, 0, 2, apertureStyle}, glass, sweep, {1.25f, 0, 0, 0}, {motion, 0, 0, 0}, tint,
            {detuned, 0, 0, 0}};
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RetroColourRowLevels,
    ::testing::Values(
        ColourCase{"surfaceIdle", &K::surface, surface({1, 0, 0, 0}, {0, 0, 0, 1}, 0, {1, 1, 1, 1}, 0), 0, kPictureWidth},
        ColourCase{"surfaceGlowVignetteAndBeam", &K::surface, surface({0.9f, 0.6f, 0.1f, 1.5f}, {0.7f, 0.3f, 0, 2}, 1, {1, 1, 1, 1}, 0, 1),
                   3, 37},
        ColourCase{"surfaceTinted", &K::surface, surface({1, 0.4f, 0, 0.8f}, {0, 0, 0, 1}, 1, {0.3f, 1, 0.4f, 0}, 0), 0, kPictureWidth},
        ColourCase{"surfaceColourSnow", &K::surface, surface({1, 0.4f, 0, 0.8f}, {0.5f, 0.2f, 0, 2}, 1, {1, 1, 1, 1}, 0.6f), 0,
                   kPictureWidth},
        ColourCase{"surfaceGreySnowTinted", &K::surface, surface({1, 0, 0, 0}, {0, 0, 0, 3}, 1, {1, 0.7f, 0.2f, 0}, 1), 5, 40},
        ColourCase{"toneBrighterHarderRicher", &K::tone, {{0.3f, 0, 0, 0}, {0.5f, 0, 0, 0}, {0.4f, 0, 0, 0}}, 0, kPictureWidth},
        ColourCase{"toneDarkerSofterPaler", &K::tone, {{-0.6f, 0, 0, 0}, {-0.8f, 0, 0, 0}, {-0.4f, 0, 0, 0}}, 3, 37},
        ColourCase{"toneUnchanged", &K::tone, {{0, 0, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}}, 0, kPictureWidth},
        ColourCase{"edgeSoftness", &K::edgeSoftness, {{W, H, 0, 0}, {0.8f, 0, 0, 0}}, 0, kPictureWidth},
        ColourCase{"reflection", &K::reflection, {{0.7f, 0, 0, 0}}, 0, kPictureWidth},
        ColourCase{"reflectionNone", &K::reflection, {{0, 0, 0, 0}}, 2, 45}),
    [](const auto& info) { return info.param.name; });

TEST(RetroGlassRowLevels, MapEverySegmentAsThePortableRows) {
    for (const retro::RetroRowKernels* level : laneLevels())
        for (float curvature : {0.0f, 0.3f, 1.0f})
            for (int y : {0, 4, 8}) {
                const Vec4 vectors[2] = {{W, H, 0, 0}, {curvature, 0, 0, 0}};
                constexpr int x0 = 2, n = 45;
                std::vector<float> base(2 * n), lanes(2 * n, -7);
                retro::retroRowKernelsBase().glassRows(reinterpret_cast<const float(*)[4]>(vectors), 2, x0, y, n, base.data(),
                                                       base.data() + n);
                level->glassRows(reinterpret_cast<const float(*)[4]>(vectors), 2, x0, y, n, lanes.data(), lanes.data() + n);
                for (int i = 0; i < 2 * n; ++i) ASSERT_NEAR(lanes[i], base[i], 1e-5) << curvature << " " << y << " " << i;
            }
}

}  // namespace
}  // namespace vistrel
