#pragma once
// A window's content: a small tree of layers. Each layer has a size, an
// anchor point placed at its position in its superlayer, a scale about the
// anchor, an opacity, a background colour, and contents (a picture or a
// Metal layer) stretched over its bounds; sublayers draw above it in order of
// their z position, then of insertion. Coordinates are points, y down.
//
// Keyed animations run in this process: a layer's presentation is its model
// values with the running animations applied at the window server's time,
// and that is what the window shows. Main thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Duration.h"
#include "platform/display/DisplayTypes.h"

namespace platform::gpu {
class PixelBuffer;
class MetalLayer;
}  // namespace platform::gpu

namespace platform {

// Red, green, blue and alpha, 0 to 1, not premultiplied.
struct LayerColour {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;
    bool operator==(const LayerColour&) const = default;
};

enum class AnimationCurve { linear, easeIn, easeOut, easeInEaseOut };
// The curve's progress (0 to 1) at time fraction t (clamped to 0 to 1).
double animationProgress(AnimationCurve curve, double t);

// What the tree's owner (a window) lends its layers.
class LayerHost {
public:
    virtual ~LayerHost() = default;
    // The window server's clock, the time animations run on.
    virtual HostTime layerTime() const = 0;
    // Something in the tree changed (or an animation was added).
    virtual void layerTreeChanged() = 0;
};

// A key path an animation drives, with one or two values.
enum class AnimatedProperty { opacity, position, bounds, scale, anchorPoint };

struct LayerAnimation {
    AnimatedProperty property = AnimatedProperty::opacity;
    std::vector<double> from;  // one value (opacity) or two (x, y / width, height)
    std::vector<double> to;
    Seconds duration{0.25};
    AnimationCurve curve = AnimationCurve::easeInEaseOut;
    // Runs once on the main thread: true when it ran to its end, false when
    // removed or replaced under its key.
    std::function<void(bool finished)> completion;
};

// The values a layer shows (model or presentation).
struct LayerValues {
    Size bounds;
    Point anchorPoint{0.5, 0.5};
    Point position;
    double scaleX = 1;
    double scaleY = 1;
    double opacity = 1;
    bool hidden = false;
    double zPosition = 0;
    std::optional<LayerColour> backgroundColor;
    bool masksToBounds = false;
};

class Layer : public std::enable_shared_from_this<Layer> {
public:
    static std::shared_ptr<Layer> make();
    ~Layer();

    const LayerValues& model() const { return values_; }
    // The values shown now: the model with running animations applied.
    LayerValues presentation() const;

    void setBounds(Size size);
    void setAnchorPoint(Point anchor);
    void setPosition(Point position);
    void setScale(double x, double y);
    void setOpacity(double opacity);
    void setHidden(bool hidden);
    void setZPosition(double z);
    void setBackgroundColor(std::optional<LayerColour> colour);
    void setMasksToBounds(bool masks);

    // A premultiplied BGRA picture, immutable once set (a new picture is a
    // new buffer). Replaces a Metal layer.
    void setContents(std::shared_ptr<const gpu::PixelBuffer> picture);
    const std::shared_ptr<const gpu::PixelBuffer>& contents() const { return contents_; }
    // Shows what the Metal layer's drawables present. Replaces a picture.
    void setMetalLayer(std::shared_ptr<gpu::MetalLayer> layer);
    const std::shared_ptr<gpu::MetalLayer>& metalLayer() const { return metal_; }

    void addSublayer(std::shared_ptr<Layer> layer);
    void removeFromSuperlayer();
    const std::vector<std::shared_ptr<Layer>>& sublayers() const { return sublayers_; }
    Layer* superlayer() const { return superlayer_; }

    // Adds (or replaces: the old one completes with false) the animation
    // under `key`. It starts now and does not change the model value.
    void addAnimation(const std::string& key, LayerAnimation animation);
    void removeAnimation(const std::string& key);
    void removeAllAnimations();
    std::vector<std::string> animationKeys() const;
    bool hasAnimations() const;
    // Ends the animations whose time is over (completions with true); the
    // host calls it on its ticks. Whether any remain, in this tree.
    bool finishEndedAnimations();

    // The host of the tree (set on the root by the window; sublayers inherit).
    void setHost(LayerHost* host);
    LayerHost* host() const;

private:
    Layer() = default;
    void changed();
    struct Running {
        LayerAnimation animation;
        HostTime begin{};
    };
    LayerValues values_;
    std::shared_ptr<const gpu::PixelBuffer> contents_;
    std::shared_ptr<gpu::MetalLayer> metal_;
    std::vector<std::shared_ptr<Layer>> sublayers_;
    Layer* superlayer_ = nullptr;
    LayerHost* host_ = nullptr;  // on the root only
    std::map<std::string, Running> animations_;
};

}  // namespace platform
