#pragma once
// The ripple's shader maths as per-pixel C++ functions: the vertex stage of
// the one full-view triangle, the sample function and the fragment stage
// with its three exposures; and a frame renderer that runs the fragment
// stage over tiles of the target on a worker pool. Any thread.
#include <array>
#include <cstddef>
#include <cstdint>

namespace platform::gpu {
class WorkerPool;
}

namespace vistrel {

// Buffer 0: x world aspect, y wave time, z 1 for a final wave, w the local
// aspect for a waiting ripple (its centre spiral), else 0.
struct RippleParameters {
    float x = 1, y = 0, z = 0, w = 0;
};
// Buffer 1: the local rectangle inside the world, world-normalised, y down.
struct RippleViewport {
    float x = 0, y = 0, z = 1, w = 1;
};

// An RGBA8 picture (R, G, B, A bytes), rows top to bottom, sampled with
// normalised coordinates, clamp-to-edge addressing and linear filtering.
// `pairs`, when set, is the same picture in the sampler's layout (see
// RipplePairs), which the frame renderer reads instead of `pixels`.
struct RippleTexture {
    const std::uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    std::size_t bytesPerRow = 0;
    const std::uint8_t* pairs = nullptr;
    std::size_t pairsBytesPerRow = 0;
};

// The sampler's layout of a picture of w x h: one plane per colour channel
// (R, G, B), each of h + 1 rows (y = -1 ... h-1) of w + 2 entries (x = -1 ...
// w), an entry two bytes: the channel at (x, y) and at (x, y + 1), with x
// and y clamped to the picture. The 2 x 2 texels of a linear tap are then
// the four bytes at one entry and the next, and the clamp to the edge is in
// the data. Made once per picture; any thread.
struct RipplePairs {
    static constexpr int kPlanes = 3;
    static int entriesPerRow(int width) { return width + 2; }
    static int rowsPerPlane(int height) { return height + 1; }
    // Bytes of the whole layout at `bytesPerRow` (at least 2 entriesPerRow).
    static std::size_t size(int height, std::size_t bytesPerRow) {
        return bytesPerRow * static_cast<std::size_t>(kPlanes * rowsPerPlane(height));
    }
    // Fills the layout rows [row0, row1) (row j holds y = j - 1) of every plane.
    static void fill(const RippleTexture& picture, std::uint8_t* pairs, std::size_t bytesPerRow, int row0, int row1);
    // The whole layout, in bands on `pool`.
    static void fill(const RippleTexture& picture, std::uint8_t* pairs, std::size_t bytesPerRow,
                     platform::gpu::WorkerPool& pool);
};

struct RippleVertexOut {
    float x = 0, y = 0;  // clip position
    float u = 0, v = 0;  // texture coordinate, v = 0 at the top
};
// "rippleVertex": the triangle's corner `index` (0, 1, 2).
RippleVertexOut rippleVertex(unsigned index);

using RippleColour = std::array<float, 4>;
// "rippleSample": the bent picture at view coordinate (cx, cy) for the wave
// time in p.y.
RippleColour rippleSample(float cx, float cy, const RippleParameters& p, const RippleViewport& vp,
                          const RippleTexture& texture);
// "rippleFragment": three exposures 1/96 s apart, weighted 1, 4, 1.
RippleColour rippleFragment(float cx, float cy, const RippleParameters& p, const RippleViewport& vp,
                            const RippleTexture& texture);

// A BGRA8 target, rows top to bottom.
struct RippleTarget {
    std::uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    std::size_t bytesPerRow = 0;
};

// Renders the fragment stage at the pixel centres of `target` in
// [x0, x1) x [y0, y1). The per-frame and per-pixel parts of the sample function are
// computed once instead of per exposure; where the wave and the spiral
// cannot move the picture (their weight underflows to zero) the three
// exposures are one sample.
void renderRippleRegion(const RippleParameters& p, const RippleViewport& vp, const RippleTexture& texture,
                        const RippleTarget& target, int x0, int y0, int x1, int y1);
// The whole target in bands of rows on `pool`.
void renderRippleFrame(const RippleParameters& p, const RippleViewport& vp, const RippleTexture& texture,
                       const RippleTarget& target, platform::gpu::WorkerPool& pool);

}  // namespace vistrel
