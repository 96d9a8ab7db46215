// Presentation of a capture session: reveal, show and hide transitions, the
// watchdog, the failure path, capture cadence, bypass, the resolution preview
// and the Dock and Mission Control pause.
#include <algorithm>
#include <cmath>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/capture/CaptureGeometry.h"
#include "Vistrel/capture/CaptureHealthRegistry.h"
#include "Vistrel/capture/CaptureOverlayController.h"
#include "Vistrel/capture/CaptureOverlayError.h"
#include "Vistrel/capture/CaptureRecoveryFade.h"
#include "Vistrel/capture/CaptureRouteWatch.h"
#include "Vistrel/capture/CaptureSessionSupport.h"
#include "Vistrel/capture/CaptureSourceProof.h"
#include "Vistrel/capture/MetalOverlayView.h"
#include "Vistrel/capture/SaturationFrameRenderer.h"
#include "Vistrel/capture/VerificationSwitches.h"
#include "Vistrel/foundation/DisplayArrangementGeometry.h"
#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "platform/core/Clock.h"
#include "platform/core/Json.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"
#include "platform/events/EventMonitors.h"
#include "platform/ui/Application.h"
#include "platform/windows/Layer.h"

namespace vistrel {

namespace cap = platform::capture;
using capture_support::describe;

namespace {
// A latched proof or route watch has seen the wrong display; otherwise the proof merely missed its
// deadline, which is reported as unverified.
CaptureOverlayError::Case routeCase(bool latched) {
    return latched ? CaptureOverlayError::Case::wrongDisplayRoute : CaptureOverlayError::Case::sourceUnverified;
}
}  // namespace

void CaptureOverlayController::setContentOpacity(double opacity) { contentView_->layer()->setOpacity(opacity); }
// Reads the model value, which is the one set last, not what a running animation shows. Without a
// content view it answers 1.
double CaptureOverlayController::contentOpacity() const { return contentView_ ? contentView_->layer()->model().opacity : 1; }

// The flag tells applyPresentationVisibility() to order the window in again on the next show, and
// lets callers skip a second removal.
void CaptureOverlayController::orderWindowOut() {
    windowRemoved_ = true;
    overlayWindow_->orderOut();
}

// The colour threshold of 0.95 makes a picture count as filtered only near the end of its fade in,
// and no longer soon after a fade out begins.
bool CaptureOverlayController::showsFilteredPicture() const {
    platform::assertMainThread(system_.mainRunLoop());
    return cursorLayerExcluded_ && showsOverlay_ && !isStopped_ && !bypassed_ && !scalingPreview_ && hasShownFrame_ && !waitingForReveal_ &&
           presentationVisible_ && !windowRemoved_ && blend_.colour > 0.95;
}

// Compares the live display layout with the one this session was built for; a missing display
// service counts as a mismatch.
bool CaptureOverlayController::placementMatches() const {
    auto* displays = system_.find<platform::DisplayServices>();
    if (!displays) return false;
    const platform::Rect bounds = displays->bounds(display_.id);
    const double mainHeight = displays->bounds(displays->mainDisplayID()).height();
    const std::uint32_t mirrored = displays->mirrorsDisplay(display_.id);
    // A session with a capture ID needs the display to be mirroring exactly that source. One
    // without needs it to mirror nothing, which the service reports as 0.
    if (display_.captureID ? mirrored != *display_.captureID : mirrored != 0) return false;
    // Display bounds count y downward from the top of the main display, while window frames count
    // upward from its bottom. A display directly above a main one 900 points high has maxY 0, so
    // its frame starts at y = 900 - 0 = 900.
    const platform::Rect screen(bounds.minX(), mainHeight - bounds.maxY(), bounds.width(), bounds.height());
    return rectsNearlyEqual(screen, display_.frame) && rectsNearlyEqual(overlayWindow_->frame(), display_.frame);
}

// Brings the overlay in line with bypass, overview and preview, and does nothing if the wanted
// visibility is unchanged. Every real change raises visibilityGeneration_, which makes older
// reveals and fades drop out when they compare their number. From there a change takes one of four
// paths: fade out, hide at once, fade back in, or wait for a fresh frame.
void CaptureOverlayController::applyPresentationVisibility() {
    if (isStopped_ || !showsOverlay_) return;
    // Bypass hides the overlay unless a resolution preview needs the picture; in all other cases
    // only the overview decides.
    const bool desired = (bypassed_ && !scalingPreview_) ? false : !overviewActive_;
    if (presentationVisible_ == desired) return;
    presentationVisible_ = desired;
    const int generation = ++visibilityGeneration_;
    if (transitionTimer_) transitionTimer_->cancel();
    transitionTimer_.reset();
    if (!desired) {
        // A picture is on screen, so it fades first; transitionTick() removes the window and slows
        // the capture when the fade ends. The lines below do this at once because there is nothing
        // to fade.
        if (hasShownFrame_ && !waitingForReveal_ && captureRequestedVisible_) {
            startTransition(false);
            return;
        }
        blend_ = {0, 0};
        renderer_->setFilterBlend(0, 0, false);
        setContentOpacity(0);
        renderer_->setPresentationVisible(false, generation, std::nullopt);
        captureRequestedVisible_ = false;
        updateCaptureCadence();
        if ((bypassed_ || overviewActive_) && !windowRemoved_) orderWindowOut();
        return;
    }
    // The window returns almost transparent with hidden content, so an old picture cannot flash
    // up; revealFirstFrame() sets the real alpha later.
    if (windowRemoved_) {
        windowRemoved_ = false;
        overlayWindow_->setAlphaValue(0.001);
        setContentOpacity(0);
        overlayWindow_->orderFrontRegardless();
    }
    // Reached when a show interrupts a fade out: frames are still current, so the fade turns round
    // from the present blend without waiting for a new one.
    if (captureRequestedVisible_ && hasShownFrame_ && !waitingForReveal_) {
        startTransition(true);
        return;
    }
    waitingForReveal_ = true;
    blend_ = {0, 0};
    renderer_->setFilterBlend(0, 0, false);
    setContentOpacity(0);
    // Used until a mean render time has been measured. 30 ms gives a wait of 60 + 30 = 90 ms; the
    // clamp keeps the wait between 80 and 120 ms whatever the mean.
    double mean = 30;
    const platform::json::Json summary = renderer_->performance()->summary(system_.clock().uptimeReading());
    if (auto totals = summary.find("totals"); totals != summary.end() && totals->is_object())
        if (auto metric = totals->find("renderToPresentMs"); metric != totals->end() && metric->is_object())
            if (auto value = metric->find("meanMs"); value != metric->end() && value->is_number()) mean = value->get<double>();
    const platform::HostTime returnedAt = now();
    const platform::HostTime readyAt = returnedAt + platform::Seconds(0.06 + std::clamp(mean / 1000, 0.02, 0.06));
    renderer_->setPresentationVisible(true, generation, OverlayResumeGate{returnedAt, readyAt});
    captureRequestedVisible_ = true;
    updateCaptureCadence();
    logLine("overlay awaiting fresh settled frame for " + std::to_string(std::int64_t(platform::Milliseconds(readyAt - returnedAt).count())) +
            " ms generation=" + std::to_string(generation));
}

// Replaces any running fade with one that starts from the current blend and opacity, so a change
// of direction does not jump. It keeps the current generation, and raising that number elsewhere
// ends the fade.
void CaptureOverlayController::startTransition(bool visible) {
    if (transitionTimer_) transitionTimer_->cancel();
    transitionTimer_.reset();
    const int generation = visibilityGeneration_;
    // A preview during bypass needs the plain picture at once: full opacity, no filter and no
    // timer. Bypass reporting ends as well, because no tick will follow to finish it.
    if (visible && bypassed_ && scalingPreview_) {
        blend_ = {0, 0};
        renderer_->setFilterBlend(0, 0, false);
        setContentOpacity(1);
        tracksBypass_ = false;
        return;
    }
    Transition transition;
    transition.generation = generation;
    transition.startOpacity = contentOpacity();
    const RetroSettings& retro = currentAdjustment_.retro;
    // Curvature takes time only if a retro filter uses it, and only for the part still to go. At a
    // curvature blend of 0.4, showing takes 0.1 * 0.6 = 0.06 s and hiding 0.1 * 0.4 = 0.04 s.
    const double curvatureBase = retro.filter != RetroFilter::off && retro.value(RetroControl::curvature) > 0 ? 0.1 : 0;
    transition.fade = FilterTransition{.from = blend_,
                                        .visible = visible,
                                        .startedAt = system_.clock().uptimeReading(),
                                        .colourDuration = platform::Seconds(0.2),
                                        .curvatureDuration = platform::Seconds(curvatureBase * (visible ? 1 - blend_.curvature : blend_.curvature))};
    transition_ = transition;
    renderer_->setFilterBlend(blend_.colour, blend_.curvature, true);
    transitionTimer_ = mainTimer(platform::Seconds(1.0 / captureFrameRate()), [](CaptureOverlayController& s) { s.transitionTick(); });
}

void CaptureOverlayController::transitionTick() {
    // A raised generation means visibility changed after this fade began, so the timer ends
    // without touching the newer state.
    if (isStopped_ || !transition_ || transition_->generation != visibilityGeneration_) {
        if (transitionTimer_) transitionTimer_->cancel();
        transitionTimer_.reset();
        return;
    }
    const Transition t = *transition_;
    const platform::Uptime at = system_.clock().uptimeReading();
    blend_ = t.fade.blend(at);
    const platform::Seconds total = t.fade.colourDuration + t.fade.curvatureDuration;
    // Progress covers both phases: with 0.2 s of colour and 0.1 s of curvature, 0.15 s after the
    // start it is 0.5, and a start opacity of 0.4 has then risen to 0.4 + 0.6 * 0.5 = 0.7.
    const double progress = std::clamp((at - t.fade.startedAt) / std::max(total, platform::Seconds(0.01)), 0.0, 1.0);
    // On hiding, the layer itself fades only for the overview. For bypass it keeps its opacity
    // while the filter blend falls, so the picture turns into the unfiltered one before the window
    // goes.
    if (t.fade.visible)
        setContentOpacity(t.startOpacity + (1 - t.startOpacity) * progress);
    else if (overviewActive_)
        setContentOpacity(t.startOpacity * (1 - progress));
    const bool done = at >= t.fade.startedAt + total;
    renderer_->setFilterBlend(blend_.colour, blend_.curvature, !done);
    contentView_->retroFrame().setPresentationAmount(blend_.colour);
    // During an overview without bypass the blend falls too, but bypass has not changed, so
    // listeners are told 1 instead.
    if (tracksBypass_ && onBypassAmount) onBypassAmount(overviewActive_ && !bypassed_ ? 1 : blend_.colour);
    if (tracksOverview_ && overviewAmount_ != 1 - blend_.colour) {
        overviewAmount_ = 1 - blend_.colour;
        if (onOverviewAmount) onOverviewAmount(overviewAmount_);
    }
    if (!done) return;
    const bool visible = t.fade.visible;
    if (transitionTimer_) transitionTimer_->cancel();
    transitionTimer_.reset();
    transition_.reset();
    tracksBypass_ = false;
    if (visible) {
        tracksOverview_ = false;
        logLine(std::string("overlay transition complete visible=true bypass=") + (bypassed_ ? "true" : "false"));
        return;
    }
    // After a fade out the next show must wait for a fresh frame. Clearing
    // captureRequestedVisible_ before updateCaptureCadence() is what makes the stream slow down.
    waitingForReveal_ = true;
    setContentOpacity(0);
    if ((bypassed_ || overviewActive_) && !windowRemoved_) orderWindowOut();
    renderer_->setPresentationVisible(false, visibilityGeneration_, std::nullopt);
    captureRequestedVisible_ = false;
    updateCaptureCadence();
    logLine(std::string("overlay transition complete visible=false bypass=") + (bypassed_ ? "true" : "false"));
}

// Accepts one frame per generation. Frames of an older generation, repeats, and frames that arrive
// while hidden or stopped are ignored.
void CaptureOverlayController::revealFirstFrame(int generation) {
    if (isStopped_ || !showsOverlay_ || !presentationVisible_ || generation != visibilityGeneration_ || generation == revealedGeneration_)
        return;
    // Checked again just before the window becomes visible, since the displays may have been
    // rearranged while the first frame was on its way.
    if (!placementMatches()) {
        fail(CaptureOverlayError{CaptureOverlayError::Case::geometryChanged}.error());
        return;
    }
    revealedGeneration_ = generation;
    overlayWindow_->setAlphaValue(display_.captureID ? 0.999 : 1.0);
    hasShownFrame_ = true;
    applyPresentationVisibility();
    // Waits out a recovery fade still running for this display key, with a delay taken from the
    // frame rate as the lower limit.
    const platform::Seconds delay = std::max(platform::Seconds(2 / captureFrameRate()), recoveryFade().remainingTime(display_.key));
    // The weak pointer keeps the scheduled block from extending the controller's life, and the
    // repeated checks drop it if the overlay was stopped or changed visibility during the delay.
    std::weak_ptr<CaptureOverlayController> weak = weak_from_this();
    system_.mainRunLoop().scheduleOnce(platform::Seconds(delay), [weak, generation] {
        auto self = weak.lock();
        if (!self || self->isStopped_ || !self->presentationVisible_ || generation != self->visibilityGeneration_) return;
        self->waitingForReveal_ = false;
        // The blend is still zero here, so full opacity brings in the unfiltered picture and the
        // transition then fades in the filter, not the window.
        self->setContentOpacity(1);
        self->startTransition(true);
        self->logLine("overlay fresh frame ready; curvature first, then 200 ms colour fade generation=" + std::to_string(generation));
    });
    if (auto* registry = healthRegistry()) registry->registerHealth(renderer_->health(), display_.id);
}

// Makes the window transparent immediately and hands the failure to onMain(). The stop flag is
// tested again there, as another path may have ended the session by then.
void CaptureOverlayController::windowPlacementChanged() {
    if (isStopped_ || placementMatches()) return;
    overlayWindow_->setAlphaValue(0);
    onMain([](CaptureOverlayController& s) {
        if (!s.isStopped_) s.fail(CaptureOverlayError{CaptureOverlayError::Case::geometryChanged}.error());
    });
}

// True if a single window of this application, on a higher level and nearly opaque, hides the
// display. On 1920 by 1080 it must cover at least 98% of 2,073,600, or 2,032,128 square points;
// two windows covering half each do not add up. A display without area is never covered.
bool CaptureOverlayController::coveredByOwnWindow() const {
    const platform::Rect frame = display_.frame;
    const double area = frame.width() * frame.height();
    if (!(area > 0)) return false;
    for (const ClickThroughCaptureWindow* window : ClickThroughCaptureWindow::all()) {
        if (window == overlayWindow_.get() || !window->isVisible() || !(window->alphaValue() > 0.98)) continue;
        if (window->level() <= overlayWindow_->level()) continue;
        const platform::Rect i = rectIntersection(window->frame(), frame);
        if (i.width() * i.height() >= 0.98 * area) return true;
    }
    return false;
}

// Names the state in which new frames are expected on screen. The watchdog judges progress and
// freshness only then, since a covered, hidden or fading overlay may rightly stand still.
bool CaptureOverlayController::steadyPresentation(bool covered) const {
    return !covered && hasShownFrame_ && presentationVisible_ && !waitingForReveal_ && captureRequestedVisible_ && !scalingPreview_ &&
           !transitionTimer_;
}

// Checks the session in a fixed order: placement, source route, presentation progress, content,
// then freshness after input. Each failure returns at once because fail() stops the controller,
// and a later check would work on a stopped session.
void CaptureOverlayController::watchdogTick() {
    platform::assertMainThread(system_.mainRunLoop());
    if (isStopped_) return;
    const platform::HostTime at = now();
    auto* displays = system_.find<platform::DisplayServices>();
    if (!placementMatches()) {
        const platform::Rect bounds = displays ? displays->bounds(display_.id) : platform::Rect();
        const std::uint32_t mirrored = displays ? displays->mirrorsDisplay(display_.id) : 0;
        logLine("capture source/placement changed; removing overlay display=" + std::to_string(display_.id) +
                " source=" + std::to_string(mirrored) + " expected=" + describe(display_.frame) + " window=" + describe(overlayWindow_->frame()) +
                " quartz=" + describe(bounds));
        fail(CaptureOverlayError{CaptureOverlayError::Case::geometryChanged}.error());
        return;
    }
    // The injection is asked for last, so it is taken only when a verified proof without a latch
    // exists to receive it. Setting the latch sends it through the same handling as a detected
    // wrong route.
    if (sourceProof_ && sourceProof_->verified() &&
        !sourceProof_->withLock([](CaptureSourceProof::Fields& f) { return f.wrongRouteLatched; }) &&
        takeWrongDisplayRouteInjection()) {
        sourceProof_->withLock([](CaptureSourceProof::Fields& f) {
            f.wrongRouteLatched = true;
            f.wrongRouteFrames = 3;
        });
    }
    // While rebinding, the picture is hidden and the old evidence no longer counts, so only the
    // deadline is watched.
    if (sourceRebinding_) {
        if (at > sourceProofDeadline_) fail(CaptureOverlayError{CaptureOverlayError::Case::sourceUnverified}.error());
        return;
    }
    // The stream's route is watched whether or not a proof was needed: a
    // stream that turned to another screen is handled as a latched proof.
    const bool streamCrossed = routeWatch_ && routeWatch_->latched();
    if (sourceProof_ || streamCrossed) {
        // The order of the tests matters: a crossed stream can arrive here with no proof object,
        // and both this line and the next condition then decide before touching sourceProof_.
        const bool latched =
            streamCrossed || sourceProof_->withLock([](CaptureSourceProof::Fields& f) { return f.wrongRouteLatched; });
        if (latched || (!sourceProof_->verified() && at > sourceProofDeadline_)) {
            platform::json::Json evidence = sourceProof_ ? sourceProof_->report() : platform::json::Json::object();
            if (streamCrossed) evidence["streamRoute"] = routeWatch_->report();
            logLine("capture binding needs verification physical=" + std::to_string(display_.id) + " source=" +
                    std::to_string(actualCaptureID_) + " wrongRoute=" + (latched ? "true" : "false") +
                    " evidence=" + evidence.dump());
            // The first mismatch is repaired in place. beginLocalRebind() sets
            // attemptedSourceRebind_, so while that flag stands another mismatch ends the session
            // instead of rebinding in a loop.
            if (!attemptedSourceRebind_ && stream_) {
                beginLocalRebind();
                return;
            }
            fail(CaptureOverlayError{routeCase(latched)}.error());
            return;
        }
    }
    const bool covered = coveredByOwnWindow();
    const bool steady = steadyPresentation(covered);
    if (renderer_->health()->checkPresentationProgress(at, steady, platform::Seconds(2.0))) {
        logLine("capture presentation progress stalled display=" + std::to_string(display_.id) + "; recovering locally");
        fail(CaptureOverlayError{CaptureOverlayError::Case::presentationUnresponsive}.error());
        return;
    }
    if (!steady) resetContentChecks();

    // Input on the display: the newest key, scroll or drag counts.
    const platform::Point pointer = platform::ui::Application::shared().pointerLocation();
    const bool inside = display_.frame.contains(pointer);
    std::optional<platform::HostTime> latestInput;
    if (inside)
        if (auto* monitors = system_.find<platform::EventMonitors>()) {
            using platform::EventType;
            for (EventType type : {EventType::keyDown, EventType::scrollWheel, EventType::leftMouseDragged, EventType::rightMouseDragged}) {
                // The service gives the age of the last event, so its time is rebuilt by
                // subtraction and the newest of the four kinds wins. Plain pointer movement is
                // left out, as it need not change the captured picture.
                const platform::HostTime when = at - monitors->secondsSinceLastEventType(type);
                latestInput = latestInput ? std::max(*latestInput, when) : when;
            }
        }
    // Input counts once and only while fresh: it must be later than the mark already handled and
    // less than 0.8 s old.
    auto recent = [&](platform::HostTime since) {
        return latestInput && *latestInput > since && at - *latestInput < platform::Seconds(0.8);
    };
    if (steady) {
        // New input moves the next probe forward to now. Storing its time keeps the same event
        // from doing so again on the next tick.
        if (recent(lastProbeInteraction_)) {
            lastProbeInteraction_ = *latestInput;
            nextContentProbe_ = std::min(nextContentProbe_, at);
        }
        startContentProbe(at);
        // The probe may have ended the session, in which case the freshness check must not go on.
        if (isStopped_) return;
    }
    CaptureLiveness& liveness = captureLiveness_;
    // Moving the mark to the present discards input made while the overlay was not steady, so it
    // cannot count as unanswered once the overlay is steady again.
    if (!steady) {
        liveness.awaitingChange.reset();
        liveness.lastInteraction = at;
        return;
    }
    // A fresh picture, not merely a fresh frame: a stream that repeats an old
    // picture after input on the display is as unresponsive as a silent one.
    const std::optional<platform::HostTime> lastFrame = renderer_->health()->lastPictureChange();
    if (liveness.awaitingChange && lastFrame && *lastFrame >= *liveness.awaitingChange) liveness.awaitingChange.reset();
    if (recent(liveness.lastInteraction)) {
        liveness.lastInteraction = *latestInput;
        // Input already followed by a picture change needs no further answer. If no change was
        // ever recorded, any input with a positive time starts the wait.
        const bool afterFrame = lastFrame ? *latestInput > *lastFrame : platform::secondsOf(*latestInput) > 0;
        // The earliest unanswered input is kept, so steady typing cannot keep pushing the timeout
        // back.
        if (afterFrame && !liveness.awaitingChange) liveness.awaitingChange = *latestInput;
    }
    if (!liveness.awaitingChange) return;
    // For input at 100.0 s with no picture change since, the first tick after 102.0 s fails the
    // session.
    if (at - *liveness.awaitingChange > platform::Seconds(2)) {
        logLine("capture freshness timeout; removing overlay before retry display=" + std::to_string(display_.id));
        fail(CaptureOverlayError{CaptureOverlayError::Case::captureUnresponsive}.error());
    }
}

// Hides the overlay without a fade and starts a ten-second window for proving the new source,
// which watchdogTick() enforces. Raising the generation cancels pending reveals, and clearing
// hasShownFrame_ and revealedGeneration_ makes the new source go through the whole reveal again.
void CaptureOverlayController::beginLocalRebind() {
    attemptedSourceRebind_ = true;
    sourceRebinding_ = true;
    sourceProofDeadline_ = now() + platform::Seconds(10);
    const int generation = ++visibilityGeneration_;
    revealedGeneration_ = -1;
    hasShownFrame_ = false;
    waitingForReveal_ = true;
    if (transitionTimer_) transitionTimer_->cancel();
    transitionTimer_.reset();
    blend_ = {0, 0};
    setContentOpacity(0);
    renderer_->setFilterBlend(0, 0, false);
    renderer_->setPresentationVisible(false, generation, std::nullopt);
    onMain([](CaptureOverlayController& s) { s.rebindSourceLocally(); });
}

// Ends the session once; later calls return at the stop flag. The order matters: diagnostics and
// the recovery fade need the live renderer and window, so they come before stop(), and the owner
// is told last, when the controller is already stopped.
void CaptureOverlayController::fail(const platform::Error& error) {
    platform::assertMainThread(system_.mainRunLoop());
    if (isStopped_) return;
    failureMessage_ = error.message;
    routingFailure_ = CaptureOverlayError::matches(error, CaptureOverlayError::Case::captureMetadataUnverified) ||
                      CaptureOverlayError::matches(error, CaptureOverlayError::Case::sourceUnverified) ||
                      CaptureOverlayError::matches(error, CaptureOverlayError::Case::wrongDisplayRoute);
    logLine("capture unavailable; will retry with current display: " + error.message);
    const platform::json::Json diagnostics = {{"displayID", display_.id},
                                              {"sourceID", actualCaptureID_},
                                              {"routingFailure", routingFailure_},
                                              {"backend", renderer_->probeData().reportedColourBackend},
                                              {"content", contentCheck_.report()},
                                              {"output", outputContentCheck_.report()},
                                              {"render", renderer_->health()->snapshot(now())}};
    try {
        logLine("capture failure diagnostics " + diagnostics.dump());
    } catch (const std::exception&) {
        // A value that cannot be written leaves the line out.
    }
    // A stale picture taken from a source other than the display itself marks this display key as
    // wrongly routed. A geometry change clears the mark, since it was learned under the old
    // arrangement.
    if ((CaptureOverlayError::matches(error, CaptureOverlayError::Case::captureUnresponsive) ||
         CaptureOverlayError::matches(error, CaptureOverlayError::Case::contentUnresponsive)) &&
        actualCaptureID_ != display_.id)
        wrongRouteDisplayKeys().insert(display_.key);
    if (CaptureOverlayError::matches(error, CaptureOverlayError::Case::geometryChanged)) wrongRouteDisplayKeys().erase(display_.key);
    // Only a picture that is really visible and still in the right place is handed to the recovery
    // fade. After a move it would cover the wrong area.
    if (hasShownFrame_ && presentationVisible_ && !waitingForReveal_ && !windowRemoved_ && placementMatches()) {
        presentationTransferred_ = true;
        recoveryFade().show(overlayWindow_, display_.key);
    }
    stop();
    if (onFailure) {
        // The copy keeps the running callback alive if the owner replaces or clears onFailure
        // during the call.
        auto callback = onFailure;
        callback();
    }
}

cap::StreamConfiguration CaptureOverlayController::makeStreamConfiguration(bool visible) const {
    platform::assertMainThread(system_.mainRunLoop());
    cap::StreamConfiguration c;
    c.capturesAudio = false;
    c.width = int(pixelSize_.width);
    c.height = int(pixelSize_.height);
    c.pixelFormat = platform::gpu::PixelBufferFormat::bgra32;
    c.queueDepth = 5;
    c.scalesToFit = !showsOverlay_;
    c.preservesAspectRatio = !showsOverlay_;
    c.showsCursor = false;
    // The shortest frame interval depends on use: 5 frames a second without an overlay, 1 while
    // hidden. Medium mode allows up to 60, or the native rate if that is lower, so 50 Hz gives 20
    // ms and 120 Hz gives 1/60 s; an unknown rate also falls back to 60. The other modes set no
    // minimum.
    if (!showsOverlay_) {
        c.minimumFrameInterval = platform::Seconds(1.0 / 5);
    } else if (!visible) {
        c.minimumFrameInterval = platform::Seconds(1);
    } else if (cpuSettings().mode() == CaptureCPUMode::medium) {
        const double rate = nativeRefreshRate_;
        c.minimumFrameInterval = platform::Seconds(rate > 0 && std::isfinite(rate) && rate < 60 ? 1 / std::max(rate, 1.0) : 1.0 / 60);
    } else {
        c.minimumFrameInterval = platform::Seconds::zero();
    }
    return c;
}

// At most one chain of updates runs at a time. A request made during an update needs no chain of
// its own, because cadenceStep() compares the wanted and applied states again when it finishes.
void CaptureOverlayController::updateCaptureCadence() {
    if (isStopped_ || !stream_ || updatingCadence_) return;
    updatingCadence_ = true;
    onMain([](CaptureOverlayController& s) { s.cadenceStep(); });
}

// Repeats until the stream matches the latest request. If the overlay is hidden while the update
// for visible is under way, the completion finds the two states different and sends a second
// update.
void CaptureOverlayController::cadenceStep() {
    if (isStopped_ || !stream_ || appliedVisible_ == captureRequestedVisible_) {
        updatingCadence_ = false;
        return;
    }
    const bool target = captureRequestedVisible_;
    std::weak_ptr<CaptureOverlayController> weak = weak_from_this();
    stream_->updateConfiguration(makeStreamConfiguration(target), [weak, target](platform::Status status) {
        auto self = weak.lock();
        if (!self) return;
        if (!status.ok()) {
            self->updatingCadence_ = false;
            if (!self->isStopped_) self->fail(status.error());
            return;
        }
        // Records what was sent, not the current wish, which may have changed since; otherwise
        // that later change would go unnoticed.
        self->appliedVisible_ = target;
        self->cadenceStep();
    });
}

void CaptureOverlayController::setBypassed(bool bypassed) {
    platform::assertMainThread(system_.mainRunLoop());
    if (bypassed == bypassed_) return;
    bypassed_ = bypassed;
    tracksBypass_ = true;
    applyPresentationVisibility();
    // If nothing is visible and no capture for display is requested, no fade will report the
    // change, so the final amount is sent here. Otherwise the transition reports it step by step.
    if (presentationVisible_ || captureRequestedVisible_) return;
    if (onBypassAmount) onBypassAmount(bypassed ? 0 : 1);
    tracksBypass_ = false;
}

// Scales the shown picture while a new resolution is being chosen, and returns it to 1 when that
// ends. Ending without a running preview does nothing.
void CaptureOverlayController::setResolutionPreview(double scale, bool ended) {
    platform::assertMainThread(system_.mainRunLoop());
    if (!contentView_) return;
    double effective = scale;
    auto& host = contentView_->metalLayerHost();
    if (ended) {
        if (!scalingPreview_) return;
        scalingPreview_ = false;
        effective = 1;
        contentView_->layer()->setBackgroundColor(std::nullopt);
    } else {
        scalingPreview_ = true;
        // A scale below 1 leaves a border around the picture, which this fills with black.
        contentView_->layer()->setBackgroundColor(platform::LayerColour{0, 0, 0, 1});
        if (auto preview = dependencies_.dragPreview ? dependencies_.dragPreview() : std::nullopt) {
            platform::Point anchor{0.5, 0.5};
            auto* displays = system_.find<platform::DisplayServices>();
            std::vector<platform::Rect> rects;
            if (displays)
                if (auto list = displays->activeDisplayList(32); list.ok())
                    for (auto id : list.value) {
                        const platform::Rect r = displays->bounds(id);
                        // Mirrored displays share the same bounds; entering them once keeps the
                        // arrangement from holding two screens in one place.
                        if (std::find(rects.begin(), rects.end(), r) == rects.end()) rects.push_back(r);
                    }
            const platform::Rect current = displays ? displays->bounds(display_.id) : platform::Rect();
            auto index = std::find(rects.begin(), rects.end(), current);
            if (index != rects.end()) {
                platform::Size size = *preview;
                // With no real size difference the direction of growth cannot be worked out, so a
                // display 10% larger is tried instead to find it.
                if (std::abs(size.width - current.width()) <= 1 && std::abs(size.height - current.height()) <= 1)
                    size = {current.width() * 1.1, current.height() * 1.1};
                const std::size_t i = std::size_t(index - rects.begin());
                const auto resized = DisplayArrangementGeometry::resizeInArrangement(rects, i, size.width, size.height);
                const platform::Rect next = i < resized.size() ? resized[i] : current;
                // Gives the share of the growth that falls on the low side. If the width grows
                // from 1000 to 1200 and the left edge moves from 0 to -50, that is 50 / 200 =
                // 0.25. A difference of half a point or less gives the centre, which avoids
                // dividing by almost zero.
                auto axis = [](double currentMin, double nextMin, double previewSide, double currentSide) {
                    if (std::abs(previewSide - currentSide) <= 0.5) return 0.5;
                    return std::clamp((currentMin - nextMin) / (previewSide - currentSide), 0.0, 1.0);
                };
                // Display bounds count y downward, so the vertical share is turned round for the
                // anchor.
                anchor = {axis(current.minX(), next.minX(), size.width, current.width()),
                          1 - axis(current.minY(), next.minY(), size.height, current.height())};
            }
            if (!(anchor == contentView_->previewAnchor)) {
                contentView_->previewAnchor = anchor;
                contentView_->positionMetalLayer();
            }
        }
    }
    const double clamped = std::clamp(effective, 0.25, 4.0);
    // Taken from what is on screen now, so a new step during a running animation continues from
    // there instead of jumping to the last target.
    const double shown = host->presentation().scaleX;
    host->setScale(clamped, clamped);
    // Repeated calls with the same scale leave the running animation alone instead of restarting
    // it.
    if (std::abs(clamped - contentView_->previewScale) > 0.000001) {
        platform::LayerAnimation animation;
        animation.property = platform::AnimatedProperty::scale;
        animation.from = {shown, shown};
        animation.to = {clamped, clamped};
        animation.duration = platform::Seconds{0.065};
        animation.curve = platform::AnimationCurve::easeOut;
        host->addAnimation("resolutionPreview", animation);
        contentView_->previewScale = clamped;
    }
    // scalingPreview_ takes part in the visibility decision: starting a preview can bring back a
    // bypassed overlay, and ending it hides that again.
    applyPresentationVisibility();
}

void CaptureOverlayController::setOverviewActive(bool active) {
    platform::assertMainThread(system_.mainRunLoop());
    if (active == overviewActive_) return;
    overviewActive_ = active;
    tracksOverview_ = true;
    // Raising the token sets a probe already under way apart from later ones. The content checks
    // also start over and pause for two seconds, as the desktop looks different during the change.
    ++contentProbeToken_;
    probingContent_ = false;
    resetContentChecks();
    nextContentProbe_ = now() + platform::Seconds(2);
    applyPresentationVisibility();
    // Without a fade no tick will report the overview amount, so the end value is sent directly;
    // the comparison avoids a repeated report.
    if (active && !transitionTimer_ && overviewAmount_ != 1) {
        overviewAmount_ = 1;
        if (onOverviewAmount) onOverviewAmount(1);
    }
    logLine(std::string("Mission Control filter fade active=") + (active ? "true" : "false") + " display=" + std::to_string(display_.id));
}

}  // namespace vistrel
