#pragma once
// A clipping container whose drawing is a closure: the controls panel's
// sections and the retro panel hold their views in one. Main thread only.
#include <functional>

#include "platform/ui/View.h"

namespace vistrel {

class ControlsContainer : public platform::ui::View {
public:
    explicit ControlsContainer(View* superview = nullptr);
    // Draws the container's own content under its subviews; none draws nothing.
    std::function<void(QPainter&)> drawContent;
    void drawRect(QPainter& painter, const QRectF& dirty) override;
};

}  // namespace vistrel
