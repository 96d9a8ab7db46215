#pragma once
// Input the window server routes to the application's windows, delivered
// into Qt as a host's input would be: mouse, wheel, enter and leave events
// sent to the top-level widget's QWindow (so Qt picks the child under the
// pointer, keeps the pressed widget for the drag and the release, runs its
// popups' rules and moves the keyboard focus), key events to the key window
// of the application. Interface windows (Window) and the plain Qt windows
// the application opens (menus, panels, dialogs, tool tips; WindowMirror)
// share it. Main thread only.
#include <cstdint>
#include <string>

#include <QPointer>
#include <QWidget>

#include "platform/windows/WindowServer.h"

namespace platform::ui {

class Window;

namespace windowinput {

// Delivers mouse input (mouseDown ... exited) to a top-level widget.
void deliverMouse(QWidget* topLevel, const WindowInput& input);
// The application's input: keys to the key window (an open menu first), a
// mouse-down on none of the application's windows closes its menus.
void deliverApplicationInput(const WindowInput& input);
// Installs deliverApplicationInput on the window server (again after the
// server changed; cheap).
void listenForApplicationInput(WindowServer& server);

// The key window among the plain Qt windows: set when one is clicked or
// shown as a normal window, cleared when an interface Window becomes key.
void setKeyWidget(QWidget* topLevel);
QWidget* keyWidget();

// While a mouse-down from the window server is being delivered: its click
// count (0 otherwise), for the hosts that report it.
int deliveringClickCount();

// The window server's modifier flags as Qt's (Command is Qt's Control).
Qt::KeyboardModifiers qtModifiers(std::uint64_t flags);

// A key of the US keyboard by its virtual key code: Qt's key, and the text
// it types with and without Shift (empty for keys that type nothing).
struct KeyMeaning {
    int qtKey = 0;
    std::string text;
    std::string shiftedText;
};
KeyMeaning keyMeaning(std::uint16_t keyCode);

}  // namespace windowinput
}  // namespace platform::ui
