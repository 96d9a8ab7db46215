/*
 * Checks the drawn cursors from three sides: when two cursor bitmaps count as the same, what the
 * built-in pixel art looks like, and how a cursor is sized for a display. Exact sizes, hot spots
 * and pixel bytes are pinned, so a change to the art or the rounding shows up here. The scaling
 * test takes its source from the same generator the art test examines, so a failure in the art can
 * bring down both.
 */
#include "Vistrel/retro/RetroCursorArt.h"

#include <gtest/gtest.h>

#include <cmath>

namespace vistrel {
namespace {

TEST(RetroCursorBitmapTest, MatchesWithinFuzzOnlyAtSameSizeAndHotSpot) {
    platform::CursorImage image{2, 2, {1, 1}, std::vector<std::uint8_t>(16, 100)};
    auto a = RetroCursorBitmap::make(image);
    ASSERT_TRUE(a);
    image.pixels.assign(16, 104);  // mean difference 4
    EXPECT_TRUE(a->matches(*RetroCursorBitmap::make(image)));
    // A mean difference of 5 is already too much, so the limit lies from 4 up to just under 5.
    image.pixels.assign(16, 105);
    EXPECT_FALSE(a->matches(*RetroCursorBitmap::make(image)));
    // The pixels go back to their first values so that the hot spot alone differs.
    image.pixels.assign(16, 100);
    image.hotSpot = {0, 1};
    EXPECT_FALSE(a->matches(*RetroCursorBitmap::make(image)));
    // A bitmap with no content does not even match itself.
    RetroCursorBitmap empty;
    EXPECT_FALSE(empty.matches(empty));
    // The buffer has the full 4 x 161 x 2 bytes, so it is not a short buffer that gets this image
    // refused.
    EXPECT_FALSE(RetroCursorBitmap::make({161, 2, {}, std::vector<std::uint8_t>(4 * 161 * 2)}));
}

TEST(PixelArtCursor, SizesHotSpotsAndColours) {
    auto arrow = pixelArtCursorImage(0, false, 1, 0.5, 0);
    ASSERT_TRUE(arrow);
    EXPECT_EQ(arrow->width, 28);
    EXPECT_EQ(arrow->height, 44);
    EXPECT_EQ(arrow->hotSpot, (platform::Point{2, 2}));
    // The tip: pixel (2, 2) is filled, (1, 1) is outline.
    auto pixel = [&](const platform::CursorImage& img, int x, int y) {
        // Four bytes a pixel, rows stored one after another from the top.
        const std::uint8_t* p = &img.pixels[std::size_t(4) * (y * img.width + x)];
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(pixel(*arrow, 2, 2), (std::array<int, 4>{242, 121, 0, 255}));
    EXPECT_EQ(pixel(*arrow, 1, 1), (std::array<int, 4>{15, 23, 21, 255}));
    EXPECT_EQ(pixel(*arrow, 27, 0), (std::array<int, 4>{0, 0, 0, 0}));
    auto classic = pixelArtCursorImage(0, true, 1, 1, 1);
    EXPECT_EQ(pixel(*classic, 2, 2), (std::array<int, 4>{24, 27, 28, 255}));
    EXPECT_EQ(pixel(*classic, 1, 1), (std::array<int, 4>{247, 248, 245, 255}));

    auto hand = pixelArtCursorImage(2, false, 0, 1, 0);
    ASSERT_TRUE(hand);
    EXPECT_EQ(hand->width, 44);
    EXPECT_EQ(hand->hotSpot, (platform::Point{16, 4}));
    EXPECT_EQ(pixelArtCursorImage(6, false, 0, 1, 0)->hotSpot, (platform::Point{22, 22}));
    for (std::int64_t index = 0; index < 50; ++index) EXPECT_TRUE(pixelArtCursorImage(index, false, 0, 1, 0)) << index;
    EXPECT_FALSE(pixelArtCursorImage(50, false, 0, 1, 0));
    EXPECT_FALSE(pixelArtCursorImage(-1, false, 0, 1, 0));
    EXPECT_EQ(systemCursorNames().size(), kSystemCursorCount);
}

struct PointSizeCase {
    const char* name;
    double displayHeight;
    int points;
};

class RetroCursorPointSize : public ::testing::TestWithParam<PointSizeCase> {};

TEST_P(RetroCursorPointSize, FollowsTheDisplayHeight) {
    EXPECT_EQ(retroCursorPointSize(GetParam().displayHeight), GetParam().points);
}

// The first three rows share height x points = 25920. By that rule 300 would give 86 and 2160
// would give 12, but the results stop at 48 and 24; zero and NaN take the large end.
INSTANTIATE_TEST_SUITE_P(Heights, RetroCursorPointSize,
                         ::testing::Values(PointSizeCase{"FullHD", 1080, 24}, PointSizeCase{"HD", 720, 36},
                                           PointSizeCase{"Half", 540, 48}, PointSizeCase{"Tiny", 300, 48},
                                           PointSizeCase{"UHD", 2160, 24}, PointSizeCase{"None", 0, 48},
                                           PointSizeCase{"NotANumber", std::nan(""), 48}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ScaledRetroCursor, TheArrowAt24PointsIs15By24WithItsHotSpotScaled) {
    auto arrow = pixelArtCursorImage(0, false, 0, 1, 0);
    ASSERT_TRUE(arrow);
    // 28 x 24 / 44 is 15.27, hence 15 wide, and the hot spot's 2 x 24 / 44 is 1.09, hence 1.
    const platform::CursorImage scaled = scaledRetroCursor(*arrow, 24);
    EXPECT_EQ(scaled.width, 15);
    EXPECT_EQ(scaled.height, 24);
    EXPECT_EQ(scaled.hotSpot, (platform::Point{1, 1}));
    // Nearest neighbour: the destination's (1, 1) takes the source's (1, 1), an outline pixel.
    EXPECT_EQ(scaled.pixels[4 * (1 * 15 + 1) + 3], 255);
    EXPECT_EQ(std::vector<std::uint8_t>(scaled.pixels.begin(), scaled.pixels.begin() + 4),
              std::vector<std::uint8_t>(arrow->pixels.begin(), arrow->pixels.begin() + 4));
    const platform::CursorImage huge{200, 10, {1, 1}, std::vector<std::uint8_t>(4 * 200 * 10, 9)};
    EXPECT_EQ(scaledRetroCursor(huge, 24), huge) << "no bitmap: unchanged";
}

}  // namespace
}  // namespace vistrel
