// The session report and performance summary of a capture session, and the
// adjustment handed to a running capture.
#include <cmath>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/capture/CaptureOverlayController.h"
#include "Vistrel/capture/CaptureSourceProof.h"
#include "Vistrel/capture/MetalOverlayView.h"
#include "Vistrel/capture/SaturationFrameRenderer.h"
#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "platform/core/Clock.h"
#include "platform/core/Json.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/gpu/MetalLayer.h"
#include "platform/windows/Layer.h"

namespace vistrel {

using platform::json::Json;

namespace {

// The picture-relevant part: temperature and tint go to the gamma route
// while no retro filter runs.
DisplayAdjustment pictureRelevant(DisplayAdjustment adjustment) {
    // Zeroing both makes a change of temperature or tint alone compare equal in update() while the
    // filter is off, so the output check isn't restarted for it.
    if (adjustment.retro.filter == RetroFilter::off) adjustment.temperature = adjustment.tint = 0;
    return adjustment;
}

// The casts cut toward zero: 1919.9 is reported as 1919.
Json whole(double width, double height) { return Json::array({std::int64_t(width), std::int64_t(height)}); }

}  // namespace

CaptureStatus CaptureOverlayController::status() const {
    platform::assertMainThread(system_.mainRunLoop());
    CaptureStatus s;
    s.failureMessage = failureMessage_;
    s.routingFailure = routingFailure_;
    s.verifiedPresentation = renderer_->health()->presentedOnce();
    // All five conditions must hold at once. The blend test is strict, so 0.99 itself isn't ready
    // yet.
    s.readyToReveal = hasShownFrame_ && !waitingForReveal_ && presentationVisible_ && !windowRemoved_ && blend_.colour > 0.99;
    // With no proof armed, the source counts as verified only if the display has no captureID set.
    s.sourceIdentityVerified = sourceProof_ ? sourceProof_->verified() : !display_.captureID.has_value();
    s.missionControl = overviewActive_;
    s.colourBlend = blend_.colour;
    return s;
}

// Gathers the state of the session, window, view and renderer into one object on the main thread.
// The time is read once, so the age of the last agreement and the health snapshot refer to the
// same moment.
Json CaptureOverlayController::sessionReport() const {
    platform::assertMainThread(system_.mainRunLoop());
    const platform::HostTime at = now();
    const CaptureStatus status = this->status();
    const SaturationFrameRenderer::ProbeData probe = renderer_->probeData();
    const platform::Rect frame = overlayWindow_->frame();

    // A rate that is NaN, infinite, zero or negative falls back to 60, and a usable one is raised
    // to at least 1: 0.5 gives 1, 120 stays 120.
    double fpsLimit = std::isfinite(nativeRefreshRate_) && nativeRefreshRate_ > 0 ? std::max(nativeRefreshRate_, 1.0) : 60;
    // Medium mode lowers the limit but doesn't raise it: 120 becomes 60, 50 stays 50.
    if (cpuSettings().mode() == CaptureCPUMode::medium && fpsLimit > 60) fpsLimit = 60;
    // The applied rate drops to 1 while appliedVisible_ is false, whereas the limit below ignores
    // visibility. Without an overlay both are 5.
    const Json applied = showsOverlay_ ? Json(appliedVisible_ ? fpsLimit : 1.0) : Json(5);
    const Json limit = showsOverlay_ ? Json(fpsLimit) : Json(5);

    Json verification = Json::object();
    if (sourceProof_) {
        verification = sourceProof_->report();
        // Keeps the value of "sourceVerification" an object whatever the proof returned.
        if (!verification.is_object()) verification = Json::object();
    }
    Json frameChanges = {{"complete", probe.frameChanges.complete},
                         {"compared", probe.frameChanges.compared},
                         {"skipped", probe.frameChanges.skipped}};
    // The mean is taken only after at least one comparison, which avoids a division by zero: 3
    // comparisons taking 6 ms together give 2.
    frameChanges["meanCompareMs"] = probe.frameChanges.compared >= 1
                                        ? Json(platform::Milliseconds(probe.frameChanges.compareTime).count() / double(probe.frameChanges.compared))
                                        : Json(0);
    Json filterPixels = Json::array();
    std::optional<platform::imaging::Image> output = probe.contentProbeOutput;
    // The oracle is called only when the probe holds no output. If neither yields an image,
    // "filterPixels" stays an empty array.
    if (!output && probe.contentProbeOracle) output = probe.contentProbeOracle();
    if (output) filterPixels = whole(output->extent().width, output->extent().height);
    const auto drawable = contentView_->metalLayer()->drawableSize();
    const auto bounds = contentView_->metalLayerHost()->model().bounds;

    // Values such as "probePixels", "captureQueueDepth", "drawableCount" and "maximumInFlight" are
    // constants written here, not read from the stream or the renderer, so they don't follow a
    // change made there.
    Json report = {
        {"failureMessage", status.failureMessage},
        {"routingFailure", status.routingFailure},
        {"verifiedPresentation", status.verifiedPresentation},
        {"readyToReveal", status.readyToReveal},
        {"placementValid", placementMatches()},
        {"physicalDisplayID", display_.id},
        {"captureSourceID", actualCaptureID_},
        {"referenceDisplayID", display_.id},
        {"sourceIdentityVerified", status.sourceIdentityVerified},
        {"sourceVerification", verification},
        {"probePixels", 100},
        {"overlayFrame", Json::array({frame.minX(), frame.minY(), frame.width(), frame.height()})},
        {"nativeRefreshHz", nativeRefreshRate_},
        {"presentationVisible", presentationVisible_},
        {"scalingPreview", scalingPreview_},
        {"previewScale", contentView_->previewScale},
        {"bypassed", bypassed_},
        {"missionControl", status.missionControl},
        {"transitioning", transitionTimer_ != nullptr},
        {"colourBlend", status.colourBlend},
        {"curvatureBlend", blend_.curvature},
        {"overlayWindowRemoved", windowRemoved_},
        {"independentContentProbeRunning", probingContent_},
        {"independentContentProbeCount", contentProbeCount_},
        {"independentContentDifference", lastContentDifference_},
        {"independentOutputDifference", lastOutputDifference_},
        {"independentOutputCheckReady", outputContentCheck_.hasConfirmedOutput},
        {"contentCheck", contentCheck_.report()},
        {"outputCheck", outputContentCheck_.report()},
        {"recentHealthyContent", at - lastContentAgreement_ < kRecentAgreement},
        {"frameChanges", frameChanges},
        {"renderHealth", renderer_->health()->snapshot(at)},
        {"metalLayerBounds", Json::array({bounds.width, bounds.height})},
        {"filterPixels", filterPixels},
        {"colourBackend", probe.reportedColourBackend},
        {"colourRasterPolicy", "full-backing-unless-retro"},
        {"drawablePixels", whole(drawable.width, drawable.height)},
        {"overlayWindowAlpha", overlayWindow_->alphaValue()},
        {"overlayContentOpacity", contentView_->layer()->model().opacity},
        {"appliedCaptureFPSLimit", applied},
        {"streamRunning", stream_ != nullptr && !isStopped_},
        {"streamPixels", whole(pixelSize_.width, pixelSize_.height)},
        {"captureFPSLimit", limit},
        {"captureQueueDepth", 5},
        {"drawableCount", 3},
        {"maximumInFlight", 2},
        {"inputTextureCacheEnabled", renderer_->captureTextureCache() != nullptr},
    };
    return report;
}

// Extends the full session report with the renderer's recent timings and the state of its arcade
// grid.
Json CaptureOverlayController::performanceSummary() const {
    platform::assertMainThread(system_.mainRunLoop());
    Json summary = sessionReport();
    summary["recentPerformance"] = renderer_->performance()->summary(system_.clock().uptimeReading());
    const ArcadeGridTracker::Report grid = renderer_->arcadeGrid().report();
    Json arcade = {{"samples", grid.samples}, {"portraitQualified", grid.portraitQualified}, {"locked", grid.locked}};
    // The pitch and phase keys exist only while the grid is locked, so a reader must test for them
    // first. A value the tracker lacks even then is given as 0.
    if (grid.locked) {
        arcade["sourceColumnPitch"] = grid.horizontalPitch.value_or(0);
        arcade["sourceColumnPhase"] = grid.horizontalBoundary.value_or(0);
        arcade["sourceRowPitch"] = grid.pitch.value_or(0);
        arcade["sourceRowPhase"] = grid.boundary.value_or(0);
    }
    summary["arcadePixelGrid"] = arcade;
    return summary;
}

// Restarts the output check when the picture itself will differ, then passes the adjustment on.
// The renderer receives it on every call, the retro frame only when something changed.
void CaptureOverlayController::update(const DisplayAdjustment& adjustment) {
    platform::assertMainThread(system_.mainRunLoop());
    if (!(pictureRelevant(adjustment) == pictureRelevant(currentAdjustment_))) {
        PresentationContentCheck reset;
        // The revision continues from the old check instead of starting over, so the new check
        // never shares its predecessor's number.
        reset.revision = outputContentCheck_.revision + 1;
        reset.settleUntil = now() + platform::Seconds(1);
        outputContentCheck_ = reset;
        // An agreement reached with the old picture doesn't vouch for the new one. With the
        // distant past here, "recentHealthyContent" is false until another agreement is recorded.
        lastContentAgreement_ = kHostDistantPast;
    }
    // Compares the whole adjustment, temperature and tint included, and must come before the
    // assignment, after which the two would be equal.
    const bool changed = !(adjustment == currentAdjustment_);
    currentAdjustment_ = adjustment;
    // A session without an overlay gives its retro frame the off filter, whatever the adjustment
    // asks for.
    if (changed && contentView_) contentView_->retroFrame().update(showsOverlay_ ? adjustment.retro : RetroSettings(RetroFilter::off, true));
    renderer_->setAdjustment(adjustment);
}

}  // namespace vistrel
