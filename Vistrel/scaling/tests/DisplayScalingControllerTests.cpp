/*
 * Checks what a DisplayScalingController answers from its own flags combined with the state of the
 * sessions it hands out. Sessions come from the controller by display key, and the tests place an
 * inventory, a drag or a pending size in them through TestApi instead of running a worker. The
 * controller, its sessions and the tests share the world's defaults and services, so a value
 * written there takes effect without being passed on. The controller is idle until a test calls
 * start or sets its started flag, and several answers depend on that.
 */
#include "Vistrel/scaling/DisplayScalingController.h"

#include <gtest/gtest.h>

#include "ScalingTestSupport.h"
#include "Vistrel/foundation/DisplayConflictMonitor.h"

namespace vistrel {
namespace {

using namespace vistrel::testing;

// world comes first because members are built in order and destroyed in reverse: the controller is
// created from world.services and is released before them.
struct ControllerFixture : ::testing::Test {
    ScalingWorld world;
    std::shared_ptr<DisplayScalingController> controller = DisplayScalingController::create(world.services);

    // Stores the raw text under the defaults key, so the tests also cover how the controller turns
    // the stored word into a mode.
    void mode(const char* raw) { world.defaults->set("captureCPUMode", platform::plist::Value(std::string(raw))); }
};

// A session takes its limits from the mode in force when it is created and keeps them. A later
// mode change does not rewrite an existing session; it only takes away that session's right to
// change its display.
TEST_F(ControllerFixture, NewSessionsFollowTheCPUMode) {
    mode("medium");
    auto medium = controller->session("A");
    EXPECT_EQ(medium->refreshRateCap(), 60.0);
    EXPECT_FALSE(medium->nativeHiDPIOnly());
    EXPECT_EQ(medium->selectedKey(), "A");
    EXPECT_EQ(medium->progressOperation(), "Configuring resolution");
    // The two modes limit different things: medium caps the refresh rate at 60 and allows sizes
    // that are not native, while veryLowCPU allows native HiDPI sizes only and sets no cap.
    mode("veryLowCPU");
    auto veryLow = controller->session("B");
    EXPECT_TRUE(veryLow->nativeHiDPIOnly());
    EXPECT_FALSE(veryLow->refreshRateCap());
    // The medium session no longer matches the mode: it may not change its display.
    EXPECT_FALSE(medium->mayChange());
    EXPECT_TRUE(veryLow->mayChange());
    // Asking for a known key returns the same object, even one made under another mode, so callers
    // may compare sessions by pointer.
    EXPECT_EQ(controller->session("A"), medium);
}

// canBeginChange is the stricter of the two queries. Both are false before the start and during a
// drag, but a busy portrait mode blocks a new change while isSettled stays true.
TEST_F(ControllerFixture, BusyAndSettledQueries) {
    EXPECT_FALSE(controller->canBeginChange());  // not started
    EXPECT_FALSE(controller->isSettled());
    // Setting the flag directly leaves out whatever start does besides, so only the flag's effect
    // on the queries is measured.
    DisplayScalingController::TestApi(*controller).started() = true;
    EXPECT_TRUE(controller->canBeginChange());
    EXPECT_TRUE(controller->isSettled());

    auto s = controller->session("A");
    controller->selectDisplay(std::string("A"));
    // The drag lives in the session, not in the controller, so both queries have to look into the
    // sessions to see it.
    DisplayScalingSession::TestApi(*s).drag() = DisplayScalingSession::Drag{"A"};
    EXPECT_FALSE(controller->canBeginChange());
    EXPECT_FALSE(controller->isSettled());
    DisplayScalingSession::TestApi(*s).drag().reset();

    bool portraitBusy = true;
    controller->setPortrait({.busy = [&] { return portraitBusy; }});
    EXPECT_FALSE(controller->canBeginChange());
    EXPECT_TRUE(controller->isSettled());
    portraitBusy = false;

    // The title is put together from the transition's display: the session's operation, a dash,
    // and the display's name from the inventory without its " (Vistrel)" suffix.
    DisplayScalingController::TestApi(*controller).transitionKey() = "A";
    DisplayScalingSession::TestApi(*s).inventory() = inventoryOf({external("A", 1920, 1080)});
    DisplayScalingSession::TestApi(*s).inventory()->displays[0].name = "Studio (Vistrel)";
    EXPECT_EQ(controller->progressTitle(), "Configuring resolution \u2014 Studio");
    // The transition key is still "A" here, so this shows that the CPU mode's title takes
    // precedence over the title of a single display.
    DisplayScalingController::TestApi(*controller).cpuResolutionTransition() = true;
    EXPECT_EQ(controller->progressTitle(), "Applying CPU resolution mode");
}

// The capture verification run's resizes reach the selected display only
// while nothing else moves displays and its session may adjust it.
TEST_F(ControllerFixture, AResolutionRequestIsAcceptedOnlyWhileNothingElseChangesDisplays) {
    // The hooks capture these two variables by reference, so a row can change the portrait mode's
    // answers without installing new hooks.
    std::optional<std::string> portraitTarget;
    bool portraitRuns = false;
    controller->setPortrait({.processRunning = [&] { return portraitRuns; },
                             .targetKey = [&] { return portraitTarget; }});
    auto s = controller->session("A");
    controller->selectDisplay(std::string("A"));
    DisplayScalingSession::TestApi(*s).inventory() = inventoryOf({external("A", 1920, 1080)});
    ASSERT_TRUE(controller->mayAcceptResolutionRequest());

    // One reason to refuse a request. set(true) brings it about and set(false) must undo it
    // completely, because the rows run in turn on the same controller and session.
    struct Row {
        const char* name;
        std::function<void(bool)> set;
    };
    // The rows' functions hold this object by reference, so it has to outlive the loop that calls
    // them.
    DisplayScalingController::TestApi state(*controller);
    const Row rows[] = {
        {"capture sources reconnecting", [&](bool on) { state.reconnectingCaptureSources() = on; }},
        {"closing", [&](bool on) { state.closing() = on; }},
        {"sleeping", [&](bool on) { state.sleeping() = on; }},
        {"arranging", [&](bool on) { state.arranging() = on; }},
        {"a connection recovery", [&](bool on) { state.connectionRecoveryStarted() = on; }},
        {"the portrait mode on the display", [&](bool on) {
             portraitRuns = on;
             portraitTarget = on ? std::optional<std::string>("A") : std::nullopt;
         }},
        {"another display's change", [&](bool on) { state.transitionKey() = on ? std::optional<std::string>("B") : std::nullopt; }},
        {"a pending size", [&](bool on) {
             DisplayScalingSession::TestApi(*s).pending() =
                 on ? std::optional(std::pair{std::string("A"), ScalingPlan{1600, 900}}) : std::nullopt;
         }},
    };
    // Each reason is tested alone: with it on, the query refuses and a request has no effect; with
    // it off, the query accepts again, which also proves that nothing leaks into the next row.
    for (const Row& row : rows) {
        row.set(true);
        EXPECT_FALSE(controller->mayAcceptResolutionRequest()) << row.name;
        controller->requestSelectedWidth(1600);
        // In the pending-size row the plan was placed by hand, and that alone does not count as
        // changing. A true here could therefore only come from the request itself.
        EXPECT_FALSE(s->isChangingPlan()) << row.name << ": nothing asked for";
        row.set(false);
        EXPECT_TRUE(controller->mayAcceptResolutionRequest()) << row.name;
    }
    // A running portrait process is not enough to refuse: its target must be the selected display.
    // Here it targets B while A is selected.
    portraitRuns = true;
    portraitTarget = "B";
    EXPECT_TRUE(controller->mayAcceptResolutionRequest()) << "the portrait mode on another display";

    // Only a width is passed; the height follows the display's shape: 1600 x 1080 / 1920 = 900.
    controller->requestSelectedWidth(1600);
    ASSERT_TRUE(s->pendingPlan()) << "no worker runs: a new one will start for the size";
    EXPECT_EQ(s->pendingPlan()->second, (ScalingPlan{1600, 900}));
    EXPECT_TRUE(s->isChangingPlan());
}

// The fraction is the share of connected displays that have a pending size. With no connected
// display it is 0 rather than a division by zero.
TEST_F(ControllerFixture, PendingFractionAndPreparedPreview) {
    EXPECT_EQ(controller->pendingResolutionFraction(), 0);
    auto a = controller->session("A");
    auto b = controller->session("B");
    // Two keys are connected and only A has a pending size, so the fraction is 1 / 2 = 0.5. B's
    // session exists to show that a session without a pending size adds nothing.
    DisplayScalingController::TestApi(*controller).connectedKeys() = {"A", "B"};
    DisplayScalingSession::TestApi(*a).pending() = std::pair{std::string("A"), ScalingPlan{1600, 900}};
    EXPECT_DOUBLE_EQ(controller->pendingResolutionFraction(), 0.5);
    EXPECT_EQ(controller->pendingResolutionKeys(), (std::set<std::string>{"A"}));

    int calls = 0;
    // The hook runs only when the key changes. Setting nullopt matches the initial value, the
    // first "A" is a change and the second is not, so three calls give one run.
    controller->setChangeHooks({.onPreparePreview = [&](std::optional<std::string>) { ++calls; }});
    controller->setPreparedPreviewKey(std::nullopt);
    controller->setPreparedPreviewKey(std::string("A"));
    controller->setPreparedPreviewKey(std::string("A"));
    EXPECT_EQ(calls, 1);
}

// A saved size is owed when its entry has enabled at 1 and the display is there and not mirrored.
// The steps take these conditions away one at a time, so their order matters.
TEST_F(ControllerFixture, OwingSavedSizes) {
    auto s = controller->session("A");
    s->writeSavedSizes({{"A", {.width = 1600, .height = 900, .enabled = 1}}});
    DisplayScalingSession::TestApi(*s).inventory() = inventoryOf({external("A", 1920, 1080)});
    EXPECT_TRUE(controller->owesSavedSize(*s));
    DisplayScalingSession::TestApi(*s).inventory()->displays[0].mirrored = 1;
    EXPECT_FALSE(controller->owesSavedSize(*s));
    // Without an inventory the display cannot be found, so nothing is owed. While a refresh is
    // under way the answer is still open, and the size counts as owed until the refresh shows
    // otherwise.
    DisplayScalingSession::TestApi(*s).inventory().reset();
    EXPECT_FALSE(controller->owesSavedSize(*s));
    DisplayScalingSession::TestApi(*s).refreshing() = true;
    EXPECT_TRUE(controller->owesSavedSize(*s));
    // The refresh flag is still set, so this shows that the saved entry is checked too: one with
    // enabled at 2 and no size is not owed.
    s->writeSavedSizes({{"A", {.enabled = 2}}});
    EXPECT_FALSE(controller->owesSavedSize(*s));
}

// Three old entries cover the three outcomes: A becomes an enabled entry at 100 percent of its
// base size, B is carried over but disabled because of restoreOriginal, and C is left out because
// its width is 0.
TEST_F(ControllerFixture, MigrationOfLegacyRetroBaselines) {
    world.defaults->set("retroResolutionBaselines",
                        platform::plist::Value(platform::plist::Dictionary{
                            {"A", platform::plist::Dictionary{{"width", 1280.0}, {"height", 720.0}}},
                            {"B", platform::plist::Dictionary{{"width", 1280.0}, {"height", 720.0}, {"restoreOriginal", 1.0}}},
                            {"C", platform::plist::Dictionary{{"width", 0.0}, {"height", 720.0}}}}));
    controller->migrateRetroBaselines();
    auto sizes = world.defaults->dictionary("enhancedDisplaySizes");
    ASSERT_TRUE(sizes);
    auto a = enhancedSizeEntry((*sizes)["A"]);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a,
              (EnhancedSizeEntry{.baseWidth = 1280, .baseHeight = 720, .percent = 100, .enabled = 1, .lowResolution = 0}));
    EXPECT_EQ(enhancedSizeEntry((*sizes)["B"])->enabled, 0);
    EXPECT_FALSE(sizes->count("C"));
    // The old baselines read as empty afterwards, so a second migration finds nothing that could
    // overwrite sizes changed since.
    EXPECT_TRUE(controller->readRetroResolutionBaselines().empty());
}

// The keys go in once in each order, and both times the expected result is the reverse, so
// returning the input unchanged cannot pass.
TEST_F(ControllerFixture, SavedSizeOrderPutsSpecialDisplaysLastBelowFiveAndFirstFromFive) {
    auto sidecar = controller->session("S");
    DisplayScalingSession::TestApi(*sidecar).inventory() = inventoryOf({external("S", 1920, 1080)});
    // The vendor number is what sets S apart from P; the two displays are otherwise alike except
    // for their keys.
    DisplayScalingSession::TestApi(*sidecar).inventory()->displays[0].vendor = 4400;
    auto plain = controller->session("P");
    DisplayScalingSession::TestApi(*plain).inventory() = inventoryOf({external("P", 1920, 1080)});
    EXPECT_EQ(controller->savedSizeOrder({"S", "P"}), (std::vector<std::string>{"P", "S"}));
    // Five online displays reach the threshold, and S moves from last to first. The replaced
    // function is picked up although the controller was built before it.
    world.services.onlineVendors = [] { return std::optional<std::vector<std::uint32_t>>(std::vector<std::uint32_t>(5, 1)); };
    EXPECT_EQ(controller->savedSizeOrder({"P", "S"}), (std::vector<std::string>{"S", "P"}));
}

// A first launch: no display has a saved size, so nothing else makes a
// session; the selected display still gets one once the controller runs,
// and so does a display selected later.
TEST_F(ControllerFixture, TheSelectedDisplayHasASessionWithoutASavedSize) {
    controller->updateConnectedKeys({"A", "B"});
    controller->selectDisplay(std::string("A"));
    EXPECT_FALSE(controller->selectedSession());  // not started: nothing may run yet
    // The display was selected before the start, so start itself has to make its session. B is
    // connected but not selected and gets none until it is chosen.
    controller->start();
    ASSERT_TRUE(controller->selectedSession());
    EXPECT_EQ(controller->selectedSession()->selectedKey(), "A");
    EXPECT_FALSE(controller->sessions().count("B"));
    controller->selectDisplay(std::string("B"));
    ASSERT_TRUE(controller->selectedSession());
    EXPECT_EQ(controller->selectedSession()->selectedKey(), "B");
    // Selecting a key that is not connected is accepted, but it yields no session, and B's session
    // is not returned in its place.
    controller->selectDisplay(std::string("C"));  // not connected
    EXPECT_FALSE(controller->selectedSession());
}

// Uptime counts the night's sleep and host time does not: the settling after
// a wake is measured on the monitor's own clock, or it ended before the wake.
TEST_F(ControllerFixture, AWakeHoldsTheConflictMonitorsSettlingFromTheMomentOfWaking) {
    DisplayConflictMonitor conflicts(world.system);
    world.services.conflicts = &conflicts;
    // Eight hours of sleep move uptime far ahead of host time. A settling period measured on the
    // wrong clock would be off by that much, which the checks below would show.
    world.system.virtualClock().sleep(platform::Seconds(8 * 3600));
    controller->systemDidWake();
    // The virtual clock does not move by itself, so this reading equals the moment of waking. The
    // period lasts five seconds with its end excluded: 4.9 seconds is still settling, 5 is not.
    const platform::Uptime woke = world.system.clock().uptimeReading();
    EXPECT_TRUE(conflicts.isSettling(woke));
    EXPECT_TRUE(conflicts.isSettling(woke + platform::Seconds(4.9)));
    EXPECT_FALSE(conflicts.isSettling(woke + platform::Seconds(5)));
}

}  // namespace
}  // namespace vistrel
