#pragma once
// Cases that start with the external display of laptop-1080p graded by
// Vistrel: its colours remembered from an earlier session (a saturation
// boost, warmer), Vistrel launched, and the person seeing the boost on the
// display's desktop.
#include <gtest/gtest.h>

#include "tests/acceptance/support/Person.h"

namespace acceptance {

class GradedDisplay : public ::testing::Test {
protected:
    Person person;
    double plain = -1;  // the desktop's saturation before Vistrel ran

    // The external display's desktop, away from every window.
    static double desktop(const QImage& shot) { return shot.isNull() ? -1 : saturation(shot, 1500, 100, 40, 40); }
    bool graded(const QImage& shot) const { return desktop(shot) > plain + 6; }
    bool ungraded(const QImage& shot) const { return std::abs(desktop(shot) - plain) <= 2; }

    void SetUp() override { start({{"saturationIndex", 4.0}}); }
    void start(const std::map<std::string, double>& adjustment) {
        ASSERT_TRUE(person.sitDownAt(scenario("laptop-1080p")));
        plain = desktop(person.screenshot(kExternalUUID, "before-launch"));
        ASSERT_GE(plain, 0);
        if (!adjustment.empty()) {
            ASSERT_TRUE(person.rememberColours(kExternalUUID, adjustment));
        }
        ASSERT_TRUE(person.launchVistrel());
        if (adjustment.count("saturationIndex")) {
            ASSERT_TRUE(waitUntilGraded("graded"));
        }
    }
    // Waits until the external display shows the boost (or, for `false`, the
    // plain desktop); with `scrolling`, the person scrolls over the display
    // meanwhile, as one does when a picture seems stuck.
    ::testing::AssertionResult waitUntilGraded(const std::string& name, bool boosted = true, double deadline = 60,
                                               bool scrolling = false) {
        // By its UUID: the display keeps it when it comes back under a new number.
        QImage shot = person.waitUntilDisplayShows(
            kExternalUUID, name, [&](const QImage& s) {
                if (boosted ? graded(s) : ungraded(s)) return true;
                if (scrolling) (void)person.scrollAt(1280 + 1500, 300);
                return false;
            }, deadline);
        if (boosted ? graded(shot) : ungraded(shot)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the external display's desktop shows saturation " << desktop(shot)
                                             << " (" << plain << " without Vistrel), not the " << (boosted ? "boosted" : "plain")
                                             << " picture\n"
                                             << person.vistrelLog();
    }
};

}  // namespace acceptance
