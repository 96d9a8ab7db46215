/*
 * Stacks picture layers inside one clipping layer and thins the stack again once the newest
 * picture has taken over. show() copies the list of pictures already there, lays the new one on
 * top and hands the copy to remove(), either at once or from a run loop callback. The generation
 * ties that callback to the show() that scheduled it.
 */
#include "Vistrel/wallpaper/WallpaperPreviewSurface.h"

#include <algorithm>

#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/windows/Layer.h"

namespace vistrel {

std::shared_ptr<WallpaperPreviewSurface> WallpaperPreviewSurface::make(platform::System& system, platform::Size size) {
    platform::assertMainThread(system.mainRunLoop());
    return std::shared_ptr<WallpaperPreviewSurface>(new WallpaperPreviewSurface(system, size));
}

WallpaperPreviewSurface::WallpaperPreviewSurface(platform::System& system, platform::Size size)
    : system_(system), layer_(platform::Layer::make()) {
    layer_->setAnchorPoint({0, 0});
    layer_->setBounds(size);
    layer_->setMasksToBounds(true);
}

platform::Size WallpaperPreviewSurface::size() const {
    platform::assertMainThread(system_.mainRunLoop());
    return layer_->model().bounds;
}

void WallpaperPreviewSurface::show(std::shared_ptr<platform::Layer> picture) {
    platform::assertMainThread(system_.mainRunLoop());
    if (!picture) return;
    const int g = ++generation;
    // If A is showing, B starts to fade in and C follows before B is done, B's callback finds a
    // newer generation and does nothing. C's copy holds both A and B, so they go together when C's
    // fade ends.
    const std::vector<std::shared_ptr<platform::Layer>> before = pictures_;
    picture->removeFromSuperlayer();
    picture->setAnchorPoint({0, 0});
    picture->setPosition({0, 0});
    picture->setBounds(size());
    picture->setOpacity(1);
    layer_->addSublayer(picture);
    pictures_.push_back(picture);
    if (before.empty()) return;
    if (reduceMotion()) {
        remove(before);
        return;
    }
    platform::LayerAnimation fade;
    fade.property = platform::AnimatedProperty::opacity;
    fade.from = {0};
    fade.to = {1};
    fade.duration = transitionDuration;
    fade.curve = platform::AnimationCurve::easeInEaseOut;
    picture->addAnimation("opacity", std::move(fade));
    // The fade's end, on the run loop's clock (the layer animation only draws it).
    std::weak_ptr<WallpaperPreviewSurface> weak = weak_from_this();
    // The weak pointer lets the surface be destroyed during a fade, and the callback then does
    // nothing. A negative duration is scheduled as zero.
    system_.mainRunLoop().scheduleOnce(std::max(transitionDuration, platform::Seconds::zero()), [weak, g, before] {
        auto self = weak.lock();
        if (self && self->generation == g) self->remove(before);
    });
}

void WallpaperPreviewSurface::remove(const std::vector<std::shared_ptr<platform::Layer>>& old) {
    for (const auto& picture : old) {
        auto it = std::find(pictures_.begin(), pictures_.end(), picture);
        if (it == pictures_.end()) continue;
        pictures_.erase(it);
        picture->removeFromSuperlayer();
    }
}

}  // namespace vistrel
