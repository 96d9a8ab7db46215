#pragma once
// Where the captured pictures a renderer takes changed, as the window
// server's dirty rectangles tell, chained from one taken sample to the next,
// so that the grade reads only what may differ from the frame it holds.
//
// A sample's dirty rectangles are against the stream's picture before it;
// samples the renderer never takes (replaced in the mailbox) add theirs to
// the next taken one, and a picture lost on the way, or one without dirty
// rectangles, leaves the changes unknown until the next taken sample.
//
// Threads: none of its own; the renderer keeps the pending changes under its
// mailbox lock and the chain on its render queue.
#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

#include "Vistrel/colour/NativeGradeState.h"
#include "platform/display/DisplayTypes.h"

namespace platform::gpu {
class PixelBuffer;
}

namespace vistrel {

// Changes since some picture: known regions (pixels), or unknown.
struct KnownChanges {
    using Region = NativeGradeState::Changes::Region;
    // More regions than this are merged into their bounds.
    static constexpr std::size_t kMaxRegions = 8;

    bool known = true;
    std::vector<Region> regions;

    // Adds a sample's dirty rectangles; none makes the changes unknown.
    void add(const std::optional<std::vector<platform::Rect>>& rects);
    void add(const KnownChanges& other);
    void lose() {
        known = false;
        regions.clear();
    }
};

class PictureChanges {
public:
    // Samples remembered: a picture graded longer ago than this is compared whole.
    static constexpr std::size_t kRemembered = 16;

    // A sample taken, with its changes since the sample taken before it.
    void taken(const platform::gpu::PixelBuffer* picture, KnownChanges changes);
    // What `picture` (taken) keeps of `graded` (taken before it, still
    // alive); none when not known.
    std::optional<NativeGradeState::Changes> since(const platform::gpu::PixelBuffer* graded,
                                                   const platform::gpu::PixelBuffer* picture) const;
    void clear() { taken_.clear(); }

private:
    struct Taken {
        const platform::gpu::PixelBuffer* picture = nullptr;  // identity only; newest match is the live one
        KnownChanges changes;
    };
    std::deque<Taken> taken_;  // oldest first
};

}  // namespace vistrel
