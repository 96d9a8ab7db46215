/*
 * Turns a snapshot of one display's desktop, surfaces and cursor into pixels. snapshotScene()
 * gathers the scene under the world's lock, and the Compositor then draws from that snapshot, its
 * rows split in bands over a worker pool. Whole and partial pictures both go through composeIn(),
 * which draws straight into an output of the scene's own size and otherwise redraws a kept
 * full-size picture and scales it. Comparing two scenes gives the regions a partial redraw has to
 * cover. The caches of desktops, opacity and full-size pictures outlive a call and are guarded by
 * `mutex_`, which is released while pixels are drawn.
 */
#include "platform/sim/Compositor.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/gpu/PixelBuffer.h"
#include "platform/gpu/WorkerPool.h"
#include "platform/sim/CompositeRows.h"
#include "platform/sim/DisplayWorld.h"
#include "platform/sim/PointerConcerns.h"

namespace platform::sim {

namespace {

// Rows handed to a worker at a time. composeNative() starts each band with no row above to copy
// from, so shorter bands repeat fewer rows of enlarged content.
constexpr int kBandRows = 16;
// Scaled pictures' native pixels kept for the next: one per display of a two-display desk.
constexpr std::size_t kKeptNatives = 2;
// More changed parts than this are drawn as their bounds.
constexpr std::size_t kMaxChangedParts = 8;

// Window alpha in 8 bits, as the window server composites it.
unsigned alpha8(double alpha) { return static_cast<unsigned>(std::lround(std::clamp(alpha, 0.0, 1.0) * 255.0)); }

// Halves go away from zero: 2.5 gives 3 and -2.5 gives -3. Surface edges and layout regions use
// this same rounding, which is what makes their pixels line up.
int roundToInt(double v) { return static_cast<int>(std::lround(v)); }

// The size after rotation, so a quarter turn swaps width and height. A display without a current
// mode gives {0, 0}.
std::pair<int, int> pixelSizeOf(const SimDisplay& d) {
    const DisplayMode* m = d.currentMode();
    if (!m) return {0, 0};
    int w = static_cast<int>(m->pixelWidth), h = static_cast<int>(m->pixelHeight);
    // The remainder keeps the sign of the angle: 450 becomes 90, but -90 stays -90, hence the
    // tests for both signs.
    long turn = std::lround(d.rotation) % 360;
    if (turn == 90 || turn == 270 || turn == -90 || turn == -270) std::swap(w, h);
    return {w, h};
}

// x / 255, rounded, for x up to 255 * 255.
unsigned compositorDiv255(unsigned x) {
    // Adding the high byte back corrects a division by 256 into one by 255. For 65025: 65153 >> 8
    // is 254, and (65153 + 254) >> 8 is 255.
    x += 128;
    return (x + (x >> 8)) >> 8;
}

// Sorted, disjoint half-open column intervals.
using Spans = std::vector<std::pair<int, int>>;

// The parts of [a, b) that `covered` leaves free, appended to `out`.
void subtract(int a, int b, const Spans& covered, Spans& out) {
    // Relies on `covered` being sorted: `a` moves right past each interval and the gap before it
    // is emitted. With [0, 100) and covered [10, 20), [50, 120), the output is [0, 10) and [20,
    // 50); the second interval then carries `a` to 120 and ends the walk.
    for (const auto& [c0, c1] : covered) {
        if (c1 <= a) continue;
        if (c0 >= b) break;
        if (c0 > a) out.push_back({a, c0});
        a = std::max(a, c1);
        if (a >= b) return;
    }
    if (a < b) out.push_back({a, b});
}

// Adds [a, b) to `covered`; `merged` is scratch.
void cover(int a, int b, Spans& covered, Spans& merged) {
    merged.clear();
    bool placed = false;
    // Intervals wholly to the left are kept, those that overlap or touch are absorbed into [a, b),
    // and the grown interval goes in before the first one to its right. Both tests are strict so
    // that neighbours join: adding [10, 20) to [0, 10), [20, 30) leaves the single interval [0,
    // 30).
    for (const auto& s : covered) {
        if (s.second < a) {
            merged.push_back(s);
        } else if (s.first > b) {
            if (!placed) merged.push_back({a, b}), placed = true;
            merged.push_back(s);
        } else {
            a = std::min(a, s.first);
            b = std::max(b, s.second);
        }
    }
    if (!placed) merged.push_back({a, b});
    // The swap leaves the old storage in `merged`, so a band's later rows can reuse it without
    // allocating.
    covered.swap(merged);
}

// One surface, prepared for drawing into an output buffer.
typedef std::uint32_t Quad __attribute__((vector_size(16)));  // four pixels

// `left` to `height` place the whole surface, while `x0` to `y1` are only the part inside the
// clips' bounds, in another coordinate system: output pixel x shows scene pixel x plus
// composeNative()'s `x0`. `content` is borrowed from the scene, which has to outlive the drawing.
struct Layer {
    const gpu::PixelBuffer* content = nullptr;
    unsigned a8 = 255;
    bool opaque = false;
    bool direct = false;   // content pixels map one to one
    int left = 0, top = 0, width = 0, height = 0;  // scene pixels
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0;            // output pixels it covers
    std::vector<int> columns;                     // content column per output column (x0 ...), when not direct
    // Enlarged exactly twice across: columns run in pairs, each the content
    // column after the last pair's; `pairStart` is where the first whole pair begins.
    bool doubled = false;
    int pairStart = 0;
    // Takes the content row under the middle of a scene row. With 10 content rows over 20 scene
    // rows, scene rows 2 and 3 give 2.5 * 10 / 20 = 1.25 and 1.75, so both read row 1. The clamp
    // also covers a scene row just above the surface, which composeNative() can ask for when it
    // compares with the row before.
    int contentRow(int sceneRow) const {
        if (direct) return sceneRow - top;
        int r = static_cast<int>((sceneRow - top + 0.5) * content->height() / height);
        return std::clamp(r, 0, content->height() - 1);
    }
};

}  // namespace

// Judges by identities and generations without reading a surface's or the desktop's pixels, so it
// depends on a changed picture bringing a new generation or another buffer. Surfaces are compared
// place by place, so the same ones in another order count as different.
bool DisplayScene::samePicture(const DisplayScene& o) const {
    if (display != o.display || source != o.source || !(bounds == o.bounds) || pixelWidth != o.pixelWidth ||
        pixelHeight != o.pixelHeight)
        return false;
    if (desktop.screen != o.desktop.screen || desktop.space != o.desktop.space ||
        desktop.generation != o.desktop.generation || desktop.fullscreen != o.desktop.fullscreen)
        return false;
    if (surfaces.size() != o.surfaces.size()) return false;
    for (std::size_t i = 0; i < surfaces.size(); ++i) {
        const CompositeSurface& a = surfaces[i];
        const CompositeSurface& b = o.surfaces[i];
        if (a.windowNumber != b.windowNumber || a.generation != b.generation || a.content != b.content ||
            !(a.frame == b.frame) || a.alpha != b.alpha || a.level != b.level)
            return false;
    }
    // gammaLookup() builds a new object for each snapshot, so two scenes with the same table
    // usually hold different pointers; the tables' values decide then.
    if (bool(gamma) != bool(o.gamma) || (gamma && gamma != o.gamma && !(*gamma == *o.gamma))) return false;
    if (cursor.has_value() != o.cursor.has_value()) return false;
    return !cursor || (cursorLocation == o.cursorLocation && *cursor == *o.cursor);
}

namespace {

// Where a window whose content its owner redrew in part (same place, alpha
// and content size) changed, in global points: its series' rectangles, each
// widened by a content pixel and two display pixels each way, as content
// columns and rows land on display pixels rounded; none when not known.
std::optional<std::vector<Rect>> partsChanged(const CompositeSurface& s, const CompositeSurface& t, double sx, double sy) {
    // Every mapping below assumes that both contents lie identically on the display, so a moved,
    // resized or faded window gives no answer and the caller falls back to whole frames.
    if (!s.series || !t.series || !s.content || !t.content || s.windowNumber != t.windowNumber || !(s.frame == t.frame) ||
        s.alpha != t.alpha || s.content->width() != t.content->width() || s.content->height() != t.content->height())
        return std::nullopt;
    // The surface of the second scene is asked what changed since the first, so callers pass the
    // older scene first. An empty answer means equal pixels, unlike no answer.
    std::optional<std::vector<Rect>> parts = t.series->changedSince(*s.series);
    if (!parts) return std::nullopt;
    // Points per content pixel. A frame 100 points wide with 200 content pixels on a display of
    // scale 2 gives px = 0.5 and a margin of 0.5 + 2 / 2 = 1.5 points on each side.
    const double px = t.frame.width() / t.content->width(), py = t.frame.height() / t.content->height();
    const double mx = px + 2 / sx, my = py + 2 / sy;
    std::vector<Rect> changed;
    for (const Rect& r : *parts) {
        if (!(r.width() > 0 && r.height() > 0)) continue;
        // The margin is cut at the frame, since this surface draws nothing beyond it.
        const double x0 = std::max(t.frame.minX(), t.frame.minX() + r.minX() * px - mx);
        const double x1 = std::min(t.frame.maxX(), t.frame.minX() + r.maxX() * px + mx);
        const double y0 = std::max(t.frame.minY(), t.frame.minY() + r.minY() * py - my);
        const double y1 = std::min(t.frame.maxY(), t.frame.minY() + r.maxY() * py + my);
        if (x1 > x0 && y1 > y0) changed.push_back(Rect(x0, y0, x1 - x0, y1 - y0));
    }
    return changed;
}

Rect boundsOf(const std::vector<Rect>& rects) {
    // The inverted infinite start lets the first rectangle set all four edges. With no rectangle
    // it would remain, and the test below turns that into a default Rect instead of infinite
    // sizes.
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (const Rect& r : rects) {
        x0 = std::min(x0, r.minX());
        y0 = std::min(y0, r.minY());
        x1 = std::max(x1, r.maxX());
        y1 = std::max(y1, r.maxY());
    }
    if (x0 > x1) return Rect();
    return Rect(x0, y0, x1 - x0, y1 - y0);
}

}  // namespace

// No value means that the whole picture has to be redrawn; an empty list means that nothing
// changed. A differing display, size, desktop or gamma can touch every pixel, so those give up
// before any surface is looked at.
std::optional<std::vector<Rect>> changedRegions(const DisplayScene& a, const DisplayScene& b) {
    if (a.display != b.display || a.source != b.source || !(a.bounds == b.bounds) || a.pixelWidth != b.pixelWidth ||
        a.pixelHeight != b.pixelHeight)
        return std::nullopt;
    if (a.desktop.screen != b.desktop.screen || a.desktop.space != b.desktop.space ||
        a.desktop.generation != b.desktop.generation || a.desktop.fullscreen != b.desktop.fullscreen)
        return std::nullopt;
    if (bool(a.gamma) != bool(b.gamma) || (a.gamma && a.gamma != b.gamma && !(*a.gamma == *b.gamma))) return std::nullopt;
    std::vector<Rect> changed;
    auto add = [&](const Rect& r) {
        if (r.width() > 0 && r.height() > 0) changed.push_back(r);
    };
    // A pixel outside every frame added meets, at each place in the stack,
    // either the same drawing (content, frame, alpha) or none in both.
    const std::size_t common = std::min(a.surfaces.size(), b.surfaces.size());
    // Surfaces are paired by their place in the stack, not by window number. If N is inserted
    // below A and B, the pairs are A with N and B with A, and B is left over, so all three frames
    // are reported: more than needed, but no changed pixel is missed.
    for (std::size_t i = 0; i < common; ++i) {
        const CompositeSurface& s = a.surfaces[i];
        const CompositeSurface& t = b.surfaces[i];
        if (s.generation != t.generation || s.content != t.content || !(s.frame == t.frame) || s.alpha != t.alpha) {
            if (auto parts = partsChanged(s, t, b.scaleX(), b.scaleY())) {
                for (const Rect& r : *parts) add(r);
                continue;
            }
            // Both frames are needed: a window that moved uncovers pixels at its old place and
            // covers others at its new one.
            add(s.frame);
            add(t.frame);
        }
    }
    for (std::size_t i = common; i < a.surfaces.size(); ++i) add(a.surfaces[i].frame);
    for (std::size_t i = common; i < b.surfaces.size(); ++i) add(b.surfaces[i].frame);
    auto cursorRect = [](const DisplayScene& scene) {
        const CursorImage& c = *scene.cursor;
        return Rect(scene.cursorLocation.x - c.hotSpot.x, scene.cursorLocation.y - c.hotSpot.y, c.width, c.height);
    };
    // The cursor counts as a further layer on top. When it moves, its old rectangle has to be
    // redrawn without it and its new one with it; when it appears or vanishes, only one of the two
    // exists.
    if (a.cursor.has_value() != b.cursor.has_value() || (a.cursor && !(a.cursorLocation == b.cursorLocation && *a.cursor == *b.cursor))) {
        if (a.cursor) add(cursorRect(a));
        if (b.cursor) add(cursorRect(b));
    }
    if (changed.size() > kMaxChangedParts) changed = {boundsOf(changed)};
    return changed;
}

// Keeps the two meanings of changedRegions() apart: no value asks for a full redraw, while a
// default Rect says that nothing changed.
std::optional<Rect> changedRegion(const DisplayScene& a, const DisplayScene& b) {
    const auto parts = changedRegions(a, b);
    if (!parts) return std::nullopt;
    return boundsOf(*parts);
}

// Expands a transfer table of any length into 256 output levels per channel. The result is null
// when every level maps to itself, which lets the drawing code skip the gamma pass altogether.
std::shared_ptr<const GammaLookup> gammaLookup(const TransferTable& table) {
    auto lookup = std::make_shared<GammaLookup>();
    bool identity = true;
    auto fill = [&](const std::vector<float>& samples, std::array<std::uint8_t, 256>& levels) {
        const std::size_t n = samples.size();
        for (int v = 0; v < 256; ++v) {
            // With no samples the level stays as it is, and a single sample makes the channel
            // constant.
            double level = v;
            if (n == 1) {
                level = samples[0] * 255.0;
            } else if (n > 1) {
                const double position = v / 255.0 * double(n - 1);
                // Stopping at n - 2 keeps samples[k + 1] in range for the last level. With samples
                // {0, 0.5}, level 255 has position 1, so k = 0 and t = 1, and the result is 127.5,
                // rounded to 128.
                const std::size_t k = std::min(static_cast<std::size_t>(position), n - 2);
                const double t = position - double(k);
                level = (samples[k] + t * (samples[k + 1] - samples[k])) * 255.0;
            }
            levels[std::size_t(v)] = static_cast<std::uint8_t>(std::lround(std::clamp(level, 0.0, 255.0)));
            identity = identity && levels[std::size_t(v)] == v;
        }
    };
    fill(table.red, lookup->red);
    fill(table.green, lookup->green);
    fill(table.blue, lookup->blue);
    if (identity) return nullptr;
    return lookup;
}

namespace {

// One pixel at a time: three table reads.
void applyGammaBase(const GammaLookup& lookup, std::uint8_t* pixels, int count) {
    const std::uint8_t* blue = lookup.blue.data();
    const std::uint8_t* green = lookup.green.data();
    const std::uint8_t* red = lookup.red.data();
    for (int i = 0; i < count; ++i, pixels += 4) {
        std::uint32_t v;
        std::memcpy(&v, pixels, 4);
        // Read as a little-endian word, a BGRA pixel has blue in its lowest byte and alpha in its
        // highest; the alpha passes through unchanged.
        v = (v & 0xFF000000u) | std::uint32_t(blue[v & 0xFF]) | std::uint32_t(green[(v >> 8) & 0xFF]) << 8 |
            std::uint32_t(red[(v >> 16) & 0xFF]) << 16;
        std::memcpy(pixels, &v, 4);
    }
}

#if defined(__x86_64__)
// Sixteen pixels a step where the processor permutes bytes across two
// registers (AVX-512 VBMI): each 256-entry table is four registers, every
// byte is looked up in each channel's table and the channels are taken from
// the table of their own.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void applyGammaVbmi(const GammaLookup& lookup, std::uint8_t* pixels,
                                                                             int count) {
    // (No lambdas here: they would not take this function's instruction set.)
    __m512i b[4], g[4], r[4];
    for (int k = 0; k < 4; ++k) {
        b[k] = _mm512_loadu_si512(lookup.blue.data() + 64 * k);
        g[k] = _mm512_loadu_si512(lookup.green.data() + 64 * k);
        r[k] = _mm512_loadu_si512(lookup.red.data() + 64 * k);
    }
    // One bit per byte of the register. The pattern 0001 in each group of four picks byte 0 of
    // each pixel, blue; shifting it by one and two picks green and red. No mask holds byte 3, so
    // the blends below leave alpha alone.
    constexpr __mmask64 kBlue = 0x1111111111111111ull, kGreen = kBlue << 1, kRed = kBlue << 2;
    int i = 0;
    for (; i + 16 <= count; i += 16, pixels += 64) {
        __m512i v = _mm512_loadu_si512(pixels);
        // The two-register permutation uses only the low seven bits of an index, so it covers 128
        // entries. Each half of the table is looked up separately and the index's top bit chooses
        // between them: level 200 is 128 + 72, which is byte 8 of the fourth register.
        const __mmask64 upper = _mm512_movepi8_mask(v);  // levels 128 and above
        const __m512i blue = _mm512_mask_blend_epi8(upper, _mm512_permutex2var_epi8(b[0], v, b[1]),
                                                  _mm512_permutex2var_epi8(b[2], v, b[3]));
        const __m512i green = _mm512_mask_blend_epi8(upper, _mm512_permutex2var_epi8(g[0], v, g[1]),
                                                  _mm512_permutex2var_epi8(g[2], v, g[3]));
        const __m512i red = _mm512_mask_blend_epi8(upper, _mm512_permutex2var_epi8(r[0], v, r[1]),
                                                  _mm512_permutex2var_epi8(r[2], v, r[3]));
        v = _mm512_mask_blend_epi8(kBlue, v, blue);
        v = _mm512_mask_blend_epi8(kGreen, v, green);
        v = _mm512_mask_blend_epi8(kRed, v, red);
        _mm512_storeu_si512(pixels, v);
    }
    // `pixels` has already moved past the full steps, so the last 0 to 15 pixels go through the
    // scalar loop. Whole registers are not used for them because they would write beyond `count`.
    applyGammaBase(lookup, pixels, count - i);
}
#endif

using GammaRow = void (*)(const GammaLookup&, std::uint8_t*, int);

GammaRow gammaRow() {
#if defined(__x86_64__)
    // All three extensions named in the function's target attribute are checked, since running its
    // instructions on a processor without one of them would fault.
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi"))
        return applyGammaVbmi;
#endif
    return applyGammaBase;
}

}  // namespace

void applyGamma(const GammaLookup& lookup, std::uint8_t* pixels, int count) {
    // Chosen on the first call; the initialization of a local static is synchronized, so workers
    // may arrive here together.
    static const GammaRow row = gammaRow();
    row(lookup, pixels, count);
}

// Answers for the display itself even when it mirrors another; snapshotScene() puts the same size
// in `displayPixelWidth` and `displayPixelHeight`. {0, 0} means that the display is not online or
// has no mode.
std::pair<int, int> displayPixelSize(World& world, DisplayID display) {
    std::lock_guard lock(world.mutex());
    const DisplayWorld* displays = world.concern<DisplayWorld>();
    const SimDisplay* d = displays ? displays->online(display) : nullptr;
    return d ? pixelSizeOf(*d) : std::pair<int, int>{0, 0};
}

std::optional<DisplayScene> snapshotScene(World& world, DisplayID display, const SceneSelection& selection, std::optional<Uptime> at) {
    std::lock_guard lock(world.mutex());
    const DisplayWorld* displays = world.concern<DisplayWorld>();
    const SimDisplay* d = displays ? displays->online(display) : nullptr;
    if (!d) return std::nullopt;
    const SimDisplay* shown = d;
    // A mirror takes bounds, pixel size and surfaces from its source, while the gamma, the desktop
    // and the refresh rate below come from the display asked for. If the source is not online, the
    // display shows itself.
    if (d->mirrorOf)
        if (const SimDisplay* source = displays->online(d->mirrorOf)) shown = source;

    DisplayScene scene;
    scene.display = display;
    scene.source = shown->id;
    scene.bounds = displays->bounds(shown->id);
    std::tie(scene.pixelWidth, scene.pixelHeight) = pixelSizeOf(*shown);
    std::tie(scene.displayPixelWidth, scene.displayPixelHeight) = pixelSizeOf(*d);
    if (const DisplayMode* m = d->currentMode(); m && m->refreshRate > 0) scene.refreshRate = m->refreshRate;
    if (SpacesWorld* spaces = world.concern<SpacesWorld>()) scene.desktop = spaces->shownDesktop(display);

    SurfaceQuery query;
    query.at = at;
    // Refuses surfaces before their content is drawn, which is the costly part. An alpha that
    // rounds to 0 in 8 bits counts as invisible: 0.0019 * 255 is 0.48, so it is dropped.
    query.wanted = [&](const CompositeSurface& s) {
        if (alpha8(s.alpha) == 0 || !s.frame.intersects(scene.bounds)) return false;
        if ((s.sharingNone && !selection.sharingNone) || (s.clickThrough && !selection.clickThrough)) return false;
        return !selection.keep || selection.keep(s);
    };
    for (SurfaceProvider* provider : surfaceProviders(world))
        for (CompositeSurface& s : provider->surfacesOn(shown->id, scene.bounds, query)) {
            // Checked again because the layers' opacity is not yet in the alpha that `wanted`
            // sees, so a surface can turn out invisible only once it has been drawn.
            if (alpha8(s.alpha) == 0 || !s.content) continue;
            scene.surfaces.push_back(std::move(s));
        }
    // Back to front, the order composeNative() expects. The sort is stable, so surfaces equal in
    // level and order stay in the order their providers gave them.
    std::stable_sort(scene.surfaces.begin(), scene.surfaces.end(), [](const CompositeSurface& a, const CompositeSurface& b) {
        return a.level != b.level ? a.level < b.level : a.order < b.order;
    });

    if (selection.gamma && d->gamma) scene.gamma = gammaLookup(*d->gamma);

    if (selection.cursor) {
        CursorPicture cursor = cursorPicture(world);
        double mainHeight = displays->bounds(displays->mainDisplay()).height();
        // The cursor's location counts up from the bottom of the main display, while the scene
        // counts down from the top: with a main height of 1080, y = 1000 becomes 80.
        Point at{cursor.location.x, mainHeight - cursor.location.y};
        Rect drawn(at.x - cursor.image.hotSpot.x, at.y - cursor.image.hotSpot.y, cursor.image.width, cursor.image.height);
        // A cursor that does not reach this display is left out entirely, so its movement
        // elsewhere does not make samePicture() or changedRegions() see a difference here.
        if (cursor.visible && cursor.image.width > 0 && drawn.intersects(scene.bounds)) {
            scene.cursor = std::move(cursor.image);
            scene.cursorLocation = at;
        }
    }
    return scene;
}

Compositor::Compositor(unsigned threads) : pool_(std::make_unique<gpu::WorkerPool>(threads)) {}

Compositor::~Compositor() = default;

std::shared_ptr<const gpu::PixelBuffer> Compositor::desktopPicture(const DisplayScene& scene) {
    const ShownDesktop& shown = scene.desktop;
    {
        std::lock_guard lock(mutex_);
        for (const CachedDesktop& c : desktops_)
            if (c.screen == shown.screen && c.space == shown.space && c.generation == shown.generation &&
                c.width == scene.pixelWidth && c.height == scene.pixelHeight)
                return c.picture;
    }
    // Drawn without the lock, so a slow desktop does not hold up other drawings. Two threads that
    // miss together both draw it and both add an entry; later searches take the first.
    auto picture = gpu::PixelBuffer::make(scene.pixelWidth, scene.pixelHeight);
    renderDesktop(shown, picture->baseAddress(), picture->width(), picture->height(), picture->bytesPerRow());
    std::lock_guard lock(mutex_);
    desktops_.push_back({shown.screen, shown.space, shown.generation, scene.pixelWidth, scene.pixelHeight, picture});
    // The entry added first goes, even if it was used recently. Callers hold their own reference,
    // so a picture being drawn from outlives its removal.
    if (desktops_.size() > 6) desktops_.erase(desktops_.begin());
    return picture;
}

// Whether a content hides everything beneath it. The answer is remembered per buffer, so a window
// that stays still is scanned once; this relies on a shared buffer keeping its opacity.
bool Compositor::opaque(const std::shared_ptr<const gpu::PixelBuffer>& content) {
    {
        std::lock_guard lock(mutex_);
        std::erase_if(opacity_, [](const CachedOpacity& c) { return c.content.expired(); });
        // Neither owner ordering before the other means the same control block. Unlike a raw
        // address, that cannot be mistaken for a new buffer allocated where an old one was, since
        // the weak reference keeps the block alive.
        for (const CachedOpacity& c : opacity_)
            if (!c.content.owner_before(content) && !content.owner_before(c.content)) return c.opaque;
    }
    bool result = content->format() == gpu::PixelBufferFormat::bgra32;
    if (result) {
        // Every alpha byte 255, the rows in bands.
        std::atomic<bool> seeThrough{false};
        const int rows = content->height(), width = content->width();
        // A window-sized picture is scanned here: waking every worker would cost more.
        auto scan = [&](std::size_t count, const std::function<void(std::size_t)>& body) {
            // The limit is 1048576 pixels: 1280 x 800 is 1024000 and is scanned on this thread,
            // while 1024 x 1024 goes to the workers.
            if (std::size_t(rows) * std::size_t(width) < (std::size_t(1) << 20)) {
                for (std::size_t i = 0; i < count; ++i) body(i);
            } else {
                pool_->parallelFor(count, body);
            }
        };
        scan(std::size_t((rows + 63) / 64), [&](std::size_t band) {
            // The flag only cuts the scan short, so relaxed order suffices: a band that sees it
            // late reads a few more rows and the result is the same.
            for (int y = int(band) * 64; y < std::min(rows, int(band + 1) * 64) && !seeThrough.load(std::memory_order_relaxed); ++y)
                if (!compositeRows().opaque(content->baseAddress() + std::size_t(y) * content->bytesPerRow(), width)) seeThrough = true;
        });
        result = !seeThrough;
    }
    std::lock_guard lock(mutex_);
    opacity_.push_back({content, result});
    return result;
}

// Draws the scene at its own scale; output pixel (0, 0) shows scene pixel (x0, y0). Without `only`
// the whole output is drawn, and with it pixels outside the clips keep what they had. Each clip
// rebuilds its columns from the bottom of the stack before its gamma, so overlapping clips do not
// apply the table twice.
void Compositor::composeNative(const DisplayScene& scene, gpu::PixelBuffer& out, int x0, int y0, const GammaLookup* gamma,
                               const std::vector<Clip>* only) {
    const int W = out.width(), H = out.height();
    if (W <= 0 || H <= 0) return;
    std::vector<Clip> clips;
    for (const Clip& c : only ? *only : std::vector<Clip>{Clip{0, 0, W, H}}) {
        // The far edge is clamped from the near one upwards, so a clip wholly outside becomes
        // empty rather than inverted and is dropped. In an output 10 wide, [-5, 20) becomes [0,
        // 10).
        const int a = std::clamp(c.x0, 0, W), b = std::clamp(c.x1, a, W), t = std::clamp(c.y0, 0, H), u = std::clamp(c.y1, t, H);
        if (a < b && t < u) clips.push_back({a, t, b, u});
    }
    if (clips.empty()) return;
    // Layers are cut to the clips' bounds; each row then draws the clips it crosses.
    int bx0 = W, by0 = H, bx1 = 0, by1 = 0;
    for (const Clip& c : clips) bx0 = std::min(bx0, c.x0), by0 = std::min(by0, c.y0), bx1 = std::max(bx1, c.x1), by1 = std::max(by1, c.y1);
    auto desktop = desktopPicture(scene);
    const double sx = scene.scaleX(), sy = scene.scaleY();

    std::vector<Layer> layers;
    layers.reserve(scene.surfaces.size());
    for (const CompositeSurface& s : scene.surfaces) {
        const gpu::PixelBuffer* content = s.content.get();
        if (!content || content->format() != gpu::PixelBufferFormat::bgra32 || content->width() <= 0 || content->height() <= 0)
            continue;
        Layer l;
        l.content = content;
        l.a8 = alpha8(s.alpha);
        // Both edges are rounded and the size is their difference, so windows that touch in points
        // touch in pixels. At scale 2, frames [0, 10.25) and [10.25, 20) share the edge 20.5,
        // which rounds to 21 for both: widths 21 and 19, without gap or overlap.
        l.left = roundToInt((s.frame.minX() - scene.bounds.minX()) * sx);
        l.top = roundToInt((s.frame.minY() - scene.bounds.minY()) * sy);
        l.width = roundToInt((s.frame.maxX() - scene.bounds.minX()) * sx) - l.left;
        l.height = roundToInt((s.frame.maxY() - scene.bounds.minY()) * sy) - l.top;
        if (l.a8 == 0 || l.width <= 0 || l.height <= 0) continue;
        l.x0 = std::max(l.left - x0, bx0);
        l.x1 = std::min(l.left + l.width - x0, bx1);
        l.y0 = std::max(l.top - y0, by0);
        l.y1 = std::min(l.top + l.height - y0, by1);
        if (l.x0 >= l.x1 || l.y0 >= l.y1) continue;
        l.direct = content->width() == l.width && content->height() == l.height;
        if (!l.direct) {
            l.columns.resize(std::size_t(l.x1 - l.x0));
            for (int x = l.x0; x < l.x1; ++x) {
                // The content column under the middle of the output pixel, worked out once per
                // layer instead of once per row. Stretching 100 columns to 300, scene column 4
                // gives 4.5 * 100 / 300 = 1.5 and reads column 1.
                int c = static_cast<int>((x + x0 - l.left + 0.5) * content->width() / l.width);
                l.columns[std::size_t(x - l.x0)] = std::clamp(c, 0, content->width() - 1);
            }
            if (content->width() * 2 == l.width) {
                // The visible part can begin in the middle of a pair: columns 3, 4, 4, 5, 5 put
                // the first whole pair at index 1. The loop then checks the whole pattern, because
                // the fast path reads content pixels in sequence and no longer looks at each
                // column.
                l.pairStart = l.columns.size() > 1 && l.columns[0] != l.columns[1] ? 1 : 0;
                l.doubled = true;
                for (std::size_t i = std::size_t(l.pairStart); i < l.columns.size() && l.doubled; ++i)
                    l.doubled = l.columns[i] == l.columns[std::size_t(l.pairStart)] + int((i - std::size_t(l.pairStart)) / 2);
            }
        }
        // The alpha is tested first, so content that is blended anyway is not scanned. Only an
        // opaque layer may hide the ones beneath it in the row loop.
        l.opaque = l.a8 == 255 && opaque(s.content);
        layers.push_back(std::move(l));
    }

    // The cursor, drawn into each row it crosses before the row's gamma.
    struct CursorPlace {
        const CursorImage* image = nullptr;
        int left = 0, top = 0, width = 0, height = 0;  // output pixels
    } cursor;
    if (scene.cursor && scene.cursor->width > 0 && scene.cursor->height > 0) {
        const CursorImage& c = *scene.cursor;
        cursor.image = &c;
        cursor.left = roundToInt((scene.cursorLocation.x - c.hotSpot.x - scene.bounds.minX()) * sx) - x0;
        cursor.top = roundToInt((scene.cursorLocation.y - c.hotSpot.y - scene.bounds.minY()) * sy) - y0;
        // At least one pixel each way, which also keeps the divisions by `cursor.width` and
        // `cursor.height` below from dividing by zero.
        cursor.width = std::max(1, roundToInt(c.width * sx));
        cursor.height = std::max(1, roundToInt(c.height * sy));
    }

    // The picture's own columns in the output; the rest (a source rectangle
    // beyond the display) is black.
    const int dx0 = std::clamp(-x0, 0, W), dx1 = std::clamp(scene.pixelWidth - x0, 0, W);
    const std::size_t bands = std::size_t((by1 - by0 + kBandRows - 1) / kBandRows);
    // The clips a row crosses are drawn in one pass over it, so that one
    // page of the buffer's row serves them all (a moving bar's two ends).
    pool_->parallelFor(bands, [&](std::size_t band) {
        Spans covered, free, merged;
        const CompositeRows& rows = compositeRows();
        struct Piece {
            std::size_t layer;
            int a, b;
            bool operator==(const Piece&) const = default;
        };
        // Per clip: the row before in this band, while its pixels are final
        // where no cursor was drawn: an enlarged opaque piece that reads the
        // same content row as there, with nothing drawn over it, is that
        // row's pixels again.
        struct Run {
            std::vector<Piece> pieces, before;
            const std::uint8_t* previousRow = nullptr;
            int previousCursorA = 0, previousCursorB = 0;
        };
        std::vector<Run> runs(clips.size());
        std::vector<std::uint8_t> scratch;
        const int yEnd = std::min(by1, by0 + int(band + 1) * kBandRows);
        for (int y = by0 + int(band) * kBandRows; y < yEnd; ++y) {
          for (std::size_t k = 0; k < clips.size(); ++k) {
            if (y < clips[k].y0 || y >= clips[k].y1) continue;
            const int cx0 = clips[k].x0, cx1 = clips[k].x1;
            Run& run = runs[k];
            std::vector<Piece>& pieces = run.pieces;
            const int Y = y + y0;
            std::uint8_t* row = out.baseAddress() + std::size_t(y) * out.bytesPerRow();
            covered.clear();
            // The last row's pieces become `before`, and the cleared vector keeps its storage for
            // this row.
            run.before.swap(pieces);
            pieces.clear();
            // Goes from the top layer down and records only what no opaque layer above hides. With
            // opaque A on [0, 60) beneath opaque B on [40, 100), the pieces are B [40, 100) and
            // then A [0, 40). A translucent layer does not cover, so whatever lies under it is
            // still drawn.
            for (std::size_t i = layers.size(); i-- > 0;) {
                const Layer& l = layers[i];
                const int a = std::max(l.x0, cx0), b = std::min(l.x1, cx1);
                if (y < l.y0 || y >= l.y1 || a >= b) continue;
                free.clear();
                subtract(a, b, covered, free);
                for (const auto& [fa, fb] : free) pieces.push_back({i, fa, fb});
                if (l.opaque) cover(a, b, covered, merged);
            }
            const bool inside = Y >= 0 && Y < scene.pixelHeight;
            free.clear();
            subtract(cx0, cx1, covered, free);
            for (const auto& [a, b] : free) {
                // For a row outside the picture both bounds become b, so nothing is copied and the
                // first fill blackens all of [a, b). Otherwise [ia, ib) is the part that the
                // desktop has pixels for.
                int ia = inside ? std::clamp(dx0, a, b) : b, ib = inside ? std::clamp(dx1, ia, b) : b;
                if (ia < ib)
                    std::memcpy(row + 4 * ia, desktop->baseAddress() + std::size_t(Y) * desktop->bytesPerRow() + 4 * (ia + x0),
                                std::size_t(ib - ia) * 4);
                auto* black = reinterpret_cast<std::uint32_t*>(row);  // outside the picture
                std::fill(black + a, black + ia, 0xFF000000u);
                std::fill(black + ib, black + b, 0xFF000000u);
            }
            const bool again = run.previousRow && pieces == run.before;
            // In reverse, so the lowest layer goes first and translucent ones blend over finished
            // pixels.
            for (std::size_t j = pieces.size(); j-- > 0;) {
                const Piece& p = pieces[j];
                const Layer& l = layers[p.layer];
                const std::uint8_t* src = l.content->baseAddress() + std::size_t(l.contentRow(Y)) * l.content->bytesPerRow();
                const int n = p.b - p.a;
                // Lower indices lie nearer the front. Where one of them overlaps, the row above
                // already holds the blended result, and copying it would blend that layer twice;
                // the cursor's columns are excluded for the same reason. For content enlarged
                // twice, the second row of each pair can be copied.
                if (again && l.opaque && !l.direct && l.contentRow(Y - 1) == l.contentRow(Y) &&
                    (run.previousCursorB <= p.a || run.previousCursorA >= p.b) &&
                    std::none_of(pieces.begin(), pieces.begin() + std::ptrdiff_t(j), [&](const Piece& q) { return q.a < p.b && p.a < q.b; })) {
                    std::memcpy(row + 4 * p.a, run.previousRow + 4 * p.a, std::size_t(n) * 4);
                    continue;
                }
                if (l.direct) {
                    // Moves from the content's left edge to the piece's first column, both
                    // measured in scene pixels.
                    src += 4 * std::size_t(p.a + x0 - l.left);
                } else if (l.opaque) {
                    auto* to = reinterpret_cast<std::uint32_t*>(row) + p.a;
                    const int* column = &l.columns[std::size_t(p.a - l.x0)];
                    int x = 0;
                    if (l.doubled) {
                        // Up to the first whole pair, then each content pixel twice, four at a time.
                        for (; x < n && (p.a - l.x0 + x < l.pairStart || (p.a - l.x0 + x - l.pairStart) % 2 != 0); ++x)
                            std::memcpy(to + x, src + 4 * std::size_t(column[x]), 4);
                        // Four content pixels 0 to 3 become 0, 0, 1, 1 and 2, 2, 3, 3. Eight
                        // output pixels remaining from a pair's start mean that four content
                        // columns remain too, so the 16-byte read stays within the row.
                        for (; x + 8 <= n; x += 8) {
                            Quad four;
                            std::memcpy(&four, src + 4 * std::size_t(column[x]), sizeof four);
                            const Quad low = __builtin_shufflevector(four, four, 0, 0, 1, 1), high = __builtin_shufflevector(four, four, 2, 2, 3, 3);
                            std::memcpy(to + x, &low, sizeof low);
                            std::memcpy(to + x + 4, &high, sizeof high);
                        }
                    }
                    for (; x < n; ++x) std::memcpy(to + x, src + 4 * std::size_t(column[x]), 4);
                    continue;
                } else {
                    // The blend loop takes consecutive source pixels, so the columns of a
                    // stretched translucent piece are gathered first. The buffer is shared by all
                    // rows of the band.
                    scratch.resize(std::size_t(n) * 4);
                    for (int x = p.a; x < p.b; ++x)
                        std::memcpy(&scratch[std::size_t(x - p.a) * 4], src + 4 * l.columns[std::size_t(x - l.x0)], 4);
                    src = scratch.data();
                }
                if (l.opaque) std::memcpy(row + 4 * p.a, src, std::size_t(n) * 4);
                else rows.blend(row + 4 * p.a, src, n, l.a8);
            }
            // Notes this row's cursor columns, so the next row does not copy pixels that the
            // cursor was drawn on. Without a cursor the range is empty.
            run.previousCursorA = run.previousCursorB = 0;
            if (cursor.image && y >= cursor.top && y < cursor.top + cursor.height) {
                run.previousCursorA = cursor.left;
                run.previousCursorB = cursor.left + cursor.width;
                const CursorImage& c = *cursor.image;
                // The nearest row above: a cursor of 16 rows drawn 32 high reads row 5 * 16 / 32 =
                // 2 for its sixth row.
                const int cy = std::clamp((y - cursor.top) * c.height / cursor.height, 0, c.height - 1);
                for (int x = std::max(cursor.left, cx0); x < std::min(cursor.left + cursor.width, cx1); ++x) {
                    const int cx = std::clamp((x - cursor.left) * c.width / cursor.width, 0, c.width - 1);
                    const std::uint8_t* rgba = &c.pixels[std::size_t(cy * c.width + cx) * 4];
                    // The cursor's pixels are stored as RGBA, so red and blue change places before
                    // blending into the BGRA row.
                    const std::uint8_t bgra[4] = {rgba[2], rgba[1], rgba[0], rgba[3]};
                    rows.blend(row + 4 * x, bgra, 1, 255);
                }
            }
            if (gamma) applyGamma(*gamma, row + 4 * std::size_t(cx0), cx1 - cx0);
            // After gamma the row no longer holds plain composited pixels, and copying from it
            // would send them through the table twice, so repeated rows are reused only without
            // gamma.
            run.previousRow = gamma ? nullptr : row;
          }
        }
    });
}

void Compositor::compose(const DisplayScene& scene, gpu::PixelBuffer& out, const PictureLayout& layout) {
    composeIn(scene, out, layout, nullptr);
}

// `out` has to hold the earlier picture that `regions` (global points) were worked out against,
// since pixels outside them are left alone. When the layout scales, the regions are not used and
// the whole output is written again.
void Compositor::composeChanged(const DisplayScene& scene, gpu::PixelBuffer& out, const PictureLayout& layout,
                                const std::vector<Rect>& regions) {
    composeIn(scene, out, layout, &regions);
}

namespace {

// The scene's own pixels a layout draws: [nx0, nx0 + nw) x [ny0, ny0 + nh).
struct NativeRegion {
    int nx0 = 0, ny0 = 0, nw = 1, nh = 1;
};

NativeRegion nativeRegion(const DisplayScene& scene, const PictureLayout& layout) {
    // The source rectangle counts from the display's top-left corner, unlike the global points of
    // surfaces and changed regions. Its edges are rounded as surface edges are: x from 10.25 to
    // 20.25 at scale 2 becomes 21 to 41, a width of 20.
    Rect region = layout.sourceRect.value_or(Rect(0, 0, scene.bounds.width(), scene.bounds.height()));
    const double sx = scene.scaleX(), sy = scene.scaleY();
    NativeRegion n;
    n.nx0 = roundToInt(region.minX() * sx), n.ny0 = roundToInt(region.minY() * sy);
    n.nw = std::max(1, roundToInt(region.maxX() * sx) - n.nx0), n.nh = std::max(1, roundToInt(region.maxY() * sy) - n.ny0);
    return n;
}

// The pixels relative to the region's origin that a change in `r` (global
// points) can reach: surface edges round to the nearest pixel, so a pixel's
// margin covers them.
std::array<int, 4> reach(const DisplayScene& scene, const NativeRegion& n, const Rect& r) {
    const double sx = scene.scaleX(), sy = scene.scaleY();
    // With the origins at 0 and scale 2, a region from x = 10.3 to 20.3 spans 20.6 to 40.6, widens
    // to whole pixels 20 to 41 and with the margin to 19 to 42. The result can lie outside the
    // output, so its users clamp it.
    return {int(std::floor((r.minX() - scene.bounds.minX()) * sx)) - n.nx0 - 1, int(std::floor((r.minY() - scene.bounds.minY()) * sy)) - n.ny0 - 1,
            int(std::ceil((r.maxX() - scene.bounds.minX()) * sx)) - n.nx0 + 1, int(std::ceil((r.maxY() - scene.bounds.minY()) * sy)) - n.ny0 + 1};
}

}  // namespace

// The output pixels that composeChanged() would redraw for `regions`, found through the same
// reach(). No value means that the layout scales, where a change has no such one-to-one place;
// parts outside the picture are dropped.
std::optional<std::vector<Rect>> changedPixels(const DisplayScene& scene, int width, int height, const PictureLayout& layout,
                                               const std::vector<Rect>& regions) {
    const NativeRegion n = nativeRegion(scene, layout);
    if (n.nw != width || n.nh != height) return std::nullopt;
    std::vector<Rect> pixels;
    for (const Rect& region : regions) {
        if (!(region.width() > 0 && region.height() > 0)) continue;
        const auto [x0, y0, x1, y1] = reach(scene, n, region);
        const int cx0 = std::clamp(x0, 0, width), cy0 = std::clamp(y0, 0, height);
        const int cx1 = std::clamp(x1, cx0, width), cy1 = std::clamp(y1, cy0, height);
        if (cx1 > cx0 && cy1 > cy0) pixels.push_back(Rect(cx0, cy0, cx1 - cx0, cy1 - cy0));
    }
    return pixels;
}

void Compositor::composeIn(const DisplayScene& scene, gpu::PixelBuffer& out, const PictureLayout& layout,
                           const std::vector<Rect>* changed) {
    const int W = out.width(), H = out.height();
    if (W <= 0 || H <= 0) return;
    const NativeRegion n = nativeRegion(scene, layout);
    const int nx0 = n.nx0, ny0 = n.ny0, nw = n.nw, nh = n.nh;

    Rect target(0, 0, W, H);
    if (layout.preservesAspectRatio) {
        // The largest size of the same shape that fits, centred. A 1600 x 900 scene in 800 x 600
        // has fit = min(0.5, 0.667), which gives 800 x 450 with 75 black rows above and below.
        double fit = std::min(double(W) / nw, double(H) / nh);
        double tw = std::max(1.0, std::round(nw * fit)), th = std::max(1.0, std::round(nh * fit));
        target = Rect(std::floor((W - tw) / 2), std::floor((H - th) / 2), tw, th);
    }
    const GammaLookup* gamma = scene.gamma.get();
    auto clipOf = [&](const Rect& r) {
        const auto [x0, y0, x1, y1] = reach(scene, n, r);
        return Clip{x0, y0, x1, y1};
    };
    if (nw == W && nh == H) {
        if (!changed) return composeNative(scene, out, nx0, ny0, gamma);
        // Only the parts, not their bounds: a moving bar's two ends are strips far apart.
        std::vector<Clip> clips;
        for (const Rect& r : *changed)
            if (r.width() > 0 && r.height() > 0) clips.push_back(clipOf(r));
        if (!clips.empty()) composeNative(scene, out, nx0, ny0, gamma, &clips);
        return;
    }
    // The scene's own pixels, redrawn where they changed in the one kept from
    // the last scaled picture of that region (screenshots and small streams of
    // a still display then cost only the scaling).
    std::shared_ptr<gpu::PixelBuffer> native;
    std::optional<DisplayScene> shown;
    {
        std::lock_guard lock(mutex_);
        // Newest first. The match is taken out of the list, so this call alone writes to that
        // picture; another thread wanting the same region meanwhile finds none and makes its own.
        for (auto it = natives_.end(); it != natives_.begin();) {
            --it;
            if (it->x0 == nx0 && it->y0 == ny0 && it->picture->width() == nw && it->picture->height() == nh &&
                it->scene.source == scene.source) {
                native = std::move(it->picture);
                shown = std::move(it->scene);
                natives_.erase(it);
                break;
            }
        }
    }
    // No value both when nothing was kept and when the scenes differ too much, and the whole
    // picture is then drawn. An empty region leaves the kept pixels as they are.
    const std::optional<Rect> since = shown ? changedRegion(*shown, scene) : std::nullopt;
    if (!native) native = gpu::PixelBuffer::make(nw, nh);
    if (since) {
        const std::vector<Clip> clips{clipOf(*since)};
        // Drawn without gamma: the pixels are averaged first, and the table is then applied once
        // to the scaled picture.
        if (since->width() > 0 && since->height() > 0) composeNative(scene, *native, nx0, ny0, nullptr, &clips);
    } else {
        composeNative(scene, *native, nx0, ny0, nullptr);
    }
    // resample() writes only inside `target`, so the bars around it have to be blackened here.
    if (!(target == Rect(0, 0, W, H)))
        for (int y = 0; y < H; ++y) {
            std::uint32_t* row = reinterpret_cast<std::uint32_t*>(out.baseAddress() + std::size_t(y) * out.bytesPerRow());
            std::fill(row, row + W, 0xFF000000u);
        }
    resample(*native, Rect(0, 0, nw, nh), out, target);
    {
        // Put back only after the scaling, as another call may take the picture and draw into it
        // from then on. The scene stored beside it is what the next changedRegion() compares with,
        // and it keeps its contents alive, so a new buffer cannot appear at the address of an old
        // one and pass for it.
        std::lock_guard lock(mutex_);
        natives_.push_back({scene, nx0, ny0, std::move(native)});
        if (natives_.size() > kKeptNatives) natives_.erase(natives_.begin());
    }
    if (!gamma) return;
    // Once over the picture delivered, which is smaller than the scene's own.
    const int tx0 = std::clamp(roundToInt(target.minX()), 0, W), tx1 = std::clamp(roundToInt(target.maxX()), tx0, W);
    const int ty0 = std::clamp(roundToInt(target.minY()), 0, H), ty1 = std::clamp(roundToInt(target.maxY()), ty0, H);
    pool_->parallelFor(std::size_t((ty1 - ty0 + kBandRows - 1) / kBandRows), [&](std::size_t band) {
        for (int y = ty0 + int(band) * kBandRows; y < std::min(ty1, ty0 + int(band + 1) * kBandRows); ++y)
            applyGamma(*gamma, out.baseAddress() + std::size_t(y) * out.bytesPerRow() + 4 * std::size_t(tx0), tx1 - tx0);
    });
}

// Draws one window alone on a transparent background, with neither desktop nor gamma. Without
// `scalesToFit` it keeps its size at `scale` from the top-left corner, and whatever exceeds the
// output is cut off by resample().
void Compositor::composeWindow(const CompositeSurface& surface, double scale, gpu::PixelBuffer& out, bool scalesToFit,
                               bool preservesAspectRatio) {
    const int W = out.width(), H = out.height();
    for (int y = 0; y < H; ++y) std::memset(out.baseAddress() + std::size_t(y) * out.bytesPerRow(), 0, std::size_t(W) * 4);
    const gpu::PixelBuffer* content = surface.content.get();
    unsigned a8 = alpha8(surface.alpha);
    if (!content || content->format() != gpu::PixelBufferFormat::bgra32 || a8 == 0 || W <= 0 || H <= 0) return;
    double nw = std::max(1.0, std::round(surface.frame.width() * scale));
    double nh = std::max(1.0, std::round(surface.frame.height() * scale));
    Rect target(0, 0, nw, nh);
    if (scalesToFit) {
        target = Rect(0, 0, W, H);
        if (preservesAspectRatio) {
            double fit = std::min(W / nw, H / nh);
            double tw = std::max(1.0, std::round(nw * fit)), th = std::max(1.0, std::round(nh * fit));
            target = Rect(std::floor((W - tw) / 2), std::floor((H - th) / 2), tw, th);
        }
    }
    resample(*content, Rect(0, 0, content->width(), content->height()), out, target);
    if (a8 == 255) return;
    for (int y = 0; y < H; ++y) {
        std::uint8_t* row = out.baseAddress() + std::size_t(y) * out.bytesPerRow();
        // Premultiplied colour has to shrink together with its alpha, so all four bytes are scaled
        // alike: at alpha 128 a byte of 200 becomes 100.
        for (int i = 0; i < 4 * W; ++i) row[i] = static_cast<std::uint8_t>(compositorDiv255(row[i] * a8));
    }
}

// Maps `fromRegion` onto `toRegion` and writes only the part of the latter inside `to`. Enlarging
// takes the nearest pixel, and shrinking averages a block of source rows and columns.
void Compositor::resample(const gpu::PixelBuffer& from, const Rect& fromRegion, gpu::PixelBuffer& to, const Rect& toRegion) {
    const int tx0 = std::max(0, roundToInt(toRegion.minX())), ty0 = std::max(0, roundToInt(toRegion.minY()));
    const int tx1 = std::min(to.width(), roundToInt(toRegion.maxX())), ty1 = std::min(to.height(), roundToInt(toRegion.maxY()));
    if (tx0 >= tx1 || ty0 >= ty1 || from.width() <= 0 || from.height() <= 0) return;
    const double fx = fromRegion.width() / (toRegion.width() > 0 ? toRegion.width() : 1);
    const double fy = fromRegion.height() / (toRegion.height() > 0 ? toRegion.height() : 1);
    // The source pixels [first, last) that one output pixel averages.
    auto footprint = [](double start, double step, int i, int limit) {
        double a = start + step * i, b = a + step;
        int first, last;
        // Enlarging picks the pixel under the middle: step 0.5 and i = 3 cover [1.5, 2) and give
        // pixel 1. Otherwise every pixel touched counts in full: step 2.5 and i = 1 cover [2.5, 5)
        // and give [2, 5). The 1e-9 keeps rounding noise from adding a neighbour, and the clamps
        // leave at least one pixel to average.
        if (step < 1) {
            first = std::clamp(static_cast<int>(std::floor((a + b) / 2)), 0, limit - 1);
            last = first + 1;
        } else {
            first = std::clamp(static_cast<int>(std::floor(a + 1e-9)), 0, limit - 1);
            last = std::clamp(static_cast<int>(std::ceil(b - 1e-9)), first + 1, limit);
        }
        return std::pair<int, int>{first, last};
    };
    std::vector<std::pair<int, int>> columns(std::size_t(tx1 - tx0));
    for (int x = tx0; x < tx1; ++x)
        columns[std::size_t(x - tx0)] = footprint(fromRegion.minX() + (tx0 - toRegion.minX()) * fx, fx, x - tx0, from.width());
    // At equal scale and whole columns a row is a plain copy. A region starting between two rows
    // still needs averaging, which is why the loop also checks that a single source row is read.
    const bool copyRows = fx == 1 && fy == 1 && fromRegion.minX() == std::floor(fromRegion.minX()) &&
                          toRegion.minX() == tx0 && fromRegion.minX() >= 0 && fromRegion.minX() + (tx1 - tx0) <= from.width();
    // Bands of about kBandRows source rows: a picture shrunk a lot is many
    // short pieces of work, so the workers it shares with other drawings are
    // never held long.
    const int bandRows = std::max(1, int(kBandRows / std::max(1.0, std::ceil(fy))));
    const std::size_t bands = std::size_t((ty1 - ty0 + bandRows - 1) / bandRows);
    pool_->parallelFor(bands, [&](std::size_t band) {
        const int yEnd = std::min(ty1, ty0 + int(band + 1) * bandRows);
        for (int y = ty0 + int(band) * bandRows; y < yEnd; ++y) {
            auto [r0, r1] = footprint(fromRegion.minY() + (ty0 - toRegion.minY()) * fy, fy, y - ty0, from.height());
            std::uint8_t* dst = to.baseAddress() + std::size_t(y) * to.bytesPerRow();
            if (copyRows && r1 == r0 + 1) {
                std::memcpy(dst + 4 * tx0, from.baseAddress() + std::size_t(r0) * from.bytesPerRow() + 4 * int(fromRegion.minX()),
                            std::size_t(tx1 - tx0) * 4);
                continue;
            }
            // Per pixel of every scaled frame: the uninstrumented row loop.
            compositeRows().average(dst + 4 * std::size_t(tx0), from.baseAddress() + std::size_t(r0) * from.bytesPerRow(),
                                    from.bytesPerRow(), r1 - r0, columns.data(), tx1 - tx0);
        }
    });
}

}  // namespace platform::sim
