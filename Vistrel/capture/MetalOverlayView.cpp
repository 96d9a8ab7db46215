/*
 * Builds the layer tree for one display's overlay and keeps its geometry in step with the view's
 * frame. The constructor sets up the Metal layer, wraps it as the drawable source and hangs its
 * host layer below the retro frame. Later changes enter through setFrame, which stores the frame
 * and runs the layout pass; both layers are then placed from bounds(), so frame_ has to be current
 * first.
 */
#include "Vistrel/capture/MetalOverlayView.h"

#include <algorithm>
#include <cmath>

#include "Vistrel/capture/MetalLayerDrawableSource.h"
#include "platform/core/MainThread.h"
#include "platform/gpu/Device.h"
#include "platform/gpu/MetalLayer.h"
#include "platform/windows/Layer.h"

namespace vistrel {

namespace gpu = platform::gpu;

MetalOverlayView::MetalOverlayView(std::shared_ptr<gpu::Device> device, const DisplayInfo& display, bool showsOverlay,
                                   RetroSurroundView::Environment frameEnvironment)
    : retroFrame_(std::move(frameEnvironment)) {
    platform::assertMainThread();
    metalLayer_ = gpu::MetalLayer::make();
    metalLayer_->setDevice(std::move(device));
    metalLayer_->setPixelFormat(gpu::PixelFormat::bgra8Unorm);
    metalLayer_->setFramebufferOnly(false);
    metalLayer_->setMaximumDrawableCount(3);
    metalLayer_->setAllowsNextDrawableTimeout(true);
    metalLayer_->setOpaque(false);
    const double width = display.pixelSize.width, height = display.pixelSize.height;
    // The width test also keeps a zero width out of the division. Without an overlay, 2560 by 1440
    // gives s = 0.25 and drawables of 640 by 360, while a 600-wide display stays at full size.
    const double s = showsOverlay || width < 1 ? 1 : std::min(640 / width, 1.0);
    metalLayer_->setDrawableSize({std::floor(s * width), std::floor(s * height)});
    metalLayer_->setContentsScale(std::max(display.backingScaleFactor, 1.0));
    metalLayer_->setColourSpace(gpu::ColourSpace::deviceRGB());
    drawableSource_ = std::make_shared<MetalLayerDrawableSource>(metalLayer_);

    frame_ = platform::Rect(0, 0, display.frame.width(), display.frame.height());
    layer_ = platform::Layer::make();
    layer_->setAnchorPoint({0, 0});
    layer_->setBounds(frame_.size);
    layer_->setMasksToBounds(true);
    metalHost_ = platform::Layer::make();
    metalHost_->setMetalLayer(metalLayer_);
    metalHost_->setBounds(frame_.size);
    metalHost_->setPosition({frame_.width() / 2, frame_.height() / 2});
    layer_->addSublayer(metalHost_);

    retroFrame_.setFrame(bounds());
    retroFrame_.layer()->setZPosition(1);
    layer_->addSublayer(retroFrame_.layer());
}

MetalOverlayView::~MetalOverlayView() = default;

std::shared_ptr<DrawableSource> MetalOverlayView::drawableSource() const { return drawableSource_; }

void MetalOverlayView::setFrame(const platform::Rect& frame) {
    platform::assertMainThread();
    frame_ = frame;
    layer_->setBounds(frame.size);
    layout();
}

void MetalOverlayView::layout() {
    platform::assertMainThread();
    retroFrame_.setFrame(bounds());
    positionMetalLayer();
}

// Anchor and position move together, so the unscaled layer covers the view whatever the anchor:
// {0.25, 0.5} in a 1000 by 800 view puts the position at (250, 400).
void MetalOverlayView::positionMetalLayer() {
    const platform::Rect b = bounds();
    metalHost_->setAnchorPoint(previewAnchor);
    metalHost_->setBounds(b.size);
    metalHost_->setPosition({b.minX() + b.width() * previewAnchor.x, b.minY() + b.height() * previewAnchor.y});
}

}  // namespace vistrel
