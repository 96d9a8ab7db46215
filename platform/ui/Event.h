#pragma once
// One input event as views and event monitors see it. Locations in a window
// are in the window's content coordinates (top-left origin, y down, points);
// screen locations use the screens' convention (bottom-left origin, y up).
#include <cstdint>
#include <string>

#include <QPointF>

#include "platform/core/Duration.h"
#include "platform/display/DisplayTypes.h"
#include "platform/events/KeyCodes.h"

namespace platform::ui {

class Window;

enum class EventType {
    leftMouseDown,
    leftMouseUp,
    rightMouseDown,
    rightMouseUp,
    otherMouseDown,
    otherMouseUp,
    mouseMoved,
    leftMouseDragged,
    rightMouseDragged,
    otherMouseDragged,
    keyDown,
    keyUp,
    scrollWheel,
    magnify,
    rotate,
    swipe,
};

// Bit of an event type in an event mask.
inline constexpr std::uint64_t eventMaskBit(EventType type) { return std::uint64_t{1} << static_cast<int>(type); }

// The key table's modifier flags, in the width an event carries them.
namespace modifier {
inline constexpr std::uint32_t shift = static_cast<std::uint32_t>(keys::kShift);
inline constexpr std::uint32_t control = static_cast<std::uint32_t>(keys::kControl);
inline constexpr std::uint32_t option = static_cast<std::uint32_t>(keys::kOption);
inline constexpr std::uint32_t command = static_cast<std::uint32_t>(keys::kCommand);
}  // namespace modifier

// Keys that views test by name; other keys carry only their characters.
enum class Key {
    other,
    leftArrow,
    rightArrow,
    upArrow,
    downArrow,
    deleteBackward,
    deleteForward,
    escape,
    returnKey,
    tab,
    home,
    end,
    pageUp,
    pageDown,
};

// Where a scroll event lies in a trackpad gesture (none: a wheel notch).
enum class ScrollPhase { none, began, changed, ended };

struct Event {
    EventType type = EventType::mouseMoved;
    Window* window = nullptr;  // the window the event was sent to, if any
    QPointF locationInWindow;
    Point screenLocation;
    int clickCount = 0;
    std::uint32_t modifierFlags = 0;
    std::string characters;  // key events: the text typed (UTF-8)
    Key key = Key::other;
    // Scroll-wheel events: the distance in points to move the content (y > 0: towards its top).
    QPointF scrollingDelta;
    ScrollPhase phase = ScrollPhase::none;
    // Swipe events: the direction (x -1 or 1: leftward or rightward swipe, as the Mac reports deltaX).
    QPointF swipeDelta;
    // The host clock when the event happened (set when the window receives it).
    HostTime timestamp{};
    bool isMouseDown() const {
        return type == EventType::leftMouseDown || type == EventType::rightMouseDown || type == EventType::otherMouseDown;
    }
};

}  // namespace platform::ui
