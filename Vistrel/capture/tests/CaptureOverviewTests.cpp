// The Dock and Mission Control monitor on a live in-process world with a
// running Dock: subscriptions, covered displays with their release delay,
// and a capture session that fades its picture out while its display is
// covered.
#include "Vistrel/capture/tests/CaptureSessionFixture.h"

#include "Vistrel/foundation/BuildIdentity.h"
#include "platform/testing/Artifacts.h"

namespace vistrel {
namespace {

// One 640 x 400 display (large enough to be covered) with the Dock running.
constexpr const char* kOverviewScenario = R"({
  "apps": [{"pid": 501, "name": "Editor", "windows": [{"frame": [40, 40, 240, 160], "fill": [0.9, 0.2, 0.2]}]}],
  "displays": [
    {"id": 1, "key": "main", "uuid": "11111111-2222-4333-8444-555555555555", "main": true, "origin": [0, 0],
     "modes": [{"id": 1, "width": 640, "height": 400, "pixelsWide": 640, "pixelsHigh": 400, "refreshRate": 60, "default": true}]}]
})";

// Widens the session fixture to a 640 x 400 display with a Dock, since the base scenario turns the
// Dock off and uses 160 x 100 displays. Tests switch the overview with showOverview() and then
// move the virtual clock, because the monitor notices the change when it scans.
class Overview : public testing_support::SessionWorld {
public:
    Overview() : SessionWorld(kOverviewScenario) {}

    // mainDisplay() describes the base scenario's 160 x 100 display, so frame and pixel size are
    // replaced together to match kOverviewScenario.
    DisplayInfo display() const {
        DisplayInfo d = mainDisplay();
        d.frame = platform::Rect(0, 0, 640, 400);
        d.pixelSize = {640, 400};
        return d;
    }
    void showOverview(bool on) {
        // An error reply carries a "message" key. A failed assertion leaves this helper but not
        // the calling test.
        const auto reply = admin({{"op", "admin.mission-control"}, {"on", on}});
        ASSERT_FALSE(reply.contains("message")) << reply.dump();
    }
    // Advances the virtual clock in the monitor's scan steps.
    void scanFor(double seconds) {
        // The time is made up of whole steps of 1/30 s, so 0.1 s takes about three of them.
        for (double t = 0; t < seconds; t += 1.0 / 30) system.advance(platform::Seconds(1.0 / 30));
    }
    void setPause(bool on) {
        // The value is stored before the notification goes out, so a handler that reads it finds
        // the new one. Draining the loop lets the reaction finish before this returns.
        appDefaults().set("pausesFiltersForDockAndMissionControl", platform::plist::Value(on));
        system.notificationCenter().post(desktopOverviewPauseChangedNotification);
        system.runUntilIdle();
    }
};

TEST_F(Overview, SubscribersSeeCoveredDisplaysWithTheReleaseDelayAndTheLastOneStopsThePoll) {
    std::vector<std::vector<platform::Rect>> first, second;
    const auto a = missionControl->subscribe([&](const auto& covered) { first.push_back(covered); });
    ASSERT_EQ(first.size(), 1u) << "called at once";
    EXPECT_TRUE(first.back().empty());

    showOverview(true);
    scanFor(0.1);
    // Several scans have run but a single call was added: subscribers hear of changes, not of
    // scans.
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first.back(), (std::vector<platform::Rect>{platform::Rect(0, 0, 640, 400)}));
    EXPECT_EQ(missionControl->diagnostics()["active"], true);
    EXPECT_EQ(missionControl->diagnostics()["coveredScreens"], platform::json::Json::parse("[[0.0, 0.0, 640.0, 400.0]]"));
    EXPECT_TRUE(logged("desktop overview detection {\"active\":true,"));

    const auto b = missionControl->subscribe([&](const auto& covered) { second.push_back(covered); });
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second.back(), first.back()) << "a new subscriber gets the current cover at once";

    // The overview ends: covered for 0.18 s more, then released for both.
    showOverview(false);
    scanFor(0.1);
    // 0.1 s lies inside the 0.18 s release delay, so nothing was sent yet. The next 0.2 s bring
    // the total to 0.3 s and pass it.
    EXPECT_EQ(first.size(), 2u);
    scanFor(0.2);
    ASSERT_EQ(first.size(), 3u);
    EXPECT_TRUE(first.back().empty());
    EXPECT_EQ(second.size(), 2u);

    missionControl->unsubscribe(a);
    showOverview(true);
    scanFor(0.1);
    EXPECT_EQ(second.size(), 3u) << "one listener keeps the poll running";
    missionControl->unsubscribe(b);
    EXPECT_EQ(missionControl->diagnostics(), (platform::json::Json{{"active", false}}));
    // The overview is still showing here, so the cover is empty because the last subscriber left,
    // not because of a release.
    EXPECT_TRUE(missionControl->covered().empty());
    scanFor(2.5);
    EXPECT_EQ(missionControl->diagnostics(), (platform::json::Json{{"active", false}})) << "no poll after the last one left";
}

TEST_F(Overview, ACoveredDisplayFadesItsFilterOutAndBackWhileThePauseIsOn) {
    setPause(true);
    std::vector<double> amounts;
    // Made by hand instead of through startSession() so that onOverviewAmount is in place before
    // start().
    auto made = CaptureOverlayController::make(system, display(), graded(), true, dependencies());
    ASSERT_TRUE(made.ok());
    session = made.value();
    session->onOverviewAmount = [&](double amount) { amounts.push_back(amount); };
    session->start();
    ASSERT_TRUE(runUntil([&] { return revealed(); })) << logText();
    EXPECT_EQ(session->sessionReport()["missionControl"], false);

    showOverview(true);
    ASSERT_TRUE(runUntil([&] { return logged("Mission Control filter fade active=true display=1"); }, 1)) << logText();
    EXPECT_EQ(session->sessionReport()["missionControl"], true);
    // The log line above marks the change of state; the blend may need further refreshes to reach
    // 0, hence a second wait.
    ASSERT_TRUE(runUntil([&] { return session->sessionReport()["colourBlend"] == 0.0; }, 1)) << "the picture fades out";
    EXPECT_FALSE(session->showsFilteredPicture());
    if (auto covered = picture(platform::Rect(0, 0, 640, 400)))
        platform::testing::saveArtifact(testing_support::imageOf(*covered), "capture", "overview-covering-the-display");
    ASSERT_FALSE(amounts.empty());
    // The amount runs against colourBlend: 1 while the picture is faded out, 0 once it is shown
    // again.
    EXPECT_DOUBLE_EQ(amounts.back(), 1.0);

    showOverview(false);
    ASSERT_TRUE(runUntil([&] { return logged("Mission Control filter fade active=false display=1"); }, 1)) << logText();
    ASSERT_TRUE(runUntil([&] { return revealed(); }, 2)) << "shown again after the overview";
    EXPECT_DOUBLE_EQ(amounts.back(), 0.0);
    EXPECT_EQ(failures, 0) << logText();

    // Turning the pause off leaves the monitor, which stops polling.
    setPause(false);
    // The session was the one subscriber, and setPause() has drained the loop, so the stop can be
    // checked without moving the clock.
    EXPECT_EQ(missionControl->diagnostics(), (platform::json::Json{{"active", false}}));
    showOverview(true);
    scanFor(0.3);
    EXPECT_EQ(session->sessionReport()["missionControl"], false);
}

TEST_F(Overview, WithThePauseOffACoveredDisplayKeepsItsFilter) {
    // setPause() is not called: in a fresh world the pause is off, and the session does not
    // subscribe to the monitor.
    ASSERT_TRUE(startSession(display()));
    ASSERT_TRUE(runUntil([&] { return revealed(); })) << logText();
    showOverview(true);
    scanFor(0.3);
    settle();
    EXPECT_TRUE(revealed());
    EXPECT_FALSE(logged("Mission Control filter fade"));
    EXPECT_EQ(missionControl->diagnostics(), (platform::json::Json{{"active", false}})) << "nobody subscribed";
}

}  // namespace
}  // namespace vistrel
