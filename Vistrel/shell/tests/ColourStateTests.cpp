#include "Vistrel/shell/tests/ShellFixture.h"

#include "Vistrel/controls/ColourFilterToggle.h"
#include "Vistrel/controls/ControlsView.h"
#include "Vistrel/controls/DisplayColourSettings.h"
#include "Vistrel/controls/GlobalControlsView.h"
#include "Vistrel/controls/tests/ControlsFixture.h"
#include "Vistrel/foundation/DisplayInventory.h"
#include "Vistrel/ui/ThemedPopup.h"
#include "Vistrel/shell/PermissionCoordinator.h"
#include "platform/core/Defaults.h"
#include "platform/display/DisplayReadings.h"
#include "platform/display/Screens.h"
#include "platform/display/VirtualDisplays.h"
#include "platform/ui/Window.h"

namespace vistrel::testing {
namespace {

// The controls window as the delegate sees it, with the panel's preset popup.
class ColourStateControls final : public ControlsWindow, public PresetMenuHost {
public:
    platform::ui::Window window_{platform::Rect(0, 0, 100, 100), platform::ui::style::titled};
    bool built = false;
    std::vector<PresetMenuItem> items;
    std::optional<std::size_t> selected;
    bool management = false;

    void show() override { built = true; }
    bool exists() const override { return built; }
    platform::ui::Window* window() override { return &window_; }
    bool hasSheet() const override { return false; }
    void showInstructions() override {}
    void setReloadState(bool, bool, std::function<void()>) override {}
    void setColourState(bool, bool, bool, std::function<void()>) override {}
    void showChangelog() override {}
    PresetMenuHost* presetMenu() override { return this; }

    bool presetPopupEnabled() const override { return true; }
    void setPresetMenu(const std::vector<PresetMenuItem>& i, std::optional<std::size_t> s) override {
        items = i;
        selected = s;
    }
    void setPresetManagementEnabled(bool enabled) override { management = enabled; }
    void updatePresetTitle() override {}
    std::string selectedTitle() const { return selected ? items[*selected].title : "<none>"; }
};

class ColourStateTest : public ShellTest {
protected:
    // A delegate with `controls`, launched with permissions granted and capture ready, so it opens them.
    void launchOpeningControls(std::shared_ptr<ControlsWindow> controls) {
        ShellServices s = services();
        s.controls = std::move(controls);
        launchGranted(std::move(s));
    }
    // The real controls window over this case's own scaling controller (the
    // process-wide one would outlive this case's System).
    ControlsTestParts scaling{system};
    ShellServices servicesWithScaling() {
        ShellServices s = services();
        s.scaling = scaling.controller.get();
        return s;
    }
    std::shared_ptr<ControlsWindow> makeRealControls() { return makeControls(scaling.controller.get()); }
};

TEST_F(ColourStateTest, TheDelegateKeepsItsColourStateInTheControlsLibraryAndFillsThePresetPopup) {
    DisplayAdjustment warm;
    warm.temperature = 0.5f;
    appDefaults().set("colourPresets", platform::plist::Array{platform::plist::Dictionary{
                                           {"id", "W"}, {"name", "Warm"}, {"adjustment", warm.propertyList()}}});
    auto controls = std::make_shared<ColourStateControls>();
    launchOpeningControls(controls);
    ASSERT_TRUE(controls->built);
    ASSERT_EQ(api().colourState().presetLibrary.saved.size(), 1u);
    EXPECT_EQ(&api().settings(), &api().colourState().settings);
    ASSERT_TRUE(api().settings().selectedDisplayKey);
    EXPECT_EQ(controls->selectedTitle(), "Neutral (no changes)");  // showing the controls filled the popup

    delegate->performPresetAction(PresetAction::select("W"));
    const std::string key = *api().settings().selectedDisplayKey;
    EXPECT_EQ(api().settings().adjustment, warm);
    EXPECT_EQ(api().colourState().presetIDsByDisplayKey.at(key), "W");
    EXPECT_EQ(api().settings().adjustmentsByDisplayKey.at(key), warm);
    EXPECT_EQ(*appDefaults().dictionary("presetIDsByDisplayKey")->at(key).asString(), "W");
    EXPECT_EQ(controls->selectedTitle(), "Warm");  // applying the settings refilled it
    EXPECT_TRUE(controls->management);

    api().settings().adjustment.tint = 0.25f;
    delegate->applySettings();
    EXPECT_EQ(controls->selectedTitle(), "Warm (modified)");
}

TEST_F(ColourStateTest, TheRealControlsWindowShowsTheDelegatesStateAndCommitsItsEdits) {
    auto controls = makeRealControls();
    ShellServices s = servicesWithScaling();
    s.controls = controls;
    launchGranted(std::move(s));
    ASSERT_TRUE(controls->exists());
    ASSERT_NE(controls->window(), nullptr);
    EXPECT_TRUE(controls->window()->isVisible());
    auto* view = dynamic_cast<ControlsView*>(controls->presetMenu());
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(api().settings().selectedDisplayKey);
    const std::string key = *api().settings().selectedDisplayKey;
    EXPECT_EQ(view->selectedDisplayKey(), key);
    EXPECT_EQ(view->displays.size(), api().displays().size());
    ASSERT_NE(view->presetPopup->selectedItem(), nullptr);
    EXPECT_EQ(view->presetPopup->selectedItem()->title, "Neutral (no changes)");  // filled once the window exists
    EXPECT_TRUE(view->bypassButton->requestedEnabled);  // the new window got the filter state

    // A slider edit is committed by the delegate and comes back into the panel.
    view->globalControls->onBalance(0.3f, -0.1f);
    EXPECT_EQ(api().settings().adjustment.temperature, 0.3f);
    EXPECT_EQ(api().settings().adjustmentsByDisplayKey.at(key).tint, -0.1f);
    EXPECT_EQ(view->globalControls->adjustment.temperature, 0.3f);  // what the panel shows
    ASSERT_NE(view->presetPopup->selectedItem(), nullptr);
    EXPECT_EQ(view->presetPopup->selectedItem()->title, "Custom (unsaved)");  // the edited look is no preset
    EXPECT_EQ(view->presetPopup->displayTitle, "Custom (unsaved)");

    controls->setColourState(false, false, false, [] {});
    EXPECT_TRUE(view->colourOff);
    EXPECT_FALSE(view->bypassButton->isOn());
    EXPECT_EQ(view->presetPopup->displayTitle, "Custom (unsaved) (colour filter off)");
}

// An edit is colour only: the saved adjustment and the panel follow it, the
// display list's wallpaper and panels are not walked again; a change of the
// selected display is a whole pass.
TEST_F(ColourStateTest, AnEditAppliesColourOnlyAndAChangeOfDisplayTheWholePass) {
    auto controls = makeRealControls();
    ShellServices s = servicesWithScaling();
    int wallpaperPasses = 0;
    s.wallpaper.applyDisplays = [&](const std::vector<DisplayInfo>&) { ++wallpaperPasses; };
    s.controls = controls;
    launchGranted(std::move(s));
    auto* view = dynamic_cast<ControlsView*>(controls->presetMenu());
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(api().settings().selectedDisplayKey);
    const std::string key = *api().settings().selectedDisplayKey;
    const int before = wallpaperPasses;
    ASSERT_GT(before, 0);

    view->globalControls->onBalance(0.3f, -0.1f);
    EXPECT_EQ(wallpaperPasses, before);
    EXPECT_EQ(view->globalControls->adjustment.temperature, 0.3f);  // what the panel shows
    const auto saved = appDefaults().dictionary(kAdjustmentsByDisplayKeyKey);
    ASSERT_TRUE(saved && saved->count(key));
    EXPECT_EQ(DisplayAdjustment::fromPropertyList(*saved->at(key).asDictionary()).temperature, 0.3f);

    ASSERT_TRUE(view->callbacks.onDisplayChanged);
    view->callbacks.onDisplayChanged(key);
    EXPECT_EQ(wallpaperPasses, before + 1);
    EXPECT_EQ(api().settings().adjustment.temperature, 0.3f);  // reselecting keeps the display's own adjustment
}

// The screen list as it was just before a change landed: the list is read,
// then the change runs once, so the calls that follow see the world after it.
// `real` is the in-process client's, which outlives this.
class ScreensReadBeforeAChange final : public platform::Screens {
public:
    explicit ScreensReadBeforeAChange(platform::Screens& real) : real_(real) {}
    std::function<void()> change;
    std::vector<platform::ScreenInfo> screens() override {
        std::vector<platform::ScreenInfo> list = real_.screens();
        if (auto run = std::exchange(change, nullptr)) run();
        return list;
    }

private:
    platform::Screens& real_;
};

// While a display change of the scaling controller runs, a scan that read
// the screens before the worker undid its mirror and the mirror relations
// after it has no record of the external display. A display still online
// keeps its selection, so the looks the person picks next still go to it;
// one unplugged during the change gives the selection to the main display.
TEST_F(ColourStateTest, ADisplayMissingFromOneScanDuringAChangeStaysSelectedUnlessItWasUnplugged) {
    launchGranted(servicesWithScaling());
    const std::string external = "8F2B6A3C-1D4E-4F5A-9B6C-7D8E9F0A1B2C";
    auto screens = std::make_shared<ScreensReadBeforeAChange>(system.get<platform::Screens>());
    system.provide<platform::Screens>(screens);
    // Every query reads live, as where no one reading of the displays is
    // offered, so the scan's reads of the screens and the mirrors straddle the change.
    system.provide<platform::DisplayReadings>(nullptr);
    auto worker = world->connect(system, "Brannock");
    platform::VirtualDisplayDescriptor descriptor;
    descriptor.name = "LG UltraFine (Vistrel)";
    descriptor.vendorID = kWorkerVirtualDisplayVendor;
    descriptor.productID = descriptor.serialNumber = 77;
    descriptor.maxPixelsWide = descriptor.maxPixelsHigh = 6144;

    for (const bool unplugged : {false, true}) {
        SCOPED_TRACE(unplugged ? "unplugged during the change" : "unmirrored during the change");
        auto shownThrough = worker->virtualDisplays().create(descriptor);
        ASSERT_TRUE(shownThrough);
        ASSERT_TRUE(shownThrough->applySettings({true, {{960, 540, 60}}}));
        world->admin({{"op", "admin.mirror"}, {"display", 2}, {"source", shownThrough->displayID()}});
        system.runUntilIdle();
        delegate->selectDisplay(external);
        delegate->refreshDisplays();
        ASSERT_EQ(api().settings().selectedDisplayKey, external);
        ASSERT_EQ(api().displays().size(), 2u);
        ASSERT_EQ(api().displays()[1].captureID, shownThrough->displayID());

        // The change: the worker undoes its mirror between the scan's read of
        // the screens and of the mirrors, or the display is unplugged.
        DisplayScalingController::TestApi(*scaling.controller).transitionKey() = external;
        auto change = [&] {
            world->admin({{"op", "admin.unmirror"}, {"display", 2}});
            if (unplugged) world->admin({{"op", "admin.unplug"}, {"display", 2}});
        };
        if (unplugged)
            change();
        else
            screens->change = change;
        delegate->refreshDisplays();
        ASSERT_EQ(api().displays().size(), 1u) << "this scan has no record of the external display";
        const std::string main = api().displays()[0].key;
        EXPECT_EQ(api().settings().selectedDisplayKey, unplugged ? main : external);

        // Settled: the next scan lists it directly, still the display edited.
        DisplayScalingController::TestApi(*scaling.controller).transitionKey().reset();
        shownThrough.reset();
        system.runUntilIdle();
        delegate->refreshDisplays();
        EXPECT_EQ(api().settings().selectedDisplayKey, unplugged ? main : external);
        EXPECT_EQ(api().displays().size(), unplugged ? 1u : 2u);
    }
}

}  // namespace
}  // namespace vistrel::testing
