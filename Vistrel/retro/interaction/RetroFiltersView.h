#pragma once
// The "Retro filters" section of the controls window: the filter cards, the
// on/off switch, the description, "Original colours" and "Reset filter", the
// frame popup, the global tint wheel and one row per retro control. Every
// edit makes a complete new RetroSettings that goes to the host through
// onChange; the panel writes no settings itself. It also drives the hover
// preview of a card on the display (RetroHoverPresenter) and the frame
// preview while the frame menu is open (onFramePreview).
//
// Edits are ignored while the display cannot take a filter or the capture
// runs in a lower CPU mode; the controls then show disabled at alpha 0.45.
// Main thread only; closures given to rows, cards and observers hold the
// panel weakly.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QSizeF>

#include "Vistrel/ui/PanelSections.h"
#include "Vistrel/retro/interaction/RetroHoverPresenter.h"
#include "Vistrel/retro/interaction/RetroPanelControls.h"
#include "platform/core/Notifications.h"
#include "platform/core/Result.h"

namespace platform {
class System;
class Timer;
namespace ui {
struct MenuItem;
}
}  // namespace platform

namespace vistrel {

class AddRetroFrameButton;
class CaptureCPUSettings;
class ColourWheelView;
class ControlsContainer;
class RetroThumbnails;
class ScalableLabel;
class ThemedButton;
class SunsetReflections;
class ThemedPopup;
class UserRetroFrames;

// The menus being tracked and where the pointer was when the last one closed.
struct RetroMenuHoverGate {
    std::set<std::string> menus;
    std::optional<platform::Point> closedAt;
};

class RetroFiltersView : public RetroSection {
public:
    // What the panel reads from the system; tests replace them.
    struct Environment {
        // Required: the stored processing level, the thumbnail loader, the
        // user's frames and the time-of-day reflections (for the panel and its hover).
        CaptureCPUSettings* cpu = nullptr;
        RetroThumbnails* thumbnails = nullptr;
        UserRetroFrames* frames = nullptr;
        SunsetReflections* reflections = nullptr;
        std::function<bool()> reduceMotion;       // the system setting when unset
        std::function<bool()> darkAppearance;     // systemAppearanceIsDark when unset
        RetroHoverPresenter::Environment hover;
    };

    RetroFiltersView(platform::System& system, Environment environment);
    ~RetroFiltersView() override;

    // The host's seam.
    double contentHeight(double width) const override;
    void setPreview(const std::optional<DisplayInfo>& display, const DisplayAdjustment& adjustment, QSizeF size) override;
    void update(const RetroSettings& settings, bool displayCanApply) override { rebuildSliderRows(settings, displayCanApply); }
    void suppressHover() override;

    // The host's update entry: the display's settings and whether it can take a filter now.
    void rebuildSliderRows(const RetroSettings& settings, bool canApply);
    void refreshControls();
    void layout() override;
    void applyTheme();
    void loadThumbnails();
    void applyThumbnails(const std::map<RetroFilter, QImage>& pictures);
    bool editsAllowed() const;
    bool landscape() const { return displaySize.height() < displaySize.width(); }

    // The user's edits.
    void selectFilter(RetroThumbnailButton& sender);
    void toggleEnabled();
    void resetFilter();
    void toggleOriginalColours();
    void tintChanged(ColourOffset offset);
    void tintReset();
    void sliderChanged(RetroControl control, double value);
    void patternScaleChanged(RetroControl control, int tag);

    // The frame popup.
    void rebuildFrameMenu();
    std::string currentFrameKey() const;
    RetroSettings frameSettings(RetroFilter style) const;
    RetroSettings settingsForFrameKey(const std::string& key) const;
    void selectFrame(const std::string& key);
    void menuWillOpen();
    void menuWillHighlight(platform::ui::MenuItem* item);
    void menuDidClose();
    void addFrame();
    bool importFrame(const std::string& path);
    void showFrameError(const platform::Error& error);
    void framesChanged();

    // The hover preview.
    void updateHoverTimer();
    void hoverTick();
    void viewDidMoveToWindow() override;

    // The controls.
    ScalableLabel* heading = nullptr;
    RetroSwitch* enabledSwitch = nullptr;
    ScalableLabel* offLabel = nullptr;
    ScalableLabel* onLabel = nullptr;
    AddRetroFrameButton* addFrameButton = nullptr;
    ScalableLabel* introduction = nullptr;
    bool frameMenuOpen = false;
    ScalableLabel* descriptionField = nullptr;
    ThemedButton* resetButton = nullptr;
    ThemedButton* originalButton = nullptr;
    ThemedPopup* frameButton = nullptr;
    ColourWheelView* tintWheel = nullptr;
    ScalableLabel* tintLabel = nullptr;
    ControlsContainer* row = nullptr;
    std::vector<RetroThumbnailButton*> thumbnails;
    std::vector<RetroSliderRow*> sliders;
    RetroSettings settings{RetroFilter::off, true};
    QSizeF displaySize{16, 9};
    std::optional<DisplayInfo> previewDisplay;
    DisplayAdjustment previewAdjustment;
    std::unique_ptr<RetroHoverPresenter> hoverPresenter;
    std::shared_ptr<platform::Timer> hoverTimer;
    std::optional<RetroFilter> hoverFilter;
    bool hoverSuppressedUntilExit = false;
    RetroMenuHoverGate menuHoverGate;
    bool displayCanApply = true;

private:
    CaptureCPUSettings& cpu() const;
    UserRetroFrames& frames() const;
    bool dark() const;
    bool reduceMotion() const;
    bool lowCPU() const;
    void ensureCustomFilter();
    void commit();
    void hideHoverNow();
    void buildRows();
    void observeActivity();

    platform::System& system_;
    Environment environment_;
    std::vector<platform::ObserverToken> observers_;
    std::vector<platform::ObserverToken> menuHoverObservers_;
    std::vector<platform::ObserverToken> activityObservers_;
    std::shared_ptr<RetroFiltersView*> self_ = std::make_shared<RetroFiltersView*>(this);
};

}  // namespace vistrel
