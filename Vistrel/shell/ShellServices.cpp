/*
 * Builds the set of services the application delegate runs on, and adapts the recovery supervisor
 * and the beta kit to the interfaces the delegate knows. makeProductionShellServices works in
 * order of dependency: CPU settings, scaling and setup memory come first, then recovery and
 * capture, then the wallpaper, the controls window and the retro features. Most objects go through
 * keptForTheProcess, which is why ShellServices and the callbacks can hold plain pointers to them.
 * Several are shared on purpose, among them the supervisor, the user frames and the eyedropper, so
 * their users see the same state. The System is held by address and must outlive the result.
 */
#include "Vistrel/shell/ShellServices.h"

#include <unistd.h>

#include "Vistrel/displays/ArrangementArrows.h"
#include "Vistrel/displays/ArrangementHoverPresenter.h"
#include "Vistrel/displays/ClarityRulers.h"
#include "Vistrel/displays/DisplaySetupMemory.h"
#include "Vistrel/shell/ShellWallpaper.h"
#include "Vistrel/ui/AppHoverHelp.h"
#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "Vistrel/ui/TerminalAppearanceOverride.h"
#include "Vistrel/wallpaper/UnifiedRestorationWallpaper.h"
#include "Vistrel/displays/SidecarAddController.h"
#include "Vistrel/displays/SidecarPortraitController.h"
#include "CorvaneBetaKit/core/BetaMarks.h"
#include "CorvaneBetaKit/core/BetaStyles.h"
#include "CorvaneBetaKit/core/CorvaneBeta.h"
#include "CorvaneBetaKit/core/FeedbackWindowController.h"
#include "CorvaneBetaKit/updates/UpdateModel.h"
#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/controls/ChangelogPanel.h"
#include "Vistrel/controls/MirrorRefreshFlash.h"
#include "Vistrel/controls/PixelColourPicker.h"
#include "Vistrel/capture/CaptureOverlayController.h"
#include "Vistrel/capture/CaptureRecoveryFade.h"
#include "Vistrel/capture/MissionControlMonitor.h"
#include "Vistrel/colour/SunsetReflections.h"
#include "Vistrel/retro/ArcadeGridTracker.h"
#include "Vistrel/retro/FullscreenSpaceBezels.h"
#include "Vistrel/retro/RetroThumbnails.h"
#include "Vistrel/retro/UserRetroFrames.h"
#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/foundation/DisplayConflictMonitor.h"
#include "Vistrel/scaling/BundleScaling.h"
#include "Vistrel/ui/BetaKitViews.h"
#include "Vistrel/recovery/SafetySupervisor.h"
#include "platform/core/Bundle.h"
#include "platform/core/LaunchedProcess.h"
#include "platform/core/System.h"
#include "platform/ui/Menu.h"

namespace vistrel {

namespace {

// The supervisor seen through the delegate's recovery-monitor interface,
// and the gamma controller's: transfer tables become the guard's records.
class SupervisorRecoveryMonitor final : public RecoveryMonitor {
public:
    explicit SupervisorRecoveryMonitor(SafetySupervisor& supervisor) : supervisor_(supervisor) {}
    void start(std::function<void(const std::string&)> onFailure, std::function<void(bool)> onReady) override {
        supervisor_.start(std::move(onFailure), std::move(onReady));
    }
    bool ready() const override { return supervisor_.ready(); }
    bool armed() const override { return supervisor_.armed(); }
    bool recordCursor(const std::optional<RetroCursorLease>& lease) override { return supervisor_.recordCursor(lease); }
    void stop() override { supervisor_.stop(); }
    bool recordGamma(const GammaRecoveryRecord& record) override {
        // The guard's record is filled by position: id, key, then the red, green and blue tables.
        // Swapping two tables would still compile and would record the wrong colours. The result
        // is the supervisor's own answer.
        return supervisor_.recordGamma(SafetyGamma{record.id, record.key, record.red, record.green, record.blue});
    }
    void forgetGamma(const std::string& key) override { supervisor_.forgetGamma(key); }

private:
    SafetySupervisor& supervisor_;
};

// The shell's configuration handed to the kit's start; the kit's own
// defaults (maker, endpoint, feedback address) stay.
class CorvaneBetaKit final : public BetaKit {
public:
    void start(const Configuration& c) override {
        corvane::BetaConfiguration configuration(c.appID, c.appName, c.appKey, c.settingsNames, c.extraSettings);
        // Set apart from the constructor call, which does not take it. The shell's configuration
        // leaves it false unless the delegate asks for update checks.
        configuration.checksForUpdates = c.checksForUpdates;
        corvane::installUpdateChecks();
        corvane::CorvaneBeta::start(configuration);
    }
    void event(corvane::StaticText name, const std::vector<corvane::BetaPair>& pairs) override {
        corvane::BetaLog::event(name, pairs);
    }
    std::unique_ptr<platform::ui::MenuItem> makeFeedbackMenuItem() override { return corvane::CorvaneBeta::makeMenuItem(); }
    void addMainMenuItems() override {
        corvane::CorvaneBeta::addToHelpMenu();
        corvane::CorvaneBeta::addUpdateItemToAppMenu();
    }
};

// The kit's feedback button and studio mark, hosted by the brand header.
class CorvaneBrandHeaderViews final : public BetaKitViews {
public:
    std::unique_ptr<QWidget> makeFeedbackButton(bool iconOnly) override {
        return std::make_unique<corvane::BetaFeedbackButton>(iconOnly);
    }
    std::unique_ptr<QWidget> makeStudioMark(bool dark) override {
        auto mark = std::make_unique<corvane::CorvaneWorkshopMark>();
        // The mark is set to light or dark while its concrete type is still known; the caller gets
        // only a QWidget.
        corvane::setDrawsDark(mark.get(), dark);
        return mark;
    }
};

// What the production services make once and never destroy: windows,
// timers and helper callbacks that must not outlive the application object
// at exit.
template <class T>
std::shared_ptr<T> keptForTheProcess(std::shared_ptr<T> object) {
    // The list is allocated and never deleted, so no static destructor releases its objects at
    // exit; a plain static vector would destroy them then. There is one list for each type T. The
    // reference held here is what keeps a plain pointer from get() valid after the caller drops
    // its own.
    static auto* kept = new std::vector<std::shared_ptr<T>>;
    kept->push_back(object);
    return object;
}

}  // namespace

std::shared_ptr<BetaKit> makeCorvaneBetaKit() { return std::make_shared<CorvaneBetaKit>(); }

std::shared_ptr<RecoveryMonitor> makeSupervisorRecoveryMonitor(SafetySupervisor& supervisor) {
    return std::make_shared<SupervisorRecoveryMonitor>(supervisor);
}

// Meant to be called once in a process: each call makes a whole new set of objects, and the
// earlier set stays in the kept lists. The order of the steps matters, since later objects take
// pointers to earlier ones.
ShellServices makeProductionShellServices(platform::System& system, std::vector<std::string> arguments) {
    ShellServices services;
    services.arguments = std::move(arguments);
    services.processIdentifier = ::getpid();
    const platform::Bundle& bundle = platform::Bundle::main();
    services.bundlePath = bundle.path();
    services.bundleIdentifier = bundle.identifier();
    services.applicationSupport = system.paths().applicationSupport();
    // Derived from the identifier, so it has to follow the line that reads it from the bundle.
    services.localBuild = isLocalBuildIdentifier(services.bundleIdentifier);
#ifdef VISTREL_BETA_KIT_KEY
    // A build without this setting leaves the key at its default.
    services.betaKitKey = VISTREL_BETA_KIT_KEY;
#endif
    // The process's single objects are made here once and kept for the process.
    services.cpu = keptForTheProcess(std::make_shared<CaptureCPUSettings>(appDefaults(), system.notificationCenter())).get();
    // The scaling engine over the bundle's worker and the setup memory over
    // its controller, made once and kept for the process.
    std::shared_ptr<BundleScaling> engine = keptForTheProcess(makeBundleScaling(system, appDefaults(), *services.cpu));
    // The controller and the conflict monitor below belong to the engine. Their plain pointers
    // hold only because the engine itself is kept.
    services.scaling = engine->controller.get();
    // The monitor the scaling sessions tell of outside mirroring changes.
    services.conflicts = engine->conflicts.get();
    // Recall works through the scaling controller, so the engine must exist by now.
    services.setupMemory = keptForTheProcess(DisplaySetupMemory::create(appDefaults(), system,
                                                                        makeControllerRecallScaling(*services.scaling, system),
                                                                        windowServerDisplayFacts(system)))
                               .get();
    services.sidecarAdd = keptForTheProcess(SidecarAddController::create(system, appDefaults())).get();
    std::shared_ptr<SidecarPortraitController> portrait = keptForTheProcess(SidecarPortraitController::create(system));
    // Local copies for the lambdas to capture. A reference to services would dangle, because it is
    // a local of this function while the callbacks run later.
    CaptureCPUSettings* cpu = services.cpu;
    DisplayScalingController* scaling = services.scaling;
    // The three hooks ask at each call, so the portrait mode follows a changed CPU mode or display
    // selection without being told.
    portrait->cpuMode = [cpu] { return cpu->mode(); };
    portrait->selectedKey = [scaling] { return scaling->selectedKey(); };
    portrait->canAdjustSelected = [scaling] { return scaling->canAdjustSelected(); };
    services.portrait = portrait.get();
    // One supervisor serves two sides: the delegate through the recovery interface, and the
    // capture sessions as their health registry. The adapter holds it by reference, which is sound
    // because it is kept.
    std::shared_ptr<SafetySupervisor> supervisor = keptForTheProcess(
        std::make_shared<SafetySupervisor>(system, SafetySupervisor::Options{bundle.path(), bundle.identifier(), {}}));
    services.recovery = makeSupervisorRecoveryMonitor(*supervisor);
    services.mirrorRefresh = keptForTheProcess(std::make_shared<MirrorRefreshState>()).get();
    services.mirrorRefreshFlash = keptForTheProcess(std::make_shared<MirrorRefreshFlash>(system)).get();
    services.terminalAppearance =
        keptForTheProcess(std::shared_ptr<TerminalAppearanceOverride>(systemTerminalAppearanceOverride())).get();
    services.reflections = keptForTheProcess(std::make_shared<SunsetReflections>()).get();
    // The pixel-grid memory the Space bezels feed and every capture's tracker reads.
    ArcadeFullscreenGrids* grids = keptForTheProcess(std::make_shared<ArcadeFullscreenGrids>()).get();
    // The bezels take the same grids object that the capture dependencies get below. With two
    // separate ones, what the bezels store would never reach the captures.
    FullscreenSpaceBezels* bezels =
        keptForTheProcess(std::make_shared<FullscreenSpaceBezels>(&system, &appDefaults(), std::function<bool()>{}, grids)).get();
    services.spaceBezels = bezels;
    // Shared by the captures and the controls window, so both work from one set of user frames.
    UserRetroFrames* userFrames = keptForTheProcess(std::make_shared<UserRetroFrames>(system)).get();
    // Real capture sessions; the supervisor started by the launch is their
    // health registry. The resolution preview follows the scaling
    // controller's drag, the retro frame the display's fullscreen Space.
    CaptureRecoveryFade* fade = keptForTheProcess(std::make_shared<CaptureRecoveryFade>(system)).get();
    MissionControlMonitor* missionControl = keptForTheProcess(std::make_shared<MissionControlMonitor>(system)).get();
    CaptureOverlayController::Dependencies captureDependencies;
    captureDependencies.healthRegistry = supervisor.get();
    captureDependencies.cpuSettings = cpu;
    captureDependencies.recoveryFade = fade;
    captureDependencies.missionControl = missionControl;
    captureDependencies.arcadeGrids = grids;
    captureDependencies.userFrames = userFrames;
    // Only the second and third elements of the preview are used, as width and height: 1920 and
    // 1080 there give a Size of 1920.0 by 1080.0. Without a preview the result is none.
    captureDependencies.dragPreview = [scaling]() -> std::optional<platform::Size> {
        const auto preview = scaling->dragPreview();
        if (!preview) return std::nullopt;
        return platform::Size{double(std::get<1>(*preview)), double(std::get<2>(*preview))};
    };
    captureDependencies.currentSpace = [bezels](const std::string& displayKey) { return bezels->currentSpace(displayKey); };
    // The dependencies are moved into the factory, so each must be set above this line; a later
    // change would not reach the captures.
    services.capture.makeCapture = CaptureOverlayController::factory(system, std::move(captureDependencies));
    services.capture.closeRecoveryFades = [fade] { fade->closeAll(); };
    services.capture.desktopOverviewActive = [missionControl] {
        // A result without an "active" entry counts as not active.
        return missionControl->diagnostics().value("active", false);
    };
    services.capture.desktopOverviewDiagnostics = [missionControl] { return missionControl->diagnostics(); };
    services.betaKit = makeCorvaneBetaKit();
    installBetaKitViews(std::make_shared<CorvaneBrandHeaderViews>());
    // One wallpaper object stands behind the controls window's section, the delegate's wallpaper
    // calls and the restoration steps below. It takes the scaling controller and the setup memory,
    // so it is made after both.
    std::shared_ptr<UnifiedWallpaper> wallpaper =
        keptForTheProcess(makeUnifiedWallpaper(system, appDefaults(), services.scaling, services.setupMemory));
    ArrangementArrows* arrows = keptForTheProcess(std::make_shared<ArrangementArrows>(system)).get();
    // Filled by position in the order DisplayPanels declares: arrows, rulers, hover. The hover
    // presenter takes the arrows, which is why they are made on the line before.
    services.panels = {arrows, keptForTheProcess(std::make_shared<ClarityRulers>()).get(),
                       keptForTheProcess(std::make_shared<ArrangementHoverPresenter>(system, arrows)).get()};
    ControlsWindowServices controls;
    controls.cpu = services.cpu;
    controls.scaling = services.scaling;
    // The window takes shared ownership here, unlike its other services. shared_from_this needs an
    // object already owned by a shared_ptr, which the kept one is.
    controls.sidecarAdd = services.sidecarAdd->shared_from_this();
    controls.setupMemory = services.setupMemory;
    controls.arrows = services.panels.arrows;
    controls.arrangementHover = services.panels.hover;
    controls.retroThumbnails = keptForTheProcess(std::make_shared<RetroThumbnails>(system)).get();
    controls.retroFrames = userFrames;
    controls.reflections = services.reflections;
    controls.changelog = keptForTheProcess(std::make_shared<ChangelogPanel>(system)).get();
    // The one eyedropper: the custom colours pick with it and the retro pointer stands aside while it runs.
    PixelColourPicker* eyedropper = keptForTheProcess(std::make_shared<PixelColourPicker>(system, *cpu)).get();
    // The same object goes to makeRetroLiveFeatures below, which watches its active flag. A second
    // eyedropper here would pick without the retro pointer noticing.
    controls.picker = eyedropper;
    // Not kept for the process: it holds the application's menu tracking and
    // an event monitor, so it ends with the delegate that owns these services.
    services.hoverHelp = std::make_shared<AppHoverHelp>();
    controls.hoverHelp = services.hoverHelp.get();
    // The services are moved into the window, so each field has to be set before this call.
    services.controls = makeControlsWindow(system, wallpaper, std::move(controls));
    services.retro = makeRetroLiveFeatures(system, *eyedropper);
    services.wallpaper = unifiedWallpaperNeighbours(wallpaper, services.setupMemory);
    services.restorationWallpaper = makeUnifiedRestorationWallpaper(wallpaper->follower, wallpaper->folderTint, wallpaper->cleanup);
    // The address is captured by value; capturing the parameter itself by reference would read
    // less clearly, and the System must outlive the callback either way.
    platform::System* sys = &system;
    services.runningApplications = [sys] {
        // Looked up at each call. If the System offers no such service the list is empty, which a
        // caller cannot tell from no applications running.
        auto* running = sys->find<platform::RunningApplications>();
        return running ? running->runningApplications() : std::vector<platform::RunningApplication>{};
    };
    // The arguments stay a list of separate strings and are not joined into one command line, so
    // spaces inside one do not split it here. A failed launch comes back to the caller in the
    // returned status.
    services.startShell = [](const std::string& shell, const std::vector<std::string>& args) {
        platform::LaunchOptions options;
        options.executable = shell;
        options.arguments = args;
        options.newSession = true;  // the script outlives this process
        return platform::launchDetached(std::move(options));
    };
    return services;
}

}  // namespace vistrel
