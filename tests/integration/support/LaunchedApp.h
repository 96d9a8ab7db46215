#pragma once
// A case that runs Vistrel from the bundle on a simulated world: the world,
// the app, its log and its preferences. The app is quit from its status
// menu at the end when it still runs.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "Vistrel/foundation/BuildIdentity.h"
#include "platform/core/Defaults.h"
#include "platform/core/Files.h"
#include "tests/integration/support/SimEnvironment.h"

namespace integration {

struct LaunchedAppTest : ::testing::Test {
    std::unique_ptr<SimEnvironment> env;
    std::unique_ptr<ChildProcess> app;

    void startWorld(const std::string& scenario) {
        auto started = SimEnvironment::start(scenario, 20);
        ASSERT_TRUE(started) << started.error().message;
        env = std::move(*started);
    }
    void TearDown() override {
        if (env && app && app->running()) {
            (void)env->sim({"menu", "click", "Quit"});
            (void)app->wait(30);
        }
    }
    // What the app saved, and what a launch finds.
    platform::Defaults preferences() const {
        return platform::Defaults(env->folder() + "/home/.config/vistrel/Preferences", vistrel::kSettingsDomain);
    }
    std::string logText() const {
        return platform::files::readFile(env->folder() + "/home/Library/Logs/Glowmere/Glowmere.log").valueOr("");
    }
    // Gives up at once when the app has ended: its log will not grow.
    bool waitForLog(const std::string& text, double deadline) const {
        auto logged = [&] { return logText().find(text) != std::string::npos; };
        if (waitUntil([&] { return logged() || (app && !app->running()); }, deadline) && !logged()) {
            ADD_FAILURE() << "Vistrel ended before its log said \"" << text << "\"";
            return false;
        }
        return logged();
    }
    std::size_t logCount(const std::string& text) const {
        const std::string log = logText();
        std::size_t n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    }
};

}  // namespace integration
