// BM_RendererStages: one display's renderer in-process, fed 3840 x 2160 BGRA
// desktop frames that change every time (full grade, native pass), against the native
// pass alone plus one plain copy of the frame, in the same run. Counters:
// frame_ms the mean whole frame (intake to GPU completion), best_ms the
// fastest, native_ms the fastest plain native pass, stateful_ms the fastest
// pass through a display's state over the same frames and drawables (what the
// renderer grades with), copy_ms the fastest copy, renderer_vs_grade_copy =
// best_ms / (stateful_ms + copy_ms). The renderer runs
// on the test System (its queues on this thread); the GPU stand-in on every core.
//
// BM_EndToEnd/1 and /2: a real vistrel-sim-server on dual-uhd (an animated
// window on each 3840 x 2160 display, so every refresh is a new picture) and,
// in this process, one capture session per display with the full grade, from
// the stream to the presented overlay. Counters: fps per display (presented
// frames); cores (CPU seconds of this process and the server per second);
// latency_frames (display time to presentation: from the refresh a picture
// shows to the one its graded frame is presented at, the mean over fresh
// frames, in refresh intervals); late_share (the share of them presented after
// the next refresh); and, per frame against one plain
// copy of a 3840 x 2160 frame on this machine's workers: composite_vs_copy
// (the server's CPU time per delivered frame), delivery_vs_copy (display time
// to arrival here; delivery_ms the same in milliseconds, as one copy's time
// moves with the machine's load), intake_vs_copy (arrival to submission), grade_vs_copy (the
// GPU stand-in's time) and present_vs_copy (completion to presentation).
// These per-frame means cover every session, over the whole seconds of the
// run (not the sessions' start-up and reveal before it).
//
// BM_RetroEndToEnd/<look>: the same server with one session whose adjustment
// is a retro look (preset values) on the first 3840 x 2160 display. Counters:
// fps (presented frames a second; the target is 30), cores, frame_vs_copy
// (seconds a presented frame against one plain copy) and watchdog_trips (the
// session taken off as a stalled presentation; it is started again and the
// run goes on). PLATFORM_LANE_LEVEL=avx2 measures the AVX2 level.
// Run with VISTREL_BINARY_DIR set to the build folder.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include "bench/support/HostNow.h"
#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/capture/CaptureGeometry.h"
#include "Vistrel/capture/CaptureHealthRegistry.h"
#include "Vistrel/capture/CaptureOverlayController.h"
#include "Vistrel/capture/CaptureRecoveryFade.h"
#include "Vistrel/capture/MissionControlMonitor.h"
#include "Vistrel/capture/SaturationFrameRenderer.h"
#include "Vistrel/colour/NativeGradeState.h"
#include "bench/support/ProcessCpu.h"
#include "platform/core/Json.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"
#include "platform/sim/ClientCore.h"
#include "platform/sim/SocketClient.h"
#include "tests/integration/support/SimEnvironment.h"
#include "platform/core/Clock.h"
#include "platform/gpu/Device.h"
#include "platform/gpu/Lanes.h"
#include "bench/support/GradeFixtures.h"
#include "platform/testing/TestSystem.h"

namespace {
namespace gpu = platform::gpu;
using namespace vistrel;

constexpr int kWidth = 3840;
constexpr int kHeight = 2160;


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
        const std::size_t index = next_++ % textures_.size();
        return std::make_shared<Drawable>(textures_[index], index + 1, *this);
    }
    std::atomic<int> finished{0};
    std::atomic<platform::HostTime> finishedAt{};

private:
    class Drawable final : public FrameDrawable {
    public:
        Drawable(std::shared_ptr<gpu::Texture> t, std::uint64_t key, BenchLayer& layer) : texture_(std::move(t)), key_(key), layer_(layer) {}
        std::shared_ptr<gpu::Texture> texture() const override { return texture_; }
        std::uint64_t contentsKey() const override { return key_; }
        void addPresentedHandler(std::function<void(platform::HostTime)> handler) override { handler_ = std::move(handler); }
        void present(gpu::CommandBuffer& buffer) override {
            auto handler = handler_;
            BenchLayer* layer = &layer_;
            buffer.addCompletedHandler([handler, layer](gpu::CommandBuffer&) {
                if (handler) handler(vistrel::bench::hostNow());
                layer->finishedAt = vistrel::bench::hostNow();
                layer->finished++;
            });
        }

    private:
        std::shared_ptr<gpu::Texture> texture_;
        std::uint64_t key_;
        BenchLayer& layer_;
        std::function<void(platform::HostTime)> handler_;
    };
    std::shared_ptr<gpu::Device> device_;
    std::array<std::shared_ptr<gpu::Texture>, 3> textures_;
    std::size_t next_ = 0;
};

double bestCopy(gpu::Device& device, const gpu::PixelBuffer& frame, gpu::Texture& target) {
    double best = 1e9;
    for (int run = 0; run < 12; ++run) {
        const platform::HostTime start = vistrel::bench::hostNow();
        device.workers().parallelFor(kHeight / 8, [&](std::size_t band) {
            for (int y = int(band) * 8; y < int(band) * 8 + 8; ++y)
                std::memcpy(target.row(y), frame.baseAddress() + y * frame.bytesPerRow(), 4 * kWidth);
        });
        best = std::min(best, (vistrel::bench::hostNow() - start).count());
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
        const platform::HostTime start = vistrel::bench::hostNow();
        auto buffer = queue->makeCommandBuffer();
        if (!(*pass)->encode(frame, target, *prepared, gpu::ColourSpace::deviceRGB(), buffer)) return 0;
        buffer->commit();
        buffer->waitUntilCompleted();
        best = std::min(best, (vistrel::bench::hostNow() - start).count());
    }
    return best;
}

// The native pass through a display's state, as the renderer grades: the
// same two alternating frames into the same three kept drawables, so the
// baseline keeps the same tiles the renderer keeps.
double bestStatefulPass(const std::shared_ptr<gpu::Device>& device, const std::shared_ptr<gpu::PixelBuffer> (&frames)[2],
                        const std::array<std::shared_ptr<gpu::Texture>, 3>& targets, const DisplayAdjustment& adjustment) {
    auto cache = gpu::TextureCache::create(device);
    auto queue = device->makeCommandQueue();
    auto pass = NativeColourPass::make(device, cache);
    if (!pass.ok()) return 0;
    auto grade = ColourGrade::prepare(adjustment);
    auto prepared = (*pass)->prepare(adjustment, grade.arguments, grade.custom.arguments);
    NativeGradeState gradeState;
    double best = 1e9;
    for (int run = 0; run < 24; ++run) {
        const platform::HostTime start = vistrel::bench::hostNow();
        auto buffer = queue->makeCommandBuffer();
        const std::size_t drawable = std::size_t(run) % targets.size();
        if (!(*pass)->encode(frames[run % 2], targets[drawable], *prepared, gpu::ColourSpace::deviceRGB(), buffer, gradeState, drawable + 1))
            return 0;
        buffer->commit();
        buffer->waitUntilCompleted();
        if (run >= 6) best = std::min(best, (vistrel::bench::hostNow() - start).count());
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
    std::array<std::shared_ptr<gpu::Texture>, 3> kept;
    for (auto& t : kept) t = device->makeTexture({gpu::PixelFormat::bgra8Unorm, kWidth, kHeight, gpu::TextureUsage::shaderWrite});
    const double statefulSeconds = bestStatefulPass(device, frames, kept, SaturationFrameRenderer::effectiveAdjustment(adjustment));
    if (!(nativeSeconds > 0) || !(statefulSeconds > 0)) {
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
        sample->displayTime = MachClock{}.ticks(system.clock().hostReading());
        const int before = layer->finished.load();
        const platform::HostTime start = vistrel::bench::hostNow();
        renderer->captureQueue()->async([renderer, sample] { renderer->enqueueSample(sample); });
        system.loop().waitFor([&] { return layer->finished.load() > before; }, platform::Seconds(30));
        const double seconds = (layer->finishedAt.load() - start).count();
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
    state.counters["stateful_ms"] = statefulSeconds * 1e3;
    state.counters["copy_ms"] = copySeconds * 1e3;
    state.counters["renderer_vs_grade_copy"] = best / (statefulSeconds + copySeconds);
}

BENCHMARK(BM_RendererStages)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// The recovery monitor's part for sessions without a guard process.
class ReadyRegistry final : public CaptureHealthRegistry {
public:
    bool ready() const override { return true; }
    void registerHealth(const std::shared_ptr<RenderHealth>&, std::optional<std::uint32_t>) override {}
    void unregisterHealth(const std::shared_ptr<RenderHealth>&) override {}
};

// Runs the main run loop until `done` (checked every few milliseconds) or
// the deadline. The loop sleeps while it has nothing to do, as the app's
// does: a loop that polls would spend a core of its own and take it from
// the pipeline measured.
bool pumpUntil(const std::function<bool()>& done, platform::Seconds deadline) {
    const platform::HostTime end = vistrel::bench::hostNow() + deadline;
    while (!done()) {
        const double left = (end - vistrel::bench::hostNow()).count();
        if (left <= 0) return false;
        QEventLoop loop;
        QTimer::singleShot(std::chrono::milliseconds(std::max(1, int(std::min(left, 0.005) * 1e3))), &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// Seconds: the mean of a duration metric over every session, in the whole
// seconds of system uptime from `from` on (the measured run, not the
// session's start-up and reveal before it).
double mean(const std::vector<platform::json::Json>& summaries, const char* metric, double from) {
    double sum = 0, count = 0;
    for (const auto& summary : summaries) {
        auto seconds = summary.find("seconds");
        if (seconds == summary.end() || !seconds->is_array()) continue;
        for (const auto& row : *seconds) {
            if (row.value("secondsAgo", 0.0) > from) continue;
            auto metrics = row.find("metrics");
            if (metrics == row.end() || !metrics->is_object()) continue;
            auto it = metrics->find(metric);
            if (it == metrics->end() || !it->is_object()) continue;
            const double n = it->value("count", 0.0);
            sum += n * it->value("meanMs", 0.0);
            count += n;
        }
    }
    return count > 0 ? sum / count / 1e3 : 0;
}

// A server and `displays` running sessions, made once per argument.
struct EndToEndRig {
    std::string problem;
    std::unique_ptr<integration::SimEnvironment> env;
    std::unique_ptr<platform::System> system;
    std::shared_ptr<platform::sim::ClientCore> core;
    ReadyRegistry registry;
    // The sessions' shared objects belong to this rig's System: the process's
    // shared ones keep the first System they saw, which the next rig replaces.
    std::unique_ptr<CaptureCPUSettings> cpu;
    std::shared_ptr<CaptureRecoveryFade> fade;
    std::shared_ptr<MissionControlMonitor> missionControl;
    std::vector<std::shared_ptr<CaptureOverlayController>> sessions;
    double copy = 0;

    DisplayAdjustment adjustment;
    CaptureOverlayController::Dependencies dependencies;

    EndToEndRig(int displays, DisplayAdjustment graded) : adjustment(std::move(graded)) {
        auto started = integration::SimEnvironment::start("dual-uhd", 20);
        if (!started) {
            problem = started.error().message;
            return;
        }
        env = std::move(*started);
        system = platform::makeProductionSystem();
        platform::System::setCurrent(system.get());
        auto connected = platform::sim::connectToServer(*system, env->socketPath(), "Vistrel");
        if (!connected) {
            problem = connected.error().message;
            return;
        }
        core = *connected;
        platform::sim::installClientServices(*system, core);
        auto& services = system->get<platform::DisplayServices>();
        auto active = services.activeDisplayList(8).value;
        if (int(active.size()) < displays) {
            problem = "the world has fewer displays";
            return;
        }
        cpu = std::make_unique<CaptureCPUSettings>(*system->defaults("capture.bench"), system->notificationCenter());
        fade = std::make_shared<CaptureRecoveryFade>(*system);
        missionControl = std::make_shared<MissionControlMonitor>(*system);
        dependencies.healthRegistry = &registry;
        dependencies.cpuSettings = cpu.get();
        dependencies.recoveryFade = fade.get();
        dependencies.missionControl = missionControl.get();
        for (int i = 0; i < displays; ++i) {
            sessions.push_back(nullptr);
            if (!startSession(std::size_t(i))) return;
        }
        const bool shown = pumpUntil([&] {
            return std::all_of(sessions.begin(), sessions.end(), [](const auto& s) {
                return s->isStopped() || s->status().colourBlend >= 1.0;
            });
        }, platform::Seconds(60));
        for (const auto& s : sessions)
            if (s->isStopped()) problem = "a session failed: " + s->failureMessage();
        if (problem.empty() && !shown) problem = "the overlays were not revealed";
        auto device = gpu::Device::create({"bench copy"});
        auto frame = bench::makeDesktopFrame(kWidth, kHeight, 1);
        auto target = device->makeTexture({gpu::PixelFormat::bgra8Unorm, kWidth, kHeight, gpu::TextureUsage::shaderWrite});
        copy = bestCopy(*device, *frame, *target);
    }
    // A session on the index-th active display, replacing one that stopped.
    bool startSession(std::size_t index) {
        auto& services = system->get<platform::DisplayServices>();
        auto active = services.activeDisplayList(8).value;
        auto info = index < active.size() ? displayInfoFromDisplayServices(services, active[index]) : std::nullopt;
        auto made = info ? CaptureOverlayController::make(*system, *info, adjustment, true, dependencies)
                         : platform::Result<std::shared_ptr<CaptureOverlayController>>(platform::Error("no mode"));
        if (!made.ok()) {
            problem = made.error().message;
            return false;
        }
        sessions[index] = made.value();
        sessions[index]->start();
        return true;
    }
    ~EndToEndRig() {
        for (const auto& s : sessions) if (s) s->stop();
        sessions.clear();
        if (fade) fade->closeAll();
        pumpUntil([] { return false; }, platform::Seconds(0.3));
        if (core) core->close();
        env.reset();
    }
};

// Kept across the runs of one argument; emptied before the application
// object goes, since the rigs' overlay windows must not outlive it.
std::map<std::string, std::unique_ptr<EndToEndRig>>& endToEndRigs() {
    static std::map<std::string, std::unique_ptr<EndToEndRig>> rigs;
    return rigs;
}

EndToEndRig& endToEndRig(const std::string& key, int displays, const DisplayAdjustment& adjustment) {
    auto& rigs = endToEndRigs();
    if (!rigs[key]) {
        rigs.clear();  // one server at a time
        rigs[key] = std::make_unique<EndToEndRig>(displays, adjustment);
    }
    return *rigs[key];
}

std::uint64_t presentedFrames(const EndToEndRig& rig) {
    std::uint64_t n = 0;
    for (const auto& s : rig.sessions) n += RenderHealth::TestApi(*s->renderer()->health()).stamps().presentation.presented;
    return n;
}

void BM_EndToEnd(benchmark::State& state) {
    const int displays = int(state.range(0));
    auto& r = endToEndRig("grade/" + std::to_string(displays), displays, bench::fullGrade());
    if (!r.problem.empty()) return state.SkipWithError(r.problem.c_str());
    auto presented = [&] { return presentedFrames(r); };
    const pid_t server = r.env->server().pid();
    // Display time to presented time of each fresh frame, as the renderer hears of it.
    struct Latency {
        std::mutex lock;
        double sum = 0;
        std::uint64_t count = 0, late = 0;
    };
    auto latency = std::make_shared<Latency>();
    const double refresh = 1.0 / 60;
    for (const auto& s : r.sessions)
        s->renderer()->setPresentationProbe([latency, refresh](platform::HostTime displayed, platform::HostTime presented) {
            const double seconds = platform::secondsOf(presented) - platform::secondsOf(displayed);
            std::lock_guard<std::mutex> guard(latency->lock);
            latency->sum += seconds;
            ++latency->count;
            if (seconds > 1.5 * refresh) ++latency->late;
        });
    const std::uint64_t first = presented();
    const platform::HostTime start = vistrel::bench::hostNow();
    const double cpuStart = bench::processCpuSeconds() + bench::processCpuSeconds(server);
    const double serverStart = bench::processCpuSeconds(server);
    const platform::Uptime uptimeStart = r.system->clock().uptimeReading();
    for (auto _ : state) pumpUntil([] { return false; }, platform::Seconds(0.25));
    for (const auto& s : r.sessions) s->renderer()->setPresentationProbe(nullptr);
    const double wall = (vistrel::bench::hostNow() - start).count();
    const double frames = std::max(1.0, double(presented() - first));
    const double cpu = bench::processCpuSeconds() + bench::processCpuSeconds(server) - cpuStart;
    const double serverCpu = bench::processCpuSeconds(server) - serverStart;
    for (const auto& s : r.sessions)
        if (s->isStopped()) return state.SkipWithError(("a session failed: " + s->failureMessage()).c_str());

    // Whole seconds inside the run: from the first second that began after it started.
    const platform::Uptime end = r.system->clock().uptimeReading();
    const double uptimeEnd = end.time_since_epoch().count();
    const double within = std::floor(uptimeEnd) - std::floor(platform::secondsOf(uptimeStart)) - 1;
    std::vector<platform::json::Json> summaries;
    for (const auto& s : r.sessions) summaries.push_back(s->renderer()->performance()->summary(end));
    const double atReceive = mean(summaries, "captureAgeAtReceiveMs", within), atSubmit = mean(summaries, "captureAgeAtSubmitMs", within);
    const double gpuTime = mean(summaries, "gpuMs", within), complete = mean(summaries, "renderToCompleteMs", within);
    const double present = mean(summaries, "renderToPresentMs", within);
    state.counters["fps"] = frames / double(displays) / wall;
    state.counters["cores"] = cpu / wall;
    {
        std::lock_guard<std::mutex> guard(latency->lock);
        const double n = std::max<double>(1, double(latency->count));
        state.counters["latency_frames"] = latency->sum / n / refresh;
        state.counters["late_share"] = double(latency->late) / n;
    }
    state.counters["copy_ms"] = r.copy * 1e3;
    state.counters["composite_vs_copy"] = serverCpu / frames / r.copy;
    state.counters["delivery_vs_copy"] = atReceive / r.copy;
    state.counters["delivery_ms"] = atReceive * 1e3;
    state.counters["intake_vs_copy"] = std::max(0.0, atSubmit - atReceive) / r.copy;
    state.counters["grade_vs_copy"] = gpuTime / r.copy;
    state.counters["present_vs_copy"] = std::max(0.0, present - complete) / r.copy;
}

BENCHMARK(BM_EndToEnd)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(4.0);

void BM_RetroEndToEnd(benchmark::State& state) {
    const RetroFilter look = retroFilterSimulations().at(std::size_t(state.range(0)));
    state.SetLabel(std::string(toString(look)) + " lanes=" + std::string(gpu::laneLevelName(gpu::cpuLaneLevel())));
    DisplayAdjustment adjustment;
    adjustment.retro = RetroSettings(look, true);
    auto& r = endToEndRig("retro/" + std::string(toString(look)), 1, adjustment);
    if (!r.problem.empty()) return state.SkipWithError(r.problem.c_str());
    const pid_t server = r.env->server().pid();
    std::uint64_t frames = 0, counted = presentedFrames(r);
    int trips = 0;
    const platform::HostTime start = vistrel::bench::hostNow();
    const double cpuStart = bench::processCpuSeconds() + bench::processCpuSeconds(server);
    const double serverStart = bench::processCpuSeconds(server);
    const platform::Uptime uptimeStart = r.system->clock().uptimeReading();
    for (auto _ : state) {
        pumpUntil([] { return false; }, platform::Seconds(0.25));
        const std::uint64_t now = presentedFrames(r);
        frames += now - counted;
        counted = now;
        if (!r.sessions.front()->isStopped()) continue;
        const std::string why = r.sessions.front()->failureMessage();
        if (why.find("stopped presenting") == std::string::npos) return state.SkipWithError(("the session failed: " + why).c_str());
        ++trips;
        if (!r.startSession(0)) return state.SkipWithError(r.problem.c_str());
        counted = presentedFrames(r);
    }
    const double wall = (vistrel::bench::hostNow() - start).count();
    const double cpu = bench::processCpuSeconds() + bench::processCpuSeconds(server) - cpuStart;
    const double serverCpu = bench::processCpuSeconds(server) - serverStart;
    const platform::Uptime end = r.system->clock().uptimeReading();
    const double within = std::floor(end.time_since_epoch().count()) - std::floor(platform::secondsOf(uptimeStart)) - 1;
    const std::vector<platform::json::Json> summaries{r.sessions.front()->renderer()->performance()->summary(end)};
    const double gpuTime = mean(summaries, "gpuMs", within);
    state.counters["fps"] = double(frames) / wall;
    state.counters["cores"] = cpu / wall;
    state.counters["server_cores"] = serverCpu / wall;
    state.counters["copy_ms"] = r.copy * 1e3;
    state.counters["frame_vs_copy"] = frames ? wall / double(frames) / r.copy : 0;
    // Where a frame's time goes: its work on the GPU stand-in and the share
    // of the run that work filled (below 1: the queue waits on intake or pacing).
    state.counters["gpu_ms"] = gpuTime * 1e3;
    state.counters["gpu_share"] = gpuTime * double(frames) / wall;
    state.counters["encode_ms"] = mean(summaries, "encodeMs", within) * 1e3;
    state.counters["watchdog_trips"] = trips;
}

BENCHMARK(BM_RetroEndToEnd)->DenseRange(0, int(vistrel::retroFilterSimulations().size()) - 1)
    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(10.0);

}  // namespace

int main(int argc, char** argv) {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    endToEndRigs().clear();
    benchmark::Shutdown();
    return 0;
}
