#pragma once
// Drag and drop: what a drag carries (strings by type and file paths) and
// what a drop target is told. A view starts a session from its mouseDragged
// (Window::beginDraggingSession); while the button is held the window offers
// the drag to the deepest view under the pointer that registered one of the
// carried types, and the release drops it there. Drags from other
// applications arrive through the window's Qt host. Main thread only.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QPointF>

namespace platform::ui {

class View;

// The type of file paths on a pasteboard.
inline constexpr const char* kPasteboardTypeFileURL = "public.file-url";

enum class DragOperation { none, copy, move };

struct Pasteboard {
    std::map<std::string, std::string> strings;  // by type
    std::vector<std::string> fileURLs;           // absolute file paths

    std::optional<std::string> string(const std::string& type) const {
        auto it = strings.find(type);
        return it == strings.end() ? std::nullopt : std::optional<std::string>(it->second);
    }
    bool hasType(const std::string& type) const {
        return type == kPasteboardTypeFileURL ? !fileURLs.empty() : strings.count(type) > 0;
    }
};

struct DraggingInfo {
    const Pasteboard& pasteboard;
    View* source = nullptr;  // the view that began the session; none for a drag from outside
    QPointF locationInWindow;
};

}  // namespace platform::ui
