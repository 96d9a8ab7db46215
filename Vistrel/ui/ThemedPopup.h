#pragma once
// The pop-up button of every window: the platform's menu behind a face the
// cell draws from the palette, an optional replacement title shown dimmed,
// and enter / leave reports for previews. Main thread only.
#include <functional>
#include <optional>
#include <string>

#include "platform/ui/PopUpButton.h"

namespace vistrel {

// Line height and title rectangle of the face for a frame and text-size step.
double popupLineHeight(bool pullsDown, int step);
QRectF popupTitleRect(const QRectF& frame, bool pullsDown, int step);

class ThemedPopupCell : public platform::ui::PopUpButtonCell {
public:
    using PopUpButtonCell::PopUpButtonCell;
    void drawWithFrame(QPainter& painter, const QRectF& frame, platform::ui::View* controlView) override;
};

class ThemedPopup : public platform::ui::PopUpButton {
public:
    explicit ThemedPopup(const QRectF& frame = {}, bool pullsDown = false);
    std::optional<std::string> displayTitle;
    bool dimmedDisplay = false;
    std::function<void(bool)> onHover;

    void updateTrackingAreas() override;
    void mouseEntered(const platform::ui::Event& event) override;
    void mouseExited(const platform::ui::Event& event) override;
};

}  // namespace vistrel
