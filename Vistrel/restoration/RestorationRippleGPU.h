#pragma once
// The device, queue and pipeline every ripple view shares: the ripple shader
// ("rippleVertex", "rippleFragment") compiled once per process. Any thread.
#include <memory>

#include "platform/core/Result.h"

namespace platform::gpu {
class CommandQueue;
class RenderPipelineState;
class Device;
class PixelBuffer;
class Texture;
}  // namespace platform::gpu

namespace vistrel {

class RestorationRippleGPU {
public:
    // The process's instance, made on first use; none for the rest of the
    // process when that failed (callers go without a ripple).
    static std::shared_ptr<RestorationRippleGPU> shared();
    // A new instance over a device: fails with domain "RippleMetal" code 1
    // without a device or command queue, else with the platform's error when
    // the shader or the pipeline cannot be built.
    static platform::Result<std::shared_ptr<RestorationRippleGPU>> create(std::shared_ptr<platform::gpu::Device> device);

    // Whether texture() can take the picture: a non-empty BGRA picture.
    static bool takesPicture(const platform::gpu::PixelBuffer& picture);
    // The picture as an RGBA8 texture for the shader; none when it cannot be made.
    std::shared_ptr<platform::gpu::Texture> texture(const platform::gpu::PixelBuffer& picture) const;
    // The picture of `texture` in the sampler's layout (RipplePairs), bound
    // as fragment texture 1 next to it; none when it cannot be made (the
    // shader then samples texture 0 directly).
    std::shared_ptr<platform::gpu::Texture> samplingTexture(const platform::gpu::Texture& texture) const;

    std::shared_ptr<platform::gpu::Device> device;
    std::shared_ptr<platform::gpu::CommandQueue> queue;
    std::shared_ptr<platform::gpu::RenderPipelineState> pipeline;
};

// The shader text the program compiles.
extern const char* const kRippleShaderSource;

}  // namespace vistrel
