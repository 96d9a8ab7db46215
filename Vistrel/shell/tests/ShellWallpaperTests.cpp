// The unified wallpaper as the production services wire it.
#include <gtest/gtest.h>

#include "Vistrel/shell/tests/ShellFixture.h"

#include "Vistrel/controls/tests/ControlsFixture.h"
#include "Vistrel/displays/DisplaySetupMemory.h"
#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/scaling/DisplayScalingController.h"
#include "Vistrel/shell/ShellWallpaper.h"
#include "Vistrel/wallpaper/GiantWallpaperFollower.h"
#include "Vistrel/wallpaper/GiantWallpaperOriginals.h"
#include "Vistrel/wallpaper/GiantWallpaperPresenter.h"
#include "Vistrel/wallpaper/WallpaperCopyCleanup.h"
#include "Vistrel/wallpaper/WallpaperHoverPresenter.h"

namespace vistrel::testing {

// Each object asks the others and the scaling engine; the launch hands the
// follower to the setup memory; the set goes with its last owner, and what
// the setup memory kept of it then asks nothing.
TEST_F(ShellTest, TheUnifiedWallpaperObjectsAskEachOtherAndGoWithTheirLastOwner) {
    // Declared before the wallpaper, which gets a raw pointer to its controller, and so outlives
    // it.
    ControlsTestParts scaling(system);
    // Sets the engine's state by hand, so the test needs no real start of scaling.
    DisplayScalingController::TestApi(*scaling.controller).started() = true;
    auto memory = DisplaySetupMemory::create(appDefaults(), system, makeControllerRecallScaling(*scaling.controller, system),
                                             windowServerDisplayFacts(system));
    auto wallpaper = makeUnifiedWallpaper(system, appDefaults(), scaling.controller.get(), memory.get());
    WallpaperNeighbours neighbours = unifiedWallpaperNeighbours(wallpaper, memory.get());

    // The idle baseline: each later refusal is then due to the one flag changed just before it.
    EXPECT_TRUE(wallpaper->follower->isSettled());
    EXPECT_TRUE(wallpaper->cleanup->ready());
    // One flag on the presenter has to show through three different objects, which proves that
    // each was wired to this presenter.
    wallpaper->presenter->busy = true;
    EXPECT_FALSE(wallpaper->follower->isSettled());
    EXPECT_TRUE(wallpaper->hover->presenterBusy());
    EXPECT_FALSE(wallpaper->cleanup->ready());
    wallpaper->presenter->busy = false;
    // The presenter is idle again here, so the refusals below come from the scaling engine alone.
    DisplayScalingController::TestApi(*scaling.controller).closing() = true;
    EXPECT_FALSE(wallpaper->follower->isSettled());
    EXPECT_FALSE(wallpaper->presenter->scalingSettled());
    EXPECT_FALSE(wallpaper->hover->scalingSettled());
    DisplayScalingController::TestApi(*scaling.controller).closing() = false;

    // What the copy clean-up keeps: the setup memory's picture (recorded by
    // the follower) and the originals.
    wallpaper->follower->recordWallpaper(std::string("file:///Pictures/Recorded.jpg"));
    EXPECT_EQ(memory->wallpaper(), std::optional<std::string>("file:///Pictures/Recorded.jpg"));
    wallpaper->originals->originals["display"].url = "file:///Pictures/Before.jpg";
    // Asked after both pictures were recorded; one comes from the setup memory and the other from
    // the originals, so a missing link to either would lose its file.
    const std::set<std::string> kept = wallpaper->cleanup->appFiles();
    EXPECT_TRUE(kept.count("file:///Pictures/Recorded.jpg"));
    EXPECT_TRUE(kept.count("file:///Pictures/Before.jpg"));

    // Empty until start(): making the neighbours alone must not yet connect the setup memory.
    EXPECT_FALSE(memory->restoreWallpaperAction);
    neighbours.start();
    ASSERT_TRUE(memory->restoreWallpaperAction);
    wallpaper->presenter->busy = true;
    EXPECT_TRUE(memory->wallpaperFollower.presenterBusy());
    wallpaper->presenter->busy = false;

    // Weak pointers watch the objects without keeping them alive, which an ordinary copy would do.
    std::weak_ptr<GiantWallpaperFollower> follower = wallpaper->follower;
    std::weak_ptr<GiantWallpaperPresenter> presenter = wallpaper->presenter;
    std::weak_ptr<WallpaperHoverPresenter> hover = wallpaper->hover;
    // Both handles are let go before the check, so anything still alive would be held from
    // elsewhere, such as by the memory's callbacks.
    neighbours = {};
    wallpaper.reset();
    EXPECT_TRUE(follower.expired());
    EXPECT_TRUE(presenter.expired());
    EXPECT_TRUE(hover.expired());
    // The memory outlives the set and its callbacks remain callable; they must answer false
    // instead of reaching a destroyed object.
    EXPECT_FALSE(memory->wallpaperFollower.presenterBusy());
    EXPECT_FALSE(memory->wallpaperFollower.selection());
    // Starts empty to tell "never called back" from "called back with false"; only the second
    // passes.
    std::optional<bool> restored;
    memory->restoreWallpaperAction("file:///Pictures/Recorded.jpg", {}, [&](bool done) { restored = done; });
    EXPECT_EQ(restored, false);
}

}  // namespace vistrel::testing
