#pragma once
// The controls a window shows, as the window server's control list holds
// them (WindowControl): derived from the window's own view tree (buttons,
// pop-up buttons, sliders, text fields, labelled views) or, for the plain Qt
// windows the application opens, from the widget tree (buttons, fields,
// labels, tabs, menu items). Hidden controls and those clipped out of sight
// are left out; frames are the visible part. A tab's value is whether it is
// the selected one (its accessibility value "Selected"). Main thread only.
#include <vector>

#include <QPointF>

#include "platform/windows/WindowServer.h"

class QWidget;

namespace platform::ui {

class View;

// The controls of `root` and its subviews, frames in the coordinates of the
// window holding `root` (or of `root`'s superview chain), moved by `offset`.
std::vector<WindowControl> controlsOfViews(View* root, QPointF offset = {});
// The controls of a top-level widget, frames in its coordinates.
std::vector<WindowControl> controlsOfWidgets(QWidget* topLevel);

}  // namespace platform::ui
