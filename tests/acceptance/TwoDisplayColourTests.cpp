// Two external displays graded at once from the Colours panel: each shows its
// own grade, Quit gives both their plain pictures back, and the next launch
// grades each again as it was.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/acceptance/support/Person.h"

namespace {

using acceptance::Person;

struct TwoGradedDisplays : ::testing::Test {
    Person person;
    double plainLeft = -1, plainRight = -1;  // the desktops' saturation before Vistrel ran

    // A display's desktop, away from every window.
    static double desktop(const QImage& shot) { return shot.isNull() ? -1 : acceptance::saturation(shot, 1100, 100, 40, 40); }

    void SetUp() override {
        ASSERT_TRUE(person.sitDownAt(acceptance::scenario("laptop-two-externals")));
        plainLeft = desktop(person.screenshot("2", "left-before"));
        plainRight = desktop(person.screenshot("3", "right-before"));
        ASSERT_GT(plainLeft, 20);
        ASSERT_GT(plainRight, 20);
    }

    // Waits until display 2 shows a boost and display 3 a washed-out desktop
    // (`graded`), or both their plain desktops.
    ::testing::AssertionResult waitUntilBoth(const std::string& name, bool graded, double deadline = 60) {
        auto boosted = [&](const QImage& s) { return desktop(s) > plainLeft + 6; };
        auto washed = [&](const QImage& s) { return desktop(s) >= 0 && desktop(s) < plainRight - 6; };
        auto plain = [](double plainValue) { return [plainValue](const QImage& s) { return std::abs(desktop(s) - plainValue) <= 2; }; };
        const QImage left = person.waitUntilDisplayShows("2", name + "-left", graded ? std::function<bool(const QImage&)>(boosted) : plain(plainLeft), deadline);
        const QImage right = person.waitUntilDisplayShows("3", name + "-right", graded ? std::function<bool(const QImage&)>(washed) : plain(plainRight), deadline);
        const bool ok = graded ? boosted(left) && washed(right) : plain(plainLeft)(left) && plain(plainRight)(right);
        if (ok) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the desktops' saturation is " << desktop(left) << " and " << desktop(right) << " ("
                                             << plainLeft << " and " << plainRight << " without Vistrel), not the "
                                             << (graded ? "boosted and washed-out" : "plain") << " pictures\n"
                                             << person.vistrelLog();
    }
};

TEST_F(TwoGradedDisplays, EachShowsItsOwnGradeQuitPutsBothBackAndTheNextLaunchGradesBothAgain) {
    ASSERT_TRUE(person.launchVistrel());
    ASSERT_TRUE(acceptance::pollUntil([&] { return person.launchesSettled() > 0; }, 90)) << person.vistrelLog();
    ASSERT_TRUE(person.openControls());
    ASSERT_TRUE(person.click("Colours", "tab"));
    // The display popup, wherever its title says.
    auto displayPopup = person.waitForControl("Built-in Retina Display", "popup");
    ASSERT_TRUE(displayPopup);
    const double popupX = displayPopup->x + displayPopup->width / 2, popupY = displayPopup->y + displayPopup->height / 2;
    ASSERT_TRUE(person.clickAt(popupX, popupY));
    ASSERT_TRUE(person.click("LG UltraFine", "menuitem"));
    ASSERT_TRUE(person.dragSlider("Colour saturation", 0.8));
    ASSERT_TRUE(person.clickAt(popupX, popupY));
    ASSERT_TRUE(person.click("DELL P2419H", "menuitem"));
    ASSERT_TRUE(person.dragSlider("Colour saturation", -0.8));
    EXPECT_TRUE(waitUntilBoth("graded", true));
    EXPECT_TRUE(acceptance::identityTable(person.gammaTable("1")));

    auto end = person.quitVistrel(60);
    EXPECT_EQ(end.exitCode, 0) << end.standardError;
    EXPECT_TRUE(waitUntilBoth("after-quit", false, 30));
    EXPECT_EQ(person.crashReports(), std::vector<std::string>{});

    ASSERT_TRUE(person.launchVistrel());
    EXPECT_TRUE(waitUntilBoth("relaunched", true));
}

}  // namespace
