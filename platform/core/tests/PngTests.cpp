/*
 * Checks the PNG writer by encoding generated pictures and decoding them again with Qt, so that an
 * independent reader judges the result. The pictures come from a seeded generator, which makes a
 * failure repeat exactly. The second test hands over input that must be refused, where the answer
 * is an empty string.
 */
#include "platform/core/Png.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QImage>

#include <random>
#include <vector>

namespace {

// A picture of `width` x `height` opaque pixels, rows `stride` pixels apart
// (the padding filled with noise a writer must not read as pixels).
std::vector<std::uint32_t> picture(int width, int height, int stride, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint32_t> pixels(std::size_t(stride) * std::size_t(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < stride; ++x) {
            // Noise, gradients and flat runs: every channel's bytes wrap under the Up filter.
            const std::uint32_t noise = random();
            // The red term outgrows its byte once x passes 36, and the mask on the next line cuts
            // it back: x = 40 gives 280, or 0x118, of which 0x18 is kept.
            const std::uint32_t rgb = x % 3 == 0 ? noise : (std::uint32_t(x * 7) << 16) | (std::uint32_t(y * 13 & 0xff) << 8) | 0x80;
            pixels[std::size_t(y) * std::size_t(stride) + std::size_t(x)] = x < width ? 0xff000000u | (rgb & 0xffffff) : noise;
        }
    return pixels;
}

TEST(Png, AnOpaquePictureReadsBackPixelForPixel) {
    const struct {
        int width, height, stride;
    } sizes[] = {{1, 1, 1}, {37, 5, 37}, {64, 33, 70}, {3840, 4, 3840}};
    for (const auto& size : sizes) {
        const auto pixels = picture(size.width, size.height, size.stride, unsigned(size.width * 31 + size.height));
        // The last argument is the row distance in bytes: 70 pixels make 280, of which a 64 pixel
        // wide row uses 256.
        const std::string png = platform::png::opaqueRgb(pixels.data(), size.width, size.height, 4 * std::size_t(size.stride));
        ASSERT_FALSE(png.empty()) << size.width << " x " << size.height;
        QImage read;
        ASSERT_TRUE(read.loadFromData(QByteArray(png.data(), qsizetype(png.size())), "PNG")) << size.width << " x " << size.height;
        ASSERT_EQ(read.width(), size.width);
        ASSERT_EQ(read.height(), size.height);
        EXPECT_FALSE(read.hasAlphaChannel());
        // Mismatches are counted so that a broken writer gives one message per size instead of one
        // per pixel.
        int differing = 0;
        for (int y = 0; y < size.height; ++y)
            for (int x = 0; x < size.width; ++x)
                differing += read.pixel(x, y) != pixels[std::size_t(y) * std::size_t(size.stride) + std::size_t(x)];
        EXPECT_EQ(differing, 0) << size.width << " x " << size.height;
    }
}

TEST(Png, APictureThatIsNotOpaqueOrNotAPictureGivesNothing) {
    auto pixels = picture(16, 8, 16, 7);
    pixels[5 * 16 + 9] &= 0xfeffffffu;  // one pixel a step short of opaque
    EXPECT_TRUE(platform::png::opaqueRgb(pixels.data(), 16, 8, 64).empty());
    pixels = picture(16, 8, 16, 7);
    EXPECT_TRUE(platform::png::opaqueRgb(nullptr, 16, 8, 64).empty());
    EXPECT_TRUE(platform::png::opaqueRgb(pixels.data(), 0, 8, 64).empty());
    EXPECT_TRUE(platform::png::opaqueRgb(pixels.data(), 16, 0, 64).empty());
    EXPECT_TRUE(platform::png::opaqueRgb(pixels.data(), 16, 8, 60).empty()) << "rows shorter than the width";
    // 34 bytes are enough for 8 pixels of 4 bytes, so the width check passes and the refusal has
    // to come from the remainder.
    EXPECT_TRUE(platform::png::opaqueRgb(pixels.data(), 8, 8, 34).empty()) << "rows not whole pixels apart";
}

}  // namespace
