#pragma once
// The renderer of one display's captured picture: samples arrive on its
// capture queue, the newest waits in a one-frame mailbox, the render queue
// grades it (the native pass when only colour is graded and fully faded in,
// otherwise the imaging grade and the retro chain) and presents it in the
// overlay's layer, with at most two frames on the GPU. The owner (the
// display's capture controller) makes it and calls the control operations on
// the main thread; none of them waits for the render queue. GPU completion
// and presentation handlers run on the platform's threads and reach the
// renderer only through a weak reference, by queueing work on the render queue.
//
// Locks: mailboxLock (mailbox, probe data, frame changes, drain and pointer
// flags, acceptFrames, backend name), saturationLock (colour settings, blend,
// draw-scheduled flags) and the owner's lock (what the owner sets while it
// starts or rebinds a capture). The health record's lock may be taken inside
// mailboxLock; no other lock is held while another is taken, while drawing or
// while waiting.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Vistrel/capture/CapturePerformance.h"
#include "Vistrel/capture/CapturedSample.h"
#include "Vistrel/capture/DrawableSource.h"
#include "Vistrel/capture/FilterTransition.h"
#include "Vistrel/capture/PhosphorPersistence.h"
#include "Vistrel/capture/PictureChanges.h"
#include "Vistrel/capture/RenderHealth.h"
#include "Vistrel/colour/ColourGrade.h"
#include "Vistrel/colour/ColourModel.h"
#include "Vistrel/colour/NativeColourPass.h"
#include "Vistrel/retro/ArcadeGridTracker.h"
#include "platform/core/Result.h"
#include "platform/display/DisplayTypes.h"
#include "platform/imaging/Image.h"

namespace platform {
class Clock;
class DispatchQueue;
class DispatchSemaphore;
class System;
class Timer;
}  // namespace platform
namespace platform::gpu {
class CommandQueue;
class Device;
class TextureCache;
}  // namespace platform::gpu
namespace platform::imaging {
class ColourControls;
class Context;
}  // namespace platform::imaging

namespace vistrel {

class CaptureCPUSettings;
class CaptureRouteWatch;
class CaptureSourceProof;

// After a hidden overlay comes back, no frame received or displayed before
// readyAt is shown.
struct OverlayResumeGate {
    platform::HostTime returnedAt{};
    platform::HostTime readyAt{};
};

// Counters of the unchanged-frame check.
struct FrameChanges {
    std::int64_t complete = 0;
    std::int64_t compared = 0;
    std::int64_t skipped = 0;
    platform::Seconds compareTime{};
};

inline constexpr const char* kCoreImageBackend = "core-image";
inline constexpr const char* kNativeMetalBackend = "native-metal-full-backing";

class SaturationFrameRenderer : public platform::capture::StreamOutput,
                                public std::enable_shared_from_this<SaturationFrameRenderer> {
public:
    struct Configuration {
        std::shared_ptr<platform::gpu::Device> device;
        std::weak_ptr<DrawableSource> metalLayer;
        DisplayAdjustment adjustment;
        bool renderingEnabled = true;
        platform::Size nativeSize;
        std::optional<platform::Size> rasterSize;
        platform::Size expectedPixelSize;  // the drawable size the owner gave the layer
        double refreshRate = 60;
        platform::Size logicalSize;        // points
        CaptureCPUSettings* cpuSettings = nullptr;  // required
        ArcadeFullscreenGrids* arcadeGrids = nullptr;  // the process's; none: the tracker keeps its own
    };

    // Main thread. Fails with CaptureOverlayError cannotCreateCommandQueue when
    // the device gives no command queue. The System outlives the renderer; a
    // frame it submitted may still complete or be presented after both are
    // gone (at exit): its handlers then touch only what they share.
    static platform::Result<std::shared_ptr<SaturationFrameRenderer>> make(platform::System& system, Configuration configuration);
    ~SaturationFrameRenderer() override;
    SaturationFrameRenderer(const SaturationFrameRenderer&) = delete;
    SaturationFrameRenderer& operator=(const SaturationFrameRenderer&) = delete;

    // Control operations, main thread; each queues at most one redraw of its kind.
    void setAdjustment(const DisplayAdjustment& adjustment);
    void setFilterBlend(double colour, double curvature, bool transitioning);
    void setPresentationVisible(bool visible, std::optional<int> generation, std::optional<OverlayResumeGate> resumeGate);
    void requestPointerRedraw();
    void stop();

    // The stream output, on captureQueue(): only screen samples are taken.
    void didOutputSampleBuffer(platform::capture::Stream& stream, const platform::capture::SampleBuffer& sample,
                               platform::capture::OutputType type) override;
    // Capture queue.
    void enqueueSample(SampleRef sample);

    // Set by the owner on the main thread while it starts or rebinds a capture.
    void setOnFirstPresentation(std::function<void()> callback);  // called on the presented handler's thread
    void setOnFirstFrame(std::function<void(int generation)> callback);  // render queue
    void setOnInvalidGeometry(std::function<void()> callback);  // render queue, once
    void setOnPortraitContent(std::function<void(bool portrait)> callback);  // main queue
    void setArcadeDisplayKey(std::optional<std::string> key);
    void setSourceProof(std::shared_ptr<CaptureSourceProof> proof);
    // The current stream's route: samples it does not admit are dropped on arrival.
    void setRouteWatch(std::shared_ptr<CaptureRouteWatch> watch);
    void setNativeSize(platform::Size size);
    void setExpectedPixelSize(platform::Size size);
    // Queues a reset of the afterglow history on the render queue.
    void resetPhosphor();
    // For measuring tools: told, on the presented handler's thread, the display
    // time and presented time of every fresh frame that reached the screen.
    using PresentationProbe = std::function<void(platform::HostTime displayed, platform::HostTime presented)>;
    void setPresentationProbe(PresentationProbe probe);

    // Read by the owner.
    const std::shared_ptr<RenderHealth>& health() const { return health_; }
    const std::shared_ptr<CapturePerformance>& performance() const { return performance_; }
    ArcadeGridTracker& arcadeGrid() { return arcadeGrid_; }
    const std::shared_ptr<platform::gpu::TextureCache>& captureTextureCache() const { return captureTextureCache_; }
    const std::shared_ptr<platform::DispatchQueue>& captureQueue() const { return captureQueue_; }
    bool renderingEnabled() const { return renderingEnabled_; }
    // The probe data, copied under mailboxLock.
    struct ProbeData {
        std::string reportedColourBackend;
        FrameChanges frameChanges;
        SampleRef contentProbeSample;
        std::optional<platform::imaging::Image> contentProbeOutput;
        std::function<platform::imaging::Image()> contentProbeOracle;
    };
    ProbeData probeData() const;

    // The portrait-content probe of a captured image.
    enum class PortraitProbe { notPortrait, portrait, undetermined };
    static PortraitProbe portraitContentProbe(const platform::gpu::PixelBuffer& image);
    // The grade as applied with the retro filter off: temperature and tint
    // reach the display through its transfer table.
    static DisplayAdjustment effectiveAdjustment(const DisplayAdjustment& adjustment);

    class TestApi;

private:
    friend class TestApi;
    struct FrameRequest {
        SampleRef sample;
        bool cached = false;
        bool idleConfirmed = false;
        std::optional<platform::HostTime> confirmedSourceAt;
        platform::HostTime receivedAt{};
    };
    struct Snapshot {
        DisplayAdjustment adjustment;
        double colourBlend = 1;
        ColourGrade::Prepared grade;
        std::optional<NativeColourPass::Prepared> nativeState;
        bool transitioning = false;
    };
    struct OwnerFields {
        platform::Size nativeSize;
        platform::Size expectedPixelSize;
        std::shared_ptr<CaptureSourceProof> sourceProof;
        std::shared_ptr<CaptureRouteWatch> routeWatch;
        std::shared_ptr<const std::function<void()>> onFirstPresentation;
        std::shared_ptr<const std::function<void(int)>> onFirstFrame;
        std::shared_ptr<const std::function<void()>> onInvalidGeometry;
        std::shared_ptr<const std::function<void(bool)>> onPortraitContent;
        std::optional<std::string> arcadeDisplayKey;
    };
    struct HandlerContext;

    SaturationFrameRenderer(platform::System& system, Configuration& configuration);
    OwnerFields owner() const;
    platform::Uptime uptime() const;
    platform::HostTime hostNow() const;
    bool motionRequested() const;
    // Queues `step` on the render queue for as long as the renderer lives.
    void onRenderQueue(void (SaturationFrameRenderer::*step)());

    // Render queue.
    void drainMailbox();
    bool proofAllows(const SampleRef& sample);
    void confirmIdleFrame(platform::HostTime receivedAt, std::optional<platform::HostTime> displayTime);
    void renderFrame(const FrameRequest& request);
    bool passesResumeGate(const platform::capture::SampleBuffer& sample, bool idleConfirmed,
                          std::optional<platform::HostTime> confirmedSourceAt, platform::HostTime receivedAt) const;
    bool matchesExpectedGeometry(const platform::capture::SampleBuffer& sample) const;
    bool stalledPresentationVerificationDue();
    void redrawAfterSettingsChange();
    void redrawAfterBlendChange();
    void applyPresentationVisible(bool visible, std::optional<int> generation, std::optional<OverlayResumeGate> gate);
    void stopOnRenderQueue();
    void publishFirstFrame(int generation);
    void flushDeferredFrame();
    void updateAnimationTimer();
    void animationTick();
    void performPointerRedraw();
    static void framePresented(const std::shared_ptr<HandlerContext>& context, platform::HostTime presentedTime);
    static void frameCompleted(const std::shared_ptr<HandlerContext>& context, platform::gpu::CommandBuffer& buffer);
    void reportGPUFailure(const std::optional<platform::Error>& error);

    platform::System& system_;
    std::shared_ptr<const platform::Clock> clock_;  // the System's, for what may outlive it
    std::shared_ptr<CapturePerformance> performance_;
    std::shared_ptr<platform::DispatchQueue> captureQueue_;
    std::shared_ptr<platform::DispatchQueue> renderQueue_;
    std::shared_ptr<RenderHealth> health_;

    mutable std::mutex mailboxLock_;
    SampleRef pendingSample_;                                       // M
    SampleRef contentProbeSample_;                                  // M
    std::optional<platform::imaging::Image> contentProbeOutput_;   // M
    std::function<platform::imaging::Image()> contentProbeOracle_;  // M
    platform::HostTime pendingReceivedAt_{};                        // M
    KnownChanges pendingChanges_;                                   // M; of pendingSample_ since the sample taken last
    FrameChanges frameChanges_;                                     // M
    bool drainScheduled_ = false;                                   // M
    bool acceptFrames_ = true;                                      // M
    std::string reportedColourBackend_ = kCoreImageBackend;         // M
    bool pointerRedrawPending_ = false;                             // M
    std::shared_ptr<const PresentationProbe> presentationProbe_;    // M

    SampleRef verificationFrozenSample_;                                // capture queue
    std::optional<platform::imaging::Image> verificationFrozenOutput_;  // R
    bool pictureCurrent_ = false;                                       // R

    std::shared_ptr<platform::DispatchSemaphore> inFlight_;
    const bool renderingEnabled_;
    const std::optional<platform::Size> rasterSize_;
    double refreshRate_ = 60;
    std::shared_ptr<NativeColourPass> nativeColourPass_;
    NativeGradeState gradeState_;  // R; what the native pass keeps of this display between frames
    PictureChanges pictureChanges_;                                 // R; of the samples taken
    const platform::gpu::PixelBuffer* gradedPicture_ = nullptr;    // R; identity of the picture last graded through gradeState_
    const platform::Size logicalSize_;

    SampleRef latestSample_;                    // R
    platform::HostTime latestReceivedAt_{};     // R
    std::optional<FrameRequest> deferredFrame_;  // R
    std::shared_ptr<platform::Timer> animationTimer_;  // R
    platform::Seconds animationInterval_{1.0 / 30};  // R
    PhosphorPersistence phosphor_;              // R
    ArcadeGridTracker arcadeGrid_;
    bool motionAllowed_ = true;                 // R
    bool presentationVisible_ = true;           // R
    bool waitingForFreshFrame_ = false;         // R
    std::optional<OverlayResumeGate> resumeGate_;  // R
    int visibilityGeneration_ = 0;              // R
    bool stopped_ = false;                      // R
    platform::Uptime lastRenderAt_{};           // R
    platform::Uptime lastPortraitProbe_{platform::Seconds(-1e300)};  // R
    std::optional<bool> postedPortrait_;        // R

    mutable std::mutex ownerLock_;
    OwnerFields owner_;

    std::weak_ptr<DrawableSource> metalLayer_;
    std::shared_ptr<platform::gpu::CommandQueue> commandQueue_;
    std::shared_ptr<platform::gpu::TextureCache> captureTextureCache_;
    std::unique_ptr<platform::imaging::Context> ciContext_;
    std::shared_ptr<platform::imaging::ColourControls> colorControls_;  // R

    mutable std::mutex saturationLock_;
    ColourGrade::Prepared preparedGrade_;                      // S
    std::optional<NativeColourPass::Prepared> nativeColourState_;  // S
    FilterBlend filterBlend_;                                  // S
    bool blendTransitioning_ = false;                          // S
    bool blendDrawScheduled_ = false;                          // S
    bool settingsDrawScheduled_ = false;                       // S
    DisplayAdjustment adjustment_;                             // S
    std::optional<bool> lastRequestedMotion_;                  // S

    bool didPublishFirstFrame_ = false;     // R
    bool didLogFirstFrame_ = false;         // R
    bool reportedInvalidGeometry_ = false;  // R
    MachClock machClock_;
    CaptureCPUSettings* cpuSettings_ = nullptr;
};

}  // namespace vistrel
