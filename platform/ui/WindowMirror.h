#pragma once
// The plain Qt windows of the application (menus and their submenus, the
// kits' panels and dialogs, alerts and sheets, tool tips: every top-level
// widget that is not an interface Window's host) entered in the window
// server found on the current System, as interface windows: shown and
// hidden with the widget, at its geometry (Qt's global coordinates are the
// window server's), at a level from its kind (menus at the pop-up menu
// level, tool tips above them, stay-on-top windows floating, dialogs at
// least at their parent's), with its picture (sent again only when its
// pixels changed), its title and its controls. Input the window server
// routes to one goes into Qt as WindowInput.h describes; a click on a normal
// window makes it the key window. Main thread only.
class QWidget;

namespace platform::ui::windowmirror {

// Watches the application's top-level widgets from now on (idempotent;
// Application installs it when the Qt application starts).
void install();

// The window server's number of a mirrored widget's window (0: none).
unsigned windowNumberOf(const QWidget* topLevel);

}  // namespace platform::ui::windowmirror
