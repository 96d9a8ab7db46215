#pragma once
// The simulated window server's compositor: what a display shows, drawn into
// BGRA pixel buffers for capture streams, screenshots and the viewer.
//
// A display's picture is its Space's desktop picture, then the surfaces of
// every SurfaceProvider by level and order (each with its alpha, in 8 bits:
// 0.001 draws nothing, 0.999 is opaque), then the cursor unless it is hidden.
// A mirror shows its source's picture, resampled to its own pixel size.
// What a person sees then passes the display's gamma table, as the hardware
// applies it to the display's signal (a mirror its own table); captures are
// taken before it.
//
// Drawing is split in two: snapshotScene() copies what the picture needs
// while the world is locked (cheap: shared, immutable buffers), and a
// Compositor draws that snapshot on any thread, with the world unlocked.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/cursor/CursorServices.h"
#include "platform/display/GammaTables.h"
#include "platform/sim/CompositeScene.h"
#include "platform/sim/SpacesWorld.h"

namespace platform::gpu {
class PixelBuffer;
class WorkerPool;
}  // namespace platform::gpu

namespace platform::sim {

// Which surfaces a picture keeps.
struct SceneSelection {
    bool sharingNone = true;    // windows of sharing type none (a person sees them; captures do not)
    bool clickThrough = true;   // windows tagged click-through
    bool cursor = true;         // the cursor, when no process hides it
    bool gamma = false;         // the display's gamma table (a person sees it; captures do not)
    // Further exclusions (a content filter's); none keeps every surface.
    std::function<bool(const CompositeSurface&)> keep;
};

// A gamma table as the hardware applies it to 8-bit levels: an output level
// per input level and channel, the table's samples interpolated linearly.
struct GammaLookup {
    std::array<std::uint8_t, 256> red{}, green{}, blue{};
    bool operator==(const GammaLookup&) const = default;
};
// The lookup of a transfer table; none for one that leaves every 8-bit level
// as it is (the identity table) or that has no samples.
std::shared_ptr<const GammaLookup> gammaLookup(const TransferTable& table);
// Passes `count` opaque BGRA pixels through the lookup, in place.
void applyGamma(const GammaLookup& lookup, std::uint8_t* pixels, int count);

// Everything one picture of one display needs, taken under the world's lock.
struct DisplayScene {
    DisplayID display = 0;   // the display whose picture this is
    DisplayID source = 0;    // the display drawn: a mirror's source, else `display`
    Rect bounds;             // global points of the picture (a mirror shares its source's)
    int pixelWidth = 0;      // the source's pixels
    int pixelHeight = 0;
    int displayPixelWidth = 0;   // the display's own pixels (a mirror's hardware mode)
    int displayPixelHeight = 0;
    double refreshRate = 60;     // the display's, 60 when its mode reports none
    ShownDesktop desktop;
    std::vector<CompositeSurface> surfaces;  // bottom to top
    std::optional<CursorImage> cursor;       // present when drawn
    Point cursorLocation;                    // global points, top-left origin (where the hot spot lands)
    std::shared_ptr<const GammaLookup> gamma;  // present when the picture passes the display's table

    double scaleX() const { return bounds.width() > 0 ? pixelWidth / bounds.width() : 1; }
    double scaleY() const { return bounds.height() > 0 ? pixelHeight / bounds.height() : 1; }
    // Equal for two scenes that draw the same pixels (same surfaces, desktop,
    // cursor and geometry); cheap, so an unchanged display is not drawn again.
    bool samePicture(const DisplayScene& other) const;
};

// Where the pictures of two scenes can differ, in global points: the frames
// of the surfaces that changed, moved or were restacked (of a window whose
// content series says where it changed, only those parts) and the cursor's
// old and new places, as a few rectangles (none empty; more than eight are
// given as their bounds); no rectangle for the same picture, none when the
// whole picture may differ (another display, size, desktop or gamma).
std::optional<std::vector<Rect>> changedRegions(const DisplayScene& before, const DisplayScene& after);
// Their bounds: an empty rectangle for the same picture.
std::optional<Rect> changedRegion(const DisplayScene& before, const DisplayScene& after);

// The display's picture as it stands (what moves with time as at `at`, when
// given); none when the display is not online. Expects the world's lock to be held.
std::optional<DisplayScene> snapshotScene(World& world, DisplayID display, const SceneSelection& selection,
                                          std::optional<Uptime> at = std::nullopt);
// The display's pixel size (its current mode, turned with the display); 0 x 0 when offline.
// Expects the world's lock to be held.
std::pair<int, int> displayPixelSize(World& world, DisplayID display);

// How a picture fills its buffer.
struct PictureLayout {
    std::optional<Rect> sourceRect;    // display-local points; none: the whole picture
    bool preservesAspectRatio = false; // fit inside the buffer (black around it), else stretch
};

// The buffer pixels (clipped to a width x height buffer) that composeChanged()
// redraws for each of `regions`, outside which the picture stays as it was,
// leaving out the empty ones; none when the picture is scaled (drawn whole).
std::optional<std::vector<Rect>> changedPixels(const DisplayScene& scene, int width, int height, const PictureLayout& layout,
                                               const std::vector<Rect>& regions);

class Compositor {
public:
    // `threads`: 0 uses every core; 1 draws on the calling thread only.
    explicit Compositor(unsigned threads = 0);
    ~Compositor();
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;

    // Draws the scene into `out` (BGRA, opaque): the source rectangle (or the
    // whole picture) scaled to the buffer, then the scene's gamma lookup once
    // over the picture drawn. Any thread; several at once.
    void compose(const DisplayScene& scene, gpu::PixelBuffer& out, const PictureLayout& layout = {});
    // Draws only what lies in `regions` (global points), leaving the rest of
    // `out` as it is: for a buffer that holds the picture of a scene whose
    // changedRegions() to this one gave `regions`. A scaled picture is drawn whole.
    void composeChanged(const DisplayScene& scene, gpu::PixelBuffer& out, const PictureLayout& layout,
                        const std::vector<Rect>& regions);
    // One window alone, on transparent black: its content at the display's
    // scale, scaled to the buffer when `scalesToFit` (keeping its aspect when
    // asked), else at its own size from the top-left corner.
    void composeWindow(const CompositeSurface& surface, double scale, gpu::PixelBuffer& out, bool scalesToFit,
                       bool preservesAspectRatio);

    // Resamples `from` (a region of it, in its pixels) into `to` (a region of
    // it): an area average when shrinking, the nearest pixel when enlarging.
    void resample(const gpu::PixelBuffer& from, const Rect& fromRegion, gpu::PixelBuffer& to, const Rect& toRegion);

    gpu::WorkerPool& workers() { return *pool_; }

private:
    // Draws the scene's own pixels [x0, x0 + out.width) x [y0, y0 + out.height)
    // into `out`, each row through `gamma` when given (while it is in the cache);
    // only the output pixels in `clips` when given (they may overlap).
    struct Clip {
        int x0, y0, x1, y1;
    };
    void composeNative(const DisplayScene& scene, gpu::PixelBuffer& out, int x0, int y0, const GammaLookup* gamma,
                       const std::vector<Clip>* clips = nullptr);
    void composeIn(const DisplayScene& scene, gpu::PixelBuffer& out, const PictureLayout& layout, const std::vector<Rect>* changed);
    std::shared_ptr<const gpu::PixelBuffer> desktopPicture(const DisplayScene& scene);
    bool opaque(const std::shared_ptr<const gpu::PixelBuffer>& content);

    std::unique_ptr<gpu::WorkerPool> pool_;
    std::mutex mutex_;
    struct CachedDesktop {
        DisplayID screen = 0;
        std::uint64_t space = 0;
        std::uint64_t generation = 0;
        int width = 0;
        int height = 0;
        std::shared_ptr<const gpu::PixelBuffer> picture;
    };
    std::vector<CachedDesktop> desktops_;  // newest last, a few
    struct CachedOpacity {
        std::weak_ptr<const gpu::PixelBuffer> content;
        bool opaque = false;
    };
    std::vector<CachedOpacity> opacity_;
    struct KeptNative {
        DisplayScene scene;  // what `picture` shows
        int x0 = 0, y0 = 0;  // its origin in the scene's pixels
        std::shared_ptr<gpu::PixelBuffer> picture;
    };
    std::vector<KeptNative> natives_;  // newest last, a few; taken out while drawn into
};

}  // namespace platform::sim
