#pragma once
// Helpers for interface tests: one offscreen QApplication, a pointer the
// test moves, events sent to windows together with the pointer move, and
// PNG artifacts under build/<preset>/test-artifacts/<area>/.
#include <cstdint>
#include <string>

#include <QImage>
#include <QPointF>

#include "platform/cursor/CursorServices.h"
#include "platform/ui/Event.h"

namespace platform {
class System;
}

namespace platform::ui {
class Window;
}

namespace platform::ui::testing {

// Creates the process's QApplication (offscreen) on first use.
void ensureQtApplication();

// A pointer that stays where the test puts it.
class SettablePointer final : public CursorServices {
public:
    Point location;
    int asked = 0;  // pointerLocation() calls: each is a window-server round trip in the product
    Point pointerLocation() override {
        ++asked;
        return location;
    }
    std::optional<CursorImage> systemCursor(const std::string&) override { return std::nullopt; }
    std::optional<CursorImage> currentSystemCursor() override { return std::nullopt; }
    std::int32_t setConnectionProperty(const std::string&, bool) override { return 0; }
    bool setCurrentCursor(const CursorImage&) override { return true; }
    std::int32_t hideCursor(DisplayID) override { return 0; }
    std::int32_t showCursor(DisplayID) override { return 0; }
    bool isCursorVisible() override { return true; }
};

// Provides a SettablePointer on `system` and returns it.
SettablePointer& providePointer(System& system);

// Moves the pointer to a content point of `window` and sends the move (a
// drag when `dragging`).
void moveMouse(Window& window, QPointF point, bool dragging = false);
void mouseDown(Window& window, QPointF point, int clickCount = 1, std::uint32_t modifiers = 0);
void mouseUp(Window& window, QPointF point);
void click(Window& window, QPointF point, int clickCount = 1);
void keyDown(Window& window, const std::string& characters, Key key = Key::other, std::uint32_t modifiers = 0);


}  // namespace platform::ui::testing
