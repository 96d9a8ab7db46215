// The launch sequence with fakes for the beta kit and the recovery guard.
#include "Vistrel/shell/tests/ShellFixture.h"

#include "Vistrel/retro/FullscreenSpaceBezels.h"
#include "Vistrel/shell/PermissionCoordinator.h"
#include "platform/core/Json.h"
#include "platform/core/Notifications.h"
#include "platform/core/RunLoop.h"
#include "platform/ui/Menu.h"
#include "platform/ui/StatusItem.h"

using namespace std::chrono_literals;

namespace vistrel::testing {
namespace {

// Takes an AppDelegate built on the fixture's fakes from construction through launch to its end,
// and checks alerts, log lines, menus and recorded calls. A normal launch has two halves: the
// first starts the kit and then the recovery monitor, and the second runs once recovery->answer()
// has reported and the run loop has been drained. Tests therefore call launch(), answer, then
// runUntilIdle() or advance(), and what they expect depends on that order. Other tests end the
// launch early because another instance is running, or drive PermissionCoordinator directly
// without a delegate. Where a test ends a delegate itself, it first detaches it from the shared
// application object.
constexpr const char* kCouldNotStart =
    "The independent recovery monitor could not start. Please quit and reopen Vistrel before enabling filters.";

// A stored choice counts only when it is a boolean. The text "no" is treated like a missing value
// and leaves the filters requested, so just the stored false turns them off.
TEST_F(ShellTest, ConstructingShowsNothingAndReadsTheFilterChoice) {
    struct Case {
        const char* name;
        std::optional<platform::plist::Value> stored;
        bool requested;
    };
    const Case cases[] = {{"missing", std::nullopt, true},
                          {"text", platform::plist::Value(std::string("no")), true},
                          {"false", platform::plist::Value(false), false}};
    for (const Case& c : cases) {
        if (c.stored) appDefaults().set("colourFiltersEnabled", *c.stored);
        else appDefaults().remove("colourFiltersEnabled");
        // Built anew for each case, after the defaults have been changed, because the choice is
        // checked straight after construction without any launch.
        AppDelegate fresh(system, services());
        const AppDelegate::TestApi state{fresh};
        EXPECT_EQ(state.colour().activation().requestedEnabled, c.requested) << c.name;
        EXPECT_EQ(state.reflectionMinute(), -1);
        EXPECT_EQ(state.settings().backdropMode, "saturation");
        EXPECT_FALSE(state.crossedSources().lastEvent);
        EXPECT_TRUE(state.startupCaptureHeld());
        EXPECT_FALSE(state.menus().statusItem());
        EXPECT_EQ(state.gammaMonitor(), nullptr);
    }
    // Three delegates have come and gone by now. Neither the recovery guard nor the world's menu
    // list may show a trace of them, since those effects belong to the launch.
    EXPECT_TRUE(recovery->calls.empty());
    EXPECT_TRUE(world->admin({{"op", "admin.menu"}})["result"]["items"].empty());
}

// Stops between the two halves of the launch: until the monitor answers there must be no status
// item and no gamma monitor, and afterwards both must exist.
TEST_F(ShellTest, TheLaunchStartsTheKitThenTheMonitorAndFinishesWhenItIsReady) {
    launch();
    EXPECT_TRUE(AppDelegate::TestApi{*delegate}.launch().startedNormally());
    EXPECT_EQ(beta->calls, (std::vector<std::string>{"start vistrel Vistrel"}));
    EXPECT_EQ(beta->configuration.appKey.size(), 24u);
    EXPECT_TRUE(beta->configuration.checksForUpdates);
    EXPECT_EQ(recovery->calls, (std::vector<std::string>{"start"}));
    // Nothing of the second half before the monitor answers.
    EXPECT_FALSE(menus().statusItem());
    EXPECT_EQ(api().gammaMonitor(), nullptr);

    // The answer alone is not enough. The second half is checked after the loop has run dry, so
    // work that the answer queues has finished too.
    recovery->answer(true);
    system.runUntilIdle();
    ASSERT_TRUE(menus().statusItem());
    EXPECT_FALSE(activation().safetyPaused);
    EXPECT_TRUE(alerts.empty());
    EXPECT_NE(api().gammaMonitor(), nullptr);
    EXPECT_FALSE(api().displays().empty());
    EXPECT_TRUE(api().settings().selectedDisplayKey.has_value());
    platform::json::Json items = world->admin({{"op", "admin.menu"}})["result"]["items"];
    // An assertion rather than an expectation, because the lines below index items[0].
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["owner"], "Vistrel");
    std::vector<std::string> titles;
    for (const auto& item : items[0]["menu"]["items"]) titles.push_back(item["title"]);
    EXPECT_EQ(titles, (std::vector<std::string>{"Launch Controls", "", "Emergency stop: ⌃⌥⌘Esc", "Colours", "Start at Login",
                                                "Theme", "Enable Accessibility…", "Save Performance Report…", "",
                                                "Quit Vistrel"}));
    EXPECT_EQ(logLines("launch finished"), (std::vector<std::string>{"launch finished recoveryMonitor=ready"}));
    // The beta kit's extra settings.
    cpu->setMode(CaptureCPUMode::lowerCPU);
    // The CPU mode was changed after the kit had received its configuration, so finding "lower"
    // here shows that the settings are read at the time of the call and not copied at launch.
    auto extra = beta->configuration.extraSettings();
    ASSERT_EQ(extra.size(), 4u);
    EXPECT_EQ(extra[3].key.view(), "cpu");
    EXPECT_EQ(extra[3].value.text(), "lower");
    EXPECT_EQ(extra[2].key.view(), "text_size_step");
}

// Covers both sides of a safety pause: the filters stop, yet the user's own choice stays on, so
// the pause can be lifted later without asking for it again.
TEST_F(ShellTest, AMonitorThatDidNotStartPausesTheFiltersAndSaysSoOnce) {
    bool statusItemExisted = false;
    // Replaces the responder for this test so that it can also record whether the status item was
    // there at the moment the alert appeared. The delegate is tested first because an alert could
    // come before it is assigned.
    platform::ui::Alert::setTestResponder([&](const platform::ui::Alert& alert) {
        statusItemExisted = delegate && menus().statusItem() != nullptr;
        alerts.push_back(alert.messageText + "|" + alert.informativeText);
        return 0;
    });
    launch();
    recovery->answer(false);
    system.runUntilIdle();
    ASSERT_EQ(alerts.size(), 1u);
    // The responder joined title and text with a bar, so the part before the first bar is the
    // title.
    EXPECT_EQ(alerts[0].substr(0, alerts[0].find('|')), "Vistrel filters paused");
    EXPECT_NE(alerts[0].find(kCouldNotStart), std::string::npos);
    EXPECT_TRUE(statusItemExisted);
    EXPECT_TRUE(activation().safetyPaused);
    EXPECT_TRUE(activation().requestedEnabled);
    // A second pause with a different reason arrives while the first still holds. The count below
    // must stay at one, so the user is not alerted again.
    delegate->pauseFiltersForSafety("The independent recovery process stopped. Colour processing has been temporarily paused.");
    EXPECT_EQ(alerts.size(), 1u);
    EXPECT_EQ(beta->calls.back(), "event filters.paused_for_safety");
    EXPECT_EQ(logLines("paused").front(), "startup colour processing paused; user choice retained enabled=true");
    EXPECT_EQ(menus().statusItem()->button.toolTip, "Vistrel — colour processing paused");
}

// The monitor answers that it is ready, so the pause can come only from the argument. It is
// expected, which is why no alert goes with it.
TEST_F(ShellTest, ARecoveryLaunchStartsPausedWithoutAnAlert) {
    launch({"--recovery-mode"});
    recovery->answer(true);
    system.runUntilIdle();
    EXPECT_TRUE(activation().safetyPaused);
    EXPECT_TRUE(alerts.empty());
    EXPECT_EQ(logLines("startup colour processing paused"),
              (std::vector<std::string>{"startup colour processing paused; user choice retained enabled=true"}));
}

// Paused means no gamma table either: a warm temperature saved for the
// display is not written, not even while the gamma-only session fades from
// its first amount; switching the colours off and on writes it.
TEST_F(ShellTest, ARecoveryLaunchWritesNoGammaTableUntilTheColoursAreSwitchedOnAgain) {
    DisplayAdjustment warm;
    warm.temperature = 0.8f;
    const std::string external = "8F2B6A3C-1D4E-4F5A-9B6C-7D8E9F0A1B2C";
    // The selected display and the saved adjustment share one key, so the warm temperature belongs
    // to the display in use and would be written if the pause did not prevent it.
    appDefaults().set("selectedDisplayKey", platform::plist::Value(external));
    appDefaults().set("adjustmentsByDisplayKey", platform::plist::Value(platform::plist::Dictionary{{external, warm.propertyList()}}));
    launchGranted(services({"--recovery-mode"}));
    // Reads the world's log afresh at each call, so the same lambda gives the count before and
    // after the switch.
    auto gammaWrites = [&] {
        const auto& log = world->actionLog();
        return std::count_if(log.begin(), log.end(), [](const std::string& line) { return line.rfind("set-gamma", 0) == 0; });
    };
    ASSERT_TRUE(activation().safetyPaused);
    EXPECT_EQ(gammaWrites(), 0);
    // No choice is stored, so the filters start as requested though paused. The first toggle
    // therefore switches them off and the second switches them on, which ends the pause.
    delegate->toggleEnabled();
    delegate->toggleEnabled();
    system.advance(2s);
    EXPECT_FALSE(activation().safetyPaused);
    EXPECT_GT(gammaWrites(), 0);
}

TEST_F(ShellTest, ASecondInstanceOfTheSameBuildHandsOverAndQuits) {
    running.push_back(application(100, kOwnIdentifier, 100.0, "Vistrel"));
    // Plays the part of the first instance: a second notification centre on the same runtime
    // directory and user, so what the new launch posts arrives here.
    platform::DistributedNotificationCenter first(system.mainRunLoop(), system.paths().runtime + "/notifications", ::getuid());
    std::vector<platform::Notification> received;
    auto token = first.addObserver("VistrelReopenControls", [&](const platform::Notification& n) { received.push_back(n); });
    launch();
    EXPECT_FALSE(AppDelegate::TestApi{*delegate}.launch().startedNormally());
    EXPECT_TRUE(recovery->calls.empty());
    EXPECT_TRUE(beta->calls.empty());
    EXPECT_TRUE(system.loop().stopRequested());  // quit at once: nothing to restore
    // Delivery passes between two centres, so the loop is run until something arrives, for 10 s at
    // most. The assertion also protects received[0] below.
    ASSERT_TRUE(system.loop().waitFor([&] { return !received.empty(); }, 10s));
    // The object carries the process identifier of the instance being addressed, as text. The
    // receiving side compares it with its own, as the next test shows.
    EXPECT_EQ(received[0].object, std::optional<std::string>("100"));
    EXPECT_EQ(logLines("same-build"), (std::vector<std::string>{"same-build launch redirected to existing process pid=100"}));
    EXPECT_TRUE(logLines("shutdown").empty());
    EXPECT_NE(std::find(world->actionLog().begin(), world->actionLog().end(), "activate-application pid=100 by=Vistrel"),
              world->actionLog().end());
}

// Two notifications are sent, for 7 and for 4242. The log must hold one line, for 4242, so a
// request meant for another process changes nothing.
TEST_F(ShellTest, TheRunningInstanceReopensItsControlsOnlyForItsOwnIdentifier) {
    launchReady();
    delegate->reopenExistingControls(platform::Notification{"VistrelReopenControls", std::string("7"), {}});
    delegate->reopenExistingControls(platform::Notification{"VistrelReopenControls", std::string("4242"), {}});
    EXPECT_EQ(logLines("same-build controls reopened"),
              (std::vector<std::string>{"same-build controls reopened pid=4242"}));
}

// A running copy with a different bundle identifier is not handed over to. The launch names it in
// an alert, asks the loop to stop and never reaches the recovery monitor.
TEST_F(ShellTest, ADifferentBuildRunningIsRefusedWithItsName) {
    running.push_back(application(100, "com.quenlix.vistrel", 100.0, "Vistrel Beta"));
    launch();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0], "Another Vistrel build is running|Quit Vistrel Beta before opening Vistrel v0." + buildNumberText() +
                             ". Your settings and presets are shared.");
    EXPECT_FALSE(AppDelegate::TestApi{*delegate}.launch().startedNormally());
    EXPECT_TRUE(system.loop().stopRequested());
    EXPECT_TRUE(recovery->calls.empty());
}

// The argument must parse in full as a process identifier and name a running instance of this
// program. "3x0" fails on its letter, and 2147483648 is one above the largest signed 32-bit value,
// 2147483647.
TEST_F(ShellTest, ThePrecedingInstanceIsWaitedForOnlyWhenItIsOwnAndRunning) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool waits;
    };
    running.push_back(application(300, kOwnIdentifier, 50.0));
    running.push_back(application(301, "com.example.other", 50.0));
    // The gate would hand over to 300: let it terminate when the wait ends.
    const Case cases[] = {
        {"own and running", {"--restarting-from", "300"}, true},
        {"not a number", {"--restarting-from", "3x0"}, false},
        {"above 32 bits", {"--restarting-from", "2147483648"}, false},
        {"another program", {"--restarting-from", "301"}, false},
        {"last argument", {"--restarting-from"}, false},
        {"only the first counts", {"--restarting-from", "301", "--restarting-from", "300"}, false},
    };
    for (const Case& c : cases) {
        // Cases that do not wait run without process 300, since the same-build gate would
        // otherwise hand over to it and the monitor would not start for that reason. The copy
        // brings it back for the next case.
        std::vector<platform::RunningApplication> keep = running;
        running.erase(std::remove_if(running.begin(), running.end(),
                                     [](const platform::RunningApplication& a) { return a.processIdentifier == 300; }),
                      running.end());
        if (c.waits) running = keep;
        recovery->calls.clear();
        platform::ui::Application::resetShared();
        launch(c.arguments);
        // The monitor's start marks the end of the wait: no call yet means the launch is still
        // waiting, and a recorded call means it went straight on.
        EXPECT_EQ(recovery->calls.empty(), c.waits) << c.name;
        if (c.waits) {
            system.advance(500ms);
            EXPECT_TRUE(recovery->calls.empty()) << c.name;
            // Index 1 has to be process 300, so the order in which entries are added to the list
            // matters here.
            running[1].isTerminated = true;  // the preceding instance has finished
            system.advance(100ms);
            EXPECT_EQ(recovery->calls, (std::vector<std::string>{"start"})) << c.name;
        }
        // The application object is given a plain pointer to the delegate, so it is cleared before
        // the delegate is destroyed.
        platform::ui::Application::shared().setDelegate(nullptr);
        delegate.reset();
        running = keep;
        running[1].isTerminated = false;
    }
}

// Drives the coordinator alone, one poll at a time, with permissions that the test switches on in
// turn.
TEST_F(ShellTest, ThePermissionFlowAsksForEachPermissionOnceThenProbesOnce) {
    struct Step {
        bool accessibility, screen;
        const char* phase;
    };
    PermissionCoordinator flow(system, 1, "/Vistrel.app");
    bool accessibility = false, screen = false;
    std::vector<std::string> asked;
    std::function<void(bool)> probeDone;
    int probes = 0, ready = 0;
    // Captures the two flags by reference, so each poll sees what the current step has set.
    flow.permissions = [&] { return std::pair<bool, bool>{accessibility, screen}; };
    flow.requestPermission = [&](PermissionStep step) { asked.push_back(PermissionCoordinator::displayName(step)); };
    // Keeps the completion instead of calling it, which holds the flow in preparingCapture until
    // the test decides how the probe ended.
    flow.prepareCapture = [&](std::function<void(bool)> done) {
        ++probes;
        probeDone = done;
    };
    flow.start([&] { ++ready; });
    // The first two steps are identical on purpose: the second poll finds Accessibility still
    // missing and must not ask for it again.
    const Step steps[] = {{false, false, "waitingForAccessibility"},
                          {false, false, "waitingForAccessibility"},
                          {true, false, "waitingForScreenRecording"},
                          {true, true, "preparingCapture"}};
    for (const Step& s : steps) {
        accessibility = s.accessibility;
        screen = s.screen;
        system.advance(PermissionCoordinator::kPollInterval);
        EXPECT_EQ(flow.diagnosticSnapshot()["phase"], s.phase);
    }
    EXPECT_EQ(asked, (std::vector<std::string>{"Accessibility", "Screen & System Audio Recording"}));
    EXPECT_EQ(probes, 1);
    probeDone(false);
    EXPECT_EQ(flow.diagnosticSnapshot()["phase"], "captureUnavailable");
    system.advance(PermissionCoordinator::kPollInterval * 3);
    EXPECT_EQ(probes, 1);  // a failed probe is not retried
    EXPECT_EQ(ready, 0);
    // One log line per change of state, not per poll.
    EXPECT_EQ(logLines("startup access ").size(), 4u);

    // A fresh flow whose probe succeeds completes once.
    PermissionCoordinator second(system, 1, "/Vistrel.app");
    second.permissions = [] { return std::pair<bool, bool>{true, true}; };
    // Answers from inside the call, so the coordinator must cope with the probe finishing before
    // prepareCapture has returned.
    second.prepareCapture = [](std::function<void(bool)> done) { done(true); };
    second.start([&] { ++ready; });
    system.advance(5s);
    // The counter is shared with the first flow, which left it at 0, so 1 means a single
    // completion over 5 s of further polling.
    EXPECT_EQ(ready, 1);
    EXPECT_TRUE(second.completed);
    EXPECT_EQ(second.diagnosticSnapshot()["phase"], "ready");
}

TEST_F(ShellTest, TheSpaceBezelsFollowTheActiveSpaceFromTheLaunchUntilTheDelegateEnds) {
    launchReady();
    // This reference is used again after the delegate has gone, so the bezels must outlive it.
    // That is what lets the test see that the timer, observer and callback were cleared.
    FullscreenSpaceBezels& bezels = *spaceBezels;
    ASSERT_TRUE(bezels.timer);
    EXPECT_TRUE(bezels.timer->isValid());
    EXPECT_TRUE(bezels.observer);
    ASSERT_TRUE(bezels.onChange);
    // With an arcadePortrait display the bezels read the Spaces; a fullscreen
    // Space coming to the front is seen through the active-Space observer.
    const std::string key = "8F2B6A3C-1D4E-4F5A-9B6C-7D8E9F0A1B2C";
    // A copy, so the delegate's own settings stay as they are and the changed choices reach the
    // bezels through applyChoices alone.
    BoostSettings arcade = api().settings();
    arcade.adjustmentsByDisplayKey[key].retro = RetroSettings(RetroFilter::arcadePortrait, true);
    // The selected display's adjustment is held twice, in the map and as the current one, and both
    // must agree.
    if (arcade.selectedDisplayKey == key) arcade.adjustment = arcade.adjustmentsByDisplayKey[key];
    (void)bezels.applyChoices(arcade, api().displays());
    EXPECT_FALSE(bezels.currentSpace(key));
    world->admin({{"op", "admin.space-add"}, {"display", "4k"}, {"fullscreen", true}, {"owner", "Game"}});
    system.runUntilIdle();
    EXPECT_EQ(bezels.currentSpace(key), std::optional<std::string>("3:5350ACE5-0000-4000-8000-000000000003"));
    platform::ui::Application::shared().setDelegate(nullptr);
    delegate.reset();
    EXPECT_FALSE(bezels.timer);
    EXPECT_FALSE(bezels.observer);
    EXPECT_FALSE(bezels.onChange);
}

// The one hover help the services hand the menus and the controls window
// goes with the delegate: after the window whose retro preview feeds it, and
// while the application object it holds a monitor of is still there.
TEST_F(ShellTest, TheHoverHelpTheMenusAndTheControlsStartGoesWithTheDelegateAfterTheWindow) {
    ShellServices s = services();
    // Not one allocation with its count: the watch below must not keep its
    // memory, so a use of it after it went is a use after free.
    s.hoverHelp = std::shared_ptr<AppHoverHelp>(new AppHoverHelp());
    // Weak references are taken before the services are moved into the launch, and they do not
    // extend the lifetimes under test.
    std::weak_ptr<AppHoverHelp> help = s.hoverHelp;
    // The window gets a plain pointer to the hover help and does not own it, so the help has to
    // outlive the window.
    s.controls = makeControls(nullptr, s.hoverHelp.get());
    std::weak_ptr<ControlsWindow> controls = s.controls;
    launchGranted(std::move(s));
    ASSERT_FALSE(help.expired());
    EXPECT_TRUE(help.lock()->started());
    // The observer is static and would survive the delegate, so it has to be cleared explicitly.
    // The end of the test checks that.
    EXPECT_TRUE(platform::ui::Menu::trackingObserver);
    delegate->showControls();
    system.runUntilIdle();
    ASSERT_FALSE(controls.expired());
    ASSERT_TRUE(controls.lock()->exists());

    // The address is remembered to show that the same application object is still there after the
    // delegate has gone.
    const platform::ui::Application* application = &platform::ui::Application::shared();
    platform::ui::Application::shared().setDelegate(nullptr);
    delegate.reset();
    EXPECT_TRUE(controls.expired());
    EXPECT_TRUE(help.expired());
    EXPECT_FALSE(platform::ui::Menu::trackingObserver) << "the menu tracking is given back";
    EXPECT_EQ(&platform::ui::Application::shared(), application);
}

}  // namespace
}  // namespace vistrel::testing
