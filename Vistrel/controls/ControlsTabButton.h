#pragma once
// The controls panel's section headers: the tab buttons ("Manage displays",
// "Colours", "Retro filters") with their icons, and the section button with
// its chevron. Main thread only.
#include <QRectF>

#include "Vistrel/ui/ThemedButton.h"

namespace vistrel {

class ControlsTabButton final : public ThemedButton {
public:
    // A tab to assistive technology and the window's control list.
    explicit ControlsTabButton(const QRectF& frame = {}) : ThemedButton(frame) { accessibilityRole = "tab"; }
    void drawRect(QPainter& painter, const QRectF& dirty) override;
    // Where the 23 x 23 icon sits: centred with the title beside it.
    QRectF iconRect() const;
};

class ControlsSectionButton final : public platform::ui::Button {
public:
    using Button::Button;
    bool expanded = false;
    void drawRect(QPainter& painter, const QRectF& dirty) override;
};

}  // namespace vistrel
