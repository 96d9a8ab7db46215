// The retro panel: the slider mapping, the layout, the edits and what they
// send, the rows, the CPU gate, the frame menu and the pictures of the panel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QPainter>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/colour/SunsetReflections.h"
#include "Vistrel/retro/RetroThumbnails.h"
#include "Vistrel/retro/UserRetroFrames.h"
#include "Vistrel/retro/interaction/RetroFiltersView.h"
#include "Vistrel/retro/interaction/RetroPanelControls.h"
#include "Vistrel/ui/ColourWheelView.h"
#include "Vistrel/ui/ScalableLabel.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "Vistrel/ui/ThemedPopup.h"
#include "Vistrel/ui/tests/KitFixture.h"
#include "platform/testing/Artifacts.h"
#include "platform/ui/Menu.h"
#include "platform/ui/Window.h"

namespace vistrel {
namespace {

using platform::ui::Window;
using C = RetroControl;

// ---- The slider mapping ----------------------------------------------------

struct MappingRow {
    // Becomes the test's name suffix, so it has to be unique among the rows and made of letters
    // and digits only.
    const char* name;
    RetroControl control;
    // Where the knob stands, in the slider's own units: -1 to 1 for most signed controls, -10 to
    // 10 for sharpness. Key rows may lie past the end, as 1.2 and 12 do, to check the clamping.
    double position;
    // True for a step made with the keyboard, false for a position set with the mouse. The dead
    // zone and the scanline floor apply to the mouse alone.
    bool byKey;
    // The control's value before the edit. A key step builds on it, while a mouse position
    // replaces it.
    double current;
    double value;
};

class RetroSliderMapping : public ::testing::TestWithParam<MappingRow> {};

// The tolerance of 1e-12 leaves room for floating-point rounding only, so a row that lands in the
// dead zone must come out as zero for practical purposes.
TEST_P(RetroSliderMapping, GivesTheValue) {
    const MappingRow& r = GetParam();
    EXPECT_NEAR(retroSliderValue(r.control, r.position, r.byKey, r.current), r.value, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RetroSliderMapping,
    ::testing::Values(MappingRow{"deadZoneRight", C::brightness, 0.06, false, 0.3, 0},
                      MappingRow{"deadZoneLeft", C::contrast, -0.059, false, 0.3, 0},
                      MappingRow{"halfway", C::brightness, 0.5, false, 0, (0.5 - 0.06) / 0.94},
                      MappingRow{"rightEnd", C::ghostOffset, 1, false, 0, 1},
                      MappingRow{"leftEnd", C::chromaDelay, -1, false, 0, -1},
                      MappingRow{"sharpEnd", C::sharpness, 10, false, 0, 10},
                      MappingRow{"sharpDeadZone", C::sharpness, 0.5, false, 0, 0},
                      MappingRow{"keyAcrossCentre", C::brightness, retroSliderPosition(C::brightness, 0.01) - 0.1, true,
                                 0.01, -0.09},
                      MappingRow{"keyStopsAtEnd", C::saturation, 1.2, true, 0.99, 1},
                      MappingRow{"keySharpStopsAtEnd", C::sharpness, 12, true, 9.9, 10},
                      MappingRow{"scanlinesMouseFloor", C::scanlines, 0.01, false, 0.4, 0},
                      MappingRow{"scanlinesKeyKeeps", C::scanlines, 0.01, true, 0.06, 0.01},
                      MappingRow{"beamSpeedAlwaysTakes", C::beamSpeed, 0.05, false, 0.5, 0.05}),
    [](const ::testing::TestParamInfo<MappingRow>& info) { return std::string(info.param.name); });

// The inverse of the mapping above. A value of 0.5 sits at 0.53 and a sharpness of -5 at -5.3,
// while zero stays exactly at the centre, not at the edge of the dead zone.
TEST(RetroSliderPositions, CentreDeadZoneForSignedControlsAndSharpness) {
    EXPECT_EQ(retroSliderPosition(C::brightness, 0), 0);
    EXPECT_NEAR(retroSliderPosition(C::brightness, 0.5), 0.5 * 0.94 + 0.06, 1e-12);
    EXPECT_NEAR(retroSliderPosition(C::sharpness, -5), -(0.5 * 0.94 + 0.06) * 10, 1e-12);
    // Glow has no negative side and so no dead zone: its position is its value.
    EXPECT_EQ(retroSliderPosition(C::glow, 0.4), 0.4);
    // A value that rounds to nothing reads as a bare "0", without a sign or decimals.
    EXPECT_EQ(retroControlValueText(C::sharpness, 0.004), "0");
    // -2.25 is exactly halfway between two one-decimal texts, and the even digit is expected.
    // Rounding halves away from zero would give -2.3 and fail here.
    EXPECT_EQ(retroControlValueText(C::sharpness, -2.25), "-2.2");
    EXPECT_EQ(retroControlValueText(C::beamSpeed, 0.05), "0.05 Hz");
    // Signed percentages carry a plus sign and one-sided ones do not, so the two rows differ at
    // the same value of 0.25.
    EXPECT_EQ(retroControlValueText(C::brightness, 0.25), "+25%");
    EXPECT_EQ(retroControlValueText(C::glow, 0.25), "25%");
}

// ---- The layout ------------------------------------------------------------

class RetroLayoutTest : public testing::KitTest {};

// A layout takes its sizes from the theme in force when it is built, so every setTheme comes
// before the layouts it is meant for. The widths go in pairs one point apart to pin the exact
// breakpoints.
TEST_F(RetroLayoutTest, CellsWheelAndRowsFollowTheWidthAndTheFilter) {
    setTheme(ThemeChoice::seagrass, AppearanceChoice::light);
    const RetroSettings off(RetroFilter::off, true);
    // The three lines of the add-frame cell need more than 126 at step 0; at
    // step 3 the cells are 126 g high from 760 on and lower below.
    EXPECT_GE(RetroControlsLayout(760, off).thumbnails[0].height(), 126);
    // Eight cells against the panel's seven filter cards: the last one is the add-frame cell.
    EXPECT_EQ(RetroControlsLayout(760, off).thumbnails.size(), 8u);
    setTheme(ThemeChoice::seagrass, AppearanceChoice::light, 3);
    // Step 3 scales by 1.3, so the cell is 126 × 1.3 = 163.8 high at 760, and already lower at
    // 759.
    EXPECT_NEAR(RetroControlsLayout(760, off).thumbnails[0].height(), 126 * 1.3, 1e-9);
    EXPECT_LT(RetroControlsLayout(759, off).thumbnails[0].height(), 126 * 1.3);
    // The fourth cell starting at the left edge means that the row before it held three. Larger
    // text costs a column at the same width, since at step 0 it is the fifth cell that wraps.
    EXPECT_EQ(RetroControlsLayout(760, off).thumbnails[3].left(), 0);  // three columns
    setTheme(ThemeChoice::seagrass, AppearanceChoice::light);
    EXPECT_EQ(RetroControlsLayout(760, off).thumbnails[4].left(), 0);  // four

    // At 720 the wheel is wide with the buttons under it; one point less, beside it.
    const RetroControlsLayout wide(720, off), narrow(719, off);
    // The wide form shows in three ways: the larger wheel, the original-colours button back at the
    // left margin of 16, and the reset button stacked below it.
    EXPECT_EQ(wide.tint.width(), 136);
    EXPECT_EQ(wide.original.left(), 16);
    EXPECT_GT(wide.reset.top(), wide.original.top());
    EXPECT_EQ(narrow.tint.width(), 120);
    // In the narrow form the button starts 20 points after the wheel's right edge, which is what
    // "beside it" comes to.
    EXPECT_EQ(narrow.original.left(), narrow.tint.right() + 20);

    // The terminal filters have one slider more than the others, the key clack volume.
    EXPECT_EQ(RetroControlsLayout(760, RetroSettings(RetroFilter::amberTerminal, true)).sliders.size(), 24u);
    EXPECT_EQ(RetroControlsLayout(760, RetroSettings(RetroFilter::vhs, true)).sliders.size(), 23u);
}

// Three widths trace the shrinking: 240 has room for the full 11 points, 130 falls somewhere
// between, and 60 hits the floor of 11 × 0.65 = 7.15. layout() is called after each setFrame, so
// that the size read belongs to the new width.
TEST_F(RetroLayoutTest, PatternButtonsShrinkTheTitleToNoLessThanSixtyFivePercent) {
    setTheme(ThemeChoice::seagrass, AppearanceChoice::light);
    RetroSliderRow grille(C::mask), glow(C::glow);
    grille.setFrame(QRectF(0, 0, 240, 46));
    grille.layout();
    EXPECT_EQ(grille.titlePointSize(), 11);
    grille.setFrame(QRectF(0, 0, 130, 46));
    grille.layout();
    EXPECT_LT(grille.titlePointSize(), 11);
    EXPECT_GE(grille.titlePointSize(), 11 * 0.65);
    grille.setFrame(QRectF(0, 0, 60, 46));
    grille.layout();
    EXPECT_NEAR(grille.titlePointSize(), 11 * 0.65, 1e-9);
    EXPECT_EQ(grille.sizeButtons[0]->textBaseline, 11);
    // The glow row has no pattern buttons competing for the width, so its title keeps 11 points
    // even where the mask row is at its floor.
    glow.setFrame(QRectF(0, 0, 60, 46));
    glow.layout();
    EXPECT_EQ(glow.titlePointSize(), 11);
}

// ---- The panel -------------------------------------------------------------

// The controls window's backdrop behind the panel, in the theme's colour.
class Backdrop : public platform::ui::View {
public:
    // Fills the whole bounds whatever part is asked for, and reads the theme at drawing time, so a
    // snapshot shows the colour of the theme then in force.
    void drawRect(QPainter& painter, const QRectF&) override { painter.fillRect(bounds(), AppTheme::current().backgroundColour()); }
};

// Builds the panel in a real window on its own stores and records what it reports. The environment
// holds the addresses of the CPU settings, thumbnails, frames and reflections. These are declared
// before the window, so they are destroyed after it; keep that order when adding a member.
class RetroPanelTest : public testing::KitTest {
protected:
    // Set before any test body runs, because the panel's height and the layouts are computed from
    // the current theme.
    RetroPanelTest() { setTheme(ThemeChoice::seagrass, AppearanceChoice::light); }

    // Returns the panel at rest with the filter off on a landscape display. The window is sized
    // from the panel's own content height, so nothing is cut off in the snapshots. A test may call
    // this again, but references into the earlier panel must not be used afterwards.
    RetroFiltersView& make(double width = 760) {
        RetroFiltersView::Environment e;
        e.cpu = &cpu;
        e.thumbnails = &thumbnails;
        e.frames = &frames;
        e.reflections = &reflections;
        e.reduceMotion = [this] { return reduceMotion; };
        e.darkAppearance = [] { return false; };
        // The hover answers are fixed, so the hover timer does not depend on whether the test
        // process really is the active application. The timer runs even with capture access
        // refused, which the lower-CPU test relies on.
        e.hover.applicationActive = [] { return true; };
        e.hover.scalingSettled = [] { return true; };
        e.hover.captureAccess = [] { return false; };
        panel = new RetroFiltersView(system, e);
        const double height = panel->contentHeight(width);
        window = std::make_unique<Window>(platform::Rect(0, 0, width, height), platform::ui::style::titled);
        auto* backdrop = new Backdrop();
        backdrop->setFrame(QRectF(0, 0, width, height));
        window->contentView()->addSubview(backdrop);
        testing::showInWindow(*window, panel);
        // The callbacks are attached only once the panel is in its window, so nothing reported
        // while it is being shown is counted.
        panel->onChange = [this](const RetroSettings& s) { sent.push_back(s); };
        panel->onFramePreview = [this](const std::optional<RetroSettings>& s) { previews.push_back(s); };
        panel->onHeightChanged = [this] { ++heightChanges; };
        // The display size is given before the rows are built, because some row values and the
        // frame menu depend on the display's orientation.
        panel->setPreview(std::nullopt, DisplayAdjustment(), QSizeF(1920, 1080));
        panel->rebuildSliderRows(RetroSettings(RetroFilter::off, true), true);
        system.runUntilIdle();
        return *panel;
    }
    // Looks the row up afresh in the current list. A change of filter replaces the row objects, so
    // a reference from here must not be kept across such a rebuild. With no matching row it
    // throws, which fails the test at once, since there is nothing to refer to.
    RetroSliderRow& row(RetroControl c) {
        for (RetroSliderRow* r : panel->sliders)
            if (r->control == c) return *r;
        throw std::runtime_error("no row");
    }
    // Writes a small landscape picture below the test system's root, where each test has it to
    // itself. The file's name matters: without its extension it becomes the title in the frame
    // menu.
    std::string framePNG(const std::string& name) {
        QImage frame(64, 36, QImage::Format_ARGB32);
        frame.fill(QColor(40, 30, 20));
        const std::string path = system.root() + "/" + name;
        EXPECT_TRUE(frame.save(QString::fromStdString(path), "PNG"));
        return path;
    }

    // Mode changes reach the panel through the notification centre, so a test has to run the loop
    // after setMode before it looks at the panel.
    CaptureCPUSettings cpu{appDefaults(), system.notificationCenter()};
    RetroThumbnails thumbnails{system, std::string(VISTREL_RETRO_FRAMES_DIR)};
    UserRetroFrames frames{system, system.root() + "/frames"};
    SunsetReflections reflections;
    // Read through a closure by the panel. Changing it has no effect on the rows until
    // refreshControls runs.
    bool reduceMotion = false;
    RetroFiltersView* panel = nullptr;
    std::unique_ptr<Window> window;
    std::vector<RetroSettings> sent;
    // One entry per preview report, in order. An empty entry means that the preview ended, which
    // differs from settings without a frame.
    std::vector<std::optional<RetroSettings>> previews;
    int heightChanges = 0;
};

// Each report carries the complete settings, so the last entry can be compared whole with the
// expected preset. The counts matter as much as the contents: one action must give one report, and
// the actions build on each other in the order written.
TEST_F(RetroPanelTest, EditsSendCompleteSettingsAndTouchingAValueWhileOffTurnsCustomOn) {
    RetroFiltersView& view = make();
    EXPECT_EQ(view.thumbnails.size(), 7u);
    EXPECT_FALSE(view.enabledSwitch->isOn());

    // The switch on chooses the colour CRT, off the preset of off.
    view.enabledSwitch->performClick();
    // A count of one also shows that building the panel sent nothing by itself.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent.back(), RetroSettings(RetroFilter::colourCRT, true));
    EXPECT_TRUE(view.thumbnails[2]->isOn());
    view.enabledSwitch->performClick();
    EXPECT_EQ(sent.back(), RetroSettings(RetroFilter::off, true));

    // A slider moved while off: the custom presets, then the edit.
    RetroSliderRow& glow = row(C::glow);
    glow.slider->setValue(0.4);
    // Called by hand in place of the control's own action, after the knob has been placed.
    glow.changed();
    // Two reports came from the switch and one from this edit. Turning the custom filter on and
    // applying the value must arrive together, not as two changes.
    ASSERT_EQ(sent.size(), 3u);
    RetroSettings expected(RetroFilter::custom, true);
    expected.setValue(0.4, C::glow, false);
    EXPECT_EQ(sent.back(), expected);
    EXPECT_TRUE(view.enabledSwitch->isOn());
    // The custom filter has no card of its own, so none may stay lit.
    for (RetroThumbnailButton* t : view.thumbnails) EXPECT_FALSE(t->isOn());
    EXPECT_EQ(view.descriptionField->text(), "Your own retro effects · original resolution");

    // The tint wheel, its double-click, and the card already chosen.
    view.thumbnails[4]->performClick();
    EXPECT_EQ(sent.back(), RetroSettings(RetroFilter::vhs, true));
    const std::size_t before = sent.size();
    view.thumbnails[4]->performClick();
    // A click on the chosen card must neither send the preset again nor toggle the card off, as a
    // plain on/off button would.
    EXPECT_EQ(sent.size(), before);
    EXPECT_TRUE(view.thumbnails[4]->isOn());
    view.tintChanged(ColourOffset{0.2, -0.1});
    EXPECT_EQ(sent.back().tint, (ColourOffset{0.2, -0.1}));
    // Any tint ends the original colours, and the reset below restores both the zero offset and
    // the flag. The two fields have to change together.
    EXPECT_FALSE(sent.back().originalColours);
    view.tintReset();
    EXPECT_EQ(sent.back().tint, (ColourOffset{0, 0}));
    EXPECT_TRUE(sent.back().originalColours);
    EXPECT_EQ(view.originalButton->title(), "Original colours ✓");

    // A pattern size: "1x" is automatic, 3 is kept, and reset returns to the preset.
    RetroSliderRow& scanlines = row(C::scanlines);
    // The buttons count from zero, so index 2 is the size 3. Choosing a size also ends the
    // automatic grid, which would otherwise override it.
    scanlines.sizeButtons[2]->performClick();
    EXPECT_FALSE(sent.back().arcadeAutoGrid);
    EXPECT_EQ(sent.back().scanlineMultiplier, 3);
    EXPECT_TRUE(scanlines.sizeButtons[2]->isOn());
    row(C::mask).sizeButtons[0]->performClick();
    EXPECT_TRUE(sent.back().arcadeAutoGrille);
    view.resetButton->performClick();
    // The reset goes back to the chosen filter's preset, here VHS, and does not turn the panel
    // off. The tint and both pattern edits disappear in one report.
    EXPECT_EQ(sent.back(), RetroSettings(RetroFilter::vhs, true));
}

TEST_F(RetroPanelTest, RowsComeAndGoWithTheKeyClackAndAnOffPanelRestsAtNeutral) {
    RetroFiltersView& view = make();
    EXPECT_EQ(view.sliders.size(), 23u);
    for (RetroSliderRow* r : view.sliders) {
        // The beam speed rests at 0.05, the lowest value it shows, and not at zero like the other
        // rows.
        const double neutral = r->control == C::beamSpeed ? 0.05 : 0;
        EXPECT_EQ(r->currentValue, neutral) << retroControlTitle(r->control);
    }
    EXPECT_EQ(row(C::glow).valueField->text(), "0%");
    EXPECT_EQ(row(C::brightness).valueField->text(), "+0%");
    EXPECT_EQ(row(C::sharpness).valueField->text(), "0");
    EXPECT_EQ(row(C::beamSpeed).valueField->text(), "0.05 Hz");

    // Building the panel may already have reported a height, so the count starts again here.
    heightChanges = 0;
    view.rebuildSliderRows(RetroSettings(RetroFilter::greenTerminal, true), true);
    EXPECT_EQ(view.sliders.size(), 24u);
    EXPECT_EQ(view.sliders[0]->control, C::keyClackVolume);
    EXPECT_EQ(heightChanges, 1);
    RetroSliderRow* first = view.sliders[1];
    view.rebuildSliderRows(RetroSettings(RetroFilter::amberTerminal, true), true);  // same group, new filter
    EXPECT_EQ(heightChanges, 2);
    // Both terminals have the same 24 rows, but a new filter still builds new row objects and
    // reports the height again.
    EXPECT_NE(view.sliders[1], first);
    first = view.sliders[1];
    view.rebuildSliderRows(view.settings, true);  // the host's echo only refreshes
    EXPECT_EQ(heightChanges, 2);
    // The host sends back the settings it was given. Rebuilding on that echo would replace the
    // slider the user is still dragging, so the same row object must remain.
    EXPECT_EQ(view.sliders[1], first);
    view.rebuildSliderRows(RetroSettings(RetroFilter::monochromeTV, true), true);
    EXPECT_EQ(view.sliders.size(), 23u);

    // Reduce Motion dims the nine motion rows only.
    reduceMotion = true;
    view.refreshControls();
    // The loop only compares the rows with the predicate. The count pins the number itself, so a
    // predicate that is wrong for some control cannot pass unnoticed.
    int disabled = 0;
    for (RetroSliderRow* r : view.sliders) {
        EXPECT_EQ(r->slider->isEnabled(), !isRetroMotionControl(r->control)) << retroControlTitle(r->control);
        disabled += r->slider->isEnabled() ? 0 : 1;
    }
    EXPECT_EQ(disabled, 9);
}

// The same settings show different reflections by display shape: the portrait cabinet gives 0.1 on
// a landscape display and 0.3 on a portrait one, and the landscape cabinet gives 0.3 on a
// landscape display. The reset value has to follow as well, or a reset would jump away from the
// value shown.
TEST_F(RetroPanelTest, ArcadeReflectionsFollowTheOrientation) {
    RetroFiltersView& view = make();
    struct Case {
        RetroFilter filter;
        QSizeF display;
        double shown;
    };
    for (const Case& c : {Case{RetroFilter::arcadePortrait, {1920, 1080}, 0.1}, Case{RetroFilter::arcadePortrait, {1080, 1920}, 0.3},
                          Case{RetroFilter::arcadeLandscape, {1920, 1080}, 0.3}}) {
        RetroSettings s(c.filter, true);
        s.arcadeOrientationReflections = true;
        view.setPreview(std::nullopt, DisplayAdjustment(), c.display);
        view.rebuildSliderRows(s, true);
        EXPECT_NEAR(row(C::reflections).currentValue, c.shown, 1e-9) << toString(c.filter);
        EXPECT_NEAR(row(C::reflections).resetValue, c.shown, 1e-9) << toString(c.filter);
    }
}

TEST_F(RetroPanelTest, LowerCPUDisablesEverythingUntilNormalReturns) {
    RetroFiltersView& view = make();
    view.rebuildSliderRows(RetroSettings(RetroFilter::vhs, true), true);
    // Checked first, so that its absence further down means it was stopped and not that it never
    // ran.
    ASSERT_TRUE(view.hoverTimer);
    cpu.setMode(CaptureCPUMode::lowerCPU);
    system.runUntilIdle();
    EXPECT_EQ(view.alphaValue(), 0.45);
    EXPECT_FALSE(view.hoverTimer);
    EXPECT_FALSE(view.enabledSwitch->isEnabled());
    EXPECT_FALSE(view.thumbnails[0]->isEnabled());
    EXPECT_FALSE(view.frameButton->isEnabled());
    EXPECT_FALSE(view.sliders[0]->slider->isEnabled());
    // The clicks go through disabled controls, but sliderChanged and selectFrame are called
    // directly. The panel itself therefore has to refuse an edit while the mode is on; disabling
    // the buttons is not enough.
    view.thumbnails[0]->performClick();
    view.enabledSwitch->performClick();
    view.resetButton->performClick();
    view.sliderChanged(C::glow, 0.9);
    view.selectFrame("off");
    EXPECT_TRUE(sent.empty());
    // Not only is nothing sent: the panel's own settings are unchanged too, so the return to
    // normal brings back what was there.
    EXPECT_EQ(view.settings, RetroSettings(RetroFilter::vhs, true));
    platform::testing::saveArtifact(window->snapshot(), "retro-panel", "lower-cpu");

    cpu.setMode(CaptureCPUMode::normal);
    system.runUntilIdle();
    EXPECT_EQ(view.alphaValue(), 1.0);
    EXPECT_TRUE(view.hoverTimer);
    EXPECT_TRUE(view.thumbnails[0]->isEnabled());
    view.thumbnails[0]->performClick();
    EXPECT_EQ(sent.size(), 1u);

    // The host's own "cannot apply" dims the same way.
    view.rebuildSliderRows(view.settings, false);
    // The settings are the same as before and only the second argument changed, so the dimming has
    // to react to that alone.
    EXPECT_EQ(view.alphaValue(), 0.45);
    EXPECT_FALSE(view.hoverTimer);
}

// ---- The frame menu --------------------------------------------------------

TEST_F(RetroPanelTest, FrameMenuPreviewsWhileBrowsingAndStoresTheChoice) {
    RetroFiltersView& view = make();
    platform::ui::Menu& menu = view.frameButton->menu();
    // Thirteen entries without any user frame. Each added frame appends one, which the next test
    // counts.
    ASSERT_EQ(menu.items.size(), 13u);
    // Finds an entry by the key it stands for, not by its title. An unknown key gives nullptr,
    // which the menu callbacks take as no entry highlighted.
    auto item = [&](const std::string& key) {
        for (auto& i : menu.items)
            if (i->representedObject == key) return i.get();
        return static_cast<platform::ui::MenuItem*>(nullptr);
    };
    // A frame chosen while off turns on the custom filter with that frame.
    view.selectFrame("vhs");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent.back().filter, RetroFilter::custom);
    EXPECT_TRUE(sent.back().showFrame);
    EXPECT_EQ(sent.back().frameStyle, RetroFilter::vhs);
    EXPECT_EQ(view.frameButton->selectedItem()->representedObject, "vhs");

    // The filter's own style is stored as no style; "Show no frame" as frame off.
    view.rebuildSliderRows(RetroSettings(RetroFilter::colourCRT, true), true);
    view.selectFrame("colourCRT");
    EXPECT_TRUE(sent.back().showFrame);
    // Storing no style lets the frame follow the filter. Storing the style by name would look the
    // same here but would keep this frame after a change of filter.
    EXPECT_EQ(sent.back().frameStyle, std::nullopt);
    view.selectFrame("off");
    EXPECT_FALSE(sent.back().showFrame);
    EXPECT_EQ(sent.back().frameStyle, std::nullopt);

    // An artwork on the landscape arcade filter is stored on the portrait style and selected again.
    view.rebuildSliderRows(RetroSettings(RetroFilter::arcadeLandscape, true), true);
    view.selectFrame("arcade-racing");
    EXPECT_EQ(sent.back().frameStyle, RetroFilter::arcadePortrait);
    EXPECT_EQ(sent.back().arcadeFrameArtwork, ArcadeFrameArtwork::racing);
    // The choice is fed back as the host would do it, to check that the stored portrait style and
    // artwork lead back to the same menu entry.
    view.rebuildSliderRows(sent.back(), true);
    EXPECT_EQ(view.frameButton->selectedItem()->representedObject, "arcade-racing");
    RetroSettings plain(RetroFilter::arcadeLandscape, true);
    plain.showFrame = true;
    plain.arcadeFrameArtwork.reset();
    view.rebuildSliderRows(plain, true);
    // Without an artwork the landscape cabinet selects the portrait entry, as the two share one
    // frame style.
    EXPECT_EQ(view.frameButton->selectedItem()->representedObject, "arcadePortrait");

    // Browsing previews; closing ends the preview; the settings stay.
    const RetroSettings stored = view.settings;
    previews.clear();
    // The callbacks are called by hand in the order an open menu gives them: open, highlight,
    // close.
    view.menuWillOpen();
    view.menuWillHighlight(item("monochromeTV"));
    view.menuWillHighlight(nullptr);
    view.menuDidClose();
    // One report for the entry, one for leaving it and one for closing. Opening the menu reports
    // nothing by itself.
    ASSERT_EQ(previews.size(), 3u);
    EXPECT_EQ(previews[0]->frameStyle, RetroFilter::monochromeTV);
    EXPECT_FALSE(previews[1]);
    EXPECT_FALSE(previews[2]);
    EXPECT_EQ(view.settings, stored);

    // Portrait: only "Show no frame", no previews of the others.
    view.setPreview(std::nullopt, DisplayAdjustment(), QSizeF(1080, 1920));
    view.refreshControls();
    for (auto& i : menu.items) EXPECT_EQ(i->enabled, i->representedObject == "off") << i->title;
    previews.clear();
    view.menuWillOpen();
    view.menuWillHighlight(item("vhs"));
    view.menuWillHighlight(item("off"));
    view.menuDidClose();
    EXPECT_FALSE(previews[0]);
    // The entry without a frame stays usable in portrait, so it previews real settings with the
    // frame off. The disabled entry before it gave an empty report instead.
    EXPECT_TRUE(previews[1] && !previews[1]->showFrame);
    const std::size_t count = sent.size();
    view.selectFrame("vhs");
    // The refusal is in selectFrame itself, so a choice that gets past the disabled entry still
    // changes nothing.
    EXPECT_EQ(sent.size(), count);
    view.selectFrame("off");
    EXPECT_EQ(sent.size(), count + 1);
    EXPECT_EQ(view.frameButton->accessibilityHelp, "Frames require a landscape-oriented display.");
}

TEST_F(RetroPanelTest, UserFramesAreChosenWhenAddedAndLeaveWhenRemoved) {
    RetroFiltersView& view = make();
    view.rebuildSliderRows(RetroSettings(RetroFilter::vhs, true), true);
    ASSERT_TRUE(view.importFrame(framePNG("Neon Bezel.png")));
    ASSERT_EQ(frames.items().size(), 1u);
    const std::string id = frames.items()[0].id;
    // Adding a frame and choosing it is one action for the user and gives one report.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent.back().customFrameID, id);
    EXPECT_EQ(view.frameButton->menu().items.size(), 14u);
    EXPECT_EQ(view.frameButton->menu().items.back()->title, "Neon Bezel");
    // A user frame's entry has a view of its own, unlike a plain title.
    EXPECT_TRUE(view.frameButton->menu().items.back()->view);
    EXPECT_EQ(view.frameButton->selectedItem()->representedObject, id);

    // The open menu, with the user frame's row, is kept as a picture; closing it ends the preview.
    platform::ui::Menu& menu = view.frameButton->menu();
    menu.popUp(QPoint(20, 20));
    ASSERT_TRUE(view.frameMenuOpen);
    QMenu* shown = nullptr;
    // The shown menu is a top-level Qt widget, so it is found among those by type and visibility.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* m = qobject_cast<QMenu*>(w); m && m->isVisible()) shown = m;
    ASSERT_TRUE(shown);
    // Lets Qt lay out and paint the menu before it is grabbed.
    QApplication::processEvents();
    const QImage picture = shown->grab().toImage();
    platform::testing::saveArtifact(picture, "retro-panel", "frame-menu");
    EXPECT_EQ(shown->actions().size(), 14);
    // At least 16 pixels for each of the 14 entries, so a collapsed menu cannot pass as a picture.
    EXPECT_GT(picture.height(), 14 * 16);
    // Whatever opening the menu reported is dropped, so that the single entry below comes from
    // closing it.
    previews.clear();
    menu.cancelTracking();
    EXPECT_FALSE(view.frameMenuOpen);
    ASSERT_EQ(previews.size(), 1u);
    EXPECT_FALSE(previews[0]);

    // Removing the frame in use turns the frame off with one change.
    view.rebuildSliderRows(sent.back(), true);
    ASSERT_TRUE(frames.remove(id).ok());
    system.runUntilIdle();
    // The import was the first report and the removal the second. Turning the frame off and
    // clearing its id must not arrive separately.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(sent.back().showFrame);
    EXPECT_FALSE(sent.back().customFrameID);
    EXPECT_EQ(view.frameButton->menu().items.size(), 13u);

    // On a portrait display an added frame is only listed, disabled.
    view.setPreview(std::nullopt, DisplayAdjustment(), QSizeF(1080, 1920));
    ASSERT_TRUE(view.importFrame(framePNG("Tall.png")));
    // The import succeeds and the frame is listed, but it is not chosen, since no frame can be
    // shown in portrait.
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_FALSE(view.frameButton->menu().items.back()->enabled);
}

// ---- Pictures --------------------------------------------------------------

TEST_F(RetroPanelTest, PicturesOfThePanel) {
    // One picture to take. The name is the saved picture's name as well as the text of a failure,
    // so it should be unique.
    struct Look {
        const char* name;
        ThemeChoice theme;
        AppearanceChoice appearance;
        int step;
        RetroFilter filter;
        double width;
    };
    for (const Look& look : {Look{"crt-zodevizo-light", ThemeChoice::seagrass, AppearanceChoice::light, 0, RetroFilter::colourCRT, 760},
                             Look{"off-zodevizo-dark", ThemeChoice::seagrass, AppearanceChoice::dark, 0, RetroFilter::off, 760},
                             Look{"vhs-quenlix-dark", ThemeChoice::quenlix, AppearanceChoice::dark, 0, RetroFilter::vhs, 760},
                             Look{"green-quenlix-light-narrow", ThemeChoice::quenlix, AppearanceChoice::light, 0, RetroFilter::greenTerminal, 600},
                             Look{"arcade-step-minus1", ThemeChoice::seagrass, AppearanceChoice::light, -1, RetroFilter::arcadePortrait, 760},
                             Look{"crt-step-3", ThemeChoice::seagrass, AppearanceChoice::light, 3, RetroFilter::colourCRT, 900}}) {
        // The theme comes before make(), which sizes the window by the panel's content height in
        // that theme.
        setTheme(look.theme, look.appearance, look.step);
        sent.clear();
        RetroFiltersView& view = make(look.width);
        view.rebuildSliderRows(RetroSettings(look.filter, true), true);
        system.runUntilIdle();
        const QImage image = window->snapshot();
        platform::testing::saveArtifact(image, "retro-panel", look.name);
        // Every card got its example picture; the panel fits its content height.
        for (RetroThumbnailButton* t : view.thumbnails) EXPECT_TRUE(t->preview) << look.name;
        // The last row needs the margin of 16 below it. The half point allows for rounding the
        // window to whole points.
        EXPECT_LE(view.sliders.back()->frame().bottom() + 16, view.contentHeight(look.width) + 0.5) << look.name;
        // The window is ended before the next look changes the theme, so only one panel is shown
        // at a time.
        window.reset();
    }
}

}  // namespace
}  // namespace vistrel
