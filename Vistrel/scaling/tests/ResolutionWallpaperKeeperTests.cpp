/*
 * Runs the keeper against an in-memory desktop instead of a window server. The screens, read and
 * write callbacks work on the fixture's maps, so a test changes displays by reassigning those
 * members between calls. A capture files pictures by display key, and a later restore looks them
 * up through the screens listed at that moment. The outcome is read from the desktop, the write
 * count and lastReport.
 */
#include "Vistrel/scaling/ResolutionWallpaperKeeper.h"

#include <gtest/gtest.h>

namespace vistrel {
namespace {

using Picture = ResolutionWallpaperKeeper::Picture;

// Two displays; during the change display 1 is shown through the worker's
// virtual display 9, whose screen is filed under display 1's key.
struct WallpaperFixture : ::testing::Test {
    std::map<std::uint32_t, Picture> desktop{{1, {"file:///pics/a.jpg", {}}}, {2, {"file:///pics/b.jpg", {}}}};
    std::vector<ResolutionWallpaperKeeper::Screen> screens{{1, "K1"}, {2, "K2"}};
    int writes = 0;
    bool refuse = false;
    ResolutionWallpaperKeeper keeper;

    void SetUp() override {
        keeper.screens = [this] { return screens; };
        keeper.read = [this](std::uint32_t id) -> std::optional<Picture> {
            auto it = desktop.find(id);
            if (it == desktop.end()) return std::nullopt;
            return it->second;
        };
        keeper.write = [this](std::uint32_t id, const Picture& picture) -> platform::Status {
            // Refusing before the counter and the map change means writes counts only writes that
            // took effect.
            if (refuse) return platform::Error("refused", 5, "sim");
            ++writes;
            desktop[id] = picture;
            return {};
        };
    }
};

TEST_F(WallpaperFixture, PicturesFollowTheDisplayKeyAcrossAChange) {
    keeper.capture();
    EXPECT_EQ(keeper.lastReport["captured"], 2);
    screens = {{9, "K1"}, {2, "K2"}};
    desktop[9] = {"file:///System/default.heic", {}};
    keeper.restore();
    EXPECT_EQ(desktop[9].url, "file:///pics/a.jpg");
    EXPECT_EQ(keeper.lastReport["restored"], 1);
    EXPECT_EQ(keeper.lastReport["unchanged"], 1);
    EXPECT_EQ(writes, 1);

    // The second pass writes only what changed again; an equal URL in another spelling is unchanged.
    desktop[2] = {"file:///pics/./x/../b.jpg", {}};
    // Display 2's URL resolves to b.jpg and display 9 already shows a.jpg, hence two unchanged and
    // still one write.
    keeper.restore();
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(keeper.lastReport["unchanged"], 2);

    // Without an entry, read returns nullopt for display 9, which counts as unavailable; display 2
    // differs but its write is refused, which counts as failed.
    desktop.erase(9);
    refuse = true;
    desktop[2] = {"file:///pics/c.jpg", {{"fill", platform::plist::Value(1.0)}}};
    keeper.restore();
    EXPECT_EQ(keeper.lastReport["unavailable"], 1);
    EXPECT_EQ(keeper.lastReport["failed"], 1);

    keeper.saved.clear();
    keeper.restore();
    EXPECT_EQ(keeper.lastReport,
              (std::map<std::string, std::int64_t>{
                  {"captured", 0}, {"restored", 0}, {"unchanged", 0}, {"unavailable", 0}, {"failed", 0}}));
}

}  // namespace
}  // namespace vistrel
