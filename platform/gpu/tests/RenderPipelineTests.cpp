// Render pipelines of registered functions: library lookup by stage, the
// pipeline's checks, and the rasteriser's coverage and interpolation.
#include <gtest/gtest.h>

#include "platform/gpu/Device.h"
#include "platform/gpu/RenderPipeline.h"

namespace platform::gpu {
namespace {

// One triangle over the whole target, passing (u, v) from the top left.
VertexOutput cover(const ComputeArguments&, std::uint32_t vid) {
    // Vertices 0, 1 and 2 land at (-1, -1), (3, -1) and (-1, 3), so the long edge runs through the
    // corner (1, 1) and the whole square from -1 to 1 lies inside the triangle.
    VertexOutput out;
    out.x = vid == 1 ? 3.f : -1.f;
    out.y = vid == 2 ? 3.f : -1.f;
    // Both values are linear in the position: u is 0 at x = -1 and 1 at x = 1, though it reaches 2
    // at vertex 1, and v is 0 at y = 1 and 1 at y = -1.
    out.varyings[0] = (out.x + 1) / 2;
    out.varyings[1] = (1 - out.y) / 2;
    return out;
}
// The left half of the target only.
VertexOutput leftHalf(const ComputeArguments&, std::uint32_t vid) {
    // The two triangles share the diagonal from (0, 1) to (-1, -1). The tables are indexed by vid
    // directly, so a draw may pass at most 6 vertices.
    static const float x[6] = {-1, 0, -1, 0, 0, -1}, y[6] = {1, 1, -1, 1, -1, -1};
    VertexOutput out;
    out.x = x[vid];
    out.y = y[vid];
    return out;
}
// Blue = u x 255, green = v x 255, red = the byte bound at 0, opaque.
void paint(const ComputeArguments& arguments, const float* values, const float* step, std::uint32_t count,
           std::uint32_t* out) {
    const std::uint32_t* red = arguments.as<std::uint32_t>(0);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Multiplying the step by i, instead of adding it pixel after pixel, keeps rounding errors
        // from piling up along a long span.
        const float u = values[0] + step[0] * float(i), v = values[1] + step[1] * float(i);
        out[i] = std::uint32_t(std::lround(u * 255)) | std::uint32_t(std::lround(v * 255)) << 8 |
                 (red ? *red & 0xFF : 0u) << 16 | 0xFF000000u;
    }
}

class RenderPipelines : public ::testing::Test {
protected:
    // Runs once before the first test, since makeLibrary accepts only names that are already
    // registered. The last field is 2 for cover, which writes two varyings, and 0 for leftHalf,
    // which writes none.
    static void SetUpTestSuite() {
        registerRenderFunction({"coverVertex", RenderStage::vertex, cover, nullptr, 2});
        registerRenderFunction({"leftHalfVertex", RenderStage::vertex, leftHalf, nullptr, 0});
        registerRenderFunction({"paintFragment", RenderStage::fragment, nullptr, paint, 0});
    }
    // The vertex name goes into both the source and the lookup, so it must be one of the names
    // registered above. A refused pipeline marks the test as failed and gives null.
    std::shared_ptr<RenderPipelineState> pipeline(const std::string& vertex) {
        auto library = device->makeLibrary("vertex V " + vertex + "(uint id) {}\nfragment float4 paintFragment(V in) {}\n");
        EXPECT_TRUE(library) << library.error().message;
        RenderPipelineDescriptor d;
        d.vertexFunction = *(*library)->makeFunction(vertex, {});
        d.fragmentFunction = *(*library)->makeFunction("paintFragment", {});
        auto state = device->makeRenderPipelineState(d);
        EXPECT_TRUE(state) << state.error().message;
        return state ? *state : nullptr;
    }
    std::uint32_t pixel(const Texture& t, int x, int y) { return reinterpret_cast<const std::uint32_t*>(t.row(y))[x]; }
    // Returns void because ASSERT_NE needs that; a failed assertion leaves only this method, not
    // the calling test. The red value is bound at index 0, where paint reads it.
    void draw(const std::shared_ptr<RenderPipelineState>& state, const std::shared_ptr<Texture>& target,
              std::uint32_t vertices, std::uint32_t red = 0) {
        auto commands = queue->makeCommandBuffer();
        RenderPassDescriptor pass;
        pass.colourAttachment = {target, LoadAction::clear, {0, 0, 0, 1}};
        RenderCommandEncoder* encoder = commands->makeRenderCommandEncoder(pass);
        ASSERT_NE(encoder, nullptr);
        EXPECT_EQ(commands->makeComputeCommandEncoder(), nullptr) << "one open encoder at a time";
        encoder->setRenderPipelineState(state);
        encoder->setFragmentBytes(&red, sizeof red, 0);
        encoder->drawPrimitives(PrimitiveType::triangle, 0, vertices);
        encoder->endEncoding();
        commands->commit();
        // The caller reads the texture's rows directly afterwards, so the work has to be finished
        // by then.
        commands->waitUntilCompleted();
        EXPECT_EQ(commands->status(), CommandBufferStatus::completed);
    }

    std::shared_ptr<Device> device = Device::create({"test", 2});
    // Must stay declared after device, because members are initialised in declaration order and
    // this one uses it.
    std::shared_ptr<CommandQueue> queue = device->makeCommandQueue();
};

TEST_F(RenderPipelines, AFullScreenTriangleShadesEveryPixelWithItsCentreValues) {
    auto target = device->makeTexture({PixelFormat::bgra8Unorm, 600, 3, TextureUsage::renderTarget});
    draw(pipeline("coverVertex"), target, 3, 7);
    for (auto [x, y] : {std::pair{0, 0}, {599, 0}, {300, 1}, {0, 2}, {599, 2}}) {
        const std::uint32_t p = pixel(*target, x, y);
        // Values are taken at pixel centres: x = 300 gives 300.5 / 600 * 255 = 127.71, so blue is
        // 128, while x = 599 gives 254.79 and rounds to 255.
        EXPECT_EQ(p & 0xFF, std::uint32_t(std::lround((x + 0.5) / 600 * 255))) << x << "," << y;
        EXPECT_EQ(p >> 8 & 0xFF, std::uint32_t(std::lround((y + 0.5) / 3 * 255))) << x << "," << y;
        EXPECT_EQ(p >> 16 & 0xFF, 7u);
        EXPECT_EQ(p >> 24, 0xFFu);
    }
}

TEST_F(RenderPipelines, TwoTrianglesCoverTheirHalfAndTheRestKeepsTheClearColour) {
    auto target = device->makeTexture({PixelFormat::bgra8Unorm, 8, 4, TextureUsage::renderTarget});
    draw(pipeline("leftHalfVertex"), target, 6, 200);
    // Clip x = 0 falls between columns 3 and 4. The shared diagonal passes exactly through pixel
    // centres such as (3.5, 0.5), so a gap between the triangles would show the clear colour
    // there. 0xC8 is the red of 200.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x)
            EXPECT_EQ(pixel(*target, x, y), x < 4 ? 0xFFC80000u : 0xFF000000u) << x << "," << y;
}

TEST_F(RenderPipelines, LibrariesAndPipelinesRefuseWhatDoesNotFit) {
    EXPECT_FALSE(device->makeLibrary("fragment float4 coverVertex(V in) {}")) << "a vertex function named as a fragment";
    EXPECT_FALSE(device->makeLibrary("vertex V unknownVertex(uint id) {}"));
    auto library = *device->makeLibrary("vertex V coverVertex(uint id) {}\nfragment float4 paintFragment(V in) {}");
    RenderPipelineDescriptor d;
    d.vertexFunction = *library->makeFunction("paintFragment", {});
    d.fragmentFunction = *library->makeFunction("paintFragment", {});
    EXPECT_FALSE(device->makeRenderPipelineState(d)) << "a fragment function in the vertex stage";
    // From here the functions fit their stages, so the pixel format alone is left to cause the
    // refusal.
    d.vertexFunction = *library->makeFunction("coverVertex", {});
    d.colourAttachmentPixelFormat = PixelFormat::rgba16Float;
    EXPECT_FALSE(device->makeRenderPipelineState(d));
    d.colourAttachmentPixelFormat = PixelFormat::bgra8Unorm;
    device->failures().pipelineFails = true;
    EXPECT_FALSE(device->makeRenderPipelineState(d));
    device->failures().pipelineFails = false;
    // The same descriptor now succeeds, which shows that the refusal before it came from the
    // failure switch alone.
    EXPECT_TRUE(device->makeRenderPipelineState(d));
}

}  // namespace
}  // namespace platform::gpu
