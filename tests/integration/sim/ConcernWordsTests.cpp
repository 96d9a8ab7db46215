// The Spaces, desktop, input, cursor, permission and appearance concerns
// across processes: vistrel-sim changes the world as a person would and a
// client of the real server sees each change.
#include <gtest/gtest.h>

#include <QImage>
#include <QUrl>

#include "platform/appearance/SystemAppearance.h"
#include "platform/core/Files.h"
#include "platform/core/Json.h"
#include "platform/core/Notifications.h"
#include "platform/cursor/CursorServices.h"
#include "platform/events/EventMonitors.h"
#include "platform/permissions/Permissions.h"
#include "platform/sim/ClientCore.h"
#include "platform/sim/SocketClient.h"
#include "platform/spaces/DesktopPictures.h"
#include "platform/spaces/SpacesServices.h"
#include "platform/testing/TestSystem.h"
#include "tests/integration/sim/SimClientTest.h"

using namespace std::chrono_literals;

namespace {

// Runs command-line words against a live server and checks that this process, connected as a
// client, sees their effect through its installed services. The tests make most changes with
// sim(), then read a service directly or, where the change comes as a callback, wait on the loop
// with eventually(). The second test also works the other way round: the client hides the cursor
// and the command line reports it. The fixture adds a temporary folder to the base's server and
// connection.
class SimConcernWords : public SimClientTest {
protected:
    void SetUp() override {
        SimClientTest::SetUp();
        folder = platform::files::makeTemporaryFolder("sim-words").value();
    }
    void TearDown() override {
        // The base closes the client before the folder goes. The removal's result is discarded, so
        // a leftover folder fails no test.
        SimClientTest::TearDown();
        (void)platform::files::removeAll(folder);
    }
    // An ASSERT in a helper returns from the helper only: after a failed command the test is
    // marked as failed, but its next lines still run.
    void sim(const std::vector<std::string>& args) {
        auto run = env->sim(args);
        ASSERT_EQ(run.exitCode, 0) << args[0] << ": " << run.standardError;
    }
    bool eventually(const std::function<bool()>& holds) { return system.loop().waitFor(holds, 10s); }

    std::string folder;
};

TEST_F(SimConcernWords, SpacesAndDesktopPicturesChangedByTheCommandLineReachAClient) {
    int switches = 0;
    auto token = system.notificationCenter().addObserver(platform::kActiveSpaceDidChangeNotification,
                                                         [&](const platform::Notification&) { ++switches; });
    auto& spaces = system.get<platform::SpacesServices>();
    sim({"space", "fullscreen", "4k", "Game"});
    // Waits for exactly one notice; a second one arriving in the same turn would make the wait run
    // out.
    EXPECT_TRUE(eventually([&] { return switches == 1; }));
    auto managed = spaces.copyManagedDisplaySpaces();
    ASSERT_TRUE(managed);
    // Entry 1, counted from zero, is the second display, the 4k one that was given the fullscreen
    // space.
    const auto& current = *managed->asArray()->at(1).asDictionary()->at("Current Space").asDictionary();
    EXPECT_EQ(*current.at("type").asInteger(), platform::kFullscreenSpaceType);
    sim({"space", "framework", "off"});
    EXPECT_FALSE(spaces.copyManagedDisplaySpaces());

    QImage image(8, 4, QImage::Format_ARGB32);
    image.fill(Qt::green);
    std::string path = folder + "/green.png";
    ASSERT_TRUE(image.save(QString::fromStdString(path)));
    sim({"space", "switch", "4k", "2"});
    sim({"desktop", "set", "4k", path, "--scaling", "1"});
    auto& desktops = system.get<platform::DesktopPictures>();
    // The command names the display 4k while the client asks for number 2; both mean the same
    // display. The command took a plain path, so the expected value is first turned into a file
    // URL.
    EXPECT_EQ(desktops.desktopImageURL(2), QUrl::fromLocalFile(QString::fromStdString(path)).toString().toStdString());
    EXPECT_EQ(desktops.desktopImageOptions(2)->imageScaling, 1u);
    sim({"desktop", "fail", "4k", "77"});
    // Sets the picture the display already has, so the URL itself gives no ground for a refusal
    // and the 77 must come from the command above.
    auto refused = desktops.setDesktopImageURL(*desktops.desktopImageURL(2), 2, {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, 77);
}

TEST_F(SimConcernWords, InputCursorPermissionAndAppearanceWordsReachAClient) {
    std::vector<platform::EventType> seen;
    auto& monitors = system.get<platform::EventMonitors>();
    // The mask takes scrolls and key-downs only. The key command posts a key-down and a key-up, as
    // the log below shows, so the wait is for two events, not three.
    monitors.addGlobalMonitor(platform::eventMask(platform::EventType::scrollWheel) | platform::eventMask(platform::EventType::keyDown),
                              [&](const platform::InputEvent& e) { seen.push_back(e.type); });
    sim({"input", "scroll", "0", "4", "--at", "10", "10"});
    sim({"input", "key", "36"});
    EXPECT_TRUE(eventually([&] { return seen.size() == 2; }));
    EXPECT_LT(monitors.secondsSinceLastEventType(platform::EventType::keyDown), platform::Seconds(60));

    auto& cursors = system.get<platform::CursorServices>();
    EXPECT_EQ(cursors.hideCursor(1), 0);
    auto state = platform::json::parse(env->sim({"state"}).lines.at(0));
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["cursor"]["visible"], false);
    client->close();  // the process ends: its hide ends with it
    // TearDown skips an empty client, so if the test ends before connect() nothing is closed a
    // second time.
    client.reset();
    state = platform::json::parse(env->sim({"state"}).lines.at(0));
    EXPECT_EQ((*state)["cursor"]["visible"], true);

    // Installs a new set of services on `system`, so they are looked up again from here on instead
    // of through references taken earlier.
    connect();
    sim({"permission", "deny", "screen-recording"});
    EXPECT_FALSE(system.get<platform::Permissions>().preflightScreenCaptureAccess());
    sim({"appearance", "set", "--dark", "on"});
    EXPECT_EQ(system.get<platform::SystemAppearance>().darkAppearance(), true);
    EXPECT_EQ(env->sim({"appearance"}).lines, std::vector<std::string>{"dark=1 automatic=0 reduce-motion=0"});
    // The whole log is compared, so an extra or reordered entry fails too. Reading the state or
    // the permission leaves no entry.
    EXPECT_EQ(actionLog(), (std::vector<std::string>{"input scroll at=10,10", "input key-down,key-up key=36",
                                             "hide-cursor count=1 by=integration-test",
                                             "show-cursor count=0 by=integration-test (closed)",
                                             "permission deny screen-recording", "appearance dark=on"}));
}

}  // namespace
