#include "Vistrel/restoration/RestorationRippleGPU.h"

#include <mutex>

#include "Vistrel/restoration/RippleShader.h"
#include "platform/gpu/Device.h"
#include "platform/gpu/PixelBuffer.h"

namespace vistrel {
namespace {

namespace gpu = platform::gpu;

// The fragment stage over the drawable: texture 0 the picture, texture 1
// the drawable, bytes 0 the wave parameters, bytes 1 the viewport. The
// vertex stage's one triangle covers the drawable, so every pixel centre
// is shaded.
void rippleFragmentKernel(const gpu::ComputeArguments& arguments, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1,
                          std::uint32_t y1) {
    const gpu::Texture* picture = arguments.texture(0);
    const gpu::Texture* drawable = arguments.texture(1);
    const auto* p = arguments.as<RippleParameters>(0);
    const auto* vp = arguments.as<RippleViewport>(1);
    if (!picture || !drawable || !p || !vp) return;
    const RippleTexture texture{picture->row(0), picture->width(), picture->height(), picture->bytesPerRow()};
    const RippleTarget target{drawable->row(0), drawable->width(), drawable->height(), drawable->bytesPerRow()};
    renderRippleRegion(*p, *vp, texture, target, static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1),
                       static_cast<int>(y1));
}

void registerRippleFunctions() {
    static std::once_flag once;
    std::call_once(once, [] { gpu::registerComputeFunction({"rippleFragment", {}, &rippleFragmentKernel}); });
}

}  // namespace

const char* const kRippleShaderSource = R"(
float3 rippleSample(texture2d<float> picture, sampler s, float2 c, float4 p, float4 vp);
kernel void rippleFragment(texture2d<float> picture [[texture(0)]], texture2d<float, access::write> drawable [[texture(1)]],
                           constant float4& p [[buffer(0)]], constant float4& vp [[buffer(1)]]);
)";

platform::Result<std::shared_ptr<RestorationRippleGPU>> RestorationRippleGPU::create(std::shared_ptr<gpu::Device> device) {
    if (!device) return platform::Error("No Metal device is available.", 1, "RippleMetal");
    auto queue = device->makeCommandQueue();
    if (!queue) return platform::Error("No Metal command queue is available.", 1, "RippleMetal");
    registerRippleFunctions();
    auto library = device->makeLibrary(kRippleShaderSource);
    if (!library) return library.error();
    auto function = (*library)->makeFunction("rippleFragment", {});
    if (!function) return function.error();
    auto pipeline = device->makeComputePipelineState(**function);
    if (!pipeline) return pipeline.error();
    auto gpu = std::make_shared<RestorationRippleGPU>();
    gpu->device = std::move(device);
    gpu->queue = std::move(queue);
    gpu->pipeline = std::move(*pipeline);
    return gpu;
}

std::shared_ptr<RestorationRippleGPU> RestorationRippleGPU::shared() {
    static const std::shared_ptr<RestorationRippleGPU> instance = [] {
        auto made = create(gpu::Device::systemDefault());
        return made ? *made : nullptr;
    }();
    return instance;
}

std::shared_ptr<gpu::Texture> RestorationRippleGPU::texture(const gpu::PixelBuffer& picture) const {
    const int w = picture.width(), h = picture.height();
    if (w <= 0 || h <= 0 || !picture.baseAddress() || picture.format() != gpu::PixelBufferFormat::bgra32) return nullptr;
    auto texture = device->makeTexture({gpu::PixelFormat::rgba8Unorm, w, h, gpu::TextureUsage::shaderRead});
    if (!texture) return nullptr;
    // Premultiplied BGRA to premultiplied RGBA, alpha last.
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* in = picture.baseAddress() + picture.bytesPerRow() * static_cast<std::size_t>(y);
        std::uint8_t* out = texture->row(y);
        for (int x = 0; x < w; ++x) {
            out[4 * x + 0] = in[4 * x + 2];
            out[4 * x + 1] = in[4 * x + 1];
            out[4 * x + 2] = in[4 * x + 0];
            out[4 * x + 3] = in[4 * x + 3];
        }
    }
    return texture;
}

}  // namespace vistrel
