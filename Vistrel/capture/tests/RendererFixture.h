/*
 * Drives a SaturationFrameRenderer from captured sample to presented drawable. deliver() hands a
 * sample over on the capture queue, the renderer takes a drawable from FakeMetalLayer, and the
 * drawable's present() reports back once the frame's command buffer completes. The layer counts
 * presentations begun and finished, and settle() compares the two to know when the GPU and the
 * virtual clock's loop are both at rest. Call start() before using the renderer, and let it settle
 * before reading pixels or counts.
 */
#pragma once
// A renderer on the virtual clock and the GPU stand-in, drawing into a
// scripted fake metal layer: drawables can be withheld, presentations are
// reported (or discarded) when the frame's command buffer completes, and the
// GPU queue can be held back to keep frames in flight.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/capture/SaturationFrameRenderer.h"
#include "Vistrel/foundation/AppLog.h"
#include "platform/appearance/SystemAppearance.h"
#include "platform/core/Defaults.h"
#include "platform/core/Files.h"
#include "platform/core/Json.h"
#include "platform/gpu/Device.h"
#include "platform/testing/Gate.h"
#include "platform/testing/TestSystem.h"

using namespace std::chrono_literals;

namespace vistrel {

namespace gpu = platform::gpu;

// Being nested in the renderer gives this class access to its private members. The plain getters
// read fields without a lock, so use them when the renderer is at rest, for example after
// settle(). It holds a reference and must not outlive the renderer.
class SaturationFrameRenderer::TestApi {
public:
    explicit TestApi(SaturationFrameRenderer& r) : r_(r) {}
    double refreshRate() const { return r_.refreshRate_; }
    bool hasNativePass() const { return r_.nativeColourPass_ != nullptr; }
    bool motionAllowed() const { return r_.motionAllowed_; }
    bool hasTimer() const { return r_.animationTimer_ != nullptr; }
    double animationInterval() const { return r_.animationInterval_.count(); }
    bool waitingForFreshFrame() const { return r_.waitingForFreshFrame_; }
    // Three answers: no value when no frame is deferred, otherwise whether the deferred one is a
    // cached redraw.
    std::optional<bool> deferredCached() const {
        return r_.deferredFrame_ ? std::optional<bool>(r_.deferredFrame_->cached) : std::nullopt;
    }
    SampleRef deferredSample() const { return r_.deferredFrame_ ? r_.deferredFrame_->sample : nullptr; }
    SampleRef latestSample() const { return r_.latestSample_; }
    // GPU slots free now (probed without keeping one).
    int freeSlots() const {
        // Takes slots without waiting until one is refused, then gives the same number back: with
        // two free, the third try fails and two signals follow. The slots are really taken
        // meanwhile, so a frame starting at that moment could find none.
        int n = 0;
        while (r_.inFlight_->wait(0s)) ++n;
        for (int i = 0; i < n; ++i) r_.inFlight_->signal();
        return n;
    }
    std::shared_ptr<gpu::CommandQueue> commandQueue() const { return r_.commandQueue_; }
    DisplayAdjustment adjustment() const {
        // The copy is made while the lock is held, so it cannot mix two adjustments.
        std::lock_guard<std::mutex> guard(r_.saturationLock_);
        return r_.adjustment_;
    }
    PhosphorPersistence& phosphor() { return r_.phosphor_; }

private:
    SaturationFrameRenderer& r_;
};

namespace testing_support {

// Declared ahead because each of the two classes uses the other; present() is defined below, where
// the layer's members are known.
class FakeMetalLayer;

class FakeDrawable final : public FrameDrawable, public std::enable_shared_from_this<FakeDrawable> {
public:
    FakeDrawable(std::shared_ptr<gpu::Texture> texture, FakeMetalLayer& layer, std::uint64_t key = 0)
        : texture_(std::move(texture)), key_(key), layer_(layer) {}
    std::shared_ptr<gpu::Texture> texture() const override { return texture_; }
    // Handlers run in the order they were added, when the presenting command buffer completes. One
    // added after that is not called for that presentation.
    void addPresentedHandler(std::function<void(platform::HostTime)> handler) override { handlers_.push_back(std::move(handler)); }
    void present(gpu::CommandBuffer& commandBuffer) override;
    std::uint64_t contentsKey() const override { return key_; }

private:
    std::shared_ptr<gpu::Texture> texture_;
    std::uint64_t key_;
    // Used again when the command buffer completes, so the layer must live until its frames have
    // finished.
    FakeMetalLayer& layer_;
    std::vector<std::function<void(platform::HostTime)>> handlers_;
};

class FakeMetalLayer final : public DrawableSource {
public:
    FakeMetalLayer(std::shared_ptr<gpu::Device> device, const platform::Clock& clock, platform::Size size)
        : device_(std::move(device)), clock_(clock), size_(size) {}
    platform::Size drawableSize() const override { return size_; }
    void setDrawableSize(platform::Size size) override { size_ = size; }
    std::optional<gpu::ColourSpace> colourSpace() const override { return gpu::ColourSpace::deviceRGB(); }
    std::shared_ptr<FrameDrawable> nextDrawable() override {
        // Runs before the withhold check and also for refused calls, so the hook can still set
        // withhold for this very request.
        if (onNextDrawable) onNextDrawable();
        if (withhold > 0) {
            --withhold;
            return nullptr;
        }
        if (keepsPixels) {
            // Three textures in turn, as a layer's drawables come back; new ones (new keys) for a new size.
            Kept& kept = kept_[nextKept_++ % kept_.size()];
            // Each slot checks the size when its turn comes. Calls one to three get keys 1, 2 and
            // 3 and the fourth gets key 1 again; after a resize the fifth call gets a new texture
            // with key 4.
            if (!kept.texture || kept.texture->width() != int(size_.width) || kept.texture->height() != int(size_.height)) {
                kept.texture = makeTexture();
                // Counts up before use, so kept textures start at key 1 and 0 remains for
                // drawables that are not kept.
                kept.key = ++lastKey_;
            }
            last = kept.texture;
            return std::make_shared<FakeDrawable>(kept.texture, *this, kept.key);
        }
        auto texture = makeTexture();
        last = texture;
        return std::make_shared<FakeDrawable>(texture, *this);
    }

    int withhold = 0;                     // drawables refused before the next one is given
    bool keepsPixels = false;             // three textures handed out in turn, with their keys
    bool discard = false;                 // presentations report 0 (discarded)
    std::function<void()> onNextDrawable;  // runs inside nextDrawable (render queue)
    // Set when a drawable is handed out, not when it is presented; a withheld request leaves it
    // alone.
    std::shared_ptr<gpu::Texture> last;
    // Goes up when present() is called, while finished follows at completion, so the difference is
    // the number of presentations still under way.
    std::atomic<int> presents{0};
    std::atomic<int> finished{0};  // presented or discarded, after the renderer's handlers

    const platform::Clock& clock() const { return clock_; }

private:
    std::shared_ptr<gpu::Texture> makeTexture() {
        // Fractions are cut off just as in the size check of nextDrawable(), so a fractional size
        // does not cause a new texture each time.
        return device_->makeTexture({gpu::PixelFormat::bgra8Unorm, int(size_.width), int(size_.height),
                                     gpu::TextureUsage::shaderWrite | gpu::TextureUsage::renderTarget});
    }
    struct Kept {
        std::shared_ptr<gpu::Texture> texture;
        std::uint64_t key = 0;
    };
    std::shared_ptr<gpu::Device> device_;
    const platform::Clock& clock_;
    platform::Size size_;
    std::array<Kept, 3> kept_;
    std::size_t nextKept_ = 0;
    std::uint64_t lastKey_ = 0;
};

inline void FakeDrawable::present(gpu::CommandBuffer& commandBuffer) {
    layer_.presents++;
    // The completion handler owns a reference, so the drawable and its handlers survive even if
    // the renderer drops them right after the commit.
    auto self = shared_from_this();
    commandBuffer.addCompletedHandler([self](gpu::CommandBuffer&) {
        const platform::HostTime presentedAt = self->layer_.discard ? platform::HostTime{} : self->layer_.clock().hostReading();
        for (auto& handler : self->handlers_) handler(presentedAt);
        // Comes last, so once the counters match, the effects of the handlers are in place too.
        self->layer_.finished++;
    });
}

// Accepts changes without storing them. Reduced motion is the one answer a test can alter, and it
// is atomic so that it may be read from another thread.
class FakeAppearance final : public platform::SystemAppearance {
public:
    std::optional<bool> darkAppearance() override { return false; }
    std::optional<bool> switchesAutomatically() override { return false; }
    bool setDarkAppearance(bool, bool) override { return true; }
    bool setSwitchesAutomatically(bool) override { return true; }
    bool reduceMotion() override { return reduce; }
    std::atomic<bool> reduce{false};
};

// Holds the renderer's GPU queue until released: command buffers run in
// commit order, so every frame committed after this one stays in flight.
class GpuHold {
public:
    explicit GpuHold(const std::shared_ptr<gpu::CommandQueue>& queue) {
        auto buffer = queue->makeCommandBuffer();
        // The work shares ownership of the gate, so it can still pass after this object is gone.
        auto gate = gate_;
        buffer->addWork([gate](gpu::WorkerPool&) {
            gate->pass();
            return platform::Status::success();
        });
        buffer->commit();
    }
    // Opens the gate even when a test returns early; otherwise the fixture's destructor would wait
    // in settle() for frames that cannot complete.
    ~GpuHold() { release(); }
    void release() { gate_->open(); }

private:
    std::shared_ptr<platform::testing::Gate> gate_ = std::make_shared<platform::testing::Gate>();
};

// Shared by the layer, the configuration and the default frames, so a plain frame matches the
// drawable pixel for pixel.
inline constexpr int kWidth = 64;
inline constexpr int kHeight = 36;

struct RendererFixture : ::testing::Test {
    using Metric = CapturePerformance::Metric;

    platform::testing::TestSystem system;
    std::shared_ptr<gpu::Device> device = gpu::Device::create({"renderer test", 2});
    std::shared_ptr<FakeMetalLayer> layer = std::make_shared<FakeMetalLayer>(device, system.clock(), platform::Size{kWidth, kHeight});
    std::shared_ptr<FakeAppearance> appearance = std::make_shared<FakeAppearance>();
    CaptureCPUSettings cpu{*system.defaults("renderer.tests"), system.notificationCenter()};
    std::shared_ptr<SaturationFrameRenderer> renderer;
    std::string logPath;

    RendererFixture() {
        // Provided before any renderer is made, so one that asks the system for the appearance
        // gets the fake.
        system.provide<platform::SystemAppearance>(appearance);
        logPath = system.root() + "/app.log";
        configureAppLog(logPath, LogAppender::rotating);
    }
    ~RendererFixture() override {
        // Stopping comes first, then the frames in flight finish while the renderer and the layer
        // still exist, and only then is the reference dropped.
        if (renderer) renderer->stop();
        settle();
        renderer.reset();
    }

    SaturationFrameRenderer::Configuration configuration(DisplayAdjustment adjustment = {}) {
        SaturationFrameRenderer::Configuration c;
        c.device = device;
        c.metalLayer = layer;
        c.adjustment = std::move(adjustment);
        c.nativeSize = {kWidth, kHeight};
        c.expectedPixelSize = {kWidth, kHeight};
        c.refreshRate = 60;
        c.logicalSize = {kWidth / 2.0, kHeight / 2.0};
        c.cpuSettings = &cpu;
        return c;
    }
    void start(SaturationFrameRenderer::Configuration c) {
        auto made = SaturationFrameRenderer::make(system, std::move(c));
        // A failed assertion leaves only start(), not the test: renderer stays as it was and the
        // test body goes on unless it checks for the failure.
        ASSERT_TRUE(made.ok()) << made.error().message;
        renderer = std::move(made).value();
        system.runUntilIdle();
    }
    void start(DisplayAdjustment adjustment = {}) { start(configuration(std::move(adjustment))); }
    SaturationFrameRenderer::TestApi api() { return SaturationFrameRenderer::TestApi(*renderer); }

    platform::HostTime hostNow() { return system.clock().hostReading(); }
    // A grey frame; its display time defaults to now.
    SampleRef frame(std::uint8_t grey, std::optional<platform::HostTime> displayedAt = std::nullopt, int width = kWidth, int height = kHeight) {
        auto image = gpu::PixelBuffer::make(width, height);
        image->setAttachment(gpu::PixelBufferAttachment::colourSpace, gpu::ColourSpace::sRGB());
        for (int y = 0; y < height; ++y) {
            // Steps by bytesPerRow rather than width * 4, because rows may be padded.
            std::uint8_t* row = image->baseAddress() + image->bytesPerRow() * y;
            for (int x = 0; x < width; ++x) {
                row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = grey;
                row[4 * x + 3] = 255;
            }
        }
        return withImage(image, displayedAt);
    }
    SampleRef withImage(std::shared_ptr<gpu::PixelBuffer> image, std::optional<platform::HostTime> displayedAt = std::nullopt) {
        auto sample = std::make_shared<platform::capture::SampleBuffer>();
        sample->imageBuffer = std::move(image);
        sample->status = 0;
        // The default is the time at which the sample is made, not delivered, so advancing the
        // clock in between makes it an older frame.
        sample->displayTime = MachClock{}.ticks(displayedAt.value_or(hostNow()));
        return sample;
    }
    SampleRef idleFrame(std::optional<platform::HostTime> displayedAt) {
        auto sample = std::make_shared<platform::capture::SampleBuffer>();
        sample->status = 1;
        // Without a time the field keeps its initial value; unlike withImage(), this does not fall
        // back to now.
        if (displayedAt) sample->displayTime = MachClock{}.ticks(*displayedAt);
        return sample;
    }
    // Hands the sample to the renderer on its capture queue and runs what follows.
    void deliver(SampleRef sample) {
        // The queued block holds its own reference, so the renderer lives until the sample has
        // been handed over.
        auto r = renderer;
        r->captureQueue()->async([r, sample] { r->enqueueSample(sample); });
        settle();
    }
    // Runs queued work until every submitted frame has completed on the GPU
    // and been reported presented, and nothing more is due.
    void settle() {
        // Waiting lets GPU completions arrive, and running the loop handles what they queued,
        // which may submit further frames. Rest therefore needs both an idle loop and equal
        // counters in the same round. The cap turns endless work into a test failure. Frames
        // presented behind a GpuHold keep the counters apart, so release it before expecting this
        // to succeed.
        for (int round = 0; round < 100; ++round) {
            system.loop().waitFor([&] { return layer->finished.load() == layer->presents.load(); });
            if (system.runUntilIdle() == 0 && layer->finished.load() == layer->presents.load()) return;
        }
        ADD_FAILURE() << "renderer did not settle";
    }
    std::int64_t count(Metric metric) {
        auto summary = renderer->performance()->summary(system.clock().uptimeReading());
        auto& totals = summary["totals"];
        auto name = std::string(CapturePerformance::rawValue(metric));
        // A metric missing from the totals counts as 0.
        return totals.contains(name) ? totals[name]["count"].get<std::int64_t>() : 0;
    }
    std::string log() {
        auto text = platform::files::readFile(logPath);
        return text.ok() ? *text : std::string();
    }
    // The drawn picture's first pixel (BGRA) of the last drawable.
    std::array<std::uint8_t, 4> drawnPixel() {
        std::array<std::uint8_t, 4> p{};
        // Stays all zero if no drawable was ever handed out.
        if (layer->last) std::memcpy(p.data(), layer->last->row(0), 4);
        return p;
    }
};

}  // namespace testing_support
}  // namespace vistrel
