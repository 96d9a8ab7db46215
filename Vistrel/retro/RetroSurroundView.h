#pragma once
// The frame artwork drawn around the filtered picture, above it in the
// overlay. This build draws no artwork: the frame's layer stays hidden and
// only follows the overlay's size. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Vistrel/colour/RetroSettings.h"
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

    // The fullscreen Space the display shows, if any (set by the capture).
    std::function<std::optional<std::string>()> fullscreenSpace;
    // The captured picture holds portrait content (set by the renderer's probe).
    bool portraitContentDetected = false;

    // Lays the frame out for the settings; a filter without artwork hides it.
    void update(const RetroSettings& settings);
    // The frame layer's opacity, clamped to 0...1, without animation.
    void setPresentationAmount(double amount);
    double presentationAmount() const { return presentationAmount_; }
    // Hides the frame of a stopping capture.
    void hideFrame();

private:
    std::shared_ptr<platform::Layer> layer_;
    platform::Rect frame_;
    std::optional<RetroSettings> settings_;
    double presentationAmount_ = 0;
};

}  // namespace vistrel
