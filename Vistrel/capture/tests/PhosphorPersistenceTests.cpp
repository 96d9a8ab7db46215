/*
 * Checks how PhosphorPersistence sizes its history, turns the persistence amount into a half-life
 * and fades one frame into the next. The apply tests draw tiny linear pictures at hand-picked
 * times and read back one pixel. Each of those tests keeps a single PhosphorPersistence
 * throughout, so every applied() call builds on the history left by the calls before it and their
 * order matters.
 */
#include "Vistrel/capture/PhosphorPersistence.h"
#include "platform/gpu/Device.h"
#include "platform/imaging/Context.h"

#include <cmath>
#include <gtest/gtest.h>

namespace vistrel {
namespace {

namespace gpu = platform::gpu;
namespace imaging = platform::imaging;

// The first four numbers go to historySize() in this order and the last two are the pair it must
// return. The name becomes part of the test's name, so it has to be unique and made of letters,
// digits or underscores.
struct PhosphorSizeCase {
    const char* name;
    double w, h, lw, lh;
    int W, H;
};

struct PhosphorSizeTest : ::testing::TestWithParam<PhosphorSizeCase> {};

TEST_P(PhosphorSizeTest, HistoryIsReducedToTheLimits) {
    const auto& c = GetParam();
    EXPECT_EQ(PhosphorPersistence::historySize(c.w, c.h, c.lw, c.lh), std::make_pair(c.W, c.H));
}

// The area case ends at 1931 x 1086, or 2,097,066 pixels, with the shape kept. The side case has
// far fewer pixels, yet 4096 is halved to 2048 and 512 with it. The tiny case shows that a size
// never falls to 0.
INSTANTIATE_TEST_SUITE_P(Cases, PhosphorSizeTest,
                         ::testing::Values(PhosphorSizeCase{"retinaToPoints", 3840, 2160, 1920, 1080, 1920, 1080},
                                           PhosphorSizeCase{"areaLimit", 6016, 3384, 6016, 3384, 1931, 1086},
                                           PhosphorSizeCase{"sideLimit", 4096, 512, 4096, 512, 2048, 256},
                                           PhosphorSizeCase{"neverLarger", 800, 600, 1600, 1200, 800, 600},
                                           PhosphorSizeCase{"tiny", 0.2, 0.2, 0, 0, 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PhosphorHalfLifeTest, FollowsThePersistenceAmount) {
    EXPECT_NEAR(PhosphorPersistence::halfLife(1), 0.876, 0.001);
    // Amounts above 1 give the same half-life as 1.
    EXPECT_NEAR(PhosphorPersistence::halfLife(3), 0.876, 0.001);
    EXPECT_NEAR(PhosphorPersistence::halfLife(0.5), 0.28, 0.001);
    EXPECT_NEAR(PhosphorPersistence::halfLife(0.25), 0.097, 0.001);
}

struct PhosphorApplyTest : ::testing::Test {
    std::shared_ptr<gpu::Device> device = gpu::Device::create({"phosphor test", 1});
    std::shared_ptr<gpu::CommandQueue> queue = device->makeCommandQueue();
    imaging::Context context{device};
    PhosphorPersistence phosphor;

    // A 4 x 2 picture whose pixel 0 has the value v (linear), the rest black.
    static imaging::Image picture(float v, int width = 4) {
        // Four floats for each pixel of two rows; alpha is set to 1 throughout, so the black
        // pixels are opaque.
        std::vector<float> px(4 * width * 2, 0.f);
        for (int i = 0; i < width * 2; ++i) px[4 * i + 3] = 1;
        px[0] = px[1] = px[2] = v;
        return imaging::Image::fromLinearPixels(width, 2, px);
    }
    // Applies and renders the result; returns its first pixel's red.
    float applied(const imaging::Image& input, double time, bool fresh = true, RetroFilter filter = RetroFilter::colourCRT,
                  double persistence = 1) {
        auto buffer = queue->makeCommandBuffer();
        imaging::Image out = phosphor.apply(input, filter, fresh, context, *buffer, persistence, platform::Uptime(platform::Seconds(time)),
                                            {100, 100});
        // apply() was given this buffer, so its work has to finish before the result is rendered
        // and read.
        buffer->commit();
        buffer->waitUntilCompleted();
        return context.renderLinear(out, out.extent())[0];
    }
};

TEST_F(PhosphorApplyTest, SecondFrameCarriesTheFirstOnesDecayingAfterglow) {
    EXPECT_FLOAT_EQ(applied(picture(1), 10), 1);
    EXPECT_EQ(phosphor.textures().size(), 2u);
    EXPECT_EQ(phosphor.lastTime(), platform::Uptime(platform::Seconds(10)));
    EXPECT_NEAR(platform::secondsOf(phosphor.decayUntil()), 10 + 14 * PhosphorPersistence::halfLife(1), 1e-9);
    const double t = PhosphorPersistence::halfLife(1);
    EXPECT_NEAR(applied(picture(0), 10 + t), 0.5, 0.01);
    // This redraw is not fresh, yet it still fades by elapsed time: two half-lives after the white
    // frame leave 0.25.
    EXPECT_NEAR(applied(picture(0), 10 + 2 * t, false), 0.25, 0.01);
    // A cached redraw left the fade window where the last fresh frame put it.
    EXPECT_NEAR(platform::secondsOf(phosphor.decayUntil()), 10 + 15 * t, 1e-9);
    // Halving alone would leave about 0.25 / 2^28, which EXPECT_FLOAT_EQ does not accept as 0, so
    // the cut-off must give exactly 0.
    EXPECT_FLOAT_EQ(applied(picture(0), 10 + 30 * t), 0);  // below the cut-off
}

TEST_F(PhosphorApplyTest, OffEarlierTimesAndChangesStartANewHistory) {
    applied(picture(1), 10);
    EXPECT_FLOAT_EQ(applied(picture(0), 9), 0);  // earlier than the last: unchanged, becomes the history
    EXPECT_EQ(phosphor.lastTime(), platform::Uptime(platform::Seconds(9)));
    // Each white frame refills the history. A black frame 0.1 s later would still show about 0.92
    // at a half-life of 0.876 s, so a reading of 0 proves that nothing was carried over.
    applied(picture(1), 20);
    EXPECT_FLOAT_EQ(applied(picture(0, 6), 20.1), 0);  // another extent
    applied(picture(1), 30);
    EXPECT_FLOAT_EQ(applied(picture(0), 30.1, true, RetroFilter::vhs), 0);  // another filter
    EXPECT_FLOAT_EQ(applied(picture(0.3f), 31, true, RetroFilter::off), 0.3f);
    EXPECT_TRUE(phosphor.textures().empty());
    applied(picture(1), 40);
    // An amount of 0 leaves no last time behind, even with a filter on.
    EXPECT_FLOAT_EQ(applied(picture(0), 40.1, true, RetroFilter::vhs, 0), 0);
    EXPECT_FALSE(phosphor.lastTime());
}

}  // namespace
}  // namespace vistrel
