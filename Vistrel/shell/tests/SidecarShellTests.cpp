// The delegate's Sidecar and portrait pieces on the in-process world and the
// virtual clock: the real controls window offers the iPad portrait choice
// for a selected landscape Sidecar iPad and drives the portrait controller,
// and an explicit Reload that cannot reconnect the iPad tells the user once
// the other displays are restored.
#include "Vistrel/shell/tests/ShellFixture.h"

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/controls/ControlsView.h"
#include "Vistrel/controls/tests/ControlsFixture.h"
#include "Vistrel/displays/ResolutionControlView.h"
#include "Vistrel/displays/SidecarAddController.h"
#include "Vistrel/displays/SidecarPortraitController.h"
#include "Vistrel/shell/PermissionCoordinator.h"
#include "Vistrel/ui/ScalableLabel.h"
#include "Vistrel/ui/ThemedPopup.h"
#include "platform/testing/Artifacts.h"
#include "platform/ui/Window.h"

using namespace std::chrono_literals;

namespace vistrel::testing {
namespace {

const char* const kIPadKey = "5E1DECA7-0A0B-4C0D-8E0F-1A2B3C4D5E6F";  // the iPad's display in both worlds

class SidecarShellTest : public ShellTest {
protected:
    std::string scenario() const override { return "sidecar"; }

    // Launches with the permission flow completing at once, so the start-up
    // restoration begins and the controls window opens.
    void launchRestoring(ShellServices s) {
        delegate = std::make_unique<AppDelegate>(system, std::move(s));
        platform::ui::Application::shared().setDelegate(delegate.get());
        delegate->applicationDidFinishLaunching();
        system.runUntilIdle();
        api().permissions().permissions = [] { return std::pair<bool, bool>{true, true}; };
        api().permissions().prepareCapture = [](std::function<void(bool)> done) { done(true); };
        recovery->answer(true);
        system.runUntilIdle();
        for (int i = 0; i < 10 && !api().permissions().completed; ++i) system.advance(800ms);
        ASSERT_TRUE(api().permissions().completed);
    }
    bool advanceUntil(const std::function<bool()>& done, double limit, double step = 0.1) {
        for (double t = 0; !done() && t < limit; t += step) system.advance(platform::Seconds(step));
        return done();
    }
};

TEST_F(SidecarShellTest, TheControlsWindowOffersPortraitForASelectedLandscapeIPadAndStartsIt) {
    ControlsTestParts scaling(system);
    auto portrait = SidecarPortraitController::create(system);
    portrait->cpuMode = [] { return CaptureCPUMode::normal; };
    portrait->selectedKey = [&] { return scaling.controller->selectedKey(); };
    portrait->canAdjustSelected = [] { return true; };
    portrait->helperURL = [] { return std::optional<std::string>(); };  // no Tiltwell here: the start fails visibly
    ShellServices s = services();
    s.scaling = scaling.controller.get();
    s.portrait = portrait.get();
    s.controls = makeControls(scaling.controller.get());
    auto controls = s.controls;
    launchRestoring(std::move(s));
    ASSERT_TRUE(controls->exists());
    auto* view = dynamic_cast<ControlsView*>(controls->presetMenu());
    ASSERT_NE(view, nullptr);
    view->setMode(ControlsMode::manage, false);
    ResolutionControlView& panel = *view->resolutionView;

    delegate->selectDisplay(std::string("37D8832A-2D66-02CA-B9F7-8F30A301B230"));  // the laptop: no portrait choice
    delegate->applySettings();
    system.runUntilIdle();
    EXPECT_TRUE(panel.portraitTitle->isHidden());
    const double without = panel.frame().height();

    delegate->selectDisplay(std::string(kIPadKey));
    delegate->applySettings();
    system.runUntilIdle();
    ASSERT_TRUE(portrait->isPortraitOffered());
    EXPECT_FALSE(panel.portraitTitle->isHidden());
    EXPECT_EQ(panel.portraitTitle->text(), "iPad portrait \u00b7 experimental");
    // The group lies inside the panel, which grew by it.
    EXPECT_EQ(panel.frame().height(), panel.preferredHeight(panel.frame().width()));
    EXPECT_GE(panel.frame().height(), without + 110 - 1);
    EXPECT_LE(panel.portraitHelp->frame().bottom(), panel.bounds().bottom());
    const QImage shown = controls->window()->snapshot();
    platform::testing::saveArtifact(shown, "shell", "controls-manage-ipad-portrait-offered");
    platform::testing::saveArtifact(panel.grab().toImage(), "shell", "resolution-panel-ipad-portrait-offered");

    // Choosing "Portrait clockwise" in the pop-up starts the mode; without
    // Tiltwell the start fails and says so in the group's help.
    panel.portraitChoice->selectItem(1);
    panel.portraitChoice->action();
    EXPECT_EQ(portrait->turn, PortraitTurn::clockwise);
    EXPECT_EQ(portrait->status.rfind("Could not start portrait: ", 0), 0u) << portrait->status;
    EXPECT_EQ(panel.portraitHelp->text(), portrait->status);
    EXPECT_EQ(panel.portraitChoice->indexOfSelectedItem(), std::optional<std::size_t>(0));
}

// After the start-up hold the set-up presentation still runs; its end shows
// Manage displays again and lists the iPads afresh, so until then the add
// button must not look ready, and it is told as soon as the presentation ends.
TEST_F(SidecarShellTest, TheAddButtonLooksReadyOnlyOnceTheSetUpPresentationHasEnded) {
    auto add = SidecarAddController::create(system, appDefaults());
    add->helperURL = [] { return std::optional<std::string>(); };  // the start-up preflight finishes at once
    std::optional<bool> shown;
    auto observer = system.notificationCenter().addObserver(kSidecarAddChangedNotification,
                                                            [&](const platform::Notification&) { shown = add->ready(); });
    ShellServices s = services();
    s.sidecarAdd = add.get();
    launchRestoring(std::move(s));
    ASSERT_TRUE(advanceUntil([&] { return !api().startupCaptureHeld(); }, 5));
    ASSERT_TRUE(restoration().setupPresentationActive());
    EXPECT_FALSE(add->ready()) << "a pick now would be dropped when the presentation ends";
    EXPECT_NE(shown, std::optional<bool>(true));
    ASSERT_TRUE(advanceUntil([&] { return !restoration().setupPresentationActive(); }, 20));
    EXPECT_TRUE(add->ready());
    EXPECT_EQ(shown, std::optional<bool>(true)) << "the button was not told when the presentation ended";
}

class SidecarReloadShellTest : public SidecarShellTest {
protected:
    std::string scenario() const override { return "laptop-ipads"; }
    // The controls window's own scaling controller: the process-wide one
    // would outlive this case's System. Kept until the delegate has gone.
    ControlsTestParts scaling{system};
};

TEST_F(SidecarReloadShellTest, AReloadThatCannotReconnectTheIPadTellsTheUserOnceTheOthersAreRestored) {
    world->admin({{"op", "admin.ipad-connect"}, {"ipad", "studio"}});
    world->admin({{"op", "admin.sidecar-next-disconnect"}, {"outcome", "fail"}});
    system.runUntilIdle();
    ShellServices s = services({"--reload-displays"});
    s.scaling = scaling.controller.get();
    s.controls = makeControls(scaling.controller.get());
    launchRestoring(std::move(s));
    ASSERT_TRUE(advanceUntil([&] { return !logLines("Sidecar connection callback success=false").empty(); }, 10));
    const auto told = [&] {
        for (const std::string& alert : alerts)
            if (alert.rfind("Sidecar could not reconnect|Your other displays have been restored.", 0) == 0) return true;
        return false;
    };
    EXPECT_FALSE(told()) << "not before the other displays are restored";
    EXPECT_TRUE(advanceUntil(told, 30)) << "the iPad's display list never changed, yet the failure is told";
    system.advance(10s);
    EXPECT_EQ(std::count_if(alerts.begin(), alerts.end(),
                            [](const std::string& a) { return a.rfind("Sidecar could not reconnect|", 0) == 0; }),
              1);
}

}  // namespace
}  // namespace vistrel::testing
