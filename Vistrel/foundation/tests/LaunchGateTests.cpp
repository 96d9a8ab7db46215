/*
 * Checks the choice a starting copy makes between going on and giving way to a copy that is
 * already running. A table of cases feeds one parameterized test, and a separate test asks the
 * question from both sides of a tie. A running copy of another build wins whatever its start date,
 * while a copy of the same build wins only if it comes first by date and then by process id.
 */
#include <gtest/gtest.h>

#include "Vistrel/foundation/LaunchGate.h"

namespace vistrel {
namespace {

using Candidate = VistrelLaunchGate::Candidate;
using Decision = VistrelLaunchGate::Decision;

const std::string kLocal = "com.local.vistrel.build";
const std::string kInstalled = "com.quenlix.vistrel";

struct GateCase {
    // Used as the test name suffix, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    std::vector<Candidate> running;
    Candidate current;
    Decision expected;
};

class LaunchGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(LaunchGate, Decides) {
    const GateCase& c = GetParam();
    EXPECT_EQ(VistrelLaunchGate::decision(c.running, c.current), c.expected);
}

// The copy that asks in most cases: process 100, started at 50, not terminated.
Candidate self{100, kLocal, 50.0, false};

// Among several other builds the earliest date is reported, and without dates the smaller process
// id. A copy of the same build with no date never beats a dated one, even with process id 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, LaunchGate,
    ::testing::Values(
        GateCase{"OnlyItself", {self}, self, Decision::proceed()},
        GateCase{"OtherBuildWhateverTheDates", {self, {7, kInstalled, 90.0, false}}, self, Decision::otherBuildRunning(7)},
        GateCase{"EarliestOtherBuild",
                 {{8, kInstalled, 30.0, false}, {9, "com.local.glowmere", 20.0, false}, self},
                 self,
                 Decision::otherBuildRunning(9)},
        GateCase{"OtherBuildsWithoutDatesBySmallerPid",
                 {{9, kInstalled, std::nullopt, false}, {8, "com.local.glowmere", std::nullopt, false}},
                 self,
                 Decision::otherBuildRunning(8)},
        GateCase{"SameBuildEarlierHandsOver", {self, {200, kLocal, 10.0, false}}, self, Decision::sameBuildRunning(200)},
        GateCase{"SameBuildLaterProceeds", {self, {200, kLocal, 60.0, false}}, self, Decision::proceed()},
        GateCase{"EqualDatesSmallerPidWins", {{20, kLocal, 50.0, false}}, self, Decision::sameBuildRunning(20)},
        GateCase{"EqualDatesSelfSmaller", {{300, kLocal, 50.0, false}}, self, Decision::proceed()},
        GateCase{"UndatedNeverWinsOverDated", {{1, kLocal, std::nullopt, false}}, self, Decision::proceed()},
        GateCase{"IgnoresTerminatedUnidentifiedAndForeign",
                 {{1, kInstalled, 1.0, true}, {2, std::nullopt, 1.0, false}, {3, "com.example.app", 1.0, false}},
                 self,
                 Decision::proceed()},
        GateCase{"CurrentWithoutIdentitySeesOtherBuilds",
                 {{5, kLocal, 99.0, false}},
                 Candidate{100, std::nullopt, 50.0, false},
                 Decision::otherBuildRunning(5)},
        GateCase{"CurrentWithoutIdentityAlone", {}, Candidate{100, std::nullopt, std::nullopt, false}, Decision::proceed()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LaunchGateSymmetry, TwoCopiesStartedTogetherNeverBothProceed) {
    // Both copies see the same list and the same date, so only the process id separates them: 10
    // goes on and 11 gives way. If both went on, two copies would run.
    Candidate a{10, kLocal, 5.0, false};
    Candidate b{11, kLocal, 5.0, false};
    auto da = VistrelLaunchGate::decision({a, b}, a);
    auto db = VistrelLaunchGate::decision({a, b}, b);
    EXPECT_EQ(da, Decision::proceed());
    EXPECT_EQ(db, Decision::sameBuildRunning(10));
}

}  // namespace
}  // namespace vistrel
