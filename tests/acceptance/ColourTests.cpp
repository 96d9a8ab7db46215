// A display's colours: the live grade switched off and on from the status
// menu, and the temperature through the display's gamma table.
#include <gtest/gtest.h>

#include "tests/acceptance/support/GradedDisplay.h"

namespace {

using acceptance::Json;

using Colours = acceptance::GradedDisplay;

TEST_F(Colours, SwitchedOffAndOnFromTheStatusMenuTheGradeGoesAndComesBack) {
    ASSERT_TRUE(person.chooseFromStatusMenu({"Colours"}));
    EXPECT_TRUE(waitUntilGraded("colours-off", false));
    EXPECT_FALSE(person.statusMenuItem({"Colours"}).value("checked", true)) << person.statusItem().dump();
    ASSERT_TRUE(person.chooseFromStatusMenu({"Colours"}));
    EXPECT_TRUE(waitUntilGraded("colours-on-again"));
    EXPECT_TRUE(person.statusMenuItem({"Colours"}).value("checked", false)) << person.statusItem().dump();
}

struct Temperature : acceptance::GradedDisplay {
    void SetUp() override { start({{"temperature", 0.8}}); }
    static bool warm(const Json& gamma) {
        return gamma.value("set", false) && acceptance::tableTop(gamma, "red") > acceptance::tableTop(gamma, "blue") + 0.05;
    }
};

// The hardware route: a warm temperature is the display's gamma table
// (red above blue), the other display's table stays the identity, and Quit
// puts the identity back.
TEST_F(Temperature, AWarmTemperatureIsTheDisplaysGammaTableUntilQuit) {
    ASSERT_TRUE(person.waitUntilGamma("2", warm, 60)) << person.gammaTable("2").dump() << "\n" << person.vistrelLog();
    EXPECT_TRUE(acceptance::identityTable(person.gammaTable("1")));
    auto end = person.quitVistrel();
    EXPECT_EQ(end.exitCode, 0) << end.standardError;
    EXPECT_TRUE(acceptance::identityTable(person.gammaTable("2"))) << person.gammaTable("2").dump();
}

}  // namespace
