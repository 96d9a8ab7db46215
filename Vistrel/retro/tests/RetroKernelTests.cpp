// Each retro kernel against a double-precision reference of its maths on a
// small fixture, and the edge cases of the kernels.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "Vistrel/retro/RetroKernels.h"
#include "platform/gpu/Device.h"
#include "platform/imaging/Context.h"
#include "platform/imaging/Filters.h"

namespace vistrel {
namespace {

namespace imaging = platform::imaging;
using imaging::Image;
using ImagingRect = imaging::Rect;
using imaging::Vector;
using D3 = std::array<double, 3>;

// The sRGB transfer curve from linear light: straight near black, a power above. Negative input
// counts as 0, but values over 1 pass through, so callers clamp where the kernel does. For example
// 0.5 becomes about 0.735.
double encode(double c) {
    c = std::max(c, 0.0);
    return c < 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
}
// The inverse of encode, needed because the references work on encoded values while render() gives
// linear ones.
double decode(double c) {
    c = std::max(c, 0.0);
    return c < 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}
double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }
// Needs a and b to differ, as it divides by b - a. Halfway between them it gives 0.5.
double smoothstep(double a, double b, double x) {
    const double t = clamp01((x - a) / (b - a));
    return t * t * (3 - 2 * t);
}

// Holds the small 9 x 5 area and the pixel helpers the tests share. The references count y from
// the bottom, while pixel buffers start at the top row, so both fixture() and at() turn the rows
// over.
struct RetroKernelTest : ::testing::Test {
    std::shared_ptr<platform::gpu::Device> device = platform::gpu::Device::create({"retro kernels", 1});
    imaging::Context context{device};
    static constexpr int W = 9, H = 5;
    const ImagingRect e{0, 0, double(W), double(H)};

    // A colourful opaque fixture; channel k of (x, y), y from the bottom.
    static double value(int x, int y, int k) { return ((x * 5 + y * 3 + k * 7) % 13) / 12.0; }
    static Image fixture(int w = W, int h = H, double alpha = 1) {
        std::vector<float> px;
        for (int row = 0; row < h; ++row)
            for (int x = 0; x < w; ++x) {
                // Rows are handed over top first; row 0 of a 5-high picture is y = 4.
                const int y = h - 1 - row;
                // Colour is stored multiplied by alpha, so a reference for a half-transparent
                // fixture has to multiply by 0.5 as well.
                px.insert(px.end(), {float(value(x, y, 0) * alpha), float(value(x, y, 1) * alpha), float(value(x, y, 2) * alpha),
                                     float(alpha)});
            }
        return Image::fromLinearPixels(w, h, px);
    }
    static Image flat(double r, double g, double b, int w = W, int h = H) {
        return Image::constantColour(float(r), float(g), float(b), 1).cropped(ImagingRect{0, 0, double(w), double(h)});
    }
    std::vector<float> render(const std::optional<Image>& image, ImagingRect r = {}) {
        // A kernel that gives no image is recorded as a failure and yields an empty vector, so a
        // caller must not index the result in that case.
        EXPECT_TRUE(image.has_value());
        if (!image) return {};
        // The default, empty rectangle stands for the fixture's own area.
        if (r.isEmpty()) r = e;
        return context.renderLinear(*image, r);
    }
    // Here w and h must be the size of the rendered area, not of the source picture, or the row
    // offset is wrong. Channel 3 is alpha.
    static float at(const std::vector<float>& px, int x, int y, int k, int w = W, int h = H) {
        return px[4 * (std::size_t(h - 1 - y) * w + x) + k];
    }
};

TEST_F(RetroKernelTest, EveryKernelCompiles) {
    // The other tests dereference these accessors without checking them first, so a kernel that
    // fails to build is reported plainly here.
    EXPECT_TRUE(desktopPixelHoldKernel() && retroToneKernel() && retroGhostKernel() && retroSignalKernel() && retroGhostSignalKernel() &&
                retroPreviewToneKernel() && retroSurfaceKernel() && retroGlassKernel() && arcadeDisplayRasterKernel() &&
                retroEdgeSoftnessKernel() && glassReflectionKernel() && filterCrossfadeKernel());
}

TEST_F(RetroKernelTest, HashIsBoundedAndWrapsEvery4093) {
    for (double x : {0.0, 1.5, 17.0, 4092.9, -3.0, 123456.0})
        for (double y : {0.0, 2.25, 99.0, -1.0}) {
            const double h = retroHash(x, y);
            EXPECT_GE(h, 0);
            EXPECT_LE(h, 1);
            // The comparison is exact: the wrap must give the same hash, not merely a close one.
            EXPECT_EQ(h, retroHash(x + 4093, y));
            EXPECT_EQ(h, retroHash(x, y + 4093));
        }
    // Swapping the coordinates must change the hash, otherwise noise would mirror along the
    // diagonal.
    EXPECT_NE(retroHash(1, 2), retroHash(2, 1));
}

// The reference works on encoded values in a fixed order: saturation, contrast, then brightness.
// The rows cover both signs of each control, and zero for each of them as well.
TEST_F(RetroKernelTest, ToneMatchesTheReference) {
    struct Row {
        double brightness, contrast, saturation;
    };
    for (const Row& r : {Row{0.3, 0.5, -0.4}, Row{-0.6, -0.8, 0.7}, Row{0, 0.2, 0}, Row{0.1, 0, 1}}) {
        const auto px = render(retroToneKernel()->apply(e, {fixture(), r.brightness, r.contrast, r.saturation}));
        double worst = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                D3 c;
                for (int k = 0; k < 3; ++k) c[k] = clamp01(encode(value(x, y, k)));
                if (r.saturation != 0) {
                    const double luma = 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
                    // Less saturation shrinks the distance from luma down to nothing at -1; more
                    // of it grows up to three times at 1. So -0.4 gives 0.6 and 0.7 gives 2.4.
                    const double rich = r.saturation < 0 ? 1 + r.saturation : 1 + 2 * r.saturation;
                    for (double& v : c) v = clamp01(luma + (v - luma) * rich);
                }
                for (double& v : c) {
                    // The power needs a value that is not negative, which the clamping above
                    // ensures. A contrast of 0.5 gives the exponent 1.41; a contrast of -0.8
                    // leaves 0.4 of the distance from mid grey.
                    if (r.contrast > 0) v = std::pow(v, std::exp2(r.contrast));
                    else if (r.contrast < 0) v = 0.5 + (v - 0.5) * (1 + 0.75 * r.contrast);
                    // A positive lift moves the value towards 1 and keeps white at 1; a negative
                    // one scales it towards 0 and keeps black at 0. Brightness 0.3 lifts by 0.135,
                    // so 0 becomes 0.135.
                    const double lift = 0.45 * r.brightness;
                    v = lift >= 0 ? v * (1 - lift) + lift : v * (1 + lift);
                }
                for (int k = 0; k < 3; ++k) worst = std::max(worst, std::fabs(decode(c[k]) - at(px, x, y, k)));
            }
        EXPECT_LT(worst, 2e-5) << r.brightness << " " << r.contrast << " " << r.saturation;
    }
    // All three zero: the pixel back.
    const auto same = render(retroToneKernel()->apply(e, {fixture(), 0.0, 0.0, 0.0}));
    for (int x = 0; x < W; ++x) EXPECT_NEAR(at(same, x, 2, 1), value(x, 2, 1), 2e-6);
}

TEST_F(RetroKernelTest, GhostMixesAnEchoFromTheLeft) {
    // The echo reads 2 pixels to the left, so the region asked for must be wider than the output;
    // 4 on each side leaves room.
    auto roi = [](int, ImagingRect d) { return ImagingRect{d.x - 4, d.y, d.width + 8, d.height}; };
    const auto px = render(retroGhostKernel()->apply(e, roi, {fixture().clampedToExtent(), 2.0, 0.5}));
    for (int x = 0; x < W; ++x)
        for (int k = 0; k < 3; ++k) {
            // Columns 0 and 1 have no pixel 2 to their left and take column 0, as the source was
            // extended by its edges. The mix is 0.65 of the amount: 0.5 gives 0.325.
            const double echo = value(std::clamp(x - 2, 0, W - 1), 1, k);
            EXPECT_NEAR(at(px, x, 1, k), value(x, 1, k) + (echo - value(x, 1, k)) * 0.325, 1e-6);
        }
    EXPECT_EQ(at(px, 0, 0, 3), 1);
}

// The ghost and the signal in one pass give, bit for bit, the signal over
// the ghost's picture with its edges repeated, as the chain gives them:
// on a picture off the origin, a row wide enough for whole lane groups,
// whose reads reach past both its edges.
TEST_F(RetroKernelTest, GhostSignalIsTheSignalOverTheGhostsPicture) {
    constexpr int w = 45, h = 6;
    const ImagingRect area{3, 2, double(w), double(h)};
    const Image picture = fixture(w, h).transformed(1, 1, area.x, area.y).clampedToExtent();
    struct Row {
        const char* name;
        double offset, amount;
        Vector tape;
        double noise, time, motion;
    };
    for (const Row& r : {Row{"bleedDelayAndMotion", 2.5, 0.6, Vector(0.9, -0.6, 1, 1), 0.8, 2.7, 1},
                         Row{"echoFromTheRightStill", -3.25, 1, Vector(0.5, 0.4, 0, 0), 0, 0, 0},
                         Row{"trackingOnly", 1.5, 0.3, Vector(0, 0, 1, 0), 0.5, 1.3, 1}}) {
        // How far sideways the signal may read: wobble with motion, colour delay, bleed and 3
        // pixels to spare. In the first row this is 0.495 + 0.054 + 0.193 + 3, about 3.74.
        const double margin = r.motion * w * (0.002 * r.tape.z() + 0.009 * r.tape.w()) + std::fabs(r.tape.y()) * w / 500 +
                             r.tape.x() * w / 210 + 3;
        auto widenedBy = [](double d) {
            // The distance is captured by value because the returned function outlives this call's
            // parameter.
            return [d](int, ImagingRect s) { return ImagingRect{s.x - d, s.y, s.width + 2 * d, s.height}; };
        };
        // Both ways take this same tail of arguments, so a difference between them can only come
        // from how the ghost is read.
        const std::vector<imaging::KernelArgument> signal{Vector(w, h), 4.0, r.tape, r.noise, r.time, r.motion};
        const auto ghost = retroGhostKernel()->apply(area, widenedBy(2 + std::fabs(r.offset)), {picture, r.offset, r.amount});
        ASSERT_TRUE(ghost);
        // The two-pass way extends the ghost's result by its edges before the signal reads it. The
        // single pass is instead given the reach in whole pixels, -4 to 4 in the first row, and
        // the first and last columns, 3 and 47.
        std::vector<imaging::KernelArgument> twoPasses{ghost->clampedToExtent()}, onePass{
            picture, r.offset, r.amount, Vector(std::floor(-margin), std::ceil(margin), area.x, area.x + w - 1)};
        twoPasses.insert(twoPasses.end(), signal.begin(), signal.end());
        onePass.insert(onePass.end(), signal.begin(), signal.end());
        // The single pass reads the signal's reach and the ghost's on top of it, so its region is
        // the sum of the two widenings.
        EXPECT_EQ(render(retroGhostSignalKernel()->apply(area, widenedBy(margin + 2 + std::fabs(r.offset)), onePass), area),
                  render(retroSignalKernel()->apply(area, widenedBy(margin), twoPasses), area))
            << r.name;
    }
}

TEST_F(RetroKernelTest, PixelHoldShowsEachCellAsOneSourcePixel) {
    const Image small = fixture(3, 2);
    const auto px = render(desktopPixelHoldKernel()->apply(
        e, [](int, ImagingRect) { return ImagingRect{0, 0, 3, 2}; }, {small, Vector(W, H), Vector(3, 2), Vector(0, 0), Vector(0, 0)}));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // The cell is found from the pixel's centre. Across, columns 0 to 2 show cell 0 and
            // column 3 begins cell 1 (3.5 x 3 / 9 = 1.17). Upwards, y = 2 lands exactly on 1.0 and
            // belongs to the upper cell, so the rows split 2 and 3.
            const int cx = int(std::floor((x + 0.5) * 3 / W)), cy = int(std::floor((y + 0.5) * 2 / H));
            EXPECT_FLOAT_EQ(at(px, x, y, 0), float(value(cx, cy, 0))) << x << "," << y;
        }
}

// Over whole pixels the chain enlarges the cells itself, with the kernel's
// cell of each pixel: the held picture is the kernel's, and so is its
// sharpening, bit for bit.
TEST_F(RetroKernelTest, HeldCellsEnlargedAreTheKernelsPicture) {
    // The cases take uneven cell sizes, negative origins and a source placed elsewhere than the
    // output; the last has one cell for each pixel.
    const struct {
        ImagingRect over;
        int columns, rows;
        double sourceX, sourceY;
    } cases[] = {
        {{0, 0, 9, 5}, 3, 2, 0, 0},
        {{-2, 3, 16, 12}, 7, 5, 1, -1},
        {{4, -6, 23, 13}, 17, 9, -3, 2},
        {{0, 0, 11, 6}, 11, 6, 0, 0},
    };
    for (const auto& c : cases) {
        const ImagingRect& o = c.over;
        const Image small = fixture(c.columns, c.rows).transformed(1, 1, c.sourceX, c.sourceY);
        const ImagingRect se = small.extent();
        // Any output pixel may need any cell, so the region is always the whole small picture.
        const auto kernel = desktopPixelHoldKernel()->apply(o, [se](int, ImagingRect) { return se; },
                                                            {small, Vector(o.width, o.height), Vector(c.columns, c.rows), Vector(o.x, o.y),
                                                             Vector(c.sourceX, c.sourceY)});
        ASSERT_TRUE(kernel);
        // Builds the source index for each output column or row, starting at the output's own
        // origin.
        auto table = [](int from, int count, double size, double grid, double origin, double sourceOrigin) {
            std::vector<int> t;
            for (int i = from; i < from + count; ++i)
                t.push_back(heldCellIndex(i, float(size), float(grid), float(origin), float(sourceOrigin)));
            return t;
        };
        // Columns and rows are looked up separately, which works because a pixel's cell column
        // does not depend on its row.
        const Image enlarged = imaging::nearestCellsEnlarged(small, o, table(int(o.x), int(o.width), o.width, c.columns, o.x, c.sourceX),
                                                             table(int(o.y), int(o.height), o.height, c.rows, o.y, c.sourceY));
        EXPECT_EQ(render(enlarged, o), render(kernel, o)) << o.width;
        // Both are extended by their edges first, so that the sharpening sees the same
        // surroundings at the border.
        EXPECT_EQ(render(imaging::unsharpMasked(enlarged.clampedToExtent(), 1.2, 1.8, o), o),
                  render(imaging::unsharpMasked(kernel->clampedToExtent(), 1.2, 1.8, o), o))
            << o.width;
    }
}

TEST_F(RetroKernelTest, GlassWarpBulgesTowardsTheCorners) {
    const auto& glass = *retroGlassKernel();
    // The region is widened by 2 across and 1 up and down. The corner pixel lands about 0.41 left
    // of column 0 and 0.25 below row 0, so its bilinear read touches column -1 and row -1.
    const auto px = render(glass.apply(e, [](int, ImagingRect d) { return ImagingRect{d.x - 2, d.y - 1, d.width + 4, d.height + 2}; },
                                       fixture().clampedToExtent(), {Vector(W, H), 1.0}));
    // The reference samples bilinearly where the curved position lands.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const double qx = (x + 0.5) / W * 2 - 1, qy = (y + 0.5) / H * 2 - 1;
            // Each axis is stretched by the square of the other, so the middle row and column do
            // not move along themselves and the corners move most. The final 0.5 turns a position
            // into an index of pixel centres.
            const double sx = (qx * (1 + 0.16 * qy * qy) + 1) * 0.5 * W - 0.5, sy = (qy * (1 + 0.16 * qx * qx) + 1) * 0.5 * H - 0.5;
            const int x0 = int(std::floor(sx)), y0 = int(std::floor(sy));
            const double fx = sx - x0, fy = sy - y0;
            // Clamping the indices stands in for the extended edges of the kernel's source.
            auto v = [&](int i, int j) { return value(std::clamp(i, 0, W - 1), std::clamp(j, 0, H - 1), 0); };
            const double expected = (v(x0, y0) * (1 - fx) + v(x0 + 1, y0) * fx) * (1 - fy) + (v(x0, y0 + 1) * (1 - fx) + v(x0 + 1, y0 + 1) * fx) * fy;
            EXPECT_NEAR(at(px, x, y, 0), expected, 1e-5) << x << "," << y;
        }
}

TEST_F(RetroKernelTest, EdgeSoftnessReflectionAndCrossfade) {
    const Image a = fixture(), b = flat(0.9, 0.1, 0.5);
    const auto soft = render(retroEdgeSoftnessKernel()->apply(e, {a, b, Vector(W, H), 0.8}));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // The larger of the two distances makes the softness follow a rectangular frame. The
            // centre pixel has q = 0 and keeps the sharp picture; at x = 0 q is 0.89, for a weight
            // of about 0.78.
            const double q = std::max(std::fabs((x + 0.5) / W * 2 - 1), std::fabs((y + 0.5) / H * 2 - 1));
            const double wgt = smoothstep(0.35, 0.95, q) * 0.8;
            EXPECT_NEAR(at(soft, x, y, 0), value(x, y, 0) + (0.9 - value(x, y, 0)) * wgt, 1e-6);
        }
    // The screen blend over a half-transparent picture keeps its alpha.
    const Image half = fixture(W, H, 0.5);
    const auto lit = render(glassReflectionKernel()->apply(e, {half, b, 0.7}));
    for (int x = 0; x < W; ++x) {
        const double c = value(x, 3, 0);
        // The blend is done on the colour before alpha, then multiplied by the alpha of 0.5. With
        // c = 0 it gives 0.63 x 0.5 = 0.315.
        EXPECT_NEAR(at(lit, x, 3, 0), (c + (1 - c) * 0.9 * 0.7) * 0.5, 1e-6);
        EXPECT_FLOAT_EQ(at(lit, x, 3, 3), 0.5f);
    }
    // A black reflection and a strength of zero must each leave the picture as it was.
    for (const auto& args : std::vector<std::vector<imaging::KernelArgument>>{{half, flat(0, 0, 0), 0.7}, {half, b, 0.0}}) {
        const auto unchanged = render(glassReflectionKernel()->apply(e, args));
        for (int x = 0; x < W; ++x) EXPECT_NEAR(at(unchanged, x, 1, 2), value(x, 1, 2) * 0.5, 1e-6);
    }
    const auto mixed = render(filterCrossfadeKernel()->apply(e, {half, b, 0.25}));
    // The crossfade mixes the alpha-multiplied colours directly: here the fixture's channel is 0,
    // so 0.025 remains. Alpha is 1 even though mixing 0.5 and 1 would give 0.875.
    EXPECT_NEAR(at(mixed, 4, 4, 1), value(4, 4, 1) * 0.5 * 0.75 + 0.1 * 0.25, 1e-6);
    EXPECT_EQ(at(mixed, 4, 4, 3), 1);
}

TEST_F(RetroKernelTest, PreviewToneWithTheIdentityCurveKeepsColours) {
    // Twelve curve points spaced 1/11 apart, packed into three vectors in order; on this straight
    // line each level maps to itself.
    const auto px = render(retroPreviewToneKernel()->apply(
        e, {fixture(), Vector(0, 1 / 11.0, 2 / 11.0, 3 / 11.0), Vector(4 / 11.0, 5 / 11.0, 6 / 11.0, 7 / 11.0),
            Vector(8 / 11.0, 9 / 11.0, 10 / 11.0, 1)}));
    for (int x = 0; x < W; ++x)
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(at(px, x, 2, k), value(x, 2, k), 1e-4);
}

// The size argument is fixed to the fixture's 9 x 5, so pictures of another size need their own
// list. In the tape vector, x sets the bleed and y the colour delay; z and w act only with motion.
std::vector<imaging::KernelArgument> signalArguments(const Image& source, Vector tape, double noise, double time, double motion) {
    return {source.clampedToExtent(), Vector(RetroKernelTest::W, RetroKernelTest::H), 4.0, tape, noise, time, motion};
}

TEST_F(RetroKernelTest, SignalWithoutMotionOnlyBleedsAndDelaysColour) {
    auto roi = [](int, ImagingRect d) { return ImagingRect{d.x - 4, d.y, d.width + 8, d.height}; };
    const auto& k = *retroSignalKernel();
    // Tracking, noise and time are all set here while motion is 0, so the equality below shows
    // that motion gates them.
    const auto still = render(k.apply(e, roi, signalArguments(fixture(), Vector(0.5, 0.4, 1, 1), 1, 3.7, 0)));
    const auto tapeOnly = render(k.apply(e, roi, signalArguments(fixture(), Vector(0.5, 0.4, 0, 0), 0, 0, 0)));
    EXPECT_EQ(still, tapeOnly);  // no wobble, head band or noise without motion
    // The reference of the tape mode for one pixel.
    const double radius = 0.5 * W / 210.0, delay = 0.4 * W / 500.0;
    // Interpolates between neighbouring pixel centres in linear light. Encoding comes afterwards,
    // and swapping the two would give other values.
    auto sample = [&](double px, int y, int ch) {
        const double fx = px - 0.5;
        const int x0 = int(std::floor(fx));
        const double t = fx - x0;
        return value(std::clamp(x0, 0, W - 1), y, ch) * (1 - t) + value(std::clamp(x0 + 1, 0, W - 1), y, ch) * t;
    };
    for (int x = 0; x < W; ++x) {
        const double px = x + 0.5;
        D3 c, colour;
        for (int ch = 0; ch < 3; ++ch) {
            c[ch] = encode(sample(px, 2, ch));
            // Three taps around the delayed position, weighted 1, 2, 1, blur the colour over the
            // bleed radius.
            colour[ch] = (encode(sample(px + delay - radius, 2, ch)) + 2 * encode(sample(px + delay, 2, ch)) +
                          encode(sample(px + delay + radius, 2, ch))) / 4;
        }
        const double y = 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2];
        const double luma = 0.299 * colour[0] + 0.587 * colour[1] + 0.114 * colour[2];
        // The brightness comes from the undelayed pixel and only the colour difference from the
        // blurred taps, so bleed and delay leave the luma sharp, up to the clamp.
        for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(at(still, x, 2, ch), decode(clamp01(y + colour[ch] - luma)), 2e-5);
    }
    // With motion the tracking wobble and the noise move the picture.
    const auto moving = render(k.apply(e, roi, signalArguments(fixture(), Vector(0.5, 0.4, 1, 1), 1, 3.7, 1)));
    EXPECT_NE(moving, still);
}

// The tape noise on a still line (no wobble, no head band, so pixel centres
// are read as they are): grain, specks and the line's own noise from the
// hash, over a row wide enough for whole groups of pixels.
TEST_F(RetroKernelTest, SignalNoiseFollowsTheHash) {
    constexpr int w = 45, h = 6;
    const ImagingRect area{0, 0, double(w), double(h)};
    auto roi = [](int, ImagingRect d) { return ImagingRect{d.x - 4, d.y, d.width + 8, d.height}; };
    const double noise = 0.9, time = 1.3;
    const auto out = render(retroSignalKernel()->apply(area, roi,
                                                       {fixture(w, h).clampedToExtent(), Vector(w, h), 4.0, Vector(0, 0, 0, 0),
                                                        noise, time, 1.0}),
                            area);
    // Noise changes 24 times a second: at 1.3 seconds the tick is 31, and it holds until the next
    // whole step.
    const double tick = std::floor(time * 24);
    int specks = 0;
    for (int y = 0; y < h; ++y) {
        // The row's noise and the sign of its specks are drawn once for a line and tick, so all
        // specks on one line are either bright or dark.
        const double line = y, rowNoise = retroHash(line, tick) - 0.5, polarity = retroHash(line + 17, tick + 3) >= 0.5 ? 1 : -1;
        for (int x = 0; x < w; ++x) {
            const double px = x + 0.5, py = y + 0.5;
            D3 c;
            for (int k = 0; k < 3; ++k) c[k] = encode(value(x, y, k));
            const double luma = 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2];
            const double grain = retroHash(std::floor(px), std::floor(py) + 23 * tick) - 0.5;
            // Dividing by 3 makes a speck three pixels wide. With noise 0.9 the hash must reach
            // 0.985 - 0.0225 = 0.9625.
            const bool speck = retroHash(std::floor(px / 3), line + 31 * tick) >= 0.985 - 0.025 * noise;
            specks += speck;
            // The same amount is added to all three channels, so noise changes brightness and not
            // hue until the clamp cuts in.
            const double n = noise * (0.28 * grain + 0.08 * rowNoise + 0.32 * (speck ? polarity : 0));
            for (int k = 0; k < 3; ++k) ASSERT_NEAR(at(out, x, y, k, w, h), decode(clamp01(luma + n + c[k] - luma)), 2e-5) << x << ", " << y;
        }
    }
    // Without a single speck in the fixture the speck term would go unchecked.
    EXPECT_GT(specks, 0);
}

// The last vector's fourth value picks between monochrome (0) and original colours (1), and the
// final argument brings in the snow. The same picture fills both image slots.
std::vector<imaging::KernelArgument> surfaceArguments(const Image& picture, double detuned, double tintW, double time = 1.25) {
    return {picture, picture, Vector(RetroKernelTest::W, RetroKernelTest::H), Vector(18, 10), Vector(4, 0, 2, 0),
            Vector(1, 0, 0, 0), Vector(0, 0.2, 0, 2), time, 1.0, Vector(1, 1, 1, tintW), detuned};
}

TEST_F(RetroKernelTest, SurfaceSnowIsGreyWhenMonochromeAndPassesAnIdleSignal) {
    const auto& k = *retroSurfaceKernel();
    // A black picture is used so that whatever shows up is snow.
    const auto snow = render(k.apply(e, surfaceArguments(flat(0, 0, 0), 1, 0)));
    std::set<float> levels;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            EXPECT_FLOAT_EQ(at(snow, x, y, 0), at(snow, x, y, 1));
            EXPECT_FLOAT_EQ(at(snow, x, y, 1), at(snow, x, y, 2));
            levels.insert(at(snow, x, y, 0));
        }
    EXPECT_GT(levels.size(), 3u);  // snow, not a flat grey
    // No noise, no vignette, no beam, gain 1, original colours: the signal, opaque.
    const auto idle = render(k.apply(e, surfaceArguments(fixture(), 0, 1)));
    for (int x = 0; x < W; ++x) EXPECT_NEAR(at(idle, x, 3, 2), value(x, 3, 2), 1e-6);
    // Coloured snow differs between channels.
    const auto colour = render(k.apply(e, surfaceArguments(flat(0, 0, 0), 1, 1)));
    bool differs = false;
    for (int x = 0; x < W; ++x) differs |= at(colour, x, 2, 0) != at(colour, x, 2, 1);
    EXPECT_TRUE(differs);
}

// The sizes are fixed at 9 x 12, so pictures passed in must be 12 high, not the fixture's 5. In
// strengths, x is the depth of the lines and y that of the grille; the all-zero vector selects
// flat lines.
std::vector<imaging::KernelArgument> rasterArguments(const Image& picture, Vector strengths, double monochrome,
                                                     Vector pattern = Vector(2, 0, 1, 0)) {
    return {picture, picture, Vector(RetroKernelTest::W, 12), Vector(RetroKernelTest::W, 12), pattern, strengths, monochrome,
            Vector(0, 0, 0, 0), Vector(0, 0, 0, RetroKernelTest::W), 0.0};
}

TEST_F(RetroKernelTest, RasterLinesAndGrille) {
    const auto& k = *arcadeDisplayRasterKernel();
    const ImagingRect tall{0, 0, double(W), 12};
    auto roi = [](int, ImagingRect d) { return ImagingRect{d.x - 50, d.y - 50, d.width + 100, d.height + 100}; };
    const Image picture = fixture(W, 12);
    // With both strengths at zero the raster must hand the picture back.
    const auto none = render(k.apply(tall, roi, rasterArguments(picture, Vector(0, 0), 0)), tall);
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < W; ++x) ASSERT_FLOAT_EQ(at(none, x, y, 1, W, 12), float(value(x, y, 1)));
    // Pure white: the highlight safeguard keeps 30% of the line depth. The
    // reference of one line period (pitch 2 physical rows = 2 pixels).
    const auto white = render(k.apply(tall, roi, rasterArguments(flat(1, 1, 1, W, 12), Vector(1, 0), 0)), tall);
    // The integral of the beam profile (1 - t²)², where t is the distance from the line's centre
    // over w. Clamping t keeps the integral constant beyond the profile's edge.
    auto F = [](double x, double w) {
        const double t = std::clamp(x / w, -1.0, 1.0);
        return w * (t - 2.0 / 3 * t * t * t + 0.2 * std::pow(t, 5));
    };
    // The integral over a stack of lines, one per unit: whole lines below y count in full, and the
    // line holding y counts up to y. The difference of two values gives the light between them.
    auto G = [&](double y, double w) { return std::floor(y) * (F(0.5, w) - F(-0.5, w)) + F(y - std::floor(y) - 0.5, w) - F(-0.5, w); };
    // White gives the widest beam, 0.84. That is wider than half a line, so the profile is cut off
    // at the line's borders.
    const double width = std::max(0.5 - 0.5 * 1 / 2.0, 0.22 + 0.62);
    // The depth comes to 0.255, so even between lines white does not fall below 0.745.
    const double depth = 1 * 0.3 * 0.85 * smoothstep(1, 2, 2);
    for (int y = 0; y < 12; ++y) {
        // One pixel covers half a line at pitch 2, so the beam is averaged over a span of 0.5
        // rather than read at a point.
        const double centre = (y + 0.5 - 0.5) / 2, span = 0.5;
        const double beam = clamp01((G(centre + span / 2, width) - G(centre - span / 2, width)) / span);
        EXPECT_NEAR(at(white, 3, y, 0, W, 12), 1 - depth * (1 - beam), 1e-5) << y;
    }
    // Monochrome: a neutral two-stripe grille (equal channels on grey input).
    const auto mono = render(k.apply(tall, roi, rasterArguments(flat(0.3, 0.3, 0.3, W, 12), Vector(0, 1), 1)), tall);
    std::set<float> columns;
    for (int x = 0; x < W; ++x) {
        EXPECT_FLOAT_EQ(at(mono, x, 4, 0, W, 12), at(mono, x, 4, 1, W, 12));
        EXPECT_FLOAT_EQ(at(mono, x, 4, 1, W, 12), at(mono, x, 4, 2, W, 12));
        columns.insert(at(mono, x, 4, 0, W, 12));
    }
    // Exactly two levels across the row: one for each stripe.
    EXPECT_EQ(columns.size(), 2u);
    // The colour grille: red, green and blue stripes one pixel wide each.
    const auto rgb = render(k.apply(tall, roi, rasterArguments(flat(0.3, 0.3, 0.3, W, 12), Vector(0, 1), 0)), tall);
    EXPECT_GT(at(rgb, 0, 4, 0, W, 12), at(rgb, 0, 4, 1, W, 12));
    EXPECT_GT(at(rgb, 1, 4, 1, W, 12), at(rgb, 1, 4, 2, W, 12));
    EXPECT_GT(at(rgb, 2, 4, 2, W, 12), at(rgb, 2, 4, 0, W, 12));
}

// The raster's reconstruction of horizontal lines from its 16 neighbours on
// a textured picture, lines only: flat lines read whole or row by row, and
// lattice lines on curved glass, against the maths in double precision.
struct RasterNeighbourCase {
    const char* name;
    std::array<double, 4> grid;
    bool rowByRow;
};

class RasterNeighbours : public RetroKernelTest, public ::testing::WithParamInterface<RasterNeighbourCase> {};

// Works out the red channel of one output pixel, with lines only and no grille. The steps depend
// on their order: the highlight safeguard looks at the untouched pixel, while the beam width and
// the gain look at the pixel after it has been blurred along the line.
double rasterReference(const std::vector<float>& px, int w, int h, int X, int Y, const std::array<double, 4>& g, double character) {
    // Weights of a narrow and a wide blur: the centre, then distances 1 to 8, each used on both
    // sides. Counted that way each table adds up to 1, so a flat area keeps its level.
    static constexpr double kCore[9] = {0.346906331, 0.237693724, 0.076459980, 0.011546800, 0.000818653,
                                        0.000027249, 0.000000426, 0.000000003, 0.0};
    static constexpr double kSpread[9] = {0.133571220, 0.126352961, 0.106955472, 0.081015040, 0.054912770,
                                          0.033306279, 0.018076899, 0.008779440, 0.003815529};
    // These repeat values in the argument list of MatchTheReference and must change together with
    // them.
    const double apertureX = 2, apertureWidth = w - 4, pitch0 = 2;
    auto texel = [&](int x, int y, int k) -> double {
        // Outside the picture is black here, since this test passes the picture without extending
        // its edges.
        if (x < 0 || y < 0 || x >= w || y >= h) return 0;
        return px[4 * (std::size_t(h - 1 - y) * w + x) + k];
    };
    auto sample = [&](double x, double y, int k) {
        const double fx = x - 0.5, fy = y - 0.5, ix = std::floor(fx), iy = std::floor(fy), wx = fx - ix, wy = fy - iy;
        const int cx = int(ix), cy = int(iy);
        const double lower = texel(cx, cy, k) * (1 - wx) + texel(cx + 1, cy, k) * wx;
        const double upper = texel(cx, cy + 1, k) * (1 - wx) + texel(cx + 1, cy + 1, k) * wx;
        return lower * (1 - wy) + upper * wy;
    };
    auto luma709 = [](D3 c) { return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2]; };
    auto F = [](double x, double wd) {
        const double t = std::clamp(x / wd, -1.0, 1.0);
        return wd * (t - 2.0 / 3 * t * t * t + 0.2 * std::pow(t, 5));
    };
    auto G = [&](double y, double wd) { return std::floor(y) * (F(0.5, wd) - F(-0.5, wd)) + F(y - std::floor(y) - 0.5, wd) - F(-0.5, wd); };
    const double destX = X + 0.5, destY = Y + 0.5;
    // The wide blur's share rises from 0.45 to 0.70 and then falls to 0.10 as the strength grows.
    // At the tested 0.7 it is about 0.606.
    const double tailAmount = std::lerp(std::lerp(0.45, 0.70, smoothstep(0.25, 0.60, character)), 0.10, smoothstep(0.60, 1, character));
    // The blur's reach follows the line pitch, up to 8 pixels: 1.7 x 2 = 3.4 for flat lines, and
    // 1.7 x 2.5 = 4.25 for the lattice, whose fourth value takes precedence.
    const double radius = std::min(8.0, 1.7 * (g[0] > 0 && g[3] > 0 ? g[3] : g[0] > 0 ? g[0] : pitch0));
    D3 signal{texel(X, Y, 0), texel(X, Y, 1), texel(X, Y, 2)}, enc;
    for (int k = 0; k < 3; ++k) enc[k] = clamp01(encode(signal[k]));
    // Up to an encoded luma of 0.90 the lines have full depth; from there it drops to 30% at
    // white.
    const double highlight = 1 - 0.70 * clamp01((luma709(enc) - 0.90) / 0.10);
    double coordinate = destY - 0.5, pitch = pitch0, footprint = 1;
    if (g[0] > 0) {
        const double qx = (destX - apertureX) / apertureWidth * 2 - 1, qy = destY / h * 2 - 1, stretch = 1 + g[2] * 0.16 * qx * qx;
        // On curved glass the row is stretched away from the middle before the lattice's origin is
        // taken off. One output pixel then spans more than one source row, which the footprint
        // carries into the averaging.
        coordinate = (qy * stretch + 1) * 0.5 * h - g[1];
        pitch = g[0];
        footprint = stretch;
    }
    // At a pitch of 1 or less the lines vanish, as they could not be told apart. At strength 0.7
    // and pitch 2 or more the depth is 0.784 x 0.85 = 0.666, before the highlight's share.
    const double depth = smoothstep(0, 1, character) * highlight * 0.85 * smoothstep(1, 2, pitch);
    const double bent = (destY / h * 2 - 1) * (1 + 0.16 * g[2] * std::pow((destX - apertureX) / apertureWidth * 2 - 1, 2));
    D3 core, spread;
    for (int c = 0; c < 3; ++c) core[c] = kCore[0] * signal[c], spread[c] = kSpread[0] * signal[c];
    for (int k = 1; k <= 8; ++k)
        for (double side : {-1.0, 1.0}) {
            const double nx = std::clamp(destX + side * radius * k / 8, 0.5, w - 0.5), nxq = (nx - apertureX) / apertureWidth * 2 - 1;
            // On curved glass a tap must stay on the same bent line, so the bent height is divided
            // by the stretch at the tap's own column. Flat lines keep the pixel's own row, which
            // is why they can be read with no extra rows.
            const double ny = g[0] > 0 && g[2] > 0 ? (bent / (1 + 0.16 * g[2] * nxq * nxq) + 1) * 0.5 * h : destY;
            for (int c = 0; c < 3; ++c) core[c] += kCore[k] * sample(nx, ny, c), spread[c] += kSpread[k] * sample(nx, ny, c);
        }
    // Distance from the line's centre: 0 in the middle and 0.5 at the border between two lines.
    const double phase = std::fabs(coordinate / pitch - std::floor(coordinate / pitch) - 0.5);
    // The wide blur fades out towards a line's borders. At the tested strength it is gone from a
    // phase of 0.48.
    const double tail = tailAmount * std::lerp(1, 1 - smoothstep(0.12, 0.48, phase), smoothstep(0, 0.60, character));
    // From a strength of 0.25 the blurred value replaces the pixel entirely, as it does at 0.7.
    for (int c = 0; c < 3; ++c) signal[c] = std::lerp(signal[c], std::lerp(core[c], spread[c], tail), smoothstep(0, 0.25, character));
    for (int k = 0; k < 3; ++k) enc[k] = clamp01(encode(signal[k]));
    // Brighter signal gives a wider beam, from 0.22 to 0.84. The other term is a floor set by the
    // pitch: a black line of pitch 2 gets 0.25.
    const double width = std::max(0.5 - 0.5 * footprint / pitch, 0.22 + 0.62 * std::pow(luma709(enc), 0.65));
    const double centre = coordinate / pitch, span = footprint / pitch;
    const double line = 1 - depth * (1 - clamp01((G(centre + span / 2, width) - G(centre - span / 2, width)) / span));
    const double lineMean = 1 - depth * (1 - (F(0.5, width) - F(-0.5, width)));
    const double peak = std::max({signal[0], signal[1], signal[2]});
    // The gain makes up for the light lost between lines, but stops where the strongest channel
    // would pass 1, and never darkens. With a line mean of 0.8 and a peak of 0.9 it is 1.11, not
    // 1.25.
    return signal[0] * std::max(1.0, std::min(1 / std::max(0.12, lineMean), 1 / std::max(0.0001, peak))) * line;
}

TEST_P(RasterNeighbours, MatchTheReference) {
    const RasterNeighbourCase& c = GetParam();
    constexpr int w = 40, h = 12;
    const double character = 0.7;
    const ImagingRect area{0, 0, double(w), double(h)};
    const Image picture = fixture(w, h);
    // The reference starts from the rendered pixels, so both sides share the same single-precision
    // input.
    const std::vector<float> px = context.renderLinear(picture, area);
    // With no extra rows asked for, the raster is offered only the rows it is drawing; with 50 it
    // gets the whole height. Both must match the same reference.
    const double margin = c.rowByRow ? 0 : 50;
    auto roi = [margin](int, ImagingRect d) { return ImagingRect{d.x - 50, d.y - margin, d.width + 100, d.height + 2 * margin}; };
    const std::vector<imaging::KernelArgument> arguments{
        picture, picture, Vector(w, h), Vector(w, h), Vector(2, 0, 1, 0), Vector(character, 0), 0.0,
        Vector(c.grid[0], c.grid[1], c.grid[2], c.grid[3]), Vector(0, 0, 2, w - 4), 0.0};
    const auto out = render(arcadeDisplayRasterKernel()->apply(area, roi, arguments), area);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            ASSERT_NEAR(at(out, x, y, 0, w, h), rasterReference(px, w, h, x, y, c.grid, character), 2e-5) << x << ", " << y;
}

// The lattice case sets, in order, the line pitch, the origin, the curvature and the pitch that
// scales the blur.
INSTANTIATE_TEST_SUITE_P(Raster, RasterNeighbours,
                         ::testing::Values(RasterNeighbourCase{"flatLinesReadWhole", {0, 0, 0, 0}, false},
                                           RasterNeighbourCase{"flatLinesRowByRow", {0, 0, 0, 0}, true},
                                           RasterNeighbourCase{"latticeOnCurvedGlass", {3, 0.5, 0.6, 2.5}, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vistrel
