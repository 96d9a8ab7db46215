// Vistrel killed while it grades a display: its recovery guard puts the
// display back as it was.
#include <gtest/gtest.h>

#include "tests/acceptance/support/GradedDisplay.h"

namespace {

using acceptance::Json;

struct Killed : acceptance::GradedDisplay {
    void SetUp() override { start({{"saturationIndex", 4.0}, {"temperature", 0.8}}); }
};

TEST_F(Killed, TheGuardPutsTheDisplaysColoursBackAfterAKillNine) {
    ASSERT_TRUE(waitUntilGraded("graded"));
    ASSERT_TRUE(person.waitUntilGamma("2", [](const Json& g) { return g.value("set", false); }, 30));
    person.killVistrel();
    EXPECT_TRUE(waitUntilGraded("after-kill", false, 30));
    EXPECT_TRUE(person.waitUntilGamma("2", [](const Json& g) { return acceptance::identityTable(g); }, 30))
        << person.gammaTable("2").dump();
    EXPECT_EQ(person.statusItemCount(), 0);
}

}  // namespace
