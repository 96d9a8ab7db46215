// The delegate's capture sequences in order: applying the settings and the
// one-second tick, with fake captures and a fake retro pointer and key
// sounds recording into one action list.
#include "Vistrel/shell/tests/ShellFixture.h"

#include "Vistrel/capture/AutomaticCaptureRouteRepair.h"
#include "Vistrel/capture/OverlayController.h"
#include "Vistrel/capture/SingleDisplayOverlayController.h"
#include "Vistrel/capture/tests/OverlayFixture.h"
#include "Vistrel/displays/ArrangementArrows.h"
#include "Vistrel/displays/ArrangementHoverPresenter.h"
#include "Vistrel/displays/ClarityRulers.h"
#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "Vistrel/shell/PermissionCoordinator.h"
#include "platform/ui/Menu.h"
#include "platform/ui/StatusItem.h"

using namespace std::chrono_literals;

namespace vistrel::testing {
namespace {

class FakeRetro final : public RetroLiveFeatures {
public:
    explicit FakeRetro(std::vector<std::string>& actions) : actions_(actions) {}
    void stopPointer() override { actions_.push_back("retro stop pointer"); }
    void stopKeyClack() override { actions_.push_back("retro stop key clack"); }
    void installFrameCallbacks(FrameCallbacks c) override { callbacks = std::move(c); }
    void setPointerTargets(std::vector<PointerTarget> targets) override {
        std::string line = "retro pointer";
        for (const auto& t : targets) line += " " + t.key + (t.useRetroArtwork ? "+art" : "");
        actions_.push_back(line);
        pointerTargets = std::move(targets);
    }
    const std::vector<KeyClackProfile>& keyClackProfiles() const override { return profiles_; }
    const std::optional<std::string>& keyClackSelected() const override { return selected_; }
    void setKeyClack(std::vector<KeyClackProfile> profiles, std::optional<std::string> selected) override {
        std::string line = "retro key clack";
        for (const auto& p : profiles) line += " " + p.key + "=" + std::to_string(p.volume).substr(0, 3);
        actions_.push_back(line);
        profiles_ = std::move(profiles);
        selected_ = std::move(selected);
    }
    std::optional<double> outputVolume() override { return volume; }
    bool setOutputVolume(double v) override {
        actions_.push_back("retro volume " + std::to_string(v).substr(0, 3));
        volume = v;
        return true;
    }

    FrameCallbacks callbacks;
    std::vector<PointerTarget> pointerTargets;
    std::optional<double> volume = 0.5;

private:
    std::vector<std::string>& actions_;
    std::vector<KeyClackProfile> profiles_;
    std::optional<std::string> selected_;
};

// The open controls window as far as the display sequences move it.
class CaptureShellControls final : public ControlsWindow {
public:
    explicit CaptureShellControls(std::vector<std::string>& actions) : actions_(actions) {}
    void show() override { shown = true; }
    bool exists() const override { return shown; }
    platform::ui::Window* window() override { return nullptr; }
    bool hasSheet() const override { return false; }
    void showInstructions() override {}
    void setReloadState(bool, bool, std::function<void()>) override {}
    void setColourState(bool, bool, bool, std::function<void()>) override {}
    void showChangelog() override {}
    void update(const std::vector<DisplayInfo>&) override { actions_.push_back("controls update"); }
    void fitToBestScreen() override { actions_.push_back("controls fit"); }
    void showManageSection() override { actions_.push_back("controls manage"); }
    bool shown = false;

private:
    std::vector<std::string>& actions_;
};

class CaptureShellTest : public ShellTest {
protected:
    std::vector<std::string> actions;
    std::shared_ptr<FakeRetro> retro = std::make_shared<FakeRetro>(actions);
    std::shared_ptr<CaptureShellControls> controls = std::make_shared<CaptureShellControls>(actions);
    std::vector<std::shared_ptr<FakeCapture>> made;
    ArrangementArrows arrows{system};
    ClarityRulers rulers;
    ArrangementHoverPresenter hover{system};

    // `probeFails`: the capture consent probe fails, so the flow's ready
    // continuation (the start-up restoration) never runs and only the test
    // marks the flow complete.
    void launchWithCapture(bool probeFails = false) {
        ShellServices s = services();
        s.retro = retro;
        s.capture.makeCapture = [this](const DisplayInfo& display, const DisplayAdjustment&,
                                       bool) -> platform::Result<std::shared_ptr<OverlayCapture>> {
            actions.push_back("make " + display.key);
            auto capture = std::make_shared<FakeCapture>(display.key, actions);
            made.push_back(capture);
            return std::shared_ptr<OverlayCapture>(capture);
        };
        s.capture.closeRecoveryFades = [this] { actions.push_back("close fades"); };
        s.wallpaper.refreshFolderTint = [this] { actions.push_back("folder tint"); };
        s.controls = controls;
        s.panels = {&arrows, &rulers, &hover};
        delegate = std::make_unique<AppDelegate>(system, std::move(s));
        if (probeFails) api().permissions().prepareCapture = [](std::function<void(bool)> done) { done(false); };
        platform::ui::Application::shared().setDelegate(delegate.get());
        delegate->applicationDidFinishLaunching();
        system.runUntilIdle();
        recovery->answer(true);
        system.runUntilIdle();
        api().permissions().completed = true;
    }
    std::string key() const { return api().displays().front().key; }
    void grade(RetroFilter filter) {
        DisplayAdjustment adjustment;
        adjustment.retro.filter = filter;
        api().settings().adjustment = adjustment;
        api().settings().adjustmentsByDisplayKey[key()] = adjustment;
    }
};

TEST_F(CaptureShellTest, ApplyingSettingsAndTheTickRunInOrder) {
    launchWithCapture();
    ASSERT_EQ(api().displays().size(), 2u);
    system.advance(3s);  // the launch's display refreshes have run
    api().startupCaptureHeld() = true;
    api().overlays().startupHeld = true;
    grade(RetroFilter::greenTerminal);

    // Held at start-up: no capture yet, but the retro features follow the settings.
    actions.clear();
    delegate->applySettings();
    const std::string k = key();
    const std::string other = api().displays()[1].key;
    EXPECT_EQ(actions, (std::vector<std::string>{"retro pointer " + k + "+art",
                                                 "retro key clack " + k + "=0.5 " + other + "=0.0", "controls update"}));

    // The terminal appearance taking effect applies the settings once more
    // (still held); then the tick releases the start-up hold and refreshes
    // the folder colour, and its settled presentation starts the capture and
    // updates the retro features; the tick's own apply updates it in place;
    // the key sounds are unchanged.
    actions.clear();
    system.advance(1s);
    EXPECT_EQ(actions, (std::vector<std::string>{"retro pointer " + k + "+art", "controls update", "folder tint", "make " + k,
                                                 "bypass off " + k, "start " + k, "retro pointer " + k + "+art",
                                                 "controls update", "update " + k, "bypass off " + k, "retro pointer " + k + "+art"}));
    EXPECT_FALSE(api().startupCaptureHeld());
    EXPECT_EQ(logLines("startup display graph settled; beginning capture after complete restoration").size(), 2u);

    // The next ticks update the running capture in place.
    actions.clear();
    system.advance(1s);
    EXPECT_EQ(actions, (std::vector<std::string>{"update " + k, "bypass off " + k, "retro pointer " + k + "+art"}));

    // Filters off: the capture bypasses, the pointer and the key sounds have no target.
    actions.clear();
    delegate->toggleEnabled();
    EXPECT_EQ(actions, (std::vector<std::string>{"close fades", "update " + k, "bypass on " + k, "retro pointer",
                                                 "retro key clack", "controls update"}));

    // The lower CPU mode stops everything through the overlay controller.
    actions.clear();
    cpu->setMode(CaptureCPUMode::lowerCPU);
    system.runUntilIdle();
    // Then the settings are applied, and once more when the terminal
    // appearance is given back (no terminal filter is left).
    EXPECT_EQ(actions, (std::vector<std::string>{"retro stop pointer", "retro stop key clack", "close fades", "stop " + k,
                                                 "close fades", "retro stop pointer", "retro stop key clack", "controls update",
                                                 "close fades", "retro stop pointer", "retro stop key clack", "controls update"}));
    EXPECT_TRUE(api().overlays().sessions.empty());
}

TEST_F(CaptureShellTest, FailedCapturesAreListedThenAlertedOncePerIncident) {
    launchWithCapture();
    grade(RetroFilter::vhs);
    system.advance(1s);
    ASSERT_EQ(made.size(), 1u);
    made.back()->report = {{"failureMessage", "Vistrel lost this display's picture."}};
    made.back()->onFailure();
    system.advance(1s);  // one failure: listed only when routing, so not yet
    EXPECT_TRUE(repairState().unavailableFilters().empty());
    system.advance(1s);  // the cool-down of 1 s passed: a new capture
    ASSERT_EQ(made.size(), 2u);
    made.back()->report = {{"failureMessage", "Vistrel lost this display's picture."}};
    made.back()->onFailure();
    system.advance(1s);
    ASSERT_EQ(repairState().unavailableFilters().size(), 1u);
    EXPECT_FALSE(menus().captureStatusItem()->hidden);
    EXPECT_EQ(menus().captureStatusItem()->title.rfind("Filter unavailable: ", 0), 0u);
    EXPECT_EQ(menus().statusItem()->button.toolTip, menus().captureStatusItem()->title);
    EXPECT_EQ(repairState().incident().notified, (std::set<std::string>{key()}));
    system.advance(5s);
    EXPECT_EQ(repairState().incident().notified.size(), 1u);

    // The lower CPU mode empties the list and hides the item.
    cpu->setMode(CaptureCPUMode::lowerCPU);
    system.advance(1s);
    EXPECT_TRUE(repairState().unavailableFilters().empty());
    EXPECT_TRUE(menus().captureStatusItem()->hidden);
}

TEST_F(CaptureShellTest, RouteDiagnosisHoldsTheDisplayDecidesAndIsNotRepeated) {
    launchWithCapture(/*probeFails=*/true);
    grade(RetroFilter::vhs);
    system.advance(4s);  // start-up released, display list stable for 3 s
    ASSERT_TRUE(repair().canRunDiagnosis());
    const DisplayInfo target = api().displays().front();
    ASSERT_TRUE(repair().beginDiagnosis(target));
    EXPECT_TRUE(api().overlays().routeDiagnosisHeld.count(target.key));
    EXPECT_FALSE(api().overlays().sessions[target.key]->captureController);
    // A second request while one runs leaves the running one alone.
    EXPECT_FALSE(repair().beginDiagnosis(api().displays()[1]));
    EXPECT_EQ(repairState().diagnosisTarget(), target);
    EXPECT_TRUE(api().overlays().routeDiagnosisHeld.count(target.key));
    EXPECT_EQ(repairState().automatic().attempted.size(), 1u);

    system.advance(1s);
    EXPECT_FALSE(repair().diagnosisBusy());
    EXPECT_FALSE(repairState().diagnosisTarget());
    EXPECT_TRUE(api().overlays().routeDiagnosisHeld.empty());
    EXPECT_EQ(logLines("independent capture route diagnosis display=" + target.key +
                       " result=region=64/64 displayID=64/64 current=true")
                  .size(),
              1u);
    EXPECT_EQ(repairState().automatic().lastResult()["result"], "region=64/64 displayID=64/64");
    // The route is fine: the filter runs again, and the same display in the
    // same state is not diagnosed a second time.
    EXPECT_TRUE(api().overlays().sessions[target.key]->captureController);
    EXPECT_FALSE(repair().beginDiagnosis(target));
}

TEST_F(CaptureShellTest, SwitchingFiltersOffCancelsADiagnosisAndForgetsIt) {
    launchWithCapture(/*probeFails=*/true);
    grade(RetroFilter::vhs);
    system.advance(4s);
    ASSERT_TRUE(repair().beginDiagnosis(api().displays().front()));
    delegate->toggleEnabled();
    EXPECT_FALSE(repair().diagnosisBusy());
    EXPECT_EQ(logLines("result=cancelled current=false").size(), 1u);
    EXPECT_TRUE(repairState().automatic().attempted.empty());
}

TEST_F(CaptureShellTest, ARouteRestartIsRecordedBeforeItLaunchesAndNotRepeated) {
    launchWithCapture();
    ASSERT_TRUE(repair().requestRouteRestart("A|B"));
    EXPECT_TRUE(api().replacementLaunching());
    EXPECT_EQ(menus().captureStatusItem()->title, "Repairing display filters…");
    ASSERT_TRUE(repairState().automatic().attempt);
    EXPECT_EQ(repairState().automatic().attempt->topology, "A|B");
    EXPECT_EQ(logLines("restarting Vistrel normally once").size(), 1u);
    EXPECT_FALSE(repair().requestRouteRestart("C"));
    EXPECT_EQ(logLines("automatic capture route restart withheld by persistent incident/cooldown budget").size(), 1u);
}

TEST_F(CaptureShellTest, RetroFrameDialsAndPowerButton) {
    launchWithCapture();
    grade(RetroFilter::amberTerminal);
    delegate->applySettings();
    ASSERT_TRUE(retro->callbacks.dialChange);
    retro->callbacks.dialChange(key(), RetroLiveFeatures::Dial::contrast, 0.3);
    EXPECT_DOUBLE_EQ(*retro->callbacks.dialValue(key(), RetroLiveFeatures::Dial::contrast), 0.3);
    actions.clear();
    retro->callbacks.dialChange(key(), RetroLiveFeatures::Dial::volume, 1.7);
    retro->callbacks.dialChange(key(), RetroLiveFeatures::Dial::volume, -0.2);
    EXPECT_EQ(actions.front(), "retro volume 1.0");
    EXPECT_NE(std::find(actions.begin(), actions.end(), "retro volume 0.0"), actions.end());
    retro->callbacks.powerOff(key());
    EXPECT_EQ(api().settings().adjustment.retro.filter, RetroFilter::off);
    EXPECT_EQ(api().settings().adjustmentsByDisplayKey[key()].retro.filter, RetroFilter::off);
    EXPECT_EQ(retro->pointerTargets.size(), 0u);
}

TEST_F(CaptureShellTest, ThePreparedPanelsFollowTheDisplaysAndHideOnlyWhenAFrameMoved) {
    launchWithCapture();
    delegate->applySettings();
    auto keys = [](const auto& panels) {
        std::vector<std::string> out;
        for (const auto& [key, panel] : panels) out.push_back(key);
        return out;
    };
    std::vector<std::string> listed;
    for (const auto& display : api().displays()) listed.push_back(display.key);
    std::sort(listed.begin(), listed.end());
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(keys(arrows.panels), listed);
    EXPECT_EQ(keys(rulers.panels), listed);
    EXPECT_EQ(keys(hover.windows), listed);
    const DisplayInfo external = api().displays()[1];
    for (auto* panel : {arrows.panels[external.key].get(), rulers.panels[external.key].get(), hover.windows[external.key].get()}) {
        EXPECT_EQ(panel->frame(), platform::Rect(external.frame.minX(), external.frame.minY(), 1, 1));
        EXPECT_DOUBLE_EQ(panel->alphaValue(), 0.001);
        EXPECT_TRUE(panel->ignoresMouseEvents());
    }
    EXPECT_EQ(arrows.panels[external.key]->level(), 1004);
    EXPECT_EQ(rulers.panels[external.key]->level(), 1003);

    // A settings change with the same frames leaves a shown highlight and the arrows alone.
    arrows.visible = true;
    hover.show(external.key, nullptr);
    const auto* highlight = hover.windows[external.key].get();
    delegate->applySettings();
    EXPECT_TRUE(arrows.visible);
    EXPECT_EQ(hover.selected, external.key);
    EXPECT_EQ(hover.windows[external.key].get(), highlight) << "kept, not made again";
    EXPECT_EQ(highlight->frame(), external.frame);

    // A moved display hides both once.
    ASSERT_FALSE(world->admin({{"op", "admin.move"}, {"display", external.id}, {"x", -1920}, {"y", 0}}).contains("message"));
    delegate->applySettings();
    EXPECT_FALSE(arrows.visible);
    EXPECT_FALSE(hover.selected);
    EXPECT_EQ(hover.windows[external.key]->frame().width(), 1);

    // An unplugged display loses its panels; none is left without displays.
    ASSERT_FALSE(world->admin({{"op", "admin.unplug"}, {"display", external.id}}).contains("message"));
    delegate->applySettings();
    EXPECT_EQ(arrows.panels.size(), 1u);
    EXPECT_FALSE(rulers.panels.count(external.key));
    EXPECT_FALSE(hover.windows.count(external.key));
}

TEST_F(CaptureShellTest, AReconfiguredDisplayRefreshesNowAndThreeTimesMoreKeepingTheControlsOnScreen) {
    launchWithCapture();
    system.advance(3s);
    controls->shown = true;
    actions.clear();
    delegate->displayReconfigured(api().displays()[1].id, 0x8);
    auto fits = [&] { return std::count(actions.begin(), actions.end(), "controls fit"); };
    EXPECT_EQ(fits(), 1);
    // A second event within the refreshes cancels those not yet run.
    system.advance(300ms);
    EXPECT_EQ(fits(), 2);
    delegate->displayReconfigured(api().displays()[1].id, 0x8);
    EXPECT_EQ(fits(), 3);
    system.advance(2s);
    EXPECT_EQ(fits(), 6) << "0, 0.2, 0.6 and 1.5 s after the last event";
    EXPECT_NE(std::find(actions.begin(), actions.end(), "controls update"), actions.end())
        << "the open controls follow every apply";

    // A pending management request shows that section at the next tick.
    actions.clear();
    api().pendingManageForDisplayChange() = true;
    system.advance(1s);
    EXPECT_EQ(std::count(actions.begin(), actions.end(), "controls manage"), 1);
    EXPECT_FALSE(api().pendingManageForDisplayChange());
}

}  // namespace
}  // namespace vistrel::testing
