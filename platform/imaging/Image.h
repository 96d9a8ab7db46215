#pragma once
// Images of the imaging layer: immutable recipes with an extent, evaluated
// only when a context renders them. Pixel values inside a recipe are
// premultiplied RGBA in the working colour space (extended linear sRGB).
// Image coordinates have y pointing up: row 0 of a texture is the top row,
// y = height - 1. Images are cheap to copy and safe to share across threads.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/gpu/ColourSpace.h"

namespace platform::gpu {
class Texture;
class PixelBuffer;
}  // namespace platform::gpu

namespace platform::imaging {

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    bool isEmpty() const { return !(width > 0 && height > 0); }
    Rect intersection(const Rect& other) const;
    // Whether every edge lies on a whole pixel.
    bool onWholePixels() const;
    bool operator==(const Rect&) const = default;
};

// One row segment of pixels, one plane per channel. Planes hold at least the
// segment's length rounded up to whole lanes (platform::gpu::kLaneCount), so
// kernels may always work on whole lanes.
struct PixelSpan {
    float* r = nullptr;
    float* g = nullptr;
    float* b = nullptr;
    float* a = nullptr;
};

class Evaluation;

// Pixels a node keeps in memory whole: rows bottom up, 4 floats a pixel,
// `width` x `height` from (left, bottom), rows `stride` pixels apart (0:
// `width`; a view into a wider store); valid while the node lives.
struct StoredPixels {
    const float* pixels = nullptr;
    int left = 0, bottom = 0, width = 0, height = 0, stride = 0;
    int rowPixels() const { return stride > 0 ? stride : width; }
    const float* row(int r) const { return pixels + 4 * static_cast<std::size_t>(r) * static_cast<std::size_t>(rowPixels()); }
};

// A node of an image recipe. evaluate() fills out[0, n) with the pixels
// whose centres are (x0 + i + 0.5, y + 0.5), writing every one of them (the
// planes it is given are not zeroed); it is only asked for segments inside
// its extent. Called concurrently from worker threads; must not allocate.
class ImageNode {
public:
    explicit ImageNode(Rect extent) : extent_(extent) {}
    virtual ~ImageNode() = default;
    const Rect& extent() const { return extent_; }
    virtual void evaluate(Evaluation& evaluation, int x0, int y, int n, PixelSpan out) const = 0;
    // For a node that keeps its pixels in memory, or only moves or crops
    // such a node's: fills `out` (computing the store on first use) and
    // returns true. Others return false. A crop's pixels may reach past its
    // extent; readers read only inside it.
    virtual bool stored(StoredPixels& /*out*/) const { return false; }
    // Writes the segment as 4 floats a pixel without the planar evaluation
    // (a stored node, a warp sampling memory, or one that only moves,
    // repeats or lays a colour under such a node's pixels) and returns true;
    // returns false, writing nothing, when it would have to be evaluated.
    // Asked only for segments inside its extent; any thread.
    virtual bool copyRow(int /*x0*/, int /*y*/, int /*n*/, float* /*rgba*/) const { return false; }
    // The segment's pixels, 4 floats each, where they already lie in memory
    // as they are (a stored node's row, or a node that only moves, crops or
    // repeats the edges of one), or null. Asked through storedRowOf(); the
    // pointer is valid while the node lives. Any thread.
    virtual const float* storedRow(int /*x0*/, int /*y*/, int /*n*/) const { return nullptr; }

private:
    Rect extent_;
};

class Image {
public:
    Image() = default;  // the empty image
    explicit Image(std::shared_ptr<const ImageNode> node) : node_(std::move(node)) {}

    // A texture (BGRA8 or RGBA16F) read in the given colour space.
    static Image fromTexture(std::shared_ptr<gpu::Texture> texture, gpu::ColourSpace space);
    // A BGRA pixel buffer read in its colour space attachment (sRGB when none).
    static Image fromPixelBuffer(std::shared_ptr<gpu::PixelBuffer> buffer);
    // Premultiplied linear RGBA values, top row first (for tests and probes).
    static Image fromLinearPixels(int width, int height, std::vector<float> rgba);

    // A colour over an extent that covers every picture (premultiplied linear values).
    static Image constantColour(float r, float g, float b, float a);

    bool isEmpty() const { return !node_; }
    Rect extent() const;
    Image cropped(Rect rect) const;
    // Scaled about the origin by (sx, sy), then moved by (tx, ty), sampled
    // bilinearly (outside the extent is transparent). Scales must be above 0.
    Image transformed(double sx, double sy, double tx, double ty) const;
    // The edge pixels repeated outward without end (the extent becomes
    // infinite); for filters that read around the picture. The extent is
    // taken to lie on whole pixels.
    Image clampedToExtent() const;
    // This image over `background` (source over); the extent covers both.
    Image composited(const Image& background) const;
    // A warp over `extent`: each destination pixel centre (x, y) samples this
    // image bilinearly at map(x, y). The input is read once, within
    // `region` (clipped to its extent), the first time a tile needs it.
    using WarpMap = std::function<void(double x, double y, double& sourceX, double& sourceY)>;
    Image warped(Rect extent, Rect region, WarpMap map) const;
    const ImageNode* node() const { return node_.get(); }
    const std::shared_ptr<const ImageNode>& shared() const { return node_; }

private:
    std::shared_ptr<const ImageNode> node_;
};

// The per-tile evaluation state of one worker: scratch planes and the
// results of nodes already evaluated for the current tile (an image used
// twice in a recipe is evaluated once per tile).
class Evaluation {
public:
    Evaluation();
    ~Evaluation();
    Evaluation(const Evaluation&) = delete;
    Evaluation& operator=(const Evaluation&) = delete;

    // Starts a new tile; forgets the previous tile's results and scratch.
    void beginTile();
    // Zeroed planes for n pixels, valid until the next beginTile().
    PixelSpan allocate(int n);
    // The same without zeroing, for planes that evaluate() fills at once.
    PixelSpan allocateUninitialised(int n);
    // Uninitialised room for n pixels of 4 floats each, valid until the next
    // beginTile().
    float* allocateInterleaved(int n);
    // The pixels of an image over the segment, evaluated at most once per
    // tile and row (a resampling node reads its input at several rows).
    PixelSpan input(const Image& image, int x0, int y, int n);
    // Evaluates a node into `out`: every pixel of the segment is written,
    // those outside the node's extent (and the padding past them) with 0.
    void evaluate(const ImageNode& node, int x0, int y, int n, PixelSpan out);
    // The segment as 4 floats a pixel, zero outside the image's extent:
    // copied from memory where the image allows it, else evaluated and
    // interleaved (using this evaluation's scratch, so within one tile).
    void readInterleaved(const Image& image, int x0, int y, int n, float* rgba);

private:
    struct Block;
    std::vector<std::unique_ptr<Block>> blocks_;
    std::size_t blockIndex_ = 0;
    std::size_t blockUsed_ = 0;
    struct Memo {
        const ImageNode* node;
        int x0;
        int y;
        int n;
        PixelSpan span;
    };
    std::vector<Memo> memo_;
};

// The lane-padded length of n pixels.
int paddedLength(int n);
// Zeroes pixels [from, to) of every plane of a span.
void clearSpan(const PixelSpan& span, int from, int to);
// Writes pixels [0, n) of a span as 4 floats a pixel (red, green, blue, alpha).
void interleaveSpan(const PixelSpan& span, int n, float* rgba);
// Writes pixels [0, n) of a span starting at x0 from a stored row of 4 floats
// a pixel covering [rowLeft, rowLeft + rowWidth); pixels outside it are zeroed.
void copyStoredRowToSpan(const PixelSpan& span, int x0, int n, const float* row, int rowLeft, int rowWidth);
// The same into 4 floats a pixel.
void copyStoredRow(float* rgba, int x0, int n, const float* row, int rowLeft, int rowWidth);
// A node's segment as 4 floats a pixel when it can be copied from memory
// (ImageNode::copyRow), zero outside the extent; false, writing nothing, when
// the node would have to be evaluated.
bool copyRowInterleaved(const ImageNode& node, int x0, int y, int n, float* rgba);
// The segment's pixels in memory (ImageNode::storedRow) when every pixel of
// it lies inside the node's extent and in memory; null otherwise.
const float* storedRowOf(const ImageNode& node, int x0, int y, int n);
// For an image made by clampedToExtent(): the columns [first, last] of the
// picture whose edges it repeats, and row y of it (the nearest row of the
// picture) where that row lies in memory over those columns, else null.
// False for any other image.
bool clampedRow(const ImageNode& node, int y, int& first, int& last, const float*& row);
// For an image made by clampedToExtent(): the node whose edges it repeats;
// null for any other image.
const ImageNode* clampedSource(const ImageNode& node);

}  // namespace platform::imaging
