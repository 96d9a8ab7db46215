/*
 * Puts permission and appearance changes into simulated worlds and checks what connected clients
 * read and are told. Command words become admin requests through permissionRequestFor() and
 * appearanceRequestFor(), World::admin() applies them, and the Permissions and SystemAppearance
 * services show the effect. Where two clients take part, each has its own TestSystem, so one can
 * write while the other shows what reaches it. The world's action log gives the order of the
 * changes.
 */
#include <gtest/gtest.h>

#include "platform/appearance/SystemAppearance.h"
#include "platform/permissions/Permissions.h"
#include "platform/sim/AppearanceWorld.h"
#include "platform/sim/ClientCore.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/PermissionConcerns.h"
#include "platform/sim/World.h"
#include "platform/testing/TestSystem.h"

namespace platform::sim {
namespace {

// Three refused calls, one preflight and two requests, leave a single prompt line in the log. The
// grant takes effect for the client that is already connected.
TEST(PermissionConcern, ARefusedPermissionPromptsOncePerProcessUntilGranted) {
    testing::TestSystem system;
    World world(R"({"displays": [{"id": 1, "main": true, "modes": [{"width": 8, "height": 8, "pixelsWide": 8, "pixelsHigh": 8}]}],
                    "permissions": {"screen-recording": false}})");
    auto app = world.connect(system, "Vistrel");
    app->install(system);
    auto& permissions = system.get<Permissions>();
    EXPECT_FALSE(permissions.preflightScreenCaptureAccess());
    EXPECT_FALSE(permissions.requestScreenCaptureAccess());
    EXPECT_FALSE(permissions.requestScreenCaptureAccess());
    world.admin(*permissionRequestFor("permission", {"grant", "screen-recording"}));
    EXPECT_TRUE(permissions.preflightScreenCaptureAccess());
    EXPECT_TRUE(permissions.requestScreenCaptureAccess());
    EXPECT_TRUE(world.admin({{"op", "admin.permission-set"}, {"name", "camera"}, {"granted", true}}).contains("failure"));
    EXPECT_EQ(world.actionLog(), (std::vector<std::string>{"permission-prompt screen-recording by=Vistrel",
                                                           "permission grant screen-recording"}));
    // Words the parser doesn't know throw before any request exists, while the unknown permission
    // "camera" above gets as far as the world and comes back as a failure. Neither leaves a line
    // in the log.
    EXPECT_THROW(permissionRequestFor("permission", {"allow", "screen-recording"}), std::invalid_argument);
}

// Clients keep the state they were last sent, so a silent write by another
// process (no theme notification) must still reach every copy.
TEST(AppearanceConcern, EveryClientsCopyFollowsSilentWritesOfOthers) {
    testing::TestSystem system;
    World world(R"({"displays": [{"id": 1, "main": true, "modes": [{"width": 8, "height": 8, "pixelsWide": 8, "pixelsHigh": 8}]}]})");
    auto app = world.connect(system, "Vistrel");
    app->install(system);
    testing::TestSystem otherSystem;
    auto other = world.connect(otherSystem, "Other");
    other->install(otherSystem);
    auto& mine = system.get<SystemAppearance>();
    auto& theirs = otherSystem.get<SystemAppearance>();
    EXPECT_EQ(mine.darkAppearance(), false);
    EXPECT_EQ(theirs.darkAppearance(), false);
    // The second argument turns the notification off, which the log of the next test writes as
    // notify=off.
    EXPECT_TRUE(theirs.setDarkAppearance(true, false));
    // The test runs neither loop between the write and this read, so the copy must already be up
    // to date.
    EXPECT_EQ(mine.darkAppearance(), true);
    EXPECT_EQ(theirs.darkAppearance(), true);
    world.admin(*appearanceRequestFor("appearance", {"set", "--reduce-motion", "on"}));
    EXPECT_TRUE(mine.reduceMotion());
    world.admin(*appearanceRequestFor("appearance", {"probe", "SLSGetAppearanceThemeLegacy", "off"}));
    // With its getter gone the value reads as none; the copy of the last known value, true, must
    // not be handed out instead.
    EXPECT_EQ(mine.darkAppearance(), std::nullopt);
}

TEST(AppearanceConcern, ReadsAndWritesTheSharedAppearance) {
    testing::TestSystem system;
    World world(R"({"displays": [{"id": 1, "main": true, "modes": [{"width": 8, "height": 8, "pixelsWide": 8, "pixelsHigh": 8}]}],
                    "appearance": {"automatic": true, "reduceMotion": true}})");
    auto app = world.connect(system, "Vistrel");
    app->install(system);
    testing::TestSystem otherSystem;
    auto other = world.connect(otherSystem, "Other");
    other->install(otherSystem);
    auto& appearance = system.get<SystemAppearance>();
    EXPECT_EQ(appearance.darkAppearance(), false);
    EXPECT_EQ(appearance.switchesAutomatically(), true);
    EXPECT_TRUE(appearance.reduceMotion());

    int changes = 0;
    // Counts the events that reach the other client, whose own loop has to run before the count is
    // read.
    other->core()->setEventHandler("appearance.changed", [&](const Json&) { ++changes; });
    EXPECT_TRUE(appearance.setDarkAppearance(true, true));
    EXPECT_TRUE(appearance.setSwitchesAutomatically(false));
    otherSystem.runUntilIdle();
    // Two writes, one event. The other client still sees both new values below, so its copy
    // doesn't depend on the count.
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(otherSystem.get<SystemAppearance>().darkAppearance(), true);
    EXPECT_EQ(otherSystem.get<SystemAppearance>().switchesAutomatically(), false);

    // Both settings change in one request and cause one more event, from 1 to 2. The reply holds
    // the whole state: automatic=0 comes from the earlier write, not from this request.
    Json state = world.admin(*appearanceRequestFor("appearance", {"set", "--dark", "off", "--reduce-motion", "off"}))["result"];
    EXPECT_EQ(appearanceText("appearance", {}, state), "dark=0 automatic=0 reduce-motion=0");
    otherSystem.runUntilIdle();
    EXPECT_EQ(changes, 2);

    // A removed framework function reads as none and fails its write; failing writes fail.
    world.admin(*appearanceRequestFor("appearance", {"probe", "SLSGetAppearanceThemeLegacy", "off"}));
    world.admin(*appearanceRequestFor("appearance", {"probe", "SLSSetAppearanceThemeSwitchesAutomatically", "off"}));
    EXPECT_EQ(appearance.darkAppearance(), std::nullopt);
    // Each probe takes away one function. Without the setter, automatic switching can still be
    // read but not written; without the getter, the dark setting can still be written, as the next
    // lines show.
    EXPECT_EQ(appearance.switchesAutomatically(), false);
    EXPECT_FALSE(appearance.setSwitchesAutomatically(true));
    EXPECT_TRUE(appearance.setDarkAppearance(false, false));
    world.admin(*appearanceRequestFor("appearance", {"write", "fail"}));
    EXPECT_FALSE(appearance.setDarkAppearance(true, true));
    // Failed writes leave no line: both the refused automatic=on and the last dark write, made
    // after writes were set to fail, are absent.
    EXPECT_EQ(world.actionLog(), (std::vector<std::string>{"set-appearance dark=on notify=on by=Vistrel",
                                                           "set-appearance automatic=off by=Vistrel",
                                                           "appearance dark=off reduceMotion=off",
                                                           "appearance probe SLSGetAppearanceThemeLegacy=off",
                                                           "appearance probe SLSSetAppearanceThemeSwitchesAutomatically=off",
                                                           "set-appearance dark=off notify=off by=Vistrel",
                                                           "appearance writes=fail"}));
    // Each list breaks another rule: an unknown verb, an option without its value, a probe without
    // on or off, and a write mode that doesn't exist.
    for (const std::vector<std::string>& bad :
         std::vector<std::vector<std::string>>{{"dark", "on"}, {"set", "--dark"}, {"probe", "x"}, {"write", "maybe"}})
        EXPECT_THROW(appearanceRequestFor("appearance", bad), std::invalid_argument);
    // The words are well formed, so the parser accepts them; it is the world that refuses the
    // unknown function name.
    EXPECT_TRUE(world.admin(*appearanceRequestFor("appearance", {"probe", "SLSNothing", "off"})).contains("failure"));
}

}  // namespace
}  // namespace platform::sim
