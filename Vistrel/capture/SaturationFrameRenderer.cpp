// Construction, the control operations and the steps they queue.
#include "Vistrel/capture/SaturationFrameRenderer.h"

#include <cassert>
#include <cmath>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/capture/CaptureOverlayError.h"
#include "Vistrel/capture/CaptureSourceProof.h"
#include "Vistrel/foundation/AppLog.h"
#include "platform/appearance/SystemAppearance.h"
#include "platform/core/Clock.h"
#include "platform/core/Dispatch.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/gpu/Device.h"
#include "platform/imaging/ColourControls.h"
#include "platform/imaging/Context.h"

namespace vistrel {

namespace gpu = platform::gpu;
namespace imaging = platform::imaging;

namespace {
// Callbacks are kept behind shared pointers, so a handler can copy one under
// the owner's lock and call it outside.
template <class F>
std::shared_ptr<const std::function<F>> shareCallback(std::function<F> callback) {
    // An empty function becomes a null pointer, so a holder only has to test the pointer before
    // calling through it.
    return callback ? std::make_shared<const std::function<F>>(std::move(callback)) : nullptr;
}
}  // namespace

// Because temperature and tint are zeroed while the filter is off, two adjustments that differ
// only in those fields come out equal here. With the filter off, moving the temperature from 0 to
// 20 therefore makes setAdjustment prepare no new grade. With a retro filter on, the same move
// changes the result and the grade is prepared again.
DisplayAdjustment SaturationFrameRenderer::effectiveAdjustment(const DisplayAdjustment& adjustment) {
    if (adjustment.retro.filter != RetroFilter::off) return adjustment;
    DisplayAdjustment effective = adjustment;
    effective.temperature = 0;
    effective.tint = 0;
    return effective;
}

SaturationFrameRenderer::SaturationFrameRenderer(platform::System& system, Configuration& c)
    : system_(system),
      renderingEnabled_(c.renderingEnabled),
      rasterSize_(c.rasterSize),
      logicalSize_(c.logicalSize),
      arcadeGrid_(nullptr, c.arcadeGrids),
      metalLayer_(c.metalLayer),
      cpuSettings_(c.cpuSettings) {
    performance_ = std::make_shared<CapturePerformance>(uptime());
    captureQueue_ = system.makeQueue("glowmere.capture.receive");
    renderQueue_ = system.makeQueue("glowmere.retro.render");
    // The health record and the frames' handlers can outlive the System.
    clock_ = system.sharedClock();
    health_ = std::make_shared<RenderHealth>([clock = clock_] { return clock->hostReading(); });
    inFlight_ = std::make_shared<platform::DispatchSemaphore>(2);
    colorControls_ = imaging::ColourControls::make();
    owner_.nativeSize = c.nativeSize;
    owner_.expectedPixelSize = c.expectedPixelSize;
    // A rate that is NaN, infinite, zero or negative falls back to 60, and a positive rate below 1
    // is raised to 1, so 0.5 gives 1 and 120 stays 120.
    refreshRate_ = std::isfinite(c.refreshRate) && c.refreshRate > 0 ? std::max(c.refreshRate, 1.0) : 60;
    // Medium mode only lowers the rate: 120 becomes 60, while 48 stays 48.
    if (cpuSettings_->mode() == CaptureCPUMode::medium) refreshRate_ = std::min(refreshRate_, 60.0);
}

platform::Result<std::shared_ptr<SaturationFrameRenderer>> SaturationFrameRenderer::make(platform::System& system,
                                                                                         Configuration configuration) {
    // The constructor is private, so make_shared cannot reach it. A shared pointer must own the
    // renderer before setAdjustment runs below, since onRenderQueue gets its weak reference from
    // weak_from_this.
    std::shared_ptr<SaturationFrameRenderer> r(new SaturationFrameRenderer(system, configuration));
    const auto& device = configuration.device;
    r->commandQueue_ = device ? device->makeCommandQueue() : nullptr;
    // A null device and a device that gives no queue both end here with the same error.
    if (!r->commandQueue_) return CaptureOverlayError{CaptureOverlayError::Case::cannotCreateCommandQueue}.error();
    r->captureTextureCache_ = gpu::TextureCache::create(device);
    // The texture cache and the native pass are optional. If either cannot be made,
    // nativeColourPass_ stays null and creation goes on; every later use tests the pointer first.
    if (r->captureTextureCache_) {
        auto pass = NativeColourPass::make(device, r->captureTextureCache_);
        if (pass.ok()) r->nativeColourPass_ = std::move(pass).value();
        else appLog("native colour backend unavailable: " + pass.error().message);
    }
    imaging::ContextOptions options;
    options.workingColourSpace = gpu::ColourSpace::extendedLinearSRGB();
    options.cacheIntermediates = false;
    options.textureCache = r->captureTextureCache_;
    r->ciContext_ = std::make_unique<imaging::Context>(device, options);

    const DisplayAdjustment effective = effectiveAdjustment(configuration.adjustment);
    // Stored before the setAdjustment call below, which then finds equal effective adjustments and
    // does not prepare the grade a second time. No lock is taken because no other thread can reach
    // the renderer yet.
    r->adjustment_ = configuration.adjustment;
    r->preparedGrade_ = ColourGrade::prepare(effective);
    if (r->nativeColourPass_)
        r->nativeColourState_ = r->nativeColourPass_->prepare(effective, r->preparedGrade_.arguments, r->preparedGrade_.custom.arguments);
    // lastRequestedMotion_ is still empty, so this call always queues the settings step. That step
    // sets motionAllowed_ and updates the animation timer even when there is no sample to draw.
    r->setAdjustment(configuration.adjustment);
    return r;
}

SaturationFrameRenderer::~SaturationFrameRenderer() {
    // Once stopOnRenderQueue has run the pointer is null, so this matters for a renderer released
    // before that step, or without stop being called.
    if (animationTimer_) animationTimer_->cancel();
}

platform::Uptime SaturationFrameRenderer::uptime() const { return system_.clock().uptimeReading(); }
platform::HostTime SaturationFrameRenderer::hostNow() const { return system_.clock().hostReading(); }

bool SaturationFrameRenderer::motionRequested() const {
    auto* appearance = system_.find<platform::SystemAppearance>();
    // Motion counts as allowed when the system provides no appearance service.
    return !(appearance && appearance->reduceMotion());
}

void SaturationFrameRenderer::onRenderQueue(void (SaturationFrameRenderer::*step)()) {
    // A waiting step does not keep the renderer alive; if the renderer is gone by then, the step
    // does nothing. Once locked, the strong reference holds the renderer until the step returns.
    std::weak_ptr<SaturationFrameRenderer> weak = weak_from_this();
    renderQueue_->async([weak, step] {
        if (auto self = weak.lock()) ((*self).*step)();
    });
}

// Returns a copy, so the caller can use the fields and run the callbacks after the lock is
// released, even if the owner replaces them meanwhile.
SaturationFrameRenderer::OwnerFields SaturationFrameRenderer::owner() const {
    std::lock_guard<std::mutex> guard(ownerLock_);
    return owner_;
}

void SaturationFrameRenderer::setAdjustment(const DisplayAdjustment& adjustment) {
    const bool motion = motionRequested();
    bool queue = false;
    {
        std::lock_guard<std::mutex> guard(saturationLock_);
        const DisplayAdjustment effective = effectiveAdjustment(adjustment);
        bool due = false;
        // Compares with the previous settings, so adjustment_ may only be overwritten after this
        // test.
        if (!(effective == effectiveAdjustment(adjustment_))) {
            preparedGrade_ = ColourGrade::prepare(effective);
            nativeColourState_.reset();
            if (nativeColourPass_)
                nativeColourState_ = nativeColourPass_->prepare(effective, preparedGrade_.arguments, preparedGrade_.custom.arguments);
            due = true;
        } else {
            // The grade is unchanged, so it is kept; a redraw is still due on the first call or
            // when the motion preference has changed since the last one.
            due = !lastRequestedMotion_ || *lastRequestedMotion_ != motion;
        }
        adjustment_ = adjustment;
        lastRequestedMotion_ = motion;
        // Calls made while a redraw is waiting only store their values. Three quick changes queue
        // one step, and the state it reads under the lock is that of the last change.
        if (due && !settingsDrawScheduled_) {
            settingsDrawScheduled_ = true;
            queue = true;
        }
    }
    // Queued after the lock is released, which keeps the rule that no lock is held while another
    // is taken.
    if (queue) onRenderQueue(&SaturationFrameRenderer::redrawAfterSettingsChange);
}

void SaturationFrameRenderer::setFilterBlend(double colour, double curvature, bool transitioning) {
    bool queue = false;
    {
        std::lock_guard<std::mutex> guard(saturationLock_);
        filterBlend_ = {colour, curvature};
        blendTransitioning_ = transitioning;
        // Sets the flag and the local together. Unlike setAdjustment, the values are not compared,
        // so repeating the same blend asks for another redraw once the earlier step has begun.
        if (!blendDrawScheduled_) queue = blendDrawScheduled_ = true;
    }
    if (queue) onRenderQueue(&SaturationFrameRenderer::redrawAfterBlendChange);
}

void SaturationFrameRenderer::setPresentationVisible(bool visible, std::optional<int> generation,
                                                     std::optional<OverlayResumeGate> resumeGate) {
    std::weak_ptr<SaturationFrameRenderer> weak = weak_from_this();
    // Each visibility change is queued on its own rather than merged, because each carries its own
    // generation and gate.
    renderQueue_->async([weak, visible, generation, resumeGate] {
        if (auto self = weak.lock()) self->applyPresentationVisible(visible, generation, resumeGate);
    });
}

void SaturationFrameRenderer::requestPointerRedraw() {
    {
        std::lock_guard<std::mutex> guard(mailboxLock_);
        if (pointerRedrawPending_) return;
        pointerRedrawPending_ = true;
    }
    onRenderQueue(&SaturationFrameRenderer::performPointerRedraw);
}

void SaturationFrameRenderer::stop() {
    {
        std::lock_guard<std::mutex> guard(mailboxLock_);
        acceptFrames_ = false;
        pendingSample_.reset();
        contentProbeSample_.reset();
        contentProbeOutput_.reset();
        contentProbeOracle_ = nullptr;
    }
    // Marked at once on the calling thread, ahead of the queued cleanup, so stages still pending
    // while the renderer winds down are not reported as stalls.
    health_->rendererStopped();
    std::weak_ptr<SaturationFrameRenderer> weak = weak_from_this();
    // The frozen sample belongs to the capture queue, so it is released there and not under
    // mailboxLock or on the render queue.
    captureQueue_->async([weak] {
        if (auto self = weak.lock()) self->verificationFrozenSample_.reset();
    });
    onRenderQueue(&SaturationFrameRenderer::stopOnRenderQueue);
}

void SaturationFrameRenderer::redrawAfterSettingsChange() {
    std::optional<bool> motion;
    {
        std::lock_guard<std::mutex> guard(saturationLock_);
        // Cleared before drawing and before the stopped test. A change that arrives during the
        // draw then queues a new step; clearing it afterwards would lose that change.
        settingsDrawScheduled_ = false;
        motion = lastRequestedMotion_;
    }
    if (stopped_) return;
    performance_->record(CapturePerformance::Metric::settingsRedraws, 0, uptime());
    // The afterglow history was built with the old settings, so it must not carry over into the
    // new picture.
    phosphor_.reset();
    motionAllowed_ = motion.value_or(true);
    updateAnimationTimer();
    if (latestSample_) {
        lastRenderAt_ = {};
        // Redraws the sample already held: cached is true, idleConfirmed is false, and there is no
        // confirmed source time or receive time.
        renderFrame({latestSample_, true, false, std::nullopt, {}});
    }
}

void SaturationFrameRenderer::redrawAfterBlendChange() {
    {
        std::lock_guard<std::mutex> guard(saturationLock_);
        // Cleared even if the presentation is hidden and nothing is drawn; otherwise
        // setFilterBlend would queue no further redraw.
        blendDrawScheduled_ = false;
    }
    if (stopped_ || !presentationVisible_) return;
    lastRenderAt_ = {};
    if (latestSample_) renderFrame({latestSample_, true, false, std::nullopt, {}});
}

void SaturationFrameRenderer::applyPresentationVisible(bool visible, std::optional<int> generation,
                                                       std::optional<OverlayResumeGate> gate) {
    // A repeat of the current visibility is dropped whole, including its generation and resume
    // gate.
    if (stopped_ || presentationVisible_ == visible) return;
    phosphor_.reset();
    presentationVisible_ = visible;
    // Without a given generation the number advances by one, so 3 becomes 4; a given 7 is taken as
    // it is.
    visibilityGeneration_ = generation.value_or(visibilityGeneration_ + 1);
    resumeGate_ = gate;
    waitingForFreshFrame_ = visible;
    lastRenderAt_ = {};
    pictureCurrent_ = false;
    if (visible) {
        didPublishFirstFrame_ = false;
    } else {
        // With the held samples dropped, settings and blend redraws after the next show draw
        // nothing until a new sample has arrived, so the picture from before the hide does not
        // come back.
        latestSample_.reset();
        deferredFrame_.reset();
        health_->presentationHidden();
    }
    updateAnimationTimer();
}

void SaturationFrameRenderer::stopOnRenderQueue() {
    // Settings, blend and visibility steps that run after this one return early on the flag, so
    // they do not refill what is released here.
    stopped_ = true;
    phosphor_.reset();
    verificationFrozenOutput_.reset();
    if (animationTimer_) animationTimer_->cancel();
    animationTimer_.reset();
    latestSample_.reset();
    deferredFrame_.reset();
    gradeState_.reset();
    // This is a bare address used only for identity. It is cleared along with the grade state so
    // that a later buffer at the same address cannot pass for the picture graded before.
    gradedPicture_ = nullptr;
    pictureChanges_.clear();
}

void SaturationFrameRenderer::resetPhosphor() {
    std::weak_ptr<SaturationFrameRenderer> weak = weak_from_this();
    renderQueue_->async([weak] {
        if (auto self = weak.lock()) self->phosphor_.reset();
    });
}

void SaturationFrameRenderer::setPresentationProbe(PresentationProbe probe) {
    std::lock_guard<std::mutex> guard(mailboxLock_);
    // Guarded by mailboxLock, unlike the owner's callbacks below, which use ownerLock_.
    presentationProbe_ = probe ? std::make_shared<const PresentationProbe>(std::move(probe)) : nullptr;
}

void SaturationFrameRenderer::setOnFirstPresentation(std::function<void()> callback) {
    std::lock_guard<std::mutex> guard(ownerLock_);
    // Replacing the callback does not recall a copy already taken through owner(), so the old one
    // may still run once after this returns.
    owner_.onFirstPresentation = shareCallback(std::move(callback));
}

void SaturationFrameRenderer::setOnFirstFrame(std::function<void(int)> callback) {
    std::lock_guard<std::mutex> guard(ownerLock_);
    owner_.onFirstFrame = shareCallback(std::move(callback));
}

void SaturationFrameRenderer::setOnInvalidGeometry(std::function<void()> callback) {
    std::lock_guard<std::mutex> guard(ownerLock_);
    owner_.onInvalidGeometry = shareCallback(std::move(callback));
}

void SaturationFrameRenderer::setOnPortraitContent(std::function<void(bool)> callback) {
    std::lock_guard<std::mutex> guard(ownerLock_);
    owner_.onPortraitContent = shareCallback(std::move(callback));
}

void SaturationFrameRenderer::setArcadeDisplayKey(std::optional<std::string> key) {
    std::lock_guard<std::mutex> guard(ownerLock_);
    owner_.arcadeDisplayKey = std::move(key);
}

void SaturationFrameRenderer::setSourceProof(std::shared_ptr<CaptureSourceProof> proof) {
    std::lock_guard<std::mutex> guard(ownerLock_);
    owner_.sourceProof = std::move(proof);
}

void SaturationFrameRenderer::setRouteWatch(std::shared_ptr<CaptureRouteWatch> watch) {
    std::lock_guard<std::mutex> guard(ownerLock_);
    owner_.routeWatch = std::move(watch);
}

void SaturationFrameRenderer::setNativeSize(platform::Size size) {
    std::lock_guard<std::mutex> guard(ownerLock_);
    owner_.nativeSize = size;
}

void SaturationFrameRenderer::setExpectedPixelSize(platform::Size size) {
    std::lock_guard<std::mutex> guard(ownerLock_);
    owner_.expectedPixelSize = size;
}

SaturationFrameRenderer::ProbeData SaturationFrameRenderer::probeData() const {
    // All five values are copied under one lock, so they belong to the same moment. They are
    // matched to ProbeData by position, so the order here must follow its declaration.
    std::lock_guard<std::mutex> guard(mailboxLock_);
    return {reportedColourBackend_, frameChanges_, contentProbeSample_, contentProbeOutput_, contentProbeOracle_};
}

}  // namespace vistrel
