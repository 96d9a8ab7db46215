#pragma once
// One display's capture session: a capture stream of the display, the renderer
// that grades each frame, and the click-through overlay window above
// everything on the display in which the graded picture is shown. It proves
// that the picture is this display's own live desktop (source marker, content
// probes), reveals the overlay only after a fresh frame, and withdraws it
// through one failure path (fail) that logs, may hand the last picture to the
// recovery fade, stops the session and calls onFailure.
//
// Main thread only. The renderer's queues, the probe queue and the stream
// reach the session only through blocks that hop to the main run loop, hold
// it weakly and check isStopped and the visibility generation first. A stopped
// session is never restarted: the owner makes a new one.
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Vistrel/capture/CaptureContentCheck.h"
#include "Vistrel/capture/CaptureSession.h"
#include "Vistrel/capture/FilterTransition.h"
#include "Vistrel/colour/ColourModel.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "platform/capture/ScreenCapture.h"
#include "platform/core/Notifications.h"
#include "platform/core/Result.h"
#include "platform/core/Uuid.h"

namespace platform {
class DispatchQueue;
class System;
class Timer;
}  // namespace platform
namespace platform::gpu {
class Device;
}
namespace platform::imaging {
class Context;
}

namespace vistrel {

class ArcadeFullscreenGrids;
class CaptureCPUSettings;
class CaptureHealthRegistry;
class CaptureRecoveryFade;
class CaptureRouteWatch;
class CaptureSourceMarkerWindow;
class CaptureSourceProof;
class ClickThroughCaptureWindow;
class MetalOverlayView;
class MissionControlMonitor;
class SaturationFrameRenderer;
class UserRetroFrames;

// Freshness after user input: a new captured frame is expected after an input
// on the display.
struct CaptureLiveness {
    platform::HostTime lastInteraction = kHostDistantPast;
    std::optional<platform::HostTime> awaitingChange;
};

class CaptureOverlayController final : public CaptureSession,
                                       public platform::capture::StreamDelegate,
                                       public std::enable_shared_from_this<CaptureOverlayController> {
public:
    // What a session reaches besides the System's services. The settings,
    // the fade and the monitor are required; without a health registry no
    // session can be made (recoveryUnavailable).
    struct Dependencies {
        CaptureHealthRegistry* healthRegistry = nullptr;
        CaptureCPUSettings* cpuSettings = nullptr;
        CaptureRecoveryFade* recoveryFade = nullptr;
        MissionControlMonitor* missionControl = nullptr;
        // The process's pixel-grid memory (none: each renderer keeps its own)
        // and user frames (none: a user's frame is never shown).
        ArcadeFullscreenGrids* arcadeGrids = nullptr;
        UserRetroFrames* userFrames = nullptr;
        std::shared_ptr<platform::gpu::Device> device;  // none: the system default
        // The scaling controller's drag preview (width, height in points), if one runs.
        std::function<std::optional<platform::Size>()> dragPreview;
        // The fullscreen Space the display with a key shows, if any.
        std::function<std::optional<std::string>(const std::string& displayKey)> currentSpace;
    };

    // Creation: the window, the renderer and the queues, nothing shown. Fails
    // with recoveryUnavailable, noMetalDevice or the renderer's error.
    static platform::Result<std::shared_ptr<CaptureOverlayController>> make(platform::System& system, const DisplayInfo& display,
                                                                            const DisplayAdjustment& adjustment, bool showsOverlay,
                                                                            Dependencies dependencies);
    // The filter sessions' factory of production captures.
    static OverlayCaptureFactory factory(platform::System& system, Dependencies dependencies);
    ~CaptureOverlayController() override;
    CaptureOverlayController(const CaptureOverlayController&) = delete;
    CaptureOverlayController& operator=(const CaptureOverlayController&) = delete;

    // CaptureSession; its onFailure, onBypassAmount and onOverviewAmount are
    // set by the owner before start().
    bool showsFilteredPicture() const override;
    bool verifiedPresentation() const override;
    void start() override;
    void stop() override;
    void update(const DisplayAdjustment& adjustment) override;
    void setResolutionPreview(double scale, bool ended) override;
    void setBypassed(bool bypassed) override;
    CaptureStatus status() const override;
    platform::json::Json sessionReport() const override;
    platform::json::Json performanceSummary() const override;

    // The stream's end (any thread): an unexpected end of the current stream
    // becomes the session's failure, on the main thread.
    void streamDidStopWithError(platform::capture::Stream& stream, const platform::Error& error) override;

    // The failure path: logs, hands a shown picture to the recovery fade,
    // stops the session and calls onFailure. Nothing once stopped.
    void fail(const platform::Error& error);
    // The 0.25 s watchdog tick (the timer start() schedules).
    void watchdogTick();
    // The Dock and Mission Control pause of the filter.
    void setOverviewActive(bool active);

    // The stream configuration for a visible or hidden overlay.
    platform::capture::StreamConfiguration makeStreamConfiguration(bool visible) const;
    // The presentation rate: the display's refresh (60 when unknown), at most
    // 60 in the medium CPU mode.
    double captureFrameRate() const;

    const DisplayInfo& display() const { return display_; }
    const std::string& failureMessage() const { return failureMessage_; }
    bool routingFailure() const { return routingFailure_; }
    bool isStopped() const { return isStopped_; }
    const std::shared_ptr<SaturationFrameRenderer>& renderer() const { return renderer_; }
    const std::shared_ptr<ClickThroughCaptureWindow>& overlayWindow() const { return overlayWindow_; }

    // The display's refresh rate in Hz, 0 when unknown.
    static double displayRefreshRate(platform::System& system, std::uint32_t displayID);

    class TestApi;

private:
    friend class TestApi;
    // A running show or hide fade, with the generation it was started for.
    struct Transition {
        FilterTransition fade;
        int generation = 0;
        double startOpacity = 1;
    };
    CaptureOverlayController(platform::System& system, const DisplayInfo& display, const DisplayAdjustment& adjustment, bool showsOverlay,
                             Dependencies dependencies);
    platform::Status create();
    // Host time: the watchdog, proof deadlines, health and probes.
    platform::HostTime now() const;
    CaptureCPUSettings& cpuSettings() const;
    CaptureHealthRegistry* healthRegistry() const;
    CaptureRecoveryFade& recoveryFade() const;
    MissionControlMonitor& missionControl() const;
    void logLine(const std::string& line) const;
    std::shared_ptr<platform::Timer> mainTimer(platform::Seconds interval, std::function<void(CaptureOverlayController&)> tick);
    void onMain(std::function<void(CaptureOverlayController&)> block) const;

    // Start.
    void updateOverviewSubscription();
    void startCapture();
    void continueWithContent(platform::Result<platform::capture::ShareableContent> content);
    platform::Status verifyGeometry(std::uint32_t source, const platform::capture::ContentFilter& filter, platform::Size& backing);
    void streamStarted(const std::shared_ptr<platform::capture::Stream>& stream, std::uint32_t source, std::size_t excluded,
                       platform::Status status);
    void armSourceProof();
    void watchRoute();
    void installMarkerSeen(const std::shared_ptr<CaptureSourceProof>& proof, bool rebound);
    void sourceMarkerSeen(const std::shared_ptr<CaptureSourceProof>& proof, bool rebound);
    std::vector<platform::capture::ShareableWindow> ownClickThroughWindows(const platform::capture::ShareableContent& content) const;

    // Presentation.
    bool placementMatches() const;
    void applyPresentationVisibility();
    void startTransition(bool visible);
    void transitionTick();
    void revealFirstFrame(int generation);
    void windowPlacementChanged();
    void setContentOpacity(double opacity);
    double contentOpacity() const;
    void orderWindowOut();
    bool coveredByOwnWindow() const;
    bool steadyPresentation(bool covered) const;
    void updateCaptureCadence();
    void cadenceStep();
    void beginLocalRebind();
    void rebindSourceLocally();
    void rebindWithContent(platform::Result<platform::capture::ShareableContent> content);
    void rebindFailed(const std::optional<platform::Error>& error);

    // Content probes.
    void startContentProbe(platform::HostTime now);
    void contentProbeTimedOut(int token);
    struct ProbeRequest;
    void takeProbeScreenshots(std::shared_ptr<ProbeRequest> probe);
    void independentScreenshotFinished(std::shared_ptr<ProbeRequest> probe, std::optional<platform::capture::SampleBuffer> reference,
                                       std::optional<platform::capture::SampleBuffer> output);
    void applyContentProbeResult(const std::shared_ptr<ProbeRequest>& probe);
    void resetContentChecks();

    platform::System& system_;
    Dependencies dependencies_;

    // Failure and reporting.
    std::string failureMessage_;
    bool routingFailure_ = false;

    // Bypass, overview, pointer and preview.
    bool bypassed_ = false;
    bool overviewActive_ = false;
    bool tracksOverview_ = false;
    double overviewAmount_ = 0;
    std::optional<platform::Uuid> overviewSubscription_;
    std::vector<std::uint64_t> pointerMonitors_;
    bool pointerInside_ = false;
    bool scalingPreview_ = false;
    bool tracksBypass_ = false;

    // Presentation.
    FilterBlend blend_{0, 0};
    std::shared_ptr<platform::Timer> transitionTimer_;
    std::optional<Transition> transition_;
    bool captureRequestedVisible_ = true;
    DisplayAdjustment currentAdjustment_;
    DisplayInfo display_;
    platform::Size pixelSize_;
    double nativeRefreshRate_ = 0;
    bool presentationVisible_ = true;
    bool hasShownFrame_ = false;
    bool waitingForReveal_ = true;
    int visibilityGeneration_ = 0;
    int revealedGeneration_ = -1;
    std::vector<platform::ObserverToken> placementObservers_;
    std::shared_ptr<platform::Timer> captureWatchdog_;
    bool cursorLayerExcluded_ = false;
    bool windowRemoved_ = false;

    // Capture routing and content checks.
    std::optional<platform::capture::ContentFilter> captureFilter_;
    std::optional<platform::capture::ContentFilter> outputCaptureFilter_;
    PresentationContentCheck outputContentCheck_;
    double lastOutputDifference_ = 0;
    CaptureContentCheck contentCheck_;
    bool probingContent_ = false;
    platform::HostTime nextContentProbe_{};
    ContentProbeCadence contentProbeCadence_;
    double lastContentDifference_ = 0;
    // Content that agreed this recently counts as verified.
    static constexpr platform::Seconds kRecentAgreement{45};
    platform::HostTime lastContentAgreement_ = kHostDistantPast;
    int contentProbeCount_ = 0;
    int contentProbeToken_ = 0;
    std::shared_ptr<platform::DispatchQueue> probeQueue_;
    std::shared_ptr<platform::imaging::Context> probeContext_;
    CaptureLiveness captureLiveness_;
    bool updatingCadence_ = false;
    bool appliedVisible_ = true;

    // Window, renderer, stream and source proof.
    std::shared_ptr<ClickThroughCaptureWindow> overlayWindow_;
    std::shared_ptr<MetalOverlayView> contentView_;
    bool showsOverlay_ = true;
    std::shared_ptr<SaturationFrameRenderer> renderer_;
    std::shared_ptr<platform::capture::Stream> stream_;
    std::shared_ptr<CaptureSourceProof> sourceProof_;
    std::shared_ptr<CaptureRouteWatch> routeWatch_;  // the current stream's
    std::unique_ptr<CaptureSourceMarkerWindow> sourceMarker_;
    platform::HostTime sourceProofDeadline_ = kHostDistantFuture;
    bool attemptedSourceRebind_ = false;
    bool sourceRebinding_ = false;
    bool isStopped_ = false;
    std::uint32_t actualCaptureID_ = 0;
    bool presentationTransferred_ = false;
    platform::HostTime lastProbeInteraction_ = kHostDistantPast;
    platform::HostTime probeWarmupUntil_{};
    platform::ObserverToken overviewPauseObserver_;
    bool overviewPauseObserved_ = false;
};

}  // namespace vistrel
