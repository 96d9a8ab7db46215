#pragma once
// The frame artwork drawn around the filtered picture, above it in the
// overlay. This build draws no artwork: the frame's layer stays hidden and
// only follows the overlay's size. Main thread only.
#include <memory>

#include "platform/display/DisplayTypes.h"

namespace platform {
class Layer;
}

namespace vistrel {

class RetroSurroundView {
public:
    // With an empty frame.
    RetroSurroundView();
    const std::shared_ptr<platform::Layer>& layer() const { return layer_; }
    platform::Rect frame() const { return frame_; }
    void setFrame(const platform::Rect& frame);

private:
    std::shared_ptr<platform::Layer> layer_;
    platform::Rect frame_;
};

}  // namespace vistrel
