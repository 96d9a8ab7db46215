// BM_RendererStages: one display's renderer in-process, fed 3840 x 2160 BGRA
// desktop frames that change every time (full grade, native pass), against the native
// pass alone plus one plain copy of the frame, in the same run. Counters:
// frame_ms the mean whole frame (intake to GPU completion), best_ms the
// fastest, native_ms and copy_ms the fastest native pass and copy,
// renderer_vs_grade_copy = best_ms / (native_ms + copy_ms). The renderer runs
// on the test System (its queues on this thread); the GPU stand-in on every core.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/capture/SaturationFrameRenderer.h"
#include "platform/core/Clock.h"
#include "platform/gpu/Device.h"
#include "bench/support/GradeFixtures.h"
#include "platform/testing/TestSystem.h"

namespace {
namespace gpu = platform::gpu;
using namespace vistrel;

constexpr int kWidth = 3840;
constexpr int kHeight = 2160;

double wallNow() { return platform::SystemClock::shared().hostTime(); }

// Drawables that are presented when their command buffer completes; the
// completion time of every frame is noted on the GPU's thread.
class BenchLayer final : public DrawableSource {
public:
    explicit BenchLayer(std::shared_ptr<gpu::Device> device) : device_(std::move(device)) {
        for (auto& t : textures_)
            t = device_->makeTexture({gpu::PixelFormat::bgra8Unorm, kWidth, kHeight, gpu::TextureUsage::shaderWrite | gpu::TextureUsage::renderTarget});
    }
    platform::Size drawableSize() const override { return {kWidth, kHeight}; }
    void setDrawableSize(platform::Size) override {}
    std::optional<gpu::ColourSpace> colourSpace() const override { return gpu::ColourSpace::deviceRGB(); }
    std::shared_ptr<FrameDrawable> nextDrawable() override {
        return std::make_shared<Drawable>(textures_[next_++ % textures_.size()], *this);
    }
    std::atomic<int> finished{0};
    std::atomic<double> finishedAt{0};

private:
    class Drawable final : public FrameDrawable {
    public:
        Drawable(std::shared_ptr<gpu::Texture> t, BenchLayer& layer) : texture_(std::move(t)), layer_(layer) {}
        std::shared_ptr<gpu::Texture> texture() const override { return texture_; }
        void addPresentedHandler(std::function<void(double)> handler) override { handler_ = std::move(handler); }
        void present(gpu::CommandBuffer& buffer) override {
            auto handler = handler_;
            BenchLayer* layer = &layer_;
            buffer.addCompletedHandler([handler, layer](gpu::CommandBuffer&) {
                if (handler) handler(wallNow());
                layer->finishedAt = wallNow();
                layer->finished++;
            });
        }

    private:
        std::shared_ptr<gpu::Texture> texture_;
        BenchLayer& layer_;
        std::function<void(double)> handler_;
    };
    std::shared_ptr<gpu::Device> device_;
    std::array<std::shared_ptr<gpu::Texture>, 3> textures_;
    std::size_t next_ = 0;
};

double bestCopy(gpu::Device& device, const gpu::PixelBuffer& frame, gpu::Texture& target) {
    double best = 1e9;
    for (int run = 0; run < 12; ++run) {
        const double start = wallNow();
        device.workers().parallelFor(kHeight / 8, [&](std::size_t band) {
            for (int y = int(band) * 8; y < int(band) * 8 + 8; ++y)
                std::memcpy(target.row(y), frame.baseAddress() + y * frame.bytesPerRow(), 4 * kWidth);
        });
        best = std::min(best, wallNow() - start);
    }
    return best;
}

double bestNativePass(const std::shared_ptr<gpu::Device>& device, const std::shared_ptr<gpu::PixelBuffer>& frame,
                      const std::shared_ptr<gpu::Texture>& target, const DisplayAdjustment& adjustment) {
    auto cache = gpu::TextureCache::create(device);
    auto queue = device->makeCommandQueue();
    auto pass = NativeColourPass::make(device, cache);
    if (!pass.ok()) return 0;
    auto grade = ColourGrade::prepare(adjustment);
    auto prepared = (*pass)->prepare(adjustment, grade.arguments, grade.custom.arguments);
    double best = 1e9;
    for (int run = 0; run < 12; ++run) {
        const double start = wallNow();
        auto buffer = queue->makeCommandBuffer();
        if (!(*pass)->encode(frame, target, *prepared, gpu::ColourSpace::deviceRGB(), buffer)) return 0;
        buffer->commit();
        buffer->waitUntilCompleted();
        best = std::min(best, wallNow() - start);
    }
    return best;
}

void BM_RendererStages(benchmark::State& state) {
    platform::testing::TestSystem system;
    auto device = gpu::Device::create({"bench"});
    auto layer = std::make_shared<BenchLayer>(device);
    CaptureCPUSettings cpu(*system.defaults("bench"), system.notificationCenter());
    // Temperature and tint reach the display through its transfer table, not the renderer.
    const DisplayAdjustment adjustment = bench::fullGrade();
    std::shared_ptr<gpu::PixelBuffer> frames[2] = {bench::makeDesktopFrame(kWidth, kHeight, 1), bench::makeDesktopFrame(kWidth, kHeight, 2)};
    auto target = device->makeTexture({gpu::PixelFormat::bgra8Unorm, kWidth, kHeight, gpu::TextureUsage::shaderWrite});
    const double copySeconds = bestCopy(*device, *frames[0], *target);
    const double nativeSeconds = bestNativePass(device, frames[0], target, SaturationFrameRenderer::effectiveAdjustment(adjustment));
    if (!(nativeSeconds > 0)) {
        state.SkipWithError("native pass unavailable");
        return;
    }

    SaturationFrameRenderer::Configuration c;
    c.device = device;
    c.metalLayer = layer;
    c.adjustment = adjustment;
    c.nativeSize = c.expectedPixelSize = {kWidth, kHeight};
    c.logicalSize = {kWidth / 2.0, kHeight / 2.0};
    c.cpuSettings = &cpu;
    auto made = SaturationFrameRenderer::make(system, c);
    if (!made.ok()) {
        state.SkipWithError(made.error().message.c_str());
        return;
    }
    auto renderer = std::move(made).value();
    system.runUntilIdle();

    double total = 0, best = 1e9;
    std::size_t count = 0;
    std::string backend;
    for (auto _ : state) {
        auto sample = std::make_shared<platform::capture::SampleBuffer>();
        sample->imageBuffer = frames[count % 2];
        sample->status = 0;
        sample->displayTime = MachClock{}.ticks(system.clock().hostTime());
        const int before = layer->finished.load();
        const double start = wallNow();
        renderer->captureQueue()->async([renderer, sample] { renderer->enqueueSample(sample); });
        system.loop().waitFor([&] { return layer->finished.load() > before; }, 30);
        const double seconds = layer->finishedAt.load() - start;
        system.runUntilIdle();
        total += seconds;
        best = std::min(best, seconds);
        ++count;
    }
    backend = renderer->probeData().reportedColourBackend;
    renderer->stop();
    system.runUntilIdle();
    if (backend != kNativeMetalBackend) state.SkipWithError(("frames took the " + backend + " path").c_str());
    state.counters["frame_ms"] = total / double(count) * 1e3;
    state.counters["best_ms"] = best * 1e3;
    state.counters["native_ms"] = nativeSeconds * 1e3;
    state.counters["copy_ms"] = copySeconds * 1e3;
    state.counters["renderer_vs_grade_copy"] = best / (nativeSeconds + copySeconds);
}

BENCHMARK(BM_RendererStages)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
