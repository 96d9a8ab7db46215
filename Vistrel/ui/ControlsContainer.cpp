#include "Vistrel/ui/ControlsContainer.h"

#include "platform/core/MainThread.h"

namespace vistrel {

// Subviews are child widgets, so they are clipped to the container's bounds.
ControlsContainer::ControlsContainer(View* superview) : View(superview) {}

void ControlsContainer::drawRect(QPainter& painter, const QRectF&) {
    platform::assertMainThread();
    if (drawContent) drawContent(painter);
}

}  // namespace vistrel
