#include "Vistrel/retro/RetroChain.h"
#include "platform/gpu/Device.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/imaging/Context.h"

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
    ArcadeGridTracker tracker;
    auto buffer = gpu::PixelBuffer::make(1920, 1080);
    EXPECT_EQ(tracker.observe(*buffer, RetroFilter::arcadePortrait, false, "KEY", true, 1), std::nullopt);
    EXPECT_EQ(tracker.key(), "off");
    EXPECT_EQ(tracker.observe(*buffer, RetroFilter::arcadePortrait, true, "KEY", true, 2), std::nullopt);
    EXPECT_EQ(tracker.key(), "arcadePortrait:1920x1080:desktop");
    EXPECT_TRUE(tracker.report().portraitQualified);
    for (int i = 0; i < 2; ++i) tracker.observe(*buffer, RetroFilter::arcadePortrait, true, "KEY", false, 3);
    EXPECT_TRUE(tracker.report().portraitQualified);
    tracker.observe(*buffer, RetroFilter::arcadePortrait, true, "KEY", false, 4);
    EXPECT_FALSE(tracker.report().portraitQualified);
    EXPECT_FALSE(tracker.report().locked);
    EXPECT_EQ(tracker.report().samples, 0);
}

}  // namespace
}  // namespace vistrel
