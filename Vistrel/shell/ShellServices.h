#pragma once
// What the application delegate takes at construction besides the System:
// the neighbours that live in other subsystems (the recovery monitor, the
// beta kit, the controls window), the running applications, and the facts
// of the process (arguments, identity, bundle, folders). Production fills
// them in makeProductionShellServices(); tests hand in fakes.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "CorvaneBetaKit/core/BetaLog.h"
#include "Vistrel/capture/OverlayCapture.h"
#include "Vistrel/colour/GammaRampController.h"
#include "Vistrel/controls/ControlsCallbacks.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "Vistrel/retro/RetroCursorLease.h"
#include "platform/apps/RunningApplications.h"
#include "platform/core/Json.h"
#include "platform/core/Result.h"

namespace platform {
class System;
namespace ui {
class Window;
struct Menu;
struct MenuItem;
}  // namespace ui
}  // namespace platform

namespace vistrel {

class AppHoverHelp;
class ArrangementArrows;
class ArrangementHoverPresenter;
class CaptureCPUSettings;
class ChangelogPanel;
class ClarityRulers;
class ColourPicking;
class DisplayConflictMonitor;
class PresetMenuHost;
class RestorationWallpaper;
class RetroThumbnails;
class UserRetroFrames;
class DisplayScalingController;
class DisplaySetupMemory;
class FullscreenSpaceBezels;
class MirrorRefreshFlash;
class PixelColourPicker;
class SafetySupervisor;
class SidecarAddController;
class SidecarPortraitController;
class SunsetReflections;
class TerminalAppearanceOverride;

// The recovery monitor as the delegate uses it: start it once, ask whether
// it is ready, record the pointer lease and the transfer tables, and write
// the final lease when the program ends. Main thread only.
class RecoveryMonitor : public GammaRecoveryMonitor {
public:
    // `onReady` runs exactly once on the main thread: true when the guard
    // reported ready, false when it could not start or was late.
    virtual void start(std::function<void(const std::string& message)> onFailure,
                       std::function<void(bool started)> onReady) = 0;
    virtual bool ready() const = 0;
    virtual bool armed() const = 0;
    virtual bool recordCursor(const std::optional<RetroCursorLease>& lease) = 0;
    // The final lease, marked as shutdown: the guard exits without recovering.
    virtual void stop() = 0;
};

// The beta kit as the shell uses it: its start at launch, events, and its
// menu items. Names and values are the kit's static texts, so nothing
// assembled at run time reaches its log. Main thread.
class BetaKit {
public:
    virtual ~BetaKit() = default;
    struct Configuration {
        std::string appID;
        std::string appName;
        std::string appKey;  // a setting of the build; never logged
        std::vector<corvane::StaticText> settingsNames;
        std::function<std::vector<corvane::BetaPair>()> extraSettings;
        bool checksForUpdates = false;
    };
    virtual void start(const Configuration& configuration) = 0;
    // A beta-kit activity-log event ("filters.paused_for_safety",
    // "setup.recalled" with "screens"); any thread.
    virtual void event(corvane::StaticText name, const std::vector<corvane::BetaPair>& pairs = {}) = 0;
    // "Send Beta Feedback…" for the status menu; none leaves the menu without it.
    virtual std::unique_ptr<platform::ui::MenuItem> makeFeedbackMenuItem() = 0;
    // The kit's items in the main menu: feedback in Help, the update check
    // after About.
    virtual void addMainMenuItems() = 0;
};

// The real kit (CorvaneBeta) behind the interface.
std::shared_ptr<BetaKit> makeCorvaneBetaKit();

// What the real controls window reads from the delegate and reports to it.
struct ControlsWindowOwner {
    SidecarPortraitController* portrait = nullptr;  // none: no iPad portrait choice
    std::function<std::vector<DisplayInfo>()> displays;
    ControlsColourSource colour;  // the panel reads the colour state through it
    ControlsCallbacks callbacks;
};

// The controls window as the shell opens it; the controls subsystem fills it.
class ControlsWindow {
public:
    virtual ~ControlsWindow() = default;
    // Shows the window (building it on first use) and brings it to the front.
    virtual void show() = 0;
    virtual bool exists() const = 0;
    // The window, once built; sheets are attached to it.
    virtual platform::ui::Window* window() = 0;
    virtual bool hasSheet() const = 0;
    // The guide over the window.
    virtual void showInstructions() = 0;
    // The Reload button: enabled, busy and its action.
    virtual void setReloadState(bool enabled, bool busy, std::function<void()> action) = 0;
    // The colour toggle and its state: off, paused, recovering.
    virtual void setColourState(bool requestedEnabled, bool safetyPaused, bool recovering, std::function<void()> onBypass) = 0;
    virtual void showChangelog() = 0;
    // The panel's preset popup, once the window is built.
    virtual PresetMenuHost* presetMenu() { return nullptr; }
    // The delegate's hooks, given at launch before the first show.
    virtual void setOwner(ControlsWindowOwner) {}
    // The display list or the colour state changed: the panel refills.
    virtual void update(const std::vector<DisplayInfo>&) {}
    // Onto the screen it overlaps most (after a display change).
    virtual void fitToBestScreen() {}
    // Out of the side-by-side match, onto the display management section
    // without animation, scrolled to the top.
    virtual void showManageSection() {}
};

struct UnifiedWallpaper;

// What the real controls window's panel and sections work with; all
// required but the setup memory (none: no setup recall to cancel).
struct ControlsWindowServices {
    CaptureCPUSettings* cpu = nullptr;
    DisplayScalingController* scaling = nullptr;
    std::shared_ptr<SidecarAddController> sidecarAdd;
    DisplaySetupMemory* setupMemory = nullptr;
    ArrangementArrows* arrows = nullptr;
    ArrangementHoverPresenter* arrangementHover = nullptr;
    RetroThumbnails* retroThumbnails = nullptr;
    UserRetroFrames* retroFrames = nullptr;
    SunsetReflections* reflections = nullptr;
    ChangelogPanel* changelog = nullptr;
    // The process's eyedropper, the one the retro pointer stands aside for;
    // none: the custom colours' eyedropper does nothing.
    ColourPicking* picker = nullptr;
    // The process's hover help, which outlives the window; none: no help bubbles.
    AppHoverHelp* hoverHelp = nullptr;
};

// The controls library's window behind the interface; its wallpaper section
// works with `wallpaper`'s objects.
std::shared_ptr<ControlsWindow> makeControlsWindow(platform::System& system, std::shared_ptr<UnifiedWallpaper> wallpaper,
                                                   ControlsWindowServices services);

// The retro pointer, the key sounds and the output volume as the delegate
// drives them; the retro subsystem fills it. Main thread only.
class RetroLiveFeatures {
public:
    virtual ~RetroLiveFeatures() = default;
    enum class Dial { volume, brightness, contrast, colour };
    struct PointerTarget {
        platform::Rect frame;
        RetroCursorStyle style;
        bool useRetroArtwork = false;
        bool framed = false;
        double curvature = 0;
        std::string key;
        RetroFilter filter = RetroFilter::off;
        std::optional<RetroFilter> frameStyle;
        std::function<bool()> isEnabled;
    };
    struct KeyClackProfile {
        std::string key;
        platform::Rect frame;
        double volume = 0;
        bool operator==(const KeyClackProfile&) const = default;
    };
    struct FrameCallbacks {
        std::function<void(const std::string& key)> powerOff;
        std::function<std::optional<double>(const std::string& key, Dial dial)> dialValue;
        std::function<void(const std::string& key, Dial dial, double value)> dialChange;
    };

    virtual void stopPointer() = 0;
    virtual void stopKeyClack() = 0;
    // On the pointer controller and its frame input, replacing earlier ones.
    virtual void installFrameCallbacks(FrameCallbacks callbacks) = 0;
    // Stores the targets: none stops the pointer; otherwise, when the pointer
    // can be replaced, its timer and monitors start once and it ticks (forced).
    virtual void setPointerTargets(std::vector<PointerTarget> targets) = 0;
    virtual const std::vector<KeyClackProfile>& keyClackProfiles() const = 0;
    virtual const std::optional<std::string>& keyClackSelected() const = 0;
    // Stores both; silent profiles stop the sounds, others start the focus
    // polling (asking for Input Monitoring once) and refresh.
    virtual void setKeyClack(std::vector<KeyClackProfile> profiles, std::optional<std::string> selected) = 0;
    // The output volume after a refresh; none when it cannot be read.
    virtual std::optional<double> outputVolume() = 0;
    // Writes the volume (0...1) to every output channel; true when every write succeeded.
    virtual bool setOutputVolume(double volume) = 0;
    // Records or clears the pointer's recovery lease; true when recorded.
    // Until it is given no lease can be recorded, so the pointer stays the system's.
    // Given once at launch; the pointer controller is made then.
    virtual void setLeaseRecorder(std::function<bool(const std::optional<RetroCursorLease>&)>) {}
};

// The retro subsystem's live features over the system: the retro pointer
// (standing aside while `eyedropper`, which outlives them, picks), the key
// sounds and the output volume.
std::shared_ptr<RetroLiveFeatures> makeRetroLiveFeatures(platform::System& system, const PixelColourPicker& eyedropper);

// Neighbours of the capture sequences in subsystems that fill them later;
// an unset member reads as idle, absent or none.
// The unified wallpaper's calls of the launch, the settings apply and the
// quit (its subsystem fills them; unset: skipped, the quit goes straight on).
struct WallpaperNeighbours {
    std::function<void()> start;
    // The hover previews over the displays follow the list (before the panels).
    std::function<void(const std::vector<DisplayInfo>&)> hoverPreviews;
    std::function<void(const std::vector<DisplayInfo>&)> applyDisplays;
    std::function<void(std::function<void()> completion)> stop;
    // The pictures from before the unified wallpaper, at the end of the quit's display restore.
    std::function<void()> restoreOriginals;
    // The folder colour follows the main display's picture once start-up capture begins.
    std::function<void()> refreshFolderTint;
};

// The per-display panels of the arrangement and the text-size match, kept in
// step with the display list by every settings apply; none: skipped.
struct DisplayPanels {
    ArrangementArrows* arrows = nullptr;
    ClarityRulers* rulers = nullptr;
    ArrangementHoverPresenter* hover = nullptr;
};

// The arrangement map's arrow panels and hover highlight windows, kept on
// every display as the settings are applied (unset: none).
struct ArrangementNeighbours {
    std::function<void(const std::vector<DisplayInfo>&)> applyDisplays;
};

struct CaptureNeighbours {
    OverlayCaptureFactory makeCapture;  // none: capture sessions cannot start
    std::function<void()> closeRecoveryFades;
    std::function<std::optional<std::uint32_t>()> portraitTargetID;
    std::function<bool()> sidecarReconnectBusy;
    std::function<bool()> sidecarAddBusy;
    std::function<int()> setupRecallPhase;
    std::function<bool()> desktopOverviewActive;  // the Dock and Mission Control monitor reports active
    std::function<platform::json::Json()> desktopOverviewDiagnostics;  // that monitor's last result
};

struct ShellServices {
    std::vector<std::string> arguments;  // the command line without the program path
    pid_t processIdentifier = 0;
    std::string bundlePath;
    std::optional<std::string> bundleIdentifier;
    std::string applicationSupport;  // the user's Application Support folder
    // Whether this is a local development build (diagnostics, waiting builds).
    bool localBuild = false;
    // The beta kit's application key: a setting of the build.
    std::string betaKitKey;

    // The process-wide services the production services make. The CPU-mode
    // settings are required; without a scaling controller (unit tests of the
    // shell alone) its steps are skipped.
    CaptureCPUSettings* cpu = nullptr;
    DisplayConflictMonitor* conflicts = nullptr;
    DisplayScalingController* scaling = nullptr;
    // The setup recall and the Sidecar add controller; none: their steps are skipped.
    DisplaySetupMemory* setupMemory = nullptr;
    SidecarAddController* sidecarAdd = nullptr;
    // The iPad portrait mode; none: it is never running.
    SidecarPortraitController* portrait = nullptr;
    // The mirror refreshes queued for the process; none: the gamma controller keeps its own.
    MirrorRefreshState* mirrorRefresh = nullptr;
    // The refresh windows flashed on a mirroring display after its table changed; none: no flash.
    MirrorRefreshFlash* mirrorRefreshFlash = nullptr;
    // The system appearance forced dark while a terminal filter shows; none: never forced.
    TerminalAppearanceOverride* terminalAppearance = nullptr;
    // The time-of-day reflections of the retro looks; required.
    SunsetReflections* reflections = nullptr;
    // The frame choices of the fullscreen Spaces; required.
    FullscreenSpaceBezels* spaceBezels = nullptr;

    // The one hover help of the process, started by the menus and the
    // controls window. Held only here, so it goes with the delegate, before
    // the application object; declared before the controls window, so it
    // ends after it. None: no help bubbles.
    std::shared_ptr<AppHoverHelp> hoverHelp;
    std::shared_ptr<RecoveryMonitor> recovery;
    std::shared_ptr<BetaKit> betaKit;            // none: the step is skipped
    std::shared_ptr<ControlsWindow> controls;    // none: the window does not open
    std::shared_ptr<RetroLiveFeatures> retro;    // none: no live retro features
    CaptureNeighbours capture;
    WallpaperNeighbours wallpaper;
    DisplayPanels panels;
    // The unified wallpaper as the change presentation asks it (follower,
    // folder tint, copy clean-up); none: those steps are skipped.
    std::shared_ptr<RestorationWallpaper> restorationWallpaper;
    // Every running application, this one included (the window server's list).
    std::function<std::vector<platform::RunningApplication>()> runningApplications;
    // Starts the installer script with the shell (or fails, saying why).
    std::function<platform::Status(const std::string& shell, const std::vector<std::string>& arguments)> startShell;
};

// The recovery monitor over `supervisor`, which outlives it.
std::shared_ptr<RecoveryMonitor> makeSupervisorRecoveryMonitor(SafetySupervisor& supervisor);

// Production services: the process's arguments and identity, the main
// bundle, the recovery supervisor, the beta kit (and its views in the brand
// header), the window server's running applications,
// and a detached /bin/sh for the installer.
ShellServices makeProductionShellServices(platform::System& system, std::vector<std::string> arguments);

}  // namespace vistrel
