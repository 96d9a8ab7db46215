#pragma once
// What the native colour pass keeps for one graded display between frames:
// the exact output of every opaque colour already graded under the current
// prepared state (a table over the 24 colour bits), the display's last frame
// (the caller's own buffer, held, not copied) and, for the last few frames,
// which tiles changed. A frame is compared with the last one tile by tile;
// a drawable that keeps its pixels between uses (one with a nonzero drawable
// key) is written only where the frames since it was last drawn through this
// state changed, any other drawable whole. The picture is the direct pass's,
// bit for bit. A grade kept from one frame to the next always goes through
// the table, which fills as colours come (any content: each colour is
// computed once); a new grade's first frame takes it only while the frames
// before found most of their colours there (translucent texels and a grade
// that changes every frame over many colours take the direct pass).
//
// Make one per graded display when its capture starts and hand it to
// NativeColourPass::encode(..., state, key) with every frame; destroy it (or
// reset() it) when the capture stops, which releases its memory: the colour
// table (64 MiB at most, allocated on the first cached frame) and the held
// frame. A new prepared state, colour profile or frame size starts an empty
// table (a generation number, no clearing) and writes every tile.
//
// The caller's promises: a frame's pixels do not change once it is handed in
// (the next frame is compared with them), and a keyed drawable is drawn only
// through this state, or the state is reset() before it is drawn otherwise.
//
// Threads: frames are graded on the GPU queue's thread, one at a time and in
// the order their command buffers execute; reset(), statistics() and the
// destructor may run on any thread. A frame already committed when the state
// is reset or destroyed is still graded correctly, whole, and leaves nothing.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform::gpu {
class PixelBuffer;
class Texture;
class WorkerPool;
}  // namespace platform::gpu

namespace vistrel {

namespace grade {
struct ExactUniforms;
struct GradeArguments;
struct PickedTargets;
}  // namespace grade

class NativeGradeState {
public:
    // What the state holds and what its last frame did.
    struct Statistics {
        std::size_t cacheBytes = 0;  // the colour table's allocation
        bool frameHeld = false;      // the last frame is held for comparison
        std::uint64_t frames = 0;    // frames graded through this state
        // The last frame: its tiles, those equal to the frame before, those
        // the drawable already held (not written), and of the written ones
        // those that went through the table or directly.
        std::size_t tiles = 0;
        std::size_t unchangedTiles = 0;
        std::size_t keptTiles = 0;
        std::size_t cachedTiles = 0;
        std::size_t directTiles = 0;
        std::uint64_t cachedPixels = 0;  // texels that went through the table
        std::uint64_t gradedPixels = 0;  // of those, computed (not found)
        bool cacheChosen = false;        // the table is the next frame's first choice
    };

    // Width and height of the tiles that are compared and kept as a whole.
    static constexpr int kTileSize = 64;
    // The colour table's size: one 32-bit entry per 24-bit colour.
    static constexpr std::size_t kCacheBytes = std::size_t{4} << 24;
    // Frames whose changed tiles are remembered: a drawable last drawn longer
    // ago than this is written whole.
    static constexpr int kHistory = 8;

    // How tiles that changed are graded: through the table under a kept
    // grade and while it pays (its misses measured frame by frame, a sample
    // of tiles keeps measuring while it does not), or always one way (for
    // measurements).
    enum class Route { adaptive, table, direct };

    // What the source of a frame is known to keep from the frame before it:
    // outside `regions` (pixels, [x0, x1) x [y0, y1)) it equals the picture
    // of `since`, the pixel buffer graded before it (as a window server's
    // dirty rectangles tell). Used only while the state holds that frame;
    // its tiles outside the regions are then taken as unchanged unread.
    struct Changes {
        struct Region {
            int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        };
        const platform::gpu::PixelBuffer* since = nullptr;
        std::vector<Region> regions;
    };

    explicit NativeGradeState(Route route = Route::adaptive);
    ~NativeGradeState();
    NativeGradeState(const NativeGradeState&) = delete;
    NativeGradeState& operator=(const NativeGradeState&) = delete;

    // Forgets every graded colour, the held frame and what each drawable
    // holds, and releases their memory; the next frame starts afresh. Waits
    // for a frame being graded.
    void reset();
    Statistics statistics() const;

private:
    friend class NativeColourPass;
    struct Core;

    // Grades source into destination (same size) for one frame encoded at
    // `epoch`; generation identifies the prepared state, drawableKey the
    // drawable (0: its pixels are not kept). Runs on the GPU queue's thread.
    // `sourceBuffer` names the source's pixel buffer (what Changes::since
    // names), `changes` what is known of it (may be null).
    static void gradeFrame(Core& core, platform::gpu::WorkerPool& pool, const std::shared_ptr<platform::gpu::Texture>& source,
                           platform::gpu::Texture& destination, std::uint64_t drawableKey, std::uint64_t epoch, std::uint64_t generation,
                           const grade::ExactUniforms& uniforms, const grade::GradeArguments& arguments,
                           const grade::PickedTargets& targets, const platform::gpu::PixelBuffer* sourceBuffer, const Changes* changes);
    // The epoch a frame encoded now belongs to: reset() starts the next.
    std::uint64_t epoch() const;

    std::shared_ptr<Core> core_;
};

}  // namespace vistrel
