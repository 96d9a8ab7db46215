/*
 * Lets a test drive a Window without a real display or mouse. Each mouse helper first places the
 * shared SettablePointer, then sends the event, so code that asks for the pointer and code that
 * reads the event see the same spot. Call ensureQtApplication before creating widgets, and
 * providePointer on the current System if the pointer is to follow.
 */
#include "platform/ui/UiTesting.h"

#include <cstdlib>
#include <filesystem>

#include <QApplication>

#include "platform/core/System.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"

namespace platform::ui::testing {

void ensureQtApplication() {
    if (QCoreApplication::instance()) return;
    // QApplication keeps references to argc and argv, so they must live as long as it does.
    static int argc = 1;
    static char name[] = "vistrel-ui-tests";
    static char* argv[] = {name, nullptr};
    // Qt reads the platform when the application is constructed, so this comes first; a value
    // already set in the environment wins.
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static QApplication* app = new QApplication(argc, argv);
    (void)app;
}

SettablePointer& providePointer(System& system) {
    auto pointer = std::make_shared<SettablePointer>();
    SettablePointer& ref = *pointer;
    system.provide<CursorServices>(pointer);
    // The caller gets no ownership: the reference holds just as long as the system keeps the
    // pointer.
    return ref;
}

namespace {
void setPointer(Window& window, QPointF point) {
    // With no current System, or another kind of cursor service, the pointer stays put and the
    // event is still sent.
    if (!System::hasCurrent()) return;
    if (auto* cursor = dynamic_cast<SettablePointer*>(System::current().find<CursorServices>()))
        cursor->location = window.convertToScreen(point);
}

Event mouseEvent(Window& window, EventType type, QPointF point, int clicks, std::uint32_t modifiers) {
    Event e;
    e.type = type;
    e.window = &window;
    e.locationInWindow = point;
    e.screenLocation = window.convertToScreen(point);
    e.clickCount = clicks;
    e.modifierFlags = modifiers;
    return e;
}
}  // namespace

void moveMouse(Window& window, QPointF point, bool dragging) {
    setPointer(window, point);
    window.sendEvent(mouseEvent(window, dragging ? EventType::leftMouseDragged : EventType::mouseMoved, point, 0, 0));
}

void mouseDown(Window& window, QPointF point, int clickCount, std::uint32_t modifiers) {
    setPointer(window, point);
    window.sendEvent(mouseEvent(window, EventType::leftMouseDown, point, clickCount, modifiers));
}

void mouseUp(Window& window, QPointF point) {
    setPointer(window, point);
    window.sendEvent(mouseEvent(window, EventType::leftMouseUp, point, 1, 0));
}

void click(Window& window, QPointF point, int clickCount) {
    // A count of 2 sends one press marked as the second click, not two presses.
    mouseDown(window, point, clickCount);
    mouseUp(window, point);
}

void keyDown(Window& window, const std::string& characters, Key key, std::uint32_t modifiers) {
    Event e;
    e.type = EventType::keyDown;
    e.window = &window;
    e.characters = characters;
    e.key = key;
    e.modifierFlags = modifiers;
    window.sendEvent(e);
}

}  // namespace platform::ui::testing
