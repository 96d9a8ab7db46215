#pragma once
// The one controls window: a title-less, resizable window whose content is
// the scrolled controls panel. The shell builds it on the first opening and
// afterwards pushes the display list and the colour settings into it. The
// side-by-side colour match is not built yet: its button stays disabled
// unless an external display is selected, and starting it does nothing.
// Main thread only.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Vistrel/colour/ColourModel.h"
#include "Vistrel/controls/ControlsView.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "platform/core/Notifications.h"

namespace platform {
class System;
}

namespace vistrel {

class ResolutionStableWindow;

inline constexpr double kControlsWindowWidth = 908;

// The window's height for the main screen's visible height (none: no screen).
double controlsWindowHeight(std::optional<double> mainVisibleHeight);

class ControlsWindowController {
public:
    // Builds the window and the panel, fills the panel and switches it to Manage displays.
    ControlsWindowController(platform::System& system, const std::vector<DisplayInfo>& displays,
                             const BoostSettings& settings, ControlsCallbacks callbacks, ControlsParts parts = {});
    ~ControlsWindowController();
    ControlsWindowController(const ControlsWindowController&) = delete;
    ControlsWindowController& operator=(const ControlsWindowController&) = delete;

    ResolutionStableWindow& window() const { return *window_; }
    ControlsView& controlsView() const { return *controlsView_; }
    ControlsScrollView& scrollView() const { return *scrollView_; }

    std::vector<DisplayInfo> matchDisplays;
    std::optional<std::string> matchSelectedKey;
    std::optional<std::string> matchReferenceKey;

    // Shows the window, fits it onto the screen it overlaps most and, on the
    // first showing in Colours, introduces the wheels' labels.
    void showWindow();
    // The shell's update: the panel refill, the match displays and key, the match state.
    void update(const std::vector<DisplayInfo>& displays, const BoostSettings& settings);
    void windowWillClose();
    void cpuModeChanged();
    void enterImageMatch();
    void leaveImageMatch();
    void refreshImageMatch();
    bool isMatching() const { return false; }
    std::optional<DisplayInfo> matchReferenceDisplay() const;
    std::optional<DisplayInfo> matchSelectedDisplay() const;

private:
    platform::System& system_;
    std::unique_ptr<ResolutionStableWindow> window_;
    ControlsScrollView* scrollView_ = nullptr;
    ControlsView* controlsView_ = nullptr;
    std::vector<platform::ObserverToken> observers_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace vistrel
