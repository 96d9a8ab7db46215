/*
 * Supplies the ripple's two shader stages as C++ functions, builds the queue and pipeline that use
 * them, and turns a screenshot into the textures they read. create() registers the stages before
 * it asks the library for them by name, and shared() keeps the one result for the process. A
 * picture passes through texture() first and then samplingTexture(), which adds a second layout of
 * the same pixels. The fragment stage takes that layout only when its format and size fit the
 * picture, and otherwise works from texture 0 alone.
 */
#include "Vistrel/restoration/RestorationRippleGPU.h"

#include <mutex>

#include <algorithm>

#include "Vistrel/restoration/RippleKernels.h"
#include "Vistrel/restoration/RippleShader.h"
#include "platform/gpu/Device.h"
#include "platform/gpu/RenderPipeline.h"
#include "platform/gpu/PixelBuffer.h"

namespace vistrel {
namespace {

namespace gpu = platform::gpu;

// The sampler's layout in an RGBA8 texture: two two-byte entries a texel.
int rippleSamplingTextureWidth(int pictureWidth) { return (RipplePairs::entriesPerRow(pictureWidth) + 1) / 2; }

// "rippleVertex": the corner of the one triangle that covers the view, with
// the texture coordinate as its two varyings.
gpu::VertexOutput rippleVertexStage(const gpu::ComputeArguments&, std::uint32_t vertexID) {
    const RippleVertexOut corner = rippleVertex(vertexID);
    gpu::VertexOutput out;
    out.x = corner.x;
    out.y = corner.y;
    out.varyings[0] = corner.u;
    out.varyings[1] = corner.v;
    return out;
}

// "rippleFragment" over one span of a row: texture 0 the picture, bytes 0
// the wave parameters, bytes 1 the viewport.
void rippleFragmentStage(const gpu::ComputeArguments& arguments, const float* varyings, const float* step,
                         std::uint32_t count, std::uint32_t* out) {
    const gpu::Texture* picture = arguments.texture(0);
    const auto* p = arguments.as<RippleParameters>(0);
    const auto* vp = arguments.as<RippleViewport>(1);
    if (!picture || !p || !vp) {
        // A missing binding still fills the whole span, with opaque black, so no pixel is left
        // unwritten.
        std::fill(out, out + count, 0xff000000u);
        return;
    }
    RippleTexture texture{picture->row(0), picture->width(), picture->height(), picture->bytesPerRow()};
    // Nothing ties texture 1 to the picture but its slot, so format, width and height must all
    // match before its rows are read as pairs. The sizes repeat the expressions in
    // samplingTexture(); change both together.
    if (const gpu::Texture* pairs = arguments.texture(1);
        pairs && pairs->pixelFormat() == gpu::PixelFormat::rgba8Unorm &&
        pairs->width() == rippleSamplingTextureWidth(picture->width()) &&
        pairs->height() == RipplePairs::kPlanes * RipplePairs::rowsPerPlane(picture->height())) {
        texture.pairs = pairs->row(0);
        texture.pairsBytesPerRow = pairs->bytesPerRow();
    }
    const ripple::RippleFrame frame = ripple::RippleFrame::make(*p, *vp, texture);
    // Varyings 0 and 1 are the u and v set by the vertex stage. Only u is given a step; the one v
    // holds for the whole span.
    ripple::rippleKernels().shadeSpan(frame, varyings[0], step[0], varyings[1], count, out);
}

void registerRippleFunctions() {
    // create() can run more than once and on several threads; the flag keeps the registration to
    // one per process.
    static std::once_flag once;
    std::call_once(once, [] {
        gpu::registerRenderFunction({"rippleVertex", gpu::RenderStage::vertex, &rippleVertexStage, nullptr, 2});
        gpu::registerRenderFunction({"rippleFragment", gpu::RenderStage::fragment, nullptr, &rippleFragmentStage, 0});
    });
}

}  // namespace

// Only declarations: the work is done by the C++ stages registered under the same names. A rename
// has to be made here, in registerRippleFunctions() and in create().
const char* const kRippleShaderSource = R"(
struct RippleVertexOut { float4 position [[position]]; float2 uv; };
float3 rippleSample(texture2d<float> picture, sampler s, float2 c, float4 p, float4 vp);
vertex RippleVertexOut rippleVertex(uint vid [[vertex_id]]);
fragment float4 rippleFragment(RippleVertexOut in [[stage_in]], texture2d<float> picture [[texture(0)]],
                               constant float4& p [[buffer(0)]], constant float4& vp [[buffer(1)]]);
)";

// Returns at the first step that fails, so an instance it hands out has its device, queue and
// pipeline all set.
platform::Result<std::shared_ptr<RestorationRippleGPU>> RestorationRippleGPU::create(std::shared_ptr<gpu::Device> device) {
    if (!device) return platform::Error("No Metal device is available.", 1, "RippleMetal");
    auto queue = device->makeCommandQueue();
    if (!queue) return platform::Error("No Metal command queue is available.", 1, "RippleMetal");
    registerRippleFunctions();
    auto library = device->makeLibrary(kRippleShaderSource);
    if (!library) return library.error();
    auto vertex = (*library)->makeFunction("rippleVertex", {});
    if (!vertex) return vertex.error();
    auto fragment = (*library)->makeFunction("rippleFragment", {});
    if (!fragment) return fragment.error();
    gpu::RenderPipelineDescriptor descriptor;
    descriptor.vertexFunction = *vertex;
    descriptor.fragmentFunction = *fragment;
    // Must equal the pixel format the view gives its Metal layer, since the pipeline draws
    // straight into that layer's drawables.
    descriptor.colourAttachmentPixelFormat = gpu::PixelFormat::bgra8Unorm;
    auto pipeline = device->makeRenderPipelineState(descriptor);
    if (!pipeline) return pipeline.error();
    auto gpu = std::make_shared<RestorationRippleGPU>();
    gpu->device = std::move(device);
    gpu->queue = std::move(queue);
    gpu->pipeline = std::move(*pipeline);
    return gpu;
}

std::shared_ptr<RestorationRippleGPU> RestorationRippleGPU::shared() {
    // Initialising a local static is thread-safe: concurrent first callers wait for a single
    // create(). A failure is stored as null, which is why it is not tried again.
    static const std::shared_ptr<RestorationRippleGPU> instance = [] {
        auto made = create(gpu::Device::systemDefault());
        return made ? *made : nullptr;
    }();
    return instance;
}

bool RestorationRippleGPU::takesPicture(const gpu::PixelBuffer& picture) {
    return picture.width() > 0 && picture.height() > 0 && picture.baseAddress() &&
           picture.format() == gpu::PixelBufferFormat::bgra32;
}

std::shared_ptr<gpu::Texture> RestorationRippleGPU::texture(const gpu::PixelBuffer& picture) const {
    const int w = picture.width(), h = picture.height();
    if (!takesPicture(picture)) return nullptr;
    auto texture = device->makeTexture({gpu::PixelFormat::rgba8Unorm, w, h, gpu::TextureUsage::shaderRead});
    if (!texture) return nullptr;
    // Premultiplied BGRA to premultiplied RGBA, alpha last.
    for (int y = 0; y < h; ++y) {
        // Each side is addressed by its own row stride, because a row of the picture can be longer
        // than 4 * w bytes.
        const std::uint8_t* in = picture.baseAddress() + picture.bytesPerRow() * static_cast<std::size_t>(y);
        std::uint8_t* out = texture->row(y);
        for (int x = 0; x < w; ++x) {
            // Bytes 0 and 2 change places: 10, 20, 30, 255 becomes 30, 20, 10, 255. Alpha is
            // copied as it is, so the colours stay premultiplied.
            out[4 * x + 0] = in[4 * x + 2];
            out[4 * x + 1] = in[4 * x + 1];
            out[4 * x + 2] = in[4 * x + 0];
            out[4 * x + 3] = in[4 * x + 3];
        }
    }
    return texture;
}

std::shared_ptr<gpu::Texture> RestorationRippleGPU::samplingTexture(const gpu::Texture& texture) const {
    if (texture.pixelFormat() != gpu::PixelFormat::rgba8Unorm) return nullptr;
    const int w = texture.width(), h = texture.height();
    // Two entries share a texel and the width rounds up: a row of 5 entries takes 3 texels, the
    // last one half used.
    auto pairs = device->makeTexture({gpu::PixelFormat::rgba8Unorm, rippleSamplingTextureWidth(w),
                                      RipplePairs::kPlanes * RipplePairs::rowsPerPlane(h), gpu::TextureUsage::shaderRead});
    if (!pairs) return nullptr;
    const RippleTexture picture{texture.row(0), w, h, texture.bytesPerRow()};
    RipplePairs::fill(picture, pairs->row(0), pairs->bytesPerRow(), device->workers());
    return pairs;
}

}  // namespace vistrel
