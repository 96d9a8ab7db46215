// The folder palette: OKLab arithmetic and the palette of small pictures.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>

#include "Vistrel/wallpaper/WallpaperFolderColour.h"
#include "Vistrel/wallpaper/tests/WallpaperTestSupport.h"
#include "platform/core/Files.h"
#include "platform/testing/TestSystem.h"

namespace vistrel {
namespace {

using namespace wallpaper_testing;

// Turns 8-bit channels into the range 0 to 1 that the colour functions take.
Colour3 rgbOf(QColor c) { return {c.red() / 255.0, c.green() / 255.0, c.blue() / 255.0}; }
// The lightness target of a strip whose median lightness is that of `c`.
double targetFor(QColor c) {
    // Maps lightness 0.3 to 0.7 onto 0 to 1. A median of 0.5 gives t = 0.5 and a target of 0.82.
    // From 0.7 upwards the target stays at 0.84, and below 0.3 it stays at 0.8.
    const double t = (srgbToOKLab(rgbOf(c))[0] - 0.3) / 0.4;
    return t >= 0 ? 0.8 + 0.04 * std::min(t, 1.0) : 0.8;
}
// Chroma is the distance from the grey axis, so a grey gives 0.
double chromaOf(const Colour3& lab) { return std::hypot(lab[1], lab[2]); }

// Checks both directions: sRGB to OKLab against the known values, then back again, so that an
// error in the inverse cannot hide behind a correct forward conversion.
TEST(OKLab, MatchesPublishedReferenceValues) {
    struct Row {
        Colour3 rgb, lab;
    } rows[] = {
        {{1, 1, 1}, {1.0, 0.0, 0.0}},
        {{1, 0, 0}, {0.627955, 0.224863, 0.125846}},
        {{0, 1, 0}, {0.866440, -0.233888, 0.179498}},
        {{0, 0, 1}, {0.452014, -0.032457, -0.311528}},
        {{0, 0, 0}, {0, 0, 0}},
    };
    for (const Row& r : rows) {
        Colour3 lab = srgbToOKLab(r.rgb);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(lab[c], r.lab[c], 2e-4) << r.rgb[0] << r.rgb[1] << r.rgb[2];
        Colour3 back = oklabToSRGB(lab);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(back[c], r.rgb[c], 1e-4);
    }
}

// Lightness has to survive while chroma gives way. The bound 0.4 * 0.9^5 is about 0.236, so the
// chroma must fall well below the 0.4 that was asked for.
TEST(OKLab, OutOfGamutColoursArePulledTowardsGrey) {
    // A chroma no sRGB colour has at this lightness: the result lies inside the gamut with L kept.
    Colour3 rgb = oklabToSRGB({0.8, 0.4, 0.0});
    for (double v : rgb) {
        EXPECT_GE(v, 0.0);
        EXPECT_LE(v, 1.0);
    }
    Colour3 lab = srgbToOKLab(rgb);
    EXPECT_NEAR(lab[0], 0.8, 0.02);
    EXPECT_LT(chromaOf(lab), 0.4 * std::pow(0.9, 5));
    Colour3 white = folderTone({1, 1, 1}, 0.8);
    Colour3 whiteLab = srgbToOKLab(white);
    // White is lighter than the target 0.8, yet its tone may lie at most 0.025 above it. It must
    // also stay free of colour.
    EXPECT_NEAR(whiteLab[0], 0.825, 1e-6);
    EXPECT_NEAR(chromaOf(whiteLab), 0, 1e-6);
}

// The cell key joins the upper hex digit of each channel: 0x10FF20, 0x1FF02F and 0x1AF321 all give
// 0x1F2. Samples keep their input order within a cell, which the check of the second entry relies
// on.
TEST(OKLab, SamplesGroupByTheFourHighBitsOfEachChannel) {
    std::vector<WallpaperFolderColour::Sample> samples(4);
    samples[0].code = 0x10FF20;
    samples[1].code = 0x1FF02F;
    samples[2].code = 0x000000;
    samples[3].code = 0x1AF321;
    auto cells = groupSamplesByCell(samples);
    ASSERT_EQ(cells.size(), 2u);
    ASSERT_EQ(cells.at(0x1F2).size(), 3u);
    EXPECT_EQ(cells.at(0x1F2)[1].code, 0x1FF02F);
    EXPECT_EQ(cells.at(0).size(), 1u);
}

class FolderPalette : public ::testing::Test {
protected:
    platform::testing::TestSystem system;
    // Calls without a name write to the same crop.png, so a palette must be extracted before the
    // next picture is written.
    std::string file(const QImage& image, const std::string& name = "crop.png") {
        return writePicture(image, system.root() + "/" + name);
    }
    // The limits are 0.025 around the target lightness and 0.085 for chroma, with a little room
    // for rounding.
    void expectFolderRange(const WallpaperFolderColour::Palette& p, double target) {
        ASSERT_EQ(p.colours.size(), 5u);
        for (const Colour3& c : p.colours) {
            Colour3 lab = srgbToOKLab(c);
            EXPECT_NEAR(lab[0], target, 0.0251);
            EXPECT_LE(chromaOf(lab), 0.0851);
        }
    }
};

// With one colour the median lightness is that of the colour itself, so the expected tone can be
// computed directly. The second colour is darker than 0.3 and takes the lowest target, 0.8. The
// tight tolerance shows that the tones are not rounded to 8 bits.
TEST_F(FolderPalette, AFlatStripGivesFiveCopiesOfItsToneAndADarkOneToo) {
    for (QColor colour : {QColor(90, 140, 200), QColor(5, 5, 8)}) {
        auto palette = extractFolderPalette(file(filled(100, 50, colour)));
        ASSERT_TRUE(palette);
        const double t = targetFor(colour);
        Colour3 expected = folderTone(rgbOf(colour), t);
        for (const Colour3& c : palette->colours)
            for (int i = 0; i < 3; ++i) EXPECT_NEAR(c[i], expected[i], 1e-12);
        expectFolderRange(*palette, t);
    }
}

TEST_F(FolderPalette, OnlyTheRightHandFifthCounts) {
    // 4 pixels wide: floor(3.2) = 3, only the last column is read.
    auto narrow = extractFolderPalette(file(bands(20, {{3, QColor(220, 30, 30)}, {1, QColor(30, 60, 220)}})));
    ASSERT_TRUE(narrow);
    auto blue = folderTone(rgbOf(QColor(30, 60, 220)), targetFor(QColor(30, 60, 220)));
    for (const Colour3& c : narrow->colours)
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(c[i], blue[i], 1e-9);
    // With one column the start is floor(0.8) = 0, so the strip still holds that column. The
    // result equals the earlier one exactly although the number of samples differs.
    auto single = extractFolderPalette(file(filled(1, 10, QColor(30, 60, 220)), "one.png"));
    ASSERT_TRUE(single);
    EXPECT_EQ(single->colours, narrow->colours);
}

// The picture is 500 columns wide and the strip starts at 400, so the black band stays outside it
// and cannot darken the median.
TEST_F(FolderPalette, TwoHuesAndGreysKeepTheHuesApartAndGreysDoNotBlockThem) {
    // Strip of 100 columns: 50 red, 30 blue, 10 light grey, 10 mid grey (all light enough to count).
    QImage image = bands(100, {{400, QColor(0, 0, 0)}, {50, QColor(200, 80, 70)}, {30, QColor(70, 100, 210)},
                               {10, QColor(200, 200, 200)}, {10, QColor(140, 140, 140)}});
    auto palette = extractFolderPalette(file(image));
    ASSERT_TRUE(palette);
    ASSERT_EQ(palette->colours.size(), 5u);
    // Compares the angle in the a/b plane, because toning changes lightness and chroma but should
    // leave the hue alone.
    auto hue = [](const Colour3& rgb) {
        Colour3 lab = srgbToOKLab(rgb);
        return std::atan2(lab[2], lab[1]) * 180 / M_PI;
    };
    auto toned = [&](QColor c) { return rgbOf(c); };
    // The heaviest candidate comes first: the red band.
    EXPECT_NEAR(hue(palette->colours[0]), hue(toned(QColor(200, 80, 70))), 2.0);
    // Then the blue, then the heavier grey (a grey is 90 degrees from any hue); the
    // second grey only joins at threshold 0, and the fifth place repeats the first.
    EXPECT_NEAR(hue(palette->colours[1]), hue(toned(QColor(70, 100, 210))), 2.0);
    EXPECT_LT(chromaOf(srgbToOKLab(palette->colours[2])), 0.01);
    EXPECT_LT(chromaOf(srgbToOKLab(palette->colours[3])), 0.01);
    // The two greys must be distinct tones, not one grey repeated.
    EXPECT_NE(palette->colours[2], palette->colours[3]);
    EXPECT_EQ(palette->colours[4], palette->colours[0]);
}

// The fixed seed makes the noise the same in each run. It fills the strip with many different
// cells, unlike the flat bands of the other tests.
TEST_F(FolderPalette, EveryColourLiesInTheFolderRange) {
    QImage image(300, 120, QImage::Format_RGB32);
    std::mt19937 random(7);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, qRgb(random() % 256, (x * 3) % 256, (y * 5) % 256));
    auto palette = extractFolderPalette(file(image));
    ASSERT_TRUE(palette);
    ASSERT_EQ(palette->colours.size(), 5u);
    for (const Colour3& c : palette->colours) {
        Colour3 lab = srgbToOKLab(c);
        // The target lies between 0.8 and 0.84 and a tone may differ from it by 0.025, which gives
        // the limits 0.775 and 0.865 whatever the median is.
        EXPECT_GE(lab[0], 0.775 - 1e-6);
        EXPECT_LE(lab[0], 0.865 + 1e-6);
        EXPECT_LE(chromaOf(lab), 0.085 + 1e-6);
    }
}

// Fully transparent pixels do not count as samples, so a picture made of them gives no palette
// instead of a black one. The same empty result covers a file that does not decode and one that
// does not exist.
TEST_F(FolderPalette, NothingUsableGivesNone) {
    EXPECT_FALSE(extractFolderPalette(file(filled(50, 20, QColor(0, 0, 0, 0), QImage::Format_ARGB32), "clear.png")));
    std::ofstream(system.root() + "/text.png") << "not an image";
    EXPECT_FALSE(extractFolderPalette(system.root() + "/text.png"));
    EXPECT_FALSE(extractFolderPalette(system.root() + "/missing.png"));
}

}  // namespace
}  // namespace vistrel
