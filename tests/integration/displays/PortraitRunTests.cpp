// The iPad portrait mode with the real Tiltwell on the laptop-ipads world,
// this process connected to the window server as Vistrel: the first turned
// picture on the kitchen iPad, a finger's tap on it (given by vistrel-sim)
// posted as a click at the mapped point of the portrait display, and the way
// back to landscape. Every wait has a real-time deadline.
#include <gtest/gtest.h>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/displays/SidecarPortraitController.h"
#include "platform/core/Json.h"
#include "platform/display/DisplayServices.h"
#include "platform/sim/ClientCore.h"
#include "platform/sim/SocketClient.h"
#include "platform/testing/LoopbackHttpServer.h"
#include "platform/testing/ScopedEnvironment.h"
#include "platform/testing/TestSystem.h"
#include "platform/ui/UiTesting.h"
#include "tests/integration/support/SimEnvironment.h"

using namespace std::chrono_literals;

namespace {

using platform::json::Json;

constexpr platform::DisplayID kKitchen = 5;
const char* const kKitchenUUID = "7A3C1F20-5B6D-4E8F-9A0B-1C2D3E4F5A6B";

class PortraitRun : public ::testing::Test {
protected:
    void SetUp() override {
        platform::ui::testing::ensureQtApplication();
        auto started = integration::SimEnvironment::start("laptop-ipads");
        ASSERT_TRUE(started) << started.error().message;
        env = std::move(started).value();
        // Tiltwell inherits the world's environment from this process.
        for (const auto& [name, value] : env->environment()) variables.set(name.c_str(), value);
        auto core = platform::sim::connectToServer(system, env->socketPath(), "Vistrel");
        ASSERT_TRUE(core) << core.error().message;
        client = *core;
        platform::sim::installClientServices(system, client);
        ASSERT_EQ(env->sim({"ipad", "connect", "kitchen"}).exitCode, 0);
        ASSERT_TRUE(pump([this] { return system.get<platform::DisplayServices>().isOnline(kKitchen); }, 20));

        controller = vistrel::SidecarPortraitController::create(system);
        controller->cpuMode = [] { return vistrel::CaptureCPUMode::normal; };
        controller->selectedKey = [] { return std::optional<std::string>(kKitchenUUID); };
        controller->canAdjustSelected = [] { return true; };
        controller->helperURL = [] { return std::optional<std::string>(integration::helperPath("Tiltwell")); };
    }
    void TearDown() override {
        if (controller && controller->process) {
            controller->stop(true);
            pump([this] { return !controller->process; }, 20);
        }
        controller.reset();
        if (client) client->close();
    }

    // Runs this process's loop until `done`, letting virtual time pass with
    // real time so the heartbeat keeps Tiltwell going; `seconds` of real time at most.
    bool pump(const std::function<bool()>& done, double seconds) {
        for (double waited = 0; waited < seconds; waited += 0.1) {
            if (platform::testing::pumpUntil(system, done, 100ms)) return true;
            system.advance(100ms);
        }
        return done();
    }
    // What programs posted at the event tap (vistrel-sim events).
    Json posted() {
        auto run = env->sim({"events"});
        auto parsed = platform::json::parse(run.lines.empty() ? std::string() : run.lines[0]);
        return parsed && parsed->contains("events") ? (*parsed)["events"] : Json::array();
    }

    std::unique_ptr<integration::SimEnvironment> env;
    platform::testing::ScopedEnvironment variables;
    platform::testing::TestSystem system;
    std::shared_ptr<platform::sim::ClientCore> client;
    std::shared_ptr<vistrel::SidecarPortraitController> controller;
};

TEST_F(PortraitRun, TheFirstPictureATapAtTheMappedPointAndTheWayBackToLandscape) {
    controller->start();
    ASSERT_TRUE(controller->process) << controller->status;
    ASSERT_TRUE(pump([this] { return controller->firstFrame || !controller->process; }, 60)) << controller->status;
    ASSERT_TRUE(controller->firstFrame) << controller->status;
    EXPECT_FALSE(controller->busy);
    ASSERT_NE(controller->sourceID, 0u);
    auto& displays = system.get<platform::DisplayServices>();
    const platform::DisplayID portrait = controller->sourceID;
    const platform::Rect ipad = displays.bounds(kKitchen), source = displays.bounds(portrait);
    EXPECT_LT(source.width(), source.height()) << "Tiltwell's display stands upright";

    // A finger at the middle of the iPad's upper half: turned clockwise, view
    // (0.5, 0.25) is (0.25, 0.5) of the portrait display.
    const std::string x = std::to_string(int(ipad.width() / 2)), y = std::to_string(int(ipad.height() / 4));
    auto tap = env->sim({"touch", std::to_string(kKitchen), "tap", x, y});
    ASSERT_EQ(tap.exitCode, 0) << tap.standardError;
    Json events;
    ASSERT_TRUE(pump(
        [&] {
            events = posted();
            return events.size() >= 2;
        },
        20));
    const double wantX = std::trunc(source.minX() + 0.25 * source.width());
    const double wantY = std::trunc(source.minY() + 0.5 * source.height());
    ASSERT_EQ(events.size(), 2u) << events.dump();
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(events[i]["type"], i == 0 ? "left-mouse-down" : "left-mouse-up");
        EXPECT_EQ(events[i]["process"], "Vistrel");
        EXPECT_EQ(events[i]["data"], 5918036);
        EXPECT_NEAR(events[i]["x"].get<double>(), wantX, 1);
        EXPECT_NEAR(events[i]["y"].get<double>(), wantY, 1);
    }

    controller->stop();
    EXPECT_EQ(controller->status, "Returning iPad to landscape\u2026");
    ASSERT_TRUE(pump([this] { return !controller->process; }, 30));
    EXPECT_EQ(controller->status, "Landscape restored.");
    EXPECT_FALSE(controller->busy);
    EXPECT_TRUE(pump([&] { return !displays.isOnline(portrait); }, 10)) << "Tiltwell's display went with it";
}

}  // namespace
