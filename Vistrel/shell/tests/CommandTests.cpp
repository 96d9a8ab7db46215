// The menus' state, the menu commands, the diagnostic channel and termination.
#include "Vistrel/shell/tests/ShellFixture.h"

#include "Vistrel/capture/OverlayController.h"

#include <cmath>
#include <limits>

#include <QImage>
#include <QPainter>

#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/TerminalAppearanceOverride.h"
#include "platform/core/Defaults.h"
#include "platform/testing/Artifacts.h"
#include "platform/core/Json.h"
#include "platform/login/LoginItems.h"
#include "platform/ui/Menu.h"
#include "platform/ui/StatusItem.h"
#include "platform/workspace/Workspace.h"

using namespace std::chrono_literals;

namespace vistrel::testing {
namespace {

using platform::plist::Value;

// The checked CPU item's title.
std::vector<std::string> checkedCPUItems(const StatusMenus::TestApi& menus) {
    // A vector, not one title, so that a comparison with a one-element list fails both when no
    // item is checked and when two are.
    std::vector<std::string> out;
    for (const auto& [mode, item] : menus.cpuModeItems())
        if (item->stateOn) out.push_back(item->title);
    return out;
}

// Each case writes the defaults directly and then refreshes, so the check mark has to come from
// the stored text and not from a mode the delegate remembers.
TEST_F(ShellTest, TheCPUItemsFollowTheStoredMode) {
    launchReady();
    struct Case {
        std::optional<std::string> stored;
        const char* checked;
    };
    // The last entry differs from "veryLowCPU" only in its first letter and still gives the
    // default: the stored text is matched by exact case, and text that matches no mode counts as
    // Normal.
    const Case cases[] = {{std::nullopt, "Normal CPU (default)"},
                          {"medium", "Medium (60Hz refresh rate cap)"},
                          {"lowerCPU", "Lower CPU (filters disabled)"},
                          {"veryLowCPU", "Very Low CPU (filters & non-native resolutions disabled)"},
                          {"VeryLowCPU", "Normal CPU (default)"}};
    for (const Case& c : cases) {
        // The nullopt case removes the key instead of storing an empty text, so it covers defaults
        // that have never held a mode.
        if (c.stored) appDefaults().set("captureCPUMode", Value(*c.stored));
        else appDefaults().remove("captureCPUMode");
        delegate->refreshMenuState();
        EXPECT_EQ(checkedCPUItems(menus()), std::vector<std::string>{c.checked}) << c.stored.value_or("none");
    }
    // Choosing an item stores its mode; an item of no mode changes nothing.
    platform::ui::MenuItem stranger;
    stranger.representedObject = "fast";
    delegate->selectCPUMode(stranger);
    delegate->selectCPUMode(*menus().cpuModeItems().at(CaptureCPUMode::medium));
    // No refreshMenuState() follows here, unlike in the loop. Choosing the item, together with the
    // work it queues, must by itself set the mode and move the check mark.
    system.runUntilIdle();
    EXPECT_EQ(cpu->mode(), CaptureCPUMode::medium);
    EXPECT_EQ(checkedCPUItems(menus()), std::vector<std::string>{"Medium (60Hz refresh rate cap)"});
}

TEST_F(ShellTest, TheMenusShowTheFilterSwitchLoginAndAccessibility) {
    launchReady();
    platform::ui::Menu* status = menus().statusItem()->menu();
    ASSERT_TRUE(status);
    EXPECT_TRUE(menus().enabledItem()->stateOn);
    EXPECT_TRUE(status->itemWithTitle("Enable Accessibility…")->hidden);  // trusted in this world
    // The permission changes in the world, not in the delegate; the item appears only after the
    // refresh below has read it again.
    world->admin({{"op", "admin.permission-set"}, {"name", "accessibility"}, {"granted", false}});
    delegate->refreshMenuState();
    EXPECT_FALSE(status->itemWithTitle("Enable Accessibility…")->hidden);
    // With accessibility withdrawn, this request ends in opening the system's privacy settings.
    // The last entry of the action log shows it, with the app named as the caller.
    delegate->allowWindowRestoration();
    EXPECT_EQ(world->actionLog().back(),
              std::string("open-url ") + platform::kAccessibilityPrivacySettingsURL + " by=Vistrel");

    // Switching the filters off and on again (the monitor is ready). The
    // settings are not applied before the permission flow has completed; the
    // menu shows the choice when it opens.
    delegate->toggleEnabled();
    delegate->menuWillOpen(*status);
    EXPECT_FALSE(api().overlays().isEnabled);
    EXPECT_FALSE(menus().enabledItem()->stateOn);
    // value_or(true) turns an absent key into a failure, so this passes only if false was really
    // written to the defaults.
    EXPECT_FALSE(appDefaults().boolean("colourFiltersEnabled").value_or(true));
    EXPECT_EQ(menus().statusItem()->button.toolTip, "Vistrel — Colours Off");
    delegate->toggleEnabled();
    delegate->menuWillOpen(*status);
    EXPECT_TRUE(api().overlays().isEnabled);
    // The off state was read from enabledItem() and the on state is read from appEnabledItem(), so
    // both items have to follow the same switch.
    EXPECT_TRUE(menus().appEnabledItem()->stateOn);
    // Comparing the whole list also proves that each toggle is logged once and that opening the
    // menu logs no change of its own.
    EXPECT_EQ(logLines("user changed colour filter"),
              (std::vector<std::string>{"user changed colour filter enabled=false", "user changed colour filter enabled=true"}));

    // A test executable has no login record to make: the failure is shown.
    delegate->toggleStartAtLogin();
    // A count of exactly one also shows that switching the filters with a ready monitor raised no
    // alert. The login item below stays unchecked, as it shows the real state and not the wish.
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_FALSE(menus().loginItem()->stateOn);

    // The main menu has the local build's items.
    platform::ui::Menu* main = platform::ui::Application::shared().mainMenu();
    ASSERT_TRUE(main);
    // The application's own menu is the submenu of the first main menu item, so the order of the
    // main menu's items matters here.
    platform::ui::Menu* appMenu = main->items[0]->submenu.get();
    EXPECT_TRUE(appMenu->itemWithTitle("Install Waiting Build…"));
    ASSERT_TRUE(menus().overviewPauseItem());
    delegate->toggleOverviewPause();
    EXPECT_TRUE(menus().overviewPauseItem()->stateOn);
    // The optional is compared with true directly, so an absent key fails as well as a stored
    // false.
    EXPECT_EQ(appDefaults().boolean("pausesFiltersForDockAndMissionControl"), true);
}

// Uses launch() and answers the monitor's start with false, where the other tests start from
// launchReady(). Filters begin switched on, so it takes two toggles to reach the request to enable
// them that must be turned into a safety pause.
TEST_F(ShellTest, EnablingFiltersWithoutAReadyMonitorPausesThemInstead) {
    launch();
    recovery->answer(false);
    system.runUntilIdle();
    // The failed start may already have raised an alert. Clearing the list makes the count below
    // cover only what the toggles show.
    alerts.clear();
    api().safetyPauseShown() = false;  // a second message may show once more in this run
    delegate->toggleEnabled();           // off
    delegate->toggleEnabled();           // on, but the monitor is not ready
    EXPECT_TRUE(activation().safetyPaused);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0].find("Please reopen Vistrel to restart its recovery monitor."), std::string::npos);
}

TEST_F(ShellTest, DiagnosticCommandsChangeOnlyWhatTheySayAndRefuseWhatIsNotANumber) {
    launchReady();
    // A refused value has `start` as its expected result, meaning that the index is left as it
    // was.
    struct Case {
        const char* name;
        std::optional<Value> value;
        double expected;
    };
    // No accepted case ends at 3 (they give 8, -8, 5 and 2), so a result of 3 can only mean that
    // the command was refused.
    const double start = 3;
    const Case cases[] = {
        {"integer above the range", Value(std::int64_t(12)), 8},
        {"text below the range", Value(std::string("-20")), -8},
        {"text with a sign", Value(std::string("+5")), 5},
        {"real, truncated", Value(2.9), 2},
        {"huge real, clamped before conversion", Value(1e300), 8},
        {"huge text", Value(std::string("-99999999999999999999999")), -8},
        {"not a number", Value(std::numeric_limits<double>::quiet_NaN()), start},
        {"infinite", Value(std::numeric_limits<double>::infinity()), start},
        {"words", Value(std::string("abc")), start},
        {"missing", std::nullopt, start},
    };
    for (const Case& c : cases) {
        // Set again for each case, so that a refused command is measured against 3 and not against
        // the result of the case before.
        api().settings().adjustment.saturationIndex = start;
        platform::plist::Dictionary info{{"command", Value(std::string("setSaturationIndex"))}};
        // Without a value the key is left out of the dictionary altogether, which is what the
        // "missing" case tests.
        if (c.value) info["value"] = *c.value;
        delegate->handleDiagnosticCommand(platform::Notification{"GlowmereDiagnosticCommand", {}, info});
        EXPECT_EQ(api().settings().adjustment.saturationIndex, c.expected) << c.name;
    }
    const std::string key = *api().settings().selectedDisplayKey;
    // The loop's resets to 3 touch only the current adjustment, not the per-display store. The
    // last accepted command was the huge negative text, clamped to -8, and the refused ones after
    // it stored nothing, so -8 is still there.
    EXPECT_EQ(api().settings().adjustmentsByDisplayKey.at(key).saturationIndex, -8);  // stored per display

    // Two fields of the same adjustment are changed, so that resetCurve can be seen to restore the
    // points and leave gammaContrast at 0.4.
    api().settings().adjustment.curvePoints = {0.1f, 0.9f};
    api().settings().adjustment.gammaContrast = 0.4f;
    delegate->handleDiagnosticCommand({"GlowmereDiagnosticCommand", {}, {{"command", Value(std::string("resetCurve"))}}});
    EXPECT_EQ(api().settings().adjustment.curvePoints, DisplayAdjustment().curvePoints);
    EXPECT_EQ(api().settings().adjustment.gammaContrast, 0.4f);
    delegate->handleDiagnosticCommand({"GlowmereDiagnosticCommand", {},
                                       {{"command", Value(std::string("setBackdropMode"))}, {"value", Value(std::string("blur"))}}});
    EXPECT_EQ(api().settings().backdropMode, "blur");
    // The mode reaches the settings in memory but not the defaults, so this diagnostic choice is
    // not kept for a later launch.
    EXPECT_FALSE(appDefaults().contains("backdropMode"));
    // Command names are matched by exact case: this spelling logs nothing, while the one below
    // writes a single status line.
    delegate->handleDiagnosticCommand({"GlowmereDiagnosticCommand", {}, {{"command", Value(std::string("LOGCAPTURESTATUS"))}}});
    EXPECT_TRUE(logLines("capture status diagnostics").empty());
    delegate->handleDiagnosticCommand({"GlowmereDiagnosticCommand", {}, {{"command", Value(std::string("logCaptureStatus"))}}});
    auto status = logLines("capture status diagnostics ");
    ASSERT_EQ(status.size(), 1u);
    // Everything after the fixed prefix must be one JSON document, so text added to the end of
    // that log line would break the parse.
    auto json = platform::json::parse(status[0].substr(std::string("capture status diagnostics ").size()));
    ASSERT_TRUE(json);
    EXPECT_EQ((*json)["automaticRouteRepair"]["minimumRestartInterval"], 900);
    EXPECT_EQ((*json)["automaticRouteRepair"]["lastRestartTopology"], "");
    EXPECT_EQ((*json)["startupAccess"]["pid"], kOwnPid);
}

// The handler is called directly, so the refusal has to be in the handler itself; not subscribing
// to the notification would not be enough. The same command with a value in range takes effect in
// the test above, where only the build differs in kind.
TEST_F(ShellTest, AnInstalledBuildIgnoresTheDiagnosticChannel) {
    auto s = services();
    s.localBuild = false;
    delegate = std::make_unique<AppDelegate>(system, s);
    api().settings().adjustment.saturationIndex = 1;
    delegate->handleDiagnosticCommand({"GlowmereDiagnosticCommand", {},
                                       {{"command", Value(std::string("setSaturationIndex"))}, {"value", Value(std::int64_t(5))}}});
    EXPECT_EQ(api().settings().adjustment.saturationIndex, 1);
}

TEST_F(ShellTest, TerminationRunsItsStepsInOrderOnceAndEndsWithTheFinalLease) {
    launchReady();
    platform::ui::Application& app = platform::ui::Application::shared();
    app.terminate();
    app.terminate();  // a second quit during the shutdown changes nothing
    // terminate() returns while the reply is still pending. The loop may stop only after the
    // queued shutdown steps have run, which runUntilIdle() does below.
    EXPECT_TRUE(app.awaitsTerminationReply());
    EXPECT_FALSE(system.loop().stopRequested());
    system.runUntilIdle();
    EXPECT_TRUE(system.loop().stopRequested());
    std::vector<std::string> order;
    // The filter also lets through the "test: final lease marked as shutdown" line, because it
    // contains the word. That places the lease among the app's own steps.
    for (const std::string& line : logLines())
        if (line.find("shutdown") != std::string::npos) order.push_back(line);
    EXPECT_EQ(order, (std::vector<std::string>{"shutdown: waiting for folder-colour restoration",
                                               "shutdown: folder-colour restoration finished; closing display connections",
                                               "test: final lease marked as shutdown",
                                               "shutdown: final lease written; terminating"}));
    // One "stop" for two terminate() calls: the second quit does not start the sequence again.
    EXPECT_EQ(recovery->calls, (std::vector<std::string>{"start", "stop"}));
    EXPECT_EQ(api().gammaMonitor(), nullptr);
    EXPECT_TRUE(AppDelegate::TestApi{*delegate}.termination().requested());
}

TEST_F(ShellTest, ThePicturesFromBeforeTheUnifiedWallpaperComeBackLastOfTheDisplayRestore) {
    auto s = services();
    // The hook logs before it calls completion, so the expected order shows that the shutdown
    // reports the restoration as finished only after this callback has run.
    s.wallpaper.stop = [](std::function<void()> completion) {
        appLog("test: folder colour restored");
        completion();
    };
    s.wallpaper.restoreOriginals = [] { appLog("test: pictures from before the unified wallpaper restored"); };
    // Built by hand instead of through launchReady(), because the two wallpaper hooks must be in
    // the services before the delegate takes them.
    delegate = std::make_unique<AppDelegate>(system, std::move(s));
    // Makes terminate() below reach this delegate, which has replaced the one the fixture held.
    platform::ui::Application::shared().setDelegate(delegate.get());
    delegate->applicationDidFinishLaunching();
    recovery->answer(true);
    system.runUntilIdle();
    platform::ui::Application::shared().terminate();
    system.runUntilIdle();
    ASSERT_TRUE(system.loop().stopRequested());
    std::vector<std::string> order;
    // find() == 0 accepts only lines that start with "test: ", which adds the two wallpaper hooks
    // to the shutdown lines.
    for (const std::string& line : logLines())
        if (line.find("shutdown") != std::string::npos || line.find("test: ") == 0) order.push_back(line);
    // The old pictures return after the display connections begin to close and before the final
    // lease is marked, so a lease marked as shutdown means that this step has already run.
    EXPECT_EQ(order, (std::vector<std::string>{"shutdown: waiting for folder-colour restoration",
                                               "test: folder colour restored",
                                               "shutdown: folder-colour restoration finished; closing display connections",
                                               "test: pictures from before the unified wallpaper restored",
                                               "test: final lease marked as shutdown",
                                               "shutdown: final lease written; terminating"}));
}

TEST_F(ShellTest, ARelaunchThatCannotOpenKeepsThisInstanceAndSaysSo) {
    launchReady();
    delegate->relaunch(system.root() + "/Missing.app", {"--reload-displays"});
    // The flag is set as soon as the relaunch is asked for, and is cleared only when the failure
    // to open arrives through the loop.
    EXPECT_TRUE(api().replacementLaunching());
    system.runUntilIdle();
    EXPECT_FALSE(api().replacementLaunching());
    EXPECT_FALSE(system.loop().stopRequested());
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], "Vistrel could not restart|Quit Vistrel and open it again from Applications. Your settings have been kept.");
    // The caller passed only --reload-displays; relaunch() itself puts --restarting-from and this
    // instance's process number in front of it.
    EXPECT_NE(std::find(world->actionLog().begin(), world->actionLog().end(),
                        "open-application " + system.root() + "/Missing.app --restarting-from 4242 --reload-displays by=Vistrel"),
              world->actionLog().end());
}

TEST_F(ShellTest, TheStatusItemTheWindowServerShowsSaysColoursAreBackWithinASecond) {
    launchReady();
    // Reads the tool tip from the window server's side, not from the app's own StatusItem. The
    // loop runs first so that pending updates arrive, and the fallback texts keep an absent item
    // apart from an absent tool tip.
    auto shownHelp = [&] {
        system.runUntilIdle();
        const platform::json::Json items = world->admin({{"op", "admin.menu"}})["result"]["items"];
        return items.size() == 1 ? items[0].value("toolTip", std::string("<none>")) : std::string("<no item>");
    };
    auto choose = [&](const char* title) {
        world->admin({{"op", "admin.menu-click"}, {"path", platform::json::Json::array({title})}});
    };
    system.advance(1s);
    EXPECT_EQ(shownHelp(), "Vistrel");
    choose("Colours");
    EXPECT_EQ(shownHelp(), "Vistrel — Colours Off");
    // Three seconds cover several monitor ticks, so a tick that wrongly put back the plain help
    // would be caught.
    system.advance(3s);
    EXPECT_EQ(shownHelp(), "Vistrel — Colours Off");  // the monitor leaves a switched-off help alone
    choose("Colours");
    system.advance(1s);  // the next monitor tick
    EXPECT_EQ(shownHelp(), "Vistrel");
    // Off and on again between two ticks.
    choose("Colours");
    choose("Colours");
    // The filters are on at the tick before and at the tick after, so the monitor sees no change
    // of state between them. It must still replace the help that the short switch-off left behind.
    system.advance(1s);
    EXPECT_EQ(shownHelp(), "Vistrel");
}

TEST_F(ShellTest, OneRelaunchAtATimeWhicheverPathAsksForIt) {
    launchReady();
    // Counts requests to open an application, whether or not they succeed. rfind(..., 0) == 0
    // tests for the prefix only.
    auto opened = [&] {
        const auto actions = world->actionLog();
        return std::count_if(actions.begin(), actions.end(),
                             [](const std::string& line) { return line.rfind("open-application ", 0) == 0; });
    };
    delegate->relaunch(system.root() + "/Missing.app", {"--reload-displays"});
    ASSERT_TRUE(api().replacementLaunching());
    // While that replacement is on its way: the Reload's relaunch, the route
    // repair's restart and the safety pause's "Restart app" answer.
    delegate->relaunch(system.root() + "/Missing.app", {});
    // The answer is true although nothing new is opened: a restart already on its way counts as
    // the one asked for.
    EXPECT_TRUE(repair().requestRouteRestart("a|b"));
    // Chooses the first button of the safety alert, its restart. The answer is set back to 0
    // afterwards so that the later failure alert is not answered the same way.
    alertAnswer = platform::ui::kAlertFirstButtonReturn;
    delegate->pauseFiltersForSafety("The independent recovery process stopped.");
    alertAnswer = 0;
    EXPECT_EQ(opened(), 1);
    // The one that failed frees the way for the next.
    system.runUntilIdle();
    EXPECT_FALSE(api().replacementLaunching());
    // Counts this one message instead of all alerts, since the safety pause has shown an alert of
    // its own.
    EXPECT_EQ(std::count(alerts.begin(), alerts.end(),
                         "Vistrel could not restart|Quit Vistrel and open it again from Applications. Your settings have been kept."),
              1);
    delegate->relaunch(system.root() + "/Missing.app", {});
    EXPECT_EQ(opened(), 2);
    // Lets the second failure arrive while the delegate and the world still exist, instead of
    // leaving it queued at the end of the test.
    system.runUntilIdle();
}

TEST_F(ShellTest, TheReportSaysNormalForAnUnknownModeAndNamesTheSelectedDisplay) {
    launchReady();
    // Written straight to the defaults, as no menu item stores such a mode. The report has to fall
    // back to "normal" instead of repeating the stored text.
    appDefaults().set("captureCPUMode", Value(std::string("turbo")));
    auto report = delegate->performanceReport();
    EXPECT_EQ(report["schemaVersion"], 1);
    EXPECT_EQ(report["cpuMode"], "normal");
    EXPECT_EQ(report["filtersDisabled"], false);
    EXPECT_EQ(report["nativeHiDPIOnly"], false);
    EXPECT_EQ(report["notes"].size(), 5u);
    ASSERT_TRUE(report.contains("selectedDisplay"));
    EXPECT_EQ(report["selectedDisplay"]["points"].size(), 2u);
    // A key that no display has makes the report leave the whole entry out instead of filling it
    // with empty values.
    api().settings().selectedDisplayKey = "gone";
    EXPECT_FALSE(delegate->performanceReport().contains("selectedDisplay"));
}

TEST_F(ShellTest, TheStatusItemShowsTheMarkAndTheReportIsSavedWhereThePanelSays) {
    launchReady();
    const QImage& mark = menus().statusItem()->button.image;
    ASSERT_FALSE(mark.isNull());
    EXPECT_EQ(mark.width(), 24);
    EXPECT_EQ(mark.height(), 18);  // 24 x 23 / 31 points, rounded up
    int inked = 0;
    // A pixel counts when it is more than half opaque and nearly black. The image has 24 x 18 =
    // 432 pixels, so the bound of 40 asks for under a tenth of them: enough to rule out a blank or
    // pale image without fixing the exact shape.
    for (int y = 0; y < mark.height(); ++y)
        for (int x = 0; x < mark.width(); ++x) inked += qAlpha(mark.pixel(x, y)) > 128 && qGray(mark.pixel(x, y)) < 64;
    EXPECT_GT(inked, 40);  // the mark is drawn in black
    QImage large = mark.scaled(mark.width() * 8, mark.height() * 8);
    QImage shown(large.size(), QImage::Format_ARGB32);
    // The mark is black on a transparent ground, so the enlarged picture of 192 x 144 pixels is
    // painted over white to be visible in the artifact.
    shown.fill(Qt::white);
    {
        // The inner block ends the painter before the image is saved; a QPainter should not still
        // be active on an image that is handed on.
        QPainter painter(&shown);
        painter.drawImage(0, 0, large);
    }
    platform::testing::saveArtifact(shown, "shell", "status-item-mark");

    const std::string path = system.root() + "/saved-report.json";
    std::vector<std::string> asked;
    // Answers the save panel without a user: it records the title and the suggested name, then
    // returns the path as the place chosen.
    platform::ui::SavePanel::setTestResponder([&](platform::ui::SavePanel& panel) -> std::optional<std::string> {
        asked.push_back(panel.title + "|" + panel.nameFieldStringValue);
        return path;
    });
    delegate->savePerformanceReport();
    // The responder is shared by all panels and holds references to this test's locals, so it must
    // be removed before they go out of scope.
    platform::ui::SavePanel::setTestResponder(nullptr);
    EXPECT_EQ(asked, (std::vector<std::string>{"Save Performance Report|Vistrel-performance-report.json"}));
    auto text = platform::files::readFile(path);
    ASSERT_TRUE(text);
    auto report = platform::json::parse(*text);
    ASSERT_TRUE(report);
    EXPECT_EQ((*report)["schemaVersion"], 1);
    // The first line break must be the one right before the indented "appBuild", so the opening
    // brace stands alone and that key comes first.
    EXPECT_EQ(text->find("\n  \"appBuild\""), text->find('\n'));  // pretty-printed, keys sorted
}

TEST_F(ShellTest, AppearanceChangesAreAnnouncedOnceAndTheSettlingNeverMovesEarlier) {
    launchReady();
    int announced = 0;
    auto token = system.notificationCenter().addObserver(systemAppearanceChangedNotification,
                                                         [&](const platform::Notification&) { ++announced; });
    // Forgetting the last known darkness makes the next reading count as the first of a run, and
    // clearing settlingUntil lets the new deadline show.
    lastKnownSystemDark().reset();
    conflicts->settlingUntil = {};
    // Read before the call, so that the deadline can be compared with now + 5 s even if the clock
    // moves on in between.
    const platform::Uptime now = system.clock().uptimeReading();
    delegate->systemAppearanceChanged();
    EXPECT_EQ(announced, 0);  // queued on the main queue
    system.runUntilIdle();
    EXPECT_EQ(announced, 1);  // the first of a run always announces
    EXPECT_GE(conflicts->settlingUntil, now + platform::Seconds(5));
    // A deadline 100 s away is later than the 5 s a change asks for. The longer one must survive,
    // which the check below tests by equality.
    conflicts->settlingUntil = now + platform::Seconds(100);
    delegate->systemAppearanceChanged();
    system.runUntilIdle();
    EXPECT_EQ(announced, 1);  // no change of darkness
    EXPECT_EQ(conflicts->settlingUntil, now + platform::Seconds(100));
    // The system's own notification, as the user switches to dark.
    world->admin({{"op", "admin.appearance"}, {"dark", true}});
    system.runUntilIdle();
    // The change to dark differs from the remembered state, so it is announced once more, this
    // time without a direct call to the delegate.
    EXPECT_EQ(announced, 2);
}

TEST_F(ShellTest, QuittingPutsBackTheAppearanceATerminalFilterForced) {
    launchReady();
    // Sent without a "dark" value, the command only reports the world's appearance and does not
    // set it.
    auto appearance = [&] { return world->admin({{"op", "admin.appearance"}})["result"]; };
    terminalAppearance->update({RetroFilter::greenTerminal});
    EXPECT_EQ(appearance()["dark"], true);
    platform::ui::Application::shared().terminate();
    system.runUntilIdle();
    EXPECT_EQ(appearance()["dark"], false);
    // The remembered appearance is removed once it has been put back, so a later launch finds
    // nothing left to restore.
    EXPECT_FALSE(appDefaults().contains(kTerminalAppearanceRestoreKey));
}

}  // namespace
}  // namespace vistrel::testing
