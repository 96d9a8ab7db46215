// Displays coming and going under a running Vistrel.
#include <gtest/gtest.h>

#include "tests/acceptance/support/GradedDisplay.h"

namespace {

using Unplugged = acceptance::GradedDisplay;

// The graded display unplugged and plugged in again: Vistrel keeps running
// and the display comes back graded.
TEST_F(Unplugged, TheGradedDisplayPluggedInAgainIsGradedAgain) {
    ASSERT_TRUE(person.sim({"unplug", "2"}));
    EXPECT_TRUE(acceptance::pollUntil([&] { return !person.display(acceptance::kExternalUUID).value("online", true); }, 10));
    EXPECT_FALSE(person.screenshot("1", "laptop-alone").isNull());
    ASSERT_TRUE(person.sim({"plug", "2"}));
    EXPECT_TRUE(waitUntilGraded("plugged-in-again"));
    EXPECT_TRUE(person.vistrelRunning());
    EXPECT_EQ(person.statusItemCount(), 1);
    auto end = person.quitVistrel();
    EXPECT_EQ(end.exitCode, 0) << end.standardError;
    EXPECT_EQ(person.crashReports(), std::vector<std::string>{});
}

}  // namespace
