#include "Vistrel/colour/ColourMaths.h"
#include "Vistrel/retro/RetroChain.h"
#include "Vistrel/retro/RetroKernels.h"
#include "platform/gpu/Device.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/imaging/Context.h"
#include "platform/imaging/Filters.h"
#include "platform/imaging/FramePaths.h"
#include "platform/testing/TestSystem.h"

#include <cmath>
#include <gtest/gtest.h>

namespace vistrel {
namespace {

namespace imaging = platform::imaging;
namespace gpu = platform::gpu;

struct RetroChainTest : ::testing::Test {
    std::shared_ptr<gpu::Device> device = gpu::Device::create({"retro test", 1});
    imaging::Context context{device};

    // w x h, linear grey ramp across: pixel x has the value (x + 1) / w.
    static imaging::Image ramp(int w, int h) {
        std::vector<float> px;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) px.insert(px.end(), {float(x + 1) / w, float(x + 1) / w, float(x + 1) / w, 1});
        return imaging::Image::fromLinearPixels(w, h, px);
    }
    std::vector<float> render(const imaging::Image& image) { return context.renderLinear(image, image.extent()); }
};

TEST_F(RetroChainTest, FilterOffReturnsThePictureOrItsBrightnessMapping) {
    auto image = ramp(8, 2);
    RetroFrameArguments arguments;
    arguments.original = image;
    arguments.brightnessMapping = true;
    EXPECT_EQ(applyRetroFilter(image, arguments).node(), image.node());
    arguments.adjustment.curvePoints = {0, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.85f, 0.9f, 0.95f, 1};
    auto mapped = applyRetroFilter(image, arguments);
    EXPECT_NE(mapped.node(), image.node());
    EXPECT_EQ(mapped.extent(), image.extent());
    auto before = render(image), after = render(mapped);
    EXPECT_GT(after[0], before[0]);  // the raised curve lifts the dark end
    arguments.brightnessMapping = false;
    EXPECT_EQ(applyRetroFilter(image, arguments).node(), image.node());
}

TEST_F(RetroChainTest, PreviewToneWithTheIdentityCurveKeepsColours) {
    DisplayAdjustment a;
    a.curvePoints = {0, 1 / 11.f, 2 / 11.f, 3 / 11.f, 4 / 11.f, 5 / 11.f, 6 / 11.f, 7 / 11.f, 8 / 11.f, 9 / 11.f, 10 / 11.f, 1};
    auto image = ramp(8, 1);
    EXPECT_EQ(applyBrightnessMapping(image, a).node(), image.node());
    const auto& kernel = retroPreviewToneKernel();
    ASSERT_TRUE(kernel);
    auto toned = kernel->apply(image.extent(), {image, imaging::Vector(a.curvePoints[0], a.curvePoints[1], a.curvePoints[2], a.curvePoints[3]),
                                                imaging::Vector(a.curvePoints[4], a.curvePoints[5], a.curvePoints[6], a.curvePoints[7]),
                                                imaging::Vector(a.curvePoints[8], a.curvePoints[9], a.curvePoints[10], a.curvePoints[11])});
    ASSERT_TRUE(toned);
    auto before = render(image), after = render(*toned);
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_NEAR(after[i], before[i], 1e-4) << i;
}

TEST_F(RetroChainTest, CrossfadeMixesByTheAmountWithOpaqueAlpha) {
    const auto& kernel = filterCrossfadeKernel();
    ASSERT_TRUE(kernel);
    auto a = imaging::Image::fromLinearPixels(1, 1, {0.2f, 0.4f, 0.6f, 0.5f});
    auto b = imaging::Image::fromLinearPixels(1, 1, {0.6f, 0.0f, 0.2f, 1.0f});
    auto mixed = kernel->apply(a.extent(), {a, b, 0.5});
    ASSERT_TRUE(mixed);
    auto px = render(*mixed);
    EXPECT_FLOAT_EQ(px[0], 0.4f);
    EXPECT_FLOAT_EQ(px[1], 0.2f);
    EXPECT_FLOAT_EQ(px[2], 0.4f);
    EXPECT_FLOAT_EQ(px[3], 1.0f);
}

TEST_F(RetroChainTest, ScaleImageGivesExactlyTheSize) {
    auto image = ramp(8, 4);
    EXPECT_EQ(scaleImage(image, 8, 4).node(), image.node());
    auto half = scaleImage(image, 4, 2);
    EXPECT_EQ(half.extent(), (imaging::Rect{0, 0, 4, 2}));
    auto px = render(half);
    // Pixel 0 samples between source pixels 0 and 1: (1/8 + 2/8) / 2.
    EXPECT_NEAR(px[0], 0.1875f, 1e-5);
    auto wide = scaleImage(image, 16, 4);
    EXPECT_EQ(wide.extent(), (imaging::Rect{0, 0, 16, 4}));
    EXPECT_NEAR(render(wide)[4 * 8], (4.5f / 8 + 0.0f), 0.07f);
}

TEST_F(RetroChainTest, CurvatureBendsTowardsBlackCornersAndArcadeOnlyTheOpening) {
    auto image = imaging::Image::constantColour(1, 1, 1, 1).cropped({0, 0, 40, 30});
    EXPECT_EQ(applyRetroCurvature(image, false, false, 40, false, 0).node(), image.node());
    auto bent = render(applyRetroCurvature(image, false, false, 40, false, 1));
    auto at = [&](const std::vector<float>& px, int x, int yFromTop, int w = 40) { return px[4 * (yFromTop * w + x)]; };
    EXPECT_NEAR(at(bent, 20, 15), 1, 1e-5);  // the centre stays
    EXPECT_LT(at(bent, 0, 0), 0.5);        // a corner samples from outside: black
    EXPECT_NEAR(bent[4 * 0 + 3], 1, 1e-5);  // over opaque black

    auto arcade = render(applyRetroCurvature(image, false, true, 40, false, 1));
    // The 4:3 opening is 40 wide on a 40 x 30 picture: a landscape picture
    // whose opening covers it, so the corner is bent too.
    EXPECT_LT(at(arcade, 0, 0), 0.5);
    auto wide = imaging::Image::constantColour(1, 1, 1, 1).cropped({0, 0, 80, 30});
    auto portrait = render(applyRetroCurvature(wide, true, false, 80, false, 1));
    EXPECT_NEAR(at(portrait, 0, 0, 80), 1, 1e-5);  // the margins stay flat
    EXPECT_LT(at(portrait, 40 - 12, 0, 80), 0.5);  // the opening's corner is bent
}

TEST(RetroHelpersTest, DrawableSizeAndOpening) {
    const platform::Size expected{1920, 1080};
    const platform::Size raster{2560, 1000};
    EXPECT_EQ(retroDrawableSize(raster, false, RetroFilter::vhs, expected), (platform::Size{2560, 1080}));
    EXPECT_EQ(retroDrawableSize(raster, false, RetroFilter::greenTerminal, expected), (platform::Size{2560, 1080}));
    EXPECT_EQ(retroDrawableSize(raster, false, RetroFilter::arcadePortrait, expected), expected);
    EXPECT_EQ(retroDrawableSize(raster, true, RetroFilter::vhs, expected), expected);
    EXPECT_EQ(retroDrawableSize(std::nullopt, false, RetroFilter::vhs, expected), expected);
    EXPECT_EQ(retroDrawableSize(platform::Size{0, 1000}, false, RetroFilter::vhs, expected), expected);
    EXPECT_EQ(retroDrawableSize(raster, false, RetroFilter::off, expected), expected);

    const platform::Rect r(0, 0, 1600, 1000);
    EXPECT_EQ(arcadeOpeningRect(800, false, r, 4.0 / 3.0).minX(), (1600 - 1333.3333333333333) / 2 - 8);
    EXPECT_EQ(arcadeOpeningRect(800, false, platform::Rect(0, 0, 500, 1000), 0.75), platform::Rect(0, 0, 500, 1000));
    EXPECT_EQ(arcadeOpeningRect(1600, true, r, 0.75).width(), 750 + 8);
}

TEST(ArcadeGridTrackerTest, InactiveDetectionHandsOutNoGridAndKeysFollowTheFrame) {
    platform::testing::TestSystem system;  // its queues run only when the test says so
    ArcadeFullscreenGrids grids;
    ArcadeGridTracker tracker(system.makeQueue("Vistrel.arcade-pixel-grid"), &grids);
    std::shared_ptr<const gpu::PixelBuffer> buffer = gpu::PixelBuffer::make(1920, 1080);
    EXPECT_EQ(tracker.observe(buffer, RetroFilter::arcadePortrait, false, "KEY", true, platform::testing::uptimeAt(1)), std::nullopt);
    EXPECT_EQ(tracker.key(), "off");
    EXPECT_EQ(tracker.observe(buffer, RetroFilter::arcadePortrait, true, "KEY", true, platform::testing::uptimeAt(2)), std::nullopt);
    EXPECT_EQ(tracker.key(), "arcadePortrait:1920x1080:desktop");
    EXPECT_TRUE(tracker.report().portraitQualified);
    for (int i = 0; i < 2; ++i) tracker.observe(buffer, RetroFilter::arcadePortrait, true, "KEY", false, platform::testing::uptimeAt(3));
    EXPECT_TRUE(tracker.report().portraitQualified);
    tracker.observe(buffer, RetroFilter::arcadePortrait, true, "KEY", false, platform::testing::uptimeAt(4));
    EXPECT_FALSE(tracker.report().portraitQualified);
    EXPECT_FALSE(tracker.report().locked);
    EXPECT_EQ(tracker.report().samples, 0);
}

// The halo's coarse blur against the full one, on a picture of hard edges
// (a bright square and a lone bright pixel over dark, on even and odd
// sides and off the origin): within a few hundredths of the edges'
// contrast (a half-pixel drift would part by about three times that), and
// the full blur itself below sigma 2.
TEST_F(RetroChainTest, TheHalosCoarseBlurKeepsToTheFullBlur) {
    struct Case {
        int w, h;
        double x, y, sigma, within;
    };
    for (const Case c : {Case{48, 40, 0, 0, 2.0, 0.035}, Case{48, 40, 0, 0, 2.6, 0.025}, Case{47, 39, 3, 5, 2.6, 0.025},
                         Case{48, 40, 0, 0, 4.5, 0.015}, Case{48, 40, 0, 0, 1.5, 0}}) {
        std::vector<float> px;
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                const bool lit = (x >= 10 && x < 25 && y >= 12 && y < 27) || (x == 36 && y == 9);
                px.insert(px.end(), {lit ? 1.0f : 0.05f, lit ? 0.8f : 0.0f, lit ? 0.6f : 0.1f, 1});
            }
        const imaging::Rect e{c.x, c.y, double(c.w), double(c.h)};
        const imaging::Image picture = imaging::Image::fromLinearPixels(c.w, c.h, px).transformed(1, 1, c.x, c.y);
        const auto coarse = context.renderLinear(haloBlurred(picture, c.sigma, e), e);
        const auto full = context.renderLinear(imaging::gaussianBlurred(picture.clampedToExtent(), c.sigma, e), e);
        ASSERT_EQ(coarse.size(), full.size());
        double worst = 0;
        for (std::size_t i = 0; i < full.size(); ++i) worst = std::max(worst, double(std::fabs(coarse[i] - full[i])));
        EXPECT_LE(worst, c.within) << c.w << "x" << c.h << " sigma " << c.sigma;
    }
}

}  // namespace
}  // namespace vistrel

namespace vistrel {
namespace {

TEST(ScanlinePitchTest, NearestTo540Lines) {
    struct Row {
        double height;
        double pitch;
    };
    for (const Row& r : {Row{0, 2}, Row{1, 2}, Row{900, 2}, Row{1080, 2}, Row{1600, 3}, Row{1800, 3}, Row{2160, 4}, Row{2880, 5},
                         Row{4320, 8}, Row{-5, 2}})
        EXPECT_EQ(scanlinePitch(r.height), r.pitch) << r.height;
}

struct RetroStagesTest : RetroChainTest {
    // The look's own settings on glass bent as far as it goes, without the
    // sharpening and the room's reflection: the raster's frame alone.
    static DisplayAdjustment stronglyBent(RetroFilter filter) {
        DisplayAdjustment adjustment;
        adjustment.retro = RetroSettings(filter, true);
        adjustment.retro.setValue(1, RetroControl::curvature);
        adjustment.retro.setValue(0, RetroControl::sharpness);
        adjustment.retro.setValue(0, RetroControl::reflections);
        return adjustment;
    }
    // Settings of `filter` with every control at 0 and the original colours:
    // only the stages that need no control run.
    static RetroSettings bare(RetroFilter filter) {
        RetroSettings s(filter, false);
        for (int i = 0; i < kRetroControlCount; ++i) s.setValue(0, static_cast<RetroControl>(i));
        s.originalColours = true;
        s.automaticReflections = false;
        s.arcadeOrientationReflections = false;
        return s;
    }
    RetroFrameArguments arguments(const imaging::Image& original, RetroSettings retro, platform::Size logical) {
        RetroFrameArguments a;
        a.original = original;
        a.adjustment.retro = std::move(retro);
        a.native = {original.extent().width, original.extent().height};
        a.raster = a.native;
        a.logical = logical;
        return a;
    }
    // Columns: every column its own grey.
    static imaging::Image columns(int w, int h) {
        std::vector<float> px;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const float v = float(x * 7 + y * 3 % 5 + 1) / float(8 * w);
                px.insert(px.end(), {v, v, v, 1});
            }
        return imaging::Image::fromLinearPixels(w, h, px);
    }
    static int runs(const std::vector<float>& px, int w, int h, bool alongRow) {
        int count = 1;
        const int n = alongRow ? w : h;
        for (int i = 1; i < n; ++i) {
            const std::size_t a = alongRow ? 4 * std::size_t(i - 1) : 4 * std::size_t(i - 1) * w;
            const std::size_t b = alongRow ? 4 * std::size_t(i) : 4 * std::size_t(i) * w;
            count += std::fabs(px[a] - px[b]) > 1e-6f;
        }
        return count;
    }
};

TEST_F(RetroStagesTest, PixelHoldCellsFollowThePointSize) {
    struct Row {
        const char* name;
        RetroFilter filter;
        platform::Size logical;
        int columns, rows;
    };
    const auto picture = columns(16, 12);
    for (const Row& r : {Row{"green", RetroFilter::greenTerminal, {8, 6}, 6, 5}, Row{"crt", RetroFilter::colourCRT, {8, 6}, 7, 5},
                         Row{"vhs", RetroFilter::vhs, {12, 10}, 9, 8}, Row{"noHold", RetroFilter::greenTerminal, {40, 30}, 16, 12}}) {
        const auto px = render(applyRetroFilter(picture, arguments(picture, bare(r.filter), r.logical)));
        EXPECT_EQ(runs(px, 16, 12, true), r.columns) << r.name;
        EXPECT_EQ(runs(px, 16, 12, false) <= r.rows, true) << r.name;
    }
    // Arcade and custom filters hold no pixels.
    const auto arcade = render(applyRetroFilter(picture, arguments(picture, bare(RetroFilter::arcadeLandscape), {8, 6})));
    EXPECT_EQ(runs(arcade, 16, 12, true), 16);
}

// The tone of a held look is given to the held pixels before they are
// spread over their cells: the picture must be the held picture toned.
TEST_F(RetroStagesTest, HeldLooksAreToneOfTheHeldPicture) {
    std::vector<float> px;
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 16; ++x) px.insert(px.end(), {float(x + 1) / 17, float(y + 1) / 13, float((x * y) % 7) / 7, 1});
    const auto picture = imaging::Image::fromLinearPixels(16, 12, px);
    for (const platform::Size logical : {platform::Size{8, 6}, platform::Size{12, 10}, platform::Size{40, 30}}) {
        RetroSettings toned = bare(RetroFilter::greenTerminal);
        toned.setValue(0.27, RetroControl::contrast);
        toned.setValue(0.1, RetroControl::brightness);
        toned.setValue(-0.3, RetroControl::saturation);
        const auto held = applyRetroFilter(picture, arguments(picture, bare(RetroFilter::greenTerminal), logical));
        const auto expected = retroToneKernel()->apply(held.extent(), {held, 0.1, 0.27, -0.3});
        ASSERT_TRUE(expected);
        EXPECT_EQ(render(applyRetroFilter(picture, arguments(picture, toned, logical))), render(*expected)) << logical.width;
    }
}

// The raster reads a picture it is not handed whole only over the rows its
// region of interest names, the rest of its store left as the store pool
// hands it out. On strongly bent glass over a coarse raster (taps far apart
// and rows apart) it must give what it gives over the picture kept whole.
TEST_F(RetroStagesTest, TheRasterOverAPictureMadeAsItGoesReadsEveryRowItsTapsReach) {
    constexpr int w = 360, h = 200;  // over several of the reads' chunks of rows
    std::vector<float> px;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) px.insert(px.end(), {float((x * 7 + y * 13) % 17) / 17, float((x * 3 + y * 29) % 11) / 11, float(y % 5) / 5, 1});
    // The pixels made as the raster reads them, and kept whole.
    const auto streamed = imaging::Image::fromLinearPixels(w, h, px);
    const auto whole = imaging::materialised(streamed);
    const auto other = imaging::Image::constantColour(5, 0, 5, 1).cropped(streamed.extent());
    for (const RetroFilter filter : {RetroFilter::greenTerminal, RetroFilter::monochromeTV, RetroFilter::arcadePortrait}) {
        const DisplayAdjustment adjustment = stronglyBent(filter);
        std::optional<ArcadeSourceGrid> grid;
        if (filter == RetroFilter::arcadePortrait) grid = ArcadeSourceGrid{5.0 / h, 0, 1, 5.0 / w, 0};
        auto frame = [&](const imaging::Image& picture) {
            return render(finishRetroFrame(picture, whole, adjustment, w / 2.0, h / 2.0, grid, w, w / 3.0, h / 3.0));
        };
        // A store of other pixels goes back to the pool for the streamed read to take.
        render(imaging::materialised(other));
        const auto made = frame(streamed);
        const auto expected = frame(whole);
        EXPECT_NE(expected, render(whole)) << toString(filter);
        EXPECT_EQ(made, expected) << toString(filter);
    }
}

// The raster reads its reference (the curved capture) for the colour alone,
// how bright each pixel is: the capture is bent without black laid under its
// corners, so a reference that differs only in alpha must give the same frame.
TEST_F(RetroStagesTest, TheRasterReadsItsReferenceForTheColourAlone) {
    constexpr int w = 96, h = 64;
    std::vector<float> picture, opaque, clear, dark;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const float v = float((x * 5 + y * 3) % 13) / 13;
            picture.insert(picture.end(), {v, 1 - v, 0.5f, 1});
            // Bright on the left (where the lines are held back), dim on the right.
            const float c = x < w / 2 ? 0.95f : 0.2f + 0.01f * float(y % 7);
            opaque.insert(opaque.end(), {c, c, 0.9f * c, 1});
            clear.insert(clear.end(), {c, c, 0.9f * c, 0.5f * float((x + y) % 3)});
            dark.insert(dark.end(), {0.1f, 0.1f, 0.1f, 1});
        }
    const auto image = [](std::vector<float> px) { return imaging::Image::fromLinearPixels(w, h, std::move(px)); };
    const auto pictureImage = image(picture);
    for (const RetroFilter filter : {RetroFilter::greenTerminal, RetroFilter::colourCRT}) {
        const DisplayAdjustment adjustment = stronglyBent(filter);
        auto frame = [&](const std::vector<float>& reference) {
            return render(finishRetroFrame(pictureImage, image(reference), adjustment, w / 2.0, h / 2.0, std::nullopt, w, w / 3.0,
                                           h / 3.0));
        };
        const auto expected = frame(opaque);
        EXPECT_NE(expected, frame(dark)) << toString(filter);  // the bright reference holds the lines back
        EXPECT_EQ(frame(clear), expected) << toString(filter);
    }
}

TEST_F(RetroStagesTest, FlickerDarkensEveryOtherRefresh) {
    struct Row {
        const char* name;
        double rate;
        bool medium;
        double time;
        float gain;
    };
    RetroSettings s = bare(RetroFilter::custom);
    s.setValue(0.5, RetroControl::flicker);
    const auto grey = imaging::Image::constantColour(0.5f, 0.5f, 0.5f, 1).cropped({0, 0, 4, 2});
    for (const Row& r : {Row{"120even", 120, false, 0.5 / 120, 1}, Row{"120odd", 120, false, 1.5 / 120, 0.85f},
                         Row{"medium120", 120, true, 1.5 / 120, 1}, Row{"medium120odd", 120, true, 1.5 / 60, 0.85f},
                         Row{"slowRate", 10, false, 1.5 / 24, 0.85f}, Row{"slowRateEven", 10, false, 2.5 / 24, 1},
                         Row{"unknownRate", 0, false, 1.5 / 60, 0.85f}}) {
        auto a = arguments(grey, s, {4, 2});
        a.motionAllowed = true;
        a.refreshRate = r.rate;
        a.mediumCaptureMode = r.medium;
        a.time = platform::Uptime(platform::Seconds(r.time));
        EXPECT_NEAR(render(applyRetroFilter(grey, a))[0], 0.5f * r.gain, 1e-5) << r.name;
    }
    auto still = arguments(grey, s, {4, 2});
    still.time = platform::Uptime(platform::Seconds(1.5 / 60));
    EXPECT_NEAR(render(applyRetroFilter(grey, still))[0], 0.5f, 1e-6);  // no motion: no flicker
}

TEST_F(RetroStagesTest, StagesStartOnlyForTheirControls) {
    const auto picture = columns(16, 4);
    const auto plain = render(picture);
    auto run = [&](RetroSettings s, bool motion) {
        auto a = arguments(picture, std::move(s), {64, 16});
        a.motionAllowed = motion;
        a.time = platform::Uptime(platform::Seconds(2.5));
        return render(applyRetroFilter(picture, a));
    };
    // Ghost intensity with a vanishing offset draws no ghost.
    RetroSettings ghost = bare(RetroFilter::custom);
    ghost.setValue(0.8, RetroControl::ghostIntensity);
    ghost.setValue(0.000005, RetroControl::ghostOffset);
    EXPECT_EQ(run(ghost, false), plain);
    // Without motion, tracking and noise alone do not start the signal; chroma delay does.
    RetroSettings tape = bare(RetroFilter::custom);
    tape.setValue(1, RetroControl::tracking);
    tape.setValue(1, RetroControl::noise);
    tape.setValue(1, RetroControl::vhsScan);
    EXPECT_EQ(run(tape, false), plain);
    EXPECT_NE(run(tape, true), plain);
    RetroSettings delayed = bare(RetroFilter::custom);
    delayed.setValue(0.5, RetroControl::chromaDelay);
    EXPECT_NE(run(delayed, false), plain);
    // Original colours off always runs the surface (the tint needs it).
    RetroSettings tinted = bare(RetroFilter::custom);
    tinted.originalColours = false;
    tinted.tint = wheelPosition(0.0, 0.8);  // red
    const auto mono = run(tinted, false);
    EXPECT_NE(mono, plain);
    EXPECT_GT(mono[4 * 8], mono[4 * 8 + 2]);  // more red than blue
}

}  // namespace
}  // namespace vistrel
