#pragma once
// What the native colour pass keeps for one graded display between frames:
// the exact output of every opaque colour already graded under the current
// prepared state (a table over the 24 colour bits), and the display's last
// frame with its graded picture, so that a frame is graded only where it
// changed and only for colours not seen before. The picture is the direct
// pass's, bit for bit. The table is used while few colours are missing from
// it, as measured frame by frame (noise, translucent pictures and a grade
// that changes every frame take the direct pass); while whole frames change,
// or the grade does, only one frame in four is kept.
//
// Make one per graded display when its capture starts and hand it to
// NativeColourPass::encode(..., state) with every frame; destroy it (or
// reset() it) when the capture stops, which releases its memory: the colour
// table (64 MiB at most, allocated on the first cached frame) and two copies
// of the frame. A new prepared state, colour profile or frame size starts an
// empty table (a generation number, no clearing) and grades every tile.
//
// Threads: frames are graded on the GPU queue's thread, one at a time and in
// the order their command buffers execute; reset(), statistics() and the
// destructor may run on any thread. A frame already committed when the state
// is destroyed is still graded correctly, without keeping anything.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform::gpu {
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
        std::size_t keptBytes = 0;   // the kept frame and its graded picture
        std::uint64_t frames = 0;    // frames graded through this state
        // The last frame: its tiles, those kept from the previous frame, and
        // of the graded ones those that went through the table or directly.
        std::size_t tiles = 0;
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

    // How tiles that changed are graded: through the table while it pays (its
    // misses measured frame by frame, a sample of tiles keeps measuring while
    // it does not), or always one way (for measurements).
    enum class Route { adaptive, table, direct };

    explicit NativeGradeState(Route route = Route::adaptive);
    ~NativeGradeState();
    NativeGradeState(const NativeGradeState&) = delete;
    NativeGradeState& operator=(const NativeGradeState&) = delete;

    // Forgets every graded colour and the kept frame and releases their
    // memory; the next frame starts afresh. Waits for a frame being graded.
    void reset();
    Statistics statistics() const;

private:
    friend class NativeColourPass;
    struct Core;

    // Grades source into destination (same size) for one frame; generation
    // identifies the prepared state. Runs on the GPU queue's thread.
    static void gradeFrame(Core& core, platform::gpu::WorkerPool& pool, const platform::gpu::Texture& source,
                           platform::gpu::Texture& destination, std::uint64_t generation, const grade::ExactUniforms& uniforms,
                           const grade::GradeArguments& arguments, const grade::PickedTargets& targets);

    std::shared_ptr<Core> core_;
};

}  // namespace vistrel
