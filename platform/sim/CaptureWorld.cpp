// The capture concern: "capture.*", its admin words and its vistrel-sim words.
#include "platform/sim/CaptureWorld.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include "platform/core/Dispatch.h"
#include "platform/core/SharedMemory.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/sim/Compositor.h"
#include "platform/sim/DisplayWorld.h"
#include "platform/sim/PermissionConcerns.h"
#include "platform/sim/WordParsing.h"

namespace platform::sim {

using capture::CaptureErrorCode;
using capture::ContentFilter;
using capture::StreamConfiguration;

// Runs screen capture in the simulated world: clients' streams, viewers' streams and screenshots.
// A stream's tick takes a picture of the world through its filter, compares it with the last one
// delivered, finds a free buffer and sends a DrawJob to a queue. draw() fills the buffer without
// the world's lock; finished() then runs under that lock, updates the stream and sends the frame.
// A delivered buffer stays with the client until it is released, so a slow client leaves its
// stream without buffers. Knobs per display change what a tick delivers, and the last part turns
// filters, configurations and command words into JSON and back.
const char* const kCaptureUsage =
    "  streams                           every capture stream: process, display, size, interval, frames (JSON)\n"
    "  screenshot <display> <file.png> [--capture | --no-gamma]\n"
    "                                    write what a person sees on a display, through its gamma\n"
    "                                    table (--capture: as a capture stream sees it, before the\n"
    "                                    table and without click-through windows; --no-gamma: the\n"
    "                                    picture before the table)\n"
    "  view [display...] [--no-gamma] [--png <folder> [--once]]\n"
    "                                    a window per display, laid out like the arrangement,\n"
    "                                    showing what a person sees; the pointer, clicks, drags,\n"
    "                                    scrolls and keys in it are the world's input there (--png:\n"
    "                                    no windows, each display's picture written to\n"
    "                                    <folder>/display-<id>.png as it changes; --once: the first\n"
    "                                    pictures, then end)\n"
    "  capture <display> freeze|stale|blank|suspend on|off\n"
    "                                    no frames / the picture of now as every later frame /\n"
    "                                    frames without picture (blank or suspended)\n"
    "  capture <display> drop <n>        deliver one of every n + 1 changed pictures (0: all)\n"
    "  capture <display> cross <other> [own|expected] | cross off\n"
    "                                    deliver another display's picture, with its screen\n"
    "                                    rectangle (own) or the captured display's (expected)\n"
    "  capture <display> slow-screenshots <seconds>\n"
    "  capture <display> stop            end the display's streams with an error\n"
    "  capture <display> clear           every capture knob of the display off\n"
    "  capture listing-delay <seconds>   list new windows as shareable only that much later\n"
    "  capture pace on|off               off: streams draw every picture anew, as fast as\n"
    "                                    buffers come back (benchmarks)\n";

namespace {

// The tick of an unpaced stream when nothing else moves it on; finished() and release() normally
// schedule the next one sooner.
constexpr double kUnpacedInterval = 0.05;
constexpr const char* kPermission = "screen-recording";

std::int64_t codeOf(CaptureErrorCode code) { return static_cast<std::int64_t>(code); }

// A refusal the client can act on travels as a reply with these fields, while a malformed request
// throws BadRequest.
Json failure(CaptureErrorCode code, const std::string& message) {
    return Json{{"error", codeOf(code)}, {"domain", capture::kScreenCaptureErrorDomain}, {"message", message}};
}

// Rounds a row of 4-byte pixels up to a multiple of 64 bytes: width 100 needs 400 bytes and gets
// 448, width 16 needs exactly 64 and gets 64.
std::size_t rowBytes(int width) { return (std::size_t(width) * 4 + 63) / 64 * 64; }

// Faults a person sets on one display; the defaults mean none. A new knob also has to be named in
// any(), or describe() and drawAhead() would treat a display with it as untouched.
struct DisplayKnobs {
    bool freeze = false;
    bool stale = false;
    bool blank = false;
    bool suspend = false;
    std::uint32_t drop = 0;
    // The display whose picture is delivered instead; 0 is off. crossOwnRect has meaning just
    // while this is set, so any() leaves it out.
    DisplayID cross = 0;
    bool crossOwnRect = true;
    double slowScreenshots = 0;
    bool any() const { return freeze || stale || blank || suspend || drop || cross || slowScreenshots > 0; }
};

// Names just the knobs that are on, so a display without faults gives an empty object.
Json describeKnobs(const DisplayKnobs& k) {
    Json j = Json::object();
    if (k.freeze) j["freeze"] = true;
    if (k.stale) j["stale"] = true;
    if (k.blank) j["blank"] = true;
    if (k.suspend) j["suspend"] = true;
    if (k.drop) j["drop"] = k.drop;
    if (k.cross) j["cross"] = {{"source", k.cross}, {"rect", k.crossOwnRect ? "own" : "expected"}};
    if (k.slowScreenshots > 0) j["slowScreenshots"] = k.slowScreenshots;
    return j;
}

// One buffer of a stream's pool, in shared memory.
struct Slot {
    // Comes from the stream's nextBuffer, which does not restart with a new pool, so a late
    // release of an old buffer cannot free a newer one.
    std::uint64_t number = 0;
    std::shared_ptr<SharedMemory> memory;
    // A view onto the bytes of `memory`: what is drawn here is what the client sees, with no copy
    // between.
    std::shared_ptr<gpu::PixelBuffer> pixels;
    bool held = false;     // the client has it
    bool drawing = false;  // the compositor writes it
    bool sent = false;     // its memory file went to the client
    // The scene its pixels show, drawn whole at the stream's epoch `holdsEpoch`:
    // the next picture drawn into it redraws only what changed since.
    std::optional<DisplayScene> holds;
    std::uint64_t holdsEpoch = 0;
};

// Owned by the streams or views map; scheduled ticks hold it weakly and drawings refer to it by
// key. Taking it out of its map therefore ends it, and late callbacks find nothing to do.
struct CaptureStream {
    ConnectionID connection = 0;
    std::uint64_t id = 0;
    // A viewer's stream ("admin.view-start"): what a person sees on the
    // display, through its gamma table unless `gamma` is off; no permission,
    // knobs or idle frames, and not listed among the capture streams.
    bool person = false;
    bool gamma = true;
    ContentFilter filter;
    StreamConfiguration configuration;
    std::uint64_t epoch = 0;  // moves on update; older drawings are dropped
    std::vector<std::shared_ptr<Slot>> pool;
    std::vector<std::shared_ptr<Slot>> retired;  // an older pool's buffers the client still holds
    // The size the pool's buffers were made for. freeSlot compares it with the wanted size and
    // retires the whole pool when they differ.
    int poolWidth = 0, poolHeight = 0;
    std::uint64_t nextBuffer = 1;
    std::uint64_t poolFirst = 1;  // the first number of the current pool; older ones are retired
    std::optional<DisplayScene> shown;  // the picture last delivered
    bool shownDrawn = false;            // ... drawn from `shown` as a whole display (not a window, a stale copy or pieces)
    bool drawing = false;
    std::shared_ptr<gpu::PixelBuffer> stale;  // what the stale knob repeats
    // Running totals for streamList(): complete frames sent, idle frames, blank or suspended ones,
    // ticks that found no free buffer, and pictures the drop knob held back. dropCount is not
    // listed; it carries the rhythm of that knob.
    std::uint64_t frames = 0, idle = 0, statusFrames = 0, starved = 0, dropped = 0, dropCount = 0;
    std::uint64_t sentAsDrawnAhead = 0;
    // The display of the latest tick's picture, 0 before the first tick. For a window stream it
    // follows the window, which is how display knobs find such a stream.
    DisplayID lastDisplay = 0;
    // Stays 0 until the first tick has set it; that first tick therefore has no refresh to stand
    // for and takes the world as it is.
    double interval = 0;
    std::uint64_t tick = 0;   // the one scheduled tick that may run
    std::uint64_t ahead = 0;  // the one scheduled drawing ahead of a refresh that may run
    // Kept apart from `drawing`, because a tick waits for its own last drawing but not for one
    // made ahead.
    bool drawingAhead = false;
};

// A picture to draw off the lock: one or more parts of scenes placed in a buffer.
struct Part {
    // A part without a scene is skipped by draw(), which leaves the background there.
    std::optional<DisplayScene> scene;
    bool window = false;         // scene->surfaces.front() alone
    PictureLayout layout;
    bool scalesToFit = false;
    bool preservesAspectRatio = false;
    Rect target;                 // buffer pixels; the whole buffer when it is the whole picture
};

// Carries all that draw() needs, since that runs without the world's lock and must not look at the
// stream. The shared pointers keep the buffer and the compositor alive even if the stream ends or
// the thread count changes meanwhile.
struct DrawJob {
    std::shared_ptr<World::Link> link;
    std::shared_ptr<Compositor> compositor;
    ConnectionID connection = 0;
    std::uint64_t stream = 0;   // 0: a screenshot
    std::uint64_t token = 0;    // a screenshot's
    std::uint64_t epoch = 0;
    std::shared_ptr<Slot> slot;
    std::shared_ptr<SharedMemory> memory;  // a screenshot's own
    std::shared_ptr<gpu::PixelBuffer> out;
    bool transparent = false;
    std::vector<Part> parts;
    bool person = false;                       // a viewer's stream
    std::shared_ptr<gpu::PixelBuffer> repeat;  // the stale picture, copied instead of drawn
    bool keep = false;                         // keep a copy for the stale knob
    std::optional<std::vector<Rect>> changed;  // where it differs from the slot's picture; none: draw it all
    bool ahead = false;                        // drawn ahead of its refresh: kept in the slot, not sent
    Json frame;                                // what the client is told
};

// Copies the area both buffers have in common, from the top left corner. It goes row by row
// because the two may have different row lengths; pixels of a larger target beyond that area keep
// their value.
void copyPixels(const gpu::PixelBuffer& from, gpu::PixelBuffer& to) {
    int w = std::min(from.width(), to.width()), h = std::min(from.height(), to.height());
    for (int y = 0; y < h; ++y)
        std::memcpy(to.baseAddress() + std::size_t(y) * to.bytesPerRow(), from.baseAddress() + std::size_t(y) * from.bytesPerRow(),
                    std::size_t(w) * 4);
}

void draw(DrawJob& job) {
    gpu::PixelBuffer& out = *job.out;
    if (job.repeat) {
        copyPixels(*job.repeat, out);
        return;
    }
    // A single part that covers the buffer is drawn straight into it. The background fill is then
    // skipped, and has to be: composeChanged builds on the pixels already there.
    const bool whole = job.parts.size() == 1 && job.parts[0].target == Rect(0, 0, out.width(), out.height());
    if (!whole)
        for (int y = 0; y < out.height(); ++y) {
            auto* row = reinterpret_cast<std::uint32_t*>(out.baseAddress() + std::size_t(y) * out.bytesPerRow());
            // Fills with opaque black, or with fully transparent pixels for a window's picture, so
            // that places no part covers do not show an earlier frame.
            std::fill(row, row + out.width(), job.transparent ? 0u : 0xFF000000u);
        }
    for (Part& part : job.parts) {
        if (!part.scene) continue;
        // Chooses the compositor's work: redraw the changed regions of a whole picture, draw a
        // whole scene, or draw the front surface alone for a window. A window without surfaces
        // draws nothing.
        auto into = [&](gpu::PixelBuffer& buffer) {
            if (!part.window && whole && job.changed) job.compositor->composeChanged(*part.scene, buffer, part.layout, *job.changed);
            else if (!part.window) job.compositor->compose(*part.scene, buffer, part.layout);
            else if (!part.scene->surfaces.empty())
                job.compositor->composeWindow(part.scene->surfaces.front(), part.scene->scaleX(), buffer, part.scalesToFit,
                                              part.preservesAspectRatio);
        };
        if (whole) {
            into(out);
            continue;
        }
        // The rounded size is kept to at least one pixel, so a very thin part still gets a valid
        // buffer.
        int w = std::max(1, int(std::lround(part.target.width()))), h = std::max(1, int(std::lround(part.target.height())));
        auto piece = gpu::PixelBuffer::make(w, h);
        into(*piece);
        int x0 = int(std::lround(part.target.minX())), y0 = int(std::lround(part.target.minY()));
        // Clips the piece to the buffer on all sides. With a piece 10 wide at x0 = -3 and a buffer
        // 5 wide, `from` is 3 and `to` is 8, so five pixels land in columns 0 to 4.
        for (int y = std::max(0, -y0); y < h && y + y0 < out.height(); ++y) {
            int from = std::max(0, -x0), to = std::min(w, out.width() - x0);
            if (from >= to) continue;
            std::memcpy(out.baseAddress() + std::size_t(y + y0) * out.bytesPerRow() + 4 * std::size_t(x0 + from),
                        piece->baseAddress() + std::size_t(y) * piece->bytesPerRow() + 4 * std::size_t(from),
                        std::size_t(to - from) * 4);
        }
    }
}

// Holds the capture state of one world. Its methods expect the world's lock to be held:
// setCompositorThreads, setCaptureDrawsAhead and the drawing queues take it before they call in.
class CaptureWorld final : public Concern {
public:
    explicit CaptureWorld(World& world) : world_(world) {}
    ~CaptureWorld() override {
        // Drawings in flight finish on their queues' threads; they find the world gone.
        queues_.clear();
    }

    unsigned threads = 1;
    double listingDelay = 0;
    bool paced = true;
    // Has an effect just while `paced` is true, since tick() tests both before it schedules a
    // drawing ahead.
    bool drawsAhead = false;
    std::map<DisplayID, DisplayKnobs> knobs;

    // ---- Geometry ----------------------------------------------------------
    DisplayWorld& displays() { return *world_.concern<DisplayWorld>(); }

    // Holds a copy of the surface, so it stays usable after the provider's list has gone.
    struct FoundWindow {
        DisplayID display = 0;
        CompositeSurface surface;
        double scale = 1;
    };
    // A shareable window (not sharing none) by number; the display under its centre.
    std::optional<FoundWindow> findWindow(std::uint64_t number) {
        // A window can reach over several displays. The first one found is kept until a display
        // that contains the window's centre replaces it, so a window whose centre lies on no
        // display still gets one.
        std::optional<FoundWindow> found;
        for (DisplayID id : displays().onlineList()) {
            const SimDisplay* d = displays().online(id);
            if (!d || d->mirrorOf) continue;
            Rect bounds = displays().bounds(id);
            SurfaceQuery query;
            // Leaves out windows that do not share themselves, so callers see them as not
            // available.
            query.wanted = [number](const CompositeSurface& s) { return s.windowNumber == number && !s.sharingNone; };
            for (SurfaceProvider* provider : surfaceProviders(world_))
                for (CompositeSurface& s : provider->surfacesOn(id, bounds, query)) {
                    Point centre{s.frame.minX() + s.frame.width() / 2, s.frame.minY() + s.frame.height() / 2};
                    if (found && !bounds.contains(centre)) continue;
                    auto [pw, ph] = displayPixelSize(world_, id);
                    found = FoundWindow{id, s, bounds.width() > 0 ? pw / bounds.width() : 1};
                }
        }
        return found;
    }

    // Pixels per point: a display 1440 points wide with 2880 pixels gives 2. A display without
    // width gives 1 instead of dividing by zero.
    double scaleOf(DisplayID id) {
        Rect bounds = displays().bounds(id);
        auto [pw, ph] = displayPixelSize(world_, id);
        return bounds.width() > 0 ? pw / bounds.width() : 1;
    }

    // ---- Shareable content -------------------------------------------------
    Json shareable() {
        capture::ShareableContent content;
        // A display that mirrors another draws nothing of its own: as on the
        // Mac, only the mirrored display is shareable.
        for (DisplayID id : displays().onlineList()) {
            const SimDisplay* d = displays().online(id);
            if (d && d->mirrorOf) continue;
            Rect bounds = displays().bounds(id);
            content.displays.push_back({id, int(std::lround(bounds.width())), int(std::lround(bounds.height())), bounds, scaleOf(id)});
        }
        const double now = secondsOf(world_.uptime());
        // A window that shows on two displays is met twice but listed once, with the scale of the
        // display that comes first in the list.
        std::set<std::uint64_t> listed;
        // Keyed by process, so an application with several windows appears once. emplace keeps the
        // entry made from its first window, and the map puts the list in order of process number.
        std::map<std::int64_t, capture::ShareableApplication> owners;
        for (DisplayID id : displays().onlineList()) {
            const SimDisplay* d = displays().online(id);
            if (!d || d->mirrorOf) continue;
            Rect bounds = displays().bounds(id);
            for (SurfaceProvider* provider : surfaceProviders(world_))
                for (const CompositeSurface& s : provider->surfacesOn(id, bounds, SurfaceQuery{{}, false, std::nullopt})) {
                    // Surfaces without a window number are not windows a client could name, so
                    // they are passed over with the unshared ones.
                    if (!s.windowNumber || s.sharingNone || listed.count(s.windowNumber)) continue;
                    // try_emplace keeps an earlier time if there is one, so the delay runs from
                    // the first listing that met the window. With a delay of 2 seconds, a window
                    // first met at 10 is left out at 11 and listed at 12.
                    double first = firstSeen_.try_emplace(s.windowNumber, now).first->second;
                    if (now - first < listingDelay) continue;
                    listed.insert(s.windowNumber);
                    capture::ShareableWindow w;
                    w.windowID = static_cast<capture::WindowID>(s.windowNumber);
                    w.frame = s.frame;
                    w.windowLayer = s.level;
                    w.owningApplication = capture::ShareableApplication{s.ownerPid, s.ownerBundleIdentifier, s.ownerName};
                    w.title = s.title;
                    w.pointPixelScale = scaleOf(id);
                    owners.emplace(s.ownerPid, *w.owningApplication);
                    content.windows.push_back(std::move(w));
                }
        }
        for (const auto& [pid, application] : owners) content.applications.push_back(application);
        // Forget windows that went, so a number used again counts as new.
        std::erase_if(firstSeen_, [&](const auto& item) { return item.second != -INFINITY && !listed.count(item.first) &&
                                                                   now - item.second >= listingDelay; });
        return toJson(content);
    }

    // Windows there now count as listed long ago (the delay is for new ones).
    void setListingDelay(double seconds) {
        listingDelay = seconds;
        // All times recorded so far are dropped. Windows present now get minus infinity instead,
        // so `now - first` is infinite and passes whatever delay is set.
        firstSeen_.clear();
        for (DisplayID id : displays().onlineList()) {
            Rect bounds = displays().bounds(id);
            for (SurfaceProvider* provider : surfaceProviders(world_))
                for (const CompositeSurface& s : provider->surfacesOn(id, bounds, SurfaceQuery{{}, false, std::nullopt}))
                    if (s.windowNumber) firstSeen_[s.windowNumber] = -INFINITY;
        }
    }

    // ---- Checks ------------------------------------------------------------
    // The refusal of a filter and configuration, or null.
    Json refusal(const ContentFilter& filter, const StreamConfiguration& configuration) {
        // Comes before the source is looked up, so without permission the reply does not tell
        // whether a window or display exists.
        if (!permissionGranted(world_, kPermission))
            return failure(CaptureErrorCode::userDeclined, "The user declined screen recording.");
        // 0 is allowed and stands for the source's own size in pixels, which pictureOf works out.
        if (configuration.width < 0 || configuration.height < 0 || configuration.width > kMaxCaptureSide ||
            configuration.height > kMaxCaptureSide)
            return failure(CaptureErrorCode::invalidParameter, "The frame size is out of range.");
        // The depth is the number of buffers freeSlot may make, so at least one is needed to
        // deliver anything.
        if (configuration.queueDepth < 1 || configuration.queueDepth > 8)
            return failure(CaptureErrorCode::invalidParameter, "The queue depth must be 1 to 8.");
        if (configuration.pixelFormat != gpu::PixelBufferFormat::bgra32)
            return failure(CaptureErrorCode::invalidParameter, "Only 32-bit BGRA frames are delivered.");
        // Negated so that an interval of NaN is refused as well as a negative one.
        if (!(configuration.minimumFrameInterval >= Seconds::zero())) return failure(CaptureErrorCode::invalidParameter, "Bad frame interval.");
        if (filter.kind == ContentFilter::Kind::window) {
            if (!findWindow(filter.windowID)) return failure(CaptureErrorCode::noCaptureSource, "The window is not available.");
        } else if (!displays().online(filter.displayID)) {
            return failure(CaptureErrorCode::noCaptureSource, "The display is not available.");
        }
        return nullptr;
    }

    // ---- Pictures ----------------------------------------------------------
    SceneSelection selectionFor(const ContentFilter& filter, bool cursor) {
        // Turns a client's filter into the test that snapshotScene applies to surfaces. The
        // lambdas hold their own copies of the numbers because they are called after this method
        // has returned.
        SceneSelection selection;
        selection.sharingNone = false;
        selection.cursor = cursor;
        if (filter.kind == ContentFilter::Kind::displayExcludingWindows) {
            std::set<std::uint64_t> excluded(filter.excludedWindows.begin(), filter.excludedWindows.end());
            // Without excluded windows `keep` stays unset, so no test runs for each surface.
            if (!excluded.empty())
                selection.keep = [excluded](const CompositeSurface& s) { return !excluded.count(s.windowNumber); };
        } else if (filter.kind == ContentFilter::Kind::displayExcludingApplications) {
            std::set<std::int64_t> processes(filter.excludedProcesses.begin(), filter.excludedProcesses.end());
            std::set<std::uint64_t> excepted(filter.exceptedWindows.begin(), filter.exceptedWindows.end());
            selection.keep = [processes, excepted](const CompositeSurface& s) {
                // An exception wins over an excluded process: with process 70 excluded and window
                // 12 excepted, 12 stays and 70's window 13 goes. A surface without a window number
                // cannot be excepted.
                return !processes.count(s.ownerPid) || (s.windowNumber && excepted.count(s.windowNumber));
            };
        } else {
            std::uint64_t number = filter.windowID;
            // A window's picture has no pointer, whatever the configuration says.
            selection.cursor = false;
            selection.keep = [number](const CompositeSurface& s) { return s.windowNumber == number; };
        }
        return selection;
    }

    // The picture of a filter for a stream or a screenshot: its parts, its
    // size and the frame information; none when its source is gone.
    struct Picture {
        int width = 0, height = 0;
        Part part;
        Json info;
        DisplayID display = 0;  // the display the filter captures
    };
    std::optional<Picture> pictureOf(const ContentFilter& filter, const StreamConfiguration& configuration, bool honourCross,
                                     std::optional<Uptime> at = std::nullopt) {
        // None tells the caller that the source has gone, which ends a stream and refuses a
        // screenshot. `honourCross` is true for streams and false for screenshots, so the cross
        // knob leaves screenshots alone.
        Picture picture;
        Rect screenRect;
        double scale = 1;
        if (filter.kind == ContentFilter::Kind::window) {
            auto found = findWindow(filter.windowID);
            if (!found) return std::nullopt;
            picture.display = found->display;
            picture.part.scene = snapshotScene(world_, found->display, selectionFor(filter, false));
            if (!picture.part.scene) return std::nullopt;
            picture.part.window = true;
            picture.part.scalesToFit = configuration.scalesToFit;
            picture.part.preservesAspectRatio = configuration.preservesAspectRatio;
            scale = found->scale;
            screenRect = found->surface.frame;
            // The window's own size in pixels: 400 by 300 points at scale 2 is 800 by 600. It also
            // serves as the frame size where the configuration gives none.
            int nw = std::max(1, int(std::lround(found->surface.frame.width() * scale)));
            int nh = std::max(1, int(std::lround(found->surface.frame.height() * scale)));
            picture.width = configuration.width > 0 ? configuration.width : nw;
            picture.height = configuration.height > 0 ? configuration.height : nh;
            // Without scaling to fit, the content keeps the window's own size even if the frame is
            // smaller or larger.
            Rect target(0, 0, nw, nh);
            if (configuration.scalesToFit) target = fitted(nw, nh, picture.width, picture.height, configuration.preservesAspectRatio);
            // Pixels go back to points through the scale. A window of 800 by 600 pixels at scale
            // 2, fitted into 400 by 400 with its proportions kept, has the target 400 by 300 at y
            // 50, so contentRect is (0, 25, 200, 150) and contentScale 0.5.
            picture.info["contentRect"] = toJson(Rect(target.minX() / scale, target.minY() / scale, target.width() / scale,
                                                      target.height() / scale));
            picture.info["contentScale"] = target.width() / nw;
        } else {
            const SimDisplay* d = displays().online(filter.displayID);
            if (!d) return std::nullopt;
            picture.display = d->id;
            DisplayID shown = d->id;
            const DisplayKnobs* k = knobsOf(d->id);
            // Crossing needs the other display online; while it is not, the stream shows its own
            // display again.
            if (honourCross && k && k->cross && displays().online(k->cross)) shown = k->cross;
            picture.part.scene = snapshotScene(world_, shown, selectionFor(filter, configuration.showsCursor), at);
            if (!picture.part.scene) return std::nullopt;
            // `k` is read just when `shown` differs, which happens only if the knob was found, so
            // a display without knobs is not dereferenced here.
            screenRect = displays().bounds(shown != d->id && !k->crossOwnRect ? d->id : shown);
            // The size comes from the captured display, also when another one's picture is shown,
            // so crossing does not change the stream's buffers.
            auto [pw, ph] = displayPixelSize(world_, d->id);
            picture.width = configuration.width > 0 ? configuration.width : pw;
            picture.height = configuration.height > 0 ? configuration.height : ph;
            const DisplayScene& scene = *picture.part.scene;
            scale = scene.scaleX();
            // The source rectangle is in points from the display's own corner, not in global
            // coordinates; without one it is the whole display.
            Rect region = configuration.sourceRect.value_or(Rect(0, 0, scene.bounds.width(), scene.bounds.height()));
            double nw = std::max(1.0, region.width() * scale), nh = std::max(1.0, region.height() * scale);
            picture.part.layout = {configuration.sourceRect, configuration.preservesAspectRatio};
            Rect target = fitted(nw, nh, picture.width, picture.height, configuration.preservesAspectRatio);
            // Frame pixels per point of the source. A display of 1440 by 900 points at scale 2 in
            // a frame of 1440 by 900 gives pointScale 1, a contentRect of the full 1440 by 900,
            // and contentScale 1440 / 2880 = 0.5.
            double pointScale = picture.width / std::max(1.0, region.width());
            picture.info["contentRect"] = toJson(Rect(target.minX() / pointScale, target.minY() / pointScale,
                                                      target.width() / pointScale, target.height() / pointScale));
            picture.info["contentScale"] = target.width() / nw;
        }
        // The part covers the whole frame, which draw() and the change tests require before they
        // reuse earlier pixels.
        picture.part.target = Rect(0, 0, picture.width, picture.height);
        picture.info["screenRect"] = toJson(screenRect);
        picture.info["scaleFactor"] = scale;
        picture.info["colourSpace"] = configuration.colourSpaceName.value_or("sRGB");
        return picture;
    }

    // What a person sees on a display, at the stream's size (its pixels when 0).
    std::optional<Picture> personPicture(const CaptureStream& s) {
        // Changes nothing but gamma from the default selection, unlike selectionFor, which also
        // turns sharingNone off and filters surfaces.
        SceneSelection selection;
        selection.gamma = s.gamma;
        Picture picture;
        picture.display = s.filter.displayID;
        picture.part.scene = snapshotScene(world_, s.filter.displayID, selection);
        if (!picture.part.scene) return std::nullopt;
        picture.width = s.configuration.width > 0 ? s.configuration.width : picture.part.scene->displayPixelWidth;
        picture.height = s.configuration.height > 0 ? s.configuration.height : picture.part.scene->displayPixelHeight;
        picture.part.target = Rect(0, 0, picture.width, picture.height);
        picture.info["screenRect"] = toJson(picture.part.scene->bounds);
        picture.info["scaleFactor"] = picture.part.scene->scaleX();
        return picture;
    }

    // Places content of w by h in a frame. With proportions kept, 2880 by 1800 in 1000 by 1000
    // gives 1000 by 625 at y = floor(187.5) = 187. Sides are at least one pixel, so extreme shapes
    // do not vanish.
    static Rect fitted(double w, double h, int width, int height, bool preserve) {
        if (!preserve) return Rect(0, 0, width, height);
        double fit = std::min(width / w, height / h);
        double tw = std::max(1.0, std::round(w * fit)), th = std::max(1.0, std::round(h * fit));
        return Rect(std::floor((width - tw) / 2), std::floor((height - th) / 2), tw, th);
    }

    // Null for a display no knob was ever set on. Entries are not created here, so asking does not
    // fill the map.
    const DisplayKnobs* knobsOf(DisplayID display) const {
        auto it = knobs.find(display);
        return it == knobs.end() ? nullptr : &it->second;
    }

    // Host nanoseconds; with a paced stream's `period` (seconds), the refresh
    // on its grid that the picture shows, not the moment the loop got to the
    // tick (a tick run a few microseconds early still stands for its own).
    std::uint64_t displayTime(double period = 0) {
        return static_cast<std::uint64_t>(std::llround(refreshShown(period) * 1e9));
    }
    // Host seconds: the refresh on a `period` grid that now stands for (now without one).
    double refreshShown(double period) const {
        double now = std::max(0.0, secondsOf(world_.hostTime()));
        // The small addition lets a tick that runs slightly early count for its own refresh. With
        // a period of 0.1, both 0.29995 and 0.35 give 0.3; without it the first would give 0.2.
        if (period > 0) now = std::floor(now / period + 1e-3) * period;
        return now;
    }
    // What moves with time as it shows at the refresh `refresh` (host
    // seconds) of an `interval` grid: a hundredth of an interval after it,
    // clear of a step that begins there. Host and uptime readings are never
    // compared: the refresh as an uptime is now's plus the host time until it.
    Uptime shownAt(double refresh, double interval) const {
        // For a refresh 0.02 seconds away and an interval of 0.1, this is the present uptime plus
        // 0.021.
        return Uptime(Seconds(secondsOf(world_.uptime()) + refresh + interval / 100 - secondsOf(world_.hostTime())));
    }

    Compositor& compositor() { return *drawer(); }
    std::shared_ptr<Compositor> drawer() {
        // Made at first use, so a thread count set before any drawing costs no second compositor.
        if (!compositor_) compositor_ = std::make_shared<Compositor>(threads);
        return compositor_;
    }
    // One queue per display a stream captures (0: screenshots and the
    // rest), so that displays refreshing together are drawn side by side.
    // Kept until the world goes: a queue is never ended from the world's
    // thread while a drawing on it waits for the world.
    DispatchQueue& queue(DisplayID display) {
        std::shared_ptr<DispatchQueue>& q = queues_[display];
        if (!q) q = world_.makeQueue(display ? "vistrel-sim.compositor." + std::to_string(display) : "vistrel-sim.compositor");
        return *q;
    }
    void setThreads(unsigned n) {
        threads = n;
        // The next drawer() makes one with the new count. Jobs already queued finish with the old
        // one, which they own a share of.
        compositor_.reset();
    }

    // Runs the drawing on the compositor's queue for `display`; the world
    // hears back on that queue, under its lock.
    void dispatch(DrawJob job, DisplayID display = 0) {
        // Both are filled in here, under the world's lock. The lambda holds the job and not
        // `this`, since the world may be gone by the time it runs.
        job.link = world_.link();
        job.compositor = drawer();
        queue(display).async([job = std::move(job)]() mutable {
            draw(job);
            // The stale knob needs a copy of its own: the drawn buffer goes to the client and is
            // later drawn over.
            std::shared_ptr<gpu::PixelBuffer> kept;
            if (job.keep) {
                kept = gpu::PixelBuffer::make(job.out->width(), job.out->height());
                copyPixels(*job.out, *kept);
            }
            // Delivered from here under the world's lock, not after a hop to
            // the world's scheduler: the frame leaves as soon as it is drawn.
            std::lock_guard<std::mutex> lock(job.link->mutex);
            // The link's lock is held from this test to the end of finished(), so the world found
            // here stays in place while it is used. It is taken before the world's own lock;
            // another order elsewhere could deadlock.
            World* world = job.link->world;
            if (!world) return;
            std::lock_guard<std::recursive_mutex> worldLock(world->mutex());
            if (auto* self = world->concern<CaptureWorld>()) self->finished(std::move(job), kept);
        });
    }

    // ---- Streams -----------------------------------------------------------
    using Key = std::pair<ConnectionID, std::uint64_t>;
    // Clients choose the stream numbers, so the connection is part of the key and two clients may
    // both use 1.
    std::map<Key, std::shared_ptr<CaptureStream>> streams;
    std::map<Key, std::shared_ptr<CaptureStream>> views;  // the viewers' person streams
    // Viewers' streams live apart, which keeps them out of streamList() and away from the knobs
    // that walk over `streams`.
    std::map<Key, std::shared_ptr<CaptureStream>>& mapOf(const CaptureStream& s) { return s.person ? views : streams; }

    std::string label(const CaptureStream& s) {
        return "stream=" + std::to_string(s.connection) + "/" + std::to_string(s.id) + " " + sourceText(s.filter);
    }
    static std::string sourceText(const ContentFilter& f) {
        return f.kind == ContentFilter::Kind::window ? "window=" + std::to_string(f.windowID) : "display=" + std::to_string(f.displayID);
    }

    // Answers with a refusal instead of throwing, and stores nothing until the checks have passed.
    // A width or height of 0 is kept as it is and worked out at each tick, so such a stream
    // follows its source when that changes size.
    Json start(HandlerContext& c, std::uint64_t id, const ContentFilter& filter, const StreamConfiguration& configuration) {
        Key key{c.connection, id};
        if (streams.count(key)) return failure(CaptureErrorCode::attemptToStartStreamState, "The stream is already running.");
        if (Json refused = refusal(filter, configuration); !refused.is_null()) return refused;
        auto s = std::make_shared<CaptureStream>();
        s->connection = c.connection;
        s->id = id;
        s->filter = filter;
        s->configuration = configuration;
        streams[key] = s;
        world_.log("capture-start " + label(*s) + " " + sizeText(configuration) + " by=" + world_.processName(c.connection));
        schedule(s, 0);
        return Json{{"error", 0}};
    }

    static std::string sizeText(const StreamConfiguration& c) {
        char interval[32];
        std::snprintf(interval, sizeof interval, "%g", c.minimumFrameInterval.count());
        return "size=" + std::to_string(c.width) + "x" + std::to_string(c.height) + " interval=" + interval +
               " depth=" + std::to_string(c.queueDepth);
    }

    Json update(HandlerContext& c, std::uint64_t id, const StreamConfiguration& configuration) {
        auto it = streams.find({c.connection, id});
        if (it == streams.end()) return failure(CaptureErrorCode::attemptToConfigStreamState, "The stream is not running.");
        // A refused update leaves the running stream with its old configuration, because nothing
        // has been changed yet.
        if (Json refused = refusal(it->second->filter, configuration); !refused.is_null()) return refused;
        CaptureStream& s = *it->second;
        s.configuration = configuration;
        // Drawings under way carry the old number, so finished() does not send them, and pictures
        // held by the buffers no longer count as a base for redrawing changes.
        ++s.epoch;
        // Without this the next tick could find the same scene and send an idle frame, although
        // the new configuration asks for another picture.
        s.shown.reset();
        world_.log("capture-update " + label(s) + " " + sizeText(configuration));
        schedule(it->second, 0);
        return Json{{"error", 0}};
    }

    // Erasing is enough: a scheduled tick no longer finds the stream, and neither does a drawing
    // that ends later. The client gets no "capture.stopped" event, since it asked for the stop
    // itself.
    Json stop(HandlerContext& c, std::uint64_t id) {
        auto it = streams.find({c.connection, id});
        if (it == streams.end()) return failure(CaptureErrorCode::attemptToStopStreamState, "The stream is not running.");
        world_.log("capture-stop " + label(*it->second));
        streams.erase(it);
        return Json{{"error", 0}};
    }

    // The window server ends a stream: the client hears why.
    void end(const std::shared_ptr<CaptureStream>& s, CaptureErrorCode code, const std::string& message) {
        auto& map = mapOf(*s);
        auto it = map.find({s->connection, s->id});
        // The client may have stopped this stream and started another under the same number;
        // comparing the pointers keeps the new one from being ended in its place.
        if (it == map.end() || it->second != s) return;
        map.erase(it);
        if (s->person) {
            world_.send(s->connection, Json{{"event", "view.stopped"}, {"stream", s->id}, {"message", message}});
            return;
        }
        world_.log("capture-ended " + label(*s) + " error=" + std::to_string(codeOf(code)));
        world_.send(s->connection, Json{{"event", "capture.stopped"}, {"stream", s->id}, {"error", codeOf(code)},
                                        {"domain", capture::kScreenCaptureErrorDomain}, {"message", message}});
    }

    // Gives a buffer back for reuse. A release for a stream that has ended, or for a number not
    // held, changes nothing, so a client need not time its releases against a stop.
    void release(HandlerContext& c, std::uint64_t id, std::uint64_t buffer, bool person = false) {
        auto& map = person ? views : streams;
        auto it = map.find({c.connection, id});
        if (it == map.end()) return;
        CaptureStream& s = *it->second;
        // An unpaced stream may have been waiting for this buffer, so it goes on at once. While a
        // drawing runs, finished() does the scheduling.
        if (!paced && !s.person && !s.drawing) schedule(it->second, 0);
        for (auto& slot : s.pool)
            if (slot->number == buffer) slot->held = false;
        // A retired buffer is not used again. It goes as soon as neither the client nor the
        // compositor has it.
        std::erase_if(s.retired, [&](const std::shared_ptr<Slot>& slot) {
            if (slot->number == buffer) slot->held = false;
            return !slot->held && !slot->drawing;
        });
    }

    // The stream's next tick, in place of the one scheduled before.
    void schedule(const std::shared_ptr<CaptureStream>& s, double delay) {
        std::weak_ptr<CaptureStream> weak = s;
        // Raising the number makes callbacks scheduled earlier out of date: they compare their
        // token and return. An immediate tick from update() thus replaces the waiting one, and the
        // stream does not tick twice from then on.
        std::uint64_t token = ++s->tick;
        world_.schedule(Seconds(delay), [this, weak, token] {
            auto stream = weak.lock();
            // The map is asked too, because a stopped stream may still be alive through another
            // shared pointer.
            if (stream && stream->tick == token && mapOf(*stream).count({stream->connection, stream->id})) {
                if (stream->person) personTick(stream);
                else tick(stream);
            }
        });
    }

    // Seconds from now to the stream's next tick, on the display's refresh grid in
    // host time (where Metal layers latch). A delay of one interval from each tick
    // would add the loop's lateness to every frame (57 frames a second for 60) and
    // drift against the latch; a tick the loop ran very late skips to the next.
    double untilNextRefresh(const CaptureStream& s) const {
        // With an interval of 0.1 and now at 0.234 the next refresh is 0.3, a wait of 0.066. At
        // 0.29 it would be 0.01 away, under a quarter interval, so 0.4 is taken and the wait is
        // 0.11. The interval must be above 0, which tick() and personTick() see to before they
        // call.
        const double now = secondsOf(world_.hostTime());
        double next = (std::floor(now / s.interval + 1e-6) + 1) * s.interval;
        if (next - now < s.interval / 4) next += s.interval;
        return next - now;
    }

    Json statusFrame(const CaptureStream& s, capture::FrameStatus status, const Json& info) {
        Json frame = info;
        frame["event"] = "capture.frame";
        frame["stream"] = s.id;
        frame["status"] = static_cast<std::int64_t>(status);
        // Paced frames carry the time of their refresh, unpaced ones the time of now.
        frame["displayTime"] = displayTime(paced ? s.interval : 0);
        return frame;
    }

    // A free buffer of the stream's pool, the first one that holds `prefer` (drawn ahead) if any.
    std::shared_ptr<Slot> freeSlot(CaptureStream& s, int width, int height, const DisplayScene* prefer = nullptr) {
        // Another size, or a queue depth below the present number of buffers, retires the pool.
        // Buffers held or being drawn move to `retired`; the others go at once. A greater depth
        // keeps the pool and lets it grow.
        if (width != s.poolWidth || height != s.poolHeight || s.pool.size() > std::size_t(s.configuration.queueDepth)) {
            for (auto& slot : s.pool)
                if (slot->held || slot->drawing) s.retired.push_back(slot);
            s.pool.clear();
            // Goes out with later frames as "firstBuffer", so the client knows which numbers
            // belong to an older pool.
            s.poolFirst = s.nextBuffer;
            s.poolWidth = width;
            s.poolHeight = height;
        }
        // The epoch has to match as well as the picture: the same scene drawn under another
        // configuration has other pixels.
        if (prefer)
            for (auto& slot : s.pool)
                if (!slot->held && !slot->drawing && slot->holds && slot->holdsEpoch == s.epoch && slot->holds->samePicture(*prefer))
                    return slot;
        for (auto& slot : s.pool)
            if (!slot->held && !slot->drawing) return slot;
        // Null means the client or the compositor has every buffer the depth allows. The caller
        // then skips this picture and tries again at a later tick.
        if (s.pool.size() >= std::size_t(s.configuration.queueDepth)) return nullptr;
        std::size_t bytesPerRow = rowBytes(width);
        auto memory = SharedMemory::create(bytesPerRow * std::size_t(height), "vistrel-sim-frame");
        if (!memory) return nullptr;
        auto slot = std::make_shared<Slot>();
        // The number is taken after the memory was made, so a failed allocation uses none up.
        slot->number = s.nextBuffer++;
        slot->memory = *memory;
        slot->pixels = gpu::PixelBuffer::wrap(width, height, gpu::PixelBufferFormat::bgra32, bytesPerRow, (*memory)->data(),
                                              (*memory)->size(), *memory);
        s.pool.push_back(slot);
        return slot;
    }

    // Decides what one refresh delivers: an end, nothing, a frame without picture, an idle frame
    // or a new picture. The order counts, since each step assumes the earlier ones did not apply.
    void tick(const std::shared_ptr<CaptureStream>& sp) {
        CaptureStream& s = *sp;
        // Asked at each tick, so taking the permission away ends streams that already run.
        if (!permissionGranted(world_, kPermission))
            return end(sp, CaptureErrorCode::userDeclined, "The user declined screen recording.");
        // A paced tick stands for its refresh (on the grid of the interval its last tick set).
        std::optional<Uptime> at;
        // Uses the interval the last tick set, before this tick works out a new one.
        if (paced && s.interval > 0) at = shownAt(refreshShown(s.interval), s.interval);
        std::optional<Picture> picture = pictureOf(s.filter, s.configuration, true, at);
        if (!picture) {
            bool window = s.filter.kind == ContentFilter::Kind::window;
            return end(sp, CaptureErrorCode::noCaptureSource,
                       window ? "The window is no longer available." : "The display is no longer available.");
        }
        s.lastDisplay = picture->display;
        // The display's refresh rate limits the pace: at 60 a minimum interval of 0 becomes 1/60
        // second, while one of 0.1 stays 0.1.
        double refresh = picture->part.scene ? picture->part.scene->refreshRate : 60;
        // Unpaced streams draw again when a drawing ends or a buffer comes back.
        s.interval = paced ? std::max(s.configuration.minimumFrameInterval.count(), 1.0 / refresh) : kUnpacedInterval;
        const double untilRefresh = paced ? untilNextRefresh(s) : s.interval;
        // The next tick is set before the returns below, so a frozen, idle or starved stream still
        // goes on.
        schedule(sp, untilRefresh);
        if (paced && drawsAhead) scheduleAhead(sp, untilRefresh);

        DisplayKnobs none;
        const DisplayKnobs& k = knobsOf(picture->display) ? *knobsOf(picture->display) : none;
        // Freezing sends nothing at all, not even idle frames, although the ticks continue.
        if (k.freeze) return;
        if (k.blank || k.suspend) {
            ++s.statusFrames;
            // These frames name no buffer, so the client has nothing to release. With both knobs
            // on, blank wins.
            world_.send(s.connection, statusFrame(s, k.blank ? capture::FrameStatus::blank : capture::FrameStatus::suspended, picture->info));
            return;
        }
        // Dropping the copy while the knob is off makes the next "stale on" keep a picture of that
        // moment instead of an old one.
        if (!k.stale) s.stale.reset();
        // Compares with the picture last delivered, not the last one looked at, so a change
        // skipped for want of a buffer is still seen as new. Unpaced streams draw in any case.
        if (paced && s.shown && picture->part.scene->samePicture(*s.shown)) {
            ++s.idle;
            world_.send(s.connection, statusFrame(s, capture::FrameStatus::idle, picture->info));
            return;
        }
        if (s.drawing) return;  // the last picture is still being drawn; this one follows next tick
        // With n = 2 the counts 0 and 1 are dropped and 2 is delivered, since 2 % 3 is 2; then it
        // starts over. Idle ticks do not reach this line, so just changed pictures count.
        if (k.drop && s.dropCount++ % (k.drop + 1) != k.drop) {
            ++s.dropped;
            return;
        }
        auto slot = freeSlot(s, picture->width, picture->height, &*picture->part.scene);
        // `shown` stays as it was, so the next tick finds the picture still new and tries again.
        if (!slot) {
            ++s.starved;
            return;
        }
        // From here the slot and the stream are marked as drawing. Each way out has to lead to
        // finished(), or the stream would wait for good.
        DrawJob job = jobFor(s, slot, std::move(picture->part));
        job.transparent = s.filter.kind == ContentFilter::Kind::window;
        job.frame = statusFrame(s, capture::FrameStatus::complete, picture->info);
        // The first picture after the knob goes on is drawn and copied, as the next line asks;
        // once that copy exists, later frames repeat it.
        if (k.stale && s.stale) job.repeat = s.stale;
        job.keep = k.stale && !s.stale;
        // Unpaced streams draw the whole picture each time.
        if (paced) job.changed = changedSince(*slot, job);
        // Two different questions: job.changed compares with the old pixels of this slot, the
        // dirty rectangles with the frame the client saw last. With several buffers in turn the
        // slot can be older than that frame.
        if (auto dirty = changedSinceShown(s, job)) {
            Json rects = Json::array();
            for (const Rect& r : *dirty) rects.push_back(toJson(r));
            job.frame["dirtyRects"] = std::move(rects);
        }
        // Drawn ahead, the slot holds this picture already: it goes now.
        if (job.changed && job.changed->empty() && !job.repeat && !job.keep) {
            // An empty list of changes means the pixels are right already, while no list means the
            // whole must be drawn. The job skips the queue and finishes here, where the world's
            // lock is already held.
            ++s.sentAsDrawnAhead;
            return finished(std::move(job), nullptr);
        }
        dispatch(std::move(job), s.lastDisplay);
    }

    // A paced stream's next picture, drawn a quarter interval before its
    // refresh into a free buffer as the world stands then (what moves with
    // time as just after the refresh), so that the refresh's tick finds it
    // drawn and sends it at once. The tick still decides: it takes the
    // buffer only for the same picture, else draws what differs.
    void scheduleAhead(const std::shared_ptr<CaptureStream>& s, double untilRefresh) {
        // With an interval of 0.1 and 0.066 to go, the drawing starts in 0.041 seconds. If less
        // than a quarter interval remains there is no time for it, and the tick draws as usual.
        const double delay = untilRefresh - s->interval / 4;
        if (delay <= 0) return;
        // Fixed now as a host time, so that a callback that runs late still draws for the refresh
        // it was meant for.
        const double refresh = secondsOf(world_.hostTime()) + untilRefresh;
        std::weak_ptr<CaptureStream> weak = s;
        const std::uint64_t token = ++s->ahead;
        world_.schedule(Seconds(delay), [this, weak, token, refresh] {
            auto stream = weak.lock();
            // Asks `streams` alone, because viewers' streams are not drawn ahead.
            if (stream && stream->ahead == token && streams.count({stream->connection, stream->id})) drawAhead(stream, refresh);
        });
    }

    void drawAhead(const std::shared_ptr<CaptureStream>& sp, double refresh) {
        CaptureStream& s = *sp;
        // Waits for other drawings of the stream to end and for a first delivered picture to
        // compare with. Windows are left out: finished() keeps no scene for a window's buffer, so
        // the tick could not recognise the result.
        if (s.drawing || s.drawingAhead || !s.shown || s.filter.kind == ContentFilter::Kind::window ||
            !permissionGranted(world_, kPermission))
            return;
        std::optional<Picture> picture = pictureOf(s.filter, s.configuration, true, shownAt(refresh, s.interval));
        // An unchanged picture would give an idle frame at the tick, so there is nothing to draw.
        if (!picture || picture->display != s.lastDisplay || picture->part.scene->samePicture(*s.shown)) return;
        // A knob can make the tick send something other than this picture, so no work is done
        // ahead for such a display.
        if (const DisplayKnobs* k = knobsOf(picture->display); k && k->any()) return;
        auto slot = freeSlot(s, picture->width, picture->height);
        if (!slot) return;
        // Built by hand because jobFor would also set s.drawing, and the tick would then skip its
        // refresh while this drawing runs.
        DrawJob job;
        job.connection = s.connection;
        job.stream = s.id;
        job.epoch = s.epoch;
        job.slot = slot;
        job.out = slot->pixels;
        job.parts.push_back(std::move(picture->part));
        job.ahead = true;
        // Needs the job's epoch, buffer and part, so it comes after they are set.
        job.changed = changedSince(*slot, job);
        slot->drawing = true;
        s.drawingAhead = true;
        dispatch(std::move(job), s.lastDisplay);
    }

    // The buffer pixels where the next picture can differ from the one the
    // stream delivered last; none when unknown (the client takes it as anywhere).
    static std::optional<std::vector<Rect>> changedSinceShown(const CaptureStream& s, const DrawJob& job) {
        // `shown` has to have been drawn as a whole picture; after a window or a repeated stale
        // copy, it does not describe the pixels the client has.
        if (job.repeat || !s.shown || !s.shownDrawn || job.parts.size() != 1) return std::nullopt;
        const Part& part = job.parts.front();
        if (part.window || !part.scene || !(part.target == Rect(0, 0, job.out->width(), job.out->height()))) return std::nullopt;
        const auto regions = changedRegions(*s.shown, *part.scene);
        if (!regions) return std::nullopt;
        // The client needs buffer pixels, so the scene regions are mapped through the layout here,
        // with its source rectangle and scaling.
        return changedPixels(*part.scene, job.out->width(), job.out->height(), part.layout, *regions);
    }

    // What the next picture changes in a free slot's pixels; none when it must be drawn whole.
    static std::optional<std::vector<Rect>> changedSince(const Slot& slot, const DrawJob& job) {
        // An older epoch means another configuration, perhaps with another source rectangle, so
        // the slot's pixels cannot be built on.
        if (job.repeat || !slot.holds || slot.holdsEpoch != job.epoch || job.parts.size() != 1) return std::nullopt;
        const Part& part = job.parts.front();
        if (part.window || !part.scene || !(part.target == Rect(0, 0, job.out->width(), job.out->height()))) return std::nullopt;
        // Returned as regions of the scene, not as pixels: composeChanged gets the layout along
        // with them. changedSinceShown differs in this.
        return changedRegions(*slot.holds, *part.scene);
    }

    // A stream's next picture into `slot`; both are drawing until it finishes.
    static DrawJob jobFor(CaptureStream& s, const std::shared_ptr<Slot>& slot, Part part) {
        // Leaves `parts` with exactly one entry, which changedSince, changedSinceShown and
        // finished() test for before they trust a buffer to hold the whole picture.
        DrawJob job;
        job.connection = s.connection;
        job.stream = s.id;
        job.person = s.person;
        job.epoch = s.epoch;
        job.slot = slot;
        job.out = slot->pixels;
        job.parts.push_back(std::move(part));
        slot->drawing = true;
        s.drawing = true;
        return job;
    }

    // ---- The viewers' person streams -----------------------------------------
    Json startView(HandlerContext& c, std::uint64_t id, DisplayID display, int width, int height, double interval, bool gamma) {
        Key key{c.connection, id};
        // Problems with a view are thrown as bad requests, where start() answers with a capture
        // error.
        if (views.count(key)) throw BadRequest("the view stream is already running");
        if (width < 0 || height < 0 || width > kMaxCaptureSide || height > kMaxCaptureSide)
            throw BadRequest("the picture size is out of range");
        // 0 leaves the pace to the display's refresh rate, as personTick takes the larger of the
        // two intervals. The negated form also refuses NaN.
        if (!(interval >= 0 && interval <= 60)) throw BadRequest("the interval is 0 to 60 seconds");
        auto s = std::make_shared<CaptureStream>();
        s->connection = c.connection;
        s->id = id;
        s->person = true;
        s->gamma = gamma;
        s->filter.displayID = display;
        s->configuration.width = width;
        s->configuration.height = height;
        s->configuration.minimumFrameInterval = Seconds(interval);
        // Up to three buffers, so the stream can draw another picture while the viewer still holds
        // one or two.
        s->configuration.queueDepth = 3;
        views[key] = s;
        schedule(s, 0);
        return Json{{"error", 0}};
    }

    // The short form of tick(): an unchanged picture sends nothing where a capture stream would
    // send an idle frame, and the pace setting plays no part.
    void personTick(const std::shared_ptr<CaptureStream>& sp) {
        CaptureStream& s = *sp;
        std::optional<Picture> picture = personPicture(s);
        if (!picture) return end(sp, CaptureErrorCode::noCaptureSource, "The display is no longer available.");
        s.lastDisplay = picture->display;
        s.interval = std::max(s.configuration.minimumFrameInterval.count(), 1.0 / picture->part.scene->refreshRate);
        schedule(sp, untilNextRefresh(s));
        // A change that comes during a drawing is not lost; `shown` will differ from it at the
        // next tick.
        if (s.drawing || (s.shown && picture->part.scene->samePicture(*s.shown))) return;
        auto slot = freeSlot(s, picture->width, picture->height);
        if (!slot) {
            ++s.starved;
            return;
        }
        DrawJob job = jobFor(s, slot, std::move(picture->part));
        job.frame = picture->info;
        job.frame["event"] = "view.frame";
        job.frame["stream"] = s.id;
        job.changed = changedSince(*slot, job);
        dispatch(std::move(job), s.lastDisplay);
    }

    // Ends each job under the world's lock, called from a drawing queue or straight from tick().
    // The slot is put in order before the stream is looked up, because the stream may have ended
    // meanwhile.
    void finished(DrawJob job, std::shared_ptr<gpu::PixelBuffer> kept) {
        if (!job.stream) return finishedScreenshot(std::move(job));
        Slot& slot = *job.slot;
        slot.drawing = false;
        // Cleared first and set again just for a scene drawn over the whole buffer. For a window
        // or a repeated copy the pixels match no known scene, and redrawing the changes alone
        // would leave wrong ones.
        slot.holds.reset();
        const Part* drawn = job.parts.size() == 1 ? &job.parts.front() : nullptr;
        if (!job.repeat && drawn && !drawn->window && drawn->scene &&
            drawn->target == Rect(0, 0, slot.pixels->width(), slot.pixels->height())) {
            slot.holds = drawn->scene;
            slot.holdsEpoch = job.epoch;
        }
        auto& map = job.person ? views : streams;
        auto it = map.find({job.connection, job.stream});
        if (it == map.end()) return;
        CaptureStream& s = *it->second;
        // Nothing is sent and the slot is not marked as held, so the refresh's tick can pick it up
        // through freeSlot.
        if (job.ahead) {
            s.drawingAhead = false;
            std::erase_if(s.retired, [](const std::shared_ptr<Slot>& r) { return !r->held && !r->drawing; });
            return;
        }
        s.drawing = false;
        std::erase_if(s.retired, [](const std::shared_ptr<Slot>& r) { return !r->held && !r->drawing; });
        // The configuration changed during the drawing. update() has already scheduled a tick that
        // draws again, so this picture is let go.
        if (s.epoch != job.epoch) return;
        if (kept) s.stale = kept;
        s.shownDrawn = !job.repeat && drawn && !drawn->window && drawn->scene &&
                       drawn->target == Rect(0, 0, slot.pixels->width(), slot.pixels->height());
        // Moves the scene out of the job, so it has to come after slot.holds took its copy and
        // shownDrawn was worked out.
        if (!job.parts.empty()) s.shown = std::move(job.parts.front().scene);
        // Set before the frame goes out; from now on the compositor leaves these pixels alone
        // until the client releases the buffer.
        slot.held = true;
        Json& frame = job.frame;
        frame["buffer"] = slot.number;
        frame["firstBuffer"] = s.poolFirst;
        frame["width"] = slot.pixels->width();
        frame["height"] = slot.pixels->height();
        frame["bytesPerRow"] = slot.pixels->bytesPerRow();
        frame["bytes"] = slot.memory->size();
        Descriptors fds;
        // The memory's descriptor travels with a buffer's first frame. Later frames give just the
        // number, so the client has to keep what it received.
        if (!slot.sent) {
            fds.push_back(UniqueFd::duplicateOf(slot.memory->fd()));
            slot.sent = true;
        }
        ++s.frames;
        world_.send(s.connection, frame, std::move(fds));
        // An unpaced stream draws its next picture at once; with no buffer free, the release of
        // one sets it going again.
        if (!paced && !s.person) schedule(it->second, 0);
    }

    // ---- Screenshots -------------------------------------------------------
    void screenshot(ConnectionID connection, std::uint64_t token, std::vector<Part> parts, int width, int height, Json info,
                    bool transparent, double delay) {
        // The scenes in `parts` were taken by the caller, so a delayed screenshot still shows the
        // moment it was asked for, not the moment it is drawn.
        auto run = [this, connection, token, parts = std::move(parts), width, height, info, transparent]() mutable {
            auto memory = SharedMemory::create(rowBytes(width) * std::size_t(height), "vistrel-sim-screenshot");
            // With a delay the request was answered long ago, so the failure goes out as the event
            // the client waits for.
            if (!memory) {
                world_.send(connection, Json{{"event", "capture.screenshot-done"}, {"token", token},
                                             {"error", codeOf(CaptureErrorCode::internalError)}, {"message", memory.error().message}});
                return;
            }
            DrawJob job;
            job.connection = connection;
            job.token = token;
            job.memory = *memory;
            job.out = gpu::PixelBuffer::wrap(width, height, gpu::PixelBufferFormat::bgra32, rowBytes(width), job.memory->data(),
                                             job.memory->size(), job.memory);
            job.transparent = transparent;
            job.parts = std::move(parts);
            job.frame = info;
            // Uses the queue of display 0, so a screenshot does not hold up the drawing of the
            // displays' streams.
            dispatch(std::move(job));
        };
        if (delay > 0) world_.schedule(Seconds(delay), std::move(run));
        else run();
    }

    void finishedScreenshot(DrawJob job) {
        // The client may have left during the delay or the drawing; the picture is then dropped.
        if (!world_.isOpen(job.connection)) return;
        Json frame = job.frame;
        frame["event"] = "capture.screenshot-done";
        frame["token"] = job.token;
        frame["error"] = 0;
        frame["width"] = job.out->width();
        frame["height"] = job.out->height();
        frame["bytesPerRow"] = job.out->bytesPerRow();
        frame["bytes"] = job.memory->size();
        Descriptors fds;
        // The message gets a descriptor of its own, so the client's memory stays valid when the
        // job lets go of its share.
        fds.push_back(UniqueFd::duplicateOf(job.memory->fd()));
        world_.send(job.connection, frame, std::move(fds));
    }

    double screenshotDelay(DisplayID display) {
        const DisplayKnobs* k = knobsOf(display);
        return k ? k->slowScreenshots : 0;
    }

    // A filter's screenshot; the refusal, or null once it is on its way.
    Json filterScreenshot(ConnectionID connection, std::uint64_t token, const ContentFilter& filter,
                          const StreamConfiguration& configuration) {
        if (Json refused = refusal(filter, configuration); !refused.is_null()) return refused;
        // None here means the source's scene could not be taken although the checks above passed.
        auto picture = pictureOf(filter, configuration, false);
        if (!picture) return failure(CaptureErrorCode::noCaptureSource, "The content is not available.");
        Json info = picture->info;
        info["status"] = static_cast<std::int64_t>(capture::FrameStatus::complete);
        info["displayTime"] = displayTime();
        std::vector<Part> parts;
        parts.push_back(std::move(picture->part));
        screenshot(connection, token, std::move(parts), picture->width, picture->height, info,
                   filter.kind == ContentFilter::Kind::window, screenshotDelay(picture->display));
        return nullptr;
    }

    // What the displays show in a global rectangle, at the scale of the display under its centre.
    Json rectScreenshot(ConnectionID connection, std::uint64_t token, const Rect& rect) {
        if (!permissionGranted(world_, kPermission))
            return failure(CaptureErrorCode::userDeclined, "The user declined screen recording.");
        // Infinite sizes are refused here, before they would be rounded to whole pixels below.
        if (rect.isEmpty() || !std::isfinite(rect.width()) || !std::isfinite(rect.height()))
            return failure(CaptureErrorCode::invalidParameter, "The rectangle is empty.");
        Point centre{rect.minX() + rect.width() / 2, rect.minY() + rect.height() / 2};
        double scale = 0;
        DisplayID under = 0;
        std::vector<DisplayID> shown;
        for (DisplayID id : displays().onlineList()) {
            const SimDisplay* d = displays().online(id);
            if (!d || d->mirrorOf || !displays().bounds(id).intersects(rect)) continue;
            shown.push_back(id);
            // The first display that meets the rectangle sets the scale until the one with the
            // centre is found. With the centre between displays, that first one's scale stays.
            if (!scale || displays().bounds(id).contains(centre)) scale = scaleOf(id), under = id;
        }
        if (shown.empty()) return failure(CaptureErrorCode::noCaptureSource, "No display shows the rectangle.");
        // A rectangle of 100 by 50 points at scale 2 becomes 200 by 100 pixels; a tiny one still
        // gets one pixel each way.
        int width = std::max(1, int(std::lround(rect.width() * scale))), height = std::max(1, int(std::lround(rect.height() * scale)));
        if (width > kMaxCaptureSide || height > kMaxCaptureSide) return failure(CaptureErrorCode::invalidParameter, "The rectangle is too large.");
        SceneSelection selection;
        selection.sharingNone = false;
        selection.cursor = false;
        std::vector<Part> parts;
        for (DisplayID id : shown) {
            Rect b = displays().bounds(id);
            double x0 = std::max(b.minX(), rect.minX()), y0 = std::max(b.minY(), rect.minY());
            double x1 = std::min(b.maxX(), rect.maxX()), y1 = std::min(b.maxY(), rect.maxY());
            Part part;
            part.scene = snapshotScene(world_, id, selection);
            // The source is in the display's own points, the target in pixels of the picture. For
            // a rectangle from x 1400 to 1500 over displays that meet at 1440, at scale 2, the
            // first gives source x 1400, width 40, target 0 to 80; the second source x 0, width
            // 60, target 80 to 200.
            part.layout.sourceRect = Rect(x0 - b.minX(), y0 - b.minY(), x1 - x0, y1 - y0);
            part.target = Rect((x0 - rect.minX()) * scale, (y0 - rect.minY()) * scale, (x1 - x0) * scale, (y1 - y0) * scale);
            parts.push_back(std::move(part));
        }
        Json info{{"screenRect", toJson(rect)}, {"scaleFactor", scale}, {"colourSpace", "sRGB"}};
        screenshot(connection, token, std::move(parts), width, height, info, false, screenshotDelay(under));
        return nullptr;
    }

    // A person's screenshot may wait behind the compositor's other work; what
    // it shows of the surfaces is copied now, so that it holds no client's
    // drawable meanwhile (a replaced drawable goes back to its layer only once
    // no picture reads it, and a layer with every drawable held cannot draw).
    static void ownContents(DisplayScene& scene) {
        for (CompositeSurface& surface : scene.surfaces) {
            // copyPixels assumes four bytes per pixel, so content in another format is left
            // shared.
            if (!surface.content || surface.content->format() != gpu::PixelBufferFormat::bgra32) continue;
            auto copy = gpu::PixelBuffer::make(surface.content->width(), surface.content->height());
            copyPixels(*surface.content, *copy);
            surface.content = std::move(copy);
        }
    }

    // vistrel-sim's: what a person sees on a display.
    // `asCaptured`: as a capture stream sees it (no click-through windows, no
    // gamma); `gamma`: through the display's gamma table.
    Json personScreenshot(ConnectionID connection, std::uint64_t token, DisplayID display, bool asCaptured, bool gamma) {
        SceneSelection selection;
        // Asking for the picture as captured also turns gamma off, whatever `gamma` says.
        selection.clickThrough = !asCaptured;
        selection.gamma = gamma && !asCaptured;
        std::vector<Part> parts(1);
        parts[0].scene = snapshotScene(world_, display, selection);
        if (!parts[0].scene) throw BadRequest("display " + std::to_string(display) + " is not online");
        // Has to happen before the job is queued; until the copy is made the scene shares the
        // clients' buffers.
        ownContents(*parts[0].scene);
        int width = parts[0].scene->displayPixelWidth, height = parts[0].scene->displayPixelHeight;
        parts[0].target = Rect(0, 0, width, height);
        Json info{{"screenRect", toJson(parts[0].scene->bounds)}, {"scaleFactor", parts[0].scene->scaleX()}, {"colourSpace", "sRGB"}};
        screenshot(connection, token, std::move(parts), width, height, info, false, 0);
        // The reply gives the size at once; the pixels follow in a "capture.screenshot-done" event
        // with the same token.
        return Json{{"error", 0}, {"width", width}, {"height", height}};
    }

    // ---- Knobs ---------------------------------------------------------------
    void endStreamsOf(DisplayID display, CaptureErrorCode code, const std::string& message) {
        // The streams are gathered first because end() erases from the map this loop walks over.
        std::vector<std::shared_ptr<CaptureStream>> ending;
        // lastDisplay finds window streams by where their window was, and the filter finds display
        // streams that have not ticked yet and still have 0 there.
        for (auto& [key, s] : streams)
            if (s->lastDisplay == display || (s->filter.kind != ContentFilter::Kind::window && s->filter.displayID == display))
                ending.push_back(s);
        for (auto& s : ending) end(s, code, message);
    }

    // Forgets what was last delivered, so the next tick sends a new picture instead of an idle
    // frame. This is needed after the stale knob, when `shown` holds the current scene but the
    // client has old pixels.
    void redrawStreamsOf(DisplayID display) {
        for (auto& [key, s] : streams)
            if (s->lastDisplay == display) s->shown.reset();
    }

    // ---- Concern -------------------------------------------------------------
    void connectionClosed(ConnectionID connection) override {
        // Drawings still under way for these streams find no entry in finished() and send nothing.
        std::erase_if(streams, [&](const auto& item) { return item.first.first == connection; });
        std::erase_if(views, [&](const auto& item) { return item.first.first == connection; });
    }

    // Held buffers are counted in the pool and among the retired ones, so the number can be above
    // the queue depth after a change of size.
    Json streamList() const {
        Json list = Json::array();
        for (const auto& [key, s] : streams) {
            list.push_back({{"connection", s->connection},
                            {"process", world_.processName(s->connection)},
                            {"stream", s->id},
                            {"filter", toJson(s->filter)},
                            {"configuration", toJson(s->configuration)},
                            {"display", s->lastDisplay},
                            {"interval", s->interval},
                            {"frames", s->frames},
                            {"idleFrames", s->idle},
                            {"statusFrames", s->statusFrames},
                            {"dropped", s->dropped},
                            {"waitedForBuffers", s->starved},
                            {"drawnAhead", s->sentAsDrawnAhead},
                            {"buffersHeld", std::count_if(s->pool.begin(), s->pool.end(), [](const auto& b) { return b->held; }) +
                                                std::count_if(s->retired.begin(), s->retired.end(), [](const auto& b) { return b->held; })}});
        }
        return list;
    }

    void describe(Json& state) const override {
        Json k = Json::object();
        for (const auto& [display, knob] : knobs)
            if (knob.any()) k[std::to_string(display)] = describeKnobs(knob);
        state["capture"] = {{"streams", streamList()}, {"knobs", k}, {"listingDelay", listingDelay}, {"paced", paced}};
    }

private:
    World& world_;
    std::shared_ptr<Compositor> compositor_;
    std::map<DisplayID, std::shared_ptr<DispatchQueue>> queues_;
    // Window number to the uptime in seconds at which a listing first met it, or minus infinity
    // for windows that were there when the delay was set.
    std::map<std::uint64_t, double> firstSeen_;
};

CaptureWorld& captureOf(HandlerContext& c) { return *c.world.concern<CaptureWorld>(); }

// Sets one knob, or runs the two words that are no lasting state, stop and clear. Values are read
// and checked before they are stored, so a bad request leaves the knob as it was.
Json setKnob(HandlerContext& c, const Json& m) {
    CaptureWorld& state = captureOf(c);
    DisplayID display = requireDisplay(c, m).id;
    std::string knob = requireString(m, "knob");
    DisplayKnobs& k = state.knobs[display];
    std::string line = "capture-knob display=" + std::to_string(display) + " ";
    if (knob == "freeze" || knob == "stale" || knob == "blank" || knob == "suspend") {
        bool on = requireBool(m, "on");
        (knob == "freeze" ? k.freeze : knob == "stale" ? k.stale : knob == "blank" ? k.blank : k.suspend) = on;
        line += knob + "=" + words::onOffWord(on);
        // The clients still show the old picture, so their streams have to deliver a new one even
        // if the display has not changed since.
        if (knob == "stale" && !on) state.redrawStreamsOf(display);
    } else if (knob == "drop") {
        k.drop = requireUInt32(m, "every");
        line += "drop=" + std::to_string(k.drop);
    } else if (knob == "cross") {
        // A missing source means the same as null, and both turn crossing off.
        if (!m.contains("source") || m["source"].is_null()) {
            k.cross = 0;
            line += "cross=off";
        } else {
            DisplayID source = requireDisplay(c, m, "source").id;
            if (source == display) throw BadRequest("a display cannot cross with itself");
            std::string rect = m.contains("rect") ? requireString(m, "rect") : "own";
            if (rect != "own" && rect != "expected") throw BadRequest("the rectangle is \"own\" or \"expected\"");
            k.cross = source;
            k.crossOwnRect = rect == "own";
            line += "cross=" + std::to_string(source) + " rect=" + rect;
        }
    } else if (knob == "slow-screenshots") {
        double seconds = requireNumber(m, "seconds");
        if (!(seconds >= 0 && seconds <= 600)) throw BadRequest("the delay is 0 to 600 seconds");
        k.slowScreenshots = seconds;
        line += "slow-screenshots=" + words::numberText(seconds);
    } else if (knob == "stop") {
        // Logged before the streams end, so the line stands ahead of their "capture-ended" lines;
        // the return avoids logging it again below.
        c.world.log(line + "stop");
        state.endStreamsOf(display, CaptureErrorCode::systemStoppedStream, "The stream was stopped by the system.");
        return Json{{"error", 0}};
    } else if (knob == "clear") {
        // Read before the reset, which would wipe it, to know whether streams need a new picture.
        bool wasStale = k.stale;
        k = DisplayKnobs{};
        line += "clear";
        if (wasStale) state.redrawStreamsOf(display);
    } else {
        throw BadRequest("unknown capture knob \"" + knob + "\"");
    }
    c.world.log(line);
    return Json{{"error", 0}};
}

}  // namespace

// ---- Wire forms ---------------------------------------------------------------

namespace {

// These words are read back by contentFilterFromJson, so the two have to change together. The last
// return serves a value outside the enumeration.
const char* kindText(ContentFilter::Kind kind) {
    switch (kind) {
    case ContentFilter::Kind::displayExcludingWindows: return "display";
    case ContentFilter::Kind::displayExcludingApplications: return "display-applications";
    case ContentFilter::Kind::window: return "window";
    }
    return "display";
}

// A missing key gives an empty list, so older or simpler requests may leave it out. A fraction
// such as 1.5 is refused and not cut to 1.
template <typename T>
std::vector<T> numbers(const Json& value, const char* key) {
    std::vector<T> out;
    if (!value.contains(key)) return out;
    for (const Json& n : requireArray(value, key)) {
        if (!n.is_number_integer()) throw BadRequest(std::string("\"") + key + "\" holds whole numbers");
        out.push_back(n.get<T>());
    }
    return out;
}

Json applicationJson(const capture::ShareableApplication& a) {
    return Json{{"processID", a.processID}, {"bundleIdentifier", a.bundleIdentifier}, {"applicationName", a.applicationName}};
}

// Lenient about missing fields, which become 0 or empty text; it insists just on getting an
// object.
capture::ShareableApplication applicationFromJson(const Json& j) {
    if (!j.is_object()) throw BadRequest("an application is an object");
    return {j.value("processID", std::int64_t(0)), j.value("bundleIdentifier", std::string()), j.value("applicationName", std::string())};
}

}  // namespace

// Writes the fields of all filter kinds; the reader requires the one number its kind needs.
Json toJson(const ContentFilter& f) {
    return Json{{"kind", kindText(f.kind)},
                {"display", f.displayID},
                {"window", f.windowID},
                {"excludedWindows", f.excludedWindows},
                {"excludedProcesses", f.excludedProcesses},
                {"exceptedWindows", f.exceptedWindows},
                {"contentRect", toJson(f.contentRect)},
                {"pointPixelScale", f.pointPixelScale}};
}

ContentFilter contentFilterFromJson(const Json& value) {
    if (!value.is_object()) throw BadRequest("a filter is an object");
    ContentFilter f;
    std::string kind = requireString(value, "kind");
    if (kind == "display") f.kind = ContentFilter::Kind::displayExcludingWindows;
    else if (kind == "display-applications") f.kind = ContentFilter::Kind::displayExcludingApplications;
    else if (kind == "window") f.kind = ContentFilter::Kind::window;
    else throw BadRequest("unknown filter kind \"" + kind + "\"");
    // The other number keeps its default, so code that reads displayID has to look at the kind
    // first, as endStreamsOf does.
    if (f.kind == ContentFilter::Kind::window) f.windowID = requireUInt32(value, "window");
    else f.displayID = requireUInt32(value, "display");
    f.excludedWindows = numbers<capture::WindowID>(value, "excludedWindows");
    f.excludedProcesses = numbers<std::int64_t>(value, "excludedProcesses");
    f.exceptedWindows = numbers<capture::WindowID>(value, "exceptedWindows");
    if (value.contains("contentRect")) f.contentRect = rectFromJson(value["contentRect"]);
    if (value.contains("pointPixelScale")) f.pointPixelScale = requireNumber(value, "pointPixelScale");
    return f;
}

Json toJson(const StreamConfiguration& c) {
    Json j{{"width", c.width},
           {"height", c.height},
           {"pixelFormat", static_cast<std::uint32_t>(c.pixelFormat)},
           {"minimumFrameInterval", c.minimumFrameInterval.count()},
           {"queueDepth", c.queueDepth},
           {"scalesToFit", c.scalesToFit},
           {"preservesAspectRatio", c.preservesAspectRatio},
           {"showsCursor", c.showsCursor},
           {"capturesAudio", c.capturesAudio}};
    // The two optional values are written when set, and the reader leaves them unset when missing,
    // so "not given" survives the round trip.
    if (c.sourceRect) j["sourceRect"] = toJson(*c.sourceRect);
    if (c.colourSpaceName) j["colourSpace"] = *c.colourSpaceName;
    return j;
}

StreamConfiguration streamConfigurationFromJson(const Json& value) {
    if (!value.is_object()) throw BadRequest("a configuration is an object");
    StreamConfiguration c;
    c.width = requireInt32(value, "width");
    c.height = requireInt32(value, "height");
    // The cast takes whatever number arrives; refusal() later turns down formats other than
    // bgra32, with a capture error and not a bad request.
    c.pixelFormat = static_cast<gpu::PixelBufferFormat>(requireUInt32(value, "pixelFormat"));
    c.minimumFrameInterval = Seconds(requireNumber(value, "minimumFrameInterval"));
    c.queueDepth = requireInt32(value, "queueDepth");
    // From here on the fields may be left out, and the given defaults apply; those above are
    // required.
    c.scalesToFit = optionalBool(value, "scalesToFit", false);
    c.preservesAspectRatio = optionalBool(value, "preservesAspectRatio", true);
    c.showsCursor = optionalBool(value, "showsCursor", true);
    c.capturesAudio = optionalBool(value, "capturesAudio", false);
    if (value.contains("sourceRect")) c.sourceRect = rectFromJson(value["sourceRect"]);
    if (value.contains("colourSpace")) c.colourSpaceName = requireString(value, "colourSpace");
    return c;
}

// The owning application is left out for a window that has none, which shareableContentFromJson
// reads back as unset.
Json toJson(const capture::ShareableContent& content) {
    Json displays = Json::array(), windows = Json::array(), applications = Json::array();
    for (const auto& d : content.displays)
        displays.push_back({{"displayID", d.displayID}, {"width", d.width}, {"height", d.height}, {"frame", toJson(d.frame)},
                            {"pointPixelScale", d.pointPixelScale}});
    for (const auto& w : content.windows) {
        Json j{{"windowID", w.windowID}, {"frame", toJson(w.frame)}, {"title", w.title}, {"windowLayer", w.windowLayer},
               {"isOnScreen", w.isOnScreen}, {"pointPixelScale", w.pointPixelScale}};
        if (w.owningApplication) j["owningApplication"] = applicationJson(*w.owningApplication);
        windows.push_back(j);
    }
    for (const auto& a : content.applications) applications.push_back(applicationJson(a));
    return Json{{"displays", displays}, {"windows", windows}, {"applications", applications}};
}

capture::ShareableContent shareableContentFromJson(const Json& value) {
    if (!value.is_object()) throw BadRequest("shareable content is an object");
    capture::ShareableContent content;
    // at() throws when the frame is missing, while fields read with value() fall back to a
    // default. A display or window without a frame is thus refused.
    for (const Json& d : requireArray(value, "displays"))
        content.displays.push_back({requireUInt32(d, "displayID"), requireInt32(d, "width"), requireInt32(d, "height"),
                                    rectFromJson(d.at("frame")), requireNumber(d, "pointPixelScale")});
    for (const Json& w : requireArray(value, "windows")) {
        capture::ShareableWindow window;
        window.windowID = requireUInt32(w, "windowID");
        window.frame = rectFromJson(w.at("frame"));
        window.title = w.value("title", std::string());
        window.windowLayer = w.value("windowLayer", 0);
        window.isOnScreen = w.value("isOnScreen", true);
        window.pointPixelScale = w.value("pointPixelScale", 1.0);
        if (w.contains("owningApplication")) window.owningApplication = applicationFromJson(w["owningApplication"]);
        content.windows.push_back(window);
    }
    for (const Json& a : requireArray(value, "applications")) content.applications.push_back(applicationFromJson(a));
    return content;
}

// ---- Installation -----------------------------------------------------------------

void setCompositorThreads(World& world, unsigned threads) {
    // Taken here because callers come from outside the world's handlers, and drawing queues use
    // the same state.
    std::lock_guard lock(world.mutex());
    // Without an installed capture concern the call has no effect.
    if (auto* capture = world.concern<CaptureWorld>()) capture->setThreads(threads);
}

void setCaptureDrawsAhead(World& world, bool ahead) {
    std::lock_guard lock(world.mutex());
    if (auto* capture = world.concern<CaptureWorld>()) capture->drawsAhead = ahead;
}

void installCaptureConcern(World& world, const ScenarioField&) {
    // Comes before the handlers, since captureOf() dereferences the concern without a test.
    world.addConcern(std::make_unique<CaptureWorld>(world));

    world.addHandler("capture.content", [](HandlerContext& c, const Json&) {
        if (!permissionGranted(c.world, kPermission))
            return failure(CaptureErrorCode::userDeclined, "The user declined screen recording.");
        Json content = captureOf(c).shareable();
        content["error"] = 0;
        return content;
    });
    // A malformed filter or configuration throws while it is decoded; one that is well formed but
    // not allowed comes back as a refusal from start().
    world.addHandler("capture.start", [](HandlerContext& c, const Json& m) {
        std::uint64_t id = requireUInt64(m, "stream");
        ContentFilter filter = contentFilterFromJson(requireObject(m, "filter"));
        StreamConfiguration configuration = streamConfigurationFromJson(requireObject(m, "configuration"));
        return captureOf(c).start(c, id, filter, configuration);
    });
    world.addHandler("capture.update", [](HandlerContext& c, const Json& m) {
        std::uint64_t id = requireUInt64(m, "stream");
        StreamConfiguration configuration = streamConfigurationFromJson(requireObject(m, "configuration"));
        return captureOf(c).update(c, id, configuration);
    });
    world.addHandler("capture.stop", [](HandlerContext& c, const Json& m) {
        return captureOf(c).stop(c, requireUInt64(m, "stream"));
    });
    world.addHandler("capture.release", [](HandlerContext& c, const Json& m) {
        captureOf(c).release(c, requireUInt64(m, "stream"), requireUInt64(m, "buffer"));
        return Json{{"error", 0}};
    });
    world.addHandler("capture.screenshot", [](HandlerContext& c, const Json& m) {
        std::uint64_t token = requireUInt64(m, "token");
        // Null stands for "accepted". The reply then just says so, and the picture follows as an
        // event with the token.
        Json refused;
        if (m.contains("rect")) {
            refused = captureOf(c).rectScreenshot(c.connection, token, rectFromJson(m["rect"]));
        } else {
            ContentFilter filter = contentFilterFromJson(requireObject(m, "filter"));
            StreamConfiguration configuration = streamConfigurationFromJson(requireObject(m, "configuration"));
            refused = captureOf(c).filterScreenshot(c.connection, token, filter, configuration);
        }
        return refused.is_null() ? Json{{"error", 0}} : refused;
    });
    world.addHandler("admin.screenshot", [](HandlerContext& c, const Json& m) {
        return captureOf(c).personScreenshot(c.connection, requireUInt64(m, "token"), requireDisplay(c, m).id,
                                             optionalBool(m, "capture", false), optionalBool(m, "gamma", true));
    });
    // A viewer's picture of a display: "view.frame" events as capture
    // streams' frames are (buffers sent once, given back with
    // "admin.view-release"), only when the picture changes.
    world.addHandler("admin.view-start", [](HandlerContext& c, const Json& m) {
        return captureOf(c).startView(c, requireUInt64(m, "stream"), requireDisplay(c, m).id,
                                      m.contains("width") ? requireInt32(m, "width") : 0,
                                      m.contains("height") ? requireInt32(m, "height") : 0,
                                      m.contains("interval") ? requireNumber(m, "interval") : 0, optionalBool(m, "gamma", true));
    });
    world.addHandler("admin.view-stop", [](HandlerContext& c, const Json& m) {
        // Stopping a view that does not run is no error, in contrast to "capture.stop".
        captureOf(c).views.erase({c.connection, requireUInt64(m, "stream")});
        return Json{{"error", 0}};
    });
    world.addHandler("admin.view-release", [](HandlerContext& c, const Json& m) {
        captureOf(c).release(c, requireUInt64(m, "stream"), requireUInt64(m, "buffer"), true);
        return Json{{"error", 0}};
    });
    world.addHandler("admin.capture-streams", [](HandlerContext& c, const Json&) {
        return Json{{"streams", captureOf(c).streamList()}};
    });
    world.addHandler("admin.capture-knob", setKnob);
    world.addHandler("admin.capture-listing-delay", [](HandlerContext& c, const Json& m) {
        double seconds = requireNumber(m, "seconds");
        if (!(seconds >= 0 && seconds <= 600)) throw BadRequest("the delay is 0 to 600 seconds");
        captureOf(c).setListingDelay(seconds);
        c.world.log("capture-listing-delay seconds=" + words::numberText(seconds));
        return Json{{"error", 0}};
    });
    world.addHandler("admin.capture-pace", [](HandlerContext& c, const Json& m) {
        // Streams are not rescheduled here; each takes up the new pace when its waiting tick runs.
        captureOf(c).paced = requireBool(m, "paced");
        c.world.log("capture-pace " + words::onOffWord(captureOf(c).paced));
        return Json{{"error", 0}};
    });
}

std::optional<Json> captureRequestFor(const std::string& command, const std::vector<std::string>& a) {
    if (command == "streams") {
        if (!a.empty()) words::usageError("\"streams\" takes no arguments");
        return Json{{"op", "admin.capture-streams"}};
    }
    if (command != "capture") return std::nullopt;
    if (a.size() < 2) words::usageError("\"capture\" takes a display and a knob");
    // This word and "pace" stand where the display otherwise would, so they are tested before a[0]
    // is taken for one.
    if (a[0] == "listing-delay") {
        if (a.size() != 2) words::usageError("\"capture listing-delay\" takes seconds");
        return Json{{"op", "admin.capture-listing-delay"}, {"seconds", words::number<double>(a[1], "seconds")}};
    }
    if (a[0] == "pace") {
        if (a.size() != 2) words::usageError("\"capture pace\" takes on or off");
        return Json{{"op", "admin.capture-pace"}, {"paced", words::onOff(a[1])}};
    }
    // The display goes on as the text that was typed; requireDisplay reads it in the world.
    Json r{{"op", "admin.capture-knob"}, {"display", a[0]}, {"knob", a[1]}};
    const std::string& knob = a[1];
    // The count includes the display and the knob, so 3 means one value follows them.
    auto need = [&](std::size_t count) {
        if (a.size() != count) words::usageError("wrong number of arguments for \"capture " + knob + "\"");
    };
    if (knob == "freeze" || knob == "stale" || knob == "blank" || knob == "suspend") {
        need(3);
        r["on"] = words::onOff(a[2]);
    } else if (knob == "drop") {
        need(3);
        r["every"] = words::number<std::uint32_t>(a[2], "count");
    } else if (knob == "cross") {
        if (a.size() < 3 || a.size() > 4) words::usageError("\"capture cross\" takes a display (and own or expected), or off");
        // Null is how setKnob is told to turn crossing off.
        if (a[2] == "off") r["source"] = nullptr;
        else r["source"] = a[2];
        if (a.size() == 4) r["rect"] = a[3];
    } else if (knob == "slow-screenshots") {
        need(3);
        r["seconds"] = words::number<double>(a[2], "seconds");
    } else if (knob == "stop" || knob == "clear") {
        need(2);
    } else {
        words::usageError("unknown capture knob \"" + knob + "\"");
    }
    return r;
}

}  // namespace platform::sim
