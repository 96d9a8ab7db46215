/*
 * Drives the controls window through its controller and checks what the panel shows, enables,
 * reports and draws. The fixture plays the owner: callbacks append text to one ordered list, while
 * the panel reads its colour values from a settings object that those callbacks leave untouched.
 * An edit therefore sticks only where a test installs callbacks that write to that object.
 * Settings are put in place before make(), or changed later and followed by an update() call; a
 * change of CPU mode reaches the panel without one. Hints that run on time are stepped with
 * system.advance, and the drawing tests sample pixels from snapshots of the window.
 */
#include <gtest/gtest.h>

#include <QImage>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/colour/CurvePoints.h"
#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/controls/ColourFilterToggle.h"
#include "Vistrel/controls/ControlsPanelView.h"
#include "Vistrel/controls/ControlsTabButton.h"
#include "Vistrel/controls/ControlsView.h"
#include "Vistrel/controls/ControlsWindowController.h"
#include "Vistrel/controls/GammaCurveView.h"
#include "Vistrel/controls/GlobalControlsView.h"
#include "Vistrel/controls/ImageMatchButton.h"
#include "Vistrel/controls/SelectiveColourView.h"
#include "Vistrel/scaling/ResolutionStableWindow.h"
#include "Vistrel/ui/ColourWheelView.h"
#include "Vistrel/ui/ControlsContainer.h"
#include "Vistrel/ui/ScalableLabel.h"
#include "Vistrel/ui/ThemedButton.h"
#include "Vistrel/ui/ThemedPopup.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "Vistrel/ui/tests/KitFixture.h"
#include "ControlsFixture.h"
#include "platform/testing/Artifacts.h"
#include "platform/ui/Menu.h"
#include "platform/ui/UiTesting.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

// Makes a 1440 by 900 display at y 0. Passing x 1440 puts one directly to the right of another;
// fields not set here keep their defaults.
DisplayInfo display(std::uint32_t id, const std::string& key, const std::string& name, double x = 0) {
    DisplayInfo d;
    d.id = id;
    d.key = key;
    d.name = name;
    d.frame = platform::Rect(x, 0, 1440, 900);
    return d;
}

// What the owner heard, in order.
struct Heard {
    // An entry is the kind of event and then its detail, as in "display built-in". An empty preset
    // id leaves a trailing space, as in "preset 1 ".
    std::vector<std::string> events;
};

// Starts with two attached displays and the studio one selected. Tests may change the displays or
// the settings before calling make(), which hands both to the controller.
class ControlsViewTest : public testing::KitTest {
protected:
    ControlsViewTest() {
        setTheme(ThemeChoice::quenlix, AppearanceChoice::light);
        displays = {display(1, "built-in", "Built-in Display"), display(2, "studio", "Studio Display", 1440)};
        settings.selectedDisplayKey = "studio";
    }

    // Returns callbacks that only record. They reach the fixture through its pointer, so they must
    // not be called after it is gone, and every set made here writes to the same list. Doubles go
    // through std::to_string and so carry six decimals: 0.5 is heard as "saturation 0.500000".
    ControlsCallbacks recordingCallbacks() {
        ControlsCallbacks c;
        // The closures below copy this lambda rather than refer to it, because it goes out of
        // scope when the function returns.
        auto note = [this](std::string what) { heard.events.push_back(std::move(what)); };
        c.onPresetAction = [note](const PresetAction& a) { note("preset " + std::to_string(int(a.kind)) + " " + a.id); };
        c.onDisplayChanged = [note](const std::string& key) { note("display " + key); };
        c.onSaturationChanged = [note](double v) { note("saturation " + std::to_string(v)); };
        c.onColourChanged = [note](int i, ColourOffset) { note("colour " + std::to_string(i)); };
        c.onSelectiveChanged = [note](int band, const SelectiveAdjustment&) { note("selective " + std::to_string(band)); };
        c.onCustomColoursChanged = [note](const std::vector<CustomSelectiveColour>&) { note("custom"); };
        // The event says only that a curve arrived, so the points are kept separately for tests
        // that check their values.
        c.onCurveChanged = [this, note](const std::vector<float>& points) {
            curves.push_back(points);
            note("curve");
        };
        c.onGammaModifiersChanged = [note](float, float) { note("gamma"); };
        c.onBalanceChanged = [note](float, float) { note("balance"); };
        c.onSimpleColourChanged = [note](ColourOffset) { note("simple"); };
        c.onRetroChanged = [note](const RetroSettings&) { note("retro"); };
        c.onReset = [note] { note("reset"); };
        return c;
    }

    // Builds and shows a window from the current displays and settings. Replacing an existing
    // controller here would construct the new one before destroying the old, so a test that calls
    // this repeatedly resets the controller first.
    ControlsView& make() {
        controller = std::make_unique<ControlsWindowController>(system, displays, testing::colourSource(settings),
                                                                recordingCallbacks(), world.parts());
        controller->showWindow();
        return controller->controlsView();
    }

    // Changes the mode in the parts that the controller was given; the panel's enabled states
    // follow without a call to update().
    void setCPUMode(CaptureCPUMode mode) { world.cpu.setMode(mode); }

    testing::ControlsTestParts world{system};
    std::vector<DisplayInfo> displays;
    BoostSettings settings;  // the owner's colour state, which the panel reads
    Heard heard;
    // One full list of points for each curve report, in the order of arrival.
    std::vector<std::vector<float>> curves;
    // Declared last so that it is destroyed first: it reads the settings and calls into the event
    // list, and both have to outlive it.
    std::unique_ptr<ControlsWindowController> controller;
};

TEST_F(ControlsViewTest, ANewWindowOpensOnManageDisplaysWithItsSections) {
    ControlsView& view = make();
    EXPECT_EQ(view.controlsMode, ControlsMode::manage);
    // The progress is 1 while the manage section is open and 0 once another section has replaced
    // it, as the end of this test checks.
    EXPECT_EQ(view.workspaceProgress, 1);
    EXPECT_EQ(controller->window().title(), "Vistrel");
    EXPECT_FALSE(view.managePanel->isHidden());
    EXPECT_FALSE(view.workspaceClip->isHidden());
    EXPECT_TRUE(view.detailClip->isHidden());
    EXPECT_TRUE(view.retroClip->isHidden());
    EXPECT_TRUE(view.simpleClip->isHidden());
    EXPECT_TRUE(view.manageHeader->sectionSelected());
    EXPECT_EQ(view.manageHeader->accessibilityValue, "Selected");
    EXPECT_EQ(view.detailedHeader->accessibilityValue, "");
    // The minimise button is placed but never added.
    EXPECT_EQ(view.workspaceCollapse->superview(), nullptr);
    EXPECT_EQ(view.workspaceCollapse->accessibilityLabel, "Minimise Manage displays");
    EXPECT_FALSE(view.workspaceCollapse->frame().isEmpty());

    // The mode asked for and the mode that results differ for simple, which lands on detailed.
    struct Row {
        ControlsMode asked, shown;
    };
    for (Row row : {Row{ControlsMode::simple, ControlsMode::detailed}, Row{ControlsMode::retro, ControlsMode::retro},
                    Row{ControlsMode::detailed, ControlsMode::detailed}}) {
        // Animated, yet the mode is read straight afterwards: it changes at once and does not wait
        // for a fade to finish.
        view.setMode(row.asked, true);
        EXPECT_EQ(view.controlsMode, row.shown);
    }
    view.toggleControlsView(0);  // any tag but 1 is the retro section
    EXPECT_EQ(view.controlsMode, ControlsMode::retro);
    EXPECT_FALSE(view.retroClip->isHidden());
    EXPECT_TRUE(view.globalControls->isHidden());
    EXPECT_TRUE(view.simplePanel->isHidden());
    view.toggleControlsView(1);
    EXPECT_EQ(view.controlsMode, ControlsMode::detailed);
    EXPECT_FALSE(view.globalControls->isHidden());
    EXPECT_FALSE(view.imageMatchButton->isHidden());
    EXPECT_TRUE(view.workspaceClip->isHidden());
    EXPECT_EQ(view.workspaceProgress, 0);
}

// Pins the width at which the header changes its layout. At 759 the card is 148 high and the save
// button sits below the preset popup; at 760 the card is 108 high and the button is no longer
// lower than the popup.
TEST_F(ControlsViewTest, HeaderCardAndSaveButtonFollowTheWidth) {
    ControlsView& view = make();
    struct Row {
        double width;
        double cardHeight;
        bool saveBelowPopup;
    };
    for (Row row : {Row{759, 148, true}, Row{760, 108, false}}) {
        controller->window().setFrame(platform::Rect(0, 0, row.width, 830));
        EXPECT_EQ(view.bounds().width(), row.width);
        EXPECT_EQ(view.currentLayout().header.height(), row.cardHeight) << row.width;
        const QRectF popup = view.presetPopup->frame(), save = view.savePresetButton->frame();
        EXPECT_EQ(save.top() > popup.top(), row.saveBelowPopup) << row.width;
        // The popup for managing presets shares the save button's row in both layouts, so the two
        // move together.
        EXPECT_EQ(view.managePresetPopup->frame().top(), save.top());
        EXPECT_EQ(save.width(), 88);  // Quenlix at step 0
    }
}

// The panel keeps no colour state: an edit goes to the owner, and the panel
// then shows what the owner holds, whether the owner took the edit or not.
TEST_F(ControlsViewTest, AnEditGoesToTheOwnerAndThePanelShowsWhatTheOwnerHolds) {
    ControlsView& view = make();
    view.setMode(ControlsMode::detailed, false);
    // An owner that hears but keeps nothing: the panel stays on the owner's values.
    view.globalControls->onSaturation(0.5);
    view.colourWheelChanged(1, {0.2, 0.2});
    ASSERT_EQ(heard.events, (std::vector<std::string>{"saturation 0.500000", "colour 1"}));
    // The recording callbacks left the settings alone, so the panel still shows the owner's zero
    // although 0.5 was sent.
    EXPECT_EQ(view.globalControls->adjustment.saturationIndex, 0);
    EXPECT_EQ(view.colourWheels[1]->offset, ColourOffset{});

    // An owner that takes each edit: the panel shows it once the owner has it.
    setAdjustmentEdits(view.callbacks, [this](const std::function<void(DisplayAdjustment&)>& change) {
        // Applies the panel's change to the settings that the panel reads. Without this line the
        // edits would be logged but the values checked below would not move.
        change(settings.adjustment);
        heard.events.push_back("taken");
    });
    view.globalControls->onSaturation(0.5);
    view.globalControls->onGamma(0.25f, -0.5f);
    view.globalControls->onBalance(0.1f, -0.2f);
    view.colourWheelChanged(1, {0.2, 0.2});
    // Two entries from the first owner and one "taken" for each of the four edits.
    EXPECT_EQ(heard.events.size(), 6u);
    EXPECT_EQ(settings.adjustment.tint, -0.2f);
    const DisplayAdjustment& shown = view.globalControls->adjustment;
    EXPECT_EQ(shown.saturationIndex, 0.5);
    EXPECT_EQ(shown.gammaBrightness, 0.25f);
    EXPECT_EQ(shown.gammaContrast, -0.5f);
    EXPECT_EQ(shown.temperature, 0.1f);
    EXPECT_EQ(shown.tint, -0.2f);
    // Compared with the position derived from the owner's adjustment, not with the 0.2, 0.2 that
    // was sent, because the panel shows what the owner's state yields.
    EXPECT_EQ(view.colourWheels[1]->offset, settings.adjustment.effectiveWheelPositions()[1]);
    // Guards the line above, which would also pass if both offsets had stayed at zero.
    EXPECT_NE(view.colourWheels[1]->offset, ColourOffset{});
    // Puts the recorder back so that the next events are heard by name instead of as "taken". The
    // edits already taken stay in the settings.
    view.callbacks = recordingCallbacks();

    // The simple section's white wheel reports as colour wheel 3.
    view.simpleView->onWhite({0.2, 0.1});
    EXPECT_EQ(heard.events.back(), "colour 3");
    view.simpleView->onColour({0.1, 0});
    EXPECT_EQ(heard.events.back(), "simple");

    // A released panel's closures do nothing.
    auto saturation = view.globalControls->onSaturation;
    // The closures are copied out while the panel exists; reaching them through the view after the
    // reset would read freed memory.
    auto wheel = view.colourWheels[0]->onChange;
    controller.reset();
    // Counted after the reset, so that anything reported while the panel was being torn down does
    // not affect the comparison.
    const std::size_t before = heard.events.size();
    saturation(0.9);
    wheel({0.3, 0.3});
    EXPECT_EQ(heard.events.size(), before);
}

// Switches the CPU mode under an open panel and checks that a wheel edit is refused there as well
// as the wheel being disabled.
TEST_F(ControlsViewTest, WheelEditsNeedACPUModeThatAllowsFilters) {
    ControlsView& view = make();
    view.colourWheelChanged(1, {0.2, 0.2});  // no stored mode counts as normal
    EXPECT_EQ(heard.events, (std::vector<std::string>{"colour 1"}));
    setCPUMode(CaptureCPUMode::lowerCPU);
    const ColourOffset before = view.colourWheels[2]->offset;
    // Goes through the wheel's own closure, the route a drag reports by, so the refusal has to
    // hold there too. The count stays at the one edit made earlier, and the wheel keeps its
    // offset.
    view.colourWheels[2]->onChange({0.4, 0.1});
    EXPECT_EQ(heard.events.size(), 1u);
    EXPECT_EQ(view.colourWheels[2]->offset, before);
    // The lower mode keeps the sliders but not saturation, wheels, selective colours or the curve.
    EXPECT_TRUE(view.globalControls->sliders[0]->isEnabled());
    EXPECT_FALSE(view.globalControls->sliders[2]->isEnabled());
    EXPECT_FALSE(view.colourWheels[0]->isEnabled());
    EXPECT_FALSE(view.curveView->isEnabled);
    EXPECT_FALSE(view.gammaResetButton->isEnabled());
    EXPECT_FALSE(view.selectiveView->canApply);
    EXPECT_TRUE(view.presetPopup->isEnabled());
    // The retro section dims to 0.45 in this mode, unlike the 0.35 that the wheels take when no
    // display is attached.
    EXPECT_EQ(view.retroView->alphaValue(), 0.45);
    view.resetBrightnessMapping();  // the disabled reset sends nothing
    EXPECT_TRUE(curves.empty());
}

// Takes one panel through three states in turn: selected display attached, selected display
// missing, and no displays at all. Because the window is built once, before the loop, the rows
// test that update() undoes the previous state as well as setting the new one.
TEST_F(ControlsViewTest, RefreshShowsWhetherTheSelectedDisplayIsAttached) {
    struct Row {
        const char* name;
        std::vector<DisplayInfo> displays;
        std::optional<std::string> selected;
        // Expected menu titles, with an empty string standing for a separator.
        std::vector<std::string> popupTitles;
        bool popupEnabled;
        // The label's text is checked even when it is hidden, so the attached row expects the "not
        // attached" wording too.
        const char* label;
        bool labelHidden;
        bool controlsEnabled;
    };
    const DisplayInfo a = display(1, "built-in", "Built-in Display"), b = display(2, "studio", "Studio Display", 1440);
    const std::vector<Row> rows = {
        {"attached", {a, b}, "studio", {"Built-in Display", "Studio Display"}, true, "Selected display is not attached.", true, true},
        {"detached",
         {a},
         "studio",
         {"Selected display is not attached", "", "Built-in Display"},
         true,
         "Selected display is not attached.",
         false,
         false},
        {"no displays", {}, "studio", {"Selected display is not attached"}, false, "No displays are visible to Vistrel.", false, false},
    };
    ControlsView& view = make();
    for (const Row& row : rows) {
        // Starts the row from default settings, so nothing but the selected key is carried into
        // the update.
        settings = BoostSettings();
        settings.selectedDisplayKey = row.selected;
        view.update(row.displays);
        std::vector<std::string> titles;
        for (auto& item : view.displayPopup->menu().items) titles.push_back(item->separator ? "" : item->title);
        EXPECT_EQ(titles, row.popupTitles) << row.name;
        ASSERT_NE(view.displayPopup->selectedItem(), nullptr) << row.name;
        // The placeholder for a missing display still carries the stored key, so the selection is
        // not lost while the display is away.
        EXPECT_EQ(view.displayPopup->selectedItem()->representedObject, row.selected) << row.name;
        EXPECT_EQ(view.displayPopup->isEnabled(), row.popupEnabled) << row.name;
        EXPECT_EQ(view.noDisplayLabel->text(), row.label) << row.name;
        EXPECT_EQ(view.noDisplayLabel->isHidden(), row.labelHidden) << row.name;
        EXPECT_EQ(view.presetPopup->isEnabled(), row.controlsEnabled) << row.name;
        EXPECT_EQ(view.colourWheels[4]->isEnabled(), row.controlsEnabled) << row.name;
        // Disabled wheels are also dimmed, to 0.35, so that the state can be seen as well as felt.
        EXPECT_EQ(view.colourWheels[4]->alphaValue(), row.controlsEnabled ? 1 : 0.35) << row.name;
        EXPECT_EQ(view.selectiveView->alphaValue(), row.controlsEnabled ? 1 : 0.35) << row.name;
        EXPECT_EQ(view.curveView->isEnabled, row.controlsEnabled) << row.name;
    }
    // After the last row the menu holds just the placeholder, which must not be selectable.
    EXPECT_FALSE(view.displayPopup->menu().items[0]->enabled);
}

// Checks which events the menus send, and then which display keys the hover preview passes on.
TEST_F(ControlsViewTest, ChoosingDisplaysAndPresetsReportsThem) {
    ControlsView& view = make();
    view.setPresetMenu({{"Neutral (no changes)", "neutral", true}, {"Warm", "p1", true}}, 1);
    EXPECT_TRUE(platform::ui::chooseItem(view.displayPopup->menu(), {0}));
    EXPECT_TRUE(platform::ui::chooseItem(view.presetPopup->menu(), {0}));
    view.savePreset();
    // The fourth entry of the managing menu reports action kind 4 with an empty id, hence "preset
    // 4 " in the list below.
    EXPECT_TRUE(platform::ui::chooseItem(view.managePresetPopup->menu(), {3}));
    EXPECT_EQ(heard.events, (std::vector<std::string>{"display built-in", "preset 0 neutral", "preset 1 ", "preset 4 "}));

    // The display menu's hover preview highlights only keys of attached
    // displays, through the menu's highlight hooks; closing clears it.
    platform::ui::Menu& menu = view.displayPopup->menu();
    // Adds an entry whose key belongs to no attached display, after Built-in at 0 and Studio at 1.
    auto& stranger = menu.addItem("Gone Display");
    stranger.representedObject = "gone";
    // The six steps below give six entries: entry 1 "studio", the stranger "-", entry 0
    // "built-in", no entry "-", entry 1 "studio", and the end of tracking "-".
    menu.highlight(1);
    menu.highlight(menu.items.size() - 1);
    menu.highlight(0);
    menu.highlight(std::nullopt);
    menu.highlight(1);
    menu.endTracking();
    EXPECT_EQ(world.highlights, (std::vector<std::string>{"studio", "-", "built-in", "-", "studio", "-"}));
}

// The rows also fix which state wins when several hold. Off beats paused in the second row, paused
// beats recovering in the third, and the title carries one suffix at a time.
TEST_F(ControlsViewTest, PresetTitleCarriesTheFilterState) {
    ControlsView& view = make();
    view.setPresetMenu({{"Warm", "p1", true}}, 0);
    struct Row {
        bool off, paused, recovering;
        const char* title;
        bool dimmed;
    };
    for (Row row : {Row{false, false, false, "Warm", false}, Row{true, true, false, "Warm (colour filter off)", true},
                    Row{false, true, true, "Warm (colour filter paused)", true},
                    Row{false, false, true, "Warm (colour filter recovering)", true}}) {
        // The flags are set directly, so the title has to be rebuilt by hand with
        // updatePresetTitle().
        view.colourOff = row.off;
        view.colourPaused = row.paused;
        view.colourRecovering = row.recovering;
        view.updatePresetTitle();
        EXPECT_EQ(view.presetPopup->displayTitle, row.title);
        EXPECT_EQ(view.presetPopup->dimmedDisplay, row.dimmed);
    }
    // The preset popup's hover asks for the toggle's attention only while the filter is off.
    view.colourOff = true;
    view.presetPopup->onHover(true);
    EXPECT_TRUE(view.bypassButton->attention);
    view.presetPopup->onHover(false);
    EXPECT_FALSE(view.bypassButton->attention);

    // The filter is still marked off here, yet fresh settings give an empty title without dimming:
    // the suffix never stands alone.
    settings = BoostSettings();
    view.update(displays);
    EXPECT_EQ(view.presetPopup->displayTitle, "");
    EXPECT_FALSE(view.presetPopup->dimmedDisplay);
}

// Follows the guidance through a click, a second click, a hover and a change of section, and then
// checks what enables the match button.
TEST_F(ControlsViewTest, MatchGuidanceLastsFourSecondsAndRestarts) {
    settings.selectedDisplayKey = "built-in";  // the reference display: no match possible
    ControlsView& view = make();
    view.setMode(ControlsMode::detailed, false);
    EXPECT_FALSE(view.imageMatchButton->isEnabled());
    EXPECT_FALSE(view.matchDisabledHint->isHidden());
    EXPECT_EQ(view.matchDisabledHint->text(), "(Select external display to enable)");

    view.imageMatchButton->onDisabledClick();
    EXPECT_FALSE(view.matchDisplayHint->isHidden());
    EXPECT_EQ(view.displayHintBorder.width, 2);
    EXPECT_EQ(view.displayHintBorder.pulse, kCompareDisplayHintAnimation);
    system.advance(3s);
    view.imageMatchButton->onDisabledClick();  // restarts the four seconds
    // Six seconds after the first click and three after the second. Had the second click not
    // restarted the time, the hint would have gone at four seconds.
    system.advance(3s);
    EXPECT_FALSE(view.matchDisplayHint->isHidden());
    // Now 4.1 s after the second click, just past its four seconds.
    system.advance(1100ms);
    EXPECT_TRUE(view.matchDisplayHint->isHidden());
    EXPECT_EQ(view.displayHintBorder.width, 0);

    // Hover shows it; leaving the section clears it at once.
    view.imageMatchButton->onHover(true);
    EXPECT_FALSE(view.matchDisplayHint->isHidden());
    view.setMode(ControlsMode::retro, false);
    // No time has passed since the change of section, so the hint was cleared by the change itself
    // and not by its timer.
    EXPECT_TRUE(view.matchDisplayHint->isHidden());

    // An external display enables the button; the lower CPU modes disable it with their help.
    settings.selectedDisplayKey = "studio";
    // The panel does not notice a change in the settings by itself; this call makes it read the
    // new selection.
    controller->update(displays);
    view.setMode(ControlsMode::detailed, false);
    EXPECT_TRUE(view.imageMatchButton->isEnabled());
    EXPECT_TRUE(view.matchDisabledHint->isHidden());
    setCPUMode(CaptureCPUMode::veryLowCPU);
    EXPECT_FALSE(view.imageMatchButton->isEnabled());
    EXPECT_EQ(view.imageMatchButton->accessibilityHelp, "Unavailable while filters are disabled in Controls.");
    EXPECT_EQ(view.matchDisabledHint->text(), "(Filters disabled in Controls)");
}

// Sends a dragged point, a reset of one point and a reset of the whole curve, and expects one
// report of the full curve for each.
TEST_F(ControlsViewTest, CurveEditsGoBackThroughTheStoredCurve) {
    settings.adjustment.curvePoints = defaultCurvePoints();
    ControlsView& view = make();
    std::vector<float> edited = view.curveView->points;
    edited[3] = 0.5f;
    view.curveView->onChange(edited);
    // The owner kept nothing of the edit above, so this reset works from the stored default curve.
    // It still reports, although point 3 already holds its default.
    view.curveView->onResetPoint(3);
    view.resetBrightnessMapping();
    ASSERT_EQ(curves.size(), 3u);
    EXPECT_FLOAT_EQ(curves[0][3], 0.5f);
    // The twelve default points lie on the diagonal from 0 to 1, so point i has the value i / 11.
    EXPECT_FLOAT_EQ(curves[1][3], 3.0f / 11);
    EXPECT_EQ(curves[2], defaultCurvePoints());
}

// Of the three reload requests only the second counts: the first comes before the button is
// enabled, and the third while a reload is running.
TEST_F(ControlsViewTest, ReloadAndBypassReachTheirOptionalCallbacks) {
    ControlsView& view = make();
    int reloads = 0, bypasses = 0;
    view.reloadFilters();  // disabled at first
    view.setReloadState(true, false, [&] { ++reloads; });
    view.reloadFilters();
    // With the second argument true the button is disabled even though the first still allows
    // reloading.
    view.setReloadState(true, true, [&] { ++reloads; });
    EXPECT_FALSE(view.reloadButton->isEnabled());
    EXPECT_EQ(view.reloadButton->accessibilityValue, "Reloading");
    view.reloadFilters();
    view.toggleBypass();  // unset: nothing
    view.onBypass = [&] { ++bypasses; };
    view.toggleBypass();
    EXPECT_EQ(reloads, 1);
    EXPECT_EQ(bypasses, 1);
}

// The toolbar is a child of the scroll view and not of the scrolled panel, which is why its frame
// stays put while the panel moves under it.
TEST_F(ControlsViewTest, TheToolbarStaysWhileThePanelScrolls) {
    ControlsView& view = make();
    ControlsScrollView& scroll = controller->scrollView();
    view.setMode(ControlsMode::detailed, false);
    ASSERT_EQ(view.toolbar->superview(), &scroll);
    const QRectF toolbar = view.toolbar->frame();
    EXPECT_EQ(toolbar.top(), 0);
    EXPECT_EQ(scroll.contentView().frame().top(), toolbar.height());
    // The scrolling below depends on this: a panel that fitted into the visible area would have
    // nothing to scroll.
    EXPECT_GT(view.frame().height(), scroll.contentView().frame().height());

    scroll.scrollToPoint({0, 100});
    EXPECT_EQ(scroll.contentView().boundsOrigin().y(), 100);
    // Scrolling down by 100 raises the content's origin to 100 and moves the panel's top to -100,
    // as measured below the toolbar.
    EXPECT_EQ(view.frame().top(), -100);
    EXPECT_EQ(view.toolbar->frame(), toolbar);
    // Re-tiling keeps the position, clamped when the panel became shorter.
    scroll.tile();
    EXPECT_EQ(scroll.contentView().boundsOrigin().y(), 100);
    view.setMode(ControlsMode::retro, false);  // scrolls to the top
    // Far past the end, so the position stops at the panel's height less the visible height, or at
    // 0 if the panel is the shorter one.
    scroll.scrollToPoint({0, 5000});
    EXPECT_EQ(scroll.contentView().boundsOrigin().y(),
              std::max(view.frame().height() - scroll.contentView().frame().height(), 0.0));

    // A visible overlay receives clicks on the toolbar too.
    auto* overlay = new InputBlockingOverlayView();
    scroll.addSubview(overlay);
    // Covers the scroll view's whole bounds, and with them the toolbar, in which the point tested
    // below lies.
    overlay->setFrame(scroll.bounds());
    EXPECT_EQ(scroll.hitTest(QPointF(20, 10)), overlay);
    overlay->setHidden(true);
    EXPECT_NE(scroll.hitTest(QPointF(20, 10)), overlay);
}

TEST_F(ControlsViewTest, MatchDisplaysFollowTheBuiltInThenMainDisplay) {
    ControlsView& view = make();
    (void)view;
    EXPECT_EQ(controller->matchReferenceDisplay()->key, "built-in");  // no display services: the first
    EXPECT_EQ(controller->matchSelectedDisplay()->key, "studio");
    // Choosing the reference display itself leaves nothing to match against it, so no selected
    // display is returned.
    controller->matchSelectedKey = "built-in";
    EXPECT_FALSE(controller->matchSelectedDisplay());
    // A key that fits no display gives no reference; there is no falling back to the first
    // display.
    controller->matchReferenceKey = "vanished";
    EXPECT_FALSE(controller->matchReferenceDisplay());
    // With the list emptied and no key set there is no first display to use either, and the answer
    // is again none.
    controller->matchDisplays.clear();
    controller->matchReferenceKey.reset();
    EXPECT_FALSE(controller->matchReferenceDisplay());
    // An available height of 520 gives a window of 500, while 1200 gives 860 and not 1180, so tall
    // screens do not stretch it. With no height known it is 830.
    EXPECT_EQ(controlsWindowHeight(520), 500);
    EXPECT_EQ(controlsWindowHeight(1200), 860);
    EXPECT_EQ(controlsWindowHeight(std::nullopt), 830);
}

TEST_F(ControlsViewTest, EverySectionDrawsUnderEveryTheme) {
    for (const testing::ThemeRow& row : testing::kThemeRows) {
        setTheme(row.theme, row.appearance);
        for (ControlsMode mode : {ControlsMode::manage, ControlsMode::detailed, ControlsMode::retro}) {
            // Destroys the previous window before make() builds the next, so two never exist at
            // once and each one is built under the theme just set.
            controller.reset();
            ControlsView& view = make();
            view.setMode(mode, false);
            const QImage image = controller->window().snapshot();
            // The detailed section is saved under the name "colours", as in the pictures of the
            // text-size steps.
            const char* section = mode == ControlsMode::manage ? "manage" : mode == ControlsMode::detailed ? "colours" : "retro";
            platform::testing::saveArtifact(image, "controls", std::string("window-") + section + "-" + row.name);
            // The header card's surface, in window coordinates (the card starts 10 below the toolbar).
            const QRectF card = view.currentLayout().header;
            const double top = view.toolbar->frame().height();
            const QColor surface = testing::pixel(image, QPointF(card.left() + 8, top + card.top() + 24));
            EXPECT_TRUE(testing::near(surface, AppTheme::current().surfaceColour(), 3))
                << row.name << " " << section << " " << surface.name().toStdString();
            if (mode == ControlsMode::detailed && AppTheme::current().isQuenlixFamily()) {
                // The sliders' block reaches the card's edge but leaves its outline drawn.
                const QRectF panel = view.detailedPanel->convertRectToWindow(view.detailedPanel->bounds());
                const QRectF sliders = view.globalControls->convertRectToWindow(view.globalControls->bounds());
                // If the sliders stopped short of the edge, the pixel test below would pass
                // without showing anything about overdrawing, so the test stops here.
                ASSERT_GE(sliders.right(), panel.right() - 1) << row.name;
                // Half a unit inside the panel's right edge, at the middle height of the sliders.
                // The surface colour at this spot would mean that the sliders' block had painted
                // over the outline.
                const QColor edge = testing::pixel(image, QPointF(panel.right() - 0.5, sliders.center().y()));
                EXPECT_FALSE(testing::near(edge, AppTheme::current().surfaceColour(), 3))
                    << row.name << " " << edge.name().toStdString();
            }
        }
    }
}

TEST_F(ControlsViewTest, WheelsAreDimmedWithNoDisplayAttached) {
    // Emptied before make(), so this checks a window that opens without displays, where the
    // earlier test reached that state through update().
    displays.clear();
    ControlsView& view = make();
    view.setMode(ControlsMode::detailed, false);
    const QImage image = controller->window().snapshot();
    platform::testing::saveArtifact(image, "controls", "window-colours-no-display");
    for (ColourWheelView* wheel : view.colourWheels) EXPECT_EQ(wheel->alphaValue(), 0.35);
    EXPECT_FALSE(view.noDisplayLabel->isHidden());
    EXPECT_EQ(view.noDisplayLabel->text(), "No displays are visible to Vistrel.");
}

}  // namespace
}  // namespace vistrel
