/*
 * Simulates a window server: it holds windows, the shared-memory buffers and Metal layers that
 * client connections give them, and the applications that own them. Requests change a window
 * through setters that end in changed(), which raises the window's generation; cached pictures are
 * keyed on that number and so are rebuilt when next asked for. The window list, hit testing and
 * input routing all start from one front-to-back order and one test of what a display shows. A
 * presented Metal buffer waits for a scheduled latch, becomes the layer's picture there, and is
 * handed back once nothing reads it. For drawing, surfacesOn describes the windows of a display
 * and pictureOf supplies their pixels, copying as little as it can.
 */
#include "platform/sim/WindowsWorld.h"

#include <algorithm>
#include <cmath>

#include "platform/core/Clock.h"
#include "platform/apps/RunningApplications.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/sim/ActivationConcerns.h"
#include "platform/sim/DisplayWorld.h"
#include "platform/sim/SpacesWorld.h"

namespace platform::sim {

namespace {

std::string numberText(WindowNumber n) { return std::to_string(n); }

bool isDesktopElement(const SimWindow& w) { return w.kind == SimWindowKind::desktop; }

// Falls back to 60 for a null display, a display with no current mode, or a mode whose rate is not
// positive, so refreshPeriod can divide by the result.
double frameRateOf(const SimDisplay* d) {
    const DisplayMode* mode = d ? d->currentMode() : nullptr;
    return mode && mode->refreshRate > 0 ? mode->refreshRate : 60.0;
}

// Rectangles that just touch have no intersection: x from 0 to 10 and x from 10 to 20 give x1 <=
// x0 and an empty Rect.
Rect intersection(const Rect& a, const Rect& b) {
    double x0 = std::max(a.minX(), b.minX()), y0 = std::max(a.minY(), b.minY());
    double x1 = std::min(a.maxX(), b.maxX()), y1 = std::min(a.maxY(), b.maxY());
    if (x1 <= x0 || y1 <= y0) return Rect();
    return Rect(x0, y0, x1 - x0, y1 - y0);
}

// A scenario application's moving picture: a bar sweeping across a gradient,
// one step per sixtieth of a second.
int animatedWidth(Size size) { return std::clamp(static_cast<int>(size.width / 2), 1, 1024); }
// The picture has half a pixel a point and is stretched over the window: 800 by 600 points gives
// 400 by 300 pixels. The clamp keeps a tiny window at one pixel and a huge one at 1024.
int animatedHeight(Size size) { return std::clamp(static_cast<int>(size.height / 2), 1, 1024); }

// The bar's columns [first, second) in a picture `w` wide.
std::pair<int, int> animatedBar(int w, std::uint64_t frame) {
    // With w = 400, frame 100 gives half = 16 and columns [85, 116). Frame 405 wraps to column 5
    // and gives [0, 21): the bar is cut off at an edge and does not continue on the other side.
    const int bar = static_cast<int>(frame % static_cast<std::uint64_t>(w));
    const int half = std::max(2, w / 24);
    const int from = std::clamp(bar - half + 1, 0, w);
    return {from, std::clamp(bar + half, from, w)};
}

// The moving picture of `frame` in `buffer` (animatedWidth x animatedHeight),
// which holds that of `drawn` when given: then only the two bars' columns are
// drawn, as every other pixel of a row is its shade in both.
void paintAnimated(gpu::PixelBuffer& buffer, const LayerColour& tint, std::uint64_t frame, std::optional<std::uint64_t> drawn) {
    // The pixel lambda packs blue into the lowest byte, then green, red and an opaque alpha; on a
    // little-endian machine that is the byte order putColour writes. The tint's own alpha is not
    // used.
    const int w = buffer.width(), h = buffer.height();
    auto pixel = [&](double k, double lift) {
        auto level = [&](double channel) {
            return std::uint32_t(static_cast<std::uint8_t>(std::lround(255 * std::min(1.0, channel * k + lift))));
        };
        return level(tint.blue) | level(tint.green) << 8 | level(tint.red) << 16 | 0xFF000000u;
    };
    // The lift is added to each channel and capped at 1, so a channel of 0.8 becomes 1.2 and is
    // drawn as 255.
    const std::uint32_t lit = pixel(1.0, 0.4);
    // Only the bar's columns differ from the row's shade.
    const auto [barFrom, barTo] = animatedBar(w, frame);
    // Without an earlier frame the old range is the whole row, which gives a new buffer its
    // complete gradient.
    const auto [oldFrom, oldTo] = drawn ? animatedBar(w, *drawn) : std::pair<int, int>{0, w};
    for (int y = 0; y < h; ++y) {
        // Rows are found through bytesPerRow, as a row may be longer than its pixels.
        auto* row = reinterpret_cast<std::uint32_t*>(buffer.baseAddress() + buffer.bytesPerRow() * static_cast<std::size_t>(y));
        // The old bar is wiped before the new one is drawn; the two usually overlap, and the other
        // order would erase part of the new bar. The shade runs from 0.55 in the top row to 1.0 in
        // the bottom one, and max() avoids a division by zero for a single row.
        std::fill(row + oldFrom, row + oldTo, pixel(0.55 + 0.45 * y / std::max(h - 1, 1), 0));
        std::fill(row + barFrom, row + barTo, lit);
    }
}

// Two frames of one window's moving picture (the same window, size and
// tint) differ only in the columns that one of their two bars covers and the
// other does not: a strip at each end of a bar that moved a little.
class AnimatedSeries final : public ContentSeries {
public:
    // Keeps the size of the picture rather than of the window, from the same functions that
    // animatedFrame uses, so the columns computed here are the ones painted.
    AnimatedSeries(WindowNumber window, std::uint64_t generation, Size size, std::uint64_t frame)
        : window_(window), generation_(generation), width_(animatedWidth(size)), height_(animatedHeight(size)), frame_(frame) {}
    // Returns the changed parts in pixels of the picture. For w = 400, going from frame 100 to 101
    // compares [85, 116) with [86, 117) and gives the strips [85, 86) and [116, 117). An empty
    // vector means equal pictures, while nullopt means the two cannot be compared.
    std::optional<std::vector<Rect>> changedSince(const ContentSeries& earlier) const override {
        const auto* e = dynamic_cast<const AnimatedSeries*>(&earlier);
        if (!e || e->window_ != window_ || e->generation_ != generation_ || e->width_ != width_ || e->height_ != height_)
            return std::nullopt;
        const auto [a0, a1] = animatedBar(width_, e->frame_);
        const auto [b0, b1] = animatedBar(width_, frame_);
        std::vector<Rect> parts;
        auto add = [&](int x0, int x1) {
            if (x1 > x0) parts.push_back(Rect(x0, 0, x1 - x0, height_));
        };
        // Bars that do not overlap, as when the bar starts again at the left edge, change in full:
        // the old one goes and the new one appears.
        if (a1 <= b0 || b1 <= a0) {
            add(a0, a1);
            add(b0, b1);
        } else {
            // Columns under both bars are lit in both frames, so just the differences at the two
            // ends are added. add() drops a strip of no width.
            add(std::min(a0, b0), std::max(a0, b0));
            add(std::min(a1, b1), std::max(a1, b1));
        }
        return parts;
    }

private:
    WindowNumber window_;
    // Stands in for the tint, which is not stored: a different generation makes changedSince
    // refuse the comparison.
    std::uint64_t generation_;
    int width_, height_;
    std::uint64_t frame_;
};

// Writes one BGRA pixel with the colour multiplied by its alpha. Pure red at alpha 0.5 becomes 0,
// 0, 128, 128. The clamps matter because a value outside 0 to 1 would not fit a byte.
void putColour(std::uint8_t* p, const LayerColour& c) {
    double a = std::clamp(c.alpha, 0.0, 1.0);
    p[0] = static_cast<std::uint8_t>(std::lround(255 * std::clamp(c.blue, 0.0, 1.0) * a));
    p[1] = static_cast<std::uint8_t>(std::lround(255 * std::clamp(c.green, 0.0, 1.0) * a));
    p[2] = static_cast<std::uint8_t>(std::lround(255 * std::clamp(c.red, 0.0, 1.0) * a));
    p[3] = static_cast<std::uint8_t>(std::lround(255 * a));
}

// One pixel is enough for a plain colour, as the picture is stretched over the window's frame.
std::shared_ptr<gpu::PixelBuffer> solidPicture(const LayerColour& c) {
    auto buffer = gpu::PixelBuffer::make(1, 1);
    putColour(buffer->baseAddress(), c);
    return buffer;
}

// An application window: a title bar (lit while focused) over its fill; one
// pixel wide, a pixel a point high, stretched across the window.
std::shared_ptr<gpu::PixelBuffer> appPicture(const LayerColour& fill, double height, bool focused) {
    // The bar takes 22 rows or a third of the height, whichever is less: 600 rows give 22, 30 rows
    // give 10, and 2 rows give none.
    int rows = std::clamp(static_cast<int>(std::lround(height)), 1, 4096);
    auto buffer = gpu::PixelBuffer::make(1, rows);
    LayerColour bar = focused ? LayerColour{0.36, 0.52, 0.86, 1} : LayerColour{0.78, 0.78, 0.8, 1};
    for (int y = 0; y < rows; ++y) putColour(buffer->baseAddress() + buffer->bytesPerRow() * y, y < std::min(22, rows / 3) ? bar : fill);
    return buffer;
}

// Sets the frames of the moving pictures, and also how often releaseRetiring looks again at
// pictures that are still held.
constexpr double kAnimationRate = 60.0;
// How far ahead of its refresh a Metal layer's latch runs (seconds).
constexpr double kLatchLead = 50e-6;

}  // namespace

// ---- Windows ------------------------------------------------------------------

std::string WindowsWorld::byName(ConnectionID connection) const {
    // Connection 0 stands for the scenario itself, which has no process name to ask for.
    return connection ? world_.processName(connection) : std::string("scenario");
}

// Registers a window and returns its number. Owner 0 is the simulation's own and is exempt from
// the limit, so addDockWindow can make as many as it needs.
Result<WindowNumber> WindowsWorld::createWindow(ConnectionID owner, const WindowAttributes& attributes, SimWindowKind kind) {
    if (owner) {
        std::size_t count = std::count_if(windows_.begin(), windows_.end(), [&](const auto& w) { return w.second.owner == owner; });
        if (count >= kMaxWindowsPerConnection) return Error("too many windows for one connection");
    }
    SimWindow w;
    w.number = nextNumber_++;
    w.kind = kind;
    w.owner = owner;
    // A window without a connection starts with pid 0 and no owner name; addDockWindow fills in
    // both afterwards.
    w.ownerPID = owner ? world_.processIdentifier(owner) : 0;
    w.ownerName = owner ? world_.processName(owner) : std::string();
    w.attributes = attributes;
    w.createdAt = world_.uptime();
    // Copied out first, because w is moved from on the next line.
    WindowNumber number = w.number;
    windows_[number] = std::move(w);
    if (kind == SimWindowKind::program || kind == SimWindowKind::interface)
        world_.log("create-window number=" + numberText(number) + " level=" + std::to_string(attributes.level) +
                   " by=" + byName(owner));
    bump();
    return number;
}

// Gives null for a number that is unknown or closed. The pointer leads into windows_, so it must
// not be kept across anything that may erase the window; the class stores numbers for that reason.
SimWindow* WindowsWorld::window(WindowNumber number) {
    auto it = windows_.find(number);
    return it == windows_.end() ? nullptr : &it->second;
}

const SimWindow* WindowsWorld::window(WindowNumber number) const {
    auto it = windows_.find(number);
    return it == windows_.end() ? nullptr : &it->second;
}

// Every change that can alter how a window looks has to pass through here: pictureOf returns its
// cached picture for as long as the generation stays the same.
void WindowsWorld::changed(SimWindow& window) {
    ++window.generation;
    bump();
}

// The owner gets an event when someone else moves or resizes its window, and none for its own
// request. An unchanged frame returns early, with neither an event nor a new generation.
void WindowsWorld::setFrame(SimWindow& window, const Rect& frame, bool byOwner) {
    if (window.attributes.frame == frame) return;
    window.attributes.frame = frame;
    changed(window);
    if (!byOwner && window.owner)
        world_.send(window.owner, Json{{"event", "windows.moved"}, {"number", window.number}, {"frame", toJson(frame)}});
}

// Setting the same level again leaves no log line and no new generation.
void WindowsWorld::setLevel(SimWindow& window, int level) {
    if (window.attributes.level == level) return;
    window.attributes.level = level;
    world_.log("set-window-level number=" + numberText(window.number) + " level=" + std::to_string(level));
    changed(window);
}

void WindowsWorld::setSharing(SimWindow& window, WindowSharingType type) {
    if (window.attributes.sharingType == type) return;
    window.attributes.sharingType = type;
    world_.log("set-window-sharing number=" + numberText(window.number) + " type=" + std::to_string(static_cast<int>(type)));
    changed(window);
}

// Empty when the frame lies on no display, when there is no Spaces concern, or when the display
// has no current Space. orderFront turns that into 0, which visibleOn reads as belonging to every
// Space.
std::optional<std::uint64_t> WindowsWorld::currentSpaceAt(const Rect& frame) const {
    DisplayID d = displayOf(frame);
    SpacesWorld* spaces = world_.concern<SpacesWorld>();
    if (!d || !spaces) return std::nullopt;
    auto space = spaces->currentSpace(d);
    if (!space) return std::nullopt;
    return space->id;
}

// Shows a window, raises one that is already visible, and restores a minimised one. Each call
// takes a new order number, so the last window ordered front leads its level.
void WindowsWorld::orderFront(SimWindow& window) {
    // Read before the flag is set: the Space is assigned on the step from hidden to visible, so
    // raising a visible window does not move it to another Space.
    bool was = window.visible;
    window.visible = true;
    window.minimized = false;
    window.order = nextOrder_++;
    // A window that does not join every Space belongs to the one it appears on.
    if (!was && window.kind == SimWindowKind::program &&
        !(window.attributes.collectionBehavior & window_collection::canJoinAllSpaces))
        window.space = currentSpaceAt(window.attributes.frame).value_or(0);
    if (!was && window.owner) world_.log("order-front number=" + numberText(window.number));
    changed(window);
}

// Leaves the order number and the minimised flag as they are. A window that is already hidden
// returns at once, so hiding a minimised window keeps it minimised.
void WindowsWorld::orderOut(SimWindow& window) {
    if (!window.visible) return;
    window.visible = false;
    if (window.owner) world_.log("order-out number=" + numberText(window.number));
    changed(window);
}

// Restoring is the same as ordering front, which clears the flag. Minimising hides first and sets
// the flag afterwards; a window that was hidden already still gets the flag, and
// accessibilityWindows then lists it.
void WindowsWorld::setMinimized(SimWindow& window, bool minimized) {
    if (!minimized) return orderFront(window);
    if (window.minimized) return;
    orderOut(window);
    window.minimized = true;
    changed(window);
}

// `why` is appended straight to the log line, so it must bring its own leading space; an empty one
// closes the window silently. The hover, grab and focus fields may go on holding the number, and
// looking it up then gives null.
void WindowsWorld::closeWindow(WindowNumber number, const std::string& why) {
    auto it = windows_.find(number);
    if (it == windows_.end()) return;
    if (!why.empty()) world_.log("close-window number=" + numberText(number) + why);
    windows_.erase(it);
    bump();
}

// ---- Buffers ------------------------------------------------------------------

Status WindowsWorld::addBuffer(ConnectionID owner, std::uint64_t id, UniqueFd fd, int width, int height,
                               std::size_t bytesPerRow) {
    // Layers use 0 for "no picture", as setContent and pictureOf test it, so a buffer with that id
    // could not be shown.
    if (id == 0) return Error("buffer 0 is not a buffer");
    if (width < 1 || height < 1 || width > kMaxBufferSide || height > kMaxBufferSide)
        return Error("a buffer is 1 to 16384 pixels a side");
    // A row needs 4 bytes a pixel and may carry up to 4096 bytes of padding: a width of 100 allows
    // 400 to 4496.
    if (bytesPerRow < static_cast<std::size_t>(width) * 4 || bytesPerRow > static_cast<std::size_t>(width) * 4 + 4096)
        return Error("the buffer's row length does not fit its width");
    // Ids are kept per connection, so two connections may both have a buffer 1.
    if (buffers_.count({owner, id})) return Error("buffer " + std::to_string(id) + " exists");
    std::size_t count = std::count_if(buffers_.begin(), buffers_.end(), [&](const auto& b) { return b.first.first == owner; });
    if (count >= kMaxBuffersPerConnection) return Error("too many buffers for one connection");
    const std::uint64_t needed = static_cast<std::uint64_t>(bytesPerRow) * static_cast<std::uint64_t>(height);
    const std::uint64_t used = bufferBytes_[owner];
    if (used + needed > kMaxBufferBytesPerConnection) return Error("the connection's shared memory is used up");
    // At most one page of slack beyond the claimed rows counts against the cap.
    auto memory = SharedMemory::adopt(std::move(fd), needed, needed + 4096 + (needed % 4096 ? 4096 - needed % 4096 : 0));
    // The size limit passed above rounds the need up to a whole page and adds one more: 10000
    // bytes give 12288 + 4096 = 16384.
    if (!memory) return Error("refused buffer: " + memory.error().message);
    auto pixels = gpu::PixelBuffer::wrap(width, height, gpu::PixelBufferFormat::bgra32, bytesPerRow, (*memory)->data(),
                                         (*memory)->size(), *memory);
    if (!pixels) return Error("refused buffer: it does not hold its rows");
    // Marks the pixels as already multiplied by their alpha, the form putColour writes as well.
    pixels->setAttachment(gpu::PixelBufferAttachment::alphaChannelMode, std::string(gpu::attachment::premultipliedAlpha));
    // The charge is the mapped size and not `needed`; releaseBuffer subtracts that same size, so
    // the account returns to where it was.
    bufferBytes_[owner] = used + (*memory)->size();
    buffers_[{owner, id}] = SimBuffer{*memory, pixels};
    return Status::success();
}

// An unknown id is ignored, so a second release does no harm to the account.
void WindowsWorld::releaseBuffer(ConnectionID owner, std::uint64_t id) {
    auto it = buffers_.find({owner, id});
    if (it == buffers_.end()) return;
    // The total is unsigned; min() keeps it from wrapping below zero.
    bufferBytes_[owner] -= std::min(bufferBytes_[owner], static_cast<std::uint64_t>(it->second.memory->size()));
    buffers_.erase(it);  // a composite that holds its pixels keeps the mapping
}

// Looks among the buffers of this owner, so a connection cannot name one that belongs to another.
// The pointer lasts until the buffer is released.
const SimBuffer* WindowsWorld::buffer(ConnectionID owner, std::uint64_t id) const {
    auto it = buffers_.find({owner, id});
    return it == buffers_.end() ? nullptr : &it->second;
}

// The whole tree is checked before anything is replaced, so an unknown picture throws and leaves
// the old content in place. Metal ids are not checked here, as a layer may be presented after it
// has been put into a window.
void WindowsWorld::setContent(SimWindow& window, SimLayer root) {
    std::function<void(const SimLayer&)> check = [&](const SimLayer& l) {
        if (l.picture && !buffer(window.owner, l.picture))
            throw BadRequest("no buffer " + std::to_string(l.picture));
        for (const auto& s : l.sublayers) check(s);
    };
    check(root);
    window.content = std::move(root);
    changed(window);
}

// ---- Metal layers ---------------------------------------------------------------

DisplayID WindowsWorld::displayOf(const Rect& frame) const {
    // Picks the display that holds the frame's centre, and otherwise the one with the largest
    // overlap. On a display of 1000 by 800 at the origin, a frame 400 by 100 at x = -300 has its
    // centre outside, but overlaps by 100 by 100 and so belongs to it. No overlap at all gives 0.
    DisplayWorld* displays = world_.concern<DisplayWorld>();
    if (!displays) return 0;
    Point centre{frame.minX() + frame.width() / 2, frame.minY() + frame.height() / 2};
    DisplayID best = 0;
    double bestArea = 0;
    for (DisplayID d : displays->activeList()) {
        Rect b = displays->bounds(d);
        if (b.contains(centre)) return d;
        Rect i = intersection(b, frame);
        if (i.width() * i.height() > bestArea) {
            bestArea = i.width() * i.height();
            best = d;
        }
    }
    return best;
}

Seconds WindowsWorld::refreshPeriod(DisplayID display) const {
    DisplayWorld* displays = world_.concern<DisplayWorld>();
    return Seconds(1.0 / frameRateOf(displays ? displays->online(display) : nullptr));
}

// Queues a buffer for the layer's next refresh and schedules one latch, however many buffers
// arrive before it. Success means queued; whether it was shown is told later by a
// "metal.presented" event.
Status WindowsWorld::present(ConnectionID owner, std::uint64_t layer, std::uint64_t bufferID) {
    if (!buffer(owner, bufferID)) return Error("no buffer " + std::to_string(bufferID));
    // The limit is tested just for a new layer and before metal_[] below creates its entry, so a
    // refused call leaves nothing behind.
    if (!metal_.count({owner, layer})) {
        std::size_t count = std::count_if(metal_.begin(), metal_.end(), [&](const auto& m) { return m.first.first == owner; });
        if (count >= kMaxMetalLayersPerConnection) return Error("too many Metal layers for one connection");
    }
    SimMetalLayer& m = metal_[{owner, layer}];
    // A buffer replaced before its latch was not shown, and is reported with time 0. Presenting A
    // and then B within one refresh reports A with 0 and shows B.
    if (m.pending && *m.pending != bufferID)
        world_.send(owner, Json{{"event", "metal.presented"}, {"layer", layer}, {"buffer", *m.pending}, {"time", 0}});
    m.pending = bufferID;
    // The latch already scheduled takes whatever is pending when it runs, so this buffer needs
    // none of its own.
    if (m.latchScheduled) return Status::success();
    // The display of the first window that shows the layer sets the refresh.
    DisplayID display = 0;
    std::function<bool(const SimLayer&)> shows = [&](const SimLayer& l) {
        if (l.metal == layer) return true;
        return std::any_of(l.sublayers.begin(), l.sublayers.end(), shows);
    };
    // The first match in the order of windows_ decides, and hidden windows count as well.
    for (const auto& [n, w] : windows_)
        if (w.owner == owner && w.content && shows(*w.content)) {
            display = displayOf(w.attributes.frame);
            break;
        }
    const double period = refreshPeriod(display).count();
    const double now = secondsOf(world_.hostTime());
    // Refreshes lie at whole multiples of the period. At 60 Hz, now = 1.005 s is 60.3 periods, so
    // the next is 61 periods, about 1.0167 s. The small addition makes a time a rounding error
    // short of a refresh count as that refresh.
    double next = (std::floor(now / period + 1e-6) + 1) * period;
    // A refresh whose latch ran already (early, below) takes the next one's.
    if (next <= secondsOf(m.latchAt) + period * 1e-3) next += period;
    m.latchScheduled = true;
    // Kept after the latch has run: the next present compares with it, and latch reports it as the
    // time the picture appeared.
    m.latchAt = HostTime(Seconds(next));
    // The task carries the world and plain ids instead of pointers to this concern or its layer,
    // and looks both up when it runs, since the layer may have gone with its connection by then.
    World* world = &world_;
    // Ahead of the refresh, so the latch runs before the capture ticks due
    // at it (which then see the new picture) and its presentation is told
    // before their drawing takes the processors.
    world_.schedule(Seconds(std::max(0.0, next - now - kLatchLead)), [world, owner, layer] {
        if (auto* self = world->concern<WindowsWorld>()) self->latch(owner, layer);
    });
    return Status::success();
}

// Makes the pending buffer the layer's picture, or reports it as not shown. The flag is cleared
// before anything else, so that a later present can schedule again.
void WindowsWorld::latch(ConnectionID owner, std::uint64_t layer) {
    auto it = metal_.find({owner, layer});
    if (it == metal_.end()) return;
    SimMetalLayer& m = it->second;
    m.latchScheduled = false;
    if (!m.pending) return;
    std::uint64_t presented = *m.pending;
    m.pending.reset();
    // The buffer may have been released between present and this call; then there is nothing to
    // show.
    const SimBuffer* b = buffer(owner, presented);
    // A layer that no visible window shows puts nothing on a display.
    std::function<bool(const SimLayer&)> shows = [&](const SimLayer& l) {
        return l.metal == layer || std::any_of(l.sublayers.begin(), l.sublayers.end(), shows);
    };
    bool onDisplay = std::any_of(windows_.begin(), windows_.end(), [&](const auto& w) {
        return w.second.owner == owner && w.second.visible && w.second.content && shows(*w.second.content);
    });
    // The picture shown before stays in place, as nothing of `shown` has been touched yet.
    if (!b || !onDisplay) {
        world_.send(owner, Json{{"event", "metal.presented"}, {"layer", layer}, {"buffer", presented}, {"time", 0}});
        return;
    }
    // The replaced picture moves to the retiring list with its pixels, which keeps the reference
    // count that releaseRetiring relies on. Presenting the same buffer again retires nothing.
    if (m.shown && *m.shown != presented) m.retiring.push_back({*m.shown, std::move(m.shownPixels)});
    m.shown = presented;
    // The layer holds the pixels itself, so they can still be drawn after the client releases the
    // buffer.
    m.shownPixels = b->pixels;
    // A window may have flattened the previous picture into its cached one; the new generation
    // makes pictureOf build it again.
    for (auto& [n, w] : windows_)
        if (w.owner == owner) changed(w);  // cheap: only windows of this owner
    // The time is that of the refresh, a little ahead of the moment this runs.
    world_.send(owner, Json{{"event", "metal.presented"}, {"layer", layer}, {"buffer", presented}, {"time", secondsOf(m.latchAt)}});
    releaseRetiring(owner, layer);
}

void WindowsWorld::releaseRetiring(ConnectionID owner, std::uint64_t layer) {
    auto it = metal_.find({owner, layer});
    if (it == metal_.end()) return;
    SimMetalLayer& m = it->second;
    // A replaced picture goes back once no composite snapshot reads it.
    std::erase_if(m.retiring, [&](auto& r) {
        // One reference belongs to the retiring list and one to buffers_ while the buffer is
        // registered; a third means another reader. A buffer that is on show again has its third
        // in shownPixels and so waits too.
        if (r.second && r.second.use_count() > 1 + (buffer(owner, r.first) ? 1 : 0)) return false;
        world_.send(owner, Json{{"event", "metal.released"}, {"layer", layer}, {"buffer", r.first}});
        return true;
    });
    // While something is still held and no latch is due, the check repeats a sixtieth of a second
    // later; it stops once the list is empty.
    if (!m.retiring.empty() && !m.latchScheduled) {
        World* world = &world_;
        world_.schedule(Seconds(1.0 / kAnimationRate), [world, owner, layer] {
            if (auto* self = world->concern<WindowsWorld>()) self->releaseRetiring(owner, layer);
        });
    }
}

// ---- The window list ---------------------------------------------------------------

std::vector<const SimWindow*> WindowsWorld::frontToBack() const {
    std::vector<const SimWindow*> all;
    for (const auto& [n, w] : windows_) all.push_back(&w);
    // The level outranks the order number, so a window on a higher level stays ahead of a lower
    // one that was raised more recently.
    std::stable_sort(all.begin(), all.end(), [](const SimWindow* a, const SimWindow* b) {
        if (a->attributes.level != b->attributes.level) return a->attributes.level > b->attributes.level;
        return a->order > b->order;
    });
    return all;
}

// Tells whether a display would show the window, without looking at its frame; callers test the
// position themselves.
bool WindowsWorld::visibleOn(const SimWindow& w, DisplayID display) const {
    if (!w.visible) return false;
    if (w.kind == SimWindowKind::desktop) return w.desktopOf == display;
    // Space 0 is what orderFront stores when no Space could be found, and it counts as being on
    // all of them.
    if (w.space == 0 || (w.attributes.collectionBehavior & window_collection::canJoinAllSpaces)) return true;
    SpacesWorld* spaces = world_.concern<SpacesWorld>();
    if (!spaces) return true;
    auto current = spaces->currentSpace(display);
    // A display that has no current Space shows no window that is bound to one.
    return current && current->id == w.space;
}

// The overlap and the Space must hold for the same display. A window lying on one display whose
// Space is current on another is not on screen.
bool WindowsWorld::onScreen(const SimWindow& w) const {
    if (!w.visible) return false;
    DisplayWorld* displays = world_.concern<DisplayWorld>();
    if (!displays) return true;
    for (DisplayID d : displays->activeList())
        if (displays->bounds(d).intersects(w.attributes.frame) && visibleOn(w, d)) return true;
    return false;
}

std::vector<const SimWindow*> WindowsWorld::list(std::uint32_t options, WindowNumber relativeTo) const {
    std::vector<const SimWindow*> ordered = frontToBack();
    std::vector<const SimWindow*> result;
    // Asking for windows above or below another implies on-screen windows, even without the
    // on-screen flag.
    bool onScreenOnly = options & (window_list::onScreenOnly | window_list::onScreenAboveWindow | window_list::onScreenBelowWindow);
    bool above = options & window_list::onScreenAboveWindow, below = options & window_list::onScreenBelowWindow;
    bool including = options & window_list::includingWindow;
    auto pivot = std::find_if(ordered.begin(), ordered.end(), [&](const SimWindow* w) { return w->number == relativeTo; });
    if ((above || below) && pivot == ordered.end()) {
        // Relative to a window that does not exist: every on-screen window, as the list function does.
        above = below = false;
    }
    // Without above or below in force, includingWindow asks for that one window: it is returned
    // even when it is off screen, and an unknown number gives an empty list.
    if (including && !above && !below) {
        if (const SimWindow* w = window(relativeTo)) return {w};
        return {};
    }
    for (auto it = ordered.begin(); it != ordered.end(); ++it) {
        const SimWindow* w = *it;
        if ((options & window_list::excludeDesktopElements) && isDesktopElement(*w)) continue;
        if (onScreenOnly && !onScreen(*w)) continue;
        // With the order [5, 3, 8] and window 3 as the pivot, above gives [5], below gives [8],
        // and above with includingWindow gives [5, 3]. If both directions are set, above wins.
        if (above || below) {
            bool isPivot = it == pivot;
            bool inFront = it < pivot;
            if (isPivot ? !including : (above ? !inFront : inFront)) continue;
        }
        result.push_back(w);
    }
    return result;
}

// The on-screen state is worked out on each call, as it depends on the displays and the current
// Spaces as well as on the window.
WindowDescription WindowsWorld::describe(const SimWindow& w) const {
    WindowDescription d;
    d.number = w.number;
    d.ownerPID = w.ownerPID;
    d.ownerName = w.ownerName;
    d.layer = w.attributes.level;
    d.alpha = w.attributes.alpha;
    d.bounds = w.attributes.frame;
    d.onScreen = onScreen(w);
    d.name = w.attributes.title;
    d.sharingState = w.attributes.sharingType;
    return d;
}

std::vector<const SimWindow*> WindowsWorld::windowsAt(Point point) const {
    std::vector<const SimWindow*> found;
    DisplayWorld* displays = world_.concern<DisplayWorld>();
    // Stays 0 when the point lies on no active display; the visible flag alone decides then, with
    // no regard to Spaces.
    DisplayID display = 0;
    if (displays)
        for (DisplayID d : displays->activeList())
            if (displays->bounds(d).contains(point)) display = d;
    for (const SimWindow* w : frontToBack())
        if (w->attributes.frame.contains(point) && (display ? visibleOn(*w, display) : w->visible)) found.push_back(w);
    return found;
}

// Passes over windows that ignore the mouse, are fully transparent or belong to the desktop.
// Click-through windows count here, which is the difference from mouseTargetAt. Returns 0 if none
// is left.
WindowNumber WindowsWorld::topmostAt(Point point) const {
    for (const SimWindow* w : windowsAt(point))
        if (!w->attributes.ignoresMouseEvents && w->attributes.alpha > 0 && !isDesktopElement(*w)) return w->number;
    return 0;
}

// ---- Input ---------------------------------------------------------------------------

WindowNumber WindowsWorld::mouseTargetAt(Point point) const {
    // A click-through window lets the pointer reach the one behind it, so it is skipped here
    // although topmostAt may report it.
    for (const SimWindow* w : windowsAt(point))
        if (!w->attributes.ignoresMouseEvents && !w->attributes.clickThrough && w->attributes.alpha > 0 &&
            !isDesktopElement(*w))
            return w->number;
    return 0;
}

namespace {

// Moves and scrolls have no button of their own and are given "left".
const char* buttonName(EventType type) {
    switch (type) {
        case EventType::rightMouseDown: case EventType::rightMouseUp: case EventType::rightMouseDragged: return "right";
        case EventType::otherMouseDown: case EventType::otherMouseUp: case EventType::otherMouseDragged: return "other";
        default: return "left";
    }
}

}  // namespace

// Returns the connection and message for an event, or nothing if no connection takes it. It also
// changes state on the way: hover, grab and focus move, applications come forward and other
// connections are told, so each event must be passed once and in order.
std::optional<InputRoute> WindowsWorld::routeInput(const InputEvent& e, const std::string& to) {
    using T = EventType;
    if (e.type == T::systemDefined || e.type == T::tapDisabledByTimeout || e.type == T::tapDisabledByUserInput)
        return std::nullopt;
    // A connection named `to` takes what it owns; without `to`, any program does.
    auto connectionNamed = [&](const std::string& name) -> ConnectionID {
        for (ConnectionID c : world_.connections())
            if (world_.processName(c) == name) return c;
        return 0;
    };
    // Windows of the scenario have owner 0 and take no input, as there is no connection to send it
    // to.
    auto takes = [&](const SimWindow* w) { return w && w->owner && (to.empty() || world_.processName(w->owner) == to); };

    if (e.type == T::keyDown || e.type == T::keyUp || e.type == T::flagsChanged) {
        ConnectionID target = 0;
        if (!to.empty()) {
            // Without a name, keys go to the connection whose process is frontmost. That depends
            // on activation and not on where the pointer is.
            target = connectionNamed(to);
        } else if (std::int64_t pid = frontmostProcess(world_)) {
            for (ConnectionID c : world_.connections())
                if (world_.processIdentifier(c) == pid) target = c;
        }
        if (!target) {
            // Just the key going down moves the focus; otherwise one keystroke would move it
            // twice.
            if (e.type == T::keyDown) moveFocus();
            return std::nullopt;
        }
        const char* kind = e.type == T::keyDown ? "key-down" : e.type == T::keyUp ? "key-up" : "flags-changed";
        // Number 0 says that the event is for the connection and not for one window.
        return InputRoute{target, Json{{"number", 0}, {"kind", kind}, {"keyCode", e.keyCode}, {"modifiers", e.modifierFlags},
                                       {"repeat", e.isAutorepeat}, {"timestamp", secondsOf(e.timestamp)}}};
    }

    // The pointer in global points (the event's location is in the screens' convention, y up).
    double mainHeight = 0;
    if (DisplayWorld* displays = world_.concern<DisplayWorld>())
        mainHeight = displays->bounds(displays->mainDisplay()).size.height;
    // Flips y around the main display: with a height of 900, an event at y = 100 becomes 800 from
    // the top.
    const Point at{e.location.x, mainHeight - e.location.y};
    const bool down = e.type == T::leftMouseDown || e.type == T::rightMouseDown || e.type == T::otherMouseDown;
    const bool up = e.type == T::leftMouseUp || e.type == T::rightMouseUp || e.type == T::otherMouseUp;
    const bool dragged = e.type == T::leftMouseDragged || e.type == T::rightMouseDragged || e.type == T::otherMouseDragged;

    // The pointer leaving a window and coming over another (not while a button carries a drag).
    bool entered = false;
    auto followHover = [&] {
        // Does nothing while the pointer stays over the same window. Otherwise the old owner hears
        // "exited", unless that window has closed or has no connection. There is no separate
        // message for entering; the next routed event carries a mark instead.
        const WindowNumber now = mouseTargetAt(at);
        if (now == hover_) return;
        if (const SimWindow* old = window(hover_); old && old->owner)
            world_.send(old->owner, Json{{"event", "windows.input"}, {"number", old->number}, {"kind", "exited"},
                                         {"sx", at.x}, {"sy", at.y}, {"timestamp", secondsOf(e.timestamp)}});
        hover_ = now;
        entered = now != 0;
    };

    const SimWindow* target = nullptr;
    // A drag and its release go to the window that took the press, even with the pointer far
    // outside it. If that window has closed, the lookup gives null and nobody takes the event.
    if (dragged || up) {
        target = window(pointerGrab_);
    } else {
        // The hover must be brought up to date before it is read, or the event would go to the
        // window the pointer has just left.
        followHover();
        target = window(hover_);
    }
    if (down) {
        // Every other program hears of it: its menus close. The window's application comes forward.
        for (ConnectionID c : world_.connections()) {
            // The target's own connection is left out; it gets the press itself.
            if (target && c == target->owner) continue;
            // Connections without a visible window of the interface kind have nothing to close and
            // are not told.
            const bool hasWindows = std::any_of(windows_.begin(), windows_.end(), [&](const auto& w) {
                return w.second.owner == c && w.second.visible && w.second.kind == SimWindowKind::interface;
            });
            if (hasWindows)
                world_.send(c, Json{{"event", "windows.input"}, {"number", 0}, {"kind", "mouse-down-outside"},
                                    {"sx", at.x}, {"sy", at.y}, {"timestamp", secondsOf(e.timestamp)}});
        }
        // A window with pid 0 belongs to no process, so there is nothing to bring forward.
        if (target && target->ownerPID && (target->kind == SimWindowKind::app || target->kind == SimWindowKind::program ||
                                            target->kind == SimWindowKind::interface))
            activateProcess(world_, target->ownerPID);
        // Remembered as a number, so that closing the window during a drag leaves nothing
        // dangling. A press over no window sets 0.
        pointerGrab_ = target ? target->number : 0;
    }
    std::optional<InputRoute> route;
    if (takes(target)) {
        const Rect& frame = target->attributes.frame;
        const char* kind = down      ? "mouse-down"
                           : up      ? "mouse-up"
                           : dragged ? "mouse-dragged"
                           : e.type == T::scrollWheel ? "scroll-wheel"
                                                      : "mouse-moved";
        // x and y count from the window's corner, sx and sy are global. A pointer at (130, 90)
        // over a window at (100, 50) gives x = 30 and y = 40.
        Json fields{{"number", target->number}, {"kind", kind}, {"button", buttonName(e.type)},
                    {"x", at.x - frame.minX()}, {"y", at.y - frame.minY()}, {"sx", at.x}, {"sy", at.y},
                    {"clickCount", e.clickCount}, {"modifiers", e.modifierFlags}, {"timestamp", secondsOf(e.timestamp)}};
        if (e.type == T::scrollWheel) {
            fields["dx"] = e.scrollingDeltaX;
            fields["dy"] = e.scrollingDeltaY;
            fields["lines"] = e.scrollLines;
        }
        if (entered) fields["entered"] = true;
        // A scroll that no connection takes moves the focus among the simulated applications, as
        // an unclaimed key press does.
        route = InputRoute{target->owner, std::move(fields)};
    } else if (e.type == T::scrollWheel) {
        moveFocus();
    }
    // The pointer leaving the window of a drag is told with the next move, after the release.
    if (up) pointerGrab_ = 0;
    return route;
}

// ---- Accessibility ---------------------------------------------------------------------

std::vector<const SimWindow*> WindowsWorld::accessibilityWindows(std::int64_t pid) const {
    // A minimised window is listed although it is not visible, while one that was merely ordered
    // out is left out.
    std::vector<const SimWindow*> found;
    for (const SimWindow* w : frontToBack())
        if (w->ownerPID == pid && (w->visible || w->minimized) && w->kind != SimWindowKind::desktop) found.push_back(w);
    return found;
}

Json WindowsWorld::accessibilityAttributes(const SimWindow& w) const {
    const Rect& f = w.attributes.frame;
    // The subrole depends on kind and level: these three kinds are standard windows on the normal
    // level and floating ones elsewhere, and any other kind, such as the Dock's strip, is unknown.
    bool ordinary = w.kind == SimWindowKind::app || w.kind == SimWindowKind::program || w.kind == SimWindowKind::interface;
    std::string subrole = !ordinary ? "AXUnknown" : w.attributes.level == window_level::normal ? "AXStandardWindow" : "AXFloatingWindow";
    bool fullScreen = false;
    // The window does not record full screen itself; its Space does, and that Space may be on any
    // active display. Space 0 belongs to none and is skipped.
    if (SpacesWorld* spaces = world_.concern<SpacesWorld>(); spaces && w.space) {
        DisplayWorld* displays = world_.concern<DisplayWorld>();
        for (DisplayID d : displays ? displays->activeList() : std::vector<DisplayID>{})
            for (const SimSpace& space : spaces->spaces(d))
                if (space.id == w.space && space.fullscreen()) fullScreen = true;
    }
    return Json{{"position", Json::array({f.minX(), f.minY()})}, {"size", Json::array({f.width(), f.height()})},
                {"minimized", w.minimized}, {"subrole", subrole}, {"fullScreen", fullScreen}};
}

void WindowsWorld::setUnresponsive(std::int64_t pid, bool unresponsive) {
    if (unresponsive) unresponsive_.insert(pid);
    else unresponsive_.erase(pid);
    world_.log("accessibility pid=" + std::to_string(pid) + (unresponsive ? " unresponsive" : " responsive"));
}

// ---- Other applications ---------------------------------------------------------------

std::vector<SimApplication> WindowsWorld::runningApplications() const {
    // The scenario's applications come first, then an entry for each connection with a positive
    // pid. Connections are read anew on each call, so one that has closed drops out by itself.
    std::vector<SimApplication> all = apps_;
    for (ConnectionID c : world_.connections()) {
        std::int64_t pid = world_.processIdentifier(c);
        if (pid <= 0) continue;
        SimApplication app;
        app.pid = pid;
        app.name = world_.processName(c);
        app.bundleIdentifier = world_.bundleIdentifier(c);
        app.launchedAt = world_.connectedAt(c);
        app.connection = c;
        all.push_back(std::move(app));
    }
    return all;
}

Status WindowsWorld::setMissionControl(bool on, std::optional<DisplayID> display) {
    DisplayWorld* displays = world_.concern<DisplayWorld>();
    // The overview windows are created in the Dock's name, so its pid must be known.
    if (!dockPID_) return Error("the Dock is not running");
    std::vector<DisplayID> targets = display ? std::vector<DisplayID>{*display} : displays->activeList();
    std::vector<WindowNumber> existing;
    // Numbers are collected first, because closeWindow erases from the map this loop walks. Old
    // overviews are closed for "on" as well, so switching on twice does not stack them.
    for (const auto& [n, w] : windows_)
        if (w.kind == SimWindowKind::overview && (!display || w.desktopOf == *display)) existing.push_back(n);
    for (WindowNumber n : existing) closeWindow(n, "");
    if (on)
        for (DisplayID d : targets) {
            WindowAttributes a;
            a.frame = displays->bounds(d);
            a.level = window_level::missionControl;
            a.collectionBehavior = window_collection::canJoinAllSpaces;
            // The display is stored in desktopOf, which is how the search above finds the overview
            // of one display again.
            addDockWindow(a, SimWindowKind::overview, LayerColour{0.12, 0.13, 0.16, 1}, d);
        }
    std::string which = display ? " display=" + std::to_string(*display) : "";
    world_.log(std::string("mission-control ") + (on ? "on" : "off") + which);
    return Status::success();
}

// Passes the focus to the next simulated application window on the normal level, round and round.
// With none on screen the focus stays where it is.
void WindowsWorld::moveFocus() {
    std::vector<WindowNumber> candidates;
    for (const auto& [n, w] : windows_)
        if (w.kind == SimWindowKind::app && w.visible && w.attributes.level == window_level::normal && onScreen(w))
            candidates.push_back(n);
    if (candidates.empty()) return;
    // upper_bound needs ascending numbers and so relies on windows_ being walked in number order.
    // With candidates 2, 4 and 7, focus on 4 goes to 7, and focus on 7 wraps to 2. The focused
    // window need not exist any more.
    auto next = std::upper_bound(candidates.begin(), candidates.end(), focused_);
    WindowNumber chosen = next == candidates.end() ? candidates.front() : *next;
    // Gives the old window a new generation so that its title bar is drawn unlit; the newly
    // focused one gets the same below.
    if (SimWindow* old = window(focused_)) changed(*old);
    focused_ = chosen;
    SimWindow& w = *window(chosen);
    w.order = nextOrder_++;
    changed(w);
}

void WindowsWorld::addDockWindows() {
    DisplayWorld* displays = world_.concern<DisplayWorld>();
    if (!displays || !dockPID_) return;
    // A desktop window behind every display, and the strip on the main display.
    for (DisplayID d : displays->activeList()) {
        WindowAttributes a;
        a.frame = displays->bounds(d);
        a.level = window_level::desktop;
        a.collectionBehavior = window_collection::canJoinAllSpaces | window_collection::stationary;
        a.title = "Desktop";
        // No fill is needed, since surfacesOn skips desktop windows.
        addDockWindow(a, SimWindowKind::desktop, std::nullopt, d);
    }
    if (dockHeight_ > 0) {
        // On a main display of 1440 by 900 points, a dock height of 70 gives a strip 864 wide at x
        // = 288 and y = 830.
        Rect main = displays->bounds(displays->mainDisplay());
        double width = std::round(main.width() * 0.6);
        WindowAttributes a;
        a.frame = Rect(main.minX() + std::round((main.width() - width) / 2), main.maxY() - dockHeight_, width, dockHeight_);
        a.level = window_level::dock;
        a.collectionBehavior = window_collection::canJoinAllSpaces | window_collection::stationary;
        a.title = "Dock";
        addDockWindow(a, SimWindowKind::dock, LayerColour{0.85, 0.86, 0.9, 0.82}, 0);
    }
}

// Created with owner 0, then given the Dock's identity by hand, as there is no connection to read
// it from. The fields are set before orderFront makes the window visible.
void WindowsWorld::addDockWindow(const WindowAttributes& attributes, SimWindowKind kind, std::optional<LayerColour> fill,
                                 DisplayID desktopOf) {
    auto number = createWindow(0, attributes, kind);
    if (!number) return;
    SimWindow& w = *window(*number);
    w.ownerPID = dockPID_;
    w.ownerName = "Dock";
    w.ownerBundleIdentifier = kDockBundleIdentifier;
    w.desktopOf = desktopOf;
    w.fill = fill;
    orderFront(w);
}

// Drops everything the connection owned. The windows are erased directly, with one log line for
// all of them, and buffers still held by a composite live on through their shared pointers.
void WindowsWorld::connectionClosed(ConnectionID connection) {
    std::size_t gone = 0;
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (it->second.owner == connection) {
            it = windows_.erase(it);
            ++gone;
        } else {
            ++it;
        }
    }
    if (gone) world_.log("windows-gone count=" + std::to_string(gone) + " by=" + world_.processName(connection) + " (closed)");
    std::erase_if(buffers_, [&](const auto& b) { return b.first.first == connection; });
    std::erase_if(metal_, [&](const auto& m) { return m.first.first == connection; });
    bufferBytes_.erase(connection);
    bump();
}

// ---- Surfaces -------------------------------------------------------------------------

std::uint64_t WindowsWorld::animationFrame(std::optional<Uptime> at) const {
    // Counts sixtieths of a second of uptime: 2.5 s is frame 150. Times below zero count as frame
    // 0, since the result is unsigned.
    return static_cast<std::uint64_t>(std::max(0.0, secondsOf(at.value_or(world_.uptime()))) * kAnimationRate);
}

// While an animated window is visible the frame number is added, so the value moves on each
// sixtieth of a second without any request having changed a window.
std::uint64_t WindowsWorld::surfacesGeneration() const {
    bool animating = std::any_of(windows_.begin(), windows_.end(), [&](const auto& w) { return w.second.animated && w.second.visible; });
    return generation_ + (animating ? animationFrame(std::nullopt) : 0);
}

std::vector<CompositeSurface> WindowsWorld::surfacesOn(DisplayID display, const Rect& displayFrame, const SurfaceQuery& query) {
    std::vector<CompositeSurface> surfaces;
    // Surfaces come out in the order of the map and not front to back; each carries its level and
    // order number for sorting.
    for (auto& [n, w] : windows_) {
        if (w.kind == SimWindowKind::desktop) continue;  // the Spaces concern draws desktops
        if (!w.visible || !w.attributes.frame.intersects(displayFrame) || !visibleOn(w, display)) continue;
        double opacity = 1;
        CompositeSurface s;
        s.windowNumber = w.number;
        s.level = w.attributes.level;
        s.order = w.order;
        s.frame = w.attributes.frame;
        s.alpha = std::clamp(w.attributes.alpha, 0.0, 1.0);
        s.sharingNone = w.attributes.sharingType == WindowSharingType::none;
        s.clickThrough = w.attributes.clickThrough;
        s.ownerPid = w.ownerPID;
        s.ownerName = w.ownerName;
        // A connection is asked for its identifier each time, while windows without one use the
        // identifier stored by addDockWindow.
        s.ownerBundleIdentifier = w.owner ? world_.bundleIdentifier(w.owner) : w.ownerBundleIdentifier;
        s.title = w.attributes.title;
        // Mixes in the window's number so that windows of equal generation still differ. For an
        // animated window the frame goes in as well, so its value moves with the picture.
        s.generation = (w.generation << 20) ^ (w.animated ? generation_ + animationFrame(query.at) : 0) ^ (w.number * 0x9E3779B97F4A7C15ull);
        // Asked before the picture is fetched, so an unwanted window costs no painting. The filter
        // therefore sees a surface without content, and its alpha does not yet include a layer's
        // opacity.
        if (query.wanted && !query.wanted(s)) continue;
        if (query.contents) {
            s.content = pictureOf(w, &opacity, query.at);
            // pictureOf may return a layer's picture undiluted and hand its opacity back
            // separately; it has to be multiplied in here.
            s.alpha *= opacity;
            if (w.animated && s.content) s.series = w.flattenedSeries;
        }
        surfaces.push_back(std::move(s));
    }
    return surfaces;
}

std::shared_ptr<const gpu::PixelBuffer> WindowsWorld::animatedFrame(SimWindow& w, std::uint64_t frame) {
    // A fresh picture each refresh would be a window-sized allocation, fill
    // and opacity scan while the world is locked; one no snapshot holds any
    // more gets only its bars redrawn. Kept per window size and look.
    constexpr std::size_t kKept = 8;
    const Size size = w.attributes.frame.size;
    const int width = animatedWidth(size), height = animatedHeight(size);
    const LayerColour tint = w.fill.value_or(LayerColour{0.3, 0.5, 0.8, 1});
    // Pictures of another generation, tint or size are dropped, as repainting just the bars would
    // leave the rest of the old look in place.
    std::erase_if(w.animatedFrames, [&](const SimWindow::AnimatedFrame& f) {
        return f.generation != w.generation || !(f.tint == tint) || f.picture->width() != width || f.picture->height() != height;
    });
    for (SimWindow::AnimatedFrame& f : w.animatedFrames) {
        // Held here alone (and as the window's last picture, which this replaces):
        // no snapshot can read it, and none can take it without the world's lock.
        if (f.picture.use_count() != 1 + (w.flattened.get() == f.picture.get() ? 1 : 0)) continue;
        // The frame stored with the picture tells paintAnimated where its old bar is. If it
        // already holds the wanted frame, nothing is drawn.
        if (f.frame != frame) paintAnimated(*f.picture, tint, frame, f.frame);
        f.frame = frame;
        return f.picture;
    }
    SimWindow::AnimatedFrame made{gpu::PixelBuffer::make(width, height), frame, w.generation, tint};
    paintAnimated(*made.picture, tint, frame, std::nullopt);
    // The oldest is dropped when eight are kept. A snapshot that still reads it holds its own
    // reference.
    if (w.animatedFrames.size() >= kKept) w.animatedFrames.erase(w.animatedFrames.begin());
    w.animatedFrames.push_back(made);
    return made.picture;
}

// Tries the sources in order: moving picture, fixed image, plain fill, background colour, a single
// layer's own picture, and last a flattened copy of the tree. Null means the window draws nothing.
std::shared_ptr<const gpu::PixelBuffer> WindowsWorld::pictureOf(SimWindow& w, double* opacity, std::optional<Uptime> at) {
    *opacity = 1;
    const Size size = w.attributes.frame.size;
    if (w.animated) {
        const std::uint64_t frame = animationFrame(at);
        // For an animated window the cache is keyed on the frame and not on the generation. The
        // frame is stored plus one, so frame 0 is stored as 1.
        if (!w.flattened || w.flattenedGeneration != frame + 1 || !w.flattenedSeries) {
            w.flattened = animatedFrame(w, frame);
            w.flattenedGeneration = frame + 1;
            w.flattenedSeries = std::make_shared<AnimatedSeries>(w.number, w.generation, size, frame);
        }
        return w.flattened;
    }
    if (w.image) return w.image;
    if (w.fill && !w.content) {
        if (!w.flattened || w.flattenedGeneration != w.generation) {
            // The picture depends on which window is focused, which the key does not show; it
            // works because moveFocus gives both windows a new generation.
            w.flattened = w.kind == SimWindowKind::app ? appPicture(*w.fill, size.height, w.number == focused_) : solidPicture(*w.fill);
            w.flattenedGeneration = w.generation;
        }
        return w.flattened;
    }
    // A layer's buffer comes before its Metal picture. If the buffer has been released, the Metal
    // layer is tried, and with neither the layer has no contents. For Metal it is the latched
    // picture, not a pending one.
    auto contentsOf = [&](const SimLayer& l) -> std::shared_ptr<const gpu::PixelBuffer> {
        if (l.picture)
            if (const SimBuffer* b = buffer(w.owner, l.picture)) return b->pixels;
        if (l.metal) {
            auto m = metal_.find({w.owner, l.metal});
            if (m != metal_.end()) return m->second.shownPixels;
        }
        return nullptr;
    };
    if (!w.content) {
        if (!w.attributes.backgroundColor) return nullptr;
        if (!w.flattened || w.flattenedGeneration != w.generation) {
            w.flattened = solidPicture(*w.attributes.backgroundColor);
            w.flattenedGeneration = w.generation;
        }
        return w.flattened;
    }
    // One picture that fills the window exactly is shown as it is, no copy.
    const SimLayer& root = *w.content;
    // A background colour has to be blended under the layers, so this shortcut is left to windows
    // without one.
    if (!w.attributes.backgroundColor && !root.values.hidden) {
        const SimLayer* only = nullptr;
        double product = root.values.opacity;
        Point offset{0, 0};
        int drawing = 0;
        std::function<void(const SimLayer&, double, Point, bool)> visit = [&](const SimLayer& l, double alpha, Point origin,
                                                                             bool plain) {
            // A hidden or fully transparent layer takes its sublayers with it.
            if (l.values.hidden || l.values.opacity <= 0) return;
            bool draws = l.values.backgroundColor || contentsOf(l);
            if (draws) {
                ++drawing;
                // Only a picture with no colour behind it and no scaling at any level above can
                // stand in for the window. Other drawing layers are still counted, which rules the
                // shortcut out below.
                if (!l.values.backgroundColor && plain) {
                    only = &l;
                    product = alpha;
                    offset = origin;
                }
            }
            for (const auto& s : l.sublayers) {
                // A layer's corner is its position less the anchor's share of its size: position
                // (50, 40), anchor (0.5, 0.5) and bounds of 100 by 80 put it at (0, 0) in its
                // parent.
                Point o{origin.x + s.values.position.x - s.values.anchorPoint.x * s.values.bounds.width,
                        origin.y + s.values.position.y - s.values.anchorPoint.y * s.values.bounds.height};
                visit(s, alpha * s.values.opacity, o, plain && s.values.scaleX == 1 && s.values.scaleY == 1);
            }
        };
        visit(root, root.values.opacity, Point{0, 0}, root.values.scaleX == 1 && root.values.scaleY == 1);
        if (drawing == 0) return nullptr;
        // The one drawing layer must cover the window to within a hundredth of a point; otherwise
        // the tree is flattened.
        if (drawing == 1 && only && std::abs(offset.x) < 0.01 && std::abs(offset.y) < 0.01 &&
            std::abs(only->values.bounds.width - size.width) < 0.01 && std::abs(only->values.bounds.height - size.height) < 0.01) {
            *opacity = product;
            return contentsOf(*only);
        }
    }
    // Tested after the shortcut, whose result is not stored in `flattened`.
    if (w.flattened && w.flattenedGeneration == w.generation) return w.flattened;
    // The finest picture of the tree sets the resolution (at least one pixel a point).
    double scale = 1;
    std::function<void(const SimLayer&)> finest = [&](const SimLayer& l) {
        // A picture 800 pixels wide on a layer of 400 points gives a scale of 2. Layers without
        // width are skipped, and the lower limit on scaleX avoids a division by zero.
        if (auto c = contentsOf(l); c && l.values.bounds.width > 0)
            scale = std::max(scale, c->width() / (l.values.bounds.width * std::max(l.values.scaleX, 1e-3)));
        for (const auto& s : l.sublayers) finest(s);
    };
    finest(root);
    // After the cap at 4, the scale is halved while the picture would exceed 64 million pixels:
    // 5000 by 4000 points goes from 4 (320 million) to 2 (80 million) to 1 (20 million).
    scale = std::min(scale, 4.0);
    while (scale > 1 && size.width * scale * size.height * scale > 64e6) scale /= 2;
    // Rounded up, so that a fraction of a point at the edge still gets a pixel.
    int pw = std::clamp(static_cast<int>(std::ceil(size.width * scale)), 1, kMaxBufferSide);
    int ph = std::clamp(static_cast<int>(std::ceil(size.height * scale)), 1, kMaxBufferSide);
    w.flattened = flattenLayers(root, size, w.attributes.backgroundColor, pw, ph, contentsOf);
    w.flattenedGeneration = w.generation;
    return w.flattened;
}

// Adds the windows, front to back, and the applications to the state. The stored visible flag is
// written beside the computed on-screen state, as a window may be visible and yet off every
// display or on another Space. Space and click-through appear when set.
void WindowsWorld::describe(Json& state) const {
    Json list = Json::array();
    for (const SimWindow* w : frontToBack()) {
        Json j = toJson(describe(*w));
        j["visible"] = w->visible;
        if (w->space) j["space"] = w->space;
        if (w->attributes.clickThrough) j["clickThrough"] = true;
        list.push_back(j);
    }
    state["windows"] = list;
    Json apps = Json::array();
    for (const auto& a : runningApplications())
        apps.push_back({{"pid", a.pid}, {"bundleIdentifier", a.bundleIdentifier}, {"name", a.name}});
    state["applications"] = apps;
}

}  // namespace platform::sim
