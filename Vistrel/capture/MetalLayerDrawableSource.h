#pragma once
// The renderer's drawable source over the overlay's Metal layer: drawables
// are presented through the command buffer, presented handlers get the
// presented host time (0 for a discarded drawable). Any thread, as the layer.
#include <memory>

#include "Vistrel/capture/DrawableSource.h"

namespace platform::gpu {
class MetalLayer;
}

namespace vistrel {

class MetalLayerDrawableSource final : public DrawableSource {
public:
    explicit MetalLayerDrawableSource(std::shared_ptr<platform::gpu::MetalLayer> layer);
    platform::Size drawableSize() const override;
    void setDrawableSize(platform::Size size) override;
    std::optional<platform::gpu::ColourSpace> colourSpace() const override;
    std::shared_ptr<FrameDrawable> nextDrawable() override;
    const std::shared_ptr<platform::gpu::MetalLayer>& layer() const { return layer_; }

private:
    std::shared_ptr<platform::gpu::MetalLayer> layer_;
};

}  // namespace vistrel
