#pragma once
// Renders images: into a texture as work of a command buffer (it runs on the
// command queue's thread, in order with the buffer's other work, tiles spread
// over the device's worker pool), or at once into memory.
#include <memory>
#include <optional>
#include <vector>

#include "platform/core/Result.h"
#include "platform/gpu/ColourSpace.h"
#include "platform/imaging/Image.h"

namespace platform::gpu {
class Device;
class CommandBuffer;
class Texture;
class TextureCache;
}  // namespace platform::gpu

namespace platform::imaging {

struct ContextOptions {
    gpu::ColourSpace workingColourSpace = gpu::ColourSpace::extendedLinearSRGB();
    bool cacheIntermediates = false;
    std::shared_ptr<gpu::TextureCache> textureCache;
};

class Context {
public:
    Context(std::shared_ptr<gpu::Device> device, ContextOptions options = {});

    // Records the render of `bounds` of the image into the texture (texture
    // row 0 = the top of the bounds), encoded for `colourSpace`. Pixels of the
    // bounds outside the image are transparent black.
    Status render(const Image& image, std::shared_ptr<gpu::Texture> texture, gpu::CommandBuffer& commandBuffer, Rect bounds,
                  gpu::ColourSpace colourSpace) const;
    // Renders at once on the calling thread and the pool: premultiplied linear
    // RGBA floats of the bounds, top row first.
    std::vector<float> renderLinear(const Image& image, Rect bounds) const;

    const ContextOptions& options() const { return options_; }
    gpu::Device& device() const { return *device_; }

private:
    std::shared_ptr<gpu::Device> device_;
    ContextOptions options_;
};

}  // namespace platform::imaging
