#pragma once
// iPad portrait mode: Tiltwell keeps a portrait virtual display alive while
// it hears a heartbeat; a panel on the landscape iPad shows that display's
// picture turned by a quarter turn and forwards touches to it; other
// applications' windows move onto the virtual display when the first picture
// shows and back when the mode ends.
//
// Main thread only. Tiltwell's output and exit arrive on the main run loop;
// every callback carries the generation of its start and is dropped when a
// later start (or none) is current. Writes to Tiltwell never block: a full
// or closed pipe is a failed write, which is ignored.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Vistrel/displays/PortraitMapping.h"
#include "platform/core/Duration.h"
#include "platform/core/Notifications.h"
#include "platform/display/DisplayTypes.h"
#include "platform/display/Screens.h"

namespace platform {
class LaunchedProcess;
class System;
class Timer;
namespace ui {
class TextField;
class Window;
}  // namespace ui
}  // namespace platform

namespace vistrel {

class PortraitSurface;
class ResolutionWindowKeeper;
struct ResolutionPanelPortrait;
class StreamPanel;
enum class CaptureCPUMode;

inline constexpr const char* kSidecarPortraitChangedNotification = "VistrelSidecarPortraitChanged";

class SidecarPortraitController : public std::enable_shared_from_this<SidecarPortraitController> {
public:
    // Its neighbours below are the shell's to install.
    static std::shared_ptr<SidecarPortraitController> create(platform::System& system);
    ~SidecarPortraitController();

    // ---- State read by the panel, the scaling engine, the shell and the restoration ----
    platform::DisplayID targetID = 0;
    platform::DisplayID sourceID = 0;
    std::optional<std::string> targetKey;
    std::string status;
    PortraitTurn turn = PortraitTurn::clockwise;
    bool busy = false;
    std::shared_ptr<platform::LaunchedProcess> process;
    std::shared_ptr<platform::Timer> heartbeat;
    std::shared_ptr<PortraitSurface> surface;
    std::shared_ptr<StreamPanel> panel;
    int generation = 0;
    platform::HostTime started{};
    bool stopping = false;
    bool firstFrame = false;
    std::optional<platform::Rect> sourceFrame;
    std::optional<platform::Rect> targetFrame;
    std::vector<std::function<void()>> stopCompletions;
    std::shared_ptr<platform::ui::Window> testWindow;
    platform::ui::TextField* testLabel = nullptr;

    // ---- Neighbours (the shell installs the real ones; until then normal CPU
    // mode and no display to adjust) ----
    std::function<CaptureCPUMode()> cpuMode;
    std::function<std::optional<std::string>()> selectedKey;
    std::function<bool()> canAdjustSelected;
    // Where Tiltwell is; none when it cannot be found.
    std::function<std::optional<std::string>()> helperURL;
    // Moves the windows; none leaves them where they are.
    std::shared_ptr<ResolutionWindowKeeper> windowKeeper;
    // No first picture after setupLimit ends the attempt, a Tiltwell that
    // ignores "stop" is terminated after terminateDelay.
    platform::Seconds setupLimit{30};
    platform::Seconds terminateDelay{8};

    bool isPortraitOffered() const;
    bool targetsSelectedDisplay() const;
    std::optional<platform::ScreenInfo> selectedSidecarScreen() const;

    void start();
    void stop(bool quietly = false, std::function<void()> completion = nullptr);
    void showTouchTest();
    void showPortrait(platform::DisplayID source);
    // The touch test window's actions.
    void hit(int tag);
    void slid(double value);
    // What the resolution panel shows and does of this mode (holds it weakly):
    // choice 0 stops it, 1 and 2 turn it clockwise or anticlockwise and
    // start it when it does not run.
    ResolutionPanelPortrait panelBinding();

private:
    explicit SidecarPortraitController(platform::System& system);
    void post();
    void handleLine(const std::string& line, int expected);
    void beat();
    void helperEnded(int expected);
    void endHelper();
    void finishStop();
    void moveWindows(const platform::Rect& from, const platform::Rect& to, std::function<void()> completion);
    std::optional<platform::ScreenInfo> screen(platform::DisplayID display) const;
    // The global bounds of the display's screen (top-left origin, y down).
    std::optional<platform::Rect> globalFrame(const platform::ScreenInfo& screen) const;
    bool veryLow() const;
    void closeWindows();

    platform::System& system_;
    // What selectedSidecarScreen() last found, with the key it looked for.
    // Panels ask on every paint and each look is several window-server round
    // trips, so it holds until the screens change.
    struct OfferedScreen {
        std::optional<std::string> key;
        std::optional<platform::ScreenInfo> screen;
    };
    mutable std::optional<OfferedScreen> offeredScreen_;
    platform::ObserverToken screensChanged_;
};

}  // namespace vistrel
