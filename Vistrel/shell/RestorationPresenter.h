#pragma once
// What a person sees while displays are restored or changed: the progress
// notice with its countdown, the restoration ripple and the still cover,
// the capture hold around a change, and the readiness poll that ends a
// setup presentation once displays, windows, wallpapers and filters have
// settled. The rules live in Vistrel/restoration; this class holds their
// state. Main thread only: every callback it hands out holds it weakly (a
// callback that carries a continuation still runs it).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Vistrel/capture/SessionStatus.h"
#include "Vistrel/colour/ColourModel.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "Vistrel/restoration/RestorationStage.h"
#include "Vistrel/restoration/StartupWorkload.h"

namespace platform {
class Defaults;
class System;
}  // namespace platform

namespace vistrel {

class CaptureCPUSettings;
class OverlayController;
class ResolutionNotice;
class ResolutionTransition;
class ResolutionWindowKeeper;
class RestorationRipple;
struct SettleRecord;
struct ShellServices;

class RestorationPresenter {
public:
    // What the presentation asks of the delegate.
    struct Host {
        // The start-up hold of every capture, and setting it (with the
        // overlay controller's) for a change the program did not ask for.
        std::function<bool()> captureHeld;
        std::function<void()> holdCaptures;
        // Not shutting down, and the permission flow has completed.
        std::function<bool()> mayPresent;
        std::function<void()> refreshDisplays;
        std::function<void()> applySettings;
        std::function<void()> updateRetroLiveFeatures;
    };

    // `displays`, `settings` and `storedAdjustments` are the delegate's and
    // outlive this object, as do the other references.
    RestorationPresenter(platform::System& system, platform::Defaults& defaults, const ShellServices& services,
                         CaptureCPUSettings& cpu, OverlayController& overlays, ResolutionWindowKeeper& windows,
                         const std::vector<DisplayInfo>& displays, const BoostSettings& settings,
                         const std::map<std::string, DisplayAdjustment>& storedAdjustments, Host host);
    ~RestorationPresenter();
    RestorationPresenter(const RestorationPresenter&) = delete;
    RestorationPresenter& operator=(const RestorationPresenter&) = delete;

    // The start-up presentation, once the permissions are ready.
    void beginStartup();
    // The restoration's side of a display refresh, after the list was rebuilt.
    void presentRefreshedDisplays(bool connectionChanged);
    // The scaling controller's hook before a change: the presentation that
    // fits the change goes up, then `next` runs once the capture is held.
    void beforeChange(std::function<void()> next);
    // The scaling controller's topology hook: a change began, or settled.
    void topologyChanged(bool began);
    // The capture hold of a change that begins, then (after the capture
    // stops, at most 4 s) the window positions, then `continuation`. A gone
    // presenter or a stale generation runs `continuation` at once.
    void holdCaptureThenContinue(std::int64_t generation, std::function<void()> continuation, bool holdAll,
                                 const std::optional<std::string>& displayKey);
    // The notice, still cover and ripple end as the process ends.
    void end();
    // The start-up calibration records a run that waits for permissions.
    void recordPermissionWait(std::int64_t build);

    bool setupPresentationActive() const { return setupActive_; }
    // The launch's setup presentation has completed once.
    bool launchSetupFinished() const { return launchSetupFinished_; }
    // The topology changes seen; a continuation of an older one stands down.
    std::int64_t generation() const { return generation_; }
    // The setup recall's phase (0 without one).
    int setupRecallPhase() const;

    // What tests read of the presentation.
    struct TestApi {
        const RestorationPresenter& presenter;
        const ResolutionNotice& notice() const { return *presenter.notice_; }
        const RestorationRipple& ripple() const { return *presenter.ripple_; }
    };

private:
    // A change the program did not ask for (a reconnection, an automatic
    // change): captures stay held and the notices cover every display.
    void beginReconnectPresentation();
    void advanceCountdown(const SessionStatuses& reports);
    StartupWorkload startupWorkloadInputs() const;
    // `reports`: each display's capture session status.
    RestorationStage currentStage(const SessionStatuses& reports) const;
    bool displayAwaitsFilter(const DisplayInfo& display, const SessionStatuses& reports) const;
    // True when the display's filter needs no more waiting.
    bool displayFilterSettled(const std::string& key) const;
    bool displayFilterSettled(const std::string& key, const SessionStatuses& reports) const;
    // The adjustment the display runs with now, reduced for the CPU mode.
    DisplayAdjustment currentAdjustment(const std::string& key) const;
    bool wallpaperFollowerBusy() const;
    bool sessionAwaitsSetupRecall() const;
    void startReadinessPoll(std::int64_t generation);
    // One readiness poll of a settled event: true once displays, windows,
    // wallpapers and filters have stayed settled for 1.2 s.
    bool presentationSettled(std::int64_t generation, SettleRecord& record,
                             const std::function<bool(const std::string&)>& displaySettled);
    void followWallpaperAfterResolution(std::int64_t generation);
    // The end of a setup presentation: the notice, the folder tint, the
    // "startup.settled" event and the wallpaper housekeeping.
    void finishSetupPresentation(std::int64_t generation);

    platform::System& system_;
    platform::Defaults& defaults_;
    const ShellServices& services_;
    CaptureCPUSettings& cpu_;
    OverlayController& overlays_;
    ResolutionWindowKeeper& windows_;
    const std::vector<DisplayInfo>& displays_;
    const BoostSettings& settings_;
    const std::map<std::string, DisplayAdjustment>& storedAdjustments_;
    Host host_;
    // The still cover, the restoration ripple and the progress notice, for
    // the life of the process.
    std::unique_ptr<ResolutionTransition> transition_;
    std::unique_ptr<RestorationRipple> ripple_;
    std::unique_ptr<ResolutionNotice> notice_;
    std::int64_t generation_ = 0;
    bool setupActive_ = false;
    bool launchSetupFinished_ = false;
    // The last readiness poll revealed without every filter back.
    bool filtersGaveUp_ = false;
    std::shared_ptr<RestorationPresenter*> self_;
};

}  // namespace vistrel
