// The system appearance is the world's, not a process's: a program that
// forced the dark appearance and was killed leaves the system dark with its
// restore record, and the next process's first update puts the user's
// appearance back. A change made with vistrel-sim reaches a client.
#include <gtest/gtest.h>

#include <csignal>

#include "platform/appearance/SystemAppearance.h"
#include "platform/core/Notifications.h"
#include "tests/integration/sim/SimClientTest.h"

using namespace std::chrono_literals;

namespace {

class CrossProcessAppearance : public SimClientTest {
protected:
    std::string appearanceLine() { return env->sim({"appearance"}).lines.at(0); }
    bool printsLine(integration::ChildProcess& child, const std::string& line) {
        return child.waitForLine([&](const std::string& l) { return l == line; }, 30).has_value();
    }
};

TEST_F(CrossProcessAppearance, AKilledProgramsForcedDarkIsUndoneByTheNextProcess) {
    ASSERT_EQ(env->sim({"appearance", "set", "--dark", "off", "--automatic", "on"}).exitCode, 0);
    bool heard = false;
    auto token = system.notificationCenter().addObserver(platform::kInterfaceThemeChangedNotification, [&](const platform::Notification&) {
        heard = true;
    });

    auto forcing = env->spawn(APPEARANCE_CHILD, {"force"});
    ASSERT_TRUE(printsLine(*forcing, "dark=1"));
    forcing->signal(SIGKILL);
    (void)forcing->wait(20);
    EXPECT_EQ(appearanceLine(), "dark=1 automatic=0 reduce-motion=0") << "the world keeps what the program set";
    EXPECT_TRUE(system.loop().waitFor([&] { return heard; }, 10s)) << "the change reaches every client";

    auto next = env->spawn(APPEARANCE_CHILD, {"release"});
    ASSERT_TRUE(printsLine(*next, "dark=0"));
    EXPECT_EQ(next->wait(20).exitCode, 0);
    EXPECT_EQ(appearanceLine(), "dark=0 automatic=1 reduce-motion=0");
}

}  // namespace
