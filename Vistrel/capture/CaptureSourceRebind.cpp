// Source proof of a capture session: arming the marker, withdrawing it once
// it was seen, and the one local rebinding of the stream.
#include <algorithm>
#include <unistd.h>

#include "Vistrel/capture/CaptureOverlayController.h"
#include "Vistrel/capture/CaptureOverlayError.h"
#include "Vistrel/capture/CaptureRouteWatch.h"
#include "Vistrel/capture/CaptureSourceMarkerWindow.h"
#include "Vistrel/capture/CaptureSourceProof.h"
#include "Vistrel/capture/SaturationFrameRenderer.h"
#include "Vistrel/foundation/MainRunLoopTimers.h"
#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "platform/core/Clock.h"
#include "platform/core/Dispatch.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"

namespace vistrel {

namespace cap = platform::capture;

namespace {
// Without display services the expected rectangle stays empty, and the proof then rests on the
// marker alone.
std::shared_ptr<CaptureSourceProof> makeProof(platform::System& system, const DisplayInfo& display, const CaptureSourcePattern& pattern) {
    std::optional<platform::Rect> expected;
    if (auto* displays = system.find<platform::DisplayServices>()) expected = displays->bounds(display.id);
    return std::make_shared<CaptureSourceProof>(pattern, expected);
}
}  // namespace

// Starts a proof from the beginning. One random pattern goes to both the marker window and the
// proof, so what is shown is what is looked for, and an earlier marker is closed first.
void CaptureOverlayController::armSourceProof() {
    const CaptureSourcePattern pattern = CaptureSourcePattern::random(display_.frame.size);
    auto proof = makeProof(system_, display_, pattern);
    if (sourceMarker_) sourceMarker_->close();
    sourceMarker_ = CaptureSourceMarkerWindow::make(pattern, display_.frame, display_.backingScaleFactor);
    sourceProof_ = proof;
    sourceProofDeadline_ = now() + platform::Seconds(6);
    renderer_->setSourceProof(proof);
    // Must be in place before the marker goes on screen: evaluate() picks up the callback only on
    // the step out of state 0, so one installed later would not run.
    installMarkerSeen(proof, false);
    sourceMarker_->orderFrontRegardless();
    sourceMarker_->updateWindowServerPicture();
}

// Making a new watch also discards the old count and latch, so a rebound stream starts without its
// predecessor's mismatches.
void CaptureOverlayController::watchRoute() {
    std::optional<platform::Rect> expected;
    if (auto* displays = system_.find<platform::DisplayServices>()) expected = displays->bounds(display_.id);
    routeWatch_ = std::make_shared<CaptureRouteWatch>(expected);
    renderer_->setRouteWatch(routeWatch_);
}

void CaptureOverlayController::installMarkerSeen(const std::shared_ptr<CaptureSourceProof>& proof, bool rebound) {
    // Runs on the render queue: only hops to the main thread, holding both weakly.
    std::weak_ptr<CaptureOverlayController> weak = weak_from_this();
    // The proof stores the callback, so a strong pointer to the proof inside it would keep the
    // proof alive for good.
    std::weak_ptr<CaptureSourceProof> weakProof = proof;
    // Taken here on behalf of the callback, which can then post without touching the controller
    // from the render queue.
    std::shared_ptr<platform::RunLoopPoster> loop = system_.mainRunLoop().poster();
    proof->withLock([&](CaptureSourceProof::Fields& f) {
        f.onMarkerSeen = [weak, weakProof, loop, rebound] {
            loop->post([weak, weakProof, rebound] {
                auto self = weak.lock();
                auto seen = weakProof.lock();
                if (self && seen) self->sourceMarkerSeen(seen, rebound);
            });
        };
    });
}

// Takes the marker off the screen and moves the proof to state 2, from which evaluate() can accept
// a frame without the marker.
void CaptureOverlayController::sourceMarkerSeen(const std::shared_ptr<CaptureSourceProof>& proof, bool rebound) {
    // The posted call can arrive late. One for a replaced proof must not close the marker of the
    // current one.
    if (isStopped_ || proof != sourceProof_) return;
    if (sourceMarker_) sourceMarker_->close();
    sourceMarker_.reset();
    // Read after the close, so that a frame displayed before the withdrawal falls before
    // cleanAfter.
    const platform::HostTime at = now();
    proof->withLock([at](CaptureSourceProof::Fields& f) {
        // Only state 1 advances, so a repeated call can't pull a verified proof back to 2.
        if (f.state == 1) {
            f.state = 2;
            f.cleanAfter = at;
        }
    });
    logLine(std::string(rebound ? "capture rebound source marker verified physical=" : "capture source marker verified physical=") +
            std::to_string(display_.id) + " source=" + std::to_string(actualCaptureID_));
}

// The shared end of a failed rebind. The flag is cleared even for a stopped session; otherwise the
// session fails as sourceUnverified, and the error passed in reaches only the log.
void CaptureOverlayController::rebindFailed(const std::optional<platform::Error>& error) {
    sourceRebinding_ = false;
    if (isStopped_) return;
    const CaptureOverlayError unverified{CaptureOverlayError::Case::sourceUnverified};
    logLine("capture local binding repair failed: " + (error ? error->message : unverified.description()));
    fail(unverified.error());
}

// Replaces the stream in steps: stop the old one, show a new marker, list the shareable content,
// then build the new stream in rebindWithContent(). The session can be stopped between these
// callbacks, so each one checks isStopped_ again.
void CaptureOverlayController::rebindSourceLocally() {
    if (isStopped_ || !stream_) {
        sourceRebinding_ = false;
        return;
    }
    auto old = std::move(stream_);
    stream_.reset();
    // Balanced by the leave at the top of the callback, ahead of its returns, so the group is
    // released even when the controller is gone.
    captureStopGroup().enter();
    std::weak_ptr<CaptureOverlayController> weak = weak_from_this();
    old->stopCapture([weak](platform::Status status) {
        captureStopGroup().leave();
        auto self = weak.lock();
        if (!self) return;
        if (self->isStopped_) {
            self->sourceRebinding_ = false;
            return;
        }
        if (!status.ok()) return self->rebindFailed(status.error());
        if (self->sourceMarker_) self->sourceMarker_->close();
        const CaptureSourcePattern pattern = CaptureSourcePattern::random(self->display_.frame.size);
        self->sourceMarker_ = CaptureSourceMarkerWindow::make(pattern, self->display_.frame, self->display_.backingScaleFactor);
        // The marker has to be on screen before the content is listed, because rebindWithContent()
        // looks for its window in that list.
        self->sourceMarker_->orderFrontRegardless();
        self->sourceMarker_->updateWindowServerPicture();
        auto* capture = self->system_.find<cap::ScreenCapture>();
        if (!capture) return self->rebindFailed(std::nullopt);
        capture->getShareableContent({.excludeDesktopWindows = false, .onScreenWindowsOnly = false},
                                     [weak](platform::Result<cap::ShareableContent> content) {
                                         if (auto self = weak.lock()) self->rebindWithContent(std::move(content));
                                     });
    });
}

// Finds the display, this application and its windows in the fresh list, then sets up the proof,
// the watch and the stream in that order. A missing piece ends in rebindFailed().
void CaptureOverlayController::rebindWithContent(platform::Result<cap::ShareableContent> result) {
    if (isStopped_) {
        sourceRebinding_ = false;
        return;
    }
    if (!result.ok()) return rebindFailed(result.error());
    const cap::ShareableContent& content = result.value();
    const cap::ShareableDisplay* source = nullptr;
    for (const auto& d : content.displays)
        if (d.displayID == actualCaptureID_) source = &d;
    // This process as the window server knows it: the owner of the overlay.
    std::int64_t ownPID = std::int64_t(::getpid());
    // The result of getpid() stands when the overlay isn't listed or has no owning application.
    for (const auto& w : content.windows)
        if (int(w.windowID) == overlayWindow_->windowNumber() && w.owningApplication) ownPID = w.owningApplication->processID;
    const cap::ShareableApplication* own = nullptr;
    for (const auto& a : content.applications)
        if (a.processID == ownPID) own = &a;
    if (!source || !own) return rebindFailed(std::nullopt);
    const std::vector<int> overlays = ClickThroughCaptureWindow::allWindowNumbers();
    std::vector<cap::ShareableWindow> kept;
    // Keeps this application's windows except the overlays. The marker is of another window class
    // and is expected among them.
    for (const auto& w : content.windows)
        if (w.owningApplication && w.owningApplication->processID == own->processID &&
            std::find(overlays.begin(), overlays.end(), int(w.windowID)) == overlays.end())
            kept.push_back(w);
    const int marker = sourceMarker_ ? sourceMarker_->windowNumber() : 0;
    // The proof leaves state 0 only by seeing the marker, so without it in the kept windows there
    // is no point in starting a stream.
    if (std::none_of(kept.begin(), kept.end(), [&](const cap::ShareableWindow& w) { return int(w.windowID) == marker; }))
        return rebindFailed(std::nullopt);
    const auto filter = cap::ContentFilter::display(*source, {*own}, kept);
    // Uses the pattern already on screen; a newly drawn random one would not match the marker.
    auto proof = makeProof(system_, display_, sourceMarker_->pattern());
    installMarkerSeen(proof, true);
    std::weak_ptr<CaptureOverlayController> weak = weak_from_this();
    // Any sample already on the capture queue is handled before the proof changes.
    renderer_->captureQueue()->sync([] {});
    // The renderer receives the proof before the new stream exists, so that stream's first sample
    // is already judged by it.
    renderer_->setSourceProof(proof);
    watchRoute();
    sourceProof_ = proof;
    sourceProofDeadline_ = now() + platform::Seconds(6);
    captureFilter_ = filter;
    // Results gathered from the old stream don't vouch for the new one.
    resetContentChecks();
    lastContentAgreement_ = kHostDistantPast;

    auto* capture = system_.find<cap::ScreenCapture>();
    auto stream = capture->makeStream(filter, makeStreamConfiguration(captureRequestedVisible_), weak_from_this());
    if (!stream) return rebindFailed(std::nullopt);
    if (auto added = stream->addStreamOutput(renderer_, cap::OutputType::screen, renderer_->captureQueue()); !added.ok())
        return rebindFailed(added.error());
    // Set only once the output was added, so the failures above leave no half-built stream in the
    // session.
    stream_ = stream;
    const platform::HostTime at = now();
    // The gate's two times are now and 0.06 + 0.03 = 0.09 seconds later.
    renderer_->setPresentationVisible(presentationVisible_, visibilityGeneration_, OverlayResumeGate{at, at + platform::Seconds(0.06 + 0.03)});
    captureStopGroup().enter();
    // The callback holds the stream strongly, so it can still be stopped after the session has let
    // go of it.
    stream->startCapture([weak, stream](platform::Status status) {
        auto self = weak.lock();
        if (!self || self->isStopped_) {
            // Stopped while the new stream started: stop it too; the group
            // entered for the start is left once, when that stop completes.
            if (status.ok())
                stopStreamAndLeaveGroup([stream](std::function<void()> done) { stream->stopCapture([done](platform::Status) { done(); }); });
            else
                captureStopGroup().leave();
            if (self) self->sourceRebinding_ = false;
            return;
        }
        captureStopGroup().leave();
        if (!status.ok()) {
            // Clears the member only if it still holds this stream, so a late failure can't drop a
            // successor.
            if (self->stream_ == stream) self->stream_.reset();
            return self->rebindFailed(status.error());
        }
        self->logLine("capture binding repaired locally physical=" + std::to_string(self->display_.id) +
                      " source=" + std::to_string(self->actualCaptureID_) +
                      "; virtual sources and neighbouring mirrors retained; awaiting fresh pixel proof");
        // The rebind ends when the stream has started, without waiting for the proof, which goes
        // on through evaluate() and sourceMarkerSeen().
        self->sourceRebinding_ = false;
    });
}

}  // namespace vistrel
