/*
 * Checks the desktop services around an application: status menus, login items, opening files and
 * mail, machine facts, permissions and appearance changes. A process calls its platform services
 * while the test plays the user through admin requests, built by shellRequestFor and
 * permissionRequestFor or written directly as JSON. Results come back as replies, as callbacks
 * once the run loop has run, and as lines in the world's action log. The log keeps the order of
 * events, so the tests compare it whole.
 */
#include <gtest/gtest.h>

#include "platform/core/Json.h"
#include "platform/core/Notifications.h"
#include "platform/login/LoginItems.h"
#include "platform/permissions/Permissions.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/PermissionConcerns.h"
#include "platform/sim/ShellConcerns.h"
#include "platform/sim/World.h"
#include "platform/statusbar/StatusBar.h"
#include "platform/testing/TestSystem.h"
#include "platform/workspace/Workspace.h"
#include "platform/core/SystemFacts.h"

namespace platform::sim {
namespace {

// One tiny display is enough, as nothing here looks at pixels. Both listed permissions start
// denied, and mail is not mentioned, which leaves it off.
constexpr const char* kWorld =
    R"({"displays": [{"id": 1, "main": true, "modes": [{"width": 8, "height": 8, "pixelsWide": 8, "pixelsHigh": 8}]}],
        "permissions": {"accessibility": false, "input-monitoring": false}})";

// A status menu: Open, a disabled line, a separator, Theme ▸ (Dark ✓, Light), Quit Vistrel.
Json sampleMenu() {
    // Fills in every field with a default, so the special entries below only override what
    // differs.
    auto item = [](const char* title, bool enabled = true, bool checked = false) {
        return Json{{"title", title}, {"enabled", enabled}, {"checked", checked}, {"hidden", false}, {"separator", false}};
    };
    Json theme = item("Theme");
    theme["items"] = Json::array({item("Dark", true, true), item("Light")});
    Json separator = item("");
    separator["separator"] = true;
    separator["enabled"] = false;
    Json quit = item("Quit Vistrel");
    quit["key"] = "q";
    // Positions count from 0 and include the separator: Open 0, Emergency stop 1, separator 2,
    // Theme 3, Quit Vistrel 4. Reordering the entries changes the paths that the click test
    // expects.
    return Json{{"title", "Vistrel"},
                {"items", Json::array({item("Open"), item("Emergency stop", false), separator, theme, quit})}};
}

// One process, "Vistrel", connected to a small world.
class ShellConcern : public ::testing::Test {
protected:
    testing::TestSystem system;
    World world{kWorld};
    // Members are initialised in the order they are declared, so the system and the world must
    // stay above this line.
    std::shared_ptr<InProcessClient> app = world.connect(system, "Vistrel");
    void SetUp() override { app->install(system); }
};

// Follows a status item from its creation, through the admin listing and clicks, to its removal
// when the owner closes.
TEST_F(ShellConcern, StatusItemsAreListedAndAMenuClickReachesTheOwnerUntilItQuits) {
    auto& bar = system.get<StatusBar>();
    std::vector<std::vector<std::size_t>> chosen;
    StatusBar::ItemID id = bar.addItem(32, [&](const std::vector<std::size_t>& path) { chosen.push_back(path); });
    ASSERT_NE(id, 0u);
    Json menu = sampleMenu();
    StatusItemContent content;
    content.length = 32;
    content.toolTip = "Vistrel";
    content.imagePNG = "png";
    // The content holds only a pointer, so the menu must still exist when update is called.
    content.menu = &menu;
    bar.update(id, content);

    Json listing = world.admin(*shellRequestFor("menu", {}))["result"]["items"];
    ASSERT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing[0]["owner"], "Vistrel");
    EXPECT_EQ(listing[0]["toolTip"], "Vistrel");
    EXPECT_EQ(listing[0]["imagePNG"], "cG5n");  // base64 of the bytes
    // Two columns are kept for the tick, and a submenu level indents by four more. So "Open" has
    // two spaces before it, "Light" has six, and the tick of "Dark" stands after four.
    EXPECT_EQ(menuText(listing[0]["menu"]),
              "  Open\n  Emergency stop  (disabled)\n---\n  Theme\n    ✓ Dark\n      Light\n  Quit Vistrel  ⌘q\n");

    // Exact titles first, then a unique prefix; "/" separates submenus.
    EXPECT_EQ(world.admin(*shellRequestFor("menu", {"click", "Quit"}))["result"]["chosen"], Json::array({"Quit Vistrel"}));
    // A click is answered with the full titles it resolved to, before the owner has run its
    // handler.
    EXPECT_EQ(world.admin(*shellRequestFor("menu", {"click", "Theme/Light"}))["result"]["chosen"],
              Json::array({"Theme", "Light"}));
    struct Refused {
        std::vector<std::string> words;
        const char* because;
    };
    // These lines are well formed, so parsing succeeds and the refusal comes back from the world
    // as a failure reply. The three cases are a disabled item, a title that matches nothing, and a
    // path leading below an item without a submenu.
    for (const Refused& r : {Refused{{"click", "Emergency"}, "is disabled"}, Refused{{"click", "Nothing"}, "no menu item"},
                             Refused{{"click", "Open/Deeper"}, "has no submenu"}}) {
        Json reply = world.admin(*shellRequestFor("menu", r.words));
        // Stops the test here, because the next line reads the message out of the failure.
        ASSERT_TRUE(reply.contains("failure")) << r.words[1];
        EXPECT_NE(reply["failure"]["message"].get<std::string>().find(r.because), std::string::npos) << reply.dump();
    }
    system.runUntilIdle();
    // The owner receives positions, not titles: {4} is Quit Vistrel, and {3, 1} is Theme and then
    // Light. The three refused clicks never reach it.
    EXPECT_EQ(chosen, (std::vector<std::vector<std::size_t>>{{4}, {3, 1}}));

    app->close();
    EXPECT_TRUE(world.admin(*shellRequestFor("menu", {}))["result"]["items"].empty());
    // Neither the refused clicks nor the removal of the item on closing leaves a line.
    EXPECT_EQ(world.actionLog(), (std::vector<std::string>{"status-item add by=Vistrel", "menu-click \"Quit Vistrel\" owner=Vistrel",
                                                           "menu-click \"Theme > Light\" owner=Vistrel"}));
    // An unknown action word is caught while parsing, before there is a request to send.
    EXPECT_THROW(shellRequestFor("menu", {"press", "Quit"}), std::invalid_argument);
}

TEST_F(ShellConcern, LoginItemsAreUnknownWithoutABundleAndChangeAsInSystemSettings) {
    auto& logins = system.get<LoginItems>();
    // A test executable has no bundle identifier: the system does not know it.
    EXPECT_EQ(logins.mainAppStatus(), LoginItemStatus::notFound);
    // Registering needs the same identity as the status query, so it is refused as well.
    EXPECT_FALSE(logins.registerMainApp());

    world.admin(*shellRequestFor("login-items", {"set", "com.example.app", "approval"}));
    // The result is an object keyed by bundle identifier, and the word "approval" is reported as
    // the status requiresApproval.
    EXPECT_EQ(world.admin(*shellRequestFor("login-items", {}))["result"]["com.example.app"]["status"], "requiresApproval");
    world.admin(*shellRequestFor("login-items", {"set", "com.example.app", "off"}));
    // Switching an item off removes its entry altogether, so the listing is empty rather than
    // showing an "off" status.
    EXPECT_TRUE(world.admin(*shellRequestFor("login-items", {}))["result"].empty());
    EXPECT_THROW(shellRequestFor("login-items", {"set", "com.example.app", "maybe"}), std::invalid_argument);
}

TEST_F(ShellConcern, WorkspaceOpeningsAreLoggedAndAMissingApplicationFails) {
    auto& workspace = system.get<Workspace>();
    EXPECT_TRUE(workspace.openURL(kAccessibilityPrivacySettingsURL));
    std::optional<Status> opened;
    // The path lies in the test's own root, where no such application has been created, so the
    // opening is bound to fail.
    workspace.openApplication(system.root() + "/Missing.app", {"--reload-displays"}, [&](Status s) { opened = s; });
    EXPECT_FALSE(opened);  // reported on the run loop
    system.runUntilIdle();
    ASSERT_TRUE(opened);
    // The optional says whether the callback has run, and the Status inside it says whether the
    // opening worked. Here it ran and reports failure.
    EXPECT_FALSE(*opened);
    // The log records the request with its arguments, even though the application could not be
    // opened.
    EXPECT_EQ(world.actionLog(),
              (std::vector<std::string>{std::string("open-url ") + kAccessibilityPrivacySettingsURL + " by=Vistrel",
                                        "open-application " + system.root() + "/Missing.app --reload-displays by=Vistrel"}));
}

// The same draft is tried with mail off and then on, so the switch alone makes the difference.
TEST_F(ShellConcern, RevealAndComposeMailFollowTheMailSwitch) {
    auto& workspace = system.get<Workspace>();
    std::string file = system.root() + "/report.json";
    MailDraft draft{{"beta@example.invalid"}, "Subject", "Text", {file}};
    EXPECT_FALSE(workspace.canComposeMail(draft));  // no mail account in this world
    EXPECT_FALSE(workspace.composeMail(draft));
    EXPECT_FALSE(workspace.revealFile(file));  // nothing there yet
    world.admin(*shellRequestFor("mail", {"on"}));
    EXPECT_TRUE(workspace.canComposeMail(draft));
    EXPECT_TRUE(workspace.composeMail(draft));
    // The failed reveal is logged, but the composition refused while mail was off is not. So the
    // reveal comes first, and compose-mail appears once, after the switch.
    EXPECT_EQ(world.actionLog(), (std::vector<std::string>{"reveal " + file + " by=Vistrel", "mail on",
                                                           "compose-mail to=beta@example.invalid subject=Subject "
                                                           "attachments=1 by=Vistrel"}));
    EXPECT_THROW(shellRequestFor("mail", {"maybe"}), std::invalid_argument);
}

TEST(SystemFactsConcern, TheScenarioNamesTheMachine) {
    testing::TestSystem system;
    // The version text contains a closing bracket followed by a quote, which would end a plain R"(
    // literal early, hence the json delimiter.
    World world{R"json({"displays": [{"id": 1, "main": true, "modes": [{"width": 8, "height": 8, "pixelsWide": 8,
                    "pixelsHigh": 8}]}], "system": {"version": "Version 15.3 (Build 24D60)", "model": "Mac14,2",
                    "arm64": true, "translated": true}, "mail": true})json"};
    auto app = world.connect(system, "Vistrel");
    app->install(system);
    auto& facts = system.get<SystemFacts>();
    EXPECT_EQ(facts.operatingSystemVersionString(), "Version 15.3 (Build 24D60)");
    // The numbers are taken from the version text, so "15.3" must give major 15 and minor 3.
    EXPECT_EQ(facts.operatingSystemVersion().major, 15);
    EXPECT_EQ(facts.operatingSystemVersion().minor, 3);
    EXPECT_EQ(facts.controlText("hw.model"), "Mac14,2");
    EXPECT_EQ(facts.controlValue("hw.optional.arm64"), 1);
    // Booleans in the scenario are read back as the integer 1. A name the world does not know
    // gives no value at all, which callers can tell from 0.
    EXPECT_EQ(facts.controlValue("sysctl.proc_translated"), 1);
    EXPECT_EQ(facts.controlValue("hw.other"), std::nullopt);
    EXPECT_EQ(world.admin(*shellRequestFor("system", {}))["result"]["model"], "Mac14,2");
    // Here the scenario itself turns mail on, so no admin request is needed, and even an empty
    // draft passes.
    EXPECT_TRUE(system.get<Workspace>().canComposeMail({}));
}

TEST_F(ShellConcern, AccessibilityAndInputMonitoringPromptOncePerProcess) {
    auto& permissions = system.get<Permissions>();
    // Screen capture is not listed in the scenario, and a permission left out counts as granted.
    EXPECT_TRUE(permissions.preflightScreenCaptureAccess());
    EXPECT_FALSE(permissions.isProcessTrusted());
    // Passing true asks for the prompt. Both calls answer false, but the log below holds a single
    // accessibility prompt, so the second did not ask again.
    EXPECT_FALSE(permissions.isProcessTrustedWithOptions(true));
    EXPECT_FALSE(permissions.isProcessTrustedWithOptions(true));
    EXPECT_FALSE(permissions.requestListenEventAccess());
    world.admin(*permissionRequestFor("permission", {"grant", "accessibility"}));
    // A grant takes effect in the running process without reconnecting, and it leaves input
    // monitoring denied.
    EXPECT_TRUE(permissions.isProcessTrusted());
    EXPECT_FALSE(permissions.preflightListenEventAccess());
    EXPECT_EQ(world.actionLog(), (std::vector<std::string>{"permission-prompt accessibility by=Vistrel",
                                                           "permission-prompt input-monitoring by=Vistrel",
                                                           "permission grant accessibility"}));
}

TEST_F(ShellConcern, AppearanceBroadcastsReachThisProcessAsSystemNotifications) {
    int themes = 0, motion = 0;
    auto a = system.notificationCenter().addObserver("AppleInterfaceThemeChangedNotification",
                                                                [&](const Notification&) { ++themes; });
    auto b = system.notificationCenter().addObserver("NSWorkspaceAccessibilityDisplayOptionsDidChangeNotification",
                                                     [&](const Notification&) { ++motion; });
    // Each request names just the setting it changes: the dark setting raises the theme
    // notification, and reduced motion raises the display options one.
    world.admin({{"op", "admin.appearance"}, {"dark", true}});
    world.admin({{"op", "admin.appearance"}, {"reduceMotion", true}});
    world.admin({{"op", "admin.appearance"}, {"dark", true}});  // no change, no notice
    // Notifications arrive through the run loop, so both counters are read only after it is idle.
    system.runUntilIdle();
    EXPECT_EQ(themes, 1);
    EXPECT_EQ(motion, 1);
}

}  // namespace
}  // namespace platform::sim
