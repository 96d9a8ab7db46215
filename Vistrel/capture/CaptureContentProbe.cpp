// The content probes of a capture session: small screenshots taken apart from
// its stream, reduced to fingerprints on the probe queue and compared on the
// main thread; and the session's verified-presentation test.
#include <algorithm>
#include <cmath>

#include "Vistrel/capture/CaptureOverlayController.h"
#include "Vistrel/capture/CaptureOverlayError.h"
#include "Vistrel/capture/CaptureSourceProof.h"
#include "Vistrel/capture/SaturationFrameRenderer.h"
#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "platform/core/Clock.h"
#include "platform/core/Dispatch.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"
#include "platform/imaging/Context.h"
#include "platform/imaging/Image.h"

namespace vistrel {

namespace cap = platform::capture;

// One probe, from its start to its result; the box of the captured frame's
// fingerprint is filled on the probe queue before the comparison reads it.
struct CaptureOverlayController::ProbeRequest {
    // Each new probe takes the next number, and a timeout advances the counter too. A callback
    // that carries an older number belongs to an abandoned probe and is dropped.
    int token = 0;
    // Copy of visibilityGeneration_ at the start. If the two differ at the end, the pictures
    // straddle a change of visibility, so the result is discarded and both checks are cleared.
    int generation = 0;
    // The output check's revision at the start, or 0 for a settling probe. The output comparison
    // runs only when it still equals the current revision at the end.
    int revision = 0;
    bool settling = false;
    bool outputApplies = false;
    SampleRef sampleAtStart;
    std::optional<CaptureFingerprint> sourceBefore;  // probe queue, then main
    // Filled by the comparison on the probe queue.
    std::optional<CaptureFingerprint> source, reference, expected, observed;
};

namespace {
// Gives nothing for a null sample or one without an image, so callers skip the comparison instead
// of feeding an empty fingerprint into it, which would count as a full difference of 1.
std::optional<CaptureFingerprint> fingerprintOf(const cap::SampleBuffer* sample, const platform::imaging::Context& context) {
    if (!sample || !sample->imageBuffer) return std::nullopt;
    return CaptureFingerprint(platform::imaging::Image::fromPixelBuffer(sample->imageBuffer), context);
}
}  // namespace

void CaptureOverlayController::resetContentChecks() {
    contentCheck_ = {};
    outputContentCheck_.reset();
}

// Starts at most one probe at a time. It needs the stream's filter and a captured sample, notes
// the sample of this moment and asks for the screenshots. The result returns through
// independentScreenshotFinished and applyContentProbeResult, or contentProbeTimedOut gives the
// probe up.
void CaptureOverlayController::startContentProbe(platform::HostTime at) {
    if (probingContent_ || !captureFilter_) return;
    SampleRef sample = renderer_->probeData().contentProbeSample;
    if (!sample) return;
    // Both gates must open: the planned time and 2 s since the last start. The second still holds
    // when nextContentProbe_ has been moved to an earlier time.
    if (!(at >= nextContentProbe_ && at - contentProbeCadence_.lastStarted >= platform::Seconds(2))) return;
    contentProbeCadence_.lastStarted = at;
    // Probes come 2 s apart during warm-up or within 5 s of the last interaction, otherwise 30 s
    // apart. After warm-up, a probe at 100 s with an interaction at 97 s plans the next for 102 s;
    // with the interaction at 90 s it plans 130 s.
    const platform::Seconds interval{at < probeWarmupUntil_ ? 2 : (at - lastProbeInteraction_ < platform::Seconds(5) ? 2 : 30)};
    nextContentProbe_ = at + interval;
    probingContent_ = true;
    auto probe = std::make_shared<ProbeRequest>();
    probe->token = ++contentProbeToken_;
    probe->generation = visibilityGeneration_;
    probe->settling = outputContentCheck_.settleUntil > at;
    probe->revision = probe->settling ? 0 : outputContentCheck_.revision;
    probe->outputApplies = currentAdjustment_.retro.filter == RetroFilter::off;
    probe->sampleAtStart = sample;

    std::weak_ptr<CaptureOverlayController> weak = weak_from_this();
    const int token = probe->token;
    // The timer is not cancelled when a probe ends in time. The token and probingContent_ tell
    // contentProbeTimedOut whether its own probe is still running.
    system_.mainRunLoop().scheduleOnce(platform::Seconds(4), [weak, token] {
        if (auto self = weak.lock()) self->contentProbeTimedOut(token);
    });
    auto context = probeContext_;
    // The sample held from the start is reduced here; the newer one is reduced after the
    // screenshots. The two show whether the captured frame changed while the reference was taken.
    probeQueue_->async([probe, context] { probe->sourceBefore = fingerprintOf(probe->sampleAtStart.get(), *context); });
    takeProbeScreenshots(probe);
}

// Gives up the probe without failing the session. Advancing the token makes a late result fail the
// token test in applyContentProbeResult, and the next probe waits at least 8 s.
void CaptureOverlayController::contentProbeTimedOut(int token) {
    if (isStopped_ || !probingContent_ || token != contentProbeToken_) return;
    probingContent_ = false;
    ++contentProbeToken_;
    resetContentChecks();
    nextContentProbe_ = now() + platform::Seconds(8);
    logLine("independent screenshot timed out; retaining live stream and cadence watchdog");
}

// Asks for the list of shareable content, then the reference picture of the desktop without the
// overlays, then, where it applies, a picture of the overlay alone. Paths that cannot get a
// picture hand over empty results, so the probe still ends and probingContent_ is cleared.
void CaptureOverlayController::takeProbeScreenshots(std::shared_ptr<ProbeRequest> probe) {
    auto* capture = system_.find<cap::ScreenCapture>();
    if (!capture) return;
    std::weak_ptr<CaptureOverlayController> weak = weak_from_this();
    capture->getShareableContent({.excludeDesktopWindows = false, .onScreenWindowsOnly = true}, [weak, probe](
                                                                                                     platform::Result<cap::ShareableContent> result) {
        auto self = weak.lock();
        if (!self) return;
        if (!result.ok()) {
            if (self->isStopped_ || probe->token != self->contentProbeToken_) return;
            self->nextContentProbe_ = self->now() + platform::Seconds(30);
            self->independentScreenshotFinished(probe, std::nullopt, std::nullopt);
            self->logLine("optional content comparison unavailable; retaining presentation/capture progress checks");
            return;
        }
        // The session may have stopped, or the probe timed out, while the content list was
        // awaited.
        if (self->isStopped_ || probe->token != self->contentProbeToken_) return;
        const cap::ShareableContent& content = result.value();
        const cap::ShareableDisplay* target = nullptr;
        // The physical display is preferred; the display the stream captures serves only when the
        // physical one is not listed.
        for (std::uint32_t id : {self->display_.id, self->actualCaptureID_}) {
            for (const auto& d : content.displays)
                if (d.displayID == id) target = &d;
            if (target) break;
        }
        if (!target) return self->independentScreenshotFinished(probe, std::nullopt, std::nullopt);
        const auto excluded = self->ownClickThroughWindows(content);
        const int overlay = self->overlayWindow_->windowNumber();
        // Without its own overlay among the excluded windows, the reference would show the graded
        // picture instead of the desktop beneath it, so no comparison is made.
        if (std::none_of(excluded.begin(), excluded.end(), [&](const cap::ShareableWindow& w) { return int(w.windowID) == overlay; }))
            return self->independentScreenshotFinished(probe, std::nullopt, std::nullopt);
        const auto filter = cap::ContentFilter::display(*target, excluded);
        auto* displays = self->system_.find<platform::DisplayServices>();
        auto mode = displays ? displays->currentMode(target->displayID) : std::nullopt;
        if (!mode || !confirmedSize(filter.contentRect.size, {double(mode->width), double(mode->height)},
                                    {double(mode->pixelWidth), double(mode->pixelHeight)}))
            return self->independentScreenshotFinished(probe, std::nullopt, std::nullopt);
        cap::StreamConfiguration configuration = self->makeStreamConfiguration(true);
        configuration.width = 80;
        // Keeps the proportions at 80 pixels wide, with the height cut to a whole number and at
        // least 1. For 3840 x 2160 this gives 2160 * 80 / 3840 = 45.
        configuration.height = std::max(1, int(std::trunc(self->pixelSize_.height * 80 / std::max(self->pixelSize_.width, 1.0))));
        configuration.scalesToFit = true;
        const bool withOutput = probe->outputApplies && !probe->settling && self->outputCaptureFilter_;
        const auto outputFilter = self->outputCaptureFilter_;
        auto* capture = self->system_.find<cap::ScreenCapture>();
        // The overlay's picture is requested from inside the reference's completion, so the two
        // are taken one after the other. A failed reference does not prevent the second, because
        // the two checks are judged separately.
        capture->captureSampleBuffer(filter, configuration, [weak, probe, withOutput, outputFilter, configuration, capture](
                                                                platform::Result<cap::SampleBuffer> reference) {
            std::optional<cap::SampleBuffer> first;
            if (reference.ok()) first = reference.value();
            if (!withOutput || !outputFilter) {
                if (auto self = weak.lock()) self->independentScreenshotFinished(probe, first, std::nullopt);
                return;
            }
            capture->captureSampleBuffer(*outputFilter, configuration, [weak, probe, first](platform::Result<cap::SampleBuffer> output) {
                std::optional<cap::SampleBuffer> second;
                if (output.ok()) second = output.value();
                if (auto self = weak.lock()) self->independentScreenshotFinished(probe, first, second);
            });
        });
    });
}

// Reads the renderer's data anew, so the sample here can be newer than the one held from the
// start. The fingerprints are made on the probe queue and only the verdict is posted to the main
// thread.
void CaptureOverlayController::independentScreenshotFinished(std::shared_ptr<ProbeRequest> probe, std::optional<cap::SampleBuffer> reference,
                                                             std::optional<cap::SampleBuffer> output) {
    SaturationFrameRenderer::ProbeData data = renderer_->probeData();
    std::shared_ptr<const platform::imaging::Image> expectedImage;
    // The renderer's own output is used when there is one, else the picture its oracle function
    // builds. With neither, the expected fingerprint stays empty and the output is not compared.
    if (data.contentProbeOutput)
        expectedImage = std::make_shared<platform::imaging::Image>(*data.contentProbeOutput);
    else if (data.contentProbeOracle)
        expectedImage = std::make_shared<platform::imaging::Image>(data.contentProbeOracle());
    std::weak_ptr<CaptureOverlayController> weak = weak_from_this();
    auto context = probeContext_;
    std::shared_ptr<platform::RunLoopPoster> loop = system_.mainRunLoop().poster();
    SampleRef current = data.contentProbeSample;
    probeQueue_->async([weak, probe, context, loop, current, reference, output, expectedImage] {
        if (weak.expired()) return;
        // Source and reference are filled together or not at all, and only when the earlier
        // fingerprint exists, because the desktop check needs all three.
        if (reference && reference->imageBuffer && current && current->imageBuffer && probe->sourceBefore) {
            probe->source = fingerprintOf(current.get(), *context);
            probe->reference = fingerprintOf(&*reference, *context);
        }
        if (expectedImage && output && output->imageBuffer) {
            probe->expected = CaptureFingerprint(*expectedImage, *context);
            probe->observed = fingerprintOf(&*output, *context);
        }
        loop->post([weak, probe] {
            if (auto self = weak.lock()) self->applyContentProbeResult(probe);
        });
    });
}

void CaptureOverlayController::applyContentProbeResult(const std::shared_ptr<ProbeRequest>& probe) {
    // Returns without touching probingContent_, which may by now belong to a newer probe.
    if (probe->token != contentProbeToken_) return;
    probingContent_ = false;
    if (isStopped_ || !presentationVisible_ || waitingForReveal_ || visibilityGeneration_ != probe->generation) {
        resetContentChecks();
        return;
    }
    const platform::HostTime at = now();
    ++contentProbeCount_;
    if (probe->source && probe->reference && probe->sourceBefore) {
        lastContentDifference_ = CaptureFingerprint::difference(*probe->reference, *probe->source);
        if (contentCheck_.update(*probe->sourceBefore, *probe->source, *probe->reference)) {
            const auto lastFrame = renderer_->health()->lastCaptureFrame();
            // Before any captured frame the age is the whole host clock reading, so it shows as a
            // very large number in the log.
            const platform::Seconds captureAge = lastFrame ? at - *lastFrame : at.time_since_epoch();
            logLine("independent desktop check detected stale capture display=" + std::to_string(display_.id) +
                    " source=" + std::to_string(actualCaptureID_) + " sourceReferenceDifference=" + std::to_string(lastContentDifference_) +
                    " concurrentSourceChange=" + std::to_string(CaptureFingerprint::difference(*probe->source, *probe->sourceBefore)) +
                    " captureAge=" + std::to_string(captureAge.count()));
            fail(CaptureOverlayError{CaptureOverlayError::Case::contentUnresponsive}.error());
            return;
        }
    } else {
        // A probe without a full set of pictures breaks the run, so three mismatches in a row
        // means three comparisons with no gap between them.
        contentCheck_ = {};
    }
    // If the revision changed during the probe, or the settling time has not passed, the output
    // check is left as it was, neither updated nor reset.
    if (!probe->settling && probe->revision == outputContentCheck_.revision && outputContentCheck_.settleUntil <= at) {
        if (probe->expected && probe->observed) {
            lastOutputDifference_ = CaptureFingerprint::difference(*probe->observed, *probe->expected);
            if (outputContentCheck_.update(*probe->expected, *probe->observed)) {
                logLine("independent output check detected stale presentation display=" + std::to_string(display_.id));
                fail(CaptureOverlayError{CaptureOverlayError::Case::presentationUnresponsive}.error());
                return;
            }
        } else {
            outputContentCheck_.reset();
        }
    }
    // An output that was never confirmed does not block agreement, and neither does an
    // inconsistent one when a retro filter was on at the start. The desktop check must be
    // consistent in every case.
    const bool agrees = contentCheck_.isConsistent &&
                        !(probe->outputApplies && outputContentCheck_.hasConfirmedOutput && !outputContentCheck_.isConsistent);
    // Storing the distant past makes verifiedPresentation fail at once instead of waiting for the
    // last agreement to grow old.
    lastContentAgreement_ = agrees ? at : kHostDistantPast;
}

// Answers yes only when every condition holds at this moment; nothing is remembered between calls.
// The first test needs a recent agreeing probe, so a session whose probes time out or bring no
// pictures loses its verified state after kRecentAgreement.
bool CaptureOverlayController::verifiedPresentation() const {
    platform::assertMainThread(system_.mainRunLoop());
    const platform::HostTime at = now();
    if (!(at - lastContentAgreement_ < kRecentAgreement)) return false;
    if (!renderer_->health()->presentedOnce() && !outputContentCheck_.hasConfirmedOutput) return false;
    if (isStopped_ || !stream_ || !hasShownFrame_ || !presentationVisible_ || waitingForReveal_ || windowRemoved_ || bypassed_ ||
        overviewActive_)
        return false;
    // A running transition, or a colour blend of 0.99 or less, means the full grade is not on
    // screen yet. The negated comparison also refuses a blend that is not a number.
    if (transitionTimer_ || !(blend_.colour > 0.99)) return false;
    if (!placementMatches()) return false;
    // With a source proof, that proof must be verified. Without one, only a display that names no
    // other display to capture passes.
    if (sourceProof_ ? !sourceProof_->verified() : display_.captureID.has_value()) return false;
    return !renderer_->health()->stallDescription(at).has_value();
}

}  // namespace vistrel
