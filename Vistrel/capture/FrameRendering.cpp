// Drawing one sample into the overlay's layer: the gates, the GPU slot, the
// choice between the native pass and the imaging path, presentation.
#include <cmath>
#include <utility>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/capture/CapturedSample.h"
#include "Vistrel/capture/FrameHandlers.h"
#include "Vistrel/capture/SaturationFrameRenderer.h"
#include "Vistrel/capture/VerificationSwitches.h"
#include "Vistrel/colour/CurvePoints.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/retro/RetroChain.h"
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
using Metric = CapturePerformance::Metric;

namespace {

// The imaging picture that matches what the native pass drew for this grade.
imaging::Image coreImageGrade(const imaging::Image& source, const DisplayAdjustment& snapshot, const ColourGrade::Prepared& grade) {
    // A controls object of its own, not the member colorControls_, because the content probe may
    // call this after renderFrame has moved on to other input.
    auto controls = imaging::ColourControls::make();
    controls->setInputImage(source);
    controls->setSaturation(snapshot.saturationScale());
    imaging::Image graded = ColourGrade::apply(controls->outputImage().value_or(source), source, grade);
    // The curve is applied here only with the retro filter off, and a curve that normalizes to the
    // default is skipped.
    if (snapshot.retro.filter == RetroFilter::off && normalizedCurvePoints(snapshot.curvePoints) != defaultCurvePoints())
        graded = applyBrightnessMapping(graded, snapshot);
    return graded;
}

// The picture at the zero end of the filter blend: bent like the filter's result but without its
// colours or grid, so the crossfade mixes two pictures of the same shape.
imaging::Image curvatureOnlyImage(const imaging::Image& source, RetroFilter filter, platform::Size logical, double curvature) {
    return applyRetroCurvature(source, filter == RetroFilter::arcadePortrait, filter == RetroFilter::arcadeLandscape, logical.width,
                               false, curvature);
}

}  // namespace

// With a gate set, the arrival, the present moment and the display time, if known, must all be at
// or after readyAt. For readyAt 10.0 s, a sample received at 10.2 s but displayed at 9.9 s is
// refused, because it shows the screen from before that moment.
bool SaturationFrameRenderer::passesResumeGate(const platform::capture::SampleBuffer& sample, bool idleConfirmed,
                                               std::optional<platform::HostTime> confirmedSourceAt,
                                               platform::HostTime receivedAt) const {
    if (!resumeGate_) return true;
    const platform::HostTime readyAt = resumeGate_->readyAt;
    // The display time: the idle frame's for a confirmation, else the sample's (either may be absent).
    const bool hasDisplayTime = idleConfirmed ? confirmedSourceAt.has_value() : sample.displayTime.has_value();
    // The empty time is only a placeholder; the test below does not compare it when no display
    // time exists.
    const platform::HostTime displayTime = !hasDisplayTime ? platform::HostTime{}
                                           : idleConfirmed ? *confirmedSourceAt
                                                           : machClock_.time(*sample.displayTime);
    return readyAt <= receivedAt && readyAt <= hostNow() && (!hasDisplayTime || readyAt <= displayTime);
}

bool SaturationFrameRenderer::matchesExpectedGeometry(const platform::capture::SampleBuffer& sample) const {
    const platform::Size expected = owner().expectedPixelSize;
    return sample.imageBuffer && sample.imageBuffer->width() == static_cast<int>(expected.width) &&
           sample.imageBuffer->height() == static_cast<int>(expected.height);
}

// Gives true to one caller once the deadline has passed; the shared flag, tested and set under its
// lock, turns later calls away.
bool SaturationFrameRenderer::stalledPresentationVerificationDue() {
    auto deadline = stalledPresentationDeadline(system_.clock());
    if (!deadline || hostNow() < *deadline) return false;
    std::lock_guard<std::mutex> guard(verificationLock());
    if (verificationFaults().stalledPresentation) return false;
    verificationFaults().stalledPresentation = true;
    appLog("verification: deliberately repeating one rendered output picture");
    return true;
}

// Tells whether a wide picture holds 3:4 portrait content between dark side bars. It samples 24
// rows with 8 points in each bar and 8 in the centre, and answers undetermined when the centre is
// too dark to judge.
SaturationFrameRenderer::PortraitProbe SaturationFrameRenderer::portraitContentProbe(const gpu::PixelBuffer& image) {
    if (image.format() != gpu::PixelBufferFormat::bgra32 || !image.baseAddress()) return PortraitProbe::undetermined;
    const int width = image.width(), height = image.height();
    if (!(width > height) || height <= 32) return PortraitProbe::notPortrait;
    // The centre is three quarters of the height: 1920x1080 gives a centre of 810 and bars of 555
    // on each side. The width > height test above keeps the bars wider than zero.
    const double bar = (width - 0.75 * height) / 2, centre = width - 2 * bar;
    auto lit = [&](double x, double y, int threshold) {
        const int px = std::clamp(static_cast<int>(x), 0, width - 1), py = std::clamp(static_cast<int>(y), 0, height - 1);
        const std::uint8_t* p = image.baseAddress() + image.bytesPerRow() * py + 4 * static_cast<std::size_t>(px);
        // The brightest of the three colour bytes decides, so a pure blue pixel counts as lit; the
        // fourth byte, alpha, is left out.
        return std::max({p[0], p[1], p[2]}) > threshold;
    };
    int barLit = 0, centreLit = 0;
    for (int k = 0; k < 24; ++k) {
        // Sampling at band middles keeps off the edges: at height 1080 the rows run from 22 to
        // 1057.
        const double y = (k + 0.5) * height / 24;
        for (int l = 0; l < 8; ++l) {
            const double g = (l + 0.5) / 8;
            barLit += lit(bar * g, y, 18);
            barLit += lit(width - bar + bar * g, y, 18);
            centreLit += lit(bar + centre * g, y, 28);
        }
    }
    // Up to 6 lit points of the 384 in the bars are tolerated, so a little noise or a cursor does
    // not rule out portrait. The bars are judged first: a lit bar settles the answer even when the
    // centre is dark.
    if (barLit >= 7) return PortraitProbe::notPortrait;
    return centreLit < 4 ? PortraitProbe::undetermined : PortraitProbe::portrait;
}

// Draws one request on the render queue. The cheap gates come first; once the in-flight slot is
// taken, each early return must go through abort, which gives the slot back and closes the health
// request. After the handlers are attached there is no early return, and the semaphore travels on
// in their context.
void SaturationFrameRenderer::renderFrame(const FrameRequest& request) {
    const SampleRef& sample = request.sample;
    // 1-3: enabled, visible, cached frames.
    if (!renderingEnabled_ || stopped_ || !sample || !sample->valid) return;
    if (!presentationVisible_) {
        performance_->record(Metric::hiddenFrameSkipped, 0, uptime());
        return;
    }
    if (request.cached) {
        // A repeat must not overtake a fresh frame that is waiting for a slot, so the waiting
        // frame gets this turn instead.
        if (deferredFrame_ && !deferredFrame_->cached) {
            flushDeferredFrame();
            return;
        }
        if (waitingForFreshFrame_) return;
    }
    // 4: resume gate.
    if (resumeGate_ && (request.cached || !passesResumeGate(*sample, request.idleConfirmed, request.confirmedSourceAt, request.receivedAt))) {
        performance_->record(Metric::resumeFrameSkipped, 0, uptime());
        return;
    }
    // 5: pacing.
    const platform::Uptime pacedAt = uptime();
    bool transitioning = false;
    {
        std::lock_guard<std::mutex> guard(saturationLock_);
        transitioning = blendTransitioning_;
    }
    // Only repeats are paced. With an interval of 16.7 ms a repeat needs about 16.0 ms since the
    // last attempt, so a timer tick up to 4% early still draws. During a blend transition this
    // limit does not apply.
    if (request.cached && !transitioning && animationTimer_ && pacedAt - lastRenderAt_ < 0.96 * animationInterval_) return;
    // Set before the remaining gates, so an attempt that ends without a drawn frame also counts
    // for pacing.
    lastRenderAt_ = pacedAt;
    // 6-7: status, picture, geometry.
    if (!isDrawableStatus(sample->status) || !sample->imageBuffer) return;
    if (!matchesExpectedGeometry(*sample)) {
        // The callback runs at the first mismatch; while the flag stays set, later samples of the
        // wrong size are dropped silently.
        if (!reportedInvalidGeometry_) {
            reportedInvalidGeometry_ = true;
            if (auto callback = owner().onInvalidGeometry) (*callback)();
        }
        return;
    }
    // 8: a GPU slot, without waiting.
    if (!inFlight_->wait(platform::Seconds::zero())) {
        performance_->record(Metric::inFlightBusy, 0, uptime());
        // The latest request replaces an older deferred one, except that a repeat does not
        // displace a fresh frame.
        if (!(request.cached && deferredFrame_ && !deferredFrame_->cached)) deferredFrame_ = request;
        return;
    }

    // 9-10: the snapshot.
    deferredFrame_.reset();
    const platform::Uptime t0 = uptime();
    Snapshot snap;
    {
        // Adjustment, grade, native state and blend are copied under one lock, so a settings
        // change during the draw cannot mix old and new values.
        std::lock_guard<std::mutex> guard(saturationLock_);
        snap.adjustment = adjustment_;
        // Curvature fades with the filter: a setting of 0.4 at a blend of 0.5 is drawn as 0.2.
        // Only the copy is scaled, so the user's setting stays as it was.
        snap.adjustment.retro.setValue(filterBlend_.curvature * adjustment_.retro.value(RetroControl::curvature), RetroControl::curvature);
        snap.colourBlend = filterBlend_.colour;
        snap.grade = preparedGrade_;
        snap.nativeState = nativeColourState_;
        snap.transitioning = blendTransitioning_;
    }
    const RetroFilter filter = snap.adjustment.retro.filter;
    const OwnerFields ownerFields = owner();

    // 11-14: drawable.
    std::shared_ptr<DrawableSource> layer = metalLayer_.lock();
    const platform::Size drawableSize =
        retroDrawableSize(rasterSize_, !rasterSize_.has_value(), filter, ownerFields.expectedPixelSize);
    // Changing the size retires the layer's buffers and the pixels they hold, so it is set only
    // when it differs.
    if (layer && !(layer->drawableSize() == drawableSize)) layer->setDrawableSize(drawableSize);
    const platform::Uuid requestId = health_->beginRequest();
    std::shared_ptr<FrameDrawable> drawable = layer ? layer->nextDrawable() : nullptr;
    performance_->record(Metric::drawableWaitMs, platform::Milliseconds(uptime() - t0).count(), uptime());
    auto abort = [&] {
        inFlight_->signal();
        health_->endRequest(requestId);
    };
    // An expired layer ends up here too, since it yields no drawable.
    if (!drawable || !drawable->texture()) {
        performance_->record(Metric::drawableUnavailable, 0, uptime());
        health_->drawableUnavailable();
        abort();
        return;
    }
    health_->drawableAvailable();

    // 15-16: a fresh frame draws a newer sample that arrived meanwhile.
    SampleRef chosen = sample;
    bool accept = false;
    SampleRef newer;
    platform::HostTime newerReceivedAt{};
    KnownChanges newerChanges;
    std::shared_ptr<const PresentationProbe> presentationProbe;
    {
        std::lock_guard<std::mutex> guard(mailboxLock_);
        accept = acceptFrames_;
        presentationProbe = presentationProbe_;
        // Repeats and idle confirmations keep their own sample, because their checks were made for
        // that one. The drain flag is left alone: the drain in progress or still queued finds the
        // mailbox empty and clears it.
        if (accept && !request.cached && !request.idleConfirmed && pendingSample_) {
            newer = std::move(pendingSample_);
            pendingSample_.reset();
            newerReceivedAt = pendingReceivedAt_;
            newerChanges = std::exchange(pendingChanges_, KnownChanges{});
        }
    }
    // The changes must be recorded before the since() query below, which asks about this very
    // picture.
    if (newer) pictureChanges_.taken(newer->imageBuffer.get(), std::move(newerChanges));
    if (!accept) {
        abort();
        return;
    }
    if (newer) {
        chosen = newer;
        latestSample_ = newer;
        latestReceivedAt_ = newerReceivedAt;
        performance_->record(Metric::supersededDuringDrawableWait, 0, uptime());
        // The first gate check was for the sample now replaced, so the newer one needs its own. If
        // refused, it stays in latestSample_, where a later idle frame can still confirm it.
        if (resumeGate_ && !passesResumeGate(*newer, false, std::nullopt, newerReceivedAt)) {
            performance_->record(Metric::resumeFrameSkipped, 0, uptime());
            abort();
            return;
        }
    }
    // The newer sample may differ in size from the one checked earlier, so validity and geometry
    // are tested again.
    if (!chosen->valid || !chosen->imageBuffer || !matchesExpectedGeometry(*chosen)) {
        abort();
        return;
    }

    // 17-20: command buffer, presentation progress, handlers.
    std::shared_ptr<gpu::CommandBuffer> commandBuffer = commandQueue_->makeCommandBuffer();
    if (!commandBuffer) {
        performance_->record(Metric::commandUnavailable, 0, uptime());
        health_->markFailed();
        abort();
        return;
    }
    const platform::Uptime encodeStart = uptime();
    // One context is shared by both handlers and lives until the last of them is released. Through
    // its sample it also keeps the pixel buffer alive while the GPU may still be reading it.
    auto context = std::make_shared<HandlerContext>();
    context->renderer = weak_from_this();
    context->renderQueue = renderQueue_;
    context->inFlight = inFlight_;
    context->health = health_;
    context->performance = performance_;
    context->clock = clock_;
    context->t0 = t0;
    context->sample = chosen;
    context->onFirstPresentation = ownerFields.onFirstPresentation;
    // A repeat would report the same display time again, so the probe is attached only to fresh
    // frames that have one.
    if (presentationProbe && !request.cached && chosen->displayTime) {
        context->presentationProbe = std::move(presentationProbe);
        context->displayed = machClock_.time(*chosen->displayTime);
    }
    context->firstFramePending = !didPublishFirstFrame_;
    context->generation = visibilityGeneration_;
    context->sequence = health_->beginPresentation();
    drawable->addPresentedHandler(
        [context](platform::HostTime presentedTime) { framePresented(context, presentedTime); });
    // The presented handler already holds this context, but it shares the object, so it sees the
    // entry filled in here before the commit.
    context->gpuEntry = platform::Uuid::generate();
    health_->beginGPU(context->gpuEntry, requestId, context->sequence);
    // A slow look is drawn in one piece of work: its progress keeps the frame
    // from being taken for a stalled GPU while it is still being drawn.
    commandBuffer->addProgressHandler([health = health_, entry = context->gpuEntry](gpu::CommandBuffer&) { health->gpuProgressed(entry); });
    commandBuffer->addCompletedHandler([context](gpu::CommandBuffer& buffer) { frameCompleted(context, buffer); });

    // 21-22: the source at the drawable's size; the native pass when it may.
    std::shared_ptr<gpu::Texture> target = drawable->texture();
    const double width = target->width(), height = target->height();
    const imaging::Image source = scaleImage(imaging::Image::fromPixelBuffer(chosen->imageBuffer), width, height);
    const gpu::ColourSpace colourSpace = layer->colourSpace().value_or(gpu::ColourSpace::deviceRGB());
    // The order matters: asking whether the fault is due uses it up, so it is not asked once an
    // output is frozen.
    const bool freezeDue = !verificationFrozenOutput_ && stalledPresentationVerificationDue();
    bool native = false;
    // The native pass draws plain colour grading only. A retro filter, an unfinished blend or a
    // frozen output needs the imaging path, which also takes over when encode returns false.
    if (!verificationFrozenOutput_ && !freezeDue && !snap.transitioning && filter == RetroFilter::off && snap.colourBlend >= 1 &&
        snap.nativeState && nativeColourPass_) {
        // What the window server says stayed the same since the picture the
        // state holds: the grade need not read it.
        const std::optional<NativeGradeState::Changes> known = pictureChanges_.since(gradedPicture_, chosen->imageBuffer.get());
        native = nativeColourPass_->encode(chosen->imageBuffer, target, *snap.nativeState, colourSpace, commandBuffer, gradeState_,
                                           drawable->contentsKey(), known ? &*known : nullptr);
    }
    // Only the address is kept, as the identity of the picture the grade state holds; it is
    // compared and not read through. Null after an imaging draw, when there is no such picture.
    gradedPicture_ = native ? chosen->imageBuffer.get() : nullptr;
    // Drawn another way (imaging, retro stages, afterglow): the drawable no
    // longer holds the state's picture, and the state's memory is not needed.
    if (!native) gradeState_.reset();
    {
        std::lock_guard<std::mutex> guard(mailboxLock_);
        reportedColourBackend_ = native ? kNativeMetalBackend : kCoreImageBackend;
    }

    // 23: the portrait probe, at most every 0.5 s.
    std::optional<bool> portrait;
    // Frames between probes leave the answer empty, which the grid below receives as no news
    // rather than as not portrait.
    if (pacedAt - lastPortraitProbe_ >= platform::Seconds(0.5)) {
        lastPortraitProbe_ = pacedAt;
        const PortraitProbe answer =
            filter == RetroFilter::arcadePortrait ? portraitContentProbe(*chosen->imageBuffer) : PortraitProbe::notPortrait;
        // A dark picture proves nothing, so the last posted answer stands and the callback runs
        // only when the answer changes. The posted work captures copies and does not need the
        // renderer.
        if (answer != PortraitProbe::undetermined) {
            const bool isPortrait = answer == PortraitProbe::portrait;
            portrait = isPortrait;
            if (!postedPortrait_ || *postedPortrait_ != isPortrait) {
                postedPortrait_ = isPortrait;
                if (auto callback = ownerFields.onPortraitContent)
                    system_.mainRunLoop().post([callback, isPortrait] { (*callback)(isPortrait); });
            }
        }
    }

    // 24-25: arcade grid and phosphor.
    const RetroSettings& retro = snap.adjustment.retro;
    const bool gridActive = isArcadeFilter(filter) && (retro.value(RetroControl::scanlines) > 0 || retro.value(RetroControl::mask) > 0);
    // Called for each drawn frame, even on the native path, with gridActive saying whether a grid
    // is wanted.
    const std::optional<ArcadeSourceGrid> grid =
        arcadeGrid_.observe(chosen->imageBuffer, filter, gridActive, ownerFields.arcadeDisplayKey, portrait, pacedAt);
    const bool phosphorUsed = motionAllowed_ && snap.colourBlend >= 1 && filter != RetroFilter::off && retro.value(RetroControl::persistence) > 0;
    // Dropping the afterglow as soon as it is not used keeps an old trail from showing up when the
    // effect returns.
    if (!phosphorUsed) phosphor_.reset();
    const double curvature = filter == RetroFilter::off ? 0 : retro.value(RetroControl::curvature);

    if (native) {
        // 26: the content probe builds the matching imaging picture on demand.
        std::lock_guard<std::mutex> guard(mailboxLock_);
        if (acceptFrames_) {
            contentProbeOutput_.reset();
            // The closure holds the source and copies of the settings, so the picture costs
            // nothing until it is asked for and still matches this frame after the settings
            // change.
            contentProbeOracle_ = [source, adjustment = snap.adjustment, grade = snap.grade] {
                return coreImageGrade(source, adjustment, grade);
            };
        }
    } else {
        // 27-29: the imaging picture.
        imaging::Image picture;
        if (snap.colourBlend <= 0) {
            picture = curvatureOnlyImage(source, filter, logicalSize_, curvature);
        } else {
            colorControls_->setInputImage(source);
            colorControls_->setSaturation(snap.adjustment.saturationScale());
            // Contrast 1 and brightness 0 are neutral, so this step changes saturation only.
            colorControls_->setContrast(1);
            colorControls_->setBrightness(0);
            const imaging::Image graded = ColourGrade::apply(colorControls_->outputImage().value_or(source), source, snap.grade);
            RetroFrameArguments arguments;
            arguments.original = source;
            arguments.adjustment = snap.adjustment;
            arguments.native = ownerFields.nativeSize;
            arguments.raster = rasterSize_.value_or(platform::Size{});
            arguments.rasterUnknown = !rasterSize_.has_value();
            arguments.time = uptime();
            arguments.refreshRate = refreshRate_;
            arguments.motionAllowed = motionAllowed_;
            arguments.brightnessMapping = true;
            arguments.logical = logicalSize_;
            arguments.grid = grid;
            arguments.mediumCaptureMode = cpuSettings_->mode() == CaptureCPUMode::medium;
            if (phosphorUsed) {
                // Tells the phosphor whether this is a new picture or a repeat of one it has
                // already seen. The closure holds the command buffer by reference and must not be
                // kept beyond this call.
                const bool fresh = !request.cached;
                gpu::CommandBuffer& buffer = *commandBuffer;
                arguments.persistence = [this, filter, fresh, &buffer, pacedAt](const imaging::Image& image, double amount) {
                    return phosphor_.apply(image, filter, fresh, *ciContext_, buffer, amount, pacedAt, logicalSize_);
                };
            }
            picture = applyRetroFilter(graded, arguments);
            // If the kernel or its result is missing, the fully filtered picture is drawn without
            // a crossfade.
            if (snap.colourBlend < 1) {
                const auto& crossfade = filterCrossfadeKernel();
                if (crossfade)
                    if (auto mixed = crossfade->apply(source.extent(), {curvatureOnlyImage(source, filter, logicalSize_, curvature), picture,
                                                                        snap.colourBlend}))
                        picture = *mixed;
            }
        }
        {
            std::lock_guard<std::mutex> guard(mailboxLock_);
            if (acceptFrames_) {
                // Output and oracle replace each other here as on the native path, so the probe
                // does not get one frame's picture with another frame's closure. It receives the
                // live picture even when a frozen one is drawn.
                contentProbeOutput_ = picture;
                contentProbeOracle_ = nullptr;
            }
        }
        // The first picture after the fault is kept and drawn from then on; later frames come this
        // way too, because a frozen output rules out the native pass.
        if (!verificationFrozenOutput_ && freezeDue) verificationFrozenOutput_ = picture;
        const imaging::Image& drawn = verificationFrozenOutput_ ? *verificationFrozenOutput_ : picture;
        (void)ciContext_->render(drawn, target, *commandBuffer, imaging::Rect{0, 0, width, height}, colourSpace);
        // The controls outlive the frame, so the input is cleared to stop them holding on to its
        // pixel buffer.
        colorControls_->setInputImage(std::nullopt);
    }

    // 30-33: present, commit, clear the resume state.
    drawable->present(*commandBuffer);
    performance_->record(Metric::encodeMs, platform::Milliseconds(uptime() - encodeStart).count(), uptime());
    performance_->record(request.cached ? Metric::cachedSubmitted : Metric::freshSubmitted, 0, uptime());
    if (!request.cached && chosen->displayTime) {
        const double ageMs = (double(machClock_.ticks(hostNow())) - double(*chosen->displayTime)) * machClock_.numer / machClock_.denom / 1e6;
        performance_->record(Metric::captureAgeAtSubmitMs, std::max(0.0, ageMs), uptime());
    }
    // The handlers and the presentation must be on the command buffer before this, as Metal does
    // not accept them after the commit.
    commandBuffer->commit();
    updateAnimationTimer();
    // The resume state is cleared only after a commit, so a frame dropped at any earlier gate
    // leaves the wait in force.
    waitingForFreshFrame_ = false;
    resumeGate_.reset();
    if (!didLogFirstFrame_) {
        didLogFirstFrame_ = true;
        appLog("first frame " + std::to_string(chosen->imageBuffer->width()) + "x" + std::to_string(chosen->imageBuffer->height()) + " expected=" +
               std::to_string(static_cast<int>(ownerFields.expectedPixelSize.width)) + "x" +
               std::to_string(static_cast<int>(ownerFields.expectedPixelSize.height)));
    }
    // Ends the drawable request only; the GPU work is tracked under its own entry, which was
    // opened with beginGPU.
    health_->endRequest(requestId);
}

}  // namespace vistrel
