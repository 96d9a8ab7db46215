/*
 * Runs the worker's display listing, mode choice, change notices, scaling lock and health file
 * inside the fixture's world, which supplies the displays, the clock and a root folder. Display 1
 * is the built-in panel and display 2 the external one. Changes to that world take effect as it
 * runs, so tests that create or mirror displays let it go idle before they list again. Ownership
 * of a scaling display rests on its vendor and on a serial hashed from the monitor's UUID, and
 * both the mirror check and the health file depend on that.
 */
#include <gtest/gtest.h>

#include "resolution-worker/DisplayTransaction.h"
#include "resolution-worker/Inventory.h"
#include "resolution-worker/tests/WorldFixture.h"
#include "resolution-worker/LayoutGeometry.h"
#include "resolution-worker/ScalingLock.h"

using namespace std::chrono_literals;

using namespace brannock;

namespace {

// Keeps the order of the list, so comparing with a literal vector checks the sorting as well as
// the content.
std::vector<double> widths(const Json& modes) {
    std::vector<double> result;
    for (const Json& m : modes) result.push_back(number(m, "width"));
    return result;
}

class InventoryTest : public brannock::testing::WorkerWorldTest {};

}  // namespace

TEST_F(InventoryTest, ListsRealDisplaysWithTwentyKeys) {
    Json displays = listDisplays(*env);
    ASSERT_EQ(displays.size(), 2u);  // the projector is unplugged
    const Json& external = displays[1];
    EXPECT_EQ(external.size(), 20u);
    EXPECT_EQ(text(external, "name"), "LG UltraFine");
    EXPECT_EQ(integer(external, "builtIn"), 0);
    EXPECT_EQ(number(external, "x"), 1440);
    // The panel is reported in its own pixels, 3840 by 2160, and not as the 1920 points its
    // current mode is wide.
    EXPECT_EQ(u32(external, "panelWidth"), 3840u);
    EXPECT_EQ(u32(external, "panelHeight"), 2160u);
    EXPECT_EQ(integer(displays[0], "builtIn"), 1);
    // HiDPI modes first, then 1x modes, each sorted by width at the current rate.
    EXPECT_EQ(widths(external["nativeModes"]), (std::vector<double>{1280, 1600, 1920, 2560, 1280, 1600, 1920, 2560, 3840}));
}

TEST_F(InventoryTest, ScaleModesFollowTheCurrentRateAndCap) {
    // The arguments after the environment are the display id and the scale, so this asks for the
    // 2x modes of display 2.
    EXPECT_EQ(widths(scaleModes(*env, 2, 2)), (std::vector<double>{1280, 1600, 1920, 2560}));
    // Panels without rates list their modes at rate 0.
    EXPECT_EQ(widths(scaleModes(*env, 1, 2)), (std::vector<double>{1024, 1280, 1440, 1680}));
    // The cap stays in force for the checks that follow: display 1 lists its modes at rate 0 and
    // loses them all, while those of display 2 run at 60.
    env->refreshCap = 60;
    EXPECT_TRUE(scaleModes(*env, 1, 2).empty());  // under a cap only positive rates count
    for (const Json& m : scaleModes(*env, 2, 1)) EXPECT_EQ(number(m, "refreshRate"), 60);
}

TEST_F(InventoryTest, BestModePrefersCurrentThenNativeAndHiDPI) {
    // With only a size given, the current mode wins if it fits: 1920 points wide with 3840 pixels
    // behind them.
    auto current = bestModeFor(*env, 2, Json{{"width", 1920}, {"height", 1080}});
    ASSERT_TRUE(current);
    EXPECT_EQ(current->pixelWidth, 3840u);
    // The current mode has another size, so the choice falls on the 2x variant, 2 * 2560 = 5120
    // pixels, although a 1x mode of the same size exists.
    auto larger = bestModeFor(*env, 2, Json{{"width", 2560}, {"height", 1440}});
    ASSERT_TRUE(larger);
    EXPECT_EQ(larger->pixelWidth, 5120u);
    EXPECT_EQ(larger->refreshRate, 60);
    // Naming the pixel width and the rate overrides those preferences and selects the 1x mode at
    // 30.
    auto low = bestModeFor(*env, 2, Json{{"width", 2560}, {"height", 1440}, {"pixelsWide", 2560}, {"refreshRate", 30}});
    ASSERT_TRUE(low);
    EXPECT_EQ(low->refreshRate, 30);
    // A size must match exactly; the nearest mode is not offered instead.
    EXPECT_FALSE(bestModeFor(*env, 2, Json{{"width", 1234}, {"height", 1080}}));
}

TEST_F(InventoryTest, ScalingVirtualDisplayShowsOnlyThroughItsSink) {
    const std::string uuid = displayUUIDString(*env, 2);
    platform::VirtualDisplayDescriptor descriptor;
    descriptor.name = "LG UltraFine (Vistrel)";
    descriptor.vendorID = kScalingVendor;
    // The serial ties the virtual display to display 2. With another value the ownership checks at
    // the end of this test would fail.
    descriptor.productID = descriptor.serialNumber = identityHash(uuid);
    descriptor.maxPixelsWide = descriptor.maxPixelsHigh = 6144;
    auto display = me->virtualDisplays().create(descriptor);
    ASSERT_TRUE(display);
    ASSERT_TRUE(display->applySettings({true, {{2560, 1440, 60}}}));
    // Lets the new display settle before its id is used as a mirror source.
    system.runUntilIdle();
    const std::uint32_t virtualID = display->displayID();

    DisplayTransaction transaction(env->displays());
    ASSERT_EQ(transaction.begin(), 0);
    ASSERT_EQ(transaction.setMirror(2, virtualID), 0);
    ASSERT_EQ(transaction.complete(), 0);
    system.runUntilIdle();

    Json displays = listDisplays(*env);
    // Still two entries: the virtual display gets none of its own and shows only in the mirror
    // members of its sink.
    ASSERT_EQ(displays.size(), 2u);
    const Json& sink = displays[1];
    EXPECT_EQ(integer(sink, "mirrored"), 1);
    EXPECT_EQ(u32(sink, "mirrorOf"), virtualID);
    EXPECT_EQ(u32(sink, "mirrorVendor"), kScalingVendor);
    // While mirroring, mode describes the picture taken from the source, 2560 wide, and
    // physicalMode what the panel itself runs, 1920 wide.
    EXPECT_EQ(number(sink["mode"], "width"), 2560);
    EXPECT_EQ(number(sink["physicalMode"], "width"), 1920);
    EXPECT_TRUE(sink["nativeModes"].empty());
    EXPECT_TRUE(mirrorsOwned(displays, env->queries()));
    EXPECT_TRUE(isValidLayout(displays, env->queries()));
}

TEST_F(InventoryTest, ReconfigurationNoticeFlags) {
    env->reconfigurationPending = false;
    // The notice that a change is about to begin must set neither flag; only a notice about a
    // change that happened does.
    env->noteReconfiguration(platform::display_change::beginConfiguration);
    EXPECT_FALSE(env->reconfigurationPending);
    EXPECT_FALSE(env->connectionEventPending);
    // Moves the clock on, so that the times compared below can only come from the second notice.
    system.advance(3s);
    env->noteReconfiguration(platform::display_change::add | platform::display_change::setMode);
    EXPECT_TRUE(env->reconfigurationPending);
    EXPECT_TRUE(env->connectionEventPending);
    EXPECT_EQ(env->lastConnectionEventAt, env->hostReading());
    EXPECT_EQ(env->lastReconfigurationAt, env->hostReading());
}

TEST_F(InventoryTest, LockIsExclusiveAcrossOpenFiles) {
    const std::string path = system.root() + "/vistrel-scaling.lock";
    ScalingLock first(path), second(path);
    EXPECT_FALSE(second.busy());  // never opened: not busy, whatever others hold
    ASSERT_TRUE(first.take());
    // Both objects live in one process and still exclude each other. A failed try takes nothing,
    // and second reports busy for as long as first holds the lock.
    EXPECT_FALSE(second.tryTake());
    EXPECT_TRUE(second.busy());
    EXPECT_FALSE(first.busy());  // the holder itself is not kept out
    int released = 0;
    first.onRelease = [&] { ++released; };
    first.release();
    first.release();
    EXPECT_EQ(released, 2);  // the heartbeat clock is reset even when nothing was held
    EXPECT_FALSE(second.busy());
    EXPECT_TRUE(second.tryTake());
}

TEST_F(InventoryTest, LockRefusesAFolder) {
    // The path is a folder, which cannot serve as a lock file; take() reports that as a plain
    // failure.
    ScalingLock lock(system.root());
    EXPECT_FALSE(lock.take());
}

TEST_F(InventoryTest, HealthFileKeepsOnlyOwnedMirrors) {
    HealthFile health(system.root() + "/vistrel-healthy.json", env->queries());
    // Before the first write there is no record, and reading gives no value instead of an empty
    // layout.
    EXPECT_FALSE(health.read());
    Json layout = listDisplays(*env);
    health.write(layout);
    ASSERT_TRUE(health.read());
    EXPECT_EQ(*health.read(), layout);

    // A display copying a scaling display made for another monitor is not recorded.
    platform::VirtualDisplayDescriptor descriptor;
    descriptor.vendorID = kScalingVendor;
    // The serial is hashed from a different UUID, so this display carries the scaling vendor but
    // does not belong to the monitor that will claim to mirror it.
    descriptor.serialNumber = identityHash("SOMEONE-ELSE");
    descriptor.maxPixelsWide = descriptor.maxPixelsHigh = 6144;
    auto display = me->virtualDisplays().create(descriptor);
    ASSERT_TRUE(display && display->applySettings({true, {{1280, 720, 60}}}));
    Json foreign = layout;
    foreign[1]["mirrorOf"] = display->displayID();
    Json before = *health.read();
    health.write(foreign);
    EXPECT_EQ(*health.read(), before);
    // An empty layout is refused in the same way, so a failed listing cannot replace the last good
    // record.
    health.write(Json::array());
    EXPECT_EQ(*health.read(), before);
}
