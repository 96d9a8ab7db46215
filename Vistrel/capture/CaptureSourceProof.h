#pragma once
// The proof that a capture shows this display's own live desktop: a marker
// must be seen whole, then, after it was withdrawn, a frame without it must
// arrive; three frames in a row from another screen rectangle latch a wrong
// route for good. Every field is read and written under the proof's lock;
// evaluate() runs on the render queue, the rest on the main thread.
#include <functional>
#include <limits>
#include <mutex>
#include <optional>

#include "Vistrel/capture/CapturedSample.h"
#include "Vistrel/foundation/DisplayInventory.h"
#include "platform/core/JsonFwd.h"

namespace vistrel {

class CaptureSourceProof {
public:
    CaptureSourceProof(CaptureSourcePattern pattern, std::optional<platform::Rect> expectedScreenRect);

    struct Fields {
        CaptureSourcePattern pattern;
        int state = 0;  // 0 waiting for the marker, 1 seen, 2 withdrawn, 3 verified
        platform::HostTime cleanAfter = kHostDistantFuture;
        int seenFrames = 0;
        int bestCells = 0;
        int bufferWidth = 0;
        int bufferHeight = 0;
        std::uint32_t pixelFormat = 0;
        std::optional<platform::Rect> reportedScreenRect;
        std::optional<platform::Rect> expectedScreenRect;
        int wrongRouteFrames = 0;
        bool wrongRouteLatched = false;
        // Called once, after the lock is released, when the whole marker was first seen.
        std::function<void()> onMarkerSeen;
    };

    // State 3 and no latch.
    bool verified() const;
    // Whether the frame may be drawn; updates the proof's counters and state.
    bool evaluate(const platform::capture::SampleBuffer& sample, const MachClock& clock);
    platform::json::Json report() const;

    // Reads or changes the fields under the lock (the owner's marker withdrawal, watchdog and tests).
    template <class F>
    auto withLock(F&& f) {
        std::lock_guard<std::mutex> guard(lock_);
        return f(fields_);
    }

private:
    mutable std::mutex lock_;
    Fields fields_;
};

}  // namespace vistrel
