/*
 * Drives a delegate's launch step by step, with the test supplying the answers from outside. SetUp
 * builds the application, the world, the log and the delegate's collaborators; services() lends
 * them to an AppDelegate, partly as raw pointers, so the fixture must outlive it. The launch
 * helpers attach that delegate to the shared application and run it up to the recovery monitor,
 * whose fake keeps the callbacks until answer() is called. Afterwards a test reads the fakes' call
 * lists, the alerts and the log. TearDown undoes the process-wide parts in an order that keeps
 * borrowed objects alive while the delegate goes.
 */
#pragma once
// The application delegate on an in-process simulated world, with fakes for
// the recovery monitor and the beta kit, alerts answered by the test, and
// the app log in the test's folder.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/colour/SunsetReflections.h"
#include "Vistrel/controls/ChangelogPanel.h"
#include "Vistrel/controls/MirrorRefreshFlash.h"
#include "Vistrel/controls/tests/ControlsFixture.h"
#include "Vistrel/displays/ArrangementArrows.h"
#include "Vistrel/displays/ArrangementHoverPresenter.h"
#include "Vistrel/displays/SidecarAddController.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/foundation/DisplayConflictMonitor.h"
#include "Vistrel/retro/ArcadeGridTracker.h"
#include "Vistrel/retro/FullscreenSpaceBezels.h"
#include "Vistrel/retro/RetroThumbnails.h"
#include "Vistrel/retro/UserRetroFrames.h"
#include "Vistrel/shell/AppDelegate.h"
#include "Vistrel/shell/PermissionCoordinator.h"
#include "Vistrel/shell/ShellServices.h"
#include "Vistrel/shell/ShellWallpaper.h"
#include "Vistrel/ui/AppHoverHelp.h"
#include "Vistrel/ui/TerminalAppearanceOverride.h"
#include "platform/core/Defaults.h"
#include "platform/core/Files.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/World.h"
#include "platform/testing/TestSystem.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/UiTesting.h"

using namespace std::chrono_literals;

namespace vistrel::testing {

// Records what the delegate asks of the recovery monitor; the test answers.
class FakeRecovery final : public RecoveryMonitor {
public:
    // Holds "start" and "stop" in the order they came; the other overrides leave no entry.
    std::vector<std::string> calls;
    std::function<void(const std::string&)> onFailure;
    std::function<void(bool)> onReady;
    bool isReady = false;
    // Keeps both callbacks without calling either, so the launch stays pending and a test can look
    // at the state before the monitor has answered.
    void start(std::function<void(const std::string&)> failure, std::function<void(bool)> ready) override {
        calls.push_back("start");
        onFailure = std::move(failure);
        onReady = std::move(ready);
    }
    // Needs an earlier start(), because calling an empty onReady throws. The flag is set before
    // the callback so that code run from it already sees the new value through ready().
    void answer(bool started) {
        isReady = started;
        onReady(started);
    }
    bool ready() const override { return isReady; }
    bool armed() const override { return false; }
    // Drops the lease and reports success exactly when the last answer was true, so a test that
    // answers false also sees cursor records refused.
    bool recordCursor(const std::optional<RetroCursorLease>&) override { return isReady; }
    // Also writes a log line, which lets a test place the stop among the app's own messages;
    // ready() keeps its last answer.
    void stop() override {
        calls.push_back("stop");
        appLog("test: final lease marked as shutdown");
    }
    // Accepts gamma records whatever the answer was, unlike recordCursor.
    bool recordGamma(const GammaRecoveryRecord&) override { return true; }
    void forgetGamma(const std::string&) override {}
};

// Turns each start and event into one line of text, so a test can compare a whole sequence of
// calls at once.
class FakeBetaKit final : public BetaKit {
public:
    std::vector<std::string> calls;
    Configuration configuration;
    void start(const Configuration& c) override {
        calls.push_back("start " + c.appID + " " + c.appName);
        configuration = c;
    }
    void event(corvane::StaticText name, const std::vector<corvane::BetaPair>& pairs) override {
        // Pairs follow the name in the order given: an event "opened" with the pairs a=1 and b=2
        // is kept as "event opened a=1 b=2".
        std::string call = "event " + std::string(name.view());
        for (const auto& pair : pairs) call += " " + std::string(pair.key.view()) + "=" + std::string(pair.value.text());
        calls.push_back(call);
    }
    std::unique_ptr<platform::ui::MenuItem> makeFeedbackMenuItem() override { return nullptr; }
    void addMainMenuItems() override { ++mainMenuItemCalls; }
    // Counted apart from `calls`, so adding menu items doesn't disturb an expected list of events.
    int mainMenuItemCalls = 0;
};

class ShellTest : public ::testing::Test {
protected:
    // Used both for the entry in `running` and in services(), so the delegate can find itself
    // among the running applications.
    static constexpr pid_t kOwnPid = 4242;
    static constexpr const char* kOwnIdentifier = "com.local.vistrel.build";

    // Declared first and so destroyed last: the objects below are built on it.
    platform::testing::TestSystem system;
    std::unique_ptr<platform::sim::World> world;
    std::shared_ptr<platform::sim::InProcessClient> me;
    // Shared with the delegate, so a test can still read the recorded calls after the delegate has
    // gone.
    std::shared_ptr<FakeRecovery> recovery = std::make_shared<FakeRecovery>();
    std::shared_ptr<FakeBetaKit> beta = std::make_shared<FakeBetaKit>();
    // Read afresh at each query, so a test may change it after services() or in the middle of a
    // launch.
    std::vector<platform::RunningApplication> running;
    std::unique_ptr<CaptureCPUSettings> cpu;
    std::unique_ptr<DisplayConflictMonitor> conflicts;
    std::unique_ptr<MirrorRefreshFlash> mirrorFlash;
    std::unique_ptr<TerminalAppearanceOverride> terminalAppearance;
    SunsetReflections reflections;
    // Stands before spaceBezels, which is given its address, and so is destroyed after it.
    ArcadeFullscreenGrids arcadeGrids;
    std::unique_ptr<FullscreenSpaceBezels> spaceBezels;
    std::unique_ptr<UserRetroFrames> userFrames;
    // What the real controls window works with, made by its first makeControls.
    std::unique_ptr<ControlsTestParts> controlsScaling;
    std::shared_ptr<SidecarAddController> sidecarAdd;
    std::unique_ptr<ArrangementArrows> arrows;
    std::unique_ptr<ArrangementHoverPresenter> arrangementHover;
    std::unique_ptr<RetroThumbnails> retroThumbnails;
    std::unique_ptr<ChangelogPanel> changelog;
    std::unique_ptr<AppDelegate> delegate;
    // The alerts shown: "<message>|<informative>", and the answer to give.
    std::vector<std::string> alerts;
    // Returned for every alert until the test changes it, so set it before the step that shows the
    // alert.
    int alertAnswer = 0;

    void SetUp() override {
        platform::ui::testing::ensureQtApplication();
        platform::ui::Application::resetShared();
        // scenario() is virtual and is called here, not in a constructor, so that a derived
        // fixture's override takes effect.
        world = std::make_unique<platform::sim::World>(scenario());
        me = world->connect(system, "Vistrel");
        me->install(system);
        configureAppLog(system.root() + "/app.log", LogAppender::rotating);
        // The responder captures the fixture, which is why TearDown has to remove it.
        platform::ui::Alert::setTestResponder([this](const platform::ui::Alert& alert) {
            alerts.push_back(alert.messageText + "|" + alert.informativeText);
            return alertAnswer;
        });
        cpu = std::make_unique<CaptureCPUSettings>(appDefaults(), system.notificationCenter());
        conflicts = std::make_unique<DisplayConflictMonitor>(system);
        mirrorFlash = std::make_unique<MirrorRefreshFlash>(system);
        terminalAppearance = systemTerminalAppearanceOverride();
        spaceBezels = std::make_unique<FullscreenSpaceBezels>(&system, &appDefaults(), std::function<bool()>{}, &arcadeGrids);
        userFrames = std::make_unique<UserRetroFrames>(system);
        running = {application(kOwnPid, kOwnIdentifier, 200.0, "Vistrel")};
    }
    void TearDown() override {
        // The shared application was given a raw pointer by the launch helper, so it is cleared
        // before the delegate is destroyed.
        platform::ui::Application::shared().setDelegate(nullptr);
        // Goes while the services it borrowed still exist; leaving it to the members' destructors
        // would be too late for mirrorFlash, reset on the next line.
        delegate.reset();
        mirrorFlash.reset();  // its windows go before the application
        platform::ui::Alert::setTestResponder(nullptr);
        platform::ui::Application::resetShared();
    }
    // Names the world to simulate; derived fixtures override it, for example with "sidecar".
    virtual std::string scenario() const { return "laptop-4k"; }

    static platform::RunningApplication application(std::int64_t pid, std::optional<std::string> identifier, double launched,
                                                    std::optional<std::string> name = std::nullopt) {
        platform::RunningApplication app;
        app.processIdentifier = pid;
        app.bundleIdentifier = std::move(identifier);
        app.launchDate = launched;
        app.localizedName = std::move(name);
        return app;
    }

    // Call it after SetUp, since it takes raw pointers from the members made there. Scaling,
    // portrait, controls and sidecarAdd are not filled in; a test that needs them sets them on the
    // returned value before launching.
    ShellServices services(std::vector<std::string> arguments = {}) {
        ShellServices s;
        s.arguments = std::move(arguments);
        s.processIdentifier = kOwnPid;
        s.bundlePath = system.root() + "/Vistrel.app";
        s.bundleIdentifier = std::string(kOwnIdentifier);
        s.applicationSupport = system.root() + "/Application Support";
        s.localBuild = true;
        s.betaKitKey = "0123456789abcdef01234567";
        s.cpu = cpu.get();
        s.conflicts = conflicts.get();
        s.mirrorRefreshFlash = mirrorFlash.get();
        s.terminalAppearance = terminalAppearance.get();
        s.reflections = &reflections;
        s.spaceBezels = spaceBezels.get();
        // Each call makes a new one, so two sets of services don't share hover help.
        s.hoverHelp = std::make_shared<AppHoverHelp>();
        s.recovery = recovery;
        s.betaKit = beta;
        s.runningApplications = [this] { return running; };
        return s;
    }
    // The real controls window, its wallpaper section over a unified
    // wallpaper of its own on this System; its panel reads `scaling`, else a
    // scaling controller of the fixture's, and the delegate's CPU settings,
    // and starts `hoverHelp` (none: no hover help), which must outlive it.
    std::shared_ptr<ControlsWindow> makeControls(DisplayScalingController* scaling = nullptr,
                                                 AppHoverHelp* hoverHelp = nullptr) {
        // Made once and kept: a second call gets a new window and a new wallpaper over the same
        // supporting objects.
        if (!controlsScaling) {
            controlsScaling = std::make_unique<ControlsTestParts>(system);
            sidecarAdd = SidecarAddController::create(system, appDefaults());
            arrows = std::make_unique<ArrangementArrows>(system);
            // Takes the raw arrows pointer, so arrows is made first, and being declared earlier it
            // is also destroyed later.
            arrangementHover = std::make_unique<ArrangementHoverPresenter>(system, arrows.get());
            retroThumbnails = std::make_unique<RetroThumbnails>(system);
            changelog = std::make_unique<ChangelogPanel>(system);
        }
        ControlsWindowServices services;
        services.cpu = cpu.get();
        services.scaling = scaling ? scaling : controlsScaling->controller.get();
        services.sidecarAdd = sidecarAdd;
        services.arrows = arrows.get();
        services.arrangementHover = arrangementHover.get();
        services.retroThumbnails = retroThumbnails.get();
        services.retroFrames = userFrames.get();
        services.reflections = &reflections;
        services.changelog = changelog.get();
        services.hoverHelp = hoverHelp;
        // The wallpaper receives `scaling` as passed, without the fallback used for the panel: a
        // call with no argument gives it null, and it has no setup memory either way.
        return makeControlsWindow(system, makeUnifiedWallpaper(system, appDefaults(), scaling, nullptr), std::move(services));
    }
    // Builds the delegate and runs the first half of the launch.
    void launch(std::vector<std::string> arguments = {}) {
        // Returns with the recovery monitor still unanswered; a test goes on with
        // recovery->answer().
        delegate = std::make_unique<AppDelegate>(system, services(std::move(arguments)));
        platform::ui::Application::shared().setDelegate(delegate.get());
        delegate->applicationDidFinishLaunching();
        system.runUntilIdle();
    }
    void launchReady() {
        launch();
        // Works because launch() has let the delegate call start(), which stored the callback used
        // here.
        recovery->answer(true);
        system.runUntilIdle();
    }
    // Launches a delegate built with `s`, permissions granted and capture
    // ready, the monitor ready, and lets 5 s pass.
    void launchGranted(ShellServices s) {
        delegate = std::make_unique<AppDelegate>(system, std::move(s));
        // Both this and the capture step are replaced before the launch begins, so no part of it
        // runs with the originals.
        api().permissions().permissions = [] { return std::pair<bool, bool>{true, true}; };
        // Calls back at once, inside the request, so capture counts as ready without any wait.
        api().permissions().prepareCapture = [](std::function<void(bool)> done) { done(true); };
        platform::ui::Application::shared().setDelegate(delegate.get());
        delegate->applicationDidFinishLaunching();
        // Lets the delegate reach the monitor's start() first; answer() would otherwise find no
        // callback.
        system.runUntilIdle();
        recovery->answer(true);
        system.advance(5s);
    }
    // The delegate's state and coordinators as tests reach them.
    AppDelegate::TestApi api() const { return {*delegate}; }
    // The delegate's menus as tests read them.
    StatusMenus::TestApi menus() const { return AppDelegate::TestApi{*delegate}.menus(); }
    // The delegate's capture repair and its state.
    CaptureRepair& repair() const { return AppDelegate::TestApi{*delegate}.captureRepair(); }
    CaptureRepair::TestApi repairState() const { return {repair()}; }
    // The delegate's restoration presenter and what it shows.
    RestorationPresenter& restoration() const { return AppDelegate::TestApi{*delegate}.restoration(); }
    RestorationPresenter::TestApi restorationView() const { return {restoration()}; }
    // The delegate's colour applier: the filter choice and the safety hold.
    ColourApplier::TestApi colour() const { return AppDelegate::TestApi{*delegate}.colour(); }
    const ColourFilterActivation& activation() const { return colour().activation(); }
    // The log's messages (without their dates), those containing `part` when given.
    std::vector<std::string> logLines(const std::string& part = "") const {
        std::vector<std::string> out;
        // A log that can't be read counts as empty, so the result is an empty list and not a
        // failure.
        std::string text = platform::files::readFile(system.root() + "/app.log").valueOr("");
        std::size_t start = 0;
        // Takes only lines ended by a newline; text after the last one is left out.
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            std::string line = text.substr(start, end - start);
            // The date takes 10 characters, the time 8, the offset 5 and the three spaces 3, which
            // makes 26. A line no longer than that is kept whole.
            line = line.size() > 26 ? line.substr(26) : line;  // "2026-03-01 14:05:09 +0000 "
            // Compared after the cut, so digits in the date can't match `part`.
            if (part.empty() || line.find(part) != std::string::npos) out.push_back(line);
        }
        return out;
    }
};

}  // namespace vistrel::testing
