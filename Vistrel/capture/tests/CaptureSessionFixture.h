#pragma once
// A capture session on the in-process simulated world: one 160 x 100 display
// at 60 Hz with another application's window, the virtual clock and manual
// run loop, the GPU stand-in, a recording health registry, and the session's
// shared objects made per test.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QImage>
#include <cstring>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/capture/CaptureGeometry.h"
#include "Vistrel/capture/CaptureHealthRegistry.h"
#include "Vistrel/capture/CaptureOverlayController.h"
#include "Vistrel/capture/CaptureOverlayError.h"
#include "Vistrel/capture/CaptureRecoveryFade.h"
#include "Vistrel/capture/MissionControlMonitor.h"
#include "Vistrel/capture/SaturationFrameRenderer.h"
#include "Vistrel/capture/tests/RendererFixture.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/MainRunLoopTimers.h"
#include "Vistrel/ui/ClickThroughCaptureWindow.h"
#include "platform/core/Defaults.h"
#include "platform/core/Dispatch.h"
#include "platform/core/Json.h"
#include "platform/gpu/Device.h"
#include "platform/gpu/PixelBuffer.h"
#include "platform/sim/CaptureWorld.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/World.h"
#include "platform/testing/TestSystem.h"
#include "platform/ui/Application.h"
#include "platform/ui/UiTesting.h"
#include "platform/windows/WindowServer.h"

using namespace std::chrono_literals;

namespace vistrel::testing_support {

// A BGRA picture as an image (for the test artifacts).
inline QImage imageOf(const platform::gpu::PixelBuffer& buffer) {
    QImage image(buffer.width(), buffer.height(), QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < buffer.height(); ++y)
        std::memcpy(image.scanLine(y), buffer.baseAddress() + buffer.bytesPerRow() * std::size_t(y), std::size_t(buffer.width()) * 4);
    return image;
}

class RecordingRegistry final : public CaptureHealthRegistry {
public:
    bool ready() const override { return isReady; }
    void registerHealth(const std::shared_ptr<RenderHealth>& health, std::optional<std::uint32_t> displayID) override {
        calls.push_back("register " + std::to_string(displayID.value_or(0)));
        live = health;
    }
    void unregisterHealth(const std::shared_ptr<RenderHealth>&) override {
        calls.push_back("unregister");
        live.reset();
    }
    bool isReady = true;
    std::vector<std::string> calls;
    std::shared_ptr<RenderHealth> live;
};

// The main display (id 1, key "main") with a red window of another
// application; display 2 ("mirror") shows display 3 ("source", right of the
// main one) as a physical display shows a virtual display it mirrors.
inline constexpr const char* kSessionScenario = R"({
  "dock": false,
  "apps": [{"pid": 501, "name": "Editor", "windows": [{"frame": [20, 20, 60, 40], "fill": [0.9, 0.2, 0.2]}]}],
  "displays": [
    {"id": 1, "key": "main", "uuid": "11111111-2222-4333-8444-555555555555", "main": true, "origin": [0, 0],
     "modes": [{"id": 1, "width": 160, "height": 100, "pixelsWide": 160, "pixelsHigh": 100, "refreshRate": 60, "default": true}]},
    {"id": 3, "key": "source", "uuid": "33333333-2222-4333-8444-555555555555", "origin": [160, 0],
     "modes": [{"id": 1, "width": 160, "height": 100, "pixelsWide": 160, "pixelsHigh": 100, "refreshRate": 60, "default": true}]},
    {"id": 2, "key": "mirror", "uuid": "22222222-2222-4333-8444-555555555555", "mirrorOf": 3,
     "modes": [{"id": 1, "width": 160, "height": 100, "pixelsWide": 160, "pixelsHigh": 100, "refreshRate": 60, "default": true}]}]
})";

class SessionWorld : public ::testing::Test {
public:
    explicit SessionWorld(const char* scenario = kSessionScenario) : world(scenario) {}
    void SetUp() override {
        platform::ui::testing::ensureQtApplication();
        platform::ui::Application::resetShared();
        me = world.connect(system, "Vistrel");
        me->install(system);
        pointer = &platform::ui::testing::providePointer(system);
        pointer->location = {500, 500};  // off the display
        wrongRouteDisplayKeys().clear();
        logPath = system.root() + "/session.log";
        configureAppLog(logPath, LogAppender::rotating);
    }
    void TearDown() override {
        if (session) {
            session->stop();
            finishGPUWork(*session);
        }
        session.reset();
        fade->closeAll();
        system.runUntilIdle();
    }

    // Waits for the renderer's command buffers in flight, so that each case
    // ends with no frame left on the GPU's thread and its last stamps in the
    // render health. The queue completes in order, so an empty buffer
    // completes after all of them.
    static void finishGPUWork(CaptureOverlayController& s) {
        if (!s.renderer()) return;
        auto queue = SaturationFrameRenderer::TestApi(*s.renderer()).commandQueue();
        if (!queue) return;
        auto marker = queue->makeCommandBuffer();
        marker->commit();
        marker->waitUntilCompleted();
    }

    DisplayInfo mainDisplay() const {
        DisplayInfo d;
        d.id = 1;
        d.key = "main";
        d.name = "Main";
        d.frame = platform::Rect(0, 0, 160, 100);
        d.pixelSize = {160, 100};
        d.backingScaleFactor = 1;
        d.modeID = 1;
        return d;
    }
    // The mirroring display, captured through the display it shows.
    DisplayInfo mirrorDisplay() const {
        DisplayInfo d = mainDisplay();
        d.id = 2;
        d.key = "mirror";
        d.frame = platform::Rect(160, 0, 160, 100);
        d.captureID = 3;
        return d;
    }
    // The other application's window number.
    std::uint32_t editorWindow() {
        for (const auto& w : system.get<platform::WindowServer>().windowDescriptions(platform::window_list::all))
            if (w.ownerPID == 501) return w.number;
        return 0;
    }
    // Moves the editor's window to another place (a new picture on display 1).
    void moveEditor(int step) {
        admin({{"op", "admin.window-frame"}, {"number", editorWindow()}, {"x", 10.0 + 45 * (step % 3)}, {"y", 15.0 + 25 * (step % 2)}});
    }
    DisplayAdjustment graded() const {
        DisplayAdjustment a;
        a.saturationIndex = 2;
        return a;
    }
    CaptureOverlayController::Dependencies dependencies() {
        CaptureOverlayController::Dependencies d;
        d.healthRegistry = &registry;
        d.cpuSettings = &cpu;
        d.recoveryFade = fade.get();
        d.missionControl = missionControl.get();
        d.device = device;
        return d;
    }
    // Makes and starts a session; failures are counted.
    std::shared_ptr<CaptureOverlayController> startSession(const DisplayInfo& display) {
        auto made = CaptureOverlayController::make(system, display, graded(), true, dependencies());
        EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message);
        if (!made.ok()) return nullptr;
        session = made.value();
        session->onFailure = [this] { ++failures; };
        session->start();
        return session;
    }
    std::shared_ptr<CaptureOverlayController> startSession() { return startSession(mainDisplay()); }

    // Runs the loop until `done` (frames are drawn on other threads) while the
    // virtual clock moves in refresh steps, at most `seconds` of it.
    bool runUntil(const std::function<bool()>& done, double seconds = 3) {
        for (double t = 0; t < seconds; t += 1.0 / 60) {
            if (done()) return true;
            system.advance(platform::Seconds(1.0 / 60));
            settle();
        }
        return done();
    }
    // Moves the virtual clock on in refresh steps, each once the session's
    // frames in flight are presented (at most a second of real time apiece):
    // on a loaded machine the GPU's thread lags the virtual clock, and one long
    // step would age a frame that a display presents within a refresh.
    void advancePresenting(double seconds) {
        auto caughtUp = [&] {
            if (!session || !session->renderer()) return true;
            const auto s = RenderHealth::TestApi(*session->renderer()->health()).stamps();
            return s.gpu.empty() && s.presentation.presented >= s.presentation.submitted;
        };
        for (double t = 0; t < seconds; t += 1.0 / 60) {
            system.loop().waitFor(caughtUp, 1s);
            system.advance(platform::Seconds(1.0 / 60));
        }
        settle();
    }
    // Lets in-flight GPU work and presentations finish: runs the loop until the
    // GPU has nothing in flight and nothing is left to run (what the GPU's
    // thread posts is in by then). The real-time limit only bounds a GPU that
    // never finishes.
    void settle() {
        auto gpuIdle = [&] { return device->buffersInFlight() == 0; };
        do {
            if (!system.loop().waitFor(gpuIdle, 10s)) return;
        } while (system.runUntilIdle() > 0 || !gpuIdle());
    }
    bool revealed() const {
        return session && session->overlayWindow() && session->overlayWindow()->alphaValue() >= 0.999 &&
               session->status().readyToReveal;
    }
    platform::json::Json admin(const platform::json::Json& request) { return world.admin(request); }
    std::string logText() const {
        std::ifstream in(logPath);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool logged(const std::string& fragment) const { return logText().find(fragment) != std::string::npos; }
    // What a person sees on the display now.
    std::shared_ptr<platform::gpu::PixelBuffer> picture(const platform::Rect& area = platform::Rect(0, 0, 160, 100)) {
        std::shared_ptr<platform::gpu::PixelBuffer> out;
        system.get<platform::capture::ScreenCapture>().captureImage(area,
                                                                     [&](auto result) { out = result.ok() ? result.value() : nullptr; });
        system.loop().waitFor([&] { return out != nullptr; }, 5s);
        return out;
    }

    platform::testing::TestSystem system;
    platform::sim::World world;
    std::shared_ptr<platform::sim::InProcessClient> me;
    platform::ui::testing::SettablePointer* pointer = nullptr;
    RecordingRegistry registry;
    CaptureCPUSettings cpu{*system.defaults("capture.session.tests"), system.notificationCenter()};
    std::shared_ptr<CaptureRecoveryFade> fade = std::make_shared<CaptureRecoveryFade>(system);
    std::shared_ptr<MissionControlMonitor> missionControl = std::make_shared<MissionControlMonitor>(system);
    std::shared_ptr<platform::gpu::Device> device = platform::gpu::Device::create({"session test", 2});
    std::shared_ptr<CaptureOverlayController> session;
    int failures = 0;
    std::string logPath;
};

}  // namespace vistrel::testing_support
