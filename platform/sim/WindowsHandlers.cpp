// Ops of the windows concern: "windows.*", "metal.*", "apps.*" and their
// vistrel-sim words ("admin.window*", "admin.mission-control").
#include <cmath>

#include "platform/gpu/PixelBuffer.h"
#include "platform/sim/DisplayWorld.h"
#include "platform/sim/InputConcerns.h"
#include "platform/sim/WindowsWorld.h"

namespace platform::sim {

namespace {

// Dereferences without a check: the handlers are added by installWindowsConcern after the concern
// itself, so it exists whenever one of them runs.
WindowsWorld& windowsOf(HandlerContext& c) { return *c.world.concern<WindowsWorld>(); }

// Accessibility error codes (the application does not answer, no such element, a bad value).
constexpr std::int32_t kCannotComplete = -25204, kInvalidElement = -25202, kIllegalArgument = -25201;


// Only a missing member gives the fallback; one that is present but malformed throws. The number
// tests come before get<double>(), which would otherwise raise a JSON type error instead of
// BadRequest.
std::pair<double, double> pairFrom(const Json& m, const char* key, std::pair<double, double> fallback) {
    if (!m.contains(key)) return fallback;
    const Json& v = m[key];
    if (!v.is_array() || v.size() != 2 || !v[0].is_number() || !v[1].is_number() || !std::isfinite(v[0].get<double>()) ||
        !std::isfinite(v[1].get<double>()))
        throw BadRequest(std::string("field \"") + key + "\" is [a, b]");
    return {v[0].get<double>(), v[1].get<double>()};
}

// Only the size is limited, from 0 to 1e6 each way. The origin may be negative, as it is for a
// window left of or above the main display.
Rect finiteRect(const Json& value) {
    Rect r = rectFromJson(value);
    if (!std::isfinite(r.minX()) || !std::isfinite(r.minY()) || !std::isfinite(r.width()) || !std::isfinite(r.height()) ||
        r.width() < 0 || r.height() < 0 || r.width() > 1e6 || r.height() > 1e6)
        throw BadRequest("a frame is finite and not negative");
    return r;
}

WindowSharingType sharingFrom(const Json& m) {
    // The range is checked before the cast, so no value outside 0 to 2 becomes a
    // WindowSharingType.
    std::int32_t v = requireInt32(m, "sharing");
    if (v < 0 || v > 2) throw BadRequest("field \"sharing\" is 0 to 2");
    return static_cast<WindowSharingType>(v);
}

// The owner's window, or BadRequest.
SimWindow& ownWindow(HandlerContext& c, const Json& m) {
    SimWindow* w = windowsOf(c).window(requireUInt32(m, "number"));
    // A window of another process gives the same message as one that does not exist, so the caller
    // does not learn which it was.
    if (!w || w->owner != c.connection) throw BadRequest("no window " + std::to_string(requireUInt32(m, "number")) + " of this process");
    return *w;
}

// Like ownWindow but without the owner test, for the admin words, which act on windows of any
// process.
SimWindow& anyWindow(HandlerContext& c, const Json& m) {
    SimWindow* w = windowsOf(c).window(requireUInt32(m, "number"));
    if (!w) throw BadRequest("no window " + std::to_string(requireUInt32(m, "number")));
    return *w;
}

// Applies the attribute members present in `m`; throws BadRequest (before
// changing anything) for a malformed one.
void applyAttributes(WindowsWorld& windows, SimWindow& w, const Json& m, bool byOwner) {
    // Each member is parsed into an optional first and applied only after the last one has parsed.
    // A new attribute has to keep to this split, or a bad member after it would leave the window
    // half changed.
    std::optional<Rect> frame;
    if (m.contains("frame")) frame = finiteRect(m["frame"]);
    std::optional<int> level;
    if (m.contains("level")) level = requireInt32(m, "level");
    std::optional<double> alpha;
    if (m.contains("alpha")) {
        double a = requireNumber(m, "alpha");
        if (!std::isfinite(a)) throw BadRequest("field \"alpha\" is a number");
        // The finite test has to come first, as a NaN would pass through clamp unchanged. A value
        // out of range is not refused: 1.5 becomes 1.
        alpha = std::clamp(a, 0.0, 1.0);
    }
    // Two levels, because there are three cases: without the member the outer optional is empty
    // and the colour stays, null sets the outer one around an empty inner one and removes the
    // colour, and an array sets both.
    std::optional<std::optional<LayerColour>> background;
    if (m.contains("background")) background = m["background"].is_null() ? std::nullopt : std::optional(layerColourFromJson(m["background"]));
    std::optional<WindowSharingType> sharing;
    if (m.contains("sharing")) sharing = sharingFrom(m);
    std::optional<std::uint32_t> collection;
    if (m.contains("collection")) collection = requireUInt32(m, "collection");
    std::optional<bool> ignores, clickThrough;
    if (m.contains("ignoresMouse")) ignores = requireBool(m, "ignoresMouse");
    if (m.contains("clickThrough")) clickThrough = requireBool(m, "clickThrough");
    std::optional<std::string> title;
    // A longer title is cut to 1024 bytes, not refused.
    if (m.contains("title")) title = requireString(m, "title").substr(0, 1024);

    // Frame, level and sharing go through the world's own setters. The attributes after them are
    // written directly, so they need the changed call at the end.
    if (frame) windows.setFrame(w, *frame, byOwner);
    if (level) windows.setLevel(w, *level);
    if (sharing) windows.setSharing(w, *sharing);
    // Collects the direct writes so that changed is called once for all of them. Alpha and
    // clickThrough count only when their value differs; the others count whenever they are
    // present.
    bool other = false;
    if (alpha && *alpha != w.attributes.alpha) w.attributes.alpha = *alpha, other = true;
    if (background) w.attributes.backgroundColor = *background, other = true;
    if (collection) w.attributes.collectionBehavior = *collection, other = true;
    if (ignores) w.attributes.ignoresMouseEvents = *ignores, other = true;
    if (clickThrough && *clickThrough != w.attributes.clickThrough) {
        w.attributes.clickThrough = *clickThrough;
        other = true;
    }
    if (title) w.attributes.title = *title, other = true;
    if (other) windows.changed(w);
}

constexpr std::size_t kMaxControlsPerWindow = 4096;

// One control as its owner sends it: {role, title, frame, enabled, value?};
// throws BadRequest.
Json controlFromJson(const Json& c) {
    if (!c.is_object()) throw BadRequest("a control is an object");
    // Builds a new object from the known members, so anything else the owner sent is dropped. Role
    // and title are cut to length, and a missing frame becomes an empty one at the origin.
    Json out{{"role", requireString(c, "role").substr(0, 64)},
             {"title", c.contains("title") ? requireString(c, "title").substr(0, 1024) : std::string()},
             {"frame", toJson(finiteRect(c.contains("frame") ? c["frame"] : Json::array({0, 0, 0, 0})))},
             {"enabled", optionalBool(c, "enabled", true)}};
    // A null value is treated as no value and leaves the member out. A number is stored as a
    // double, and one that is not finite falls through to the error.
    if (c.contains("value")) {
        const Json& v = c["value"];
        if (v.is_boolean()) out["value"] = v.get<bool>();
        else if (v.is_number() && std::isfinite(v.get<double>())) out["value"] = v.get<double>();
        else if (v.is_string()) out["value"] = v.get<std::string>().substr(0, 4096);
        else if (!v.is_null()) throw BadRequest("a control's value is a bool, a number or text");
    }
    return out;
}

// A window's controls as its owner laid them out, their frames moved from the
// window's own points to global points (as the window list's bounds).
Json globalControls(const SimWindow& w) {
    Json controls = Json::array();
    const Rect frame = w.attributes.frame;
    // The controls are an array only once the owner has sent some; until then the answer is an
    // empty list.
    if (w.controls.is_array())
        for (Json control : w.controls) {
            // The loop works on copies, so the stored frames stay relative to the window and
            // remain right after it moves. With the window at 100, 50 a control at 10, 20 comes
            // out at 110, 70 with its size unchanged.
            Rect r = rectFromJson(control["frame"]);
            control["frame"] = toJson(Rect(frame.minX() + r.minX(), frame.minY() + r.minY(), r.width(), r.height()));
            controls.push_back(std::move(control));
        }
    return controls;
}

Json describeAll(const WindowsWorld& windows, const std::vector<const SimWindow*>& list) {
    Json out = Json::array();
    for (const SimWindow* w : list) out.push_back(toJson(windows.describe(*w)));
    return out;
}

}  // namespace

Json layerColourJson(const LayerColour& c) { return Json::array({c.red, c.green, c.blue, c.alpha}); }

// Three components mean an opaque colour. Values out of range are clamped, not refused: [2, -1,
// 0.5] gives 1, 0, 0.5 and alpha 1. All components are tested for being finite before any is
// clamped.
LayerColour layerColourFromJson(const Json& value) {
    if (!value.is_array() || (value.size() != 3 && value.size() != 4))
        throw BadRequest("a colour is [red, green, blue] or [red, green, blue, alpha]");
    for (const Json& x : value)
        if (!x.is_number() || !std::isfinite(x.get<double>())) throw BadRequest("a colour's components are numbers");
    return LayerColour{std::clamp(value[0].get<double>(), 0.0, 1.0), std::clamp(value[1].get<double>(), 0.0, 1.0),
                       std::clamp(value[2].get<double>(), 0.0, 1.0),
                       value.size() == 4 ? std::clamp(value[3].get<double>(), 0.0, 1.0) : 1.0};
}

// Reads a layer and, by calling itself, its sublayers. The count is passed by reference through
// the whole tree and has to start at 0 for each root, so the limit is on all layers together. As a
// layer is counted before its sublayers are read, the limit also bounds how deep the recursion
// goes.
SimLayer simLayerFromJson(const Json& value, std::size_t& count) {
    if (!value.is_object()) throw BadRequest("a layer is an object");
    if (++count > kMaxLayersPerTree) throw BadRequest("too many layers");
    SimLayer l;
    LayerValues& v = l.values;
    auto [bw, bh] = pairFrom(value, "bounds", {0, 0});
    if (bw < 0 || bh < 0 || bw > 1e6 || bh > 1e6) throw BadRequest("field \"bounds\" is a size");
    v.bounds = {bw, bh};
    auto [ax, ay] = pairFrom(value, "anchor", {0.5, 0.5});
    v.anchorPoint = {ax, ay};
    auto [px, py] = pairFrom(value, "position", {0, 0});
    v.position = {px, py};
    auto [sx, sy] = pairFrom(value, "scale", {1, 1});
    // Only the magnitude is limited, so a negative scale, which flips the layer, is accepted.
    if (!(std::abs(sx) <= 1e4) || !(std::abs(sy) <= 1e4)) throw BadRequest("field \"scale\" is too large");
    v.scaleX = sx;
    v.scaleY = sy;
    if (value.contains("opacity")) {
        double o = requireNumber(value, "opacity");
        // An opacity that is not finite becomes 1, whereas a bad bounds or scale is refused.
        v.opacity = std::isfinite(o) ? std::clamp(o, 0.0, 1.0) : 1.0;
    }
    v.hidden = optionalBool(value, "hidden", false);
    if (value.contains("z")) v.zPosition = requireNumber(value, "z");
    if (value.contains("background")) v.backgroundColor = layerColourFromJson(value["background"]);
    v.masksToBounds = optionalBool(value, "masks", false);
    // Picture and metal are stored as bare numbers; whether anything exists under them is not
    // checked while reading the tree.
    if (value.contains("picture")) l.picture = requireUInt64(value, "picture");
    if (value.contains("metal")) l.metal = requireUInt64(value, "metal");
    if (value.contains("sublayers")) {
        // Sublayers are kept in the order sent.
        for (const Json& s : requireArray(value, "sublayers")) l.sublayers.push_back(simLayerFromJson(s, count));
    }
    return l;
}

// Alpha, bounds and onScreen are left out when the description lacks them, and the reader below
// then leaves them unset, so unknown stays distinct from false or zero.
Json toJson(const WindowDescription& d) {
    Json j{{"number", d.number}, {"ownerPID", d.ownerPID}, {"ownerName", d.ownerName}, {"layer", d.layer},
           {"name", d.name}, {"sharingState", static_cast<int>(d.sharingState)}};
    if (d.alpha) j["alpha"] = *d.alpha;
    if (d.bounds) j["bounds"] = toJson(*d.bounds);
    if (d.onScreen) j["onScreen"] = *d.onScreen;
    return j;
}

// Only the number and the layer are required. The owner and name default to zero or empty text,
// and a missing sharing state counts as 1.
WindowDescription windowDescriptionFromJson(const Json& value) {
    if (!value.is_object()) throw BadRequest("a window description is an object");
    WindowDescription d;
    d.number = requireUInt32(value, "number");
    d.ownerPID = value.value("ownerPID", std::int64_t(0));
    d.ownerName = value.value("ownerName", std::string());
    d.layer = requireInt32(value, "layer");
    if (value.contains("alpha")) d.alpha = requireNumber(value, "alpha");
    if (value.contains("bounds")) d.bounds = rectFromJson(value["bounds"]);
    if (value.contains("onScreen")) d.onScreen = requireBool(value, "onScreen");
    d.name = value.value("name", std::string());
    int sharing = value.value("sharingState", 1);
    // Clamped into the enum's range, where sharingFrom refuses such a value: 7 becomes 2 here.
    d.sharingState = static_cast<WindowSharingType>(std::clamp(sharing, 0, 2));
    return d;
}

void installWindowsConcern(World& world, const ScenarioField& scenario) {
    // The world takes ownership of the concern; the reference is used only for the set-up below,
    // and the handlers look the concern up again through windowsOf.
    WindowsWorld& state = world.addConcern(std::make_unique<WindowsWorld>(world));
    state.loadScenario(scenario);
    addSurfaceProvider(world, state);
    World* at = &world;
    // Captures a pointer to the world, which therefore has to outlive the routing function. The
    // concern is looked up for each event, and without one the function gives no route.
    routeInput(world, [at](const InputEvent& e, const std::string& to) -> std::optional<InputRoute> {
        if (auto* windows = at->concern<WindowsWorld>()) return windows->routeInput(e, to);
        return std::nullopt;
    });

    world.addHandler("windows.create", [](HandlerContext& c, const Json& m) {
        WindowAttributes a;
        // The window is created with its frame already in place. The remaining members then go
        // through applyAttributes, so creating and setting share one set of rules.
        a.frame = finiteRect(m.contains("frame") ? m["frame"] : Json::array({0, 0, 0, 0}));
        bool interface = optionalBool(m, "interface", false);
        auto number = windowsOf(c).createWindow(c.connection, a, interface ? SimWindowKind::interface : SimWindowKind::program);
        if (!number) throw BadRequest(number.error().message);
        applyAttributes(windowsOf(c), *windowsOf(c).window(*number), m, true);
        return Json{{"number", *number}};
    });
    world.addHandler("windows.set", [](HandlerContext& c, const Json& m) {
        applyAttributes(windowsOf(c), ownWindow(c, m), m, true);
        return Json{{"error", 0}};
    });
    world.addHandler("windows.order", [](HandlerContext& c, const Json& m) {
        SimWindow& w = ownWindow(c, m);
        if (requireBool(m, "front")) windowsOf(c).orderFront(w);
        else windowsOf(c).orderOut(w);
        return Json{{"error", 0}};
    });
    world.addHandler("windows.close", [](HandlerContext& c, const Json& m) {
        SimWindow& w = ownWindow(c, m);
        windowsOf(c).closeWindow(w.number, " by=" + c.world.processName(c.connection));
        return Json{{"error", 0}};
    });
    world.addHandler("windows.content", [](HandlerContext& c, const Json& m) {
        SimWindow& w = ownWindow(c, m);
        // The count starts again for each request. The whole tree is read before setContent, so a
        // malformed layer leaves the old content in place.
        std::size_t count = 0;
        SimLayer root = simLayerFromJson(requireObject(m, "root"), count);
        windowsOf(c).setContent(w, std::move(root));
        return Json{{"error", 0}};
    });
    world.addHandler("windows.controls", [](HandlerContext& c, const Json& m) {
        SimWindow& w = ownWindow(c, m);
        const Json& list = requireArray(m, "controls");
        if (list.size() > kMaxControlsPerWindow) throw BadRequest("too many controls");
        // Each request replaces the full list and does not add to it. The new list is stored only
        // after every control has been read, so one bad control keeps the old list.
        Json controls = Json::array();
        for (const Json& control : list) controls.push_back(controlFromJson(control));
        w.controls = std::move(controls);
        return Json{{"error", 0}};
    });
    world.addHandler("windows.buffer", [](HandlerContext& c, const Json& m) {
        std::uint64_t id = requireUInt64(m, "buffer");
        std::int32_t width = requireInt32(m, "width"), height = requireInt32(m, "height");
        std::uint64_t bytesPerRow = requireUInt64(m, "bytesPerRow");
        // Checked before takeDescriptor, so the descriptor is taken out of the request only when
        // there is exactly one.
        if (c.descriptorCount() != 1) throw BadRequest("a buffer comes with exactly one descriptor");
        // The row length arrives as 64 bits and is capped at 1048576 before it is narrowed to
        // size_t, so a huge value cannot wrap to a small one on a platform where that type is
        // narrower.
        Status added = windowsOf(c).addBuffer(c.connection, id, c.takeDescriptor(0), width, height,
                                              static_cast<std::size_t>(std::min<std::uint64_t>(bytesPerRow, 1u << 20)));
        if (!added) throw BadRequest(added.error().message);
        return Json{{"error", 0}};
    });
    world.addHandler("windows.release-buffer", [](HandlerContext& c, const Json& m) {
        windowsOf(c).releaseBuffer(c.connection, requireUInt64(m, "buffer"));
        return Json{{"error", 0}};
    });
    world.addHandler("metal.present", [](HandlerContext& c, const Json& m) {
        Status presented = windowsOf(c).present(c.connection, requireUInt64(m, "layer"), requireUInt64(m, "buffer"));
        if (!presented) throw BadRequest(presented.error().message);
        return Json{{"error", 0}};
    });
    world.addHandler("windows.list", [](HandlerContext& c, const Json& m) {
        WindowsWorld& windows = windowsOf(c);
        // A list that is not available is reported as such and not as an empty one, which would
        // mean that there are no windows.
        if (!windows.numberListAvailable()) return Json{{"available", false}};
        Json numbers = Json::array();
        // Without relativeTo the list is asked for relative to window 0.
        for (const SimWindow* w : windows.list(requireUInt32(m, "options"), m.contains("relativeTo") ? requireUInt32(m, "relativeTo") : 0))
            numbers.push_back(w->number);
        return Json{{"available", true}, {"numbers", numbers}};
    });
    world.addHandler("windows.describe", [](HandlerContext& c, const Json& m) {
        WindowsWorld& windows = windowsOf(c);
        // Two forms: given numbers describe just those windows, in the order asked; otherwise
        // options choose them as in windows.list. This op does not look at numberListAvailable.
        if (m.contains("numbers")) {
            std::vector<const SimWindow*> chosen;
            const Json& numbers = requireArray(m, "numbers");
            if (numbers.size() > 100000) throw BadRequest("too many windows");
            for (const Json& n : numbers) {
                if (!n.is_number_unsigned()) throw BadRequest("window numbers are whole numbers");
                // Numbers without a window are skipped, so the answer can be shorter than the
                // request and has to be matched by each description's number, not by position.
                if (const SimWindow* w = windows.window(n.get<WindowNumber>())) chosen.push_back(w);
            }
            return Json{{"windows", describeAll(windows, chosen)}};
        }
        auto list = windows.list(requireUInt32(m, "options"), m.contains("relativeTo") ? requireUInt32(m, "relativeTo") : 0);
        return Json{{"windows", describeAll(windows, list)}};
    });
    world.addHandler("windows.at", [](HandlerContext& c, const Json& m) {
        return Json{{"number", windowsOf(c).topmostAt({requireNumber(m, "x"), requireNumber(m, "y")})}};
    });
    world.addHandler("apps.running", [](HandlerContext& c, const Json&) {
        Json list = Json::array();
        // Read once before the loop, so all ages are measured from the same moment.
        const Uptime now = c.world.uptime();
        for (const SimApplication& a : windowsOf(c).runningApplications()) {
            Json j{{"pid", a.pid}, {"name", a.name}, {"age", (now - a.launchedAt).count()}};
            if (!a.bundleIdentifier.empty()) j["bundleIdentifier"] = a.bundleIdentifier;
            list.push_back(j);
        }
        return Json{{"applications", list}};
    });

    // Accessibility: elements are window numbers.
    world.addHandler("ax.windows", [](HandlerContext& c, const Json& m) {
        std::int64_t pid = requireInt32(m, "pid");
        WindowsWorld& windows = windowsOf(c);
        // Accessibility failures are returned as error codes in an ordinary reply, while a
        // malformed request still throws BadRequest.
        if (windows.isUnresponsive(pid)) return Json{{"error", kCannotComplete}};
        Json list = Json::array();
        for (const SimWindow* w : windows.accessibilityWindows(pid)) list.push_back(w->number);
        return Json{{"error", 0}, {"windows", list}};
    });
    world.addHandler("ax.attributes", [](HandlerContext& c, const Json& m) {
        WindowsWorld& windows = windowsOf(c);
        // The element is 64 bits wide and a window number is narrower. Capping it first keeps a
        // large value from wrapping onto a real window: 0x100000001 cast directly to 32 bits would
        // be window 1.
        const SimWindow* w = windows.window(static_cast<WindowNumber>(std::min<std::uint64_t>(requireUInt64(m, "element"), 0xFFFFFFFFu)));
        // A minimized window is still an element although it is not visible; one that is neither
        // is not. This comes before the responsiveness test, which needs the window's owner.
        if (!w || !(w->visible || w->minimized)) return Json{{"error", kInvalidElement}};
        if (windows.isUnresponsive(w->ownerPID)) return Json{{"error", kCannotComplete}};
        return Json{{"error", 0}, {"attributes", windows.accessibilityAttributes(*w)}};
    });
    world.addHandler("ax.set", [](HandlerContext& c, const Json& m) {
        WindowsWorld& windows = windowsOf(c);
        SimWindow* w = windows.window(static_cast<WindowNumber>(std::min<std::uint64_t>(requireUInt64(m, "element"), 0xFFFFFFFFu)));
        if (!w || !(w->visible || w->minimized)) return Json{{"error", kInvalidElement}};
        if (windows.isUnresponsive(w->ownerPID)) return Json{{"error", kCannotComplete}};
        // Starts from the current frame, so a position alone keeps the size and a size alone keeps
        // the origin.
        Rect frame = w->attributes.frame;
        if (m.contains("position")) {
            auto [x, y] = pairFrom(m, "position", {0, 0});
            frame.origin = {x, y};
        }
        if (m.contains("size")) {
            auto [width, height] = pairFrom(m, "size", {0, 0});
            // A size outside 1 to 1e5 returns before setFrame, so a position sent along with it is
            // not applied either.
            if (!(width >= 1 && height >= 1 && width <= 1e5 && height <= 1e5)) return Json{{"error", kIllegalArgument}};
            frame.size = {width, height};
        }
        // False says the change does not come from the window's owner, as in admin.window-frame;
        // the owner's own windows.set passes true.
        windows.setFrame(*w, frame, false);
        return Json{{"error", 0}};
    });

    // ---- vistrel-sim --------------------------------------------------------
    world.addHandler("admin.ax-unresponsive", [](HandlerContext& c, const Json& m) {
        // Set per process and not per window; the accessibility ops above ask for it through
        // isUnresponsive.
        windowsOf(c).setUnresponsive(requireInt32(m, "pid"), requireBool(m, "on"));
        return Json{{"error", 0}};
    });
    world.addHandler("admin.windows", [](HandlerContext& c, const Json& m) {
        WindowsWorld& windows = windowsOf(c);
        // Without options every window is listed, hence the separate visible member on each entry.
        std::uint32_t options = m.contains("options") ? requireUInt32(m, "options") : window_list::all;
        Json list = Json::array();
        for (const SimWindow* w : windows.list(options, 0)) {
            Json j = toJson(windows.describe(*w));
            j["visible"] = w->visible;
            // Sent only when true, so a missing member means false. The controls are added only on
            // request, as there can be up to kMaxControlsPerWindow for each window.
            if (w->attributes.clickThrough) j["clickThrough"] = true;
            if (m.value("controls", false)) j["controls"] = globalControls(*w);
            list.push_back(j);
        }
        // The list is given even while the number list is switched off for programs; numberList
        // tells which state that is in.
        return Json{{"windows", list}, {"numberList", windows.numberListAvailable()}};
    });
    world.addHandler("admin.windows-at", [](HandlerContext& c, const Json& m) {
        WindowsWorld& windows = windowsOf(c);
        Point p{requireNumber(m, "x"), requireNumber(m, "y")};
        // Gives all windows under the point beside the one that topmostAt picks, so the two can be
        // compared.
        return Json{{"windows", describeAll(windows, windows.windowsAt(p))}, {"topmost", windows.topmostAt(p)}};
    });
    // A window's controls with their frames in global points (as the window list's bounds).
    world.addHandler("admin.window-controls", [](HandlerContext& c, const Json& m) {
        const SimWindow& w = anyWindow(c, m);
        return Json{{"number", w.number}, {"controls", globalControls(w)}};
    });
    world.addHandler("admin.window-frame", [](HandlerContext& c, const Json& m) {
        SimWindow& w = anyWindow(c, m);
        Rect frame = w.attributes.frame;
        // Either coordinate alone is not enough: x without y fails in requireNumber. The same
        // holds for width and height, while the origin and the size can each be left out as a
        // pair.
        if (m.contains("x") || m.contains("y")) frame.origin = {requireNumber(m, "x"), requireNumber(m, "y")};
        if (m.contains("width") || m.contains("height")) frame.size = {requireNumber(m, "width"), requireNumber(m, "height")};
        // Goes through JSON only to reuse finiteRect's limits, so the same frames are refused here
        // as in windows.set.
        frame = finiteRect(toJson(frame));
        windowsOf(c).setFrame(w, frame, false);
        return Json{{"error", 0}};
    });
    world.addHandler("admin.window-order", [](HandlerContext& c, const Json& m) {
        SimWindow& w = anyWindow(c, m);
        bool front = requireBool(m, "front");
        // Uses the same calls as the owner's windows.order; the log line with by=admin is what
        // tells the two apart afterwards.
        if (front) windowsOf(c).orderFront(w);
        else windowsOf(c).orderOut(w);
        c.world.log(std::string(front ? "order-front" : "order-out") + " number=" + std::to_string(w.number) + " by=admin");
        return Json{{"error", 0}};
    });
    world.addHandler("admin.window-minimize", [](HandlerContext& c, const Json& m) {
        SimWindow& w = anyWindow(c, m);
        windowsOf(c).setMinimized(w, true);
        c.world.log("minimize number=" + std::to_string(w.number) + " by=admin");
        return Json{{"error", 0}};
    });
    world.addHandler("admin.mission-control", [](HandlerContext& c, const Json& m) {
        std::optional<DisplayID> display;
        // Without a display the optional stays empty and is passed on so; setMissionControl
        // decides what that means and can refuse, which becomes a BadRequest.
        if (m.contains("display")) display = requireDisplay(c, m).id;
        Status done = windowsOf(c).setMissionControl(requireBool(m, "on"), display);
        if (!done) throw BadRequest(done.error().message);
        return Json{{"error", 0}};
    });
    world.addHandler("admin.window-list-function", [](HandlerContext& c, const Json& m) {
        bool available = requireBool(m, "available");
        // Switches what windows.list answers; windows.describe and admin.windows go on listing
        // windows either way.
        windowsOf(c).setNumberListAvailable(available);
        c.world.log(std::string("window-number-list ") + (available ? "on" : "off"));
        return Json{{"error", 0}};
    });
}

}  // namespace platform::sim
