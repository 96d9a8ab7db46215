/*
 * Runs the retro filter panel: thumbnails, switch, sliders, tint wheel and frame popup all edit
 * one shared value, settings. An edit passes the editsAllowed() gate, changes settings, refreshes
 * the controls and then reports through onChange. rebuildSliderRows() takes in settings from
 * outside, and the panel's own filter changes go through it too, because the set of slider rows
 * depends on the filter. Frame choices travel as string keys, which settingsForFrameKey() turns
 * into settings and currentFrameKey() turns back into a menu selection. A repeating timer drives
 * the hover preview separately, and hoverTick() decides afresh each time whether it may show.
 */
#include "Vistrel/retro/interaction/RetroFiltersView.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/retro/RetroThumbnails.h"
#include "Vistrel/retro/UserFrameControls.h"
#include "Vistrel/retro/UserRetroFrames.h"
#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/ColourWheelView.h"
#include "Vistrel/ui/ControlsContainer.h"
#include "Vistrel/ui/HoverHelp.h"
#include "Vistrel/ui/ScalableLabel.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "Vistrel/ui/ThemedButton.h"
#include "Vistrel/ui/ThemedPopup.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "platform/appearance/SystemAppearance.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/cursor/CursorServices.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Menu.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/Window.h"

namespace vistrel {

namespace ui = platform::ui;

namespace retrofilters {

constexpr const char* kFrameHelp = "Preview frames as you browse.";
constexpr const char* kPortraitFrameHelp = "Frames require a landscape-oriented display.";
constexpr const char* kOriginalHelp = "Keep the screen’s original colours. Move Global tint for a single colour.";
constexpr const char* kResetHelp = "Restore this filter’s defaults. Global controls and brightness mapping stay as they are.";
constexpr const char* kTintHelp = "Choose a hue; further out is stronger. Double-click to go back to Original colours.";
constexpr const char* kIntroduction = "Bonus fun: roll back the years with simulations of bygone display tech.";

// The frame items after "Show no frame": the filters' own frames, then the artworks.
struct FrameEntry {
    const char* title;
    const char* key;
};
constexpr FrameEntry kFrameEntries[] = {
    {"Show no frame", "off"},
    {"Green Terminal", "greenTerminal"},
    {"Amber Terminal", "amberTerminal"},
    {"Colour CRT", "colourCRT"},
    {"B&W Television", "monochromeTV"},
    {"VHS", "vhs"},
    {"Arcade · Classic", "arcadePortrait"},
    {"Arcade · Space shooter", "arcade-space"},
    {"Arcade · Fantasy adventure", "arcade-fantasy"},
    {"Arcade · Neon racing", "arcade-racing"},
    {"Arcade · Platform fun", "arcade-platformer"},
    {"Arcade · Military action", "arcade-military"},
    {"Arcade · Aerial shooter", "arcade-aerial"},
};

// Values the sliders show while the filter is off, set by refreshControls(). Controls rest at 0
// except beamSpeed, which rests at 0.05.
double neutralValue(RetroControl c) { return c == RetroControl::beamSpeed ? 0.05 : 0; }

// The reflections an arcade filter with orientation-based reflections shows.
void applyArcadeReflections(RetroSettings& s, bool landscape) {
    // Leaves other filters, and arcade filters with the orientation option off, untouched. With it
    // on, arcadePortrait on a landscape display gets 0.1; arcadePortrait on a portrait display, or
    // another arcade filter on either, gets 0.3.
    if (!isArcadeFilter(s.filter) || !s.arcadeOrientationReflections) return;
    s.setValue(landscape && s.filter == RetroFilter::arcadePortrait ? 0.1 : 0.3, RetroControl::reflections);
}

}  // namespace retrofilters

RetroFiltersView::RetroFiltersView(platform::System& system, Environment environment)
    : system_(system), environment_(std::move(environment)) {
    using namespace retrofilters;
    // Callbacks hold this weak handle instead of the view. The destructor resets self_, after
    // which lock() fails and a callback that is still held elsewhere does nothing.
    std::weak_ptr<RetroFiltersView*> weak = self_;
    // Wraps an action so that it first locks the handle and then receives the view as its first
    // argument, followed by whatever the control passes. Callbacks that must return a value, such
    // as onDrop, lock the handle themselves.
    auto with = [weak](auto action) {
        return [weak, action](auto&&... arguments) {
            if (auto self = weak.lock()) action(**self, arguments...);
        };
    };
    heading = makeThemedLabel("Retro filters", 16, fontWeight::semibold);
    enabledSwitch = new RetroSwitch();
    offLabel = makeThemedLabel("Off", 11, fontWeight::regular);
    onLabel = makeThemedLabel("On", 11, fontWeight::regular);
    addFrameButton = new AddRetroFrameButton(QRectF());
    introduction = makeThemedLabel(kIntroduction, 11, fontWeight::regular);
    introduction->setLineBreak(ui::LineBreak::wordWrap);
    descriptionField = makeThemedLabel("", 11, fontWeight::regular);
    descriptionField->setLineBreak(ui::LineBreak::wordWrap);
    resetButton = new ThemedButton();
    resetButton->setTitle("Reset filter");
    originalButton = new ThemedButton();
    originalButton->setTitle("Original colours");
    frameButton = new ThemedPopup();
    tintWheel = new ColourWheelView();
    tintLabel = makeThemedLabel("Global tint", 11, fontWeight::medium);
    tintLabel->setAlignment(ui::TextAlignment::centre);
    row = new ControlsContainer();
    for (RetroFilter f : retroFilterSimulations()) thumbnails.push_back(new RetroThumbnailButton(f));

    // The panel's own reduceMotion source wins over the one in the hover settings, so the sliders
    // and the hover preview follow the same answer when it is given.
    environment_.hover.reduceMotion = environment_.reduceMotion ? environment_.reduceMotion : environment_.hover.reduceMotion;
    environment_.hover.cpu = environment_.cpu;
    environment_.hover.reflections = environment_.reflections;
    hoverPresenter = std::make_unique<RetroHoverPresenter>(system_, environment_.hover);

    // Menus and the CPU mode.
    auto& centre = system_.notificationCenter();
    // Open menus are kept as a set of their identifiers, so with nested or overlapping menus the
    // hover preview stays blocked until the last one has ended. A new menu also discards the place
    // where an earlier one closed.
    menuHoverObservers_.push_back(centre.addObserver(ui::kMenuDidBeginTrackingNotification, [weak](const platform::Notification& n) {
        auto self = weak.lock();
        if (!self) return;
        RetroFiltersView& v = **self;
        v.menuHoverGate.menus.insert(n.object.value_or(""));
        v.menuHoverGate.closedAt.reset();
        v.hideHoverNow();
    }));
    menuHoverObservers_.push_back(centre.addObserver(ui::kMenuDidEndTrackingNotification, [weak](const platform::Notification& n) {
        auto self = weak.lock();
        if (!self) return;
        RetroFiltersView& v = **self;
        // An end notice for a menu that was not recorded is ignored. When the set becomes empty
        // the pointer's place is stored, and hoverTick() waits for the pointer to move away from
        // it, so closing a menu above a thumbnail does not at once open a preview.
        if (v.menuHoverGate.menus.erase(n.object.value_or("")) && v.menuHoverGate.menus.empty()) {
            auto* cursors = v.system_.find<platform::CursorServices>();
            v.menuHoverGate.closedAt = cursors ? cursors->pointerLocation() : platform::Point{};
        }
    }));
    menuHoverObservers_.push_back(centre.addObserver(kCaptureCPUChangedNotification, [weak](const platform::Notification&) {
        auto self = weak.lock();
        if (!self) return;
        RetroFiltersView& v = **self;
        // Entering a low CPU mode ends what may be in progress: the hover preview, the open frame
        // menu and its live preview. The open flag is cleared by hand before refreshControls(),
        // which would otherwise leave the menu with its old enabled states.
        if (v.lowCPU()) {
            v.hoverSuppressedUntilExit = true;
            v.hideHoverNow();
            v.frameButton->menu().cancelTracking();
            v.frameMenuOpen = false;
            if (v.onFramePreview) v.onFramePreview(std::nullopt);
        }
        v.refreshControls();
        v.updateHoverTimer();
    }));

    for (ui::View* view : std::vector<ui::View*>{heading, enabledSwitch, offLabel, onLabel, introduction, descriptionField,
                                                 resetButton, originalButton, frameButton, tintWheel, tintLabel, row})
        addSubview(view);
    for (std::size_t i = 0; i < thumbnails.size(); ++i) {
        RetroThumbnailButton* t = thumbnails[i];
        // The tag is the index into retroFilterSimulations(), the list the buttons were made from;
        // selectFilter() uses it to find the filter, so both must keep the same order.
        t->tag = int(i);
        t->action = with([t](RetroFiltersView& v) { v.selectFilter(*t); });
        row->addSubview(t);
    }
    enabledSwitch->action = with([](RetroFiltersView& v) { v.toggleEnabled(); });
    enabledSwitch->accessibilityLabel = "Retro filters";
    addFrameButton->action = with([](RetroFiltersView& v) { v.addFrame(); });
    addFrameButton->onDrop = [weak](const std::string& path) {
        auto self = weak.lock();
        return self && (*self)->importFrame(path);
    };
    row->addSubview(addFrameButton);

    RetroFloatingCards& cards = hoverPresenter->cards();
    // The floating cards stand in for the thumbnails and report an index. It is checked against
    // the thumbnail list, then handled by selectFilter() as a click on the thumbnail itself.
    cards.onSelect = [weak](int i) {
        auto self = weak.lock();
        if (self && i >= 0 && std::size_t(i) < (*self)->thumbnails.size()) (*self)->selectFilter(*(*self)->thumbnails[std::size_t(i)]);
    };
    cards.onAdd = with([](RetroFiltersView& v) { v.addFrame(); });
    cards.add->onDrop = [weak](const std::string& path) {
        auto self = weak.lock();
        return self && (*self)->importFrame(path);
    };
    // Wheel events over a card are passed to the nearest scroll view that encloses the row, so the
    // panel still scrolls while a card is under the pointer.
    cards.onScroll = [weak](const ui::Event& event) {
        auto self = weak.lock();
        if (!self) return;
        for (ui::View* v = (*self)->row->superview(); v; v = v->superview())
            if (auto* scroll = dynamic_cast<ui::ScrollView*>(v)) return scroll->scrollWheel(event);
    };

    observers_.push_back(centre.addObserver(userFramesChangedNotification(), [weak](const platform::Notification&) {
        if (auto self = weak.lock()) (*self)->framesChanged();
    }));
    resetButton->action = with([](RetroFiltersView& v) { v.resetFilter(); });
    setHoverHelp(std::string(kResetHelp), resetButton);
    resetButton->accessibilityHelp = kResetHelp;
    resetButton->setLabelPointSize(11);
    originalButton->setLabelPointSize(11);

    // Keeps the enabled flags that rebuildFrameMenu() sets; automatic enabling would work them out
    // anew and lose the landscape rule.
    frameButton->menu().autoenablesItems = false;
    frameButton->action = with([](RetroFiltersView& v) {
        if (ui::MenuItem* item = v.frameButton->selectedItem(); item && item->representedObject)
            v.selectFrame(*item->representedObject);
    });
    frameButton->menu().willOpen = with([](RetroFiltersView& v, ui::Menu&) { v.menuWillOpen(); });
    frameButton->menu().willHighlight = with([](RetroFiltersView& v, ui::Menu&, ui::MenuItem* item) { v.menuWillHighlight(item); });
    frameButton->menu().didClose = with([](RetroFiltersView& v, ui::Menu&) { v.menuDidClose(); });
    setHoverHelp(std::string(kFrameHelp), frameButton);
    frameButton->accessibilityHelp = kFrameHelp;
    frameButton->accessibilityLabel = "Retro frame";

    originalButton->setButtonType(ui::ButtonType::toggle);
    originalButton->action = with([](RetroFiltersView& v) { v.toggleOriginalColours(); });
    originalButton->accessibilityLabel = "Original colours";
    setHoverHelp(std::string(kOriginalHelp), originalButton);
    originalButton->accessibilityHelp = kOriginalHelp;

    tintWheel->showsTemperatureLabels = false;
    tintWheel->stopTemperatureLabels();
    tintWheel->previewImage = retroTintWheelImage();
    tintWheel->accessibilityLabel = "Retro global tint";
    setHoverHelp(std::string(kTintHelp), tintWheel);
    tintWheel->accessibilityHelp = kTintHelp;
    tintWheel->onResetNeutral = with([](RetroFiltersView& v) { v.tintReset(); });
    tintWheel->onChange = with([](RetroFiltersView& v, ColourOffset offset) { v.tintChanged(offset); });
    setHoverHelp(std::nullopt, row);

    auto theme = [weak](const platform::Notification&) {
        if (auto self = weak.lock()) (*self)->applyTheme();
    };
    observers_.push_back(centre.addObserver(appearanceChangedNotification, theme));
    observers_.push_back(centre.addObserver(platform::kAccessibilityDisplayOptionsChangedNotification, theme));
    observers_.push_back(centre.addObserver(systemAppearanceChangedNotification, [weak](const platform::Notification&) {
        auto self = weak.lock();
        if (!self) return;
        (*self)->refreshControls();
        (*self)->loadThumbnails();
    }));

    // applyTheme() runs while there are no slider rows yet. The empty list then makes
    // rebuildSliderRows() create them even though the filter may not have changed.
    applyTheme();
    rebuildSliderRows(RetroSettings(RetroFilter::off, true), true);
    loadThumbnails();
}

// Stops the timer and the preview before the observers go, and drops self_ at the end so that
// callbacks still held by controls, menus or pending thumbnail requests can no longer reach the
// view.
RetroFiltersView::~RetroFiltersView() {
    if (hoverTimer) hoverTimer->cancel();
    hoverTimer.reset();
    if (hoverPresenter) hoverPresenter->hide(true);
    menuHoverObservers_.clear();
    activityObservers_.clear();
    observers_.clear();
    self_.reset();
}

CaptureCPUSettings& RetroFiltersView::cpu() const { return *environment_.cpu; }
UserRetroFrames& RetroFiltersView::frames() const { return *environment_.frames; }
bool RetroFiltersView::dark() const { return environment_.darkAppearance ? environment_.darkAppearance() : systemAppearanceIsDark(); }

bool RetroFiltersView::reduceMotion() const {
    if (environment_.reduceMotion) return environment_.reduceMotion();
    auto* appearance = system_.find<platform::SystemAppearance>();
    return appearance && appearance->reduceMotion();
}

bool RetroFiltersView::lowCPU() const {
    const CaptureCPUMode mode = cpu().mode();
    return mode == CaptureCPUMode::lowerCPU || mode == CaptureCPUMode::veryLowCPU;
}

// The gate for edits and for the hover preview: the display must accept filters and the CPU mode
// must not be one of the two low ones. Handlers test it again when they run, since either
// condition can change while a control is being used or a panel is open.
bool RetroFiltersView::editsAllowed() const {
    platform::assertMainThread(system_.mainRunLoop());
    return displayCanApply && !lowCPU();
}

double RetroFiltersView::contentHeight(double width) const {
    platform::assertMainThread(system_.mainRunLoop());
    return RetroControlsLayout(width, settings).contentHeight;
}

void RetroFiltersView::setPreview(const std::optional<DisplayInfo>& display, const DisplayAdjustment& adjustment, QSizeF size) {
    platform::assertMainThread(system_.mainRunLoop());
    previewDisplay = display;
    previewAdjustment = adjustment;
    // An empty size is replaced by 16 by 9, so later layout decisions do not work with a zero
    // width or height.
    displaySize = size.isEmpty() ? QSizeF(16, 9) : size;
}

void RetroFiltersView::hideHoverNow() {
    hoverFilter.reset();
    hoverPresenter->hide(true);
}

// Hides the preview and keeps it away until hoverTick() finds the pointer outside the thumbnail
// area. Used where a preview would be in the way, such as before the file panel opens.
void RetroFiltersView::suppressHover() {
    platform::assertMainThread(system_.mainRunLoop());
    hoverSuppressedUntilExit = true;
    hideHoverNow();
}

// Adjusting a control while the filter is off starts a custom filter from its defaults, so that
// the edit has a filter to belong to. With a filter already chosen nothing changes. Callers run it
// before writing their own value, because it replaces the whole of settings.
void RetroFiltersView::ensureCustomFilter() {
    if (settings.filter == RetroFilter::off) settings = RetroSettings(RetroFilter::custom, true);
}

// Used by edits that keep the slider rows. The controls are brought up to date first, so they
// already show the new state when onChange runs.
void RetroFiltersView::commit() {
    refreshControls();
    if (onChange) onChange(settings);
}

// ---- Edits -----------------------------------------------------------------

void RetroFiltersView::selectFilter(RetroThumbnailButton& sender) {
    platform::assertMainThread(system_.mainRunLoop());
    if (!editsAllowed() || !sender.isEnabled()) return;
    // Set before the comparison below, so a click on the filter that is already selected also
    // keeps the preview away until the pointer leaves the thumbnails.
    hoverSuppressedUntilExit = true;
    hideHoverNow();
    const auto& filters = retroFilterSimulations();
    if (sender.tag < 0 || std::size_t(sender.tag) >= filters.size()) return;
    const RetroFilter filter = filters[std::size_t(sender.tag)];
    if (filter == settings.filter) return refreshControls();
    // Starts the new filter from its defaults; adjustments made to the previous one are not
    // carried over. rebuildSliderRows() refreshes the controls itself, so onChange is called
    // directly and commit() is not needed.
    rebuildSliderRows(RetroSettings(filter, true), true);
    if (onChange) onChange(settings);
}

// Off becomes colourCRT with its defaults, and any other filter becomes off; the filter that was
// on is not remembered here. A refused change still refreshes, which sets the switch back to match
// settings.
void RetroFiltersView::toggleEnabled() {
    platform::assertMainThread(system_.mainRunLoop());
    if (!editsAllowed()) return refreshControls();
    const bool on = settings.filter == RetroFilter::off;  // the switch turns the other way
    rebuildSliderRows(RetroSettings(on ? RetroFilter::colourCRT : RetroFilter::off, true), true);
    if (onChange) onChange(settings);
}

void RetroFiltersView::resetFilter() {
    platform::assertMainThread(system_.mainRunLoop());
    if (!editsAllowed()) return;
    rebuildSliderRows(RetroSettings(settings.filter, true), true);
    if (onChange) onChange(settings);
}

void RetroFiltersView::toggleOriginalColours() {
    platform::assertMainThread(system_.mainRunLoop());
    if (!editsAllowed()) return refreshControls();
    ensureCustomFilter();
    settings.originalColours = !settings.originalColours;
    commit();
}

// A chosen tint and original colours exclude each other: picking a hue clears originalColours,
// while tintReset() puts the offset back to 0, 0 and sets it.
void RetroFiltersView::tintChanged(ColourOffset offset) {
    platform::assertMainThread(system_.mainRunLoop());
    if (!editsAllowed()) return refreshControls();
    ensureCustomFilter();
    settings.tint = offset;
    settings.originalColours = false;
    commit();
}

void RetroFiltersView::tintReset() {
    platform::assertMainThread(system_.mainRunLoop());
    if (!editsAllowed()) return refreshControls();
    ensureCustomFilter();
    settings.tint = ColourOffset{0, 0};
    settings.originalColours = true;
    commit();
}

void RetroFiltersView::sliderChanged(RetroControl control, double value) {
    platform::assertMainThread(system_.mainRunLoop());
    if (!editsAllowed()) return refreshControls();
    ensureCustomFilter();
    settings.setValue(value, control, dark());
    commit();
}

// Choice 1 means automatic and leaves the stored multiplier as it was; 2, 3 and 4 turn automatic
// off and set the multiplier. Another number is treated as 2. For example, choosing 3 on the mask
// row gives arcadeAutoGrille false and grilleMultiplier 3; the other row changes the grid fields
// in the same way.
void RetroFiltersView::patternScaleChanged(RetroControl control, int n) {
    platform::assertMainThread(system_.mainRunLoop());
    if (!editsAllowed()) return refreshControls();
    ensureCustomFilter();
    const int multiplier = n == 3 || n == 4 ? n : 2;
    if (control == RetroControl::mask) {
        settings.arcadeAutoGrille = n == 1;
        if (n != 1) settings.grilleMultiplier = multiplier;
    } else {
        settings.arcadeAutoGrid = n == 1;
        if (n != 1) settings.scanlineMultiplier = multiplier;
    }
    commit();
}

// ---- Rows and refresh ------------------------------------------------------

void RetroFiltersView::rebuildSliderRows(const RetroSettings& s, bool canApply) {
    platform::assertMainThread(system_.mainRunLoop());
    // Read before settings and displayCanApply are overwritten, so the comparison further down can
    // tell whether the hover timer has to be started or stopped.
    const bool oldGate = editsAllowed();
    const RetroFilter oldFilter = settings.filter;
    settings = s;
    displayCanApply = canApply;
    const std::vector<RetroControl> controls = retroPanelControls(s.filter);
    if (oldFilter != s.filter || sliders.size() != controls.size() || sliders.empty()) {
        for (RetroSliderRow* r : sliders) {
            r->removeFromSuperview();
            // Deletion is deferred because the change may have been started from a callback of the
            // row that is being removed.
            r->deleteLater();
        }
        sliders.clear();
        std::weak_ptr<RetroFiltersView*> weak = self_;
        for (RetroControl c : controls) {
            auto* r = new RetroSliderRow(c);
            const std::string help = std::string(helpText(c)) + " Double-click to reset.";
            setHoverHelp(help, r->slider);
            r->slider->accessibilityHelp = help;
            setHoverHelp(help, r);
            r->accessibilityHelp = help;
            r->onChange = [weak, c](double v) {
                if (auto self = weak.lock()) (*self)->sliderChanged(c, v);
            };
            if (c == RetroControl::scanlines || c == RetroControl::mask)
                r->onPatternScale = [weak, c](int n) {
                    if (auto self = weak.lock()) (*self)->patternScaleChanged(c, n);
                };
            addSubview(r);
            r->show();
            sliders.push_back(r);
        }
        // The number of rows affects contentHeight(), so the owner has to hear of it before the
        // new rows are laid out.
        if (onHeightChanged) onHeightChanged();
    }
    refreshControls();
    if (editsAllowed() != oldGate) updateHoverTimer();
    layout();
}

// Writes the whole panel from settings, the display's permission, CPU mode, appearance and motion
// setting, without calling the view's onChange. Refused edits call it too, to put a control that
// has already moved back to the stored state.
void RetroFiltersView::refreshControls() {
    platform::assertMainThread(system_.mainRunLoop());
    using namespace retrofilters;
    const bool allowed = editsAllowed();
    const AppTheme theme = AppTheme::current();
    setAlphaValue(!displayCanApply || lowCPU() ? 0.45 : 1.0);
    for (RetroThumbnailButton* t : thumbnails) {
        const bool on = t->filter == settings.filter;
        t->setOn(on);
        t->setTitle(retroFilterName(t->filter));
        t->accessibilityLabel = retroFilterName(t->filter);
        t->setEnabled(allowed);
        t->accessibilityValue = on ? "Selected" : "";
        t->setNeedsDisplay();
    }
    enabledSwitch->setOn(settings.filter != RetroFilter::off);
    enabledSwitch->setEnabled(allowed);
    enabledSwitch->setNeedsDisplay();
    addFrameButton->setEnabled(allowed);
    offLabel->setTextColour(theme.secondaryColour());
    onLabel->setTextColour(theme.secondaryColour());
    descriptionField->setText(settings.filter == RetroFilter::off ? "Build your own with the controls below, or choose a preset."
                                                                   : retroFilterSubtitle(settings.filter));
    const char* descriptionHelp = settings.originalColours
                                      ? "Your colour and brightness adjustments continue to apply."
                                      : "This filter stays monochrome. Your usual colour settings are preserved when you switch back.";
    setHoverHelp(std::string(descriptionHelp), descriptionField);
    descriptionField->accessibilityHelp = descriptionHelp;
    resetButton->setHidden(false);
    resetButton->setEnabled(allowed);
    // An open menu keeps its items, since replacing them would pull the rows away from under the
    // pointer. A later refresh after it closes rebuilds it.
    if (!frameMenuOpen) rebuildFrameMenu();
    const std::string key = currentFrameKey();
    // A key that has no menu item leaves index 0, which is "Show no frame".
    std::size_t selected = 0;
    for (std::size_t i = 0; i < frameButton->menu().items.size(); ++i)
        if (frameButton->menu().items[i]->representedObject == key) {
            selected = i;
            break;
        }
    if (!frameButton->menu().items.empty()) frameButton->selectItem(selected);
    frameButton->setEnabled(allowed);
    const char* frameHelp = landscape() ? kFrameHelp : kPortraitFrameHelp;
    setHoverHelp(std::string(frameHelp), frameButton);
    frameButton->accessibilityHelp = frameHelp;
    originalButton->setOn(settings.originalColours);
    originalButton->setTitle(settings.originalColours ? "Original colours ✓" : "Original colours");
    originalButton->accessibilityValue = settings.originalColours ? "On" : "Off";
    originalButton->setEnabled(allowed);
    {
        // Shown only: the wheel reports a set offset as an edit.
        auto reported = std::exchange(tintWheel->onChange, nullptr);
        // With its handler in place this call would end in tintChanged(), which clears
        // originalColours and comes back here through commit(), or directly when edits are
        // refused.
        tintWheel->setOffset(settings.tint.x, settings.tint.y);
        tintWheel->onChange = std::move(reported);
    }
    tintWheel->setNeedsDisplay();
    tintWheel->setEnabled(allowed);
    tintWheel->applyEnabledState();
    for (ui::View* v : std::vector<ui::View*>{originalButton, frameButton, tintWheel, tintLabel}) v->setHidden(false);

    // The rows: the effective values, neutral for an unfiltered panel.
    RetroSettings effective = settings.effective(dark(), *environment_.reflections);
    applyArcadeReflections(effective, landscape());
    if (settings.filter == RetroFilter::off)
        for (int i = 0; i < kRetroControlCount; ++i)
            effective.setValue(neutralValue(RetroControl(i)), RetroControl(i));
    // The same filter with its defaults, passed through the same appearance and reflection steps
    // as the current values. Its values become the rows' reset values, so a double-click returns
    // to what the filter would show now.
    RetroSettings preset = RetroSettings(effective.filter, true).effective(dark(), *environment_.reflections);
    applyArcadeReflections(preset, landscape());
    const bool motionAllowed = !reduceMotion();
    for (RetroSliderRow* r : sliders) {
        const RetroControl c = r->control;
        // Motion controls are also disabled while the system asks for reduced motion, even if
        // other edits are allowed; their values are still shown.
        const bool enabled = allowed && (!isRetroMotionControl(c) || motionAllowed);
        r->currentValue = effective.value(c);
        if (c == RetroControl::scanlines) {
            const std::string help = "0% is off, 25% soft, 60% glowing, 100% crisp. Double-click to reset.";
            r->titleField->setText("Scanlines");
            r->slider->accessibilityLabel = "Scanlines";
            setHoverHelp(help, r->slider);
            r->slider->accessibilityHelp = help;
            setHoverHelp(help, r);
            r->accessibilityHelp = help;
        }
        if (c == RetroControl::scanlines || c == RetroControl::mask) {
            const bool automatic = c == RetroControl::scanlines ? effective.arcadeAutoGrid : effective.arcadeAutoGrille;
            const int multiplier = c == RetroControl::scanlines ? effective.scanlineMultiplier : effective.grilleMultiplier;
            for (RetroPatternSizeButton* b : r->sizeButtons) {
                b->setHidden(false);
                // Tag 1 is the automatic button and the other tags are multipliers. With automatic
                // on, button 1 is lit whatever multiplier is stored; with it off and a multiplier
                // of 3, button 3 is lit.
                const bool on = automatic ? b->tag == 1 : b->tag == multiplier;
                b->setOn(on);
                b->setEnabled(enabled);
                b->accessibilityValue = on ? "Selected" : "";
                b->setNeedsDisplay();
            }
        }
        r->resetValue = preset.value(c);
        // The slider works in positions and settings in values, so the value is converted for the
        // knob, while the text field is given the value itself.
        r->slider->setValue(retroSliderPosition(c, r->currentValue));
        r->slider->setEnabled(enabled);
        r->valueField->setText(retroControlValueText(c, r->currentValue));
        const double alpha = enabled ? 1.0 : 0.45;
        r->titleField->setTextColour(theme.foregroundColour(alpha));
        QColor accent = theme.accentColour();
        accent.setAlphaF(alpha);
        r->valueField->setTextColour(accent);
        if (r->sharpTitle) r->sharpTitle->setTextColour(theme.foregroundColour(alpha));
        if (r->sharpDivider) r->sharpDivider->setTextColour(theme.secondaryColour(alpha));
        if (c == RetroControl::reflections) {
            // Replaces the help set when the row was built, because it depends on whether the
            // reflections are automatic at the moment.
            const std::string help = settings.automaticReflections
                                         ? "Follows sunset in your time zone. Move it to set a fixed amount; reset this preset to go back to automatic."
                                         : std::string(helpText(c));
            setHoverHelp(help, r);
            r->accessibilityHelp = help;
        }
        r->layout();
    }
}

void RetroFiltersView::applyTheme() {
    platform::assertMainThread(system_.mainRunLoop());
    const AppTheme theme = AppTheme::current();
    heading->setTextColour(theme.foregroundColour());
    tintLabel->setTextColour(theme.foregroundColour());
    introduction->setTextColour(theme.secondaryColour());
    descriptionField->setTextColour(theme.secondaryColour());
    for (RetroThumbnailButton* t : thumbnails) t->setNeedsDisplay();
    refreshControls();
    setNeedsDisplay();
    layout();
    if (onHeightChanged) onHeightChanged();
}

void RetroFiltersView::loadThumbnails() {
    platform::assertMainThread(system_.mainRunLoop());
    RetroThumbnails& loader = *environment_.thumbnails;
    std::weak_ptr<RetroFiltersView*> weak = self_;
    // The pictures may arrive after the appearance has changed. They are dropped if it no longer
    // matches the one at the time of the request; the system appearance handler asks for new ones.
    const bool wasDark = dark();
    loader.request([weak, wasDark](const RetroThumbnailMap& pictures) {
        auto self = weak.lock();
        if (!self || (*self)->dark() != wasDark) return;
        (*self)->applyThumbnails(pictures);
    });
}

void RetroFiltersView::applyThumbnails(const std::map<RetroFilter, QImage>& pictures) {
    platform::assertMainThread(system_.mainRunLoop());
    for (RetroThumbnailButton* t : thumbnails) {
        auto it = pictures.find(t->filter);
        // A filter without a picture in the map loses its old preview, so no picture from an
        // earlier set is left among the new ones.
        t->preview = it == pictures.end() ? std::nullopt : std::optional<QImage>(it->second);
        t->setNeedsDisplay();
    }
}

void RetroFiltersView::layout() {
    platform::assertMainThread(system_.mainRunLoop());
    const RetroControlsLayout l(bounds().width(), settings);
    // Leaves 120 for the switch and its labels and stops at 150: a heading area 400 wide gives
    // 150, one 200 wide gives 80.
    heading->setFrame(QRectF(l.heading.topLeft(), QSizeF(std::min(l.heading.width() - 120, 150.0), l.heading.height())));
    const double headingRight = heading->frame().right(), top = heading->frame().top(), h = heading->frame().height();
    // With the minimum width of 30, "Off" starts 8 after the heading, the switch runs from 40 to
    // 82 and "On" starts at 88. A wider "Off" text pushes the switch and "On" to the right by the
    // same amount.
    const double w = std::max(std::ceil(offLabel->intrinsicSize().width()) + 4, 30.0);
    offLabel->setFrame(QRectF(headingRight + 8, top + 3, w, h));
    enabledSwitch->setFrame(QRectF(headingRight + 8 + w + 2, top, 42, 26));
    onLabel->setFrame(QRectF(headingRight + 8 + w + 50, top + 3, 40, h));
    introduction->setFrame(l.introduction);
    row->setFrame(l.grid);
    descriptionField->setFrame(l.description);
    resetButton->setFrame(l.reset);
    originalButton->setFrame(l.original);
    frameButton->setFrame(l.frameButton);
    tintWheel->setFrame(l.tint);
    tintLabel->setFrame(l.tintLabel);
    // The last rectangle of the grid belongs to the add button; the filter thumbnails are given
    // theirs from the front, by index.
    addFrameButton->setFrame(l.thumbnails.empty() ? QRectF() : l.thumbnails.back());
    for (std::size_t i = 0; i < std::min(thumbnails.size(), l.thumbnails.size()); ++i) thumbnails[i]->setFrame(l.thumbnails[i]);
    for (std::size_t i = 0; i < std::min(sliders.size(), l.sliders.size()); ++i) sliders[i]->setFrame(l.sliders[i]);
}

// ---- The frame popup -------------------------------------------------------

void RetroFiltersView::rebuildFrameMenu() {
    platform::assertMainThread(system_.mainRunLoop());
    if (frameMenuOpen) return;
    const bool gate = editsAllowed(), framed = gate && landscape();
    frameButton->removeAllItems();
    for (const auto& entry : retrofilters::kFrameEntries) {
        ui::MenuItem& item = frameButton->addItem(entry.title, std::string(entry.key));
        item.enabled = std::string(entry.key) == "off" ? gate : framed;
    }
    std::weak_ptr<RetroFiltersView*> weak = self_;
    for (const UserRetroFrames::Item& frame : frames().items()) {
        ui::MenuItem& item = frameButton->addItem(frame.name, frame.id);
        item.enabled = framed;
        auto menuRow = std::make_shared<UserFrameMenuRow>(frame.name);
        menuRow->setFrame(QRectF(0, 0, 240, 24));
        menuRow->choiceEnabled = framed;
        if (menuRow->choice()) menuRow->choice()->setEnabled(framed);
        // Each callback keeps its own copy of the ID, because the loop's reference to the frame
        // list does not last until the row is clicked.
        const std::string id = frame.id;
        menuRow->select = [weak, id] {
            auto self = weak.lock();
            if (!self) return;
            (*self)->frameButton->menu().cancelTracking();
            (*self)->selectFrame(id);
        };
        menuRow->preview = [weak, id] {
            auto self = weak.lock();
            if (self && (*self)->editsAllowed() && (*self)->onFramePreview) (*self)->onFramePreview((*self)->settingsForFrameKey(id));
        };
        menuRow->remove = [weak, id] {
            auto self = weak.lock();
            if (!self || !(*self)->editsAllowed()) return;
            RetroFiltersView& v = **self;
            v.frameButton->menu().cancelTracking();
            // Cleared by hand because rebuildFrameMenu() returns early while it is set; a refresh
            // caused by the removal could not take the row out of the list otherwise. The preview
            // is ended first too, as it may be showing the frame that is about to go.
            v.frameMenuOpen = false;
            if (v.onFramePreview) v.onFramePreview(std::nullopt);
            if (platform::Status removed = v.frames().remove(id); !removed) v.showFrameError(removed.error());
        };
        item.view = menuRow;
    }
}

// The reverse of settingsForFrameKey(), used to select the menu item. A user frame comes before
// the style. Both arcade styles give the artwork's key, or "arcadePortrait" without one, so the
// landscape variant of an artwork selects the same item. In portrait the answer is "off" even
// though settings keep the frame.
std::string RetroFiltersView::currentFrameKey() const {
    platform::assertMainThread(system_.mainRunLoop());
    const RetroFilter style = settings.frameStyle.value_or(settings.filter);
    if (!settings.showFrame || settings.filter == RetroFilter::off || !landscape() ||
        (!settings.customFrameID && style == RetroFilter::off))
        return "off";
    if (settings.customFrameID) return *settings.customFrameID;
    if (style == RetroFilter::arcadePortrait || style == RetroFilter::arcadeLandscape)
        return settings.arcadeFrameArtwork ? std::string(toString(*settings.arcadeFrameArtwork)) : "arcadePortrait";
    return std::string(toString(style));
}

// Builds settings that show the given style's frame and clears a user frame or artwork chosen
// earlier. With the filter off, a wanted frame brings in the custom filter, since
// currentFrameKey() reports no frame for an unfiltered display. A style equal to the filter is
// stored as none: vhs on vhs leaves frameStyle empty, colourCRT on vhs stores colourCRT.
RetroSettings RetroFiltersView::frameSettings(RetroFilter style) const {
    platform::assertMainThread(system_.mainRunLoop());
    RetroSettings s = settings.filter == RetroFilter::off && style != RetroFilter::off ? RetroSettings(RetroFilter::custom, true)
                                                                                        : settings;
    s.showFrame = style != RetroFilter::off;
    s.customFrameID.reset();
    s.arcadeFrameArtwork.reset();
    s.frameStyle = style == RetroFilter::off || style == s.filter ? std::nullopt : std::optional<RetroFilter>(style);
    return s;
}

// Tries the readings in order: "off", a filter's name, an artwork with "-landscape", an artwork,
// and last a user frame's ID. If "arcade-space" is an artwork, "arcade-space-landscape" gives
// arcadeLandscape with it and the bare key gives arcadePortrait. Text that matches none of the
// built-in keys is taken as an ID without checking that the frame exists. Nothing is stored, so
// previews use this as well.
RetroSettings RetroFiltersView::settingsForFrameKey(const std::string& key) const {
    platform::assertMainThread(system_.mainRunLoop());
    if (key == "off") return frameSettings(RetroFilter::off);
    if (auto filter = retroFilterFromString(key)) return frameSettings(*filter);
    const std::string suffix = "-landscape";
    if (key.size() > suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0)
        if (auto artwork = arcadeFrameArtworkFromString(key.substr(0, key.size() - suffix.size()))) {
            RetroSettings s = frameSettings(RetroFilter::arcadeLandscape);
            s.arcadeFrameArtwork = artwork;
            return s;
        }
    if (auto artwork = arcadeFrameArtworkFromString(key)) {
        RetroSettings s = frameSettings(RetroFilter::arcadePortrait);
        s.arcadeFrameArtwork = artwork;
        return s;
    }
    RetroSettings s = settings.filter == RetroFilter::off ? RetroSettings(RetroFilter::custom, true) : settings;
    s.customFrameID = key;
    s.arcadeFrameArtwork.reset();
    s.showFrame = true;
    return s;
}

void RetroFiltersView::selectFrame(const std::string& key) {
    platform::assertMainThread(system_.mainRunLoop());
    // In portrait just "off" is accepted. A refused choice refreshes the controls, which puts the
    // popup back on the current item.
    if (!editsAllowed() || (!landscape() && key != "off")) return refreshControls();
    // The preview ends before the choice is committed, so the temporary settings do not stay on
    // top of the chosen ones.
    if (onFramePreview) onFramePreview(std::nullopt);
    settings = settingsForFrameKey(key);
    commit();
}

void RetroFiltersView::menuWillOpen() {
    platform::assertMainThread(system_.mainRunLoop());
    frameMenuOpen = true;
}

// Shows the highlighted frame as a preview without touching settings. Moving to an item that
// cannot be used, or off the items, withdraws the preview. User frames have their own row views,
// whose preview callback does the same.
void RetroFiltersView::menuWillHighlight(ui::MenuItem* item) {
    platform::assertMainThread(system_.mainRunLoop());
    if (!frameMenuOpen || !displayCanApply || lowCPU()) return;
    if (item && item->representedObject && (landscape() || *item->representedObject == "off")) {
        if (onFramePreview) onFramePreview(settingsForFrameKey(*item->representedObject));
    } else if (onFramePreview) {
        onFramePreview(std::nullopt);
    }
}

void RetroFiltersView::menuDidClose() {
    platform::assertMainThread(system_.mainRunLoop());
    // Lets refreshControls() rebuild the menu again. The preview is withdrawn whether or not an
    // item was chosen; a choice reaches selectFrame() by its own path.
    frameMenuOpen = false;
    if (onFramePreview) onFramePreview(std::nullopt);
}

void RetroFiltersView::addFrame() {
    platform::assertMainThread(system_.mainRunLoop());
    if (!editsAllowed()) return;
    suppressHover();
    ui::OpenPanel panel;
    panel.message = "Choose a frame. 3840 × 2160 transparent PNG with a large cut-out recommended.";
    panel.allowedExtensions = {"png"};
    std::weak_ptr<RetroFiltersView*> weak = self_;
    auto chosen = [weak](std::optional<std::string> path) {
        // The view may be gone, or edits may have been barred, by the time the panel is answered.
        // The handle covers the first and importFrame() checks the second again. A cancelled panel
        // gives no path and changes nothing.
        auto self = weak.lock();
        if (self && path) (*self)->importFrame(*path);
    };
    if (ui::Window* w = window()) panel.beginSheetModal(*w, [chosen](int, std::optional<std::string> path) { chosen(path); });
    else chosen(panel.runModal());
}

// Shared by the file panel and by drops on the add button or its card. The result tells the drop
// whether the file was added, so it is true in portrait as well, where the frame joins the list
// but is not selected.
bool RetroFiltersView::importFrame(const std::string& path) {
    platform::assertMainThread(system_.mainRunLoop());
    if (!editsAllowed()) return false;
    suppressHover();
    auto added = frames().add(path);
    if (!added) {
        showFrameError(added.error());
        return false;
    }
    if (landscape()) selectFrame(added->id);
    else refreshControls();
    return true;
}

void RetroFiltersView::showFrameError(const platform::Error& error) {
    platform::assertMainThread(system_.mainRunLoop());
    ui::Alert alert;
    alert.messageText = "Could not add or remove frame";
    alert.informativeText = error.message;
    if (ui::Window* w = window()) alert.beginSheetModal(*w, nullptr);
    else alert.runModal();
}

void RetroFiltersView::framesChanged() {
    platform::assertMainThread(system_.mainRunLoop());
    // When the frame in use has been removed from the list, the frame is switched off and its ID
    // cleared, so settings do not point at a missing item. The filter stays on and the owner is
    // told; the refresh below then rebuilds the menu in either case.
    if (settings.customFrameID) {
        const auto& items = frames().items();
        const bool present = std::any_of(items.begin(), items.end(),
                                         [&](const UserRetroFrames::Item& i) { return i.id == *settings.customFrameID; });
        if (!present) {
            settings.showFrame = false;
            settings.customFrameID.reset();
            if (onChange) onChange(settings);
        }
    }
    refreshControls();
}

// ---- The hover preview -----------------------------------------------------

void RetroFiltersView::observeActivity() {
    // Drops the observers of the previous window first, so moving between windows does not
    // register them twice. Without a window none are needed.
    activityObservers_.clear();
    if (!window()) return;
    std::weak_ptr<RetroFiltersView*> weak = self_;
    for (const char* name : {ui::kApplicationDidBecomeActiveNotification, ui::kApplicationDidResignActiveNotification})
        activityObservers_.push_back(system_.notificationCenter().addObserver(name, [weak](const platform::Notification&) {
            if (auto self = weak.lock()) (*self)->updateHoverTimer();
        }));
}

void RetroFiltersView::viewDidMoveToWindow() {
    platform::assertMainThread(system_.mainRunLoop());
    RetroSection::viewDidMoveToWindow();
    updateHoverTimer();
    observeActivity();
}

// Has to be called whenever the window, the edit gate or the application's active state changes.
// It always starts from a cancelled timer, so there is at most one; when hovering is possible it
// ticks every 0.05 s, and otherwise the preview is hidden at once.
void RetroFiltersView::updateHoverTimer() {
    platform::assertMainThread(system_.mainRunLoop());
    if (hoverTimer) hoverTimer->cancel();
    hoverTimer.reset();
    const bool active = environment_.hover.applicationActive ? environment_.hover.applicationActive()
                                                             : ui::Application::shared().isActive();
    if (window() && editsAllowed() && active) {
        std::weak_ptr<RetroFiltersView*> weak = self_;
        hoverTimer = system_.mainRunLoop().scheduleRepeating(
            platform::Seconds(0.05),
            [weak] {
                if (auto self = weak.lock()) (*self)->hoverTick();
            },
            platform::Seconds(0.005));
    } else {
        hideHoverNow();
    }
}

void RetroFiltersView::hoverTick() {
    platform::assertMainThread(system_.mainRunLoop());
    // The pointer and the window under it are the window server's answers, so
    // they are asked only when the panel's own state could show a preview.
    std::optional<platform::Point> asked;
    // Asks on first use and keeps the answer for the rest of the tick, so every test below sees
    // the same point.
    auto pointer = [&] {
        if (!asked) {
            auto* cursors = system_.find<platform::CursorServices>();
            asked = environment_.hover.pointer ? environment_.hover.pointer()
                                               : (cursors ? cursors->pointerLocation() : platform::Point{});
        }
        return *asked;
    };
    if (!menuHoverGate.menus.empty()) return hideHoverNow();
    if (menuHoverGate.closedAt) {
        const platform::Point p = pointer();
        // Blocks the preview until the pointer is at least 3 from where the menu closed. Closed at
        // (100, 100), a pointer at (102, 102) is about 2.8 away and still blocked; at (103, 100)
        // the mark is cleared and later ticks skip this test.
        if (std::hypot(p.x - menuHoverGate.closedAt->x, p.y - menuHoverGate.closedAt->y) < 3) return hideHoverNow();
        menuHoverGate.closedAt.reset();
    }
    ui::Window* w = window();
    const bool active = environment_.hover.applicationActive ? environment_.hover.applicationActive()
                                                             : ui::Application::shared().isActive();
    const bool settled = !environment_.hover.scalingSettled || environment_.hover.scalingSettled();
    // Each of these makes a preview wrong or unwanted: the window is missing, covered, not key or
    // has a sheet, the panel is hidden or barred from edits, or there is no display to preview.
    // Suppression is left as it is, because the pointer has not been seen to leave.
    if (!w || hasVisibleBlockingOverlay(w) || !w->isKeyWindow() || !active || isHiddenOrHasHiddenAncestor() ||
        !editsAllowed() || frameMenuOpen || w->attachedSheet() || !previewDisplay || !settled)
        return hideHoverNow();
    const platform::Point p = pointer();
    if (!isPointerOverOwnWindow(w, p)) return hideHoverNow();
    // The pointer in the row, inside its visible part and the card band.
    const QPointF local = row->convertFromWindow(w->convertFromScreen(p));
    if (!row->visibleRect().contains(local)) {
        hoverFilter.reset();
        // Leaving the visible part of the row is what lifts the suppression set by a click or an
        // import.
        hoverSuppressedUntilExit = false;
        return hoverPresenter->hide(false);
    }
    std::vector<QRectF> frames;
    for (RetroThumbnailButton* t : thumbnails)
        if (!t->isHidden() && t->frame().width() > 0 && t->frame().height() > 0) frames.push_back(t->frame());
    // Sorted by top and then left, thumbnails of one grid line stand next to each other, which the
    // grouping below relies on.
    std::sort(frames.begin(), frames.end(), [](const QRectF& a, const QRectF& b) {
        return a.top() != b.top() ? a.top() < b.top() : a.left() < b.left();
    });
    std::vector<QRectF> bands;
    for (const QRectF& f : frames) {
        // Tops closer than 0.5 count as one line, and the union of its frames also covers the gaps
        // between neighbours. Tops of 0, 0.2 and 60 give two bands.
        if (!bands.empty() && std::fabs(f.top() - bands.back().top()) < 0.5) bands.back() = bands.back().united(f);
        else bands.push_back(f);
    }
    bool inBand = false;
    for (std::size_t i = 0; i < bands.size() && !inBand; ++i) {
        if (bands[i].contains(local)) inBand = true;
        // The strip between two bands counts as inside where both overlap horizontally, so
        // crossing to the next line does not close the preview. With bands at y 0 to 50 and 60 to
        // 110, a pointer at y 55 is still inside.
        if (i + 1 < bands.size() && bands[i].bottom() <= bands[i + 1].top()) {
            const double left = std::max(bands[i].left(), bands[i + 1].left());
            const double right = std::min(bands[i].right(), bands[i + 1].right());
            if (left < right && local.x() >= left && local.x() < right && local.y() >= bands[i].bottom() &&
                local.y() < bands[i + 1].top())
                inBand = true;
        }
    }
    if (!inBand) {
        hoverFilter.reset();
        hoverSuppressedUntilExit = false;
        return hoverPresenter->hide(false);
    }
    // Tested after the band check, so that leaving the band can still lift the suppression. The
    // preview was already hidden when the flag was set.
    if (hoverSuppressedUntilExit) return;
    for (RetroThumbnailButton* t : thumbnails)
        if (t->frame().contains(local)) {
            hoverFilter = t->filter;
            break;
        }
    // In a gap between thumbnails the loop finds nothing and the previous filter stays, so its
    // preview remains. If no thumbnail has been touched since the pointer came in, there is
    // nothing to show yet.
    if (!hoverFilter) return;
    // The floating cards are matched to the thumbnails before each showing, so they follow changes
    // in the row's position or state.
    hoverPresenter->syncCards(thumbnails, addFrameButton, row);
    hoverPresenter->show(*hoverFilter, *previewDisplay, previewAdjustment, w);
}

}  // namespace vistrel
