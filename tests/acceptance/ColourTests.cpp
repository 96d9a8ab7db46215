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

struct HardwareRoute : acceptance::GradedDisplay {
    void SetUp() override { start({{"temperature", 0.8}, {"gammaBrightness", -0.5}}); }
    // Vistrel's table: warmer (red above blue) and darker (every channel's top lowered).
    static bool warmAndDark(const Json& gamma) {
        return Temperature::warm(gamma) && acceptance::tableTop(gamma, "red") < 0.85 && acceptance::tableTop(gamma, "green") < 0.85;
    }
    static bool identity(const Json& gamma) { return acceptance::identityTable(gamma); }
};

// Warmth and brightness together are one table; a table another program
// writes over it is put back; Colours off gives the display its own table
// and on takes Vistrel's back.
TEST_F(HardwareRoute, WarmthAndBrightnessAreOneTableThatVistrelKeepsAndColoursOffTakesAway) {
    ASSERT_TRUE(person.waitUntilGamma("2", warmAndDark, 60)) << person.gammaTable("2").dump() << "\n" << person.vistrelLog();
    EXPECT_TRUE(acceptance::identityTable(person.gammaTable("1")));
    (void)person.screenshot("2", "warm-and-dark");

    // Another program sets its own (bluish) table: Vistrel's comes back.
    ASSERT_TRUE(person.sim({"set-gamma", "2", "--gain", "0.6,0.8,1"}));
    EXPECT_TRUE(person.waitUntilGamma("2", warmAndDark, 20)) << person.gammaTable("2").dump() << "\n" << person.vistrelLog();

    ASSERT_TRUE(person.chooseFromStatusMenu({"Colours"}));
    EXPECT_TRUE(person.waitUntilGamma("2", identity, 20)) << person.gammaTable("2").dump();
    ASSERT_TRUE(person.chooseFromStatusMenu({"Colours"}));
    EXPECT_TRUE(person.waitUntilGamma("2", warmAndDark, 20)) << person.gammaTable("2").dump();

    auto end = person.quitVistrel();
    EXPECT_EQ(end.exitCode, 0) << end.standardError;
    EXPECT_TRUE(identity(person.gammaTable("2"))) << person.gammaTable("2").dump();
}

}  // namespace
