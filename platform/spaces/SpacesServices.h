#pragma once
// The window server's Spaces: which Spaces each display has, which one it
// shows, and whether displays have Spaces of their own. Any thread.
#include <optional>

#include "platform/core/PropertyList.h"

namespace platform {

// Posted on the System's NotificationCenter (main thread) after any display
// switched to another Space (the workspace's active-Space notification).
inline constexpr const char* kActiveSpaceDidChangeNotification = "NSWorkspaceActiveSpaceDidChangeNotification";

// Values of a Space's "type".
inline constexpr int kDesktopSpaceType = 0;
inline constexpr int kFullscreenSpaceType = 4;

class SpacesServices {
public:
    virtual ~SpacesServices() = default;
    // Whether every display has its own Spaces (the user's "Displays have
    // separate Spaces" setting). Off: one set of Spaces spans all displays.
    virtual bool screensHaveSeparateSpaces() = 0;
    // The managed display Spaces of the window server's private framework, as
    // it copies them for the process's main connection: an array with one
    // dictionary per display, {"Display Identifier": display UUID text, or
    // "Main" when displays share their Spaces; "Spaces": [{"ManagedSpaceID",
    // "id64", "uuid", "type"}]; "Current Space": one of them}. None when the
    // framework or one of its two functions is missing.
    virtual std::optional<plist::Value> copyManagedDisplaySpaces() = 0;
};

}  // namespace platform
