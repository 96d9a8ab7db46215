/*
 * Covers the view that hosts a Metal layer: the drawable size and scale it picks for a display,
 * the geometry of its layers, and a full pass from renderer to presenter. The geometry tests read
 * the layers' model values directly. The last test feeds pixel buffers to a renderer that draws
 * into the view's own layer, with a presenter that acknowledges at once, so the presentation
 * counts settle without a real screen.
 */
#include "Vistrel/capture/MetalOverlayView.h"
#include "Vistrel/capture/tests/RendererFixture.h"
#include "platform/core/SharedMemory.h"
#include "platform/gpu/MetalLayer.h"
#include "platform/windows/Layer.h"

namespace vistrel {
namespace {

// The frame is half the pixel size whatever scale is passed, so scale changes backingScaleFactor
// alone.
DisplayInfo display(double pixelWidth, double pixelHeight, double scale = 2) {
    DisplayInfo d;
    d.frame = platform::Rect(100, 50, pixelWidth / 2, pixelHeight / 2);
    d.pixelSize = {pixelWidth, pixelHeight};
    d.backingScaleFactor = scale;
    return d;
}

// The display's size and scale and the overlay choice are inputs; the last three fields are the
// values expected of the layer.
struct DrawableCase {
    const char* name;
    double width, height, scale;
    bool showsOverlay;
    double drawableWidth, drawableHeight, contentsScale;
};

struct MetalOverlayDrawableTest : ::testing::TestWithParam<DrawableCase> {};

TEST_P(MetalOverlayDrawableTest, SizesTheDrawablesForTheCapture) {
    const auto& c = GetParam();
    MetalOverlayView view(gpu::Device::create({"view test", 1}), display(c.width, c.height, c.scale), c.showsOverlay);
    EXPECT_EQ(view.metalLayer()->drawableSize(), (gpu::DrawableSize{c.drawableWidth, c.drawableHeight}));
    EXPECT_EQ(view.metalLayer()->contentsScale(), c.contentsScale);
    EXPECT_EQ(view.metalLayer()->maximumDrawableCount(), 3);
    EXPECT_FALSE(view.metalLayer()->framebufferOnly());
    EXPECT_FALSE(view.metalLayer()->isOpaque());
    EXPECT_TRUE(view.metalLayer()->allowsNextDrawableTimeout());
    EXPECT_EQ(view.metalLayer()->colourSpace(), gpu::ColourSpace::deviceRGB());
}

// With the overlay the drawable keeps the display's full pixels. Without it 2560 x 1440 drops to a
// quarter per side, 640 x 360, yet 600 x 400 stays as it is. A backing scale of 0.5 is raised to 1
// for contentsScale.
INSTANTIATE_TEST_SUITE_P(Cases, MetalOverlayDrawableTest,
                         ::testing::Values(DrawableCase{"overlay", 2560, 1440, 2, true, 2560, 1440, 2},
                                           DrawableCase{"noOverlay", 2560, 1440, 2, false, 640, 360, 2},
                                           DrawableCase{"noOverlaySmall", 600, 400, 1, false, 600, 400, 1},
                                           DrawableCase{"scaleBelowOne", 1920, 1080, 0.5, true, 1920, 1080, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MetalOverlayViewTest, TheMetalLayerCoversTheViewAboutAnyAnchor) {
    MetalOverlayView view(gpu::Device::create({"view test", 1}), display(3840, 2160), true);
    // The view starts at the origin and not at the display's own (100, 50), with its size in
    // points: 3840 / 2 = 1920.
    EXPECT_EQ(view.frame(), platform::Rect(0, 0, 1920, 1080));
    EXPECT_TRUE(view.layer()->model().masksToBounds);
    const auto& host = view.metalLayerHost();
    EXPECT_EQ(host->metalLayer(), view.metalLayer());
    // A layer's position is where its anchor point lies, so with a centre anchor it is half the
    // size.
    EXPECT_EQ(host->model().position, (platform::Point{960, 540}));
    EXPECT_EQ(host->model().bounds, (platform::Size{1920, 1080}));

    view.previewAnchor = {0, 1};
    // Moving the anchor alone would shift the layer, so the position has to follow: anchor (0, 1)
    // times 1920 x 1080 gives (0, 1080), and the layer still covers the view.
    view.positionMetalLayer();
    EXPECT_EQ(host->model().anchorPoint, (platform::Point{0, 1}));
    EXPECT_EQ(host->model().bounds, (platform::Size{1920, 1080}));
    EXPECT_EQ(host->model().position, (platform::Point{0, 1080}));
    // An implicit animation here would let the picture be seen sliding to its new position.
    EXPECT_FALSE(host->hasAnimations());

    // The artwork lies above the picture and follows the view's size.
    const auto& frame = view.retroFrame().layer();
    EXPECT_EQ(frame->model().zPosition, 1);
    EXPECT_TRUE(frame->model().hidden);
    // The resize must reposition the layer by itself and keep the anchor: (0, 1) times 1280 x 720
    // gives (0, 720).
    view.setFrame(platform::Rect(0, 0, 1280, 720));
    EXPECT_EQ(view.retroFrame().frame(), platform::Rect(0, 0, 1280, 720));
    EXPECT_EQ(host->model().position, (platform::Point{0, 720}));
    EXPECT_FALSE(host->hasAnimations() || frame->hasAnimations());
}

// Reports every present as shown at once.
class ImmediatePresenter final : public gpu::MetalLayer::Presenter {
public:
    explicit ImmediatePresenter(const platform::Clock& clock) : clock_(clock) {}
    void present(gpu::MetalLayer& layer, std::uint64_t bufferID, const std::shared_ptr<platform::SharedMemory>&, int, int, std::size_t,
                 bool) override {
        ++presents;
        // The buffer is reported as shown before it is given back, and both happen inside present,
        // so no drawable stays outstanding.
        layer.drawablePresented(bufferID, clock_.hostReading());
        layer.drawableReleased(bufferID);
    }
    void forget(gpu::MetalLayer&, std::uint64_t) override {}
    std::atomic<int> presents{0};

private:
    // Held by reference, so the clock must outlive the presenter.
    const platform::Clock& clock_;
};

TEST(MetalOverlayViewTest, TheRendererDrawsIntoTheViewsMetalLayer) {
    platform::testing::TestSystem system;
    auto device = gpu::Device::create({"view test", 2});
    DisplayInfo d = display(64, 36, 1);
    // Replaces the helper's halved 32 x 18 frame, so that one point equals one pixel at scale 1.
    d.frame = platform::Rect(0, 0, 64, 36);
    MetalOverlayView view(device, d, true);
    auto presenter = std::make_shared<ImmediatePresenter>(system.clock());
    view.metalLayer()->setPresenter(presenter);
    view.metalLayer()->setClock(&system.clock());
    CaptureCPUSettings cpu(*system.defaults("view.tests"), system.notificationCenter());

    SaturationFrameRenderer::Configuration c;
    c.device = device;
    c.metalLayer = view.drawableSource();
    c.nativeSize = c.expectedPixelSize = {64, 36};
    c.logicalSize = {64, 36};
    c.cpuSettings = &cpu;
    c.adjustment.saturationIndex = 1;
    // The configuration points at cpu and at the view's layer, so both are declared earlier and
    // outlive the renderer.
    auto renderer = std::move(SaturationFrameRenderer::make(system, c)).value();
    std::atomic<int> firstPresentations{0};
    renderer->setOnFirstPresentation([&] { ++firstPresentations; });
    for (std::uint8_t grey : {40, 80}) {
        auto image = gpu::PixelBuffer::make(64, 36);
        image->setAttachment(gpu::PixelBufferAttachment::colourSpace, gpu::ColourSpace::sRGB());
        // Every byte gets the same value, which makes the colour channels equal and the picture a
        // flat grey.
        std::memset(image->baseAddress(), grey, image->bytesPerRow() * 36);
        auto sample = std::make_shared<platform::capture::SampleBuffer>();
        sample->imageBuffer = image;
        renderer->enqueueSample(sample);
        system.runUntilIdle();
        // Waits until no GPU stamp is pending before the next frame is queued, so the two frames
        // do not overlap and the counts below stay exact.
        system.loop().waitFor([&] { return RenderHealth::TestApi(*renderer->health()).stamps().gpu.empty(); });
    }
    system.runUntilIdle();
    auto stamps = RenderHealth::TestApi(*renderer->health()).stamps();
    EXPECT_EQ(stamps.presentation.submitted, 2u);
    EXPECT_EQ(stamps.presentation.presented, 2u);
    // Two frames are presented, but the callback fires for the first alone.
    EXPECT_EQ(firstPresentations.load(), 1);
    EXPECT_EQ(presenter->presents.load(), 2);
    // Stopping and draining the loop here lets pending callbacks run while the locals they refer
    // to still exist.
    renderer->stop();
    system.runUntilIdle();
}

}  // namespace
}  // namespace vistrel
