// The controls window used with the mouse: the Colours panel grades one
// display live and its switch takes the grade off and on; the temperature
// slider warms the display's gamma table; resting on a control shows its help.
#include <gtest/gtest.h>

#include "tests/acceptance/support/GradedDisplay.h"

namespace {

using acceptance::Json;

struct ColoursPanel : acceptance::GradedDisplay {
    void SetUp() override { start({}); }
    // Opens the controls window on the Colours panel with the external
    // display chosen, once the launch's notices are gone, as a person waits
    // for "Ready.".
    void openTheColoursPanelForTheExternalDisplay() {
        ASSERT_TRUE(person.waitUntilLaunchSettled()) << person.vistrelLog();
        ASSERT_TRUE(person.openControls());
        ASSERT_TRUE(person.click("Colours", "tab"));
        ASSERT_TRUE(person.choose("Built-in Retina Display", "LG UltraFine"));
    }
};

TEST_F(ColoursPanel, ASaturationBoostShowsLiveTheSwitchTakesItOffAndOnAndTheTemperatureSliderWarmsTheTable) {
    openTheColoursPanelForTheExternalDisplay();
    ASSERT_TRUE(person.dragSlider("Colour saturation", 0.8));
    ASSERT_TRUE(waitUntilGraded("boosted-from-the-panel"));
    // The switch: its left half is Off, its right half Active.
    ASSERT_TRUE(person.clickWithin("Colour filters", "checkbox", 0.25));
    EXPECT_TRUE(waitUntilGraded("switched-off", false));
    ASSERT_TRUE(person.clickWithin("Colour filters", "checkbox", 0.75));
    EXPECT_TRUE(waitUntilGraded("switched-on-again"));

    // The same display warmer: its gamma table, the other display's untouched.
    ASSERT_TRUE(person.dragSlider("Temperature", 0.8));
    EXPECT_TRUE(person.waitUntilGamma("2", [](const Json& g) {
        return g.value("set", false) && acceptance::tableTop(g, "red") > acceptance::tableTop(g, "blue") + 0.05;
    }, 30)) << person.gammaTable("2").dump();
    EXPECT_TRUE(acceptance::identityTable(person.gammaTable("1")));
}

// A person opens the display pop-up while the launch still settles: its
// countdown and "Ready." cards come and go over the open menu, which stays
// open until the person picks from it.
TEST_F(ColoursPanel, ADisplayMenuOpenedWhileTheLaunchSettlesStaysOpenUntilThePick) {
    ASSERT_TRUE(person.openControls(60));
    ASSERT_TRUE(person.click("Colours", "tab"));
    ASSERT_TRUE(person.click("Built-in Retina Display", "popup"));
    ASSERT_TRUE(person.waitForControl("LG UltraFine", "menuitem")) << person.vistrelLog();
    ASSERT_EQ(person.launchesSettled(), 0u) << "the launch settled before the menu opened";
    ASSERT_TRUE(person.waitUntilLaunchSettled()) << person.vistrelLog();
    ASSERT_TRUE(person.waitForControl("LG UltraFine", "menuitem", 1)) << "the menu closed by itself\n" << person.vistrelLog();
    EXPECT_FALSE(person.screenshot("1", "menu-open-after-ready").isNull());
    ASSERT_TRUE(person.click("LG UltraFine", "menuitem"));
    EXPECT_TRUE(person.waitForControl("LG UltraFine", "popup", 20));
}

// Resting the pointer on a control shows its help in a small bubble beside
// it; the next move of the pointer takes the bubble away.
TEST(HoverHelp, RestingOnTheColourSwitchShowsItsHelpBesideItAndAMoveTakesItAway) {
    acceptance::Person person;
    ASSERT_TRUE(person.sitDownAt(acceptance::scenario("laptop-1080p")));
    ASSERT_TRUE(person.launchVistrel());
    ASSERT_TRUE(person.waitUntilLaunchSettled()) << person.vistrelLog();
    ASSERT_TRUE(person.openControls());
    const auto toggle = person.waitForStillControl("Vistrel", "Colour filters", "checkbox");
    ASSERT_TRUE(toggle);
    const double x = toggle->x + toggle->width / 2, y = toggle->y + toggle->height / 2;
    ASSERT_TRUE(person.moveTo(x, y));
    const auto help = person.waitForControlOf("Vistrel", "Switch off colour filter", "text", 15);
    ASSERT_TRUE(help) << person.vistrelLog();
    EXPECT_FALSE(person.screenshot("1", "colour-switch-help").isNull());
    EXPECT_TRUE(help->y >= toggle->y + toggle->height || help->y + help->height <= toggle->y)
        << "the bubble covers the switch: help at y " << help->y << ", switch " << toggle->y << "+" << toggle->height;

    ASSERT_TRUE(person.moveTo(x + 1, y));
    EXPECT_TRUE(acceptance::pollUntil([&] { return !person.controlNow("Vistrel", "Switch off colour filter", "text"); }, 10))
        << "the bubble stayed after the pointer moved";
}

}  // namespace
