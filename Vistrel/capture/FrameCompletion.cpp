// Frame completion and presentation, deferred frames and the timed redraws
// (animation timer, pointer redraw).
#include <cmath>

#include "Vistrel/capture/FrameHandlers.h"
#include "Vistrel/capture/SaturationFrameRenderer.h"
#include "Vistrel/foundation/AppLog.h"
#include "platform/core/Clock.h"
#include "platform/core/Dispatch.h"
#include "platform/core/RunLoop.h"
#include "platform/gpu/Device.h"

namespace vistrel {

using Metric = CapturePerformance::Metric;

// Works from the shared context alone, so it needs no living renderer. A time of zero is the epoch
// that marks a discarded drawable, which counts as neither presented nor first.
void SaturationFrameRenderer::framePresented(const std::shared_ptr<HandlerContext>& c, platform::HostTime presentedTime) {
    c->performance->record(Metric::presentationCallback, 0, c->clock->uptimeReading());
    if (platform::secondsOf(presentedTime) > 0) {
        const bool first = c->health->reportPresented(c->sequence, presentedTime);
        if (first && c->onFirstPresentation) (*c->onFirstPresentation)();
        const platform::Uptime now = c->clock->uptimeReading();
        c->performance->record(Metric::presented, 0, now);
        c->performance->record(Metric::renderToPresentMs, platform::Milliseconds(now - c->t0).count(), now);
        if (c->presentationProbe && c->displayed) (*c->presentationProbe)(*c->displayed, presentedTime);
    } else {
        c->performance->record(Metric::discardedDrawable, 0, c->clock->uptimeReading());
    }
}

void SaturationFrameRenderer::frameCompleted(const std::shared_ptr<HandlerContext>& c, platform::gpu::CommandBuffer& buffer) {
    // Comes before every early return: a failed frame, or one whose renderer is gone, must give
    // its in-flight slot back too.
    c->inFlight->signal();
    const bool error = buffer.status() == platform::gpu::CommandBufferStatus::error;
    c->health->gpuCompleted(c->gpuEntry, false);
    const platform::Uptime now = c->clock->uptimeReading();
    c->performance->record(Metric::completed, 0, now);
    c->performance->record(Metric::renderToCompleteMs, platform::Milliseconds(now - c->t0).count(), now);
    // Without a positive span there is no usable GPU time, and no sample is recorded.
    if (buffer.gpuEndTime() > buffer.gpuStartTime())
        c->performance->record(Metric::gpuMs, platform::Milliseconds(buffer.gpuEndTime() - buffer.gpuStartTime()).count(), now);
    if (error) {
        c->performance->record(Metric::gpuError, 0, now);
        c->health->markFailed();
        if (auto renderer = c->renderer.lock()) renderer->reportGPUFailure(buffer.error());
        return;
    }
    // The lock is just a test for life. The work itself goes to the render queue with a weak
    // reference, so a waiting block doesn't prolong the renderer's life.
    if (!c->renderer.lock()) return;
    std::weak_ptr<SaturationFrameRenderer> weak = c->renderer;
    c->renderQueue->async([weak] {
        if (auto self = weak.lock()) self->flushDeferredFrame();
    });
    if (c->firstFramePending) {
        // Copied now so that publishFirstFrame() can tell whether visibility has moved on to
        // another generation by the time the block runs.
        const int generation = c->generation;
        c->renderQueue->async([weak, generation] {
            if (auto self = weak.lock()) self->publishFirstFrame(generation);
        });
    }
}

// The phosphor state is dropped on the render queue, where the drawing code uses it, and not on
// the thread that reports the failure.
void SaturationFrameRenderer::reportGPUFailure(const std::optional<platform::Error>& error) {
    std::weak_ptr<SaturationFrameRenderer> weak = weak_from_this();
    renderQueue_->async([weak] {
        if (auto self = weak.lock()) self->phosphor_.reset();
    });
    appLog("GPU command failed: " + (error ? error->message : std::string("unknown error")));
}

void SaturationFrameRenderer::publishFirstFrame(int generation) {
    // Several frames may complete with a first frame still pending; the flag, set before the
    // callback, lets just one of them through. A frame from an earlier generation is ignored.
    if (stopped_ || !presentationVisible_ || generation != visibilityGeneration_ || didPublishFirstFrame_) return;
    didPublishFirstFrame_ = true;
    if (auto callback = owner().onFirstFrame) (*callback)(generation);
}

void SaturationFrameRenderer::flushDeferredFrame() {
    if (stopped_ || !presentationVisible_) {
        deferredFrame_.reset();
        return;
    }
    if (!deferredFrame_) return;
    // Moving out of an optional leaves it engaged, so it is reset as well. Doing that before
    // renderFrame() means a frame deferred during the call isn't wiped out.
    FrameRequest frame = std::move(*deferredFrame_);
    deferredFrame_.reset();
    performance_->record(Metric::deferredDraws, 0, uptime());
    renderFrame(frame);
}

// Brings the timer in line with the current settings: cancels it when no motion is wanted, leaves
// it alone when the interval is unchanged, and otherwise replaces it.
void SaturationFrameRenderer::updateAnimationTimer() {
    RetroSettings retro;
    {
        std::lock_guard<std::mutex> guard(saturationLock_);
        retro = adjustment_.retro;
    }
    const double persistence = retro.value(RetroControl::persistence);
    const double flicker = retro.value(RetroControl::flicker);
    // Afterglow needs redraws until it has faded, even when the settings themselves aren't
    // animated.
    const bool decaying = persistence > 0 && phosphor_.lastTime() && uptime() < phosphor_.decayUntil();
    const bool wanted = !stopped_ && renderingEnabled_ && presentationVisible_ && motionAllowed_ && (retro.isAnimated() || decaying);
    if (!wanted) {
        if (animationTimer_) animationTimer_->cancel();
        animationTimer_.reset();
        return;
    }
    platform::Seconds interval{persistence > 0 ? 1.0 / 60 : 1.0 / 30};
    // Flicker overrides the 60 or 30 Hz choice and follows the display: 144 Hz gives 1/144 s, 360
    // Hz is capped at 1/240 s, and a rate below 24 falls back to 1/24 s.
    if (flicker > 0) interval = platform::Seconds(refreshRate_ >= 24 ? 1 / std::min(refreshRate_, 240.0) : 1.0 / 24);
    // Essential because animationTick() calls this method each time: a new timer fires
    // immediately, so replacing an unchanged one would redraw without pause.
    if (animationTimer_ && interval == animationInterval_) return;
    animationInterval_ = interval;
    if (animationTimer_) animationTimer_->cancel();
    std::weak_ptr<SaturationFrameRenderer> weak = weak_from_this();
    animationTimer_ = renderQueue_->scheduleTimer(
        platform::Seconds::zero(), interval,
        [weak] {
            if (auto self = weak.lock()) self->animationTick();
        },
        platform::Seconds(0.001));
}

void SaturationFrameRenderer::animationTick() {
    if (stopped_) return;
    // Checked before drawing, so the timer stops itself once the afterglow has run out, and that
    // tick draws nothing.
    updateAnimationTimer();
    if (animationTimer_ && latestSample_) renderFrame({latestSample_, true, false, std::nullopt, {}});
}

// Keeps pointer redraws at least about one refresh interval after the last render. At 60 Hz, 5 ms
// after a render, the delay is about 11.7 ms; the method then posts itself again and rechecks,
// since another render may have moved lastRenderAt_ meanwhile. A wait of 1 ms or less isn't worth
// posting.
void SaturationFrameRenderer::performPointerRedraw() {
    const platform::Seconds delay = lastRenderAt_ + platform::Seconds(1 / std::max(refreshRate_, 1.0)) - uptime();
    if (delay > platform::Seconds(0.001)) {
        std::weak_ptr<SaturationFrameRenderer> weak = weak_from_this();
        renderQueue_->asyncAfter(delay, [weak] {
            if (auto self = weak.lock()) self->performPointerRedraw();
        });
        return;
    }
    {
        std::lock_guard<std::mutex> guard(mailboxLock_);
        // Stays set through the postponements above and is cleared even when the conditions below
        // prevent the drawing; otherwise the redraw would count as pending forever.
        pointerRedrawPending_ = false;
    }
    if (!stopped_ && renderingEnabled_ && presentationVisible_ && !waitingForFreshFrame_ && latestSample_)
        renderFrame({latestSample_, true, false, std::nullopt, {}});
}

}  // namespace vistrel
