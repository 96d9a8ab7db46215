// The Sidecar add controller with the real Pallwick on the laptop-ipads world:
// the start-up preflight, listing and the user's connect. Pallwick's own
// waits run shortened; every wait here has a real-time deadline.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Vistrel/displays/SidecarAddController.h"
#include "Vistrel/foundation/AppLog.h"
#include "platform/core/Defaults.h"
#include "platform/core/Json.h"
#include "platform/testing/ScopedEnvironment.h"
#include "platform/testing/TestSystem.h"
#include "tests/integration/support/SimEnvironment.h"

using namespace std::chrono_literals;

namespace {

using platform::json::Json;

// The preflight test compares the stored default with this text exactly, so letter case and
// hyphens count.
const char* const kStudioSidecarID = "6F1A2B3C-4D5E-4F60-8172-93A4B5C6D7E8";

class SidecarAddRun : public ::testing::Test {
protected:
    void SetUp() override {
        auto started = integration::SimEnvironment::start("laptop-ipads");
        ASSERT_TRUE(started) << started.error().message;
        env = std::move(started).value();
        // Pallwick inherits the world's environment from this process.
        for (const auto& [name, value] : env->environment()) variables.set(name.c_str(), value);
        // Set after the loop, so that it wins over an entry of the same name in the world's
        // environment.
        variables.set("VISTREL_SIM_TIME_SCALE", "0.05");
        vistrel::configureAppLog(system.root() + "/sidecar.log", vistrel::LogAppender::rotating);
        controller = vistrel::SidecarAddController::create(system, *defaults);
        controller->helperURL = [] { return std::optional<std::string>(integration::helperPath("Pallwick")); };
    }
    // Moves logging away from sidecar.log, the file log() reads. The new path needs system.root(),
    // so this must run here, before the members are destroyed.
    void TearDown() override { vistrel::configureAppLog(system.root() + "/unused.log", vistrel::LogAppender::rotating); }

    // Gives a null Json when the command prints nothing, the line does not parse or no display has
    // this id, so a check of its "online" against true fails instead of passing by accident.
    Json display(std::uint32_t id) {
        auto run = env->sim({"--json", "displays"});
        auto parsed = platform::json::parse(run.lines.empty() ? std::string() : run.lines[0]);
        if (parsed)
            for (const Json& d : (*parsed)["displays"])
                if (d["id"] == id) return d;
        return Json();
    }
    std::string log() const {
        std::ifstream in(system.root() + "/sidecar.log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The condition also holds before any work has begun, so a test must first make sure that work
    // is under way.
    bool idle(double deadline = 30) {
        return system.loop().waitFor([this] { return !controller->connecting && !controller->discovery; }, platform::Seconds(deadline));
    }

    std::unique_ptr<integration::SimEnvironment> env;
    platform::testing::ScopedEnvironment variables;
    platform::testing::TestSystem system;
    // Initialised from system and so declared after it. Members go in reverse order: the
    // controller first, the environment last.
    std::shared_ptr<platform::Defaults> defaults = system.defaults("com.local.sidecar-run-tests");
    std::shared_ptr<vistrel::SidecarAddController> controller;
};

TEST_F(SidecarAddRun, ThePreflightConnectsTheRecentIPadAndRemembersIt) {
    int finished = 0;
    controller->beginStartupPreflight();
    ASSERT_TRUE(controller->busy);
    // Added after the start, which is in time because busy has just shown that the preflight is
    // unfinished.
    controller->finishObservers.push_back([&] { ++finished; });
    ASSERT_TRUE(idle());
    EXPECT_EQ(finished, 1);
    EXPECT_TRUE(controller->startupConnected);
    EXPECT_EQ(defaults->string(vistrel::kStartupSidecarDeviceIDKey), std::string(kStudioSidecarID));
    EXPECT_EQ(display(4)["online"], true);
}

TEST_F(SidecarAddRun, ListingOffersBothIPadsAndConnectingOneBringsItsDisplay) {
    controller->visible = true;
    controller->scheduleDiscovery();
    // Lets the scheduled discovery come due; without this step idle() could succeed before the
    // search starts and leave candidates empty.
    system.advance(400ms);
    ASSERT_TRUE(idle());
    ASSERT_EQ(controller->candidates.size(), 2u);
    EXPECT_EQ(controller->candidates[0].name, "Kitchen iPad");

    // The outer optional stays empty until the callback runs; an inner nullopt means it ran with
    // no text to show.
    std::optional<std::optional<std::string>> report;
    controller->connect(controller->candidates[0].id, [&](std::optional<std::string> text) { report = text; });
    ASSERT_TRUE(idle());
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, std::nullopt) << "connected: nothing to show; log: " << log();
    EXPECT_EQ(display(5)["online"], true);
    EXPECT_TRUE(controller->pending) << "a new discovery follows";
}

}  // namespace
