/*
 * Wraps a Metal layer so that the renderer can size it and draw into it without handling the
 * layer's own types. Each drawable obtained is wrapped in turn, and the wrapper shares ownership,
 * so the drawable lasts as long as the frame using it.
 */
#include "Vistrel/capture/MetalLayerDrawableSource.h"

#include "platform/gpu/Device.h"
#include "platform/gpu/MetalLayer.h"

namespace vistrel {

namespace gpu = platform::gpu;

namespace {

class MetalFrameDrawable final : public FrameDrawable {
public:
    explicit MetalFrameDrawable(std::shared_ptr<gpu::MetalDrawable> drawable) : drawable_(std::move(drawable)) {}
    std::shared_ptr<gpu::Texture> texture() const override { return drawable_->texture(); }
    void addPresentedHandler(std::function<void(platform::HostTime)> handler) override {
        // The handler is moved into the closure, which can run after this wrapper is gone, and it
        // receives just the time.
        drawable_->addPresentedHandler([handler = std::move(handler)](const gpu::MetalDrawable& d) {
            handler(d.presentedTime());
        });
    }
    // Presentation is queued on the command buffer, so it follows the commit.
    void present(gpu::CommandBuffer& commandBuffer) override { commandBuffer.presentDrawable(drawable_); }
    // A layer's buffer keeps its pixels until the drawable size changes, which retires it with its number.
    std::uint64_t contentsKey() const override { return drawable_->drawableID(); }

private:
    std::shared_ptr<gpu::MetalDrawable> drawable_;
};

}  // namespace

MetalLayerDrawableSource::MetalLayerDrawableSource(std::shared_ptr<gpu::MetalLayer> layer) : layer_(std::move(layer)) {}

platform::Size MetalLayerDrawableSource::drawableSize() const {
    const gpu::DrawableSize size = layer_->drawableSize();
    return {size.width, size.height};
}

void MetalLayerDrawableSource::setDrawableSize(platform::Size size) { layer_->setDrawableSize({size.width, size.height}); }

std::optional<gpu::ColourSpace> MetalLayerDrawableSource::colourSpace() const { return layer_->colourSpace(); }

std::shared_ptr<FrameDrawable> MetalLayerDrawableSource::nextDrawable() {
    auto drawable = layer_->nextDrawable();
    // An empty result is passed on as null, which renderFrame counts as an unavailable drawable.
    if (!drawable) return nullptr;
    return std::make_shared<MetalFrameDrawable>(std::move(drawable));
}

}  // namespace vistrel
