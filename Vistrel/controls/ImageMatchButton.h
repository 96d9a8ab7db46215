#pragma once
// The "Side by side colour match" button: two small screens above its
// two-line title, an underline while matching; a click while disabled
// reports itself so the panel can explain why. Main thread only.
#include <functional>

#include "Vistrel/ui/ThemedButton.h"

namespace vistrel {

class ImageMatchButton final : public ThemedButton {
public:
    using ThemedButton::ThemedButton;
    std::function<void(bool hovering)> onHover;
    std::function<void()> onDisabledClick;

    void mouseDown(const platform::ui::Event& event) override;
    void updateTrackingAreas() override;
    void mouseEntered(const platform::ui::Event& event) override;
    void mouseExited(const platform::ui::Event& event) override;
    void drawRect(QPainter& painter, const QRectF& dirty) override;
};

}  // namespace vistrel
