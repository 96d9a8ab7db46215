// Displays coming and going under a running Vistrel.
#include <gtest/gtest.h>

#include "tests/acceptance/support/GradedDisplay.h"

namespace {

using acceptance::Json;
using Unplugged = acceptance::GradedDisplay;

// The graded display unplugged and plugged in again: Vistrel keeps running
// and the display comes back graded. Then plugged in again under a new
// display number, as the system may give it: Vistrel knows the display by
// its identity and grades it again. Quit puts the plain desktop back.
TEST_F(Unplugged, TheGradedDisplayPluggedInAgainEvenUnderANewDisplayNumberIsGradedAgain) {
    ASSERT_TRUE(person.sim({"unplug", "2"}));
    EXPECT_TRUE(acceptance::pollUntil([&] { return !person.display(acceptance::kExternalUUID).value("online", true); }, 10));
    EXPECT_FALSE(person.screenshot("1", "laptop-alone").isNull());
    ASSERT_TRUE(person.sim({"plug", "2"}));
    EXPECT_TRUE(waitUntilGraded("plugged-in-again"));
    EXPECT_TRUE(person.vistrelRunning());
    EXPECT_EQ(person.statusItemCount(), 1);

    const Json before = person.display(acceptance::kExternalUUID);
    ASSERT_TRUE(before.contains("id")) << before.dump();
    ASSERT_TRUE(person.sim({"unplug", before["id"].dump()}));
    EXPECT_TRUE(acceptance::pollUntil([&] { return !person.display(acceptance::kExternalUUID).value("online", true); }, 10));
    ASSERT_TRUE(person.sim({"plug", before["id"].dump(), "--new-id"}));
    const Json after = person.display(acceptance::kExternalUUID);
    ASSERT_TRUE(after.value("online", false)) << after.dump();
    EXPECT_NE(after.value("id", Json()), before["id"]) << after.dump();
    EXPECT_TRUE(waitUntilGraded("back-under-a-new-number"));
    EXPECT_TRUE(person.vistrelRunning());
    EXPECT_EQ(person.statusItemCount(), 1);

    auto end = person.quitVistrel();
    EXPECT_EQ(end.exitCode, 0) << end.standardError;
    EXPECT_TRUE(waitUntilGraded("after-quit", false, 30));
    EXPECT_EQ(person.crashReports(), std::vector<std::string>{});
}

}  // namespace
