#pragma once
// Event monitors: a program watches the mouse and key events that reach
// other applications (global monitors) or itself (local monitors), and asks
// how long ago the last event of a type happened. Handlers run on the main
// thread; add and remove from any thread.
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/display/DisplayTypes.h"

namespace platform {

// Event types with the window server's numbers (a mask bit is 1 << type).
enum class EventType : std::uint32_t {
    leftMouseDown = 1,
    leftMouseUp = 2,
    rightMouseDown = 3,
    rightMouseUp = 4,
    mouseMoved = 5,
    leftMouseDragged = 6,
    rightMouseDragged = 7,
    keyDown = 10,
    keyUp = 11,
    scrollWheel = 22,
    otherMouseDown = 25,
    otherMouseUp = 26,
    otherMouseDragged = 27,
};

using EventMask = std::uint64_t;
constexpr EventMask eventMask(EventType type) { return EventMask(1) << static_cast<std::uint32_t>(type); }

struct InputEvent {
    EventType type = EventType::mouseMoved;
    Point location;                  // the pointer, screen convention (bottom-left origin, y up)
    std::uint16_t keyCode = 0;       // key events
    std::uint64_t modifierFlags = 0;
    double scrollingDeltaX = 0;      // scroll-wheel events, in pixels
    double scrollingDeltaY = 0;
    std::int64_t clickCount = 0;     // mouse-down and mouse-up events
    double timestamp = 0;            // system uptime in seconds
};

class EventMonitors {
public:
    using MonitorRef = std::uint64_t;
    virtual ~EventMonitors() = default;
    // Events of `mask` sent to other applications. The handler cannot change them.
    virtual MonitorRef addGlobalMonitor(EventMask mask, std::function<void(const InputEvent&)> handler) = 0;
    // Events of `mask` sent to this application, before it handles them; the
    // handler returns the event to pass on, or none to drop it (later local
    // monitors then do not see it).
    virtual MonitorRef addLocalMonitor(EventMask mask,
                                       std::function<std::optional<InputEvent>(const InputEvent&)> handler) = 0;
    // Idempotent; a removed monitor's handler is not called afterwards.
    virtual void removeMonitor(MonitorRef monitor) = 0;
    // Seconds since the last event of `type` from any source in the login
    // session (the system uptime when there has been none).
    virtual double secondsSinceLastEventType(EventType type) = 0;
};

}  // namespace platform
