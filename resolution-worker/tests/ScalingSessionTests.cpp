// The scaling session's rules on the virtual clock: set-up to "ready", the
// connection-recovery window, outside mirror changes, live resize and the
// failures that stop it, each run to its end with the display put back.
#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/sim/DisplayWorld.h"
#include "resolution-worker/ScalingLock.h"
#include "resolution-worker/tests/SessionHarness.h"

using namespace brannock;
using brannock::testing::SessionWorld;

namespace {

constexpr const char* k4kUUID = "8F2B6A3C-1D4E-4F5A-9B6C-7D8E9F0A1B2C";
constexpr const char* kDellUUID = "1A2B3C4D-0000-4000-8000-00000000A001";
using T = SessionTimings;
using namespace std::chrono_literals;

class Session : public SessionWorld {};

class TwoMonitorSession : public SessionWorld {
protected:
    TwoMonitorSession() : SessionWorld("laptop-two-1440p") {}
};

// A virtual display service whose creation raises, as the platform's own
// classes may.
class RaisingVirtualDisplays final : public platform::VirtualDisplays {
public:
    bool isAvailable() override { return true; }
    std::unique_ptr<platform::VirtualDisplay> create(const platform::VirtualDisplayDescriptor&) override {
        throw std::invalid_argument("descriptor rejected");
    }
};

}  // namespace

TEST_F(Session, MonitorBackWithinTheRecoveryWindowIsMirroredAgain) {
    afterReady(3s, [&] { admin("admin.unplug", {{"display", 2}}); });
    afterReady(8s, [&] { admin("admin.plug", {{"display", 2}}); });
    afterReady(15s, [&] { controller->write("stop\n"); });
    EXPECT_EQ(runSession(2, k4kUUID, 2560, 1440), 0);
    const auto* lost = event("connection-lost");
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->line["frame"], (Json{{"x", 1440.0}, {"y", 0.0}, {"width", 2560}, {"height", 1440}}));
    const auto* restored = event("connection-restored");
    ASSERT_TRUE(restored);
    EXPECT_EQ(u32(restored->line, "source"), virtualID());
    EXPECT_FALSE(saw("connection-recovery-failed"));
    EXPECT_EQ(stopReason(), "Previous display settings restored.");
    EXPECT_EQ(mirrorOf(2), 0u);
}

// The pass asks whether the display is there twice, before and after the
// recovery step; an unplug that lands between the two questions is a lost
// connection like any other, not a reason to stop.
TEST_F(Session, MonitorUnpluggedJustAfterThePassSawItIsMirroredAgainToo) {
    bool unplugged = false;
    afterReady(3s, [&] {
        // The next reading of the display's identity answers, then the display goes.
        world.addHandler("display.info", [&](platform::sim::HandlerContext& c, const Json& m) {
            platform::sim::DisplayWorld& displays = platform::sim::displaysOf(c);
            const std::uint32_t id = m.value("display", 0u);
            Json info = displays.info(id);
            if (id == 2 && !unplugged) unplugged = displays.unplug(2) == platform::DisplayError::success;
            return info;
        });
    });
    afterReady(8s, [&] { admin("admin.plug", {{"display", 2}}); });
    afterReady(15s, [&] { controller->write("stop\n"); });
    EXPECT_EQ(runSession(2, k4kUUID, 2560, 1440), 0);
    ASSERT_TRUE(unplugged);
    EXPECT_TRUE(saw("connection-lost")) << ::testing::PrintToString(eventNames());
    const auto* restored = event("connection-restored");
    ASSERT_TRUE(restored);
    EXPECT_EQ(u32(restored->line, "source"), virtualID());
    EXPECT_EQ(stopReason(), "Previous display settings restored.");
    EXPECT_EQ(mirrorOf(2), 0u);
}

TEST_F(Session, MonitorAwayForTheWholeRecoveryWindowEndsTheSession) {
    afterReady(3s, [&] { admin("admin.unplug", {{"display", 2}}); });
    EXPECT_EQ(runSession(2, k4kUUID, 2560, 1440), 3);
    const auto* lost = event("connection-lost");
    const auto* failed = event("connection-recovery-failed");
    ASSERT_TRUE(lost && failed);
    EXPECT_EQ(text(failed->line, "message"), "Display recovery timed out; restoring the previous mode.");
    // Attempts are 0.7 s apart, so the deadline is seen within one attempt.
    EXPECT_GE(failed->at - lost->at, T::connectionWindow);
    EXPECT_LT(failed->at - lost->at, T::connectionWindow + T::recoveryAttemptSpacing + T::loopSlice);
    EXPECT_FALSE(saw("connection-restored"));
    EXPECT_EQ(event("recovery")->line["verified"], false);
    EXPECT_EQ(stopReason(), "Display reconnection could not be verified; previous mode restored.");
}

// The session's own virtual display announces itself during the set-up; an
// outside change long after that is judged on its own, not as a connection loss.
// The stop restores the display's own mode where the user put it: the layout
// of the moment, with the display shrunk back to 1920 x 1080 against the
// laptop it was moved beside (its right edge stays where it was).
TEST_F(Session, UserMovingTheScaledDisplayLongAfterSetUpIsKept) {
    double movedX = 0, laterX = 0, healthyX = 0;
    afterReady(27s, [&] {
        admin("admin.move", {{"display", virtualID()}, {"x", -2560}, {"y", 0}});
        movedX = env->displays().bounds(2).origin.x;
    });
    afterReady(34s, [&] {
        laterX = env->displays().bounds(2).origin.x;
        for (const Json& entry : env->healthFile().read().value_or(Json::array()))
            if (text(entry, "uuid") == k4kUUID) healthyX = number(entry, "x");
        controller->write("stop\n");
    });
    EXPECT_EQ(runSession(2, k4kUUID, 2560, 1440), 0);
    EXPECT_FALSE(saw("connection-lost")) << ::testing::PrintToString(eventNames());
    EXPECT_EQ(stopReason(), "Previous display settings restored.");
    EXPECT_LT(movedX, 0);
    EXPECT_EQ(laterX, movedX);    // not put back
    EXPECT_EQ(healthyX, movedX);  // and taken into the healthy layout
    EXPECT_EQ(event("recovery")->line["verified"], true);
    EXPECT_EQ(mirrorOf(2), 0u);
    EXPECT_EQ(env->displays().bounds(2), platform::Rect(-1920, 0, 1920, 1080));
    EXPECT_EQ(env->displays().bounds(1).origin, (platform::Point{0, 0}));
    // The record the controller's follow-up check reads holds the same place.
    const Json record = readJSONFile(system.root() + "/session.json", JsonKind::Object).value_or(Json::object());
    EXPECT_EQ(number(record, "x"), -1920);
    EXPECT_EQ(number(record, "y"), 0);
}

TEST_F(Session, OutsideMirrorResetLongAfterSetUpStopsUnattributed) {
    afterReady(21s, [&] { admin("admin.unmirror", {{"display", 2}}); });
    EXPECT_EQ(runSession(2, k4kUUID, 2560, 1440), 0);
    EXPECT_FALSE(saw("connection-lost")) << ::testing::PrintToString(eventNames());
    const auto* reset = event("mirror-reset-unattributed");
    ASSERT_TRUE(reset);
    EXPECT_EQ(u32(reset->line, "expectedSource"), virtualID());
    EXPECT_EQ(u32(reset->line, "observedSource"), 0u);
    EXPECT_EQ(reset->line["primaryFallback"], false);
    EXPECT_GE(number(reset->line, "mismatchSeconds"), T::mismatchConfirm.count());
    EXPECT_EQ(stopReason(), "Mirror detached or reset; scaling stopped.");
}

TEST_F(TwoMonitorSession, MirrorFromAThirdDisplayIsExternalEvidence) {
    afterReady(25s, [&] { admin("admin.mirror", {{"display", 2}, {"source", 3}}); });
    EXPECT_EQ(runSession(2, kDellUUID, 1920, 1080), 0);
    const auto* evidence = event("external-mirror-evidence");
    ASSERT_TRUE(evidence) << ::testing::PrintToString(eventNames());
    EXPECT_EQ(text(evidence->line, "targetUUID"), kDellUUID);
    EXPECT_EQ(u32(evidence->line, "observedSource"), 3u);
    EXPECT_EQ(u32(evidence->line, "observedVendor"), 4268u);
    EXPECT_EQ(evidence->line["primaryFallback"], false);
    EXPECT_GE(evidence->at - (*readyAt + 25s), T::mismatchConfirm);
    EXPECT_FALSE(saw("connection-lost"));
    EXPECT_EQ(stopReason(), "Mirror changed externally; scaling stopped.");
}

TEST_F(Session, ControllerSilenceStopsTheSession) {
    afterReady(1s, [&] { controller->pinging = false; });
    EXPECT_EQ(runSession(2, k4kUUID, 2560, 1440), 0);
    const auto* silent = event("controller-silent");
    ASSERT_TRUE(silent);
    EXPECT_GE(number(silent->line, "pingAge"), T::controllerSilence.count());
    EXPECT_GE(silent->at - *readyAt, platform::Seconds(0.5) + T::controllerSilence);  // the last ping came at 0.5 s or later
    EXPECT_EQ(stopReason(), "Controller stopped responding; previous display settings restored.");
    EXPECT_EQ(mirrorOf(2), 0u);
}

TEST_F(Session, ResizeDetachesTheSinkBeforeTheModesChange) {
    afterReady(1s, [&] { controller->write("resize 1920 1080\n"); });
    afterReady(4s, [&] { controller->write("stop\n"); });
    EXPECT_EQ(runSession(2, k4kUUID, 2560, 1440), 0);
    const auto* detached = event("resize-sink-detached");
    ASSERT_TRUE(detached);
    EXPECT_EQ(compactText(detached->line), R"({"actual":[],"event":"resize-sink-detached","source":)" +
                                               std::to_string(virtualID()) + R"(,"verified":1,"wanted":[]})");
    EXPECT_TRUE(detached->line["verified"].is_number_integer());
    const auto& last = events[events.size() - 3];  // the resize's "ready", then "recovery" and "stopped"
    EXPECT_EQ(last.name(), "ready");
    EXPECT_EQ(last.line["reusedDisplay"], true);
    EXPECT_EQ(number(last.line["actual"], "width"), 1920);
}

TEST_F(Session, ResizeWhoseSinkCannotBeDetachedRollsBack) {
    afterReady(1s, [&] {
        world.addFault({"display.config.complete", 1000, platform::Seconds::zero(), 1});
        controller->write("resize 1920 1080\n");
    });
    afterReady(4s, [&] { controller->write("stop\n"); });
    EXPECT_EQ(runSession(2, k4kUUID, 2560, 1440), 0);
    const auto* detached = event("resize-sink-detached");
    ASSERT_TRUE(detached);
    EXPECT_EQ(detached->line["verified"], 0);
    EXPECT_FALSE(detached->line["actual"].empty());
    EXPECT_FALSE(detached->line["wanted"].empty());
    const auto& rolledBack = events[events.size() - 3];
    EXPECT_EQ(rolledBack.line["rolledBack"], true);
    EXPECT_EQ(text(rolledBack.line, "message"), "That size could not be applied. Your previous resolution is restored.");
}

TEST_F(Session, WhatTheVirtualDisplayInterfaceRaisesRestoresAsARejection) {
    system.provide<platform::VirtualDisplays>(std::make_shared<RaisingVirtualDisplays>());
    EXPECT_EQ(runSession(2, k4kUUID, 2560, 1440), 3);
    EXPECT_EQ(stopReason(), "The virtual display API rejected this setup.");
    EXPECT_TRUE(saw("recovery"));
}

TEST_F(Session, AFaultOfOursEndsWithStatusFiveAfterTheRestoration) {
    bool raised = false;
    tools.before = [&](const std::vector<std::string>& arguments) -> std::optional<SubToolRun> {
        if (arguments.front() == "--configure" && !raised) {
            raised = true;
            throw std::logic_error("a record of an unexpected shape");
        }
        return std::nullopt;
    };
    EXPECT_EQ(runSession(2, k4kUUID, 2560, 1440), 5);
    ASSERT_TRUE(saw("recovery"));
    EXPECT_EQ(stopReason(), "An unexpected error stopped scaling; previous display settings restored.");
    EXPECT_EQ(mirrorOf(2), 0u);
}
