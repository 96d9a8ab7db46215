// The simulated window server's pictures on a 3840 x 2160 display.
//
// BM_CompositeCapture: a capture's picture of a desktop with six windows
// (one translucent, one with see-through content, one animated: new content
// every frame), drawn again every frame. BM_CompositeSeen: the same under a
// full-display overlay at alpha 0.999 (opaque in 8 bits). Counters:
// frame_ms the mean frame, best_ms the fastest, copy_ms the fastest plain
// copy of one 3840 x 2160 BGRA frame on the same threads in the same run,
// vs_copy = best_ms / copy_ms (targets: at most 2.0 each).
// BM_CompositeHalf: the capture's picture delivered at 1920 x 1080 (a 2 x 2
// block of the display a pixel, as a stream at the display's point size
// gets it); copy_ms is still that of a 3840 x 2160 frame.
//
// BM_StreamThroughServer: a real vistrel-sim-server streams the display to
// this process as fast as buffers come back (unpaced). Counters: fps;
// vs_copy = the server's CPU time per frame / one single-threaded copy
// (target 2.5); receive_vs_copy = this process's CPU time per frame (it only
// receives and gives buffers back) / the same copy (target 0.05).
//
// BM_IdleDisplay: one refresh of a stream whose picture does not change (six
// windows, an idle frame delivered to the client), in-process; vs_copy = its
// time / one single-threaded copy (target 0.02).
//
// Run with VISTREL_BINARY_DIR set to the build folder (the server is
// started from it).
#include <benchmark/benchmark.h>

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <fstream>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include "bench/support/HostNow.h"
#include "bench/support/ProcessCpu.h"
#include "platform/capture/ScreenCapture.h"
#include "platform/core/Clock.h"
#include "platform/core/Dispatch.h"
#include "platform/core/Files.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/gpu/WorkerPool.h"
#include "platform/sim/CaptureWorld.h"
#include "platform/sim/ClientCore.h"
#include "platform/sim/Compositor.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/SocketClient.h"
#include "platform/sim/World.h"
#include "platform/sim/tests/FakeSurfaces.h"
#include "platform/testing/TestSystem.h"
#include "tests/integration/support/SimEnvironment.h"

namespace {

namespace gpu = platform::gpu;
namespace sim = platform::sim;
namespace capture = platform::capture;
using platform::Rect;
using sim::fakes::Bgra;

constexpr int kWidth = 3840;
constexpr int kHeight = 2160;

const char* kScenario = R"({
  "displays": [{"key": "uhd", "id": 1, "main": true, "origin": [0, 0],
    "modes": [{"id": 1, "width": 1920, "height": 1080, "pixelsWide": 3840, "pixelsHigh": 2160, "refreshRate": 60, "default": true}]}],
  "desktop": {"displays": {"uhd": {"colour": [0.15, 0.27, 0.45]}}},
  "pointer": {"x": 960, "y": 540}
})";


using vistrel::bench::processCpuSeconds;

// A picture with some texture, premultiplied; `alpha` below 255 makes part of it see-through.
std::shared_ptr<gpu::PixelBuffer> picture(int width, int height, std::uint8_t seed, std::uint8_t alpha = 255) {
    auto b = gpu::PixelBuffer::make(width, height);
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = b->baseAddress() + std::size_t(y) * b->bytesPerRow();
        for (int x = 0; x < width; ++x) {
            std::uint8_t a = (x < width / 4) ? alpha : 255;
            row[4 * x + 0] = std::uint8_t((x + seed) * a / 255);
            row[4 * x + 1] = std::uint8_t((y + 2 * seed) * a / 255);
            row[4 * x + 2] = std::uint8_t(((x ^ y) + seed) * a / 255);
            row[4 * x + 3] = a;
        }
    }
    return b;
}

// The best of several plain copies of one frame, over `pool` (null: this thread alone).
double copySeconds(gpu::WorkerPool* pool) {
    auto from = picture(kWidth, kHeight, 1), to = gpu::PixelBuffer::make(kWidth, kHeight);
    double best = 1e9;
    for (int run = 0; run < 12; ++run) {
        platform::HostTime start = vistrel::bench::hostNow();
        auto rows = [&](std::size_t band) {
            for (int y = int(band) * 16; y < std::min(kHeight, int(band + 1) * 16); ++y)
                std::memcpy(to->baseAddress() + std::size_t(y) * to->bytesPerRow(),
                            from->baseAddress() + std::size_t(y) * from->bytesPerRow(), std::size_t(kWidth) * 4);
        };
        if (pool) pool->parallelFor(kHeight / 16, rows);
        else
            for (std::size_t band = 0; band < kHeight / 16; ++band) rows(band);
        best = std::min(best, (vistrel::bench::hostNow() - start).count());
    }
    return best;
}

// Six windows (points of the 1920 x 1080 display at 2x); returns the animated one.
std::uint64_t desktopWindows(sim::fakes::FakeSurfaces& windows) {
    windows.add(Rect(100, 100, 800, 600), picture(1600, 1200, 10));
    windows.add(Rect(500, 300, 900, 650), picture(1800, 1300, 20));
    windows.add(Rect(1100, 150, 700, 500), picture(1400, 1000, 30), 0, 0.9);
    windows.add(Rect(200, 650, 600, 380), picture(1200, 760, 40));
    windows.add(Rect(1300, 600, 550, 420), picture(1100, 840, 50, 128));
    return windows.add(Rect(850, 700, 640, 360), picture(1280, 720, 60));
}

void composite(benchmark::State& state, bool overlay, int shrink = 1) {
    sim::World world(kScenario);
    sim::fakes::FakeSurfaces windows(world);
    std::uint64_t animated = desktopWindows(windows);
    if (overlay) windows.add(Rect(0, 0, 1920, 1080), picture(kWidth, kHeight, 70), 1000, 0.999);
    std::shared_ptr<const gpu::PixelBuffer> frames[2] = {picture(1280, 720, 61), picture(1280, 720, 62)};
    sim::Compositor compositor(static_cast<unsigned>(state.range(0)));
    auto out = gpu::PixelBuffer::make(kWidth / shrink, kHeight / shrink);
    sim::SceneSelection captured;
    captured.sharingNone = false;
    double copy = copySeconds(&compositor.workers());
    double total = 0, best = 1e9;
    std::size_t frames_ = 0;
    for (auto _ : state) {
        platform::HostTime start = vistrel::bench::hostNow();
        windows.change(animated, [&](sim::CompositeSurface& s) { s.content = frames[frames_ % 2]; });
        auto scene = sim::snapshotScene(world, 1, captured);
        compositor.compose(*scene, *out);
        double seconds = (vistrel::bench::hostNow() - start).count();
        total += seconds;
        best = std::min(best, seconds);
        ++frames_;
    }
    state.counters["frame_ms"] = total / double(frames_) * 1e3;
    state.counters["best_ms"] = best * 1e3;
    state.counters["copy_ms"] = copy * 1e3;
    state.counters["vs_copy"] = best / copy;
}

void BM_CompositeCapture(benchmark::State& state) { composite(state, false); }
void BM_CompositeSeen(benchmark::State& state) { composite(state, true); }
void BM_CompositeHalf(benchmark::State& state) { composite(state, false, 2); }

void threadCounts(benchmark::internal::Benchmark* b) {
    b->Arg(1);
    unsigned all = std::max(1u, std::thread::hardware_concurrency());
    if (all > 1) b->Arg(all);
    b->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
}

BENCHMARK(BM_CompositeCapture)->Apply(threadCounts);
BENCHMARK(BM_CompositeSeen)->Apply(threadCounts);
BENCHMARK(BM_CompositeHalf)->Apply(threadCounts);

// Counts the frames that arrive and lets each buffer go at once.
class Counter final : public capture::StreamOutput {
public:
    void didOutputSampleBuffer(capture::Stream&, const capture::SampleBuffer& sample, capture::OutputType) override {
        if (!sample.imageBuffer) return;
        std::lock_guard lock(mutex_);
        if (++pictures >= awaited_) arrived_.notify_all();
    }
    // Blocks (using no CPU) until `count` pictures have come.
    bool waitFor(std::uint64_t count, double deadline) {
        std::unique_lock lock(mutex_);
        awaited_ = count;
        return arrived_.wait_for(lock, std::chrono::duration<double>(deadline), [&] { return pictures >= count; });
    }
    std::atomic<std::uint64_t> pictures{0};

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::uint64_t awaited_ = 0;
};

// Turns the main run loop until `done` holds or `deadline` passes.
bool pumpUntil(const std::function<bool()>& done, platform::Seconds deadline) {
    const platform::HostTime end = vistrel::bench::hostNow() + deadline;
    while (!done()) {
        if (vistrel::bench::hostNow() > end) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// A real server streaming its display to this process, made once for every
// run of the benchmark (starting a server per run would swamp the figures).
struct StreamRig {
    std::string problem;
    std::string folder;
    std::unique_ptr<integration::SimEnvironment> env;
    std::unique_ptr<platform::System> system;
    std::shared_ptr<sim::ClientCore> core;
    std::shared_ptr<Counter> counter = std::make_shared<Counter>();
    std::shared_ptr<capture::Stream> stream;
    double copy = 0;

    StreamRig() {
        auto made = platform::files::makeTemporaryFolder("sim-bench");
        if (!made) {
            problem = made.error().message;
            return;
        }
        folder = *made;
        std::string scenario = folder + "/uhd.json";
        (void)platform::files::atomicWrite(scenario, kScenario);
        auto started = integration::SimEnvironment::start(scenario);
        if (!started) {
            problem = started.error().message;
            return;
        }
        env = std::move(*started);
        system = platform::makeProductionSystem();
        auto connected = sim::connectToServer(*system, env->socketPath(), "sim-bench");
        if (!connected) {
            problem = connected.error().message;
            return;
        }
        core = *connected;
        sim::installClientServices(*system, core);
        (void)core->call("admin.capture-pace", sim::Json{{"paced", false}});
        auto& sc = system->get<capture::ScreenCapture>();
        std::optional<capture::ShareableContent> content;
        sc.getShareableContent({}, [&](auto r) { content = r.valueOr({}); });
        if (!pumpUntil([&] { return content.has_value(); }, platform::Seconds(10)) || content->displays.empty()) {
            problem = "no shareable display";
            return;
        }
        capture::StreamConfiguration configuration;
        configuration.showsCursor = false;
        stream = sc.makeStream(capture::ContentFilter::display(content->displays[0]), configuration, {});
        (void)stream->addStreamOutput(counter, capture::OutputType::screen, system->makeQueue("sim-bench.samples"));
        std::optional<platform::Status> running;
        stream->startCapture([&](platform::Status s) { running = s; });
        if (!pumpUntil([&] { return running.has_value() && counter->pictures >= 10; }, platform::Seconds(20))) problem = "the stream did not start";
        copy = copySeconds(nullptr);
    }
    ~StreamRig() {
        if (stream) stream->stopCapture(nullptr);
        if (core) core->close();
        env.reset();
        if (!folder.empty()) (void)platform::files::removeAll(folder);
    }
};

void BM_StreamThroughServer(benchmark::State& state) {
    static StreamRig rig;
    if (!rig.problem.empty()) return state.SkipWithError(rig.problem.c_str());
    pid_t server = rig.env->server().pid();
    std::uint64_t firstFrame = rig.counter->pictures;
    double serverStart = processCpuSeconds(server), clientStart = processCpuSeconds();
    const platform::HostTime wallStart = vistrel::bench::hostNow();
    // Ten frames an iteration, so this thread wakes rarely (its CPU counts as the client's).
    for (auto _ : state)
        if (!rig.counter->waitFor(rig.counter->pictures + 10, 10)) return state.SkipWithError("the frames stopped");
    double wall = (vistrel::bench::hostNow() - wallStart).count();
    double frames = std::max(1.0, double(rig.counter->pictures - firstFrame));
    double serverCpu = processCpuSeconds(server) - serverStart, clientCpu = processCpuSeconds() - clientStart;
    state.counters["fps"] = frames / wall;
    state.counters["copy_ms"] = rig.copy * 1e3;
    state.counters["server_cpu_ms"] = serverCpu / frames * 1e3;
    state.counters["vs_copy"] = serverCpu / frames / rig.copy;
    state.counters["receive_vs_copy"] = clientCpu / frames / rig.copy;
}

BENCHMARK(BM_StreamThroughServer)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_IdleDisplay(benchmark::State& state) {
    platform::testing::TestSystem system;
    sim::World world(kScenario);
    sim::fakes::FakeSurfaces windows(world);
    desktopWindows(windows);
    auto app = world.connect(system, "bench");
    app->install(system);
    auto& sc = system.get<capture::ScreenCapture>();
    std::optional<capture::ShareableContent> content;
    sc.getShareableContent({}, [&](auto r) { content = r.valueOr({}); });
    system.runUntilIdle();
    auto counter = std::make_shared<Counter>();
    auto stream = sc.makeStream(capture::ContentFilter::display(content->displays.at(0)), {}, {});
    (void)stream->addStreamOutput(counter, capture::OutputType::screen, system.makeQueue("bench.samples"));
    stream->startCapture(nullptr);
    system.advance(platform::Seconds(0.1));  // the first picture; every refresh after it is idle
    double copy = copySeconds(nullptr);
    std::uint64_t pictures = counter->pictures;
    double total = 0, best = 1e9;
    std::size_t ticks = 0;
    for (auto _ : state) {
        platform::HostTime start = vistrel::bench::hostNow();
        system.advance(platform::Seconds(1.0 / 60));
        double seconds = (vistrel::bench::hostNow() - start).count();
        total += seconds;
        best = std::min(best, seconds);
        ++ticks;
    }
    if (counter->pictures != pictures) state.SkipWithError("the idle display drew a picture");
    state.counters["tick_us"] = total / double(ticks) * 1e6;
    state.counters["copy_ms"] = copy * 1e3;
    state.counters["vs_copy"] = total / double(ticks) / copy;
}

BENCHMARK(BM_IdleDisplay)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);  // the production run loop of the streaming client
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
