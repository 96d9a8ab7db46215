#pragma once
// The one controls window: a title-less, resizable window whose content is
// the scrolled controls panel. The shell builds it on the first opening with
// its colour state as the panel's source, and afterwards pushes the display
// list into it whenever that list or the colour state changed. The
// controller also runs side-by-side colour match: the window spreads over
// the reference display with the match board beside the controls, and a
// borderless duplicate of the board stands on the selected display at the
// edge the two displays share. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Vistrel/colour/ColourModel.h"
#include "Vistrel/controls/ControlsView.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "platform/core/Notifications.h"
#include "platform/display/DisplayTypes.h"

namespace platform {
class System;
}
namespace platform::ui {
class Animation;
class Window;
}  // namespace platform::ui

namespace vistrel {

class ImageMatchBoard;
class ImageMatchModel;
class ImageMatchRoot;
class ResolutionStableWindow;

inline constexpr double kControlsWindowWidth = 908;

// The window's height for the main screen's visible height (none: no screen).
double controlsWindowHeight(std::optional<double> mainVisibleHeight);

class ControlsWindowController {
public:
    // Builds the window and the panel, fills the panel and switches it to Manage displays.
    ControlsWindowController(platform::System& system, const std::vector<DisplayInfo>& displays,
                             ControlsColourSource colour, ControlsCallbacks callbacks, ControlsParts parts);
    ~ControlsWindowController();
    ControlsWindowController(const ControlsWindowController&) = delete;
    ControlsWindowController& operator=(const ControlsWindowController&) = delete;

    ResolutionStableWindow& window() const { return *window_; }
    ControlsView& controlsView() const { return *controlsView_; }
    ControlsScrollView& scrollView() const { return *scrollView_; }

    std::unique_ptr<ImageMatchModel> matchModel;
    ImageMatchRoot* matchRoot = nullptr;  // the window's content while matching
    std::unique_ptr<platform::ui::Window> duplicateWindow;
    ImageMatchBoard* duplicateBoard = nullptr;
    std::optional<platform::Rect> normalFrame;
    ControlsScrollView* normalScroll = nullptr;
    std::vector<DisplayInfo> matchDisplays;
    std::optional<std::string> matchSelectedKey;
    std::optional<std::string> matchReferenceKey;
    bool matchAnimation = false;

    // Shows the window, fits it onto the screen it overlaps most and, on the
    // first showing in Colours, introduces the wheels' labels.
    void showWindow();
    // The shell's update: the panel refill, the match displays and key, the match state.
    void update(const std::vector<DisplayInfo>& displays);
    void windowWillClose();
    void cpuModeChanged();
    // Starts the match, or leaves it while matching (the button toggles).
    void enterImageMatch();
    void leaveImageMatch();
    void refreshImageMatch();
    void fitImageMatchWindow();
    void placeDuplicateBoard();
    bool isMatching() const { return matchRoot != nullptr; }
    std::optional<DisplayInfo> matchReferenceDisplay() const;
    std::optional<DisplayInfo> matchSelectedDisplay() const;

private:
    void animateWindowFrame(const platform::Rect& target, std::function<void()> completion);

    platform::System& system_;
    std::shared_ptr<platform::ui::Animation> frameAnimation_;
    std::shared_ptr<platform::ui::Animation> duplicateFade_;
    std::unique_ptr<ResolutionStableWindow> window_;
    ControlsScrollView* scrollView_ = nullptr;
    ControlsView* controlsView_ = nullptr;
    std::vector<platform::ObserverToken> observers_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace vistrel
