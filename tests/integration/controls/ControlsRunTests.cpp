// vistrel-controls on the laptop-4k world: an edit through the Brightness
// slider reaches the 4K display's gamma table while the program runs and is
// undone when it ends; --png draws the window.
#include <gtest/gtest.h>

#include <QImage>
#include <csignal>

#include "platform/testing/Artifacts.h"
#include "tests/integration/support/SimEnvironment.h"

namespace {

// The table of a `vistrel-sim get-gamma` reply (its last member), without the flags before it.
std::string table(const integration::RunResult& reply) {
    std::string all;
    for (const auto& l : reply.lines) all += l + "\n";
    const auto at = all.find("\"table\"");
    return at == std::string::npos ? all : all.substr(at);
}

TEST(ControlsRun, ABrightnessEditReachesTheGammaTableUntilTheProgramEnds) {
    auto started = integration::SimEnvironment::start("laptop-4k", 20);
    ASSERT_TRUE(started) << started.error().message;
    auto& env = **started;
    const auto reply = env.sim({"get-gamma", "2"});
    ASSERT_EQ(reply.exitCode, 0) << reply.standardError;
    const std::string identity = table(reply);
    ASSERT_NE(identity.find("blue"), std::string::npos) << identity;
    const std::string laptop = table(env.sim({"get-gamma", "1"}));

    auto run = env.spawn(integration::toolPath("vistrel-controls"), {"--select", "2", "--edit", "brightness=0.5", "--stay"});
    ASSERT_TRUE(run->waitForLine([](const std::string& l) { return l == "ready"; }, 60)) << run->wait(1).standardError;
    EXPECT_NE(table(env.sim({"get-gamma", "2"})), identity);
    EXPECT_EQ(table(env.sim({"get-gamma", "1"})), laptop) << "only the selected display changes";

    run->signal(SIGTERM);
    const auto end = run->wait(30);
    EXPECT_EQ(end.exitCode, 0) << end.standardError;
    EXPECT_TRUE(integration::waitUntil([&] { return table(env.sim({"get-gamma", "2"})) == identity; }, 10));
}

TEST(ControlsRun, DrawsTheWindowIntoAPicture) {
    auto started = integration::SimEnvironment::start("laptop-4k", 20);
    ASSERT_TRUE(started) << started.error().message;
    auto& env = **started;
    const std::string file = env.folder() + "/controls.png";
    const auto run = env.run(integration::toolPath("vistrel-controls"),
                             {"--section", "colours", "--select", "2", "--edit", "temperature=0.3", "--png", file}, 60);
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    const QImage image(QString::fromStdString(file));
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), 908);
    platform::testing::saveArtifact(image, "controls", "vistrel-controls-colours");

    const auto wrong = env.run(integration::toolPath("vistrel-controls"), {"--edit", "glow=2"}, 30);
    EXPECT_EQ(wrong.exitCode, 2);
}

}  // namespace
