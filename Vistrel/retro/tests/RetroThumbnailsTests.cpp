/*
 * Tests how filter thumbnails are loaded from a folder, cropped and handed to callers, and how the
 * tint wheel image is drawn. The fixture writes one picture per simulation but leaves one out, so
 * each load also meets a missing file. Requests made before the load finishes wait for the system
 * to be drained and share its result; later ones are answered from the cache.
 */
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/retro/RetroThumbnails.h"
#include "platform/testing/Artifacts.h"
#include "platform/testing/TestSystem.h"

namespace vistrel {
namespace {

struct ThumbnailTest : ::testing::Test {
    platform::testing::TestSystem system;
    // Built from the system's root, so it must stay declared after the system.
    std::string folder = system.root() + "/RetroFrames";
    void SetUp() override {
        configureAppLog(system.root() + "/app.log", LogAppender::rotating);
        std::filesystem::create_directories(folder);
        // The band takes up the top 100 of 1000 rows and has no blue, while the rest has 60, so
        // one blue value tells whether the crop removed it.
        for (RetroFilter f : retroFilterSimulations()) {
            if (f == RetroFilter::vhs) continue;  // missing
            QImage square(1000, 1000, QImage::Format_ARGB32);
            square.fill(QColor(20, 40, 60));
            for (int y = 0; y < 100; ++y)
                for (int x = 0; x < 1000; ++x) square.setPixelColor(x, y, QColor(250, 0, 0));  // a red top band
            ASSERT_TRUE(square.save(QString::fromStdString(folder + "/thumbnail-" + std::string(toString(f)) + "-v1.png")));
        }
    }
    std::string log() {
        std::ifstream in(system.root() + "/app.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(ThumbnailTest, EarlyRequestsShareOneLoadInOrder) {
    RetroThumbnails thumbnails(system, folder);
    std::vector<std::string> calls;
    const RetroThumbnailMap* first = nullptr;
    thumbnails.request([&](const RetroThumbnailMap& m) {
        calls.push_back("first");
        first = &m;
    });
    thumbnails.request([&](const RetroThumbnailMap& m) {
        calls.push_back("second");
        // Comparing addresses proves that both callers get the same map, not two equal ones from
        // separate loads.
        EXPECT_EQ(&m, first);
    });
    EXPECT_TRUE(calls.empty());
    system.runUntilIdle();
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
    ASSERT_TRUE(thumbnails.cache());
    EXPECT_EQ(thumbnails.cache()->size(), 6u);
    EXPECT_FALSE(thumbnails.cache()->count(RetroFilter::vhs));
    const std::string text = log();
    EXPECT_NE(text.find("retro thumbnail unavailable filter=vhs"), std::string::npos);
    // The first and last match being the same position means one entry in the log. The check
    // before it matters, since with no match both searches would return npos and still be equal.
    EXPECT_EQ(text.find("retro thumbnail unavailable"), text.rfind("retro thumbnail unavailable"));
    // Once loaded, a request is answered at once.
    thumbnails.request([&](const RetroThumbnailMap&) { calls.push_back("third"); });
    // Checked without draining the system, so the callback must have run inside the request
    // itself.
    EXPECT_EQ(calls.back(), "third");
}

TEST_F(ThumbnailTest, ASquarePictureIsCroppedEquallyTopAndBottom) {
    const auto map = RetroThumbnails::load(folder);
    const QImage& t = map.at(RetroFilter::colourCRT);
    EXPECT_EQ(t.size(), QSize(704, 440));
    // 1000 -> 704 square at scale 1, 132 rows cut at the top: the red band
    // (70 rows at this size) is gone, the rest is the dark blue.
    EXPECT_EQ(QColor(t.pixel(350, 2)).blue(), 60);
    // Row 437 of 440 comes from row 437 + 132 = 569 of the scaled 704, so the lower edge still
    // lies within the picture.
    EXPECT_EQ(QColor(t.pixel(350, 437)).blue(), 60);
    platform::testing::saveArtifact(t, "retro", "thumbnail-cropped");
}

TEST(TintWheel, NeutralCentreSaturatedRimTransparentOutside) {
    const QImage& wheel = retroTintWheelImage();
    EXPECT_EQ(wheel.size(), QSize(256, 256));
    const QColor centre = wheel.pixelColor(128, 128);
    EXPECT_EQ(centre.red(), centre.green());
    EXPECT_EQ(centre.green(), centre.blue());
    // Allows one step of rounding at either end: 0.62 * 255 gives 158 and 0.646 * 255 gives 164,
    // so 157 to 165 passes.
    EXPECT_GE(centre.red(), int(0.62 * 255) - 1);
    EXPECT_LE(centre.red(), int(0.646 * 255) + 1);
    const QColor rim = wheel.pixelColor(254, 128);
    EXPECT_GT(rim.hsvSaturationF(), 0.95);
    // This corner is about 178 pixels from the centre, well beyond the 128 radius, while the rim
    // sample at 254 is 126 away and still inside.
    EXPECT_EQ(wheel.pixelColor(2, 2).alpha(), 0);
    platform::testing::saveArtifact(wheel, "retro", "tint-wheel");
}

}  // namespace
}  // namespace vistrel
