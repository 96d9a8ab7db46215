#pragma once
// The content of a hover preview window over a display: a layer that holds
// the preview pictures, each new one faded in over the one before. The
// wallpaper and the retro hover previews both show their pictures through
// it. Made only in code (make()); main thread only.
#include <functional>
#include <memory>
#include <vector>

#include "platform/core/Duration.h"
#include "platform/display/DisplayTypes.h"

namespace platform {
class Layer;
class System;
}

namespace vistrel {

class WallpaperPreviewSurface : public std::enable_shared_from_this<WallpaperPreviewSurface> {
public:
    // An empty surface of `size` points: transitionDuration 1.5 s, generation 0.
    static std::shared_ptr<WallpaperPreviewSurface> make(platform::System& system, platform::Size size);

    // Length of the cross-fade (the retro preview sets 0.35 s before each show).
    platform::Seconds transitionDuration{1.5};
    // Raised by every show; a fade's end acts only while its generation is current.
    int generation = 0;
    // The accessibility setting that asks for no motion (read at each show).
    std::function<bool()> reduceMotion = [] { return false; };

    // The window's content layer; it masks to its bounds.
    const std::shared_ptr<platform::Layer>& layer() const { return layer_; }
    platform::Size size() const;
    // The pictures on the surface, the newest last.
    const std::vector<std::shared_ptr<platform::Layer>>& pictures() const { return pictures_; }

    // Makes `picture` the surface's picture: it takes the surface's bounds
    // and is laid above the others. The first picture shows at once, as does
    // every picture with reduced motion (the older ones go at once); else it
    // fades in over transitionDuration and the pictures that were there go
    // when that fade ends, unless a newer show began meanwhile.
    void show(std::shared_ptr<platform::Layer> picture);

private:
    WallpaperPreviewSurface(platform::System& system, platform::Size size);
    void remove(const std::vector<std::shared_ptr<platform::Layer>>& old);

    platform::System& system_;
    std::shared_ptr<platform::Layer> layer_;
    std::vector<std::shared_ptr<platform::Layer>> pictures_;
};

}  // namespace vistrel
