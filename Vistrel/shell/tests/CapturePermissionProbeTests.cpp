// The capture consent probe on the in-process simulated world: the flow with
// both permissions granted completes through a real stream start and stop;
// a refused screen recording fails the probe with the window server's reason.
#include "Vistrel/shell/tests/ShellFixture.h"

#include "Vistrel/shell/CapturePermissionProbe.h"
#include "Vistrel/shell/PermissionCoordinator.h"

using namespace std::chrono_literals;

namespace vistrel::testing {
namespace {

TEST_F(ShellTest, WithBothPermissionsGrantedTheProbeStartsAStreamAndTheFlowCompletes) {
    PermissionCoordinator flow(system, 1, "/Vistrel.app");
    int ready = 0;
    flow.start([&] { ++ready; });
    ASSERT_TRUE(flow.captureRequested);
    ASSERT_TRUE(system.loop().waitFor([&] { return ready > 0; }, 10s));
    system.advance(PermissionCoordinator::kPollInterval * 3);
    EXPECT_EQ(ready, 1);
    EXPECT_TRUE(flow.completed);
    EXPECT_FALSE(flow.captureFailed);

    // One state line before the probe's lines and one after, without a prompt.
    std::vector<std::string> lines;
    for (const std::string& line : logLines("startup ")) {
        const auto phase = line.find("\"phase\":\"");
        lines.push_back(phase == std::string::npos ? line : "phase " + line.substr(phase + 9, line.find('"', phase + 9) - phase - 9));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"phase preparingCapture",
                                               "startup live-capture consent probe starting; presentation remains held",
                                               "startup live-capture consent ready", "phase ready"}));
    EXPECT_TRUE(flow.requested.empty());
}

TEST_F(ShellTest, TheProbeFailsWithTheWindowServersReasonWhileScreenRecordingIsRefused) {
    world->admin({{"op", "admin.permission-set"}, {"name", "screen-recording"}, {"granted", false}});
    std::optional<bool> result;
    runCaptureConsentProbe(system, [&](bool ok) { result = ok; });
    ASSERT_TRUE(system.loop().waitFor([&] { return result.has_value(); }, 10s));
    EXPECT_FALSE(*result);
    const auto lines = logLines("startup capture consent not available: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_GT(lines[0].size(), std::string("startup capture consent not available: ").size());
    EXPECT_TRUE(logLines("consent probe starting").empty());
}

}  // namespace
}  // namespace vistrel::testing
