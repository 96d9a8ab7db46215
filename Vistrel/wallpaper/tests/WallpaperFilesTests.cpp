// The crop rule, the file helpers, the user library and the preparation of crops.
#include <gtest/gtest.h>

#include <QImageReader>
#include <fstream>
#include <unistd.h>

#include "Vistrel/capture/CaptureGeometry.h"
#include "Vistrel/restoration/DisplayTopology.h"
#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/wallpaper/GiantWallpaperPreparation.h"
#include "Vistrel/wallpaper/UserWallpaperLibrary.h"
#include "Vistrel/wallpaper/WallpaperCancellation.h"
#include "Vistrel/wallpaper/WallpaperFiles.h"
#include "Vistrel/wallpaper/tests/WallpaperTestSupport.h"
#include "platform/core/Files.h"
#include "platform/spaces/DesktopPictures.h"
#include "platform/testing/Artifacts.h"
#include "platform/testing/TestSystem.h"

namespace vistrel {
namespace {

using namespace wallpaper_testing;
using platform::Rect;

// One row of the crop table. A display and its expected crop share an index, so the two vectors
// must be equally long: the test loops over the displays and reads expected[i] without a bounds
// check.
struct CropCase {
    const char* name;
    platform::Size image;
    // Frames in desktop points with y growing upwards, which is why a frame at y 1000 sits above
    // the one at y 0.
    std::vector<Rect> displays;
    // Crops in picture pixels with y growing downwards from the top row, so the rule has to flip
    // the vertical axis as well as scale.
    std::vector<Rect> expected;
};

class CropRule : public ::testing::TestWithParam<CropCase> {};

// Builds the displays of the row, takes their union once and cuts each share against that same
// union. Sharing the union is what makes neighbouring crops meet without a gap or an overlap. The
// index is streamed so that a failure names the display.
TEST_P(CropRule, CutsEachDisplaysShareOfThePicture) {
    const CropCase& c = GetParam();
    std::vector<DisplayInfo> list;
    for (std::size_t i = 0; i < c.displays.size(); ++i) list.push_back(display(std::uint32_t(i + 1), "K" + std::to_string(i), c.displays[i]));
    const Rect u = displayUnion(list);
    for (std::size_t i = 0; i < list.size(); ++i) {
        Rect r = wallpaperCropRect(c.image, list[i].frame, u);
        EXPECT_NEAR(r.minX(), c.expected[i].minX(), 0.01) << i;
        EXPECT_NEAR(r.minY(), c.expected[i].minY(), 0.01) << i;
        EXPECT_NEAR(r.width(), c.expected[i].width(), 0.01) << i;
        EXPECT_NEAR(r.height(), c.expected[i].height(), 0.01) << i;
    }
}

// The picture is scaled to fill the union and centred, so the scale is the larger of the two
// ratios. For the first case the union is 2000 x 500 and the picture 4000 x 2000: max(0.5, 0.25) =
// 0.5, which uses 4000 x 1000 picture pixels and leaves 500 rows off at the top and at the bottom.
// In ShorterDisplayStartsLower the scale is 1, and the top of the 800 point display lies 200 below
// the top of the union, hence y 200. The names become test names, so they may hold no spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(
    Cases, CropRule,
    ::testing::Values(
        CropCase{"WiderPictureLosesTopAndBottom", {4000, 2000}, {{0, 0, 1000, 500}, {1000, 0, 1000, 500}},
                 {{0, 500, 2000, 1000}, {2000, 500, 2000, 1000}}},
        CropCase{"TwoSmallDisplays", {400, 200}, {{0, 0, 150, 100}, {150, 0, 150, 100}},
                 {{0, 33.333, 200, 133.333}, {200, 33.333, 200, 133.333}}},
        CropCase{"TallerPictureLosesLeftAndRight", {1000, 1000}, {{0, 0, 200, 100}},
                 {{0, 250, 1000, 500}}},
        CropCase{"ShorterDisplayStartsLower", {3000, 1000}, {{0, 0, 1000, 1000}, {1000, 0, 1000, 800}},
                 {{500, 0, 1000, 1000}, {1500, 200, 1000, 800}}},
        CropCase{"DisplayAboveTheMainOneIsNearerTheTop", {1000, 2000}, {{0, 0, 1000, 1000}, {0, 1000, 1000, 1000}},
                 {{0, 1000, 1000, 1000}, {0, 0, 1000, 1000}}},
        CropCase{"ZeroSizedPicture", {0, 200}, {{0, 0, 100, 100}}, {{0, 0, 0, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty union has no size to scale by, so the crop must come back as the zero rectangle instead
// of the result of a division by zero.
TEST(CropRule, NoDisplaysGiveTheZeroUnion) {
    EXPECT_EQ(displayUnion({}), Rect());
    EXPECT_EQ(wallpaperCropRect({100, 100}, Rect(0, 0, 10, 10), displayUnion({})), Rect());
}

// Both lists describe the same two screens, but with other identifiers and in the opposite order.
// The full signatures differ, and after topologySignatureIgnoringIDs they compare equal.
TEST(TopologySignature, IdentifiersAndOrderDoNotCount) {
    std::vector<DisplayInfo> a{display(1, "A", {0, 0, 100, 50}), display(2, "B", {100, 0, 100, 50})};
    std::vector<DisplayInfo> b{display(9, "B", {100, 0, 100, 50}), display(7, "A", {0, 0, 100, 50})};
    // Sets the capture identifier apart from the display identifier, so that both numeric fields
    // of the signature differ between the lists.
    b[0].captureID = 4;
    const std::string sa = displayTopologySignature(a), sb = displayTopologySignature(b);
    EXPECT_NE(sa, sb);
    EXPECT_EQ(sa, "A|1|1|(0.0, 0.0, 100.0, 50.0)|(100.0, 50.0);B|2|2|(100.0, 0.0, 100.0, 50.0)|(100.0, 50.0)");
    ASSERT_TRUE(topologySignatureIgnoringIDs(sa));
    EXPECT_EQ(topologySignatureIgnoringIDs(sa), topologySignatureIgnoringIDs(sb));
    // Of the five fields separated by bars, the second and third hold the identifiers and are
    // dropped. The key, the frame and the size remain.
    EXPECT_EQ(*topologySignatureIgnoringIDs(sa), "A|(0.0, 0.0, 100.0, 50.0)|(100.0, 50.0);B|(100.0, 0.0, 100.0, 50.0)|(100.0, 50.0)");
    // An entry needs exactly five fields. One with four and one with six are refused as a whole
    // and not partly stripped.
    for (const char* bad : {"", "A|1|1|(0, 0)", "A|1|1|x|y|z"}) EXPECT_FALSE(topologySignatureIgnoringIDs(bad)) << bad;
}

// Gives a test its own work folder below the root of the test system. Derived fixtures build their
// paths from the same folder.
class WallpaperFiles : public ::testing::Test {
protected:
    platform::testing::TestSystem system;
    // Initialised from system, so it must stay declared after it: members are constructed in
    // declaration order.
    std::string root = system.root() + "/work";
    void SetUp() override { ASSERT_TRUE(platform::files::createFolders(root)); }
    std::string path(const std::string& name) { return root + "/" + name; }
};

// The signature is the plain path, a colon and the modification time. A file that cannot be found
// still gets one, with the time 0.0, so callers can compare signatures without a separate check
// for existence.
TEST_F(WallpaperFiles, FileSignatureCarriesTheModificationTime) {
    EXPECT_EQ(wallpaperFileSignature(fileURLText(path("missing.jpg"))), path("missing.jpg") + ":0.0");
    writePicture(filled(4, 4, Qt::red), path("a.png"));
    const std::string signature = wallpaperFileSignature(fileURLText(path("a.png")));
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The time itself varies from run to run and is merely required not to be zero.
    EXPECT_EQ(signature.rfind(path("a.png") + ":", 0), 0u);
    EXPECT_NE(signature, path("a.png") + ":0.0");
}

// The expected list shows several rules at once: 9 sorts before 10 because digits compare as
// numbers, the upper case extension counts, and "-12K" is cut from the name. The hidden file, the
// text file and the .png whose content does not decode are left out.
TEST_F(WallpaperFiles, BuiltInFolderListsPicturesInFinderOrderWithoutTheSizeMark) {
    writePicture(filled(20, 10, Qt::red), path("Dunes-12K.JPG"));
    writePicture(filled(20, 10, Qt::green), path("Alps 10.jpg"));
    writePicture(filled(20, 10, Qt::blue), path("Alps 9.png"));
    writePicture(filled(20, 10, Qt::blue), path(".Coast.jpg"));
    std::ofstream(path("notes.txt")) << "text";
    std::ofstream(path("broken.png")) << "not a picture";
    std::vector<std::string> names;
    for (const auto& asset : listFolderImages(root)) names.push_back(asset.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Alps 9", "Alps 10", "Dunes"}));
    // No folder and a folder that does not exist both give an empty list, not an error.
    EXPECT_TRUE(listFolderImages(std::nullopt).empty());
    EXPECT_TRUE(listFolderImages(path("none")).empty());
}

// The limit applies to the longer side and keeps the proportions: 3000 x 1000 limited to 1000
// gives 1000 x 333. A limit above the picture's own size does not enlarge it. Both a file URL and
// a plain path are accepted.
TEST_F(WallpaperFiles, ThumbnailsAreBoundedAndUpright) {
    writePicture(filled(3000, 1000, Qt::red), path("wide.png"));
    auto thumbnail = imageThumbnail(fileURLText(path("wide.png")), 1000);
    ASSERT_TRUE(thumbnail);
    EXPECT_EQ(thumbnail->size(), QSize(1000, 333));
    auto small = imageThumbnail(path("wide.png"), 16000);
    ASSERT_TRUE(small);
    EXPECT_EQ(small->size(), QSize(3000, 1000));
    std::ofstream(path("bad.jpg")) << "nope";
    EXPECT_FALSE(imageThumbnail(path("bad.jpg"), 1000));
    EXPECT_FALSE(imageThumbnail(path("missing.jpg"), 1000));
    // The link points to a picture that has just been decoded, so the refusal is due to the link
    // and not to the content.
    ASSERT_EQ(::symlink(path("wide.png").c_str(), path("link.png").c_str()), 0);
    EXPECT_FALSE(imageThumbnail(path("link.png"), 1000));
}

// Adds a library whose folder does not exist yet. SetUp creates just the work folder, and the
// refusal test relies on that.
class UserLibrary : public WallpaperFiles {
protected:
    UserWallpaperLibrary library{root + "/CustomWallpapers"};
};

// Follows one picture through import, listing and removal. The stored copy lies in a folder named
// by a UUID, and its URL is the handle that contains, assets and remove work with.
TEST_F(UserLibrary, ImportCopiesIntoAFreshUuidFolderAndListsIt) {
    writePicture(filled(400, 300, Qt::darkCyan), path("Harbour.png"));
    auto asset = library.importUserWallpaper(fileURLText(path("Harbour.png")));
    ASSERT_TRUE(asset) << asset.error().message;
    EXPECT_EQ(asset->name, "Harbour");
    EXPECT_EQ(asset->image.size(), QSize(400, 300));
    EXPECT_TRUE(library.contains(asset->url));
    auto stored = fileURLPath(asset->url);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(isUUIDString(platform::files::lastComponent(platform::files::parent(*stored))));
    // The picture carries this temporary name during an import. After a successful one it must be
    // gone.
    EXPECT_FALSE(platform::files::exists(platform::files::parent(*stored) + "/.importing"));
    auto listed = library.assets();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].url, asset->url);

    ASSERT_TRUE(library.remove(asset->url));
    // Removal takes the picture away but leaves its UUID folder in place. The listing has to pass
    // over such an empty folder.
    EXPECT_TRUE(platform::files::isDirectory(platform::files::parent(*stored)));
    EXPECT_TRUE(library.assets().empty());
    // Removing the same URL twice is an error, reported as a missing write permission, because the
    // URL no longer names a picture of the library.
    auto again = library.remove(asset->url);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, kFileWriteNoPermissionError);
    // A URL outside the library is refused, and the original file that was imported must survive
    // untouched.
    EXPECT_FALSE(library.remove(fileURLText(path("Harbour.png"))));
    EXPECT_TRUE(platform::files::exists(path("Harbour.png")));
}

// A file that is no picture, a path without a file and a web address end in the same domain, code
// and message, so a caller needs just one case for them.
TEST_F(UserLibrary, ImportRefusesWhatIsNotAReadablePicture) {
    std::ofstream(path("fake.jpg")) << "no picture here";
    for (const std::string& url : {fileURLText(path("fake.jpg")), fileURLText(path("missing.png")),
                                   std::string("https://example.com/a.jpg")}) {
        auto refused = library.importUserWallpaper(url);
        ASSERT_FALSE(refused) << url;
        EXPECT_EQ(refused.error().domain, kWallpaperErrorDomain);
        EXPECT_EQ(refused.error().code, 1);
        EXPECT_EQ(refused.error().message, kUnreadableWallpaperMessage);
    }
    // This picture is valid but 32769 pixels wide. It shows that import also limits the dimensions
    // and does not merely ask whether the file decodes.
    writePicture(filled(32769, 1, Qt::white), path("long.png"));
    EXPECT_FALSE(library.importUserWallpaper(fileURLText(path("long.png"))));
    // The library folder was not there before, so its absence proves that the refused imports left
    // nothing behind.
    EXPECT_FALSE(platform::files::exists(library.folder));
}

// Recreates the state after an import that stopped before its final rename. The file holds a real
// picture, so it is the temporary name that keeps it out of the listing.
TEST_F(UserLibrary, AnInterruptedImportListsNothing) {
    const std::string item = library.folder + "/0F6E9A4C-3C1B-4E57-9E0A-6B2D1B9C4F11";
    ASSERT_TRUE(platform::files::createFolders(item));
    writePicture(filled(40, 30, Qt::red), item + "/.importing");
    EXPECT_TRUE(library.assets().empty());
}

// A member must be a picture directly inside a UUID folder of the library. The tree built here
// breaks that rule in one way at a time: too deep, a folder with another name, and a link at each
// of the three levels.
TEST_F(UserLibrary, ContainsOnlyPicturesTwoLevelsDownWithoutLinks) {
    const std::string uuid = "0F6E9A4C-3C1B-4E57-9E0A-6B2D1B9C4F11";
    const std::string item = library.folder + "/" + uuid;
    ASSERT_TRUE(platform::files::createFolders(item + "/deeper"));
    ASSERT_TRUE(platform::files::createFolders(library.folder + "/not-a-uuid"));
    writePicture(filled(4, 4, Qt::red), item + "/a.png");
    writePicture(filled(4, 4, Qt::red), item + "/deeper/b.png");
    writePicture(filled(4, 4, Qt::red), library.folder + "/not-a-uuid/c.png");
    ASSERT_EQ(::symlink((item + "/a.png").c_str(), (item + "/link.png").c_str()), 0);
    const std::string linkedItem = library.folder + "/1F6E9A4C-3C1B-4E57-9E0A-6B2D1B9C4F11";
    ASSERT_EQ(::symlink(item.c_str(), linkedItem.c_str()), 0);
    ASSERT_EQ(::symlink(library.folder.c_str(), (root + "/Linked").c_str()), 0);

    EXPECT_TRUE(library.contains(fileURLText(item + "/a.png")));
    // The path is normalised before its depth is judged, so a detour through ".." that ends at a
    // valid picture still counts.
    EXPECT_TRUE(library.contains(fileURLText(item + "/deeper/../a.png")));
    EXPECT_FALSE(library.contains(fileURLText(item + "/deeper/b.png")));
    EXPECT_FALSE(library.contains(fileURLText(library.folder + "/not-a-uuid/c.png")));
    EXPECT_FALSE(library.contains(fileURLText(item + "/link.png")));
    EXPECT_FALSE(library.contains(fileURLText(linkedItem + "/a.png")));
    // The same picture reached through a linked library folder is refused, even though the library
    // itself was opened by that linked path.
    EXPECT_FALSE(UserWallpaperLibrary{root + "/Linked"}.contains(fileURLText(root + "/Linked/" + uuid + "/a.png")));
    EXPECT_FALSE(library.contains(item + "/a.png"));  // not a URL
}

// Two displays side by side with different scales, 2 on the left and 1 on the right, so that crops
// of equal size in points differ in pixels.
class Preparation : public WallpaperFiles {
protected:
    std::shared_ptr<WallpaperCancellation> token = std::make_shared<WallpaperCancellation>();
    std::vector<DisplayInfo> displays{display(1, "LEFT", {0, 0, 100, 50}, 2), display(2, "RIGHT", {100, 0, 100, 50})};
    std::string source() {
        // Red left half, blue right half, a green band across the middle third.
        QImage image = bands(200, {{200, QColor(200, 40, 40)}, {200, QColor(40, 60, 200)}});
        // The painter is a temporary and ends with this statement, so painting is finished before
        // the image is written.
        QPainter(&image).fillRect(0, 66, 400, 68, QColor(40, 180, 60));
        return writePicture(image, path("source.png"));
    }
};

// The last argument names the main display, here LEFT. Files are numbered by position in the
// display list and looked up by display key, and the palette is taken from the crop of the main
// display.
TEST_F(Preparation, WritesOneCropPerDisplayAndThePaletteOfTheMainOne) {
    auto prepared = prepareGiantWallpaper(fileURLText(source()), displays, path("cut"), token, 1);
    ASSERT_TRUE(prepared) << prepared.error().message;
    EXPECT_EQ(prepared->signature, displayTopologySignature(displays));
    EXPECT_EQ(prepared->source, fileURLText(path("source.png")));
    EXPECT_EQ(prepared->files.at("LEFT"), fileURLText(path("cut/display-0.jpg")));
    EXPECT_EQ(prepared->files.at("RIGHT"), fileURLText(path("cut/display-1.jpg")));
    EXPECT_EQ(prepared->folderPaletteFile, prepared->files.at("LEFT"));
    ASSERT_TRUE(prepared->folderPalette);
    EXPECT_EQ(prepared->folderPalette->colours.size(), 5u);

    QImage left(QString::fromStdString(path("cut/display-0.jpg")));
    QImage right(QString::fromStdString(path("cut/display-1.jpg")));
    platform::testing::saveArtifact(left, "wallpaper", "crop-left");
    platform::testing::saveArtifact(right, "wallpaper", "crop-right");
    ASSERT_EQ(left.size(), QSize(200, 100));  // the display's own pixels
    // The right display covers the same 200 x 100 source pixels as the left one but has scale 1,
    // so its crop is reduced to half.
    ASSERT_EQ(right.size(), QSize(100, 50));
    // s = 0.5: the union covers the middle 100 source rows; each display gets its half, green across its middle.
    auto near = [](QColor a, QColor b) { return std::abs(a.red() - b.red()) < 24 && std::abs(a.green() - b.green()) < 24 && std::abs(a.blue() - b.blue()) < 24; };
    // Row 50 of the left crop is source row 100, inside the green band of rows 66 to 133. Row 4 is
    // source row 54, above the band and therefore still red.
    EXPECT_TRUE(near(left.pixelColor(100, 50), QColor(40, 180, 60)));
    EXPECT_TRUE(near(left.pixelColor(100, 4), QColor(200, 40, 40)));
    EXPECT_TRUE(near(right.pixelColor(50, 2), QColor(40, 60, 200)));
    // The seam: the colour boundary of the source lies exactly between the two crops
    // (a few pixels of JPEG colour smear aside).
    EXPECT_TRUE(near(left.pixelColor(192, 10), QColor(200, 40, 40)));
    EXPECT_TRUE(near(right.pixelColor(4, 2), QColor(40, 60, 200)));
}

// The main identifier 7 matches only the capture identifier of the right display, whose own
// identifier is 2. With 42 nothing matches: the crops are still made, but neither the palette nor
// its file is set.
TEST_F(Preparation, CaptureIdOfTheMainDisplayCountsAndNoMainDisplayMeansNoPalette) {
    displays[1].captureID = 7;
    auto prepared = prepareGiantWallpaper(fileURLText(source()), displays, path("cut"), token, 7);
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->folderPaletteFile, prepared->files.at("RIGHT"));
    auto none = prepareGiantWallpaper(fileURLText(source()), displays, path("cut2"), token, 42);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->folderPaletteFile);
    EXPECT_FALSE(none->folderPalette);
}

// No displays, a token stopped beforehand and an unreadable source fail with the same Cocoa error.
// The output folder must not exist afterwards, so these checks have to come before anything is
// written.
TEST_F(Preparation, StoppedTokensAndUnusableInput) {
    const std::string src = fileURLText(source());
    struct Case {
        const char* name;
        std::vector<DisplayInfo> displays;
        std::string source;
        bool stopped;
        std::int64_t code;
    } cases[] = {
        {"no displays", {}, src, false, kFileReadCorruptFileError},
        {"stopped before", displays, src, true, kFileReadCorruptFileError},
        {"undecodable", displays, fileURLText(path("missing.png")), false, kFileReadCorruptFileError},
    };
    for (const Case& c : cases) {
        // Each case gets its own token, so the stopped one cannot affect the case after it.
        auto t = std::make_shared<WallpaperCancellation>();
        if (c.stopped) t->stop();
        auto result = prepareGiantWallpaper(c.source, c.displays, path("none"), t, 1);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().code, c.code) << c.name;
        EXPECT_EQ(result.error().domain, platform::kCocoaErrorDomain) << c.name;
    }
    EXPECT_FALSE(platform::files::exists(path("none")));
}

}  // namespace
}  // namespace vistrel
