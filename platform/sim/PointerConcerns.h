#pragma once
// The window server's global hot keys and its cursor (PointerWorld.cpp) and
// their client services.
//
// Hot keys: a combination registered by one connection is pressed with
// "admin.hotkey-press" {keyCode, modifiers} (a person at the keyboard) and
// delivered only to the registering connection as "hotkeys.pressed".
// Registrations end with their connection.
//
// Cursor: the pointer location, the system's cursor images by name, and the
// image the system cursor shows. The frontmost application sets it; another
// process only with its connection property "SetsCursorInBackground" on; the
// image stays after that process ends, as on a Mac.
// Hiding is counted per connection ("cursor.hide", "cursor.show") and ends
// with the connection; the cursor is visible while no connection hides it.
// "admin.cursor" reads it, "admin.cursor-set" {name} or {image} sets it as
// another application would, "admin.pointer-move" {x, y} moves the pointer.
// A process moves the pointer with "cursor.warp" {x, y} (event convention:
// top-left origin, y down; one action-log line "warp-pointer x=… y=… by=…";
// `vistrel-sim fault fail cursor.warp <code>` makes it fail). The mouse
// buttons held down follow the input concern's events ("cursor.buttons").
// A client reads the location and buttons from a shared page instead of
// asking each time: "cursor.page" sends it (event "cursor.page" with the
// memory file) and the server writes every change to it.
#include <memory>

#include "platform/cursor/CursorServices.h"
#include "platform/events/EventMonitors.h"
#include "platform/sim/Scenario.h"
#include "platform/sim/World.h"

namespace platform {
class System;
}

namespace platform::sim {

class ClientCore;

// Reads the optional scenario key "pointer": {"x", "y"} (screen convention).
void installPointerConcerns(World& world, const ScenarioField& scenario);
// Provides HotKeys and CursorServices over `core`.
void installPointerClientServices(System& system, const std::shared_ptr<ClientCore>& core);

// What a composite draws of the cursor: the current image at the pointer
// (screen convention: bottom-left origin, y up; the image's hot spot lands on
// it), unless some process hides the cursor. Expects the world's lock held.
struct CursorPicture {
    bool visible = true;
    Point location;
    CursorImage image;
};
CursorPicture cursorPicture(const World& world);
// Moves the pointer (screen convention), as the mouse does. World locked.
void movePointer(World& world, Point location);
// Keeps the buttons a mouse event presses or releases. World locked.
void notePointerButtons(World& world, EventType type);

// The simulated system's image of a named cursor (same bytes in every process).
CursorImage simulatedSystemCursor(const std::string& name);
Json cursorImageToJson(const CursorImage& image);
// Throws BadRequest for a malformed image.
CursorImage cursorImageFromJson(const Json& value);

}  // namespace platform::sim
