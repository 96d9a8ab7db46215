#pragma once
// The route of a running stream: every frame that reports a screen rectangle
// (pictures and idle frames alike) is compared with the display's own bounds
// for as long as the stream runs, also after its source was proven and on a
// display captured directly. A frame from another rectangle is never shown;
// three in a row latch a wrong route for the life of the watch, after which
// no frame is shown. Its own lock; admit() runs on the capture queue, the
// rest on the main thread.
#include <mutex>
#include <optional>

#include "platform/core/JsonFwd.h"
#include "platform/display/DisplayTypes.h"

namespace platform::capture {
struct SampleBuffer;
}

namespace vistrel {

class CaptureRouteWatch {
public:
    // `expected`: the display's global bounds in points (top-left origin);
    // none compares nothing.
    explicit CaptureRouteWatch(std::optional<platform::Rect> expected);

    // Whether the frame may be shown; counts a mismatching rectangle.
    bool admit(const platform::capture::SampleBuffer& sample);
    bool latched() const;
    // "expectedScreenRect", "reportedScreenRect", "wrongRouteFrames", "wrongDisplayRoute".
    platform::json::Json report() const;

private:
    mutable std::mutex lock_;
    const std::optional<platform::Rect> expected_;
    std::optional<platform::Rect> reported_;
    int wrongFrames_ = 0;
    bool latched_ = false;
};

}  // namespace vistrel
