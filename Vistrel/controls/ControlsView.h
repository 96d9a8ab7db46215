#pragma once
// The controls window's document view: the pinned toolbar's controls, the
// header card with the display and preset choosers, the three section tabs
// with their panels, and the sections (global sliders, colour wheels,
// selective colours, brightness curve, Manage displays, retro filters). It
// holds a copy of the owner's display list and reads the colour state from
// the owner at each refill; every edit is one owner callback, after which
// the panel shows what the owner then holds. Child callbacks hold the view
// through a lifetime token and do nothing once it is gone. Main thread only.
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QColor>
#include <QImage>
#include <QPointer>

#include "Vistrel/colour/ColourModel.h"
#include "Vistrel/controls/ControlsCallbacks.h"
#include "Vistrel/controls/ControlsLayout.h"
#include "Vistrel/controls/GuideText.h"
#include "Vistrel/controls/ControlsSections.h"
#include "Vistrel/controls/ControlsTypes.h"
#include "Vistrel/controls/DisplayColourSettings.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "platform/core/Notifications.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/View.h"

namespace platform {
class Timer;
}
namespace platform::ui {
class Animation;
struct Menu;
struct MenuItem;
}  // namespace platform::ui

namespace vistrel {

class AppearanceButton;
class BetaFeedbackSlot;
class ClarityDuplicate;
class ColourFilterToggle;
class ColourWheelView;
class ControlsContainer;
class ControlsPanelView;
class ControlsTabButton;
class ControlsToolbarView;
class CorvaneWorkshopHeaderCredit;
class GammaCurveView;
class GlobalControlsView;
class InstructionsOverlayView;
class ImageMatchButton;
class ReloadButton;
class ResolutionControlView;
class ScalableLabel;
class SelectiveColourView;
class SimpleControlsView;
class TextSizeControl;
class ThemedButton;
class ThemedPopup;
class VistrelTitleButton;
class WorkspaceCollapseButton;

inline constexpr const char* kCompareDisplayHintAnimation = "compare-display-hint";
inline constexpr const char* kTabTransition = "tab";
inline constexpr const char* kThemeTransition = "theme";

// The frames of the sections for the current width and mode.
struct ControlsSectionFrames {
    QRectF detailClip;
    QRectF detailedPanel;
    QRectF retroClip;
    QRectF retroPanel;
    double documentHeight = 0;
};

// The display popup's border while the match guidance shows: its colour
// pulses between the accent at alpha 0.15 and the full accent.
struct DisplayHintBorder {
    double width = 0;
    double cornerRadius = 0;
    QColor colour;
    std::string pulse;  // the running animation's key, empty when none
};

class ControlsView final : public platform::ui::View, public PresetMenuHost {
public:
    ControlsView(std::vector<DisplayInfo> displays, ControlsColourSource colour, ControlsCallbacks callbacks,
                 ControlsParts parts);
    ~ControlsView() override;

    // Toolbar (placed by the scroll view, which holds the toolbar view).
    ControlsToolbarView* toolbar = nullptr;
    VistrelTitleButton* heroTitle = nullptr;
    CorvaneWorkshopHeaderCredit* makerCredit = nullptr;
    ThemedButton* instructionsButton = nullptr;
    TextSizeControl* textSizeControl = nullptr;
    AppearanceButton* appearanceButton = nullptr;
    ColourFilterToggle* bypassButton = nullptr;
    BetaFeedbackSlot* feedbackButton = nullptr;
    ReloadButton* reloadButton = nullptr;

    // Header card.
    ScalableLabel* displayCaption = nullptr;
    ThemedPopup* displayPopup = nullptr;
    ScalableLabel* presetCaption = nullptr;
    ThemedPopup* presetPopup = nullptr;
    ThemedButton* savePresetButton = nullptr;
    ThemedPopup* managePresetPopup = nullptr;
    ScalableLabel* matchDisplayHint = nullptr;

    // Tabs and panels.
    ControlsTabButton* manageHeader = nullptr;
    ControlsTabButton* detailedHeader = nullptr;
    ControlsTabButton* retroHeader = nullptr;
    ControlsPanelView* managePanel = nullptr;
    ControlsPanelView* detailedPanel = nullptr;
    ControlsPanelView* retroPanel = nullptr;
    ControlsPanelView* simplePanel = nullptr;

    // Manage displays.
    platform::ui::View* workspaceClip = nullptr;
    WallpaperSection* wallpaperView = nullptr;
    ResolutionControlView* resolutionView = nullptr;
    std::unique_ptr<WorkspaceCollapseButton> workspaceCollapse;  // built and placed, never added
    double workspaceProgress = 0;
    std::shared_ptr<ClarityDuplicate> clarityDuplicate;

    // Colours.
    GlobalControlsView* globalControls = nullptr;
    ImageMatchButton* imageMatchButton = nullptr;
    ScalableLabel* matchDisabledHint = nullptr;
    ControlsContainer* detailClip = nullptr;
    ControlsContainer* detailBody = nullptr;
    ScalableLabel* toneCaption = nullptr;
    std::array<ColourWheelView*, 5> colourWheels{};
    std::array<ScalableLabel*, 5> wheelLabels{};
    SelectiveColourView* selectiveView = nullptr;
    ScalableLabel* gammaCaption = nullptr;
    ThemedButton* gammaResetButton = nullptr;
    GammaCurveView* curveView = nullptr;
    ScalableLabel* noDisplayLabel = nullptr;
    std::array<ScalableLabel*, 4> captions{};  // display, preset, tone, gamma

    // Simple (built, never shown) and retro.
    ControlsContainer* simpleClip = nullptr;
    SimpleControlsView* simpleView = nullptr;
    ControlsContainer* retroClip = nullptr;
    RetroSection* retroView = nullptr;

    // State.
    ControlsMode controlsMode = ControlsMode::detailed;
    std::vector<DisplayInfo> displays;
    bool imageMatching = false;
    std::optional<ControlsMode> preMatchMode;
    bool imageMatchAvailable = false;
    std::shared_ptr<platform::Timer> matchClickTimer;
    bool matchClickGuidance = false;
    bool colourOff = false;
    bool colourPaused = false;
    bool colourRecovering = false;
    bool hasPresentedTemperatureIntroduction = false;
    bool hasIntroducedSimpleLabels = false;
    bool hasIntroducedFineLabels = false;
    bool matchButtonHovered = false;
    DisplayHintBorder displayHintBorder;

    ControlsColourSource colour;
    ControlsCallbacks callbacks;
    std::function<void()> onReload;
    std::function<void()> onImageMatch;
    std::function<void()> onBypass;

    // The guide while it is open, the responder to give the keyboard back to
    // and whether its fade-out runs.
    InstructionsOverlayView* instructionsOverlay = nullptr;
    QPointer<platform::ui::View> previousInstructionsResponder;
    bool closingInstructions = false;
    // The display menu's hover preview; starts as the arrangement highlight.
    std::function<void(const std::optional<std::string>&)> onDisplayMenuPreview;

    // Refill from the displays (replacing the copy) and the owner's colour state.
    void update(const std::vector<DisplayInfo>& displays);
    // The owner's colour state as the panel reads it (none and neutral without a source).
    std::optional<std::string> selectedDisplayKey() const;
    DisplayAdjustment shownAdjustment() const;
    void setMode(ControlsMode mode, bool animated);
    void showInstructions();
    // The guide's close: fades the overlay out (at once under Reduce Motion) and removes it.
    void closeInstructions();
    // The guide's picture of a section at a width (a null image: none).
    QImage guideSnapshot(GuideSection section, double width);
    void updateImageMatchButton(bool available, bool matching);
    void setReloadState(bool enabled, bool busy, std::function<void()> action);
    void updateMatchHint(bool clicked);
    void clearMatchHint();
    void introduceFineLabels();
    void colourWheelChanged(int index, ColourOffset offset);
    CaptureCPUSettings& cpuSettings() const { return *cpu_; }
    DisplayScalingController& scaling() const { return *scaling_; }

    // Actions.
    void presetSelected();
    void savePreset();
    void updatePreset();
    void renamePreset();
    void deletePreset();
    void displayChanged();
    void reset();
    void resetBrightnessMapping();
    void toggleBypass();
    void reloadFilters();
    void toggleImageMatch();
    void toggleWorkspace();
    void collapseWorkspace();
    void toggleControlsView(int senderTag);
    void cpuModeChanged();
    void themeChanged() { applyTheme(); }
    void scrolled();
    void placeGlobalControls(const ControlsSectionFrames& f);
    void hideDisplayWorkspace();
    void hideClarityDuplicate();
    void updateClarityDuplicate();
    // The display menu's delegate.
    void menuWillHighlightItem(const platform::ui::MenuItem* item);
    void menuDidClose();

    // Layout.
    ControlsLayout currentLayout() const;
    ControlsSectionFrames sectionLayout() const;
    void applySectionLayout(const ControlsSectionFrames& frames);
    void updatePanelSelection();
    void layoutToolbar();
    void applyTheme();
    void layout() override;
    void drawRect(QPainter& painter, const QRectF& dirty) override;
    void viewDidMoveToWindow() override;
    // The inner Manage displays width's content height.
    double manageContentHeight(double width) const;

    // PresetMenuHost.
    bool presetPopupEnabled() const override;
    void setPresetMenu(const std::vector<PresetMenuItem>& items, std::optional<std::size_t> selected) override;
    void setPresetManagementEnabled(bool enabled) override;
    void updatePresetTitle() override;

    // The enclosing scroll view, when the view is a document.
    platform::ui::ScrollView* enclosingScrollView() const;

private:
    void buildSubviews(ControlsParts parts);
    void retile();
    bool filtersAllowedByCPU() const;
    void curveEdited(const std::vector<float>& points);
    void curvePointReset(int index);

    std::vector<platform::ObserverToken> observers_;
    std::vector<platform::ObserverToken> windowObservers_;
    platform::ObserverToken scrollObserver_;
    CaptureCPUSettings* cpu_ = nullptr;
    void clearPreparedPreview();
    void orderOutClarityDuplicate();
    void startHintPulse();

    DisplayScalingController* scaling_ = nullptr;
    ResolutionPanelPortrait portrait_;  // handed to the resolution panel and its clarity copy
    std::function<void()> hideArrangementArrows_;
    std::shared_ptr<platform::ui::Animation> hintPulse_;
    std::shared_ptr<platform::ui::Animation> guideFade_;
    std::optional<QColor> themedBackground_;  // the background the last applied theme drew
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// The controls window's scroll view: the toolbar pinned above the clip view,
// the document sized from the panel, a visible input-blocking overlay taking
// every click, also over the toolbar.
class ControlsScrollView final : public platform::ui::ScrollView {
public:
    using ScrollView::ScrollView;
    bool tiling = false;
    void tile() override;
    View* hitTest(QPointF point) override;
};

}  // namespace vistrel
