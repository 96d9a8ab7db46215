#pragma once
// Posting synthetic mouse and scroll events into the window server's event
// stream at the HID event tap, as input from a person would arrive. The
// window server accepts them only from a process trusted for Accessibility.
// Any thread.
#include <cstdint>

#include "platform/display/DisplayTypes.h"
#include "platform/events/EventMonitors.h"

namespace platform {

struct PostedEvent {
    // leftMouseDown, leftMouseUp, leftMouseDragged or scrollWheel.
    EventType type = EventType::leftMouseDown;
    Point location;  // global points, top-left origin, y down
    // Scroll-wheel events, in pixels: wheel 1 vertical, wheel 2 horizontal.
    std::int32_t wheel1 = 0;
    std::int32_t wheel2 = 0;
    // The event's source user-data field, so the poster can recognise its own events.
    std::int64_t userData = 0;
};

class EventPosting {
public:
    virtual ~EventPosting() = default;
    // False when the event could not be made or posted (no Accessibility
    // trust, a type that cannot be posted, the window server gone).
    virtual bool post(const PostedEvent& event) = 0;
};

}  // namespace platform
