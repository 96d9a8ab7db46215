/*
 * Builds and runs the controls panel and the scroll view that hosts it. An edit travels from a
 * child view through a callback to the owner; update() then reads the owner's adjustment back and
 * pushes it into the children, so the panel keeps no colour values as its source of truth.
 * controlsMode and workspaceProgress decide which section shows: setMode changes them,
 * applySectionLayout shows and hides, and layout() places the children. ControlsScrollView::tile
 * pins the toolbar and sizes the panel from sectionLayout(). Stored callbacks check the alive_
 * token before they touch the panel.
 */
#include "Vistrel/controls/ControlsView.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/colour/CurvePoints.h"
#include "Vistrel/controls/ClarityPlacement.h"
#include "Vistrel/controls/ColourFilterToggle.h"
#include "Vistrel/controls/ControlsPanelView.h"
#include "Vistrel/controls/ControlsTabButton.h"
#include "Vistrel/controls/GammaCurveView.h"
#include "Vistrel/controls/GlobalControlsView.h"
#include "Vistrel/controls/GuideOverlay.h"
#include "Vistrel/controls/ImageMatchButton.h"
#include "Vistrel/controls/PanelAvailability.h"
#include "Vistrel/controls/SelectiveColourView.h"
#include "Vistrel/ui/ControlDragSession.h"
#include "Vistrel/displays/ClarityCardView.h"
#include "Vistrel/displays/ClarityRulers.h"
#include "Vistrel/displays/ResolutionControlView.h"
#include "Vistrel/scaling/DisplayScalingController.h"
#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/BrandMarks.h"
#include "Vistrel/ui/ColourWheelView.h"
#include "Vistrel/ui/ControlsContainer.h"
#include "Vistrel/ui/HoverHelp.h"
#include "Vistrel/ui/HoverLift.h"
#include "Vistrel/ui/ScalableLabel.h"
#include "Vistrel/ui/TextSizeControl.h"
#include "Vistrel/ui/ThemeFonts.h"
#include "Vistrel/ui/ThemedButton.h"
#include "Vistrel/ui/ThemedPopup.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "Vistrel/ui/VistrelTitleButton.h"
#include "platform/core/Clock.h"
#include "platform/core/MainThread.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"
#include "platform/display/SafeAreaInsets.h"
#include "platform/ui/Animation.h"
#include "platform/ui/Application.h"
#include "platform/ui/Menu.h"
#include "platform/ui/Window.h"

namespace vistrel {

namespace {

using platform::ui::View;

constexpr const char* kBrightnessMappingHelp = "Make elements at different brightness ranges darker or lighter.";

// The single rule for whether filters may run: the normal and medium modes allow them, and any
// other mode blocks them. Wheel edits, the match button and the dimming of the retro section all
// go through it.
bool cpuAllowsFilters(CaptureCPUMode mode) { return mode == CaptureCPUMode::normal || mode == CaptureCPUMode::medium; }

// A height that grows with the text size but never shrinks below its step-0 value.
double scaledAtLeast(double base) {
    const double s = textSizeScale();
    return s < 1 ? base : std::ceil(base * s);
}

QFont captionFont() {
    if (AppTheme::current().isQuenlixFamily()) return interFont(16, 517);
    return systemFont(15, fontWeight::semibold);
}

QFont monospacedCaptionFont() {
    QFont font("DejaVu Sans Mono");
    // If the named family is not installed, the hint steers Qt to another fixed-width font instead
    // of a proportional one.
    font.setStyleHint(QFont::Monospace);
    font.setPointSizeF(9);
    font.setWeight(QFont::Medium);
    return font;
}

QFont wheelLabelFont() {
    if (AppTheme::current().isQuenlixFamily()) return interFont(12, 500);
    return systemFont(12, fontWeight::medium);
}

template <typename V>
V* add(View* parent, V* view) {
    // Hands the view back with its own type, so a child can be created, parented and stored in one
    // expression.
    parent->addSubview(view);
    return view;
}

// The widest word of a text in a font, rounded up, + 4 (4 without words).
double widestWord(const QFont& font, const std::string& text) {
    std::istringstream words(text);
    double widest = 0;
    for (std::string word; words >> word;) widest = std::max(widest, std::ceil(textWidth(font, word)));
    return widest + 4;
}

// The display popup's hint border (the popup draws none of its own).
class HintBorderView final : public View {
public:
    // Holds a reference to the panel's displayHintBorder, not a copy, so the pulse can change the
    // colour there and ask for a repaint. The referenced object therefore has to outlive this
    // view's painting.
    explicit HintBorderView(const DisplayHintBorder& border) : border_(border) {}
    View* hitTest(QPointF) override { return nullptr; }
    void drawRect(QPainter& p, const QRectF&) override {
        if (border_.width <= 0) return;
        p.setRenderHint(QPainter::Antialiasing);
        // Without a valid colour of its own the border takes the theme's accent, read at each
        // paint.
        p.setPen(QPen(border_.colour.isValid() ? border_.colour : AppTheme::current().accentColour(), border_.width));
        p.setBrush(Qt::NoBrush);
        // A stroke is centred on its path, so half its width is taken off each side to keep it
        // inside the bounds: a width of 2 gives an inset of 1.
        const double inset = border_.width / 2;
        p.drawRoundedRect(bounds().adjusted(inset, inset, -inset, -inset), border_.cornerRadius, border_.cornerRadius);
    }

private:
    const DisplayHintBorder& border_;
};

}  // namespace

ControlsView::ControlsView(std::vector<DisplayInfo> displayList, ControlsColourSource ownerColour,
                           ControlsCallbacks ownerCallbacks, ControlsParts parts)
    : displays(std::move(displayList)), colour(std::move(ownerColour)), callbacks(std::move(ownerCallbacks)) {
    // Runs after the display list, colour source and callbacks have been stored, because it copies
    // one of the callbacks and ends in applyTheme(), which lays out the panel.
    buildSubviews(std::move(parts));
}

std::optional<std::string> ControlsView::selectedDisplayKey() const {
    platform::assertMainThread();
    // Asks the owner each time instead of keeping a copy, so the answer can change between two
    // calls. Without a source there is no selection.
    return colour.selectedDisplayKey ? colour.selectedDisplayKey() : std::nullopt;
}

DisplayAdjustment ControlsView::shownAdjustment() const {
    platform::assertMainThread();
    // Falls back to a default adjustment when the owner gave no source, so callers can use the
    // result without a check.
    return colour.adjustment ? colour.adjustment() : DisplayAdjustment();
}

ControlsView::~ControlsView() {
    // The timer and the pulse are stopped first, and then the token is dropped, so handlers still
    // held by the notification centre or the run loop find it expired and return. The clarity
    // duplicate and its rulers are windows of their own and have to be ordered out explicitly.
    if (matchClickTimer) matchClickTimer->cancel();
    hintPulse_.reset();
    alive_.reset();
    orderOutClarityDuplicate();
}

void ControlsView::buildSubviews(ControlsParts parts) {
    auto& centre = platform::System::current().notificationCenter();
    std::weak_ptr<int> alive = alive_;
    // Wraps a handler so that it does nothing once the panel is gone. The wrapper keeps a weak
    // pointer to the token; the handler inside captures a bare `this`, which would dangle without
    // the check.
    auto whileAlive = [alive](std::function<void()> f) {
        return [alive, f] {
            if (!alive.expired()) f();
        };
    };

    // Both are stored before any child is made: the resolution view takes *scaling_ a few lines
    // down, and filtersAllowedByCPU() dereferences cpu_ without a null check.
    cpu_ = parts.cpu;
    scaling_ = parts.scaling;
    if (parts.portrait) portrait_ = std::move(*parts.portrait);
    hideArrangementArrows_ = std::move(parts.hideArrangementArrows);
    // Shared instead of owned outright, so that the card's close handler can refer to it weakly.
    clarityDuplicate = std::make_shared<ClarityDuplicate>();
    // The display menu's hover preview: the arrangement highlight, without a window (so without ripple).
    onDisplayMenuPreview = std::move(parts.highlightDisplay);

    // The CPU mode.
    observers_.push_back(centre.addObserver(kCaptureCPUChangedNotification, [this, alive](const platform::Notification&) {
        if (!alive.expired()) cpuModeChanged();
    }));

    // Toolbar and its controls.
    toolbar = new ControlsToolbarView();
    heroTitle = new VistrelTitleButton();
    makerCredit = new CorvaneWorkshopHeaderCredit();
    instructionsButton = new ThemedButton();
    instructionsButton->setTitle("?");
    textSizeControl = new TextSizeControl();
    appearanceButton = new AppearanceButton();
    bypassButton = new ColourFilterToggle();
    feedbackButton = new BetaFeedbackSlot();
    reloadButton = new ReloadButton();

    // Header card.
    displayCaption = makeThemedLabel("DISPLAY", 9, fontWeight::medium);
    displayPopup = new ThemedPopup();
    presetCaption = makeThemedLabel("PRESET", 9, fontWeight::medium);
    presetPopup = new ThemedPopup();
    savePresetButton = new ThemedButton();
    savePresetButton->setTitle("Save as…");
    managePresetPopup = new ThemedPopup(QRectF(), true);
    matchDisplayHint =
        makeThemedLabel("Built-in display selected. Select external display for side-by-side match.", 10, fontWeight::medium);

    manageHeader = new ControlsTabButton();
    detailedHeader = new ControlsTabButton();
    retroHeader = new ControlsTabButton();
    managePanel = new ControlsPanelView();
    detailedPanel = new ControlsPanelView();
    retroPanel = new ControlsPanelView();
    simplePanel = new ControlsPanelView();

    workspaceClip = new View();
    // A section handed in by the owner is used as it is; otherwise a fresh one fills the place, so
    // the rest of the class can use wallpaperView without a null check. retroView below follows
    // the same pattern.
    wallpaperView = parts.wallpaper ? parts.wallpaper : new WallpaperSection();
    resolutionView = new ResolutionControlView(*scaling_);
    // The portrait choice is set before refresh(), so the first refresh already sees it. The
    // clarity card gets the same copy when it is made.
    resolutionView->portrait = portrait_;
    resolutionView->refresh();
    workspaceCollapse = std::make_unique<WorkspaceCollapseButton>();

    globalControls = new GlobalControlsView();
    imageMatchButton = new ImageMatchButton();
    imageMatchButton->setTitle("Side by side colour match");
    matchDisabledHint = makeThemedLabel("(Select external display to enable)", 9, fontWeight::regular);
    detailClip = new ControlsContainer();
    detailBody = new ControlsContainer();
    toneCaption = makeThemedLabel("Colour shifts", 15, fontWeight::semibold);
    selectiveView = new SelectiveColourView(parts.picker);
    gammaCaption = makeThemedLabel("Brightness mapping", 15, fontWeight::semibold);
    gammaResetButton = new ThemedButton();
    gammaResetButton->setTitle("Reset");
    curveView = new GammaCurveView();
    noDisplayLabel = new ScalableLabel();
    noDisplayLabel->setText("No displays are visible to Vistrel.");
    noDisplayLabel->setFont(systemFont(13, fontWeight::medium));

    simpleClip = new ControlsContainer();
    simpleView = new SimpleControlsView();
    retroClip = new ControlsContainer();
    retroView = parts.retro ? parts.retro : new PlaceholderRetroSection();

    // Retro view.
    retroView->onChange = [this, alive](const RetroSettings& retro) {
        if (!alive.expired() && callbacks.onRetroChanged) callbacks.onRetroChanged(retro);
    };
    // Copied once, here. Replacing callbacks.onRetroFramePreview later has no effect on the retro
    // view, unlike onRetroChanged, which is looked up at each call.
    retroView->onFramePreview = callbacks.onRetroFramePreview;
    retroView->onHeightChanged = whileAlive([this] {
        retile();
        setNeedsLayout();
    });

    // Toolbar buttons.
    savePresetButton->setPrimaryAction(true);
    heroTitle->action = whileAlive([this] { showInstructions(); });
    instructionsButton->action = whileAlive([this] { showInstructions(); });
    instructionsButton->setLabelPointSize(17);
    instructionsButton->setLabelWeight(fontWeight::regular);
    reloadButton->setSubduedStyle(true);
    instructionsButton->setSubduedStyle(true);
    reloadButton->setImage(platform::ui::Image::symbol("arrow.counterclockwise"));
    reloadButton->setImagePosition(platform::ui::ImagePosition::imageOnly);
    // Stays disabled until the owner supplies an action through setReloadState().
    reloadButton->setEnabled(false);
    reloadButton->action = whileAlive([this] { reloadFilters(); });
    reloadButton->accessibilityLabel = "Reload filters";
    setHoverHelp("Reload - can fix swapped or duplicated display errors", reloadButton);
    reloadButton->accessibilityHelp = "Reload - can fix swapped or duplicated display errors";
    bypassButton->setButtonType(platform::ui::ButtonType::toggle);
    bypassButton->action = whileAlive([this] { toggleBypass(); });
    bypassButton->accessibilityLabel = "Colour filters";

    // The preset popup's hover asks for the toggle's attention while the filter is off.
    presetPopup->onHover = [this, alive](bool hovering) {
        if (alive.expired()) return;
        bypassButton->attention = hovering && presetPopup->isEnabled() && colourOff;
        bypassButton->updateAttention();
    };

    // The match button and its hints.
    imageMatchButton->setLabelPointSize(12);
    imageMatchButton->setLabelWeight(fontWeight::regular);
    imageMatchButton->action = whileAlive([this] { toggleImageMatch(); });
    imageMatchButton->onHover = [this, alive](bool hovering) {
        if (alive.expired()) return;
        // The flag is stored before the call because updateMatchHint() reads it to decide whether
        // the hint stays up.
        matchButtonHovered = hovering;
        updateMatchHint(false);
    };
    // A click on the disabled button cannot start a match, so it shows the guidance for a while
    // instead, even if the pointer then leaves.
    imageMatchButton->onDisabledClick = whileAlive([this] { updateMatchHint(true); });
    imageMatchButton->accessibilityLabel = "Side by side colour match";
    imageMatchButton->accessibilityHelp = "Select an external display to enable side by side colour match.";
    matchDisabledHint->setAlignment(platform::ui::TextAlignment::centre);
    matchDisabledHint->setLineBreak(platform::ui::LineBreak::wordWrap);
    matchDisplayHint->setHidden(true);

    // The gamma caption wraps; the guide button says where it leads.
    gammaCaption->setLineBreak(platform::ui::LineBreak::wordWrap);
    instructionsButton->accessibilityLabel = "Instructions";
    setHoverHelp("Open the Vistrel guide", instructionsButton);
    instructionsButton->accessibilityHelp = "Open the Vistrel guide";

    // Presets.
    presetPopup->action = whileAlive([this] { presetSelected(); });
    presetPopup->accessibilityLabel = "Preset";
    savePresetButton->action = whileAlive([this] { savePreset(); });
    managePresetPopup->addItem("Manage");
    managePresetPopup->menu().addItem("Update Preset…", "updatePreset",
                                      [f = whileAlive([this] { updatePreset(); })](platform::ui::MenuItem&) { f(); });
    managePresetPopup->menu().addItem("Rename…", "renamePreset",
                                      [f = whileAlive([this] { renamePreset(); })](platform::ui::MenuItem&) { f(); });
    managePresetPopup->menu().addItem("Delete…", "deletePreset",
                                      [f = whileAlive([this] { deletePreset(); })](platform::ui::MenuItem&) { f(); });
    // Removes the key equivalents from the items, so the preset commands cannot be set off by a
    // shortcut.
    for (auto& item : managePresetPopup->menu().items) item->keyEquivalent.clear();

    // Displays; the view is the display menu's delegate.
    displayPopup->menu().willHighlight = [this, alive](platform::ui::Menu&, platform::ui::MenuItem* item) {
        if (!alive.expired()) menuWillHighlightItem(item);
    };
    displayPopup->menu().didClose = [this, alive](platform::ui::Menu&) {
        if (!alive.expired()) menuDidClose();
    };
    displayPopup->action = whileAlive([this] { displayChanged(); });
    displayPopup->accessibilityLabel = "Display";

    // The wallpaper section's display choices.
    wallpaperView->onSelectDisplay = [this, alive](const std::string& key) {
        if (!alive.expired() && callbacks.onDisplayChanged) callbacks.onDisplayChanged(key);
    };

    // The five colour wheels.
    static constexpr std::array<const char*, 5> kTitles = {"Dark colours", "Mid colours", "Light colours", "Whites",
                                                           "Neutral greys"};
    static constexpr std::array<const char*, 5> kHelp = {"Tints shadows. True black stays black.", "Tints midtones.",
                                                         "Tints lighter tones.", "Tints the brightest tones.",
                                                         "Tints near-neutral greys. True black stays black."};
    // The index has four uses that must agree: the WheelTone value, the title and help text, the
    // wheel's place from left to right, and the number reported to the owner. update() also reads
    // effectiveWheelPositions() by it. Index 3, for example, is "Whites", and the simple view's
    // white wheel reports its edits under the same number.
    for (int i = 0; i < 5; ++i) {
        auto* wheel = new ColourWheelView();
        wheel->tone = static_cast<WheelTone>(i);
        const std::string help = std::string(kHelp[i]) + " Double-click to reset.";
        setHoverHelp(help, wheel);
        wheel->accessibilityHelp = help;
        wheel->accessibilityLabel = kTitles[i];
        wheel->onChange = [this, alive, i](ColourOffset offset) {
            if (!alive.expired()) colourWheelChanged(i, offset);
        };
        colourWheels[i] = add(detailBody, wheel);
        auto* label = makeThemedLabel(kTitles[i], 12, fontWeight::medium);
        label->setAlignment(platform::ui::TextAlignment::centre);
        label->setLineBreak(platform::ui::LineBreak::wordWrap);
        wheelLabels[i] = add(detailBody, label);
    }

    // Selective colours.
    selectiveView->onCustomChange = [this, alive](const std::vector<CustomSelectiveColour>& colours) {
        if (!alive.expired() && callbacks.onCustomColoursChanged) callbacks.onCustomColoursChanged(colours);
    };
    selectiveView->onChange = [this, alive](int band, SelectiveAdjustment adjustment) {
        if (!alive.expired() && callbacks.onSelectiveChanged) callbacks.onSelectiveChanged(band, adjustment);
    };

    // Brightness mapping.
    gammaResetButton->action = whileAlive([this] { resetBrightnessMapping(); });
    gammaResetButton->setImage(platform::ui::Image::symbol("arrow.counterclockwise"));
    gammaResetButton->setImagePosition(platform::ui::ImagePosition::imageLeading);
    gammaResetButton->setLabelPointSize(11);
    gammaResetButton->setLabelWeight(fontWeight::regular);
    gammaResetButton->accessibilityLabel = "Reset brightness mapping";
    setHoverHelp("Reset brightness mapping.", gammaResetButton);
    gammaResetButton->accessibilityHelp = "Reset brightness mapping.";
    setHoverHelp(kBrightnessMappingHelp, gammaCaption);
    gammaCaption->accessibilityHelp = kBrightnessMappingHelp;
    const std::string curveHelp = std::string(kBrightnessMappingHelp) + " Double-click a point to reset it.";
    setHoverHelp(curveHelp, curveView);
    curveView->accessibilityHelp = curveHelp;
    // Reports the whole set of points after each edit; curveEdited() converts them to the stored
    // form before they reach the owner.
    curveView->onChange = [this, alive](const std::vector<float>& points) {
        if (!alive.expired()) curveEdited(points);
    };
    curveView->onResetPoint = [this, alive](int index) {
        if (!alive.expired()) curvePointReset(index);
    };
    noDisplayLabel->setAlignment(platform::ui::TextAlignment::centre);

    // The captions that take the theme's text colour.
    captions = {displayCaption, presetCaption, toneCaption, gammaCaption};

    // The tree.
    for (View* v : std::initializer_list<View*>{simplePanel, detailedPanel, retroPanel, displayCaption, presetCaption,
                                                displayPopup, presetPopup, savePresetButton, managePresetPopup,
                                                detailedHeader, retroHeader, simpleClip, detailClip, retroClip,
                                                imageMatchButton})
        addSubview(v);
    // The toolbar's children are attached here, but the toolbar itself gets no parent in this
    // method. ControlsScrollView::tile adopts it, which is what keeps it in place while the panel
    // scrolls.
    for (View* v : std::initializer_list<View*>{heroTitle, makerCredit, appearanceButton, instructionsButton,
                                                textSizeControl, bypassButton, reloadButton, feedbackButton})
        toolbar->addSubview(v);
    for (View* v : std::initializer_list<View*>{toneCaption, gammaCaption, gammaResetButton, selectiveView, curveView,
                                                noDisplayLabel})
        detailBody->addSubview(v);
    // Added after the first group, so these views lie above it where frames overlap. managePanel
    // comes before workspaceClip because it is the background the clip's content is seen against.
    for (View* v : std::initializer_list<View*>{globalControls, managePanel, workspaceClip, manageHeader,
                                                matchDisabledHint, matchDisplayHint})
        addSubview(v);
    workspaceClip->addSubview(wallpaperView);
    workspaceClip->addSubview(resolutionView);
    simpleClip->addSubview(simpleView);
    detailClip->addSubview(detailBody);
    retroClip->addSubview(retroView);
    // Added last so that it starts above the popup it outlines. The object name is the handle:
    // startHintPulse(), clearMatchHint() and layout() find the view by this exact string, so a
    // rename has to be made in all of them.
    add(this, new HintBorderView(displayHintBorder))->setObjectName("displayHintBorder");

    // The workspace's minimise button, the clarity duplicate and the slider hover.
    workspaceCollapse->action = whileAlive([this] { collapseWorkspace(); });
    // Closing the duplicate's card also leaves the workspace, since the duplicate goes with the
    // Manage displays mode.
    clarityDuplicate->onClose = whileAlive([this] { setMode(ControlsMode::detailed, true); });
    resolutionView->onSliderHoverChanged = whileAlive([this] { updateClarityDuplicate(); });
    // The portrait group appearing or going changes the panel's height, and
    // with it the section below.
    resolutionView->onPreferredHeightChanged = whileAlive([this] {
        // Marks the panel for layout first and then retiles, because a taller resolution panel
        // also changes the document height the scroll view works with.
        setNeedsLayout();
        retile();
    });

    // Activation and resolution changes.
    observers_.push_back(centre.addObserver(platform::ui::kApplicationDidResignActiveNotification,
                                            [f = whileAlive([this] { hideClarityDuplicate(); })](auto&) { f(); }));
    observers_.push_back(centre.addObserver(platform::ui::kApplicationDidBecomeActiveNotification,
                                            [f = whileAlive([this] { updateClarityDuplicate(); })](auto&) { f(); }));
    observers_.push_back(centre.addObserver(kResolutionChangedNotification,
                                            [f = whileAlive([this] { updateClarityDuplicate(); })](auto&) { f(); }));

    // Sections and tabs.
    resolutionView->setHidden(true);
    // Both views stay hidden until the first change of mode, where setMode() shows them; from then
    // on workspaceClip does the hiding.
    wallpaperView->setHidden(true);
    manageHeader->setTitle("Manage displays");
    manageHeader->accessibilityLabel = "Manage displays";
    manageHeader->action = whileAlive([this] { toggleWorkspace(); });
    const char* manageHelp = "Adjust resolution, align your displays and choose a unified wallpaper.";
    setHoverHelp(manageHelp, manageHeader);
    manageHeader->accessibilityHelp = manageHelp;
    detailBody->drawContent = [this, alive](QPainter& p) {
        if (alive.expired()) return;
        // The hairline under the colour shift caption.
        const ControlsLayout l = currentLayout();
        // Lies between the caption, which layout() places 13 points below the block's top, and the
        // wheels at 43. The extra half point centres the 1-point line on a pixel row at scale 1.
        const double y = l.wheels.top() + 39 + 0.5;
        p.setPen(QPen(AppTheme::current().borderColour(), 1));
        p.drawLine(QPointF(l.margin + 20, y), QPointF(bounds().width() - l.margin - 20, y));
    };
    detailedHeader->setTitle("Colours");
    detailedHeader->accessibilityLabel = "Colours";
    // The tag is what toggleControlsView() tells the tabs apart by: 1 opens the colours, any other
    // value the retro section.
    detailedHeader->tag = 1;
    detailedHeader->action = [this, alive] {
        if (!alive.expired()) toggleControlsView(detailedHeader->tag);
    };
    retroHeader->setTitle("Retro filters");
    retroHeader->accessibilityLabel = "Retro filters";
    retroHeader->tag = 2;
    retroHeader->action = [this, alive] {
        if (!alive.expired()) toggleControlsView(retroHeader->tag);
    };

    // Global and simple controls: each edit goes to the owner, then the panel
    // shows what the owner holds (also when the owner refreshed nothing).
    globalControls->onSaturation = [this, alive](double value) {
        if (alive.expired()) return;
        if (callbacks.onSaturationChanged) callbacks.onSaturationChanged(value);
        // The token is checked again because the owner's callback can run arbitrary code and may
        // have destroyed the panel; update() would then run on freed memory. The handlers below
        // follow the same pattern.
        if (!alive.expired()) update(displays);
    };
    globalControls->onGamma = [this, alive](float brightness, float contrast) {
        if (alive.expired()) return;
        if (callbacks.onGammaModifiersChanged) callbacks.onGammaModifiersChanged(brightness, contrast);
        if (!alive.expired()) update(displays);
    };
    globalControls->onBalance = [this, alive](float temperature, float tint) {
        if (alive.expired()) return;
        if (callbacks.onBalanceChanged) callbacks.onBalanceChanged(temperature, tint);
        if (!alive.expired()) update(displays);
    };
    simpleView->onColour = [this, alive](ColourOffset offset) {
        if (alive.expired()) return;
        if (callbacks.onSimpleColourChanged) callbacks.onSimpleColourChanged(offset);
        if (!alive.expired()) update(displays);
    };
    simpleView->onWhite = [this, alive](ColourOffset offset) {
        // The simple white wheel edits the same tone as the fourth detailed wheel, so it goes
        // through the same method and the same CPU check.
        if (!alive.expired()) colourWheelChanged(3, offset);
    };

    // The theme.
    observers_.push_back(centre.addObserver(appearanceChangedNotification,
                                            [f = whileAlive([this] { themeChanged(); })](auto&) { f(); }));
    // Has to come last: it sets fonts and colours on the labels and then calls layout(), which
    // uses nearly every child created above.
    applyTheme();
}

// MARK: - Edits

bool ControlsView::filtersAllowedByCPU() const { return cpuAllowsFilters(cpu_->mode()); }

// Edits are dropped while the CPU mode blocks filters, even though the wheels are normally
// disabled then. After the owner has taken the value the panel is refreshed from the owner's
// adjustment, so a value the owner limits or refuses shows up corrected. The weak pointer is taken
// before the callback because the callback may destroy the panel.
void ControlsView::colourWheelChanged(int index, ColourOffset offset) {
    platform::assertMainThread();
    if (!filtersAllowedByCPU()) return;
    std::weak_ptr<int> alive = alive_;
    if (callbacks.onColourChanged) callbacks.onColourChanged(index, offset);
    if (!alive.expired()) update(displays);
}

// Turns the edited points into the stored form against the owner's current adjustment, then
// reports them. It does not refresh the panel itself, unlike colourWheelChanged(). A disabled
// curve reports nothing.
void ControlsView::curveEdited(const std::vector<float>& points) {
    if (!curveView->isEnabled) return;
    if (callbacks.onCurveChanged) callbacks.onCurveChanged(storedCurveFromEdited(shownAdjustment(), points));
}

void ControlsView::curvePointReset(int index) {
    if (!curveView->isEnabled) return;
    // The helper may return no curve for the given index; in that case nothing is reported and the
    // owner's curve stays as it is.
    if (auto curve = storedCurveAfterReset(shownAdjustment(), index); curve && callbacks.onCurveChanged)
        callbacks.onCurveChanged(*curve);
}

// MARK: - Actions

void ControlsView::presetSelected() {
    platform::assertMainThread();
    const platform::ui::MenuItem* item = presetPopup->selectedItem();
    // Only a row that carries a preset id is reported; rows without one are ignored, whatever
    // their title says.
    if (item && item->representedObject && callbacks.onPresetAction)
        callbacks.onPresetAction(PresetAction::select(*item->representedObject));
}

void ControlsView::savePreset() {
    platform::assertMainThread();
    if (callbacks.onPresetAction) callbacks.onPresetAction(PresetAction::make(PresetAction::Kind::save));
}
void ControlsView::updatePreset() {
    platform::assertMainThread();
    if (callbacks.onPresetAction) callbacks.onPresetAction(PresetAction::make(PresetAction::Kind::update));
}
void ControlsView::renamePreset() {
    platform::assertMainThread();
    if (callbacks.onPresetAction) callbacks.onPresetAction(PresetAction::make(PresetAction::Kind::rename));
}
void ControlsView::deletePreset() {
    platform::assertMainThread();
    if (callbacks.onPresetAction) callbacks.onPresetAction(PresetAction::make(PresetAction::Kind::deletePreset));
}

void ControlsView::displayChanged() {
    platform::assertMainThread();
    const platform::ui::MenuItem* item = displayPopup->selectedItem();
    // The represented object is the display key, not the name, so two displays with the same name
    // remain distinct choices.
    if (item && item->representedObject && callbacks.onDisplayChanged) callbacks.onDisplayChanged(*item->representedObject);
}

void ControlsView::reset() {
    platform::assertMainThread();
    if (callbacks.onReset) callbacks.onReset();
}

void ControlsView::resetBrightnessMapping() {
    platform::assertMainThread();
    // The method can be reached without a click, so the button's state is checked here as well.
    // The default points then take the same callback as an edit, and the owner needs no separate
    // reset path.
    if (!gammaResetButton->isEnabled()) return;
    if (callbacks.onCurveChanged) callbacks.onCurveChanged(defaultCurvePoints());
}

void ControlsView::toggleBypass() {
    platform::assertMainThread();
    if (onBypass) onBypass();
}

void ControlsView::reloadFilters() {
    platform::assertMainThread();
    if (!reloadButton->isEnabled()) return;
    // Hover previews are taken down before the reload starts, so that no preview is still showing
    // while the owner rebuilds the filters.
    retroView->suppressHover();
    wallpaperView->dismissHoverPreview();
    if (onReload) onReload();
}

void ControlsView::toggleImageMatch() {
    platform::assertMainThread();
    // Asks the owner to switch and changes nothing here. The new state comes back through
    // updateImageMatchButton(), which also changes the section.
    if (filtersAllowedByCPU() && onImageMatch) onImageMatch();
}

void ControlsView::toggleWorkspace() {
    platform::assertMainThread();
    setMode(ControlsMode::manage, true);
}
void ControlsView::collapseWorkspace() {
    platform::assertMainThread();
    setMode(ControlsMode::detailed, true);
}
void ControlsView::toggleControlsView(int senderTag) {
    platform::assertMainThread();
    setMode(senderTag == 1 ? ControlsMode::detailed : ControlsMode::retro, true);
}

void ControlsView::cpuModeChanged() {
    platform::assertMainThread();
    update(displays);
    applySectionLayout(sectionLayout());  // the retro section's dimming follows the mode
    // Feeds the last known values back in: neither has changed, but the button's enabled state,
    // its help and the hint text depend on the CPU mode as well.
    updateImageMatchButton(imageMatchAvailable, imageMatching);
    // Has to follow the call above, which ends in updateMatchHint() and could bring the hint back
    // while the pointer is over the button.
    clearMatchHint();
}

void ControlsView::menuWillHighlightItem(const platform::ui::MenuItem* item) {
    platform::assertMainThread();
    // Highlights a display just for an enabled row whose key is in the current list. Any other
    // row, such as a separator or the disabled "not attached" entry, clears the highlight, so
    // moving from a display to such a row leaves no stale outline.
    if (!onDisplayMenuPreview) return;
    if (item && item->enabled && item->representedObject &&
        std::any_of(displays.begin(), displays.end(), [&](const DisplayInfo& d) { return d.key == *item->representedObject; }))
        onDisplayMenuPreview(*item->representedObject);
    else
        onDisplayMenuPreview(std::nullopt);
}

void ControlsView::menuDidClose() {
    platform::assertMainThread();
    // The menu can close with a row still highlighted, so the preview is cleared here too.
    if (onDisplayMenuPreview) onDisplayMenuPreview(std::nullopt);
}

// MARK: - Refresh

void ControlsView::update(const std::vector<DisplayInfo>& newDisplays) {
    platform::assertMainThread();
    // The copy first: the view's own callers pass its member.
    if (&newDisplays != &displays) displays = newDisplays;
    // Key, adjustment and CPU mode are read once, up front, so that most of the refresh works from
    // one consistent state even though each comes from outside the panel.
    const std::optional<std::string> selectedKey = selectedDisplayKey();
    const DisplayAdjustment adjustment = shownAdjustment();
    const CaptureCPUMode mode = cpu_->mode();
    const PanelAvailability a = panelAvailability(displays, selectedKey, mode);

    // The clarity duplicate and the colour controls follow the selected display and mode.
    updateClarityDuplicate();
    wallpaperView->updateAddSidecarButton();
    // The section itself says whether this is a good moment to read the wallpapers again; the
    // arrangement preview below is refreshed regardless.
    if (wallpaperView->mayReloadWallpapers()) wallpaperView->reloadWallpapers();
    wallpaperView->reloadArrangementPreview();
    wallpaperView->setDisplays(displays);
    wallpaperView->setSelectedDisplayKey(selectedKey);

    // Display popup.
    displayPopup->removeAllItems();
    // A selected display that is not in the list gets a disabled row with its key at the top. The
    // loop below finds that row by key, so the popup can show the missing selection instead of
    // appearing to have chosen another display.
    const bool keyMissing = selectedKey && !a.attached;
    if (keyMissing) {
        displayPopup->addItem("Selected display is not attached", selectedKey).enabled = false;
        if (!displays.empty()) displayPopup->addSeparator();
    }
    for (const DisplayInfo& d : displays) displayPopup->addItem(d.name, d.key);
    if (selectedKey) {
        auto& items = displayPopup->menu().items;
        // Searches the menu rows, not the display list, because the two can be offset. With a
        // missing selection and two displays the rows are placeholder, separator, first, second,
        // so the first display is row 2, not 0. The first match wins.
        for (std::size_t i = 0; i < items.size(); ++i)
            if (items[i]->representedObject == selectedKey) {
                displayPopup->selectItem(i);
                break;
            }
    }

    // Wheels.
    const std::vector<ColourOffset> positions = adjustment.effectiveWheelPositions();
    for (std::size_t i = 0; i < colourWheels.size(); ++i) {
        // An adjustment may hold fewer positions than there are wheels; the remaining wheels go to
        // their default offset.
        const ColourOffset p = i < positions.size() ? positions[i] : ColourOffset{};
        colourWheels[i]->offset = p;  // shown only: setOffset would report it as an edit
        colourWheels[i]->setNeedsDisplay();
    }

    // Curve.
    curveView->outputRange = curveOutputRange(adjustment.gammaBrightness, adjustment.gammaContrast);
    curveView->points = adjustment.effectiveCurvePoints();
    // The points a drag was working on have just been replaced, so a drag in progress is ended
    // instead of carrying on from old values.
    curveView->cancelDrag();
    curveView->setNeedsDisplay();

    // The no-display label and the display popup.
    noDisplayLabel->setText(displays.empty() ? "No displays are visible to Vistrel." : "Selected display is not attached.");
    // The text above tells apart no displays at all from a selection that is missing; an attached
    // selection hides the label in both cases.
    noDisplayLabel->setHidden(a.attached);
    displayPopup->setEnabled(!displays.empty());

    // Selective colours.
    selectiveView->setCustomColours(adjustment.customColours);
    std::vector<SelectiveAdjustment> bands;
    // The fixed bands come first, filled up with defaults if the adjustment holds fewer, and the
    // custom colours follow. The position in the list is the band number, so with two custom
    // colours they are kBandCount and kBandCount + 1; changing the order would attach edits to the
    // wrong colour.
    for (int b = 0; b < kBandCount; ++b)
        bands.push_back(b < int(adjustment.selectiveColours.size()) ? adjustment.selectiveColours[b] : SelectiveAdjustment{});
    for (const CustomSelectiveColour& c : adjustment.customColours) bands.push_back(c.adjustment);
    selectiveView->adjustments = std::move(bands);
    // Set before refresh() below together with the enabled states, so that the refresh already
    // works with the new availability.
    selectiveView->canApply = a.filtersAllowed;
    for (auto* button : selectiveView->buttons) button->setEnabled(a.filtersAllowed);
    selectiveView->colourWheel->setEnabled(a.filtersAllowed);
    selectiveView->brightness->setEnabled(a.filtersAllowed);
    selectiveView->saturation->setEnabled(a.filtersAllowed);
    selectiveView->refresh();
    selectiveView->setAlphaValue(PanelAvailability::alpha(a.filtersAllowed));

    // Detailed wheels.
    for (ColourWheelView* wheel : colourWheels) {
        wheel->setEnabled(a.filtersAllowed);
        // The pointer's shape over a wheel can depend on whether it is enabled, so the window is
        // told to work out its cursor areas again. Before the panel is in a window there is
        // nothing to tell.
        if (window()) window()->invalidateCursorRectsForView(wheel);
    }
    toneCaption->setAlphaValue(PanelAvailability::alpha(a.filtersAllowed));
    for (ScalableLabel* label : wheelLabels) label->setAlphaValue(PanelAvailability::alpha(a.filtersAllowed));

    // Presets.
    presetPopup->setEnabled(a.attached);
    // Presets follow the attached state, while the wheels, bands and curve follow filtersAllowed,
    // so the two groups can be enabled independently.
    savePresetButton->setEnabled(a.attached);

    // Curve and its reset.
    gammaResetButton->setEnabled(a.filtersAllowed);
    curveView->isEnabled = a.filtersAllowed;
    if (!a.filtersAllowed) curveView->cancelDrag();
    curveView->setAlphaValue(PanelAvailability::alpha(a.filtersAllowed));
    gammaCaption->setAlphaValue(PanelAvailability::alpha(a.filtersAllowed));

    // Global sliders.
    globalControls->show(adjustment, a.globalSliders());

    // Simple controls.
    const ColourOffset shift = colourShiftWheelPosition(adjustment);
    simpleView->colour->offset = shift;
    // Position 3 is the "Whites" wheel. The offsets are assigned directly, as for the detailed
    // wheels above, so that showing a value does not report it as an edit.
    simpleView->white->offset = positions.size() > 3 ? positions[3] : ColourOffset{};
    simpleView->colour->setNeedsDisplay();
    simpleView->white->setNeedsDisplay();
    simpleView->colour->setEnabled(a.filtersAllowed);
    simpleView->white->setEnabled(a.filtersAllowed);
    for (ScalableLabel* title : simpleView->wheelTitles) title->setAlphaValue(PanelAvailability::alpha(a.filtersAllowed));

    // Retro panel.
    std::optional<DisplayInfo> selected;
    for (const DisplayInfo& d : displays)
        if (selectedKey && d.key == *selectedKey) selected = d;
    // The retro preview takes the selected display's proportions; without an attached selection a
    // 16 by 9 frame stands in.
    retroView->setPreview(selected, adjustment,
                          selected ? QSizeF(selected->frame.size.width, selected->frame.size.height) : QSizeF(16, 9));
    retroView->update(adjustment.retro, a.attached);

    // The preset title names the adjustment just shown.
    updatePresetTitle();
    // Comes last, since the refreshed sections can ask for a different height and the scroll view
    // has to follow.
    retile();
}

// MARK: - Presets

bool ControlsView::presetPopupEnabled() const {
    platform::assertMainThread();
    return presetPopup->isEnabled();
}

void ControlsView::setPresetMenu(const std::vector<PresetMenuItem>& items, std::optional<std::size_t> selected) {
    platform::assertMainThread();
    presetPopup->removeAllItems();
    for (const PresetMenuItem& item : items) {
        // An entry with neither title nor represented object stands for a separator. It takes a
        // row like any other, so `selected` counts separators too: in the list preset, separator,
        // preset the last one is 2.
        if (item.title.empty() && !item.representedObject) {
            presetPopup->addSeparator();
            continue;
        }
        presetPopup->addItem(item.title, item.representedObject).enabled = item.enabled;
    }
    if (selected) presetPopup->selectItem(*selected);
    updatePresetTitle();
}

void ControlsView::setPresetManagementEnabled(bool enabled) {
    platform::assertMainThread();
    managePresetPopup->setEnabled(enabled);
}

void ControlsView::updatePresetTitle() {
    platform::assertMainThread();
    const std::optional<std::string> selectedKey = selectedDisplayKey();
    const bool attached =
        selectedKey && std::any_of(displays.begin(), displays.end(), [&](const DisplayInfo& d) { return d.key == *selectedKey; });
    // Without an attached display there is no adjustment to name, so the title, the dimming and
    // the help are cleared, and the filter toggle stops asking for attention.
    if (!attached) {
        presetPopup->displayTitle = std::string();
        presetPopup->dimmedDisplay = false;
        setHoverHelp(std::nullopt, presetPopup);
        presetPopup->accessibilityHelp.clear();
        bypassButton->attention = false;
        bypassButton->updateAttention();
        presetPopup->setNeedsDisplay();
        return;
    }
    const platform::ui::MenuItem* item = presetPopup->selectedItem();
    // No selected row means that the current adjustment matches no saved preset in the menu.
    const std::string base = item ? item->title : "Custom (unsaved)";
    // One suffix at most, the strongest state first: a filter that is both off and paused reads as
    // off. With no selected preset and a paused filter the popup shows "Custom (unsaved) (colour
    // filter paused)".
    const std::string suffix = colourOff          ? " (colour filter off)"
                               : colourPaused     ? " (colour filter paused)"
                               : colourRecovering ? " (colour filter recovering)"
                                                  : "";
    presetPopup->displayTitle = base + suffix;
    presetPopup->dimmedDisplay = !suffix.empty();
    if (!suffix.empty()) {
        // The popup may cut off the longer title, so the full text is also given as hover help and
        // to assistive technology.
        setHoverHelp(base + suffix, presetPopup);
        presetPopup->accessibilityHelp = base + suffix;
    } else {
        setHoverHelp(std::nullopt, presetPopup);
        presetPopup->accessibilityHelp.clear();
    }
    // Attention belongs to the off state alone. It is withdrawn here because the filter can come
    // back on while the pointer still rests on the preset popup.
    if (!colourOff) {
        bypassButton->attention = false;
        bypassButton->updateAttention();
    }
    presetPopup->setNeedsDisplay();
}

// MARK: - Match guidance and labels

void ControlsView::updateMatchHint(bool clicked) {
    platform::assertMainThread();
    // The hint explains why the match button is disabled, so it has no place when the button
    // works, in another section, or when the CPU mode is the cause, which has its own text under
    // the button.
    if (!filtersAllowedByCPU() || controlsMode != ControlsMode::detailed || imageMatchButton->isEnabled()) {
        clearMatchHint();
        return;
    }
    if (clicked) {
        matchClickGuidance = true;
        // A second click cancels the running timer, so the guidance lasts four seconds from the
        // last click and not from the first.
        if (matchClickTimer) matchClickTimer->cancel();
        std::weak_ptr<int> alive = alive_;
        matchClickTimer = platform::System::current().mainRunLoop().scheduleOnce(platform::Seconds(4.0), [this, alive] {
            if (alive.expired()) return;
            matchClickGuidance = false;
            // Evaluated again instead of simply cleared: if the pointer is still over the button,
            // the hint stays up for the hover.
            updateMatchHint(false);
        });
    }
    if (!matchButtonHovered && !matchClickGuidance) {
        clearMatchHint();
        return;
    }
    matchDisplayHint->setHidden(false);
    startHintPulse();
}

void ControlsView::startHintPulse() {
    // The running pulse is removed and a new one starts from the faint end.
    hintPulse_.reset();
    const QColor accent = AppTheme::current().accentColour();
    QColor faint = accent;
    faint.setAlphaF(0.15);
    // The border is first set to the full accent, 2 points wide with 8-point corners. With Reduce
    // Motion the method ends shortly after, and this steady border is then the whole hint.
    displayHintBorder = {2, 8, accent, kCompareDisplayHintAnimation};
    auto* border = findChild<View*>("displayHintBorder");
    if (border) border->setNeedsDisplay();
    if (reduceMotionEnabled()) return;
    const platform::ui::AnimationSpec spec{.duration = platform::Seconds{0.75},
                                           .curve = platform::AnimationCurve::easeInEaseOut,
                                           .autoreverses = true,
                                           .repeatsForever = true};
    std::weak_ptr<int> alive = alive_;
    // Each step changes just the colour in displayHintBorder and asks for a repaint. One pass
    // takes 0.75 seconds and runs back again, so a full pulse lasts 1.5 seconds, repeating until
    // hintPulse_ is reset.
    hintPulse_ = platform::ui::Animation::start(platform::System::current(), spec, [this, alive, faint, accent](double p) {
        if (alive.expired()) return;
        displayHintBorder.colour = platform::ui::interpolateColour(faint, accent, p);
        if (auto* view = findChild<View*>("displayHintBorder")) view->setNeedsDisplay();
    });
}

void ControlsView::clearMatchHint() {
    platform::assertMainThread();
    // Puts the timer, the click guidance, the label, the pulse and the border back to rest, and
    // can be called when no hint is showing. matchButtonHovered is left alone because it records
    // where the pointer is, not whether the hint is up.
    if (matchClickTimer) matchClickTimer->cancel();
    matchClickTimer.reset();
    matchClickGuidance = false;
    matchDisplayHint->setHidden(true);
    hintPulse_.reset();
    displayHintBorder = {};
    if (auto* border = findChild<View*>("displayHintBorder")) border->setNeedsDisplay();
}

void ControlsView::introduceFineLabels() {
    platform::assertMainThread();
    // Runs once in the life of the panel; the flag is set before the wheels are touched, and later
    // visits to the colours skip the introduction.
    if (hasIntroducedFineLabels) return;
    hasIntroducedFineLabels = true;
    // One reading of the clock for all the wheels, so that their labels run in step.
    const platform::HostTime now = platform::System::current().clock().hostReading();
    for (ColourWheelView* wheel : colourWheels) {
        wheel->introduceTemperatureLabels(now);
        // The timer starts just for a wheel that has none yet, can actually be seen and is still
        // within its run; a hidden wheel would be animated for nothing.
        if (!wheel->hasTemperatureTimer() && window() && window()->isVisible() && !wheel->isHiddenOrHasHiddenAncestor() &&
            wheel->temperatureLabels.isRunning(now))
            wheel->startTemperatureLabelTimer();
    }
}

// MARK: - Modes and window-level state

void ControlsView::setMode(ControlsMode mode, bool animated) {
    platform::assertMainThread();
    if (mode == ControlsMode::simple) mode = ControlsMode::detailed;
    // Choosing the current section again does nothing. The retro section is refused during a
    // side-by-side match; applySectionLayout() disables its tab to the same effect.
    if (mode == controlsMode || (mode == ControlsMode::retro && imageMatching)) return;
    for (ColourWheelView* wheel : colourWheels) {
        wheel->stopTemperatureLabels();
        wheel->setNeedsDisplay();
    }
    clearMatchHint();
    // Kept before it is overwritten, because the arrangement arrows are hidden just when the
    // workspace is being left, not when switching between the other two sections.
    const ControlsMode previous = controlsMode;
    controlsMode = mode;
    // The workspace is either fully open or closed here. currentLayout() multiplies the workspace
    // height by this value, and the clarity duplicate waits until it is at least 0.999.
    workspaceProgress = mode == ControlsMode::manage ? 1 : 0;
    wallpaperView->setDisplays(displays);
    wallpaperView->refresh(mode == ControlsMode::manage);
    resolutionView->setHidden(false);
    wallpaperView->setHidden(false);
    if (mode != ControlsMode::manage) {
        hideClarityDuplicate();
        if (previous == ControlsMode::manage && hideArrangementArrows_) hideArrangementArrows_();
    }
    // The order matters: the sections are shown and framed for the new mode, the scroll view then
    // sizes the document, and layout() places the children at the resulting width. Scrolling to
    // the top comes after that, when the new height is known.
    applySectionLayout(sectionLayout());
    retile();
    layout();
    if (auto* scroll = enclosingScrollView()) scroll->scrollToPoint({0, 0});
    if (animated && !reduceMotionEnabled()) {
        // The fade is applied to the container of the section just shown; the toolbar, header card
        // and tabs stay steady.
        View* shown = mode == ControlsMode::manage ? workspaceClip
                      : mode == ControlsMode::retro ? static_cast<View*>(retroClip)
                                                    : static_cast<View*>(detailClip);
        platform::ui::addFadeTransition(*shown, kTabTransition, platform::Seconds{0.18});
    }
    // Left to the end because the introduction checks whether each wheel is hidden, and the
    // colours have become visible only now.
    if (mode == ControlsMode::detailed) introduceFineLabels();
}

void ControlsView::showInstructions() {
    platform::assertMainThread();
    // One guide at a time, and only over a window.
    platform::ui::Window* w = window();
    if (instructionsOverlay || !w || !w->contentView()) return;
    // Every hover preview goes first.
    ControlDragSession::shared().end();
    // Previews, the duplicate, the arrows and the menu highlight live outside the area the guide
    // covers or could show in its pictures, so they are taken down before it opens.
    retroView->suppressHover();
    wallpaperView->dismissHoverPreview();
    hideClarityDuplicate();
    if (hideArrangementArrows_) hideArrangementArrows_();
    if (onDisplayMenuPreview) onDisplayMenuPreview(std::nullopt);
    // Laid out first: the guide's pictures are taken of the sections as they are.
    layout();
    View* host = w->contentView();
    auto* overlay = new InstructionsOverlayView(host->bounds());
    std::weak_ptr<int> alive = alive_;
    GuideSnapshot pictures = [this, alive](GuideSection section, double width) {
        // The guide can ask for a picture at any time while it is open; after the panel has gone
        // it gets an empty image.
        return alive.expired() ? QImage() : guideSnapshot(section, width);
    };
    overlay->snapshot = pictures;
    overlay->content->snapshot = pictures;
    overlay->content->appearanceDirty = true;
    // The responder before the guide gets the keys back when it closes.
    instructionsOverlay = overlay;
    // Held through a guarded pointer that closeInstructions() tests, since the view may disappear
    // while the guide is open.
    previousInstructionsResponder = w->firstResponder();
    overlay->onClose = [this, alive] {
        if (!alive.expired()) closeInstructions();
    };
    // Over everything, with the keys; the panel behind it is hidden from assistive tools.
    host->addSubview(overlay);
    // Raised, then laid out, and only then given the keyboard focus, so that the guide is in front
    // and complete when key events begin to reach it.
    overlay->raise();
    w->invalidateCursorRectsForView(host);
    isAccessibilityElement = false;
    overlay->layout();
    w->makeFirstResponder(overlay);
    // It fades in unless Reduce Motion is on.
    guideFade_.reset();
    if (!reduceMotionEnabled()) {
        overlay->setAlphaValue(0);
        // The guarded pointer becomes null if the overlay is deleted while the fade runs, and the
        // remaining steps then do nothing.
        QPointer<InstructionsOverlayView> shown = overlay;
        guideFade_ = platform::ui::Animation::start(platform::System::current(),
                                                    {.duration = platform::Seconds{0.18}, .curve = platform::AnimationCurve::easeInEaseOut},
                                                    [shown](double p) {
                                                        if (shown) shown->setAlphaValue(p);
                                                    });
    }
}

void ControlsView::closeInstructions() {
    platform::assertMainThread();
    // During the fade-out the overlay still exists, so a second request, such as another key
    // press, would start the closing again; the flag stops that until the removal has run.
    if (!instructionsOverlay || closingInstructions) return;
    closingInstructions = true;
    std::weak_ptr<int> alive = alive_;
    // Shared by both ways out: called directly with Reduce Motion, otherwise as the completion of
    // the fade. The overlay is tested again because time has passed by then.
    auto remove = [this, alive] {
        if (alive.expired() || !instructionsOverlay) return;
        InstructionsOverlayView* overlay = instructionsOverlay;
        platform::ui::Window* w = window();
        overlay->removeFromSuperview();
        overlay->hide();
        // Deleted on a later pass: the close may come from the overlay's own handlers.
        platform::System::current().mainRunLoop().post([doomed = QPointer<InstructionsOverlayView>(overlay)] { delete doomed.data(); });
        instructionsOverlay = nullptr;
        closingInstructions = false;
        isAccessibilityElement = true;
        if (!w) return;
        if (w->contentView()) w->invalidateCursorRectsForView(w->contentView());
        View* back = previousInstructionsResponder.data();
        // Focus returns to the view that had it before, provided it still exists in this window;
        // otherwise it goes to the "?" button, so the keyboard is not left without a target.
        if (!back || back->window() != w) back = instructionsButton;
        w->makeFirstResponder(back);
    };
    // Stops a fade-in that may still be running, which would otherwise set the alpha at the same
    // time as the fade-out.
    guideFade_.reset();
    if (reduceMotionEnabled()) {
        remove();
        return;
    }
    QPointer<InstructionsOverlayView> shown = instructionsOverlay;
    // Starts from the alpha showing now, so closing during the fade-in causes no jump: from 0.6,
    // half way through, the overlay is at 0.3.
    const double from = shown->alphaValue();
    guideFade_ = platform::ui::Animation::start(
        platform::System::current(), {.duration = platform::Seconds{0.12}, .curve = platform::AnimationCurve::easeInEaseOut},
        [shown, from](double p) {
            if (shown) shown->setAlphaValue(from * (1 - p));
        },
        remove);
}

QImage ControlsView::guideSnapshot(GuideSection section, double width) {
    platform::assertMainThread();
    switch (section) {
        case GuideSection::introduction: return snapshotImage(*this, currentLayout().header, width);
        case GuideSection::overall: return snapshotImage(*globalControls, std::nullopt, width);
        case GuideSection::colours: {
            const ControlsLayout l = currentLayout();
            // The three blocks are in the detail body's own coordinates, because currentLayout()
            // asks for the layout with the wheels at 0.
            return snapshotImage(*detailBody, l.wheels.united(l.selective).united(l.curve), width);
        }
        case GuideSection::displays: return snapshotImage(*resolutionView, std::nullopt, width);
        case GuideSection::retro: {
            // Laid out first, since the frames of the slider rows are read straight afterwards. A
            // row the section does not have is skipped, and without either row the picture is
            // empty.
            retroView->layout();
            const auto scanlines = retroView->sliderRowFrame("scanlines"), mask = retroView->sliderRowFrame("mask");
            QRectF rows;
            if (scanlines) rows = rows.united(*scanlines);
            if (mask) rows = rows.united(*mask);
            if (rows.isEmpty()) return {};
            // Six points of margin on each side keep the rows from touching the edge of the
            // picture.
            return snapshotImage(*retroView, rows.adjusted(-6, -6, 6, 6), width);
        }
        case GuideSection::settings:
            return snapshotImage(*toolbar, textSizeControl->frame().united(appearanceButton->frame()), width);
    }
    return {};
}

void ControlsView::updateImageMatchButton(bool available, bool matching) {
    platform::assertMainThread();
    imageMatchAvailable = available;
    // The section changes just when matching starts or stops. Repeated calls with the same state,
    // such as the one from cpuModeChanged(), go straight to the button's state and texts.
    if (matching != imageMatching) {
        // Has to be stored before setMode() runs: if the match was started from the retro section,
        // going back there is refused for as long as imageMatching is still true.
        imageMatching = matching;
        if (!matching) {
            if (preMatchMode) {
                // Copied and cleared before the switch, so the remembered section is used once and
                // the next match records its own.
                const ControlsMode back = *preMatchMode;
                preMatchMode.reset();
                setMode(back, false);
            }
        } else {
            preMatchMode = controlsMode;
            setMode(ControlsMode::detailed, false);
        }
        // Needed in addition to setMode(), which returns early when the section stays the same;
        // the retro tab's enabled state depends on imageMatching and is set in here.
        applySectionLayout(sectionLayout());
        retile();
        setNeedsLayout();
    }
    const bool cpu = filtersAllowedByCPU();
    // A running match keeps the button enabled even if no match would be available any more, so
    // that it can still be switched off. A CPU mode that blocks filters disables it in either
    // case.
    imageMatchButton->setEnabled(cpu && (matching || available));
    imageMatchButton->setOn(matching);
    if (cpu) {
        setHoverHelp(std::nullopt, imageMatchButton);
        imageMatchButton->accessibilityHelp = "Select an external display to enable side by side colour match.";
    } else {
        setHoverHelp("Unavailable while filters are disabled in Controls.", imageMatchButton);
        imageMatchButton->accessibilityHelp = "Unavailable while filters are disabled in Controls.";
    }
    matchDisabledHint->setText(cpu ? "(Select external display to enable)" : "(Filters disabled in Controls)");
    matchDisabledHint->setHidden(controlsMode != ControlsMode::detailed || imageMatchButton->isEnabled());
    // Brings the hint in line with the new state: it goes away if the button has just become
    // usable and stays if the pointer is still over a disabled one.
    updateMatchHint(false);
}

void ControlsView::setReloadState(bool enabled, bool busy, std::function<void()> action) {
    platform::assertMainThread();
    // The action is replaced at every call, so passing an empty function leaves the button without
    // effect even when it is enabled.
    onReload = std::move(action);
    // Busy wins over enabled, which prevents a second reload from being started while one is
    // running.
    reloadButton->setEnabled(enabled && !busy);
    reloadButton->setBusy(busy);
    reloadButton->accessibilityValue = busy ? "Reloading" : "";
    reloadButton->setNeedsDisplay();
}

// MARK: - Clarity duplicate and window observation

void ControlsView::clearPreparedPreview() {
    scaling_->setPreparedPreviewKey(std::nullopt);
}

void ControlsView::orderOutClarityDuplicate() {
    // The panel is made on first use, so it may not exist yet; the rulers are hidden whether or
    // not it does.
    if (clarityDuplicate->panel) clarityDuplicate->panel->orderOut();
    clarityDuplicate->rulers.hideAll();
}

void ControlsView::hideClarityDuplicate() {
    platform::assertMainThread();
    // Goes further than orderOutClarityDuplicate(): the controller also forgets the display the
    // preview was prepared for. updateClarityDuplicate() uses the lighter version when the preview
    // is still in use but the window must not show.
    clearPreparedPreview();
    orderOutClarityDuplicate();
}

namespace controls_view_detail {

// The screens' convention (y up from the main display's bottom) and the
// arrangement's (y down from its top) for a main display `mainHeight` high.
platform::Rect flipped(const platform::Rect& r, double mainHeight) {
    // The conversion is its own inverse, so the same function serves both directions. With a main
    // height of 1080, a rectangle from y 100 to 300 becomes 780 to 980, and converting that gives
    // 1080 - 980 = 100 again.
    return platform::Rect(r.minX(), mainHeight - r.maxY(), r.width(), r.height());
}

// A frame applied only when it differs (unchanged frames cost no window-server work).
void placeWindow(platform::ui::Window& window, const platform::Rect& frame) {
    if (!(window.frame() == frame)) window.setFrame(frame, true);
}

}  // namespace controls_view_detail

void ControlsView::updateClarityDuplicate() {
    platform::assertMainThread();
    using controls_view_detail::flipped;
    using controls_view_detail::placeWindow;
    // Decides from scratch whether the floating copy of the resolution panel shows, and where. It
    // is called after moves, scrolls, hovers, refreshes and layouts, so it has to be cheap to
    // repeat: windows are created once and their frames set just when they differ. Each failed
    // condition hides what is showing and returns.
    platform::ui::Window* w = window();
    DisplayScalingController& s = *scaling_;

    // The pointer over the slider row.
    bool overSlider = false;
    // The pointer counts only when the slider could really be used: the window is visible, key,
    // not minimised and without a sheet, the app is active, and no overlay covers the row.
    if (w && w->isVisible() && !resolutionView->isHiddenOrHasHiddenAncestor() && isReachableThroughOverlay(resolutionView) &&
        platform::ui::Application::shared().isActive() && w->isKeyWindow() && !w->isMiniaturized() &&
        !w->attachedSheet()) {
        const QPointF pointer = w->mouseLocationOutsideOfEventStream();
        // Another window may lie over this one at the pointer's position; a hover there must not
        // count as a hover over the slider.
        if (isPointerOverOwnWindow(w, w->convertToScreen(pointer))) {
            const QRectF highlight = resolutionView->sliderHighlightFrame();
            const QPointF local = resolutionView->convertFromWindow(pointer);
            // The visible rect: the part of the panel inside the Manage displays clip.
            const QRectF clip(resolutionView->convertFromWindow(workspaceClip->convertToWindow(QPointF(0, 0))),
                              workspaceClip->bounds().size());
            // Part of the row can be cut off by the workspace clip, so the point has to be inside
            // both the row's highlight and the visible part.
            overSlider = !highlight.isEmpty() && highlight.contains(local) && clip.contains(local);
        }
    }

    // Only while the workspace is open and the edge or the slider is in use.
    const bool open = w && w->isVisible() && controlsMode == ControlsMode::manage && workspaceProgress >= 0.999;
    // Besides the pointer over the slider, hovering or dragging the display's edge also keeps the
    // copy up. With none of the three, the prepared preview is dropped as well.
    if (!open || !(s.isEdgeResizing() || s.isEdgeHovering() || overSlider)) {
        hideClarityDuplicate();
        return;
    }

    // The size preview is prepared for the selected display.
    s.notePreviewPreparedByPanel(selectedDisplayKey());

    // Only for an external display beside the main one, with nothing over the panel.
    const DisplayInfo* selected = nullptr;
    for (const DisplayInfo& d : displays)
        if (s.preparedPreviewKey() && d.key == *s.preparedPreviewKey()) selected = &d;
    const DisplayInfo* main = nullptr;
    auto* services = platform::System::current().find<platform::DisplayServices>();
    if (services) {
        const platform::DisplayID mainID = services->mainDisplayID();
        for (const DisplayInfo& d : displays)
            if (d.captureID.value_or(d.id) == mainID && !main) main = &d;
    }
    const bool portraitOnSelected = s.portraitRunsForSelected();
    // The key noted above is kept and just the windows go, so that the copy can return when the
    // overlay closes or the selection changes. With the main display itself selected there is no
    // neighbour to compare with.
    if (hasVisibleBlockingOverlay(w) || portraitOnSelected || !selected || !main || selected->key == main->key) {
        orderOutClarityDuplicate();
        return;
    }

    // The panel, made on first use and kept.
    ClarityDuplicate& duplicate = *clarityDuplicate;
    if (!duplicate.panel) {
        namespace style = platform::ui::style;
        // Created with a 1 by 1 placeholder frame; the real one is set further down, on first use
        // and whenever it changes.
        auto panel = std::make_unique<platform::ui::Window>(platform::Rect(0, 0, 1, 1), style::nonactivatingPanel);
        panel->setLevel(3);
        panel->setHidesOnDeactivate(false);
        panel->setHasShadow(true);
        panel->setOpaque(false);
        panel->setCollectionBehavior(platform::ui::collection::canJoinAllSpaces | platform::ui::collection::fullScreenAuxiliary);
        panel->setTitle("Resolution, clarity & text size");
        auto* card = new ClarityCardView(*scaling_);
        card->controls->portrait = portrait_;
        card->controls->refresh();
        // The handler belongs to a card inside the panel that the duplicate owns. A strong pointer
        // here would close the circle, and the duplicate would never be released.
        std::weak_ptr<ClarityDuplicate> weakDuplicate = clarityDuplicate;
        card->onClose = [weakDuplicate] {
            auto d = weakDuplicate.lock();
            if (!d) return;
            if (d->panel) d->panel->orderOut();
            d->rulers.hideAll();
            if (d->onClose) d->onClose();
        };
        panel->setContentView(card);
        duplicate.panel = std::move(panel);
    }
    // Fetched from the window each time, since the panel is kept between calls while the card is a
    // local of the block above.
    auto* card = dynamic_cast<ClarityCardView*>(duplicate.panel->contentView());

    // Sized and placed on the selected display, in arrangement coordinates.
    const double mainHeight = main->frame.height();
    const platform::Rect selectedRect = flipped(selected->frame, mainHeight);
    const platform::Rect mainRect = flipped(main->frame, mainHeight);
    const QRectF onWindow = resolutionView->convertRectToWindow(resolutionView->bounds());
    const platform::Rect panelOnScreen = flipped(w->convertRectToScreen(onWindow), mainHeight);
    const bool portraitOffered = resolutionView->portrait.isPortraitOffered();
    const platform::Rect frame = clarityPanelFrame(
        selectedRect, mainRect, w->frame().width(), panelOnScreen, [&](double width) {
            const double inner = std::max(width - 56, 1.0);
            // The panel's height follows from its width, because the content wraps: 56 points go
            // to the sides, and 12 + 56 are added in height, plus 110 for the portrait choice.
            // Content 300 high gives 368, or 478 with the choice. The placement function calls
            // this back with the widths it considers.
            return card->controls->layout(inner).height + 12 + 56 + (portraitOffered ? 110 : 0);
        });
    const platform::Rect panelFrame = flipped(frame, mainHeight);
    // Resizing, refreshing and laying out the card happen just when the frame differs, since this
    // method runs on every scroll and move.
    if (!(duplicate.panel->frame() == panelFrame)) {
        duplicate.panel->setFrame(panelFrame, true);
        card->setFrame(QRectF(0, 0, panelFrame.width(), panelFrame.height()));
        card->controls->refresh();
        card->layout();
        card->setNeedsDisplay();
    }
    if (!duplicate.panel->isVisible()) duplicate.panel->orderFrontRegardless();

    // The rulers along the shared edge.
    for (auto& [key, ruler] : duplicate.rulers.panels) {
        // Rulers left from an earlier selection are made almost transparent and shrunk to one
        // point instead of being destroyed, so they are at hand if their display is selected
        // again. The alpha other than 1 is also what makes place() bring them back to the front.
        if (key == main->key || key == selected->key || !ruler) continue;
        ruler->setAlphaValue(0.001);
        ruler->setFrame(platform::Rect(ruler->frame().minX(), ruler->frame().minY(), 1, 1), false);
    }
    double previewScale = 1;
    // While a resolution drag is running, the selected display's ruler is scaled to the size under
    // the slider: starting at 1920 wide and pointing at 2560 gives 0.75. The tests on both widths
    // avoid a division by zero, and without a drag the scale stays 1.
    if (auto session = s.selectedSession(); session && session->isDragging() && session->drag()->startWidth > 0) {
        if (const ScalingDisplay* shown = session->selectedDisplay())
            if (auto size = session->nearestSize(session->percent(), *shown); size && size->width > 0)
                previewScale = double(session->drag()->startWidth) / double(size->width);
    }
    const ClarityRulerPlacement placement = clarityRulerPlacement(mainRect, selectedRect, previewScale);

    // One ruler window per display, made on first use.
    auto place = [&](const DisplayInfo& display, const platform::Rect& bounds, DisplayArrangementGeometry::Edge edge,
                     double centre, double scale) {
        auto& slot = duplicate.rulers.panels[display.key];
        if (!slot) {
            slot = std::make_unique<ClickThroughCaptureWindow>(platform::Rect(bounds.minX(), 0, 1, 1),
                                                               platform::ui::style::nonactivatingPanel);
            // The ruler is there to be looked at; clicks on it go to whatever lies beneath.
            slot->setIgnoresMouseEvents(true);
            slot->setOpaque(false);
            slot->setHasShadow(false);
            slot->setHidesOnDeactivate(false);
            slot->setLevel(1003);
            slot->setCollectionBehavior(platform::ui::collection::canJoinAllSpaces | platform::ui::collection::stationary |
                                        platform::ui::collection::ignoresCycle |
                                        platform::ui::collection::fullScreenAuxiliary);
            slot->setContentView(new ClarityRulerView());
            // Starts nearly transparent, so the test at the end of the lambda sees an alpha other
            // than 1 and orders the new window to the front once its frame and contents are set.
            slot->setAlphaValue(0.001);
        }
        auto* view = dynamic_cast<ClarityRulerView*>(slot->contentView());
        // The housing inset at the top of the display's screen (0 without one).
        auto* insets = platform::System::current().find<platform::SafeAreaInsets>();
        const double safeTop = insets ? insets->topInset(display.captureID.value_or(display.id)) : 0;
        const platform::Rect rulerFrame = flipped(clarityRulerFrame(bounds, edge, safeTop), mainHeight);
        placeWindow(*slot, rulerFrame);
        if (view) {
            view->setFrame(QRectF(0, 0, rulerFrame.width(), rulerFrame.height()));
            view->edge = edge;
            view->safeTop = safeTop;
            view->coordinate = centre;
            view->referenceLength = placement.referenceLength;
            view->previewScale = scale;
            view->setNeedsDisplay();
        }
        if (slot->alphaValue() != 1) {
            slot->setAlphaValue(1);
            slot->orderFrontRegardless();
        }
    };
    // The main display's ruler keeps scale 1 as the fixed reference; the preview scale applies to
    // the selected display alone.
    place(*main, mainRect, placement.mainEdge, placement.mainCentre, 1);
    place(*selected, selectedRect, placement.selectedEdge, placement.selectedCentre, previewScale);
}

void ControlsView::hideDisplayWorkspace() {
    platform::assertMainThread();
    clearMatchHint();
    // Leaves the workspace without a fade, since the window is closing or being minimised. If
    // another section is showing the mode stays, but the duplicate, the hint and the wallpaper
    // section's active state are still put away.
    if (controlsMode == ControlsMode::manage) setMode(ControlsMode::detailed, false);
    hideClarityDuplicate();
    wallpaperView->refresh(false);
    setNeedsLayout();
    retile();
}

void ControlsView::placeGlobalControls(const ControlsSectionFrames& f) {
    platform::assertMainThread();
    // globalControlsLayout() works from the card's own top-left corner, so its rectangle is moved
    // by the card's position. The match button and its hint get the same shift in layout().
    const QRectF frame = globalControlsLayout(f.detailedPanel.width()).sliders.translated(f.detailedPanel.topLeft());
    globalControls->setFrame(frame);
    // The sliders' block may reach the card's edge: keep its fill off the card's 1-point outline.
    const QRectF limit = f.detailedPanel.adjusted(1, 1, -1, -1).translated(-frame.topLeft());
    // This runs on every scroll step, so the sliders are repainted just when the limit has really
    // changed.
    if (globalControls->backgroundLimit != limit) {
        globalControls->backgroundLimit = limit;
        globalControls->setNeedsDisplay();
    }
}

void ControlsView::scrolled() {
    platform::assertMainThread();
    // Places the sliders again from a fresh layout, and lets the clarity duplicate follow, because
    // scrolling moves the resolution panel under a pointer that stands still.
    const ControlsSectionFrames f = sectionLayout();
    placeGlobalControls(f);
    globalControls->setHidden(controlsMode != ControlsMode::detailed);
    updateClarityDuplicate();
}

void ControlsView::viewDidMoveToWindow() {
    platform::assertMainThread();
    applyTheme();
    // The observers of the previous window are dropped before new ones are made; otherwise a panel
    // moved to another window would react to both.
    windowObservers_.clear();
    scrollObserver_ = {};
    platform::ui::Window* w = window();
    if (!w) {
        hideClarityDuplicate();
        return;
    }
    auto& centre = platform::System::current().notificationCenter();
    // Notifications arrive for any window and name theirs by number, so each handler compares that
    // number and ignores the rest.
    const std::string number = std::to_string(w->windowNumber());
    std::weak_ptr<int> alive = alive_;
    auto on = [&](const char* name, void (ControlsView::*f)()) {
        windowObservers_.push_back(centre.addObserver(name, [this, alive, number, f](const platform::Notification& n) {
            if (!alive.expired() && n.object == number) (this->*f)();
        }));
    };
    // Losing key status hides the duplicate; moving, resizing or becoming key places it again;
    // closing or minimising also leaves the workspace.
    on(platform::ui::kWindowDidResignKeyNotification, &ControlsView::hideClarityDuplicate);
    for (const char* name : {platform::ui::kWindowDidMoveNotification, platform::ui::kWindowDidResizeNotification,
                             platform::ui::kWindowDidBecomeKeyNotification})
        on(name, &ControlsView::updateClarityDuplicate);
    on(platform::ui::kWindowWillCloseNotification, &ControlsView::hideDisplayWorkspace);
    on(platform::ui::kWindowDidMiniaturizeNotification, &ControlsView::hideDisplayWorkspace);
    if (auto* scroll = enclosingScrollView())
        scroll->contentView().onBoundsChanged = [this, alive] {
            if (!alive.expired()) scrolled();
        };
}

// MARK: - Layout

platform::ui::ScrollView* ControlsView::enclosingScrollView() const {
    platform::assertMainThread();
    for (QWidget* w = parentWidget(); w; w = w->parentWidget())
        if (auto* scroll = dynamic_cast<platform::ui::ScrollView*>(w)) return scroll;
    // Null when the panel is not inside a scroll view, as during construction, when applyTheme()
    // already runs; the callers test for it.
    return nullptr;
}

void ControlsView::retile() {
    if (auto* scroll = enclosingScrollView()) scroll->tile();
}

double ControlsView::manageContentHeight(double width) const {
    platform::assertMainThread();
    // The width here is that of the workspace's content, not of the window. The resolution panel
    // is measured at its own column width first, because its height decides where the folder row
    // below it ends.
    return workspaceHeight(width, resolutionView->preferredHeight(resolutionColumnWidth(width)));
}

ControlsLayout ControlsView::currentLayout() const {
    platform::assertMainThread();
    const double w = bounds().width();
    // Repeats the margin rule of colourToolsLayout(), because the workspace height has to be known
    // before that function can be called. The two must stay equal: a width of 1000 gives 1000 - 56
    // = 944, and less 32 the content is 912 wide, the same as workspaceContent there.
    const double e = std::max(w - 2 * (w < 700 ? 20 : 28), 1.0);
    // At progress 0 the content height is 0. Passing true puts the wheels at 0, so the colour
    // rectangles are relative to detailBody while the header, tabs and workspace stay in panel
    // coordinates.
    return colourToolsLayout(true, w, manageContentHeight(e - 32) * workspaceProgress);
}

ControlsSectionFrames ControlsView::sectionLayout() const {
    platform::assertMainThread();
    const double w = bounds().width();
    const ControlsLayout l1 = currentLayout();
    const double h = l1.margin, e = l1.contentWidth;
    const double g = globalControlsLayout(e).height;
    const double r = retroView->contentHeight(e);
    const double t = l1.tabRow.bottom();
    ControlsSectionFrames f;
    // The global controls take the top g points of the card, and the scrolling colour content
    // begins under them. The card's height is the sum of both, so a taller slider block pushes the
    // wheels down and lengthens the document.
    f.detailClip = QRectF(0, t + g, w, l1.contentHeight);
    f.detailedPanel = QRectF(h, t, e, l1.contentHeight + g);
    f.retroClip = QRectF(h, t + 10, e, r);
    f.retroPanel = QRectF(h, t, e, r + 10);
    // Just the section showing counts towards the document height, so a short section does not
    // leave the scroll range of a long one behind. Twenty points of margin follow below it.
    const double bottom = controlsMode == ControlsMode::retro    ? f.retroClip.bottom()
                          : controlsMode == ControlsMode::manage ? l1.workspace.bottom()
                                                                 : f.detailedPanel.bottom();
    f.documentHeight = 20 + bottom;
    return f;
}

void ControlsView::applySectionLayout(const ControlsSectionFrames& f) {
    platform::assertMainThread();
    detailClip->setFrame(f.detailClip);
    retroClip->setFrame(f.retroClip);
    detailedPanel->setFrame(f.detailedPanel);
    retroPanel->setFrame(f.retroPanel);
    simpleClip->setHidden(true);
    simplePanel->setHidden(true);
    const bool manage = controlsMode == ControlsMode::manage, detailed = controlsMode == ControlsMode::detailed,
               retro = controlsMode == ControlsMode::retro;
    managePanel->setHidden(!manage);
    workspaceClip->setHidden(!manage || workspaceProgress <= 0);
    detailedPanel->setHidden(!detailed);
    globalControls->setHidden(!detailed);
    detailClip->setHidden(!detailed);
    imageMatchButton->setHidden(!detailed);
    // The same rule as in updateImageMatchButton(): the note belongs to a disabled button in the
    // colours section, and both places have to agree or it would flicker between them.
    matchDisabledHint->setHidden(!detailed || imageMatchButton->isEnabled());
    retroPanel->setHidden(!retro);
    retroClip->setHidden(!retro);
    const std::array<ControlsTabButton*, 3> tabs = {manageHeader, detailedHeader, retroHeader};
    const std::array<ControlsMode, 3> modes = {ControlsMode::manage, ControlsMode::detailed, ControlsMode::retro};
    for (int i = 0; i < 3; ++i) {
        const bool selected = controlsMode == modes[i];
        tabs[i]->setSectionSelected(selected);
        tabs[i]->accessibilityValue = selected ? "Selected" : "";
    }
    // Mirrors the check in setMode(), which refuses the retro section during a match.
    retroHeader->setEnabled(!imageMatching);
    detailBody->setAlphaValue(1);
    // The section is dimmed but stays visible when the CPU mode blocks filters; cpuModeChanged()
    // calls this method for that reason.
    retroView->setAlphaValue(filtersAllowedByCPU() ? 1 : 0.45);
    updatePanelSelection();
}

void ControlsView::updatePanelSelection() {
    platform::assertMainThread();
    simplePanel->expanded = true;
    simplePanel->tabJoin.reset();
    // Sets the fields that ControlsPanelView::drawRect reads. The tabJoin values follow the order
    // of the tabs, 0 to 2 from the left, so that the outer two cards get a square corner under
    // their tab. The repaint at the end is needed because these are plain fields.
    detailedPanel->expanded = controlsMode == ControlsMode::detailed;
    detailedPanel->tabJoin = 1;
    retroPanel->expanded = controlsMode == ControlsMode::retro;
    retroPanel->tabJoin = 2;
    managePanel->expanded = true;
    managePanel->tabJoin = 0;
    for (ControlsPanelView* p : {simplePanel, detailedPanel, retroPanel, managePanel}) p->setNeedsDisplay();
}

void ControlsView::layout() {
    platform::assertMainThread();
    const double w = bounds().width();
    // Before the panel has a width there is nothing sensible to place, and some of the widths
    // below would come out negative.
    if (w <= 0) return;
    const double s = textSizeScale();
    const ControlsLayout l = currentLayout();
    const double h = l.margin, e = l.contentWidth;
    layoutToolbar();

    // The header card.
    const double a = AppTheme::current().isQuenlixFamily() ? 88 : 70;
    // The buttons grow with the text but do not get narrower than at the normal size, as the
    // minimum is applied after scaling.
    const double save = std::max(std::ceil(a * s), a);
    const double manage = std::max(std::ceil(87 * s), 87.0);
    const QRectF dc = l.displayColumn, pc = l.presetColumn;
    displayCaption->setFrame(QRectF(dc.x(), dc.y(), dc.width(), 18));
    displayPopup->setFrame(QRectF(dc.x(), dc.y() + 24, dc.width(), 32));
    // The border follows the popup's frame and is raised each time, so that it stays above views
    // raised or added since.
    if (auto* border = findChild<View*>("displayHintBorder")) {
        border->setFrame(displayPopup->frame());
        border->raise();
    }
    presetCaption->setFrame(QRectF(pc.x(), pc.y(), pc.width(), 18));
    const bool narrow = w < 760;
    // Below 760 the popup takes the whole column and the two buttons drop to a second row 40
    // points lower, for which colourToolsLayout() makes the header 148 high instead of 108.
    // Otherwise the buttons and two 7-point gaps come off: 500 - 70 - 87 - 14 leaves 329.
    const double wp = narrow ? pc.width() : pc.width() - save - manage - 14;
    presetPopup->setFrame(QRectF(pc.x(), pc.y() + 24, wp, 32));
    savePresetButton->setFrame(narrow ? QRectF(pc.x(), presetPopup->frame().y() + 40, save, 32)
                                      : QRectF(presetPopup->frame().right() + 7, presetPopup->frame().y(), save, 32));
    managePresetPopup->setFrame(
        QRectF(savePresetButton->frame().right() + 7, savePresetButton->frame().y(), manage, 32));

    // Sections.
    const ControlsSectionFrames f = sectionLayout();
    simpleView->setFrame(QRectF());
    detailBody->setFrame(QRectF(0, 0, w, l.contentHeight));
    retroView->setFrame(QRectF(0, 0, e, retroView->contentHeight(e)));
    placeGlobalControls(f);
    // Sets the clips' frames and visibility before their contents are placed below.
    applySectionLayout(f);

    // Colour shifts.
    const double hc = scaledAtLeast(22);
    toneCaption->setFrame(QRectF(h + 20, l.wheels.top() + 13, 240, hc));
    // The same column width as in colourToolsLayout(), where the title heights were measured; a
    // different one here would wrap the titles differently from the space kept for them.
    const double cw = (e - 28) / 5, d = l.wheelDiameter;
    for (int i = 0; i < 5; ++i) {
        const QRectF wheel(h + 14 + cw * i + (cw - d) / 2, l.wheels.top() + 43, d, d);
        colourWheels[i]->setFrame(wheel);
        // The label takes what is left of the block: the layout reserves the diameter + 54 +
        // titles, the wheel ends 43 below the top plus its diameter, and after 8 points of spacing
        // titles + 3 remain.
        wheelLabels[i]->setFrame(QRectF(h + 14 + cw * i, wheel.bottom() + 4, cw, l.wheels.bottom() - wheel.bottom() - 8));
    }

    // Selective colours and the tabs.
    selectiveView->wheelDiameter = d;
    selectiveView->setFrame(l.selective);
    // Laid out explicitly so that its children follow the new wheel diameter even if the frame has
    // not changed.
    selectiveView->layout();
    const std::array<ControlsTabButton*, 3> tabs = {manageHeader, detailedHeader, retroHeader};
    for (int i = 0; i < 3; ++i) {
        tabs[i]->setFrame(QRectF(h + e / 3 * i, l.tabRow.top(), e / 3, 40));
        tabs[i]->setLabelPointSize(13);
        tabs[i]->setLabelWeight(fontWeight::semibold);
    }
    const GlobalControlsLayout g = globalControlsLayout(e);
    imageMatchButton->setFrame(g.matchButton.translated(h, f.detailedPanel.top()));
    matchDisabledHint->setFrame(g.matchHint.translated(h, f.detailedPanel.top()));
    matchDisplayHint->setFrame(QRectF(l.header.x() + 16, l.header.y() + 9, l.header.width() - 32, 20));

    // Manage displays.
    managePanel->setFrame(l.workspace);
    managePanel->expanded = true;
    managePanel->tabJoin = 0;
    workspaceClip->setFrame(l.workspaceContent);
    const double x = l.workspaceContent.width();
    // The widths are taken from the workspace content, in whose coordinates both views lie. The
    // resolution view takes a column at the left, and the wallpaper view spans the whole content
    // behind it.
    const double wr = resolutionColumnWidth(x);
    resolutionView->setFrame(QRectF(0, manageResolutionTop(x), wr, resolutionView->preferredHeight(wr)));
    wallpaperView->setFrame(QRectF(0, 0, x, manageContentHeight(x)));
    workspaceCollapse->setFrame(QRectF((x - 44) / 2, wallpaperView->frame().bottom() + 4, 44, 24));
    workspaceCollapse->accessibilityLabel = "Minimise Manage displays";
    workspaceCollapse->accessibilityHelp = "Minimise Manage displays";
    setHoverHelp("Minimise Manage displays", workspaceCollapse.get());
    workspaceClip->setHidden(workspaceProgress <= 0 || controlsMode != ControlsMode::manage);

    // The clarity duplicate is placed by the panel, which has just moved.
    updateClarityDuplicate();

    // The brightness mapping card.
    const QRectF curve = l.curve;
    // The card's inner margin grows with its width, from 10 points at 224 or less to 20 at 418 or
    // more; 321 is half way and gives 15.
    const double n = std::clamp((curve.width() - 224) / 194, 0.0, 1.0) * 10 + 10;
    const double iw = curve.width() - 2 * n;
    const QFont buttonFont = resizedFont(gammaResetButton->labelFont(), fontPointSize(gammaResetButton->labelFont()) * s);
    const double ps = fontPointSize(buttonFont);
    // Room for the title, an icon about as wide as the font size, 5 points between them and the
    // padding on both sides. Measured with the scaled font, since the button has to fit its text
    // at every text size.
    const double bw = std::ceil(textWidth(buttonFont, gammaResetButton->title())) + std::ceil(ps) + 5 +
                      2 * gammaResetButton->labelPadding();
    const double bh = std::max(std::ceil(1.3 * ps) + 8, 26.0);
    const double room = iw - bw - 10;
    const QFont font = gammaCaption->font();
    // Caption and button share a row only if the caption's longest word fits beside the button; a
    // narrower space would break inside a word. Otherwise the button moves to a line of its own
    // under the caption.
    const double mw = widestWord(font, gammaCaption->text());
    auto captionHeight = [&](double width) {
        const QRectF box(0, 0, std::max(width - 4, 1.0), 100);
        const double th = QFontMetricsF(font).boundingRect(box, Qt::TextWordWrap, QString::fromStdString(gammaCaption->text())).height();
        // Four points are taken off the width before measuring and added to the height afterwards,
        // as slack around the text; one line is never lower than the scaled 22-point caption.
        return std::max(std::ceil(th) + 4, hc);
    };
    QRectF caption, button;
    if (room >= mw) {
        caption = QRectF(curve.x() + n, curve.y() + 14, room, captionHeight(room));
        button = QRectF(curve.right() - n - bw, caption.center().y() - bh / 2, bw, bh);
    } else {
        caption = QRectF(curve.x() + n, curve.y() + 14, iw, captionHeight(iw));
        button = QRectF(curve.right() - n - bw, caption.bottom() + 6, bw, bh);
    }
    gammaCaption->setFrame(caption);
    gammaResetButton->setFrame(button);

    // The no-display note, and the curve under the brightness card's caption.
    noDisplayLabel->setFrame(QRectF(h + 20, curve.bottom() + 12, e - 40, scaledAtLeast(18)));
    // The curve starts below whichever of the two reaches lower, since the button can be taller
    // than a one-line caption.
    const double cy = std::max(caption.bottom(), button.bottom()) + 10;
    // Ends 12 points above the bottom of the selective colours card next to it, so that the two
    // cards line up, but stays at least 160 high. The selective view's frame has to be set before
    // this line.
    curveView->setFrame(QRectF(curve.x() + n, cy, iw, std::max(selectiveView->frame().bottom() - 12 - cy, 160.0)));
    setNeedsDisplay();
}

void ControlsView::layoutToolbar() {
    platform::assertMainThread();
    const double width = toolbar->bounds().width();
    if (width <= 0) return;
    const ControlsToolbarPlacement placement = controlsHeaderLayout(width);
    heroTitle->setFrame(placement.brand);
    // Switching the form is done only on a change, because this method also runs on every tile of
    // the scroll view.
    if (feedbackButton->iconOnly() != placement.feedbackIconOnly) feedbackButton->setIconOnly(placement.feedbackIconOnly);
    // The order has to match placement.controls, which is filled by position: the first rectangle
    // belongs to the feedback button, the last to the appearance button.
    const std::array<View*, 6> controls = {feedbackButton, reloadButton, bypassButton, instructionsButton,
                                           textSizeControl, appearanceButton};
    for (std::size_t i = 0; i < controls.size(); ++i) controls[i]->setFrame(placement.controls[i]);

    const QRectF glyph = heroTitle->geometry().title.word.translated(heroTitle->frame().topLeft());
    const QSizeF credit = CorvaneWorkshopHeaderCredit::naturalSize();
    const QRectF creditFrame(std::ceil(glyph.right() + 24), std::round(glyph.center().y() - 8), credit.width(), 16);
    // Finds the left edge of the control furthest to the left, passing over empty rectangles,
    // which belong to controls without a place. The credit needs 16 points of free space before
    // it: if it ends at 400, a control starting at 415 hides it and one at 416 does not.
    double leftmost = width;
    for (const QRectF& c : placement.controls)
        if (!c.isEmpty()) leftmost = std::min(leftmost, c.left());
    if (leftmost < creditFrame.right() + 16) {
        makerCredit->setHidden(true);
        makerCredit->setFrame(QRectF());
    } else {
        makerCredit->setHidden(false);
        makerCredit->setFrame(creditFrame);
    }
    toolbar->setNeedsDisplay();
}

void ControlsView::applyTheme() {
    platform::assertMainThread();
    const AppTheme theme = AppTheme::current();
    if (auto* scroll = enclosingScrollView()) {
        scroll->verticalScroller().knobStyle =
            theme.dark ? platform::ui::ScrollerKnobStyle::light : platform::ui::ScrollerKnobStyle::dark;
        scroll->backgroundColour = theme.backgroundColour();
    }
    // Runs at construction, on each theme change and whenever the panel moves to a window. Colours
    // and fonts are set first, and the layout comes at the end because the new fonts measure
    // differently.
    appearanceButton->refresh();
    updatePanelSelection();
    // The change fades in from the old theme's background (a new view has none to fade from).
    const QColor background = theme.backgroundColour();
    if (themedBackground_ && *themedBackground_ != background && !reduceMotionEnabled())
        platform::ui::addFadeTransition(*this, kThemeTransition, platform::Seconds{0.2}, *themedBackground_);
    themedBackground_ = background;
    heroTitle->setNeedsDisplay();
    makerCredit->setMarkDark(theme.dark);
    makerCredit->layout();
    layoutToolbar();

    // Covers all four captions, including the two small ones in the header card; the loop further
    // down then gives those the secondary colour and the fixed-width font, so it has to stay after
    // this one.
    for (ScalableLabel* caption : captions) caption->setTextColour(theme.foregroundColour());
    toneCaption->setFont(captionFont());
    gammaCaption->setFont(captionFont());
    for (ScalableLabel* caption : {displayCaption, presetCaption}) {
        caption->setTextColour(theme.secondaryColour());
        caption->setFont(monospacedCaptionFont());
    }
    for (ScalableLabel* label : wheelLabels) {
        label->setTextColour(theme.foregroundColour());
        label->setFont(wheelLabelFont());
    }
    matchDisabledHint->setTextColour(theme.secondaryColour());
    matchDisplayHint->setTextColour(theme.accentColour());
    noDisplayLabel->setTextColour(theme.accentColour());

    // Children that read the theme while painting have no property that changes here, so each one
    // is told to repaint.
    for (View* parent : std::initializer_list<View*>{this, detailBody, toolbar})
        for (View* v : parent->subviews()) v->setNeedsDisplay();
    detailBody->setNeedsDisplay();
    setNeedsDisplay();
    layout();
    // Wrapped text can change the sections' heights with the theme's fonts, and the scroll view
    // has to take up the new document height.
    retile();
}

void ControlsView::drawRect(QPainter& p, const QRectF&) {
    platform::assertMainThread();
    const AppTheme theme = AppTheme::current();
    const double w = bounds().width();
    // Painting goes from back to front: background, contour lines or card shadow depending on the
    // theme, then the header card. The children draw themselves on top.
    p.fillRect(bounds(), theme.backgroundColour());
    p.setRenderHint(QPainter::Antialiasing);
    if (!theme.isQuenlixFamily()) {
        // Contour lines in the top-right corner.
        p.save();
        p.setClipRect(QRectF(w - 270, 8, 260, 100));
        QColor accent = theme.accentColour();
        accent.setAlphaF(0.12);
        p.setPen(QPen(accent, 1.2));
        p.setBrush(Qt::NoBrush);
        // Eleven equal curves, 14 points apart. The last starts at y = 148, outside the clip that
        // ends at 108; the upward swing of the curves is what brings the lower ones into view.
        for (int i = 0; i <= 10; ++i) {
            const double y = 8 + 14 * i;
            QPainterPath path(QPointF(w - 270, y));
            path.cubicTo(QPointF(w - 210, y - 72), QPointF(w - 90, y + 92), QPointF(w + 20, y + 8));
            p.drawPath(path);
        }
        p.restore();
    }
    const QRectF card = currentLayout().header;
    QPainterPath shape;
    shape.addRoundedRect(card, theme.radius, theme.radius);
    if (theme.isQuenlixFamily()) {
        // A soft shadow under the card: a few widening translucent rings.
        const QColor shadow = theme.dark ? QColor(0, 0, 0) : theme.foregroundColour();
        const double alpha = theme.dark ? 0.1 : 0.035;
        for (int k = 1; k <= 5; ++k) {
            QColor c = shadow;
            // Each ring is larger and fainter than the one before: the weight falls from 5/3 to
            // 1/3, so in a dark theme the alpha goes from about 0.033 to 0.007. The rings overlap,
            // which makes the shadow densest next to the card; the 5-point shift puts it below.
            c.setAlphaF(alpha / 5 * (6 - k) / 3);
            QPainterPath ring;
            ring.addRoundedRect(card.adjusted(-k * 1.5, -k * 1.5 + 5, k * 1.5, k * 1.5 + 5), theme.radius + k, theme.radius + k);
            p.fillPath(ring, c);
        }
    }
    p.fillPath(shape, theme.surfaceColour());
    if (theme.isQuenlixFamily()) {
        p.setPen(QPen(theme.borderColour(), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(card.adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    }
}

// MARK: - Scroll view

void ControlsScrollView::tile() {
    platform::assertMainThread();
    // Setting the panel's frame can lead back here, for example through retile(), and the flag
    // ends such nested calls at once. Each way out of the method has to clear it, or the view
    // would never tile again.
    if (tiling) return;
    tiling = true;
    // Remembered before any frame changes, so that the scroll position can be restored at the end,
    // limited to the new document size.
    const QPointF origin = contentView().boundsOrigin();
    // Not the plain tile first: it would reflect a clip as tall as the whole
    // view, and the reflection below then sets the scroller back, so every
    // tile (each picture the window sends) would ask for another paint.
    // A guide over the window covers the whole content.
    for (View* sub : subviews())
        if (auto* overlay = dynamic_cast<InputBlockingOverlayView*>(sub); overlay && overlay->frame() != bounds())
            overlay->setFrame(bounds());
    auto* panel = dynamic_cast<ControlsView*>(documentView());
    if (!panel) {
        tiling = false;
        return;
    }
    // The toolbar is made by the panel but lives in the scroll view, beside the clip instead of
    // inside it, which is why it does not scroll. It is adopted at the first tile after the panel
    // becomes the document.
    if (panel->toolbar->superview() != this) addSubview(panel->toolbar);
    const double width = bounds().width();
    const double th = controlsHeaderLayout(width).height;
    const QRectF b = bounds();
    // The clip begins under the toolbar and keeps a height of at least 1 even in a window lower
    // than the toolbar.
    contentView().setFrame(QRectF(0, th, b.width(), std::max(b.height() - th, 1.0)));
    panel->toolbar->setFrame(QRectF(0, 0, width, th));
    // On top, bottom to top: the pinned toolbar, any guide, then the scroller
    // (which the reflection raises). A raise repaints even when the order it
    // leaves is the one before, so views already in place are not raised.
    std::vector<View*> top{panel->toolbar};
    for (View* sub : subviews())
        if (dynamic_cast<InputBlockingOverlayView*>(sub)) top.push_back(sub);
    top.push_back(&verticalScroller());
    const QObjectList& order = children();
    // Later children lie in front, so the end of the child list is compared with the wanted order.
    // When it already matches, nothing is raised and no repaint follows.
    if (order.size() < qsizetype(top.size()) || !std::equal(top.begin(), top.end(), order.end() - qsizetype(top.size()))) {
        panel->toolbar->raise();
        // Starts after the toolbar, raised above, and stops before the scroller, the last entry,
        // which the reflection takes care of.
        for (std::size_t i = 1; i + 1 < top.size(); ++i) top[i]->raise();
    }
    verticalScroller().setFrame(
        QRectF(b.width() - kScrollerWidth, contentView().frame().y(), kScrollerWidth, contentView().frame().height()));
    // The toolbar's width is set by now; its controls are placed here because the panel's own
    // layout() may not run during a tile.
    panel->layoutToolbar();
    const double clipW = contentView().frame().width(), clipH = contentView().frame().height();
    // The document height depends on the width (text wraps), so size the width first.
    if (panel->frame().width() != clipW) panel->setFrame(QRectF(panel->frame().topLeft(), QSizeF(clipW, panel->frame().height())));
    // At least as high as the clip, so that the panel's background fills the window when the
    // section is short.
    const double height = std::max(panel->sectionLayout().documentHeight, clipH);
    if (panel->frame().size() != QSizeF(clipW, height)) {
        panel->setFrame(QRectF(panel->frame().topLeft(), QSizeF(clipW, height)));
        panel->setNeedsDisplay();
    }
    // A document that has become shorter would otherwise leave the view scrolled past its end. The
    // document is placed, and the scroller updated, after the origin is settled.
    contentView().setBoundsOrigin(contentView().constrainBoundsOrigin(origin));
    contentView().placeDocument();
    reflectScrolledClipView();
    tiling = false;
}

platform::ui::View* ControlsScrollView::hitTest(QPointF point) {
    platform::assertMainThread();
    if (isHidden() || !frame().contains(point)) return nullptr;
    const auto subs = subviews();
    // Goes from the front child to the back, and the first visible overlay decides alone: its
    // answer is returned even if it is null, so clicks do not reach the panel behind an open
    // guide. The point is shifted because the overlay expects it in this view's coordinates.
    for (auto it = subs.rbegin(); it != subs.rend(); ++it)
        if (auto* overlay = dynamic_cast<InputBlockingOverlayView*>(*it); overlay && !overlay->isHidden())
            return overlay->hitTest(point - frame().topLeft());
    return ScrollView::hitTest(point);
}

}  // namespace vistrel
