// The input concern: "input.*", "admin.input" and the client's event monitors.
#include <map>
#include <mutex>

#include "platform/core/System.h"
#include "platform/sim/ClientCore.h"
#include "platform/sim/InputConcerns.h"
#include "platform/sim/PointerConcerns.h"
#include "platform/sim/TapConcerns.h"
#include "platform/sim/WordParsing.h"

namespace platform::sim {

namespace {

// The input state of one world, found by its type through world.concern. It is declared only here,
// so other concerns reach it through observeInput and routeInput.
class InputWorld final : public Concern {
public:
    // Written only by makeInput, so an event handed straight to deliverInput does not change it.
    std::map<std::uint32_t, Uptime> last;  // event type -> its last event
    std::vector<std::function<void(const InputEvent&)>> observers;
    std::function<std::optional<InputRoute>(const InputEvent&, const std::string&)> router;
    void describe(Json& state) const override {
        Json times = Json::object();
        // JSON object keys are strings, so the type number is written as text.
        for (const auto& [type, time] : last) times[std::to_string(type)] = secondsOf(time);
        state["input"] = {{"lastEvents", times}};
    }
};

// Scroll events count as mouse events, so they too carry a location and move the pointer to it.
bool isMouse(EventType type) {
    return type != EventType::keyDown && type != EventType::keyUp && type != EventType::flagsChanged &&
           type != EventType::systemDefined;
}

const char* typeName(EventType type) {
    switch (type) {
    case EventType::leftMouseDown: return "left-down";
    case EventType::leftMouseUp: return "left-up";
    case EventType::rightMouseDown: return "right-down";
    case EventType::rightMouseUp: return "right-up";
    case EventType::mouseMoved: return "moved";
    case EventType::leftMouseDragged: return "left-dragged";
    case EventType::rightMouseDragged: return "right-dragged";
    case EventType::keyDown: return "key-down";
    case EventType::keyUp: return "key-up";
    case EventType::flagsChanged: return "flags";
    case EventType::systemDefined: return "system";
    case EventType::scrollWheel: return "scroll";
    case EventType::otherMouseDown: return "other-down";
    case EventType::otherMouseUp: return "other-up";
    case EventType::otherMouseDragged: return "other-dragged";
    case EventType::tapDisabledByTimeout: case EventType::tapDisabledByUserInput: break;
    }
    return "?";
}

// Takes the raw number from a request, which may match no enumerator; such a value leaves the
// switch and is refused.
bool knownType(std::uint32_t type) {
    switch (static_cast<EventType>(type)) {
    case EventType::leftMouseDown: case EventType::leftMouseUp: case EventType::rightMouseDown:
    case EventType::rightMouseUp: case EventType::mouseMoved: case EventType::leftMouseDragged:
    case EventType::rightMouseDragged: case EventType::keyDown: case EventType::keyUp:
    case EventType::flagsChanged: case EventType::systemDefined:
    case EventType::scrollWheel: case EventType::otherMouseDown: case EventType::otherMouseUp:
    case EventType::otherMouseDragged:
        return true;
    case EventType::tapDisabledByTimeout: case EventType::tapDisabledByUserInput:
        return false;
    }
    return false;
}


}  // namespace

// The counterpart of inputEventFromJson: deliverInput writes an event with this and the client
// reads it back with that. A field added to one must be added to the other under the same key, or
// it is lost on the way.
Json toJson(const InputEvent& e) {
    return Json{{"type", static_cast<std::uint32_t>(e.type)}, {"x", e.location.x}, {"y", e.location.y},
                {"keyCode", e.keyCode}, {"modifiers", e.modifierFlags}, {"dx", e.scrollingDeltaX},
                {"dy", e.scrollingDeltaY}, {"clickCount", e.clickCount}, {"timestamp", secondsOf(e.timestamp)},
                {"deltaX", e.deltaX}, {"deltaY", e.deltaY}, {"lines", e.scrollLines}, {"repeat", e.isAutorepeat},
                {"subtype", e.subtype}, {"data1", e.data1}};
}

// Only the type is required. Other fields that are absent keep the defaults of InputEvent.
InputEvent inputEventFromJson(const Json& value) {
    if (!value.is_object()) throw BadRequest("an event is an object");
    std::uint32_t type = requireUInt32(value, "type");
    if (!knownType(type)) throw BadRequest("unknown event type " + std::to_string(type));
    InputEvent e;
    e.type = static_cast<EventType>(type);
    // Either coordinate makes both required, so an event never gets half a location.
    if (value.contains("x") || value.contains("y")) e.location = {requireNumber(value, "x"), requireNumber(value, "y")};
    if (value.contains("keyCode")) {
        std::uint32_t key = requireUInt32(value, "keyCode");
        // Checked before the cast, which would turn 65536 into key code 0.
        if (key > 0xFFFF) throw BadRequest("field \"keyCode\" is at most 65535");
        e.keyCode = static_cast<std::uint16_t>(key);
    }
    if (value.contains("modifiers")) e.modifierFlags = requireUInt64(value, "modifiers");
    if (value.contains("dx")) e.scrollingDeltaX = requireNumber(value, "dx");
    if (value.contains("dy")) e.scrollingDeltaY = requireNumber(value, "dy");
    if (value.contains("clickCount")) e.clickCount = requireInt32(value, "clickCount");
    if (value.contains("timestamp")) e.timestamp = Uptime(Seconds(requireNumber(value, "timestamp")));
    if (value.contains("deltaX")) e.deltaX = requireNumber(value, "deltaX");
    if (value.contains("deltaY")) e.deltaY = requireNumber(value, "deltaY");
    if (value.contains("lines")) e.scrollLines = requireInt32(value, "lines");
    if (value.contains("repeat")) e.isAutorepeat = requireBool(value, "repeat");
    if (value.contains("subtype")) {
        std::int32_t subtype = requireInt32(value, "subtype");
        // Checked before narrowing: 40000 would otherwise become -25536.
        if (subtype < -32768 || subtype > 32767) throw BadRequest("field \"subtype\" is a 16-bit number");
        e.subtype = static_cast<std::int16_t>(subtype);
    }
    if (value.contains("data1")) {
        if (!value["data1"].is_number_integer()) throw BadRequest("field \"data1\" is an integer");
        e.data1 = value["data1"].get<std::int64_t>();
    }
    return e;
}

void observeInput(World& world, std::function<void(const InputEvent&)> observer) {
    world.concern<InputWorld>()->observers.push_back(std::move(observer));
}

// There is one router, and a later call replaces it, while observers add up and run in the order
// they were added.
void routeInput(World& world, std::function<std::optional<InputRoute>(const InputEvent&, const std::string& to)> router) {
    world.concern<InputWorld>()->router = std::move(router);
}

void deliverInput(World& world, const InputEvent& event, const std::string& to) {
    std::optional<InputRoute> route;
    // Without the input concern there is no route and no observer, but the monitors still get the
    // event.
    if (const InputWorld* input = world.concern<InputWorld>()) {
        if (input->router) route = input->router(event, to);
        for (const auto& observer : input->observers) observer(event);
    }
    for (ConnectionID connection : world.connections()) {
        const bool routed = route && route->connection == connection;
        // Without `to`, only the routed connection is local. With `to`, each connection of that
        // process name is local, wherever the route points.
        const bool local = to.empty() ? routed : world.processName(connection) == to;
        Json message{{"event", "input.event"}, {"scope", local ? "local" : "global"}, {"input", toJson(event)}};
        // The route is attached even when the scope is global. The client uses it only for a local
        // event, so if `to` names one process and the route another, neither window gets the
        // event.
        if (routed) message["route"] = route->fields;
        world.send(connection, message);
    }
}

// Works through the events in order, each starting from the pointer position the one before it
// left.
void makeInput(World& world, std::vector<InputEvent>& events) {
    InputWorld* input = world.concern<InputWorld>();
    for (InputEvent& e : events) {
        // Replaces a timestamp given in the request, so the times in `last` come from the world's
        // own clock.
        e.timestamp = world.uptime();
        if (input) input->last[static_cast<std::uint32_t>(e.type)] = e.timestamp;
        if (isMouse(e.type)) {
            // Read before movePointer, since the movement is the difference from the old position.
            const Point before = cursorPicture(world).location;
            bool moves = e.type == EventType::mouseMoved || e.type == EventType::leftMouseDragged ||
                         e.type == EventType::rightMouseDragged || e.type == EventType::otherMouseDragged;
            // Locations count y upwards and movements count it downwards: from (10, 10) to (15,
            // 30) gives deltaX 5 and deltaY -20. A movement given in the request is kept.
            if (moves && e.deltaX == 0 && e.deltaY == 0)
                e.deltaX = e.location.x - before.x, e.deltaY = before.y - e.location.y;
            movePointer(world, e.location);
            notePointerButtons(world, e.type);
        } else {
            // Overrides any x and y the request gave for a key, flags or system event.
            e.location = cursorPicture(world).location;
        }
    }
}

void installInputConcern(World& world, const ScenarioField&) {
    world.addConcern(std::make_unique<InputWorld>());

    world.addHandler("input.seconds-since", [](HandlerContext& c, const Json& m) {
        std::uint32_t type = requireUInt32(m, "type");
        const InputWorld& input = *c.world.concern<InputWorld>();
        const Uptime now = c.world.uptime();
        auto it = input.last.find(type);
        // A type not yet seen counts from uptime zero: at uptime 12.5 it gives 12.5, while one
        // last seen at 12.0 gives 0.5. The result never goes below zero.
        return Json{{"seconds", it == input.last.end() ? secondsOf(now) : std::max(0.0, (now - it->second).count())}};
    });
    world.addHandler("admin.input", [](HandlerContext& c, const Json& m) {
        std::vector<InputEvent> events;
        // All events are converted before anything is changed or logged, so one bad event refuses
        // the whole request.
        for (const Json& e : requireArray(m, "events")) events.push_back(inputEventFromJson(e));
        if (events.empty()) throw BadRequest("field \"events\" holds at least one event");
        std::string to = m.contains("to") ? requireString(m, "to") : "";

        std::string line = "input";
        for (std::size_t i = 0; i < events.size(); ++i) line += (i ? "," : " ") + std::string(typeName(events[i].type));
        // Runs before the rest of the line is built, because key events get their location and
        // moves their movement here.
        makeInput(c.world, events);
        // Refers into `events`, so it must not be used after the vector is moved into
        // dispatchInput below.
        const InputEvent& first = events.front();
        if (first.type == EventType::systemDefined)
            line += " data1=" + std::to_string(first.data1);
        else if (!isMouse(first.type))
            line += " key=" + std::to_string(first.keyCode);
        else
            line += " at=" + words::numberText(first.location.x) + "," + words::numberText(first.location.y);
        // Adds the end point only if it differs from the start: a drag shows it, a click in one
        // place does not.
        if (events.size() > 1 && isMouse(events.back().type) && events.back().location != first.location)
            line += " to=" + words::numberText(events.back().location.x) + "," + words::numberText(events.back().location.y);
        if (!to.empty()) line += " for=" + to;
        // Logged before the events are dispatched, so the line tells what was posted, whatever
        // becomes of it afterwards.
        c.world.log(line);
        dispatchInput(c.world, std::move(events), to);
        return Json{{"error", 0}};
    });
}

namespace {

// Keeps this process's monitors and runs them when the core delivers an "input.event" message. The
// mutex guards the monitor table and the counter, and is not held while a handler runs.
class ClientEventMonitors final : public EventMonitors, public std::enable_shared_from_this<ClientEventMonitors> {
public:
    explicit ClientEventMonitors(std::shared_ptr<ClientCore> core) : core_(std::move(core)) {}

    void listen() {
        // Weak, because the core keeps this handler and this object keeps the core: a strong
        // pointer would make a cycle that is never freed.
        std::weak_ptr<ClientEventMonitors> weak = weak_from_this();
        core_->setEventHandler("input.event", [weak](const Json& message) {
            auto self = weak.lock();
            if (!self || !message.contains("input")) return;
            InputEvent event;
            try {
                event = inputEventFromJson(message["input"]);
            } catch (const BadRequest&) {
                // An event that can't be read is dropped here, so the exception does not reach the
                // core's event delivery.
                return;
            }
            // A message without a scope is treated as global.
            const bool local = message.value("scope", std::string()) == "local";
            const bool passed = self->deliver(event, local);
            // The window (or the key window) gets the event once the local monitors passed it.
            if (passed && local && message.contains("route") && message["route"].is_object()) {
                // The copied route fields become a message of their own, which runs through the
                // same core's handlers as if the world had sent it. This happens within the same
                // call, after the last local monitor.
                Json route = message["route"];
                route["event"] = "windows.input";
                self->core_->runEventHandlers(route);
            }
        });
    }

    MonitorRef addGlobalMonitor(EventMask mask, std::function<void(const InputEvent&)> handler) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // References start at 1 and are not reused on removal, so a stale one does not remove a
        // newer monitor.
        MonitorRef ref = next_++;
        monitors_[ref] = Monitor{mask, std::move(handler), nullptr};
        return ref;
    }
    MonitorRef addLocalMonitor(EventMask mask, std::function<std::optional<InputEvent>(const InputEvent&)> handler) override {
        std::lock_guard<std::mutex> lock(mutex_);
        MonitorRef ref = next_++;
        // Exactly one of the two handler slots is filled, and deliver tells local from global
        // monitors by it.
        monitors_[ref] = Monitor{mask, nullptr, std::move(handler)};
        return ref;
    }
    void removeMonitor(MonitorRef monitor) override {
        std::lock_guard<std::mutex> lock(mutex_);
        monitors_.erase(monitor);
    }
    Seconds secondsSinceLastEventType(EventType type) override {
        auto a = core_->call("input.seconds-since", Json{{"type", static_cast<std::uint32_t>(type)}});
        // A failed call gives zero, which reads the same as an event that happened just now.
        return Seconds(a.ok() ? a.result->value("seconds", 0.0) : 0.0);
    }

private:
    struct Monitor {
        EventMask mask = 0;
        std::function<void(const InputEvent&)> global;
        std::function<std::optional<InputEvent>(const InputEvent&)> local;
    };

    // Main thread. A monitor removed by an earlier handler is skipped. False
    // when a local monitor swallowed the event.
    bool deliver(InputEvent event, bool local) {
        // Takes the matching references first, in the order the monitors were added. A monitor
        // added by a handler during this delivery does not see the event.
        std::vector<MonitorRef> refs;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& [ref, m] : monitors_)
                if ((m.mask & eventMask(event.type)) && static_cast<bool>(local ? bool(m.local) : bool(m.global)))
                    refs.push_back(ref);
        }
        for (MonitorRef ref : refs) {
            Monitor monitor;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                auto it = monitors_.find(ref);
                if (it == monitors_.end()) continue;
                // A copy, so a handler may remove its own monitor while running without destroying
                // the function being executed. The lock is released before the call, so handlers
                // can add and remove monitors without a deadlock.
                monitor = it->second;
            }
            // Global monitors only watch: they can neither change the event nor stop it.
            if (!local) {
                monitor.global(event);
                continue;
            }
            auto passed = monitor.local(event);
            if (!passed) return false;
            // The next local monitor sees the event as this one returned it. The change goes no
            // further, since `event` is this method's own copy and the window's route fields stay
            // as the world sent them.
            event = *passed;
        }
        return true;
    }

    std::shared_ptr<ClientCore> core_;
    std::mutex mutex_;
    std::map<MonitorRef, Monitor> monitors_;
    MonitorRef next_ = 1;
};

}  // namespace

void installInputClientServices(System& system, const std::shared_ptr<ClientCore>& core) {
    auto monitors = std::make_shared<ClientEventMonitors>(core);
    // Has to follow make_shared: weak_from_this gives an empty pointer until a shared_ptr owns the
    // object, so this can't be done in the constructor.
    monitors->listen();
    system.provide<EventMonitors>(monitors);
}

}  // namespace platform::sim
