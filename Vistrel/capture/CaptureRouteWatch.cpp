/*
 * Judges each sample by its screen rectangle under one lock: admit() updates the count and the
 * latch, and latched() and report() read them back. The expected rectangle is fixed at
 * construction, so other bounds need a new watch.
 */
#include "Vistrel/capture/CaptureRouteWatch.h"

#include "Vistrel/ui/ViewHelpers.h"
#include "platform/capture/ScreenCapture.h"
#include "platform/core/Json.h"

namespace vistrel {

CaptureRouteWatch::CaptureRouteWatch(std::optional<platform::Rect> expected) : expected_(expected) {}

bool CaptureRouteWatch::admit(const platform::capture::SampleBuffer& sample) {
    std::lock_guard<std::mutex> guard(lock_);
    if (sample.screenRect) {
        reported_ = sample.screenRect;
        if (!expected_ || rectsNearlyEqual(*expected_, *sample.screenRect)) {
            wrongFrames_ = 0;
        } else {
            // A match sets the count back to 0, so mismatches 1 and 2 drop only their own frame
            // and the third in a row latches.
            if (++wrongFrames_ > 2) latched_ = true;
            return false;
        }
    }
    // A frame without a rectangle neither counts nor resets the count.
    return !latched_;
}

bool CaptureRouteWatch::latched() const {
    std::lock_guard<std::mutex> guard(lock_);
    return latched_;
}

platform::json::Json CaptureRouteWatch::report() const {
    std::lock_guard<std::mutex> guard(lock_);
    auto rect = [](const std::optional<platform::Rect>& r) {
        return r ? platform::json::Json::array({r->minX(), r->minY(), r->width(), r->height()}) : platform::json::Json::array();
    };
    return {{"expectedScreenRect", rect(expected_)},
            {"reportedScreenRect", rect(reported_)},
            {"wrongRouteFrames", wrongFrames_},
            {"wrongDisplayRoute", latched_}};
}

}  // namespace vistrel
