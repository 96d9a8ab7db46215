#pragma once
// What the renderer needs of the overlay's metal layer: its drawable size and
// colour space, and drawables to draw into and present. The layer is owned by
// the overlay view; the renderer holds it weakly.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/core/Duration.h"
#include "platform/display/DisplayTypes.h"
#include "platform/gpu/ColourSpace.h"

namespace platform::gpu {
class CommandBuffer;
class Texture;
}  // namespace platform::gpu

namespace vistrel {

class FrameDrawable {
public:
    virtual ~FrameDrawable() = default;
    virtual std::shared_ptr<platform::gpu::Texture> texture() const = 0;
    // Called once, on a thread of the platform's choosing, with the host time
    // at which the picture reached the screen, or the clock's epoch
    // (`HostTime{}`) when it was discarded.
    virtual void addPresentedHandler(std::function<void(platform::HostTime presentedTime)> handler) = 0;
    // Presents the drawable once the command buffer's work has completed.
    virtual void present(platform::gpu::CommandBuffer& commandBuffer) = 0;
    // Nonzero when the texture keeps its pixels from one use to the next:
    // the same number each time this texture is handed out, never another's.
    // 0: what the texture holds when handed out is not to be relied on.
    virtual std::uint64_t contentsKey() const { return 0; }
};

class DrawableSource {
public:
    virtual ~DrawableSource() = default;
    virtual platform::Size drawableSize() const = 0;
    virtual void setDrawableSize(platform::Size size) = 0;
    // None when the layer has no colour space set.
    virtual std::optional<platform::gpu::ColourSpace> colourSpace() const = 0;
    // The next free drawable; none when none became free within the layer's time-out.
    virtual std::shared_ptr<FrameDrawable> nextDrawable() = 0;
};

}  // namespace vistrel
