#include "Vistrel/retro/RetroCursorArt.h"

#include <gtest/gtest.h>

namespace vistrel {
namespace {

TEST(RetroCursorBitmapTest, MatchesWithinFuzzOnlyAtSameSizeAndHotSpot) {
    platform::CursorImage image{2, 2, {1, 1}, std::vector<std::uint8_t>(16, 100)};
    auto a = RetroCursorBitmap::make(image);
    ASSERT_TRUE(a);
    image.pixels.assign(16, 104);  // mean difference 4
    EXPECT_TRUE(a->matches(*RetroCursorBitmap::make(image)));
    image.pixels.assign(16, 105);
    EXPECT_FALSE(a->matches(*RetroCursorBitmap::make(image)));
    image.pixels.assign(16, 100);
    image.hotSpot = {0, 1};
    EXPECT_FALSE(a->matches(*RetroCursorBitmap::make(image)));
    RetroCursorBitmap empty;
    EXPECT_FALSE(empty.matches(empty));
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

}  // namespace
}  // namespace vistrel
