#pragma once
// The arcade pixel-grid tracker of one renderer: the tracking key, the
// portrait qualification and the lock it hands to the retro chain. Every
// field is guarded by the tracker's own lock; observe() runs on the render
// queue, report() on the main thread. This build takes no measurements, so
// no grid is ever locked (and none is handed out while detection is inactive).
#include <mutex>
#include <optional>
#include <string>

#include "Vistrel/colour/RetroSettings.h"
#include "platform/display/DisplayTypes.h"

namespace platform::gpu {
class PixelBuffer;
}

namespace vistrel {

// One measured grid, as fractions of the capture's size.
struct ArcadeSourceGrid {
    double pitch = 0;
    double boundary = 0;
    double confidence = 0;
    double horizontalPitch = 0;
    double horizontalBoundary = 0;
    bool operator==(const ArcadeSourceGrid&) const = default;
};

struct ArcadeGridLock {
    std::optional<ArcadeSourceGrid> current;
    std::optional<ArcadeSourceGrid> candidate;
    int matches = 0;
    int misses = 0;
};

class ArcadeGridTracker {
public:
    ArcadeGridTracker() = default;

    // `portrait`: the renderer's probe for this frame, none when no probe ran
    // or it gave no answer. Returns the lock after this call's bookkeeping.
    std::optional<ArcadeSourceGrid> observe(const platform::gpu::PixelBuffer& pixelBuffer, RetroFilter filter, bool active,
                                            const std::optional<std::string>& space, std::optional<bool> portrait, double now);

    // What the performance report reads, taken under the lock.
    struct Report {
        int samples = 0;
        bool portraitQualified = false;
        bool locked = false;
        // The lock in capture pixels, when there is one.
        std::optional<double> horizontalPitch, horizontalBoundary, pitch, boundary;
    };
    Report report() const;
    // The tracking key of the last observed frame ("" before the first).
    std::string key() const;

private:
    void resetStateLocked();

    mutable std::mutex lock_;
    ArcadeGridLock state_;
    std::string key_;
    int generation_ = 0;
    bool busy_ = false;
    double nextSample_ = 0;
    bool portraitQualified_ = false;
    int nonPortraitSamples_ = 0;
    int samples_ = 0;
    platform::Size sourceSize_;
};

}  // namespace vistrel
