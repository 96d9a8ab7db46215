#pragma once
// The window server's pointer: where it is, which image the system cursor
// shows, the system's own cursor images, and setting the cursor from a
// process that is not frontmost. Any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/display/DisplayTypes.h"

namespace platform {

// A cursor image: RGBA, 8 bits per channel, premultiplied alpha, rows top to
// bottom, one pixel per point; the hot spot in points from the top left.
struct CursorImage {
    int width = 0;
    int height = 0;
    Point hotSpot;
    std::vector<std::uint8_t> pixels;  // 4 * width * height bytes
    bool operator==(const CursorImage&) const = default;
};

class CursorServices {
public:
    virtual ~CursorServices() = default;
    // The pointer in the screens' convention (bottom-left origin, y up).
    virtual Point pointerLocation() = 0;
    // The system's image of a named cursor ("arrow", "IBeam", ...); none for
    // names the system does not have.
    virtual std::optional<CursorImage> systemCursor(const std::string& name) = 0;
    // The image the system cursor shows now; none when it cannot be read.
    virtual std::optional<CursorImage> currentSystemCursor() = 0;
    // Sets a boolean property of this process's window-server connection
    // ("SetsCursorInBackground"); 0 on success, else the window server's error.
    virtual std::int32_t setConnectionProperty(const std::string& name, bool value) = 0;
    // Makes `image` the system cursor. A process that is not frontmost needs
    // "SetsCursorInBackground" on; otherwise the call is ignored (false).
    virtual bool setCurrentCursor(const CursorImage& image) = 0;

    // Hiding is counted per process: each hide needs a show, and the cursor
    // shows only while no process hides it. A process's hides end with it.
    // The display names where the cursor is hidden; it is hidden on every
    // display. 0 on success, else the window server's error.
    virtual std::int32_t hideCursor(DisplayID display) = 0;
    // Undoes one hide of this process (nothing when it hides none).
    virtual std::int32_t showCursor(DisplayID display) = 0;
    // Whether the system cursor is visible now.
    virtual bool isCursorVisible() = 0;

    // Moves the pointer to a global point in the event convention (top-left
    // origin of the main display, y down) without making an event. 0 on
    // success, else the window server's error.
    virtual std::int32_t warpPointer(Point location) {
        (void)location;
        return -1;
    }
    // The mouse buttons held down now: bit 0 left, bit 1 right, bit 2 other.
    virtual std::uint32_t pressedMouseButtons() { return 0; }
};

}  // namespace platform
