#pragma once
// What the compositor draws over a display's desktop: the surfaces every
// picture-owning concern (other applications' windows, this program's windows,
// the Dock, Mission Control's covers, interface windows) hands it.
//
// A provider is asked under the world's lock and answers with an immutable
// snapshot: the content buffers are shared, never written while anyone but
// their provider holds them (a changed window gets another buffer; one drawn
// over once no snapshot holds it keeps its opacity), so the compositor draws
// on its own threads without the lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Duration.h"
#include "platform/display/DisplayTypes.h"

namespace platform::gpu {
class PixelBuffer;
}

namespace platform::sim {

class World;

// A surface's content that its owner redraws in part (a moving picture): it
// knows where one of its contents can differ from an earlier one.
class ContentSeries {
public:
    virtual ~ContentSeries() = default;
    // Rectangles of content pixels outside which this content equals
    // `earlier`'s content (none of them empty; no rectangle: the same
    // pixels); none when not known, as for another series.
    virtual std::optional<std::vector<Rect>> changedSince(const ContentSeries& earlier) const = 0;
};

struct CompositeSurface {
    std::uint64_t windowNumber = 0;   // 0: not a window (no number in the window list)
    int level = 0;                    // window level; higher draws on top
    std::uint64_t order = 0;          // within a level: higher draws on top (ordered front later)
    Rect frame;                       // global points, top-left origin
    double alpha = 1;                 // the window's alpha times its layers' presented opacity
    bool sharingNone = false;         // sharing type none: left out of captures, kept in screenshots
    bool clickThrough = false;        // tagged click-through: left out of `screenshot --capture`
    std::int64_t ownerPid = 0;
    std::string ownerName;
    std::string ownerBundleIdentifier;
    std::string title;
    // The flattened content, premultiplied BGRA, stretched over `frame`; none
    // draws nothing (a window with no content is transparent).
    std::shared_ptr<const gpu::PixelBuffer> content;
    // The series `content` belongs to, when its owner redraws it in part.
    std::shared_ptr<const ContentSeries> series;
    // Changes whenever any member above could; equal generations of a
    // window's surface draw the same pixels.
    std::uint64_t generation = 0;
};

// What a caller takes of the surfaces. Drawing a window's layers into its
// content is the costly part and runs under the world's lock, so a surface
// that `wanted` refuses (judged on everything but its content and the
// opacity its layers add) is dropped before it is drawn, and a listing
// (`contents` false) draws none.
struct SurfaceQuery {
    std::function<bool(const CompositeSurface&)> wanted;  // none: every surface
    bool contents = true;
    // The moment the picture shows, for what moves with time (a scenario
    // window's moving picture); none: now.
    std::optional<Uptime> at;
};

class SurfaceProvider {
public:
    virtual ~SurfaceProvider() = default;
    // The surfaces that intersect `displayFrame` (global points) on `display`,
    // in any order. Runs with the world locked.
    virtual std::vector<CompositeSurface> surfacesOn(DisplayID display, const Rect& displayFrame, const SurfaceQuery& query = {}) = 0;
    // Changes whenever any provider's answer for any display could.
    virtual std::uint64_t surfacesGeneration() const = 0;
};

// The providers of one world, in registration order. A concern registers
// itself when it is installed and stays for the world's life.
void addSurfaceProvider(World& world, SurfaceProvider& provider);
std::vector<SurfaceProvider*> surfaceProviders(World& world);

}  // namespace platform::sim
