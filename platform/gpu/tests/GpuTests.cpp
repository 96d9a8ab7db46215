/*
 * Tests the device through its public calls: compute dispatch, completion and order of command
 * buffers, injected failures, textures over pixel buffers, zeroed allocations, paced progress and
 * the lane maths. The fixture registers stampKernel before it creates a device, and its pipeline
 * helper goes from source to library, function and pipeline state. Work and handlers can run on
 * other threads; where they capture locals by reference, the test waits for its buffers before
 * reading the results or leaving.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include "platform/gpu/Device.h"
#include "platform/gpu/Lanes.h"
#include "platform/testing/TestSystem.h"

using namespace std::chrono_literals;

namespace platform::gpu {
namespace {

// Writes x + 1000 y into every destination texel's first byte pair, and the
// Boolean constant into the fourth byte, so coverage and bindings show.
void stampKernel(const ComputeArguments& args, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1) {
    Texture* out = args.texture(1);
    const std::uint32_t* add = args.as<std::uint32_t>(2);
    for (std::uint32_t y = y0; y < y1; ++y)
        for (std::uint32_t x = x0; x < x1; ++x) {
            std::uint8_t* p = out->row(static_cast<int>(y)) + 4 * x;
            // Column 5 with 3 bound stores 8. The third byte is not written.
            p[0] = static_cast<std::uint8_t>((x + *add) & 0xff);
            p[1] = static_cast<std::uint8_t>(y & 0xff);
            // True stores 1 and false 2, so neither looks like a zero byte that was never written.
            p[3] = args.booleanConstant(0) ? 1 : 2;
        }
}

// The body is empty: the name stamp leads to the C++ function registered under it, which writes
// the pixels.
const char* kSource = "kernel void stamp(texture2d<half> in [[texture(0)]], ...) {}";

class GpuTest : public ::testing::Test {
protected:
    void SetUp() override {
        registerComputeFunction({"stamp", {0}, &stampKernel});
        device = Device::create({"test", 4});
    }
    // Builds the stamp pipeline with Boolean constant 0 set to the given value. It checks with
    // EXPECT because the ASSERT macros need a function that returns void.
    std::shared_ptr<ComputePipelineState> pipeline(bool constant) {
        auto library = device->makeLibrary(kSource);
        EXPECT_TRUE(library.ok());
        FunctionConstantValues values;
        values.setBoolean(constant, 0);
        auto function = (*library)->makeFunction("stamp", values);
        EXPECT_TRUE(function.ok());
        auto state = device->makeComputePipelineState(**function);
        EXPECT_TRUE(state.ok());
        return *state;
    }
    std::shared_ptr<Device> device;
};

TEST_F(GpuTest, DispatchCoversTheGridAndCompletesOnTheQueueThread) {
    auto queue = device->makeCommandQueue();
    ASSERT_TRUE(queue);
    // Neither side is a multiple of the 16 by 16 groups (37 = 16 + 16 + 5, 21 = 16 + 5), so
    // partial groups at the right and bottom are covered as well.
    auto texture = device->makeTexture({PixelFormat::bgra8Unorm, 37, 21, TextureUsage::shaderWrite});
    auto buffer = queue->makeCommandBuffer();
    auto* encoder = buffer->makeComputeCommandEncoder();
    ASSERT_NE(encoder, nullptr);
    encoder->setComputePipelineState(pipeline(true));
    encoder->setTexture(texture, 1);
    std::uint32_t add = 3;
    encoder->setBytes(&add, sizeof add, 2);
    encoder->dispatchThreads({37, 21, 1}, {16, 16, 1});
    encoder->endEncoding();
    std::atomic<bool> handlerOnOtherThread{false};
    auto caller = std::this_thread::get_id();
    buffer->addCompletedHandler([&](CommandBuffer& b) {
        handlerOnOtherThread = std::this_thread::get_id() != caller && b.status() == CommandBufferStatus::completed;
    });
    buffer->commit();
    buffer->waitUntilCompleted();
    EXPECT_TRUE(handlerOnOtherThread);
    for (int y = 0; y < 21; ++y)
        for (int x = 0; x < 37; ++x) {
            // ASSERT stops at the first wrong pixel instead of listing up to 777.
            ASSERT_EQ(texture->row(y)[4 * x], (x + 3) & 0xff);
            ASSERT_EQ(texture->row(y)[4 * x + 1], y);
            ASSERT_EQ(texture->row(y)[4 * x + 3], 1);
        }
}

// A waiter that sees a buffer done may end what its handlers captured (a
// frame's context, a test's System): by then the captures are released on
// the queue's thread, and the buffer no longer counts as in flight.
TEST_F(GpuTest, ABufferIsDoneOnlyOnceItsHandlersAndWhatTheyHeldAreGone) {
    // Notes, as it is destroyed, how many buffers the device still counts as in flight.
    struct Capture {
        std::shared_ptr<Device> device;
        std::shared_ptr<std::atomic<long>> inFlightAtRelease;
        ~Capture() {
            if (device) *inFlightAtRelease = static_cast<long>(device->buffersInFlight());
        }
    };
    auto queue = device->makeCommandQueue();
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "failed buffer" : "completed buffer");
        device->failures().commandBufferError = failing;
        auto inFlightAtRelease = std::make_shared<std::atomic<long>>(-1);
        // The declared destructor leaves Capture without an implicit move, so the temporary is
        // copied in and stores a count as it ends. The release after commit overwrites that value.
        auto capture = std::make_shared<Capture>(Capture{device, inFlightAtRelease});
        std::weak_ptr<Capture> released = capture;
        auto buffer = queue->makeCommandBuffer();
        buffer->addCompletedHandler([capture](CommandBuffer&) {});
        // From here the handler holds the only strong reference, so released expires exactly when
        // the handler's copy goes.
        capture.reset();
        buffer->commit();
        buffer->waitUntilCompleted();
        EXPECT_TRUE(released.expired());
        EXPECT_EQ(device->buffersInFlight(), 0u);
        // 1 means this buffer was still counted when its captures went; 0 would mean it had been
        // dropped first.
        EXPECT_EQ(inFlightAtRelease->load(), 1) << "the captures went after the buffer stopped counting";
    }
    device->failures().commandBufferError = false;
}

// Each switch is put back before the next step, so a refusal comes from one cause at a time.
TEST_F(GpuTest, InjectedFailures) {
    device->failures().noCommandQueue = true;
    EXPECT_FALSE(device->makeCommandQueue());
    device->failures().noCommandQueue = false;
    auto queue = device->makeCommandQueue();

    device->failures().noComputeEncoder = true;
    EXPECT_EQ(queue->makeCommandBuffer()->makeComputeCommandEncoder(), nullptr);
    device->failures().noComputeEncoder = false;

    device->failures().commandBufferError = true;
    auto failing = queue->makeCommandBuffer();
    bool sawError = false;
    failing->addCompletedHandler([&](CommandBuffer& b) { sawError = b.status() == CommandBufferStatus::error; });
    failing->commit();
    failing->waitUntilCompleted();
    EXPECT_TRUE(sawError);
    EXPECT_TRUE(failing->error().has_value());
    device->failures().commandBufferError = false;

    device->failures().libraryCompileFails = true;
    EXPECT_FALSE(device->makeLibrary(kSource).ok());
    device->failures().libraryCompileFails = false;
    // Fails with the switch off, because no function is registered under this name.
    EXPECT_FALSE(device->makeLibrary("kernel void missingKernel(texture2d<half> t) {}").ok());
    auto library = device->makeLibrary(kSource);
    EXPECT_FALSE((*library)->makeFunction("stamp", {}).ok());  // the constant must be set
    EXPECT_FALSE((*library)->makeFunction("other", {}).ok());

    // A static switch, not tied to this test's device, so it must be on again for whatever runs
    // next.
    Device::setSystemDefaultAvailable(false);
    EXPECT_FALSE(Device::systemDefault());
    Device::setSystemDefaultAvailable(true);
    EXPECT_TRUE(Device::systemDefault());
}

TEST_F(GpuTest, TextureCacheSharesPixelBufferMemoryAndChecksShape) {
    auto cache = TextureCache::create(device);
    ASSERT_TRUE(cache);
    auto pixels = PixelBuffer::make(8, 4);
    // Byte 12 is the blue of pixel 3 in row 0, set through the buffer and read below through the
    // texture.
    pixels->baseAddress()[4 * 3] = 77;
    auto texture = cache->makeTexture(pixels, PixelFormat::bgra8Unorm, 8, 4, 0);
    ASSERT_TRUE(texture.ok());
    EXPECT_EQ((*texture)->row(0)[4 * 3], 77);
    // Each refusal differs from the accepted call in one argument: width 9 for 8, an 8-byte format
    // for a 4-byte one, then 1 for 0 at the end.
    EXPECT_FALSE(cache->makeTexture(pixels, PixelFormat::bgra8Unorm, 9, 4, 0).ok());
    EXPECT_FALSE(cache->makeTexture(pixels, PixelFormat::rgba16Float, 8, 4, 0).ok());
    EXPECT_FALSE(cache->makeTexture(pixels, PixelFormat::bgra8Unorm, 8, 4, 1).ok());
    device->failures().noTextureCache = true;
    EXPECT_FALSE(TextureCache::create(device));
}

// New pixel buffers and textures are zero in every byte, the rows' padding
// too, also where freed pictures lay (a sanitizer build fills fresh memory
// with a marker byte, so leaving a byte unset shows).
TEST_F(GpuTest, NewPixelBuffersAndTexturesAreZeroed) {
    auto zeroed = [](const std::uint8_t* bytes, std::size_t length) {
        return std::all_of(bytes, bytes + length, [](std::uint8_t b) { return b == 0; });
    };
    // The second round may be given the memory the first filled with 0xff and freed, which shows
    // up an allocation that is not cleared.
    for (int round = 0; round < 2; ++round) {
        // 333 pixels take 1332 bytes, not a multiple of 64, so rows end in padding.
        auto pixels = PixelBuffer::make(333, 67);
        ASSERT_TRUE(pixels);
        const std::size_t length = pixels->bytesPerRow() * 67;
        EXPECT_TRUE(zeroed(pixels->baseAddress(), length));
        std::memset(pixels->baseAddress(), 0xff, length);
        auto texture = device->makeTexture({PixelFormat::rgba16Float, 333, 67});
        ASSERT_TRUE(texture);
        EXPECT_TRUE(zeroed(texture->row(0), texture->bytesPerRow() * 67));
        std::memset(texture->row(0), 0xff, texture->bytesPerRow() * 67);
    }
}

TEST_F(GpuTest, BuffersRunInCommitOrder) {
    auto queue = device->makeCommandQueue();
    std::vector<int> order;
    std::mutex m;
    std::vector<std::shared_ptr<CommandBuffer>> buffers;
    for (int i = 0; i < 5; ++i) {
        auto b = queue->makeCommandBuffer();
        b->addWork([&, i](WorkerPool&) {
            std::lock_guard<std::mutex> lock(m);
            order.push_back(i);
            return Status::success();
        });
        b->commit();
        buffers.push_back(b);
    }
    // Waiting for all five lets order be read without the lock.
    for (auto& b : buffers) b->waitUntilCompleted();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

// A long piece of work tells its progress as its loop iterations finish, also
// those run by the pool's other threads and by loops nested in an iteration;
// reports are paced, and all come before the completed handlers. Time passing
// while nothing finishes is not progress.
TEST(CommandBufferProgress, FinishedIterationsReportPacedAndBeforeCompletion) {
    struct Case {
        const char* name;
        unsigned threads;
        bool nested;
    };
    for (const Case& c : {Case{"one thread", 1, false}, Case{"pool", 4, false}, Case{"nested loop", 4, true}}) {
        SCOPED_TRACE(c.name);
        platform::testing::VirtualClock clock;
        auto device = Device::create({"test", c.threads, &clock});
        auto buffer = device->makeCommandQueue()->makeCommandBuffer();
        std::atomic<int> reports{0};
        int reportsWhileIdle = -1, reportsAtCompletion = -1;
        buffer->addProgressHandler([&](CommandBuffer&) { reports.fetch_add(1); });
        buffer->addWork([&](WorkerPool& pool) {
            clock.step(5s);  // waiting on nothing: no iteration finished
            reportsWhileIdle = reports.load();
            // 40 iterations of 0.06 s each: 2.4 s of work, so at most 24 reports.
            pool.parallelFor(c.nested ? 4 : 40, [&](std::size_t) {
                if (!c.nested) return clock.step(0.06s);
                // 4 outer times 10 inner iterations: the same 40 steps and 2.4 s as the flat loop.
                pool.parallelFor(10, [&](std::size_t) { clock.step(0.06s); });
            });
            return Status::success();
        });
        buffer->addCompletedHandler([&](CommandBuffer&) { reportsAtCompletion = reports.load(); });
        buffer->commit();
        buffer->waitUntilCompleted();
        EXPECT_EQ(reportsWhileIdle, 0);
        // 0.06 s is short of the tenth and 0.12 s past it, so 40 iterations give 20 reports. With
        // more threads the clock steps and reports interleave, so only bounds are checked.
        if (c.threads == 1) {
            EXPECT_EQ(reports.load(), 20) << "one report every second iteration";
        }
        EXPECT_GE(reports.load(), 1);
        EXPECT_LE(reports.load(), 24) << "paced at one report a tenth of a second";
        // Equal counts mean no report came after the completed handler.
        EXPECT_EQ(reportsAtCompletion, reports.load());
    }
}

TEST(Lanes, ElementaryFunctionsMatchTheLibrary) {
    alignas(64) float xs[kLaneCount];
    double worstPow = 0, worstExp = 0;
    for (int k = 0; k < 4000; ++k) {
        // Evenly spaced inputs from 0.0001 to about 1.5, which puts the vexp2 argument between
        // about -15 and 15.
        for (int i = 0; i < kLaneCount; ++i) xs[i] = 1e-4f + (k * kLaneCount + i) * (1.5f / (4000 * kLaneCount));
        FloatLanes x = loadLanes(xs);
        FloatLanes p = vpow(x, 1.0f / 2.4f), q = vpow(x, 2.4f), e = vexp2(x * 20.0f - 15.0f);
        for (int i = 0; i < kLaneCount; ++i) {
            // Relative error: the ratio to the library's double result, less 1.
            worstPow = std::max(worstPow, std::fabs(p[i] / std::pow(double(xs[i]), 1 / 2.4) - 1));
            worstPow = std::max(worstPow, std::fabs(q[i] / std::pow(double(xs[i]), 2.4) - 1));
            worstExp = std::max(worstExp, std::fabs(e[i] / std::exp2(double(xs[i]) * 20 - 15) - 1));
        }
    }
    EXPECT_LT(worstPow, 4e-6);
    EXPECT_LT(worstExp, 1e-6);
    // Negative inputs tell floor from truncation: -1.5 goes down to -2, and -0.25 less its floor
    // of -1 is 0.75.
    FloatLanes f = vfloor(splat<FloatLanes>(-1.5f));
    EXPECT_EQ(f[0], -2.0f);
    EXPECT_EQ(fract(splat<FloatLanes>(-0.25f))[0], 0.75f);
}

}  // namespace
}  // namespace platform::gpu
