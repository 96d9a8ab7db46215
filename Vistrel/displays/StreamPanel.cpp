/*
 * Connects a PortraitSurface to the panel in both directions: touches on the panel become Gesture
 * values for the surface, and the surface's Metal layer becomes the panel's content. Both are set
 * up in setSurface(), which also takes them down again when given null.
 */
#include "Vistrel/displays/StreamPanel.h"

#include "Vistrel/displays/PortraitSurface.h"
#include "platform/core/MainThread.h"
#include "platform/windows/Layer.h"

namespace vistrel {

StreamPanel::StreamPanel(platform::Rect contentRect)
    : platform::ui::Window(contentRect, platform::ui::style::nonactivatingPanel) {}

void StreamPanel::setSurface(std::shared_ptr<PortraitSurface> surface) {
    platform::assertMainThread();
    surface_ = std::move(surface);
    if (!surface_) {
        setTouchHandler(nullptr);
        setContentLayer(nullptr);
        return;
    }
    // The surface's recognisers: a click, a one-finger and a two-finger pan.
    std::weak_ptr<PortraitSurface> weak = surface_;
    // The handler holds the surface weakly, so only surface_ makes the panel an owner; a touch
    // that comes after the surface is gone is dropped.
    setTouchHandler([weak](const platform::TouchGesture& touch) {
        auto target = weak.lock();
        if (!target) return;
        Gesture gesture;
        switch (touch.phase) {
            case platform::TouchPhase::began: gesture.state = GestureState::began; break;
            case platform::TouchPhase::changed: gesture.state = GestureState::changed; break;
            case platform::TouchPhase::ended: gesture.state = GestureState::ended; break;
            case platform::TouchPhase::cancelled: gesture.state = GestureState::cancelled; break;
        }
        gesture.location = touch.location;
        gesture.translation = touch.translation;
        switch (touch.kind) {
            case platform::TouchGestureKind::tap: target->tapped(gesture); break;
            case platform::TouchGestureKind::pan: target->dragged(gesture); break;
            case platform::TouchGestureKind::twoFingerPan: target->scrolled(gesture); break;
        }
    });
    // The picture covers the panel from its top-left corner.
    auto layer = platform::Layer::make();
    // With the anchor at the layer's corner, position {0, 0} places that corner and not the
    // centre. The size is read once, so a surface whose bounds change has to be set again.
    layer->setAnchorPoint({0, 0});
    layer->setPosition({0, 0});
    layer->setBounds(surface_->bounds().size);
    layer->setMetalLayer(surface_->metalLayer());
    setContentLayer(layer);
}

}  // namespace vistrel
