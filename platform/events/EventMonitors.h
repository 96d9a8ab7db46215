#pragma once
// Event monitors: a program watches the mouse and key events that reach
// other applications (global monitors) or itself (local monitors), and asks
// how long ago the last event of a type happened. Handlers run on the main
// thread; add and remove from any thread.
#include <cstdint>
#include <functional>
#include <optional>

#include "platform/core/Duration.h"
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
    flagsChanged = 12,   // a modifier key went down or up
    systemDefined = 14,  // subtype 8: a media key (data1 = key type << 16 | key state << 8 | repeat)
    scrollWheel = 22,
    otherMouseDown = 25,
    otherMouseUp = 26,
    otherMouseDragged = 27,
    // What an event tap's callback receives when the window server disabled the tap.
    tapDisabledByTimeout = 0xFFFFFFFE,
    tapDisabledByUserInput = 0xFFFFFFFF,
};

using EventMask = std::uint64_t;
// The mask bit of a type; 0 for the tap notices, which no mask selects.
constexpr EventMask eventMask(EventType type) {
    return static_cast<std::uint32_t>(type) < 64 ? EventMask(1) << static_cast<std::uint32_t>(type) : 0;
}

struct InputEvent {
    EventType type = EventType::mouseMoved;
    Point location;                  // the pointer, screen convention (bottom-left origin, y up)
    std::uint16_t keyCode = 0;       // key events
    std::uint64_t modifierFlags = 0;
    double scrollingDeltaX = 0;      // scroll-wheel events, in pixels
    double scrollingDeltaY = 0;
    std::int64_t clickCount = 0;     // mouse-down and mouse-up events
    Uptime timestamp{};
    // Mouse-moved and dragged events: the movement in points (y grows downwards).
    double deltaX = 0;
    double deltaY = 0;
    std::int32_t scrollLines = 0;    // scroll-wheel events: whole lines on the first (vertical) axis
    bool isAutorepeat = false;       // key downs made by holding the key
    std::int16_t subtype = 0;        // system-defined events
    std::int64_t data1 = 0;          // system-defined events

    // The timestamp as the event field gives it: nanoseconds of uptime.
    std::uint64_t timestampNanoseconds() const {
        return timestamp > Uptime{} ? static_cast<std::uint64_t>(secondsOf(timestamp) * 1e9 + 0.5) : 0;
    }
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
    // The time since the last event of `type` from any source in the login
    // session (the system uptime when there has been none).
    virtual Seconds secondsSinceLastEventType(EventType type) = 0;
};

}  // namespace platform
