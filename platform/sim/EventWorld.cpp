// The events concern: "events.post", "admin.events" and the client's EventPosting.
#include <cmath>
#include <cstdio>
#include <deque>
#include <utility>
#include <vector>

#include "platform/core/System.h"
#include "platform/events/EventPosting.h"
#include "platform/sim/ClientCore.h"
#include "platform/sim/DisplayWorld.h"
#include "platform/sim/EventConcerns.h"
#include "platform/sim/InputConcerns.h"
#include "platform/sim/PermissionConcerns.h"
#include "platform/sim/TapConcerns.h"
#include "platform/sim/WindowsWorld.h"
#include "platform/sim/WordParsing.h"
#include "platform/windows/WindowServer.h"

namespace platform::sim {

// Turns events that programs post, and gestures made on a display, into input for the simulated
// applications. A client's post is checked by type, then sent as "events.post"; that handler
// checks it again, asks for the permission, logs it, records it in the shared EventWorld queue and
// passes it on as input. A touch skips that queue and goes straight to the window's owner as a
// series of messages. Command-line words become the "admin.*" requests that the handlers answer.
// postedName decides on both sides which types can be posted, so the two agree as long as they
// share it.
const char* const kEventUsage = "  events                                      the events programs posted, oldest first\n";
const char* const kTouchUsage =
    "  touch <display> tap <x> <y>                 a finger taps the display there\n"
    "  touch <display> drag <x1> <y1> <x2> <y2>    one finger moves from one point to another\n"
    "  touch <display> scroll <x> <y> <dx> <dy>    two fingers move by (dx, dy) from a point\n"
    "                                    points of the display from its top-left corner; the\n"
    "                                    window under the first point gets the gesture\n";

namespace {

// The process name is stored as text when the event is accepted, so the record can be listed
// without its connection.
struct Posted {
    std::string process;
    PostedEvent event;
};

class EventWorld final : public Concern {
public:
    // Oldest at the front. "events.post" appends at the back and drops from the front, so the
    // 257th event pushes out the first.
    std::deque<Posted> posted;
    void describe(Json& state) const override { state["events"] = {{"posted", posted.size()}}; }
};

// Null marks a type that cannot be posted. The handler and the client both test for it before they
// use the name or send anything.
const char* postedName(EventType type) {
    switch (type) {
    case EventType::leftMouseDown: return "left-mouse-down";
    case EventType::leftMouseUp: return "left-mouse-up";
    case EventType::leftMouseDragged: return "left-mouse-dragged";
    case EventType::scrollWheel: return "scroll";
    default: return nullptr;
    }
}

Json toJson(const Posted& p) {
    // The name is not null here, because "events.post" queues an event only after postedName has
    // accepted its type.
    Json e{{"process", p.process}, {"type", postedName(p.event.type)}, {"x", p.event.location.x},
           {"y", p.event.location.y}, {"data", p.event.userData}};
    if (p.event.type == EventType::scrollWheel) e["wheel1"] = p.event.wheel1, e["wheel2"] = p.event.wheel2;
    return e;
}

// These are the names sent in "windows.touch", not the ones a request uses: a "drag" is reported
// as "pan" and a "scroll" as "two-finger-pan".
const char* touchKindName(TouchGestureKind kind) {
    switch (kind) {
    case TouchGestureKind::tap: return "tap";
    case TouchGestureKind::pan: return "pan";
    case TouchGestureKind::twoFingerPan: return "two-finger-pan";
    }
    return "tap";
}

const char* touchPhaseName(TouchPhase phase) {
    switch (phase) {
    case TouchPhase::began: return "began";
    case TouchPhase::changed: return "changed";
    case TouchPhase::ended: return "ended";
    case TouchPhase::cancelled: return "cancelled";
    }
    return "ended";
}

// A gesture's reports, as a recogniser would make them, in global points.
std::vector<std::pair<TouchGesture, Point>> touchReports(const std::string& gesture, Point a, Point b) {
    // Each report pairs a gesture with the point it happens at. Translations count from the start
    // of the gesture, not from the report before.
    std::vector<std::pair<TouchGesture, Point>> reports;
    auto report = [&](TouchGestureKind kind, TouchPhase phase, Point at, Point translation) {
        TouchGesture g;
        g.kind = kind;
        g.phase = phase;
        g.translation = translation;
        reports.emplace_back(g, at);
    };
    if (gesture == "tap") {
        report(TouchGestureKind::tap, TouchPhase::ended, a, {});
    } else if (gesture == "drag") {
        // A drag from (10, 20) to (30, 60) has its midpoint at (20, 40), so the four translations
        // are (0, 0), (10, 20), (20, 40) and (20, 40). The end repeats the last change.
        const Point mid{(a.x + b.x) / 2, (a.y + b.y) / 2};
        report(TouchGestureKind::pan, TouchPhase::began, a, {});
        report(TouchGestureKind::pan, TouchPhase::changed, mid, {mid.x - a.x, mid.y - a.y});
        report(TouchGestureKind::pan, TouchPhase::changed, b, {b.x - a.x, b.y - a.y});
        report(TouchGestureKind::pan, TouchPhase::ended, b, {b.x - a.x, b.y - a.y});
    } else {  // scroll: b is the movement
        // The point stays at the start while only the translation grows: a movement of (0, -40) is
        // reported as (0, 0), (0, -20), (0, -40) and (0, -40).
        report(TouchGestureKind::twoFingerPan, TouchPhase::began, a, {});
        report(TouchGestureKind::twoFingerPan, TouchPhase::changed, a, {b.x / 2, b.y / 2});
        report(TouchGestureKind::twoFingerPan, TouchPhase::changed, a, b);
        report(TouchGestureKind::twoFingerPan, TouchPhase::ended, a, b);
    }
    return reports;
}

// A posted event as the input that reaches the applications: at its global
// point in the screens' convention (y up from the main display's bottom), a
// button event as one click, wheel 1 the vertical and wheel 2 the horizontal
// scroll in pixels.
InputEvent inputOf(const World& world, const PostedEvent& posted) {
    // Without a display concern the height stays 0, and the flip below only negates y.
    double mainHeight = 0;
    if (const DisplayWorld* displays = world.concern<DisplayWorld>())
        mainHeight = displays->bounds(displays->mainDisplay()).size.height;
    InputEvent e;
    e.type = posted.type;
    // With a main display 900 points high, a posted y of 300 from the top becomes 600 from the
    // bottom. The main display's height is used even when the point lies on another display.
    e.location = {posted.location.x, mainHeight - posted.location.y};
    if (posted.type == EventType::leftMouseDown || posted.type == EventType::leftMouseUp) e.clickCount = 1;
    if (posted.type == EventType::scrollWheel) {
        e.scrollingDeltaY = posted.wheel1;
        e.scrollingDeltaX = posted.wheel2;
    }
    return e;
}

}  // namespace

void installEventConcern(World& world, const ScenarioField&) {
    // The handlers look this concern up in the world on each request, so it has to be there before
    // the first one runs.
    world.addConcern(std::make_unique<EventWorld>());

    world.addHandler("events.post", [](HandlerContext& c, const Json& m) {
        Posted p;
        // The cast takes any number. The null from postedName is what turns an unsupported one
        // into a BadRequest.
        p.event.type = static_cast<EventType>(requireUInt32(m, "type"));
        const char* name = postedName(p.event.type);
        if (!name) throw BadRequest("events of type " + std::to_string(requireUInt32(m, "type")) + " cannot be posted");
        p.event.location = {requireNumber(m, "x"), requireNumber(m, "y")};
        if (!std::isfinite(p.event.location.x) || !std::isfinite(p.event.location.y))
            throw BadRequest("an event's location is finite");
        // The wheels and the data are optional and keep the defaults of PostedEvent when absent.
        // Wheel values sent with a button event are stored, but neither logged nor listed.
        if (m.contains("wheel1")) p.event.wheel1 = requireInt32(m, "wheel1");
        if (m.contains("wheel2")) p.event.wheel2 = requireInt32(m, "wheel2");
        // Data travels unsigned and becomes signed again here: a client's -1 arrives as
        // 18446744073709551615 and is stored as -1.
        if (m.contains("data")) p.event.userData = static_cast<std::int64_t>(requireUInt64(m, "data"));
        // The window server drops what an untrusted process posts.
        if (!permissionGranted(c.world, "accessibility")) return Json{{"posted", false}};
        // The event is accepted from here on. A bad field or a missing permission has already
        // returned or thrown, leaving no log line and no record.
        p.process = c.world.processName(c.connection);
        std::string line = std::string("post-event ") + name + " x=" + words::numberText(p.event.location.x) +
                           " y=" + words::numberText(p.event.location.y);
        if (p.event.type == EventType::scrollWheel)
            line += " wheel1=" + std::to_string(p.event.wheel1) + " wheel2=" + std::to_string(p.event.wheel2);
        line += " data=" + std::to_string(p.event.userData);
        c.world.log(line);
        auto& events = *c.world.concern<EventWorld>();
        events.posted.push_back(p);
        // One event is added per request, so dropping one is enough to get back to the limit.
        if (events.posted.size() > kPostedEventsKept) events.posted.pop_front();
        // Then it is input as the hardware's is: it moves the pointer, passes
        // the event taps and reaches the window under it.
        std::vector<InputEvent> input{inputOf(c.world, p.event)};
        // makeInput has to come first, because the vector is moved into dispatchInput.
        makeInput(c.world, input);
        dispatchInput(c.world, std::move(input), "");
        return Json{{"posted", true}};
    });
    world.addHandler("admin.touch", [](HandlerContext& c, const Json& m) {
        const std::string gesture = requireString(m, "gesture");
        if (gesture != "tap" && gesture != "drag" && gesture != "scroll")
            throw BadRequest("a touch is a tap, a drag or a scroll, not \"" + gesture + "\"");
        if (!m.contains("display")) throw BadRequest("missing field \"display\"");
        DisplayWorld* displayWorld = c.world.concern<DisplayWorld>();
        WindowsWorld* windowsWorld = c.world.concern<WindowsWorld>();
        if (!displayWorld || !windowsWorld) throw BadRequest("this world has no displays or windows");
        DisplayWorld& displays = *displayWorld;
        const SimDisplay* display = displays.resolve(m["display"]);
        // An unknown display and one that is offline get the same refusal, which quotes the value
        // as it was sent.
        if (!display || !displays.online(display->id)) throw BadRequest("no display " + m["display"].dump() + " online");
        auto finite = [&](const char* key) {
            const double v = requireNumber(m, key);
            if (!std::isfinite(v)) throw BadRequest(std::string("\"") + key + "\" is finite");
            return v;
        };
        const Rect bounds = displays.bounds(display->id);
        // Request points are relative to the display, while windows are found in global points. On
        // a display whose left edge is at 1440, x=590 becomes 2030.
        const Point first{bounds.minX() + finite("x"), bounds.minY() + finite("y")};
        Point second;
        if (gesture == "drag") second = {bounds.minX() + finite("x2"), bounds.minY() + finite("y2")};
        // A scroll's second pair is a movement, so the display's origin is not added. For a tap
        // the pair stays at its default and is not read.
        if (gesture == "scroll") second = {finite("dx"), finite("dy")};
        WindowsWorld& windows = *windowsWorld;
        // The first point alone picks the window. The number is 0 when there is none, and both the
        // log line and the answer then say 0.
        const WindowNumber number = windows.topmostAt(first);
        const SimWindow* window = number ? windows.window(number) : nullptr;
        c.world.log("touch display=" + std::to_string(display->id) + " " + gesture + " x=" +
                    words::numberText(first.x - bounds.minX()) + " y=" + words::numberText(first.y - bounds.minY()) +
                    " window=" + std::to_string(number));
        // A scenario application's window takes the touch without telling anyone.
        if (window && window->owner) {
            // Points are sent relative to the window: with a frame at (100, 50), the global point
            // (120, 80) becomes (20, 30). A drag may leave the window, which gives negative or
            // larger values. Translations are differences and need no shift.
            const Rect frame = window->attributes.frame;
            for (const auto& [g, at] : touchReports(gesture, first, second))
                c.world.send(window->owner, Json{{"event", "windows.touch"}, {"number", number},
                                                 {"kind", touchKindName(g.kind)}, {"phase", touchPhaseName(g.phase)},
                                                 {"x", at.x - frame.minX()}, {"y", at.y - frame.minY()},
                                                 {"tx", g.translation.x}, {"ty", g.translation.y}});
        }
        return Json{{"window", number}};
    });
    world.addHandler("admin.events", [](HandlerContext& c, const Json&) {
        Json list = Json::array();
        for (const Posted& p : c.world.concern<EventWorld>()->posted) list.push_back(toJson(p));
        return Json{{"events", list}};
    });
}

std::optional<Json> eventRequestFor(const std::string& command, const std::vector<std::string>& arguments) {
    // An empty result means that the command is a different one; wrong arguments to this one are a
    // usage error instead.
    if (command != "events") return std::nullopt;
    if (!arguments.empty()) words::usageError("\"events\" takes no arguments");
    return Json{{"op", "admin.events"}};
}

std::optional<Json> touchRequestFor(const std::string& command, const std::vector<std::string>& a) {
    if (command != "touch") return std::nullopt;
    if (a.size() < 2) words::usageError("\"touch\" needs a display and a gesture");
    const std::string& gesture = a[1];
    auto need = [&](std::size_t n) {
        // The display and the gesture take the first two places, so "5 drag 1 2 3 4" has 4 + 2
        // words and coordinate(2) is a[4], here 3. The count is checked before coordinate reads an
        // index.
        if (a.size() != n + 2) words::usageError("wrong number of arguments for \"touch " + gesture + "\"");
    };
    auto coordinate = [&](std::size_t k) { return words::number<double>(a[k + 2], "coordinate"); };
    Json request{{"op", "admin.touch"}, {"display", a[0]}, {"gesture", gesture}};
    if (gesture == "tap") {
        need(2);
    } else if (gesture == "drag") {
        need(4);
        request["x2"] = coordinate(2);
        request["y2"] = coordinate(3);
    } else if (gesture == "scroll") {
        need(4);
        request["dx"] = coordinate(2);
        request["dy"] = coordinate(3);
    } else {
        words::usageError("unknown touch gesture \"" + gesture + "\"");
    }
    // The first point is read last, after the branch for the gesture has checked the number of
    // words.
    request["x"] = coordinate(0);
    request["y"] = coordinate(1);
    return request;
}

namespace {

class ClientEventPosting final : public EventPosting {
public:
    explicit ClientEventPosting(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}
    bool post(const PostedEvent& e) override {
        // A type that the handler would refuse is turned down here without a call.
        if (!postedName(e.type)) return false;
        Json fields{{"type", static_cast<std::uint32_t>(e.type)}, {"x", e.location.x}, {"y", e.location.y},
                    {"data", static_cast<std::uint64_t>(e.userData)}};
        if (e.type == EventType::scrollWheel) fields["wheel1"] = e.wheel1, fields["wheel2"] = e.wheel2;
        auto a = core_->call("events.post", fields);
        // False covers both a failed call and an event dropped for want of the permission. The
        // result is read only when the call succeeded.
        return a.ok() && a.result->value("posted", false);
    }

private:
    std::shared_ptr<ClientCore> core_;
};

}  // namespace

void installEventClientServices(System& system, const std::shared_ptr<ClientCore>& core) {
    system.provide<EventPosting>(std::make_shared<ClientEventPosting>(core));
}

}  // namespace platform::sim
