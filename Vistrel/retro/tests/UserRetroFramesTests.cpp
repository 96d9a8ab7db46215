/*
 * Checks the library of saved user frames, the lighting applied to them and the catalogue of
 * built-in frame pictures. The library tests write a picture into a scratch folder, pass its path
 * to add, and then look at the result, the items, the stored files and the notifications posted.
 * Persistence is checked by building another library over the same system, which has to read back
 * the index and pictures the first one left. The catalogue test needs the artwork folder named at
 * build time and sets it before any lookup.
 */
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <filesystem>
#include <fstream>

#include "Vistrel/retro/RetroFrameCatalogue.h"
#include "Vistrel/retro/RetroFrames.h"
#include "Vistrel/retro/UserRetroFrames.h"
#include "platform/core/Files.h"
#include "platform/core/Notifications.h"
#include "platform/core/Uuid.h"
#include "platform/testing/TestSystem.h"

namespace vistrel {
namespace {

// Computes the checksum that PNG chunks carry, one bit at a time. The mask 0 - (crc & 1) is all
// ones when the low bit is set and zero otherwise, so the polynomial is applied without a branch.
// The all-ones start and the final inversion are part of the PNG definition.
std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}
// PNG stores integers with the highest byte first, whatever the machine's own order: 64 becomes 00
// 00 00 40.
std::string be32(std::uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
// The length counts the data alone, while the checksum covers type and data but not the length. An
// empty IEND is therefore 12 bytes: length 0, the type and its checksum.
std::string chunk(const std::string& type, const std::string& data) {
    return be32(std::uint32_t(data.size())) + type + data + be32(crc32(type + data));
}
// A PNG that declares width x height in its header (no pixel data is needed
// to be judged by its size).
std::string pngHeaderOnly(std::uint32_t width, std::uint32_t height) {
    // After the two sizes come 8 bits per channel, colour type 6 (RGB with alpha), and zero for
    // compression, filter and interlace, 13 bytes in all.
    const std::string ihdr = be32(width) + be32(height) + std::string{8, 6, 0, 0, 0};
    // The explicit length of 8 is needed for the IDAT bytes, because a plain C string would end at
    // their first zero.
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8)) +
           chunk("IEND", "");
}

// Members are built in this order: pictures and token use system, and the observer writes to
// posted. Destruction runs backwards, so token goes before the vector its callback fills. Keep
// token last.
struct UserFramesTest : ::testing::Test {
    platform::testing::TestSystem system;
    std::string pictures = system.root() + "/pictures";
    std::vector<std::string> posted;
    platform::ObserverToken token =
        system.notificationCenter().addObserver(userFramesChangedNotification(), [this](const auto& n) { posted.push_back(n.name); });

    void SetUp() override { std::filesystem::create_directories(pictures); }
    // The temporary stream closes at the end of its statement, so the bytes are on disk before the
    // path is returned. Binary mode keeps line-ending bytes in the PNG signature unchanged.
    std::string write(const std::string& name, const std::string& bytes) {
        const std::string path = pictures + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    // Makes an opaque frame with its middle half cut out: at 64 x 40 the hole spans x 16 to 47 and
    // y 10 to 29.
    std::string framePNG(const std::string& name, int w = 64, int h = 40) {
        QImage frame(w, h, QImage::Format_ARGB32);
        frame.fill(QColor(200, 120, 40));
        for (int y = h / 4; y < 3 * h / 4; ++y)
            for (int x = w / 4; x < 3 * w / 4; ++x) frame.setPixelColor(x, y, Qt::transparent);
        const std::string path = pictures + "/" + name;
        EXPECT_TRUE(frame.save(QString::fromStdString(path), "PNG"));
        return path;
    }
};

TEST_F(UserFramesTest, PicturesAreJudgedByTypeAndSizeBeforeDecoding) {
    UserRetroFrames library(system);
    EXPECT_EQ(library.folder(), system.paths().applicationSupport() + "/Vistrel/UserFrames");
    struct Row {
        const char* name;
        std::string path;
        bool accepted;
    };
    QImage jpeg(32, 32, QImage::Format_RGB32);
    jpeg.fill(Qt::red);
    // JPEG data under a .png name shows that the content decides, not the extension.
    const std::string jpegNamedPNG = pictures + "/photo.png";
    ASSERT_TRUE(jpeg.save(QString::fromStdString(jpegNamedPNG), "JPEG"));
    // The first two rows straddle the area limit: 16384 x 6103 is 99,991,552 pixels and 16384 x
    // 6104 is 100,007,936. The third has only 1,638,500 pixels and fails on its side of 16385
    // alone.
    for (const Row& r : {Row{"largestAllowed", write("big.png", pngHeaderOnly(16384, 6103)), true},
                         Row{"overOneHundredMegapixels", write("huge.png", pngHeaderOnly(16384, 6104)), false},
                         Row{"sideTooLong", write("wide.png", pngHeaderOnly(16385, 100)), false},
                         Row{"notAPNG", jpegNamedPNG, false}, Row{"empty", write("empty.png", ""), false},
                         Row{"missing", pictures + "/nothing.png", false}}) {
        auto added = library.add(r.path);
        EXPECT_EQ(added.ok(), r.accepted) << r.name;
        if (!added.ok()) {
            EXPECT_EQ(added.error().message,
                      "Choose a PNG image up to 100 megapixels. A transparent PNG with a large central cut-out works best.")
                << r.name;
            EXPECT_EQ(added.error().code, 1) << r.name;
        }
    }
    EXPECT_EQ(library.items().size(), 1u);
    EXPECT_EQ(library.items()[0].name, "big");
    // One accepted picture posts once; the five refused ones post nothing.
    EXPECT_EQ(posted.size(), 1u);
}

TEST_F(UserFramesTest, AddImageAndRemove) {
    UserRetroFrames library(system);
    const std::string path = framePNG("Neon.png");
    auto first = library.add(path);
    // Adding the same file again is not treated as a duplicate: it gets its own id and its own
    // copy.
    auto second = library.add(path);
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_NE(first->id, second->id);
    EXPECT_EQ(first->name, "Neon");
    EXPECT_TRUE(platform::Uuid::parse(first->id));
    // The copy is byte for byte the chosen file.
    EXPECT_EQ(*platform::files::readFile(library.folder() + "/" + first->id + ".png"), *platform::files::readFile(path));
    auto image = library.image(first->id);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->size(), QSize(64, 40));
    EXPECT_LT(QColor(image->pixel(2, 38)).red(), 100);  // lit like a cabinet: from 200 to about a tenth in linear light
    EXPECT_FALSE(library.image("not-a-frame"));
    // A second library reads the same index.
    UserRetroFrames reloaded(system);
    EXPECT_EQ(reloaded.items(), library.items());
    ASSERT_TRUE(library.remove(first->id).ok());
    EXPECT_FALSE(platform::files::exists(library.folder() + "/" + first->id + ".png"));
    EXPECT_EQ(library.items().size(), 1u);
    EXPECT_FALSE(library.image(first->id));
    const std::size_t before = posted.size();
    // A well-formed id that the library does not hold counts as success.
    ASSERT_TRUE(library.remove("00000000-0000-0000-0000-000000000000").ok());
    EXPECT_EQ(posted.size(), before);  // nothing removed, nothing posted
}

TEST_F(UserFramesTest, ADamagedIndexEntryIsLeftOutAlone) {
    UserRetroFrames library(system);
    auto good = library.add(framePNG("Good.png"));
    auto gone = library.add(framePNG("Gone.png"));
    ASSERT_TRUE(good.ok() && gone.ok());
    // Deleting the picture behind the library's back leaves an index entry that points at nothing.
    std::filesystem::remove(library.folder() + "/" + gone->id + ".png");
    // Five entries, one usable: the others have a numeric id, are no object at all, carry a path
    // instead of a UUID, or name the deleted picture.
    const std::string index = "[{\"id\":\"" + good->id + "\",\"name\":\"Good\"},{\"id\":42,\"name\":\"Broken\"},\"text\"," +
                              "{\"id\":\"../../etc/passwd\",\"name\":\"Escape\"},{\"id\":\"" + gone->id + "\",\"name\":\"Gone\"}]";
    ASSERT_TRUE(platform::files::atomicWrite(library.folder() + "/frames.json", index).ok());
    UserRetroFrames reloaded(system);
    ASSERT_EQ(reloaded.items().size(), 1u);
    EXPECT_EQ(reloaded.items()[0].name, "Good");
    // The next add keeps the good frame and drops the broken entries.
    ASSERT_TRUE(reloaded.add(framePNG("New.png")).ok());
    // A fresh library reads from disk, so this counts what add saved and not what reloaded holds
    // in memory.
    EXPECT_EQ(UserRetroFrames(system).items().size(), 2u);
    // An index that is not an array leaves the library empty.
    ASSERT_TRUE(platform::files::atomicWrite(library.folder() + "/frames.json", "{\"id\":1}").ok());
    EXPECT_TRUE(UserRetroFrames(system).items().empty());
}

TEST(DroppedFramePNG, OnlyOnePNGFile) {
    using Paths = std::optional<std::vector<std::string>>;
    // The extension is matched without regard to case and the path comes back unchanged. None of
    // these files is created, so the name alone decides.
    EXPECT_EQ(droppedFramePNG(Paths{{"/a/FRAME.PNG"}}), std::optional<std::string>("/a/FRAME.PNG"));
    EXPECT_FALSE(droppedFramePNG(Paths{{"/a/one.png", "/a/two.png"}}));
    EXPECT_FALSE(droppedFramePNG(Paths{{"/a/frame"}}));
    EXPECT_FALSE(droppedFramePNG(Paths{{"/a/frame.jpg"}}));
    EXPECT_FALSE(droppedFramePNG(std::nullopt));
}

TEST(CabinetLight, AnOpaquePictureGetsNoSpill) {
    // With 100 rows, a row number is nearly a percentage from the top: row 90 lies at uv.y of
    // about 0.1 and row 0 at about 1.
    QImage opaque(40, 100, QImage::Format_ARGB32_Premultiplied);
    opaque.fill(QColor(200, 200, 200));
    const QImage lit = applyCabinetLight(opaque);
    ASSERT_EQ(lit.size(), opaque.size());
    // Decodes sRGB to linear light, where the factors apply: 200 becomes about 0.578, so the
    // expected values are about 0.061 low down and 0.027 at the top.
    auto linear = [](int v) {
        const double c = v / 255.0;
        return c < 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    // Lower part (uv.y <= 0.40; image rows count from the top): x 0.105; very top: x 0.105 x 0.45.
    EXPECT_NEAR(linear(QColor(lit.pixel(20, 90)).red()), linear(200) * 0.105, 0.004);
    EXPECT_NEAR(linear(QColor(lit.pixel(20, 0)).red()), linear(200) * 0.105 * 0.45, 0.003);
    EXPECT_EQ(QColor(lit.pixel(20, 50)).alpha(), 255);
}

TEST(FrameCatalogue, FilesSlicesAndSides) {
    setRetroFramesFolder(std::string(VISTREL_RETRO_FRAMES_DIR));
    EXPECT_FALSE(retroFrameImage(RetroFilter::off));
    auto landscape = retroFrameImage(RetroFilter::arcadeLandscape);
    ASSERT_TRUE(landscape);
    // The file is converted first because images in different formats would not compare equal.
    EXPECT_EQ(*landscape, QImage(QString(VISTREL_RETRO_FRAMES_DIR) + "/arcade-classic-landscape-v1.png")
                              .convertToFormat(QImage::Format_ARGB32_Premultiplied));
    for (RetroFilter f : retroFilterSimulations()) EXPECT_TRUE(retroFrameImage(f)) << toString(f);
    // The portrait platformer artwork is 1.75 EV darker than its file.
    auto dark = arcadeArtworkImage(ArcadeFrameArtwork::platformer, false);
    auto plain = arcadeArtworkImage(ArcadeFrameArtwork::platformer, true);
    ASSERT_TRUE(dark && plain);
    const QImage file(QString(VISTREL_RETRO_FRAMES_DIR) + "/arcade-platformer-v1.png");
    // 1.75 EV less leaves about 0.30 of the linear light, so the same pixel must come out lower
    // than in the file.
    EXPECT_LT(QColor(dark->pixel(40, 500)).red(), QColor(file.pixel(40, 500)).red());
    EXPECT_EQ(*plain, QImage(QString(VISTREL_RETRO_FRAMES_DIR) + "/arcade-platformer-landscape-v1.png")
                          .convertToFormat(QImage::Format_ARGB32_Premultiplied));
    EXPECT_EQ(frameSliceRect(RetroFilter::colourCRT), QRectF(0.1, 0.1, 0.8, 0.8));
    // This is 20 / 836, a 20-pixel margin in artwork 836 pixels wide, compared exactly.
    EXPECT_EQ(frameSliceRect(RetroFilter::vhs).x(), 0.023923444976076555);
    EXPECT_EQ(arcadeSideFraction(false, ArcadeFrameArtwork::space), 0.15);
    // A portrait cabinet without an artwork falls back to 0.264.
    EXPECT_EQ(arcadeSideFraction(true, std::nullopt), 0.264);
    EXPECT_EQ(arcadeSideFraction(true, ArcadeFrameArtwork::platformer), 0.21);
    EXPECT_TRUE(loadNeighboursImage());
    EXPECT_EQ(arcadeNeighbourCuts()[3].x, 0.815);
}

}  // namespace
}  // namespace vistrel
