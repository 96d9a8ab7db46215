// The portrait mapping between the iPad's view and the virtual portrait display.
#include <gtest/gtest.h>

#include "Vistrel/displays/PortraitMapping.h"
#include "Vistrel/displays/PortraitSurface.h"
#include "platform/gpu/Device.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/gpu/RenderPipeline.h"
#include "platform/testing/Gate.h"
#include "platform/testing/TestSystem.h"

namespace vistrel {

class PortraitSurface::TestApi {
public:
    explicit TestApi(PortraitSurface& s) : s_(s) {}
    const std::shared_ptr<platform::gpu::CommandQueue>& commandQueue() const { return s_.commandQueue_; }
    // A captured frame, as the capture queue hands it on.
    void frameArrived(std::shared_ptr<platform::gpu::PixelBuffer> buffer) { s_.frameArrived(std::move(buffer)); }

private:
    PortraitSurface& s_;
};

namespace {

using platform::Point;
using platform::Rect;

struct MappingCase {
    const char* name;
    PortraitTurn turn;
    Point view;  // in a 1366 x 1024 view at the origin
    std::optional<Point> source;  // on a 1024 x 1366 display at (1280, 0)
};

class Mapping : public ::testing::TestWithParam<MappingCase> {};

TEST_P(Mapping, ViewPointsLandOnTheVirtualDisplay) {
    const auto& c = GetParam();
    const PortraitMapping mapping{c.turn};
    const auto got = mapping.sourcePoint(c.view, Rect(0, 0, 1366, 1024), Rect(1280, 0, 1024, 1366));
    ASSERT_EQ(got.has_value(), c.source.has_value());
    if (got) {
        EXPECT_NEAR(got->x, c.source->x, 1e-9);
        EXPECT_NEAR(got->y, c.source->y, 1e-9);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Mapping,
    ::testing::Values(
        // Clockwise: the source's top edge runs along the view's right edge.
        MappingCase{"ClockwiseTopRightIsSourceTopLeft", PortraitTurn::clockwise, {1366, 0}, Point{1280, 0}},
        MappingCase{"ClockwiseTopLeftIsSourceTopRightClamped", PortraitTurn::clockwise, {0, 0}, Point{1280, 1365}},
        MappingCase{"ClockwiseCentre", PortraitTurn::clockwise, {683, 512}, Point{1280 + 512, 683}},
        MappingCase{"AnticlockwiseTopLeftIsSourceBottomLeft", PortraitTurn::counterclockwise, {0, 0},
                    Point{1280 + 1023, 0}},
        MappingCase{"AnticlockwiseBottomRightClamped", PortraitTurn::counterclockwise, {1366, 1024},
                    Point{1280, 1365}},
        MappingCase{"OutsideTheView", PortraitTurn::clockwise, {1367, 10}, std::nullopt},
        MappingCase{"NegativePoint", PortraitTurn::counterclockwise, {-1, 10}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Mapping, MovementsTurnWithTheMappingAndEmptyViewsMapNothing) {
    EXPECT_EQ(PortraitMapping{PortraitTurn::clockwise}.sourceMovement({3, 5}), (Point{5, -3}));
    EXPECT_EQ(PortraitMapping{PortraitTurn::counterclockwise}.sourceMovement({3, 5}), (Point{-5, 3}));
    EXPECT_EQ(static_cast<int>(PortraitTurn::counterclockwise), 1);
    EXPECT_FALSE(PortraitMapping{}.sourcePoint({0, 0}, Rect(0, 0, 0, 10), Rect(0, 0, 100, 100)));
}


// The turning pipeline on a frame whose sides are no multiple of its blocks:
// at the frame's own size every pixel of the drawable is the source pixel
// the quarter turn puts there, for both turns.
namespace gpu = platform::gpu;

struct TurnCase {
    const char* name;
    std::uint32_t turn;
};

class TurnedFrame : public ::testing::TestWithParam<TurnCase> {};

TEST_P(TurnedFrame, EveryPixelIsTheSourcePixelTheTurnPutsThere) {
    constexpr int w = 150, h = 70;  // the captured frame; the drawable is h x w
    auto device = gpu::Device::create({"turn-test", 2});
    auto pipeline = PortraitSurface::makePipeline(*device);
    ASSERT_TRUE(pipeline) << pipeline.error().message;
    auto frame = gpu::PixelBuffer::make(w, h);
    auto pixel = [](int x, int y) { return 0xFF000000u | std::uint32_t(x) << 8 | std::uint32_t(y); };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            reinterpret_cast<std::uint32_t*>(frame->baseAddress() + y * frame->bytesPerRow())[x] = pixel(x, y);
    auto texture = *gpu::TextureCache::create(device)->makeTexture(frame, gpu::PixelFormat::bgra8Unorm, w, h, 0);
    auto drawable = device->makeTexture({gpu::PixelFormat::bgra8Unorm, h, w, gpu::TextureUsage::renderTarget});
    auto commands = device->makeCommandQueue()->makeCommandBuffer();
    gpu::RenderPassDescriptor pass;
    pass.colourAttachment = {drawable, gpu::LoadAction::clear, {}};
    auto* encoder = commands->makeRenderCommandEncoder(pass);
    encoder->setRenderPipelineState(*pipeline);
    encoder->setFragmentTexture(texture, 0);
    const std::uint32_t turn = GetParam().turn;
    encoder->setFragmentBytes(&turn, sizeof turn, 0);
    encoder->drawPrimitives(gpu::PrimitiveType::triangle, 0, 3);
    encoder->endEncoding();
    commands->commit();
    commands->waitUntilCompleted();
    int wrong = 0;
    for (int y = 0; y < w; ++y)
        for (int x = 0; x < h; ++x) {
            // Clockwise: the frame's top runs down the drawable's right edge.
            const std::uint32_t want = turn == 0 ? pixel(y, h - 1 - x) : pixel(w - 1 - y, x);
            wrong += reinterpret_cast<const std::uint32_t*>(drawable->row(y))[x] != want;
        }
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Turns, TurnedFrame,
                         ::testing::Values(TurnCase{"Clockwise", 0}, TurnCase{"Counterclockwise", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// At exit the surface and the System can go while a frame is on the GPU: its
// completion comes on the GPU's thread afterwards and must post nowhere.
TEST(PortraitSurfaceTeardown, AFrameCompletingAfterTheSurfaceAndTheSystemAreGoneIsDropped) {
    auto hold = std::make_shared<platform::testing::Gate>();
    std::shared_ptr<gpu::CommandQueue> queue;
    {
        platform::testing::TestSystem system;
        auto made = PortraitSurface::make(system, 7, PortraitTurn::clockwise, Rect(0, 0, 59, 41), 1);
        ASSERT_TRUE(made) << made.error().message;
        auto surface = *made;
        queue = PortraitSurface::TestApi(*surface).commandQueue();
        // Frames run in commit order: this one keeps the surface's frame on the GPU.
        auto first = queue->makeCommandBuffer();
        first->addWork([hold](gpu::WorkerPool&) {
            hold->pass();
            return platform::Status::success();
        });
        first->commit();
        PortraitSurface::TestApi(*surface).frameArrived(gpu::PixelBuffer::make(41, 59));
        system.runUntilIdle();
        ASSERT_EQ(surface->framesInFlight(), 1);
        surface->stop();
        system.runUntilIdle();
    }
    hold->open();
    auto marker = queue->makeCommandBuffer();
    marker->commit();
    marker->waitUntilCompleted();
    EXPECT_EQ(marker->status(), gpu::CommandBufferStatus::completed);
}

}  // namespace
}  // namespace vistrel
