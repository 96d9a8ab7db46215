/*
 * Decides frame by frame whether a capture may be drawn, from the reported screen rectangle and
 * the number of marker cells found in the picture. evaluate() moves the state from 0 to 1 and from
 * 2 to 3; the step from 1 to 2 comes from outside through withLock(), together with cleanAfter.
 * Frames before state 3 are refused, so the marker itself isn't drawn.
 */
#include "Vistrel/capture/CaptureSourceProof.h"

#include <algorithm>

#include "Vistrel/ui/ViewHelpers.h"
#include "platform/core/Json.h"
#include "platform/gpu/PixelBuffer.h"

namespace vistrel {

CaptureSourceProof::CaptureSourceProof(CaptureSourcePattern pattern, std::optional<platform::Rect> expectedScreenRect) {
    fields_.pattern = std::move(pattern);
    fields_.expectedScreenRect = expectedScreenRect;
}

bool CaptureSourceProof::verified() const {
    std::lock_guard<std::mutex> guard(lock_);
    return fields_.state == 3 && !fields_.wrongRouteLatched;
}

bool CaptureSourceProof::evaluate(const platform::capture::SampleBuffer& sample, const MachClock& clock) {
    // A sample without a display time counts as distant past and so can't pass the cleanAfter test
    // below.
    const platform::HostTime displayed = sample.displayTime ? clock.time(*sample.displayTime) : kHostDistantPast;
    if (!sample.imageBuffer) return false;
    std::function<void()> markerSeen;
    bool render = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        Fields& f = fields_;
        // Once verified, later rectangles are neither recorded nor counted here.
        if (f.state == 3 && !f.wrongRouteLatched) return true;
        bool mismatch = false;
        if (sample.screenRect) {
            f.reportedScreenRect = sample.screenRect;
            if (!f.expectedScreenRect || rectsNearlyEqual(*f.expectedScreenRect, *sample.screenRect)) {
                f.wrongRouteFrames = 0;
            } else {
                mismatch = true;
                if (++f.wrongRouteFrames > 2) f.wrongRouteLatched = true;
            }
        }
        // Leaves before the cells are counted, so a marker seen through a wrong rectangle doesn't
        // advance the state.
        if (f.wrongRouteLatched || mismatch) return false;
        if (f.state == 3) return true;
        const int cells = f.pattern.matchingCells(*sample.imageBuffer);
        const int all = static_cast<int>(f.pattern.colours.size());
        f.seenFrames += 1;
        f.bestCells = std::max(f.bestCells, cells);
        f.bufferWidth = sample.imageBuffer->width();
        f.bufferHeight = sample.imageBuffer->height();
        f.pixelFormat = static_cast<std::uint32_t>(sample.imageBuffer->format());
        if (f.state == 2) {
            // One differing cell is enough: 63 of 64 completes the proof, and this same frame is
            // drawn. A frame displayed before cleanAfter proves nothing.
            if (cells != all && f.cleanAfter <= displayed) {
                f.state = 3;
                render = true;
            }
        } else if (f.state == 0 && cells == all) {
            f.state = 1;
            markerSeen = f.onMarkerSeen;
        }
    }
    // The mutex isn't recursive, so a callback that used the proof would deadlock if it ran inside
    // the block above.
    if (markerSeen) markerSeen();
    return render;
}

platform::json::Json CaptureSourceProof::report() const {
    std::lock_guard<std::mutex> guard(lock_);
    const Fields& f = fields_;
    auto rect = [](const std::optional<platform::Rect>& r) {
        return r ? platform::json::Json::array({r->minX(), r->minY(), r->width(), r->height()}) : platform::json::Json::array();
    };
    return {{"frames", f.seenFrames},
            {"expectedMarkerCells", f.pattern.colours.size()},
            {"bestMarkerCells", f.bestCells},
            {"bufferPixels", {f.bufferWidth, f.bufferHeight}},
            {"pixelFormat", f.pixelFormat},
            {"state", f.state},
            {"wrongDisplayRoute", f.wrongRouteLatched},
            {"wrongRouteFrames", f.wrongRouteFrames},
            {"expectedScreenRect", rect(f.expectedScreenRect)},
            {"reportedScreenRect", rect(f.reportedScreenRect)}};
}

}  // namespace vistrel
