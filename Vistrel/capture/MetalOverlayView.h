#pragma once
// The content of a display's overlay window: a plain layer that masks to its
// bounds, holding the Metal layer the renderer draws into and, above it, the
// retro frame artwork. The resolution preview scales the Metal layer about
// `previewAnchor` while the view keeps the display's size. Main thread only;
// the renderer takes drawables from the Metal layer on its render queue.
#include <memory>

#include "Vistrel/foundation/DisplayRecords.h"
#include "Vistrel/retro/RetroSurroundView.h"
#include "platform/display/DisplayTypes.h"

namespace platform {
class Layer;
}
namespace platform::gpu {
class Device;
class MetalLayer;
}  // namespace platform::gpu

namespace vistrel {

class DrawableSource;
class MetalLayerDrawableSource;

class MetalOverlayView {
public:
    // A capture that shows no overlay draws at most 640 pixels wide.
    // `frameEnvironment`: what the retro frame reads of the system (none: no hover fading).
    MetalOverlayView(std::shared_ptr<platform::gpu::Device> device, const DisplayInfo& display, bool showsOverlay,
                     RetroSurroundView::Environment frameEnvironment = {});
    ~MetalOverlayView();
    MetalOverlayView(const MetalOverlayView&) = delete;
    MetalOverlayView& operator=(const MetalOverlayView&) = delete;

    // The drawables, and the layer that shows them (the preview sets its scale).
    const std::shared_ptr<platform::gpu::MetalLayer>& metalLayer() const { return metalLayer_; }
    const std::shared_ptr<platform::Layer>& metalLayerHost() const { return metalHost_; }
    // What the renderer draws through; the view owns it (the renderer holds it weakly).
    std::shared_ptr<DrawableSource> drawableSource() const;
    RetroSurroundView& retroFrame() { return retroFrame_; }
    // The view's own layer, the window's content.
    const std::shared_ptr<platform::Layer>& layer() const { return layer_; }

    double previewScale = 1;
    platform::Point previewAnchor{0.5, 0.5};  // unit coordinates of the Metal layer

    platform::Rect frame() const { return frame_; }
    platform::Rect bounds() const { return platform::Rect(0, 0, frame_.width(), frame_.height()); }
    // Resizes the view and lays it out.
    void setFrame(const platform::Rect& frame);
    // The layout pass: the retro frame follows the bounds, then the Metal layer
    // is placed. Layers here animate only when asked, so nothing moves animated.
    void layout();
    // Places the Metal layer for the bounds and `previewAnchor`: anchored
    // there, as large as the view, its anchor at the same point of the view.
    void positionMetalLayer();

private:
    RetroSurroundView retroFrame_;
    std::shared_ptr<platform::gpu::MetalLayer> metalLayer_;
    std::shared_ptr<MetalLayerDrawableSource> drawableSource_;
    std::shared_ptr<platform::Layer> layer_;
    std::shared_ptr<platform::Layer> metalHost_;
    platform::Rect frame_;
};

}  // namespace vistrel
