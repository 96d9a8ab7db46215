/*
 * Checks how mirrored Sidecar displays are planned apart, when an arrangement counts as settled,
 * what text describes it and how a plan is applied. Plans are worked out from plain display
 * records and compared as JSON, while the signature and session tests run on fake display
 * services. Time is passed in as a value, so the two-second rule is tested without waiting.
 */
#include <gtest/gtest.h>

#include "sidecar-devices/DisplayPlacement.h"
#include "platform/core/Json.h"
#include "sidecar-devices/tests/Fakes.h"

namespace pallwick {
namespace {

using namespace pallwick::testing;
constexpr std::uint32_t kSidecar = platform::kSidecarVendorNumber;

// The parameters take main before builtIn, but the record stores builtIn first. The field after
// main is derived: it is false for a display that mirrors another.
DisplayRecord display(platform::DisplayID id, std::uint32_t vendor, double x, double width, bool main = false,
                      bool builtIn = false, platform::DisplayID mirrorOf = 0) {
    return DisplayRecord{id, mirrorOf, vendor, builtIn, main, mirrorOf == 0, x, width};
}

struct PlanCase {
    const char* name;
    std::vector<DisplayRecord> records;
    std::optional<Json> plan;  // as toJson gives it
};

class SeparationPlans : public ::testing::TestWithParam<PlanCase> {};

// Comparing presence with an assertion first stops the test before an empty expected plan could be
// dereferenced.
TEST_P(SeparationPlans, SeparateOnlySidecarMirrorsAndPlaceThemAtTheLeft) {
    std::optional<SeparationPlan> plan = sidecarSeparationPlan(GetParam().records);
    ASSERT_EQ(plan.has_value(), GetParam().plan.has_value());
    if (plan) {
        EXPECT_EQ(toJson(*plan), *GetParam().plan);
    }
}

// A Sidecar display goes to the left edge of the remaining displays minus its own width. In
// LeftEdgeOfTheRemainingDisplays that edge is -2560 and the width 1512.5 counts as 1513, giving
// -4073. With two Sidecar displays, 6 is placed at -1200 and 7 beside it at -1200 - 1000 = -2200,
// although 7 comes first in the records. When the Sidecar display was main, the plan also names a
// new main display: the built-in one if present, otherwise here the lower id, 3 rather than 4.
INSTANTIATE_TEST_SUITE_P(
    Arrangements, SeparationPlans,
    ::testing::Values(
        PlanCase{"NothingMirrors", {display(1, 0x610, 0, 1512, true, true), display(5, kSidecar, 1512, 1180)}, std::nullopt},
        PlanCase{"SidecarMirrorsTheBuiltIn",
                 {display(1, 0x610, 0, 1512, true, true), display(5, kSidecar, 0, 1512, false, false, 1)},
                 Json{{"separate", {5}}, {"place", {{{"id", 5}, {"x", -1512}, {"y", 0}}}}}},
        PlanCase{"ExternalMirrorsTheSidecar",
                 {display(5, kSidecar, 0, 1366, true), display(2, 0x10AC, 0, 1366, false, false, 5)},
                 Json{{"separate", {2}}, {"main", 2}, {"place", {{{"id", 5}, {"x", -1366}, {"y", 0}}}}}},
        PlanCase{"TwoOrdinaryDisplaysMirroring",
                 {display(1, 0x610, 0, 1512, true, true), display(2, 0x10AC, 0, 1512, false, false, 1),
                  display(5, kSidecar, 1512, 1180)},
                 std::nullopt},
        PlanCase{"WorkerVirtualDisplayLeftAlone",
                 {display(9, kWorkerVirtualDisplayVendor, 0, 1920, true), display(5, kSidecar, 0, 1920, false, false, 9)},
                 std::nullopt},
        PlanCase{"SidecarBecameMainBuiltInTakesItBack",
                 {display(5, kSidecar, 0, 1180, true), display(1, 0x610, 0, 1180, false, true, 5),
                  display(3, 0x10AC, 1180, 2560)},
                 Json{{"separate", {1}}, {"main", 1}, {"place", {{{"id", 5}, {"x", -1180}, {"y", 0}}}}}},
        PlanCase{"NoBuiltInLowestPartnerBecomesMain",
                 {display(5, kSidecar, 0, 1000, true), display(4, 0x10AC, 0, 1000, false, false, 5),
                  display(3, 0x10AC, 0, 1000, false, false, 5)},
                 Json{{"separate", {4, 3}}, {"main", 3}, {"place", {{{"id", 5}, {"x", -1000}, {"y", 0}}}}}},
        PlanCase{"LeftEdgeOfTheRemainingDisplays",
                 {display(1, 0x610, 0, 1512, true, true), display(3, 0x10AC, -2560, 2560),
                  display(5, kSidecar, 0, 1512.5, false, false, 1)},
                 Json{{"separate", {5}}, {"place", {{{"id", 5}, {"x", -4073}, {"y", 0}}}}}},
        PlanCase{"TwoSidecarDisplaysSideBySide",
                 {display(1, 0x610, 0, 1512, true, true), display(7, kSidecar, 0, 1000, false, false, 1),
                  display(6, kSidecar, 0, 1200, false, false, 1)},
                 Json{{"separate", {7, 6}}, {"place", {{{"id", 6}, {"x", -1200}, {"y", 0}}, {{"id", 7}, {"x", -2200}, {"y", 0}}}}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The remembered signature and its start time carry over from call to call, so the order of these
// lines matters. "a" starts at 100.0, is too young at 101.9 and settles at 102.0.
TEST(DisplaysSettled, NeedsTheSameSignatureWithSidecarForTwoSecondsOfUptime) {
    std::optional<std::string> remembered;
    platform::Uptime since{};
    auto at = [](double seconds) { return platform::Uptime(platform::Seconds(seconds)); };
    EXPECT_FALSE(displaysSettled("a", true, remembered, since, at(100.0)));
    EXPECT_FALSE(displaysSettled("a", true, remembered, since, at(101.9)));
    EXPECT_TRUE(displaysSettled("a", true, remembered, since, at(102.0)));
    EXPECT_FALSE(displaysSettled("b", true, remembered, since, at(102.1)));  // changed: starts again
    EXPECT_FALSE(displaysSettled("b", true, remembered, since, at(104.0)));
    EXPECT_TRUE(displaysSettled("b", true, remembered, since, at(104.1)));
    EXPECT_FALSE(displaysSettled("b", false, remembered, since, at(105.0)));  // no Sidecar display
    EXPECT_FALSE(remembered);
    EXPECT_FALSE(displaysSettled(std::nullopt, true, remembered, since, at(106.0)));
    // Three seconds without a signature still do not settle, because an unreadable arrangement
    // cannot be compared with itself.
    EXPECT_FALSE(displaysSettled(std::nullopt, true, remembered, since, at(109.0)));
}

// The displays are given as 2 then 1 and come out sorted by id. Each entry starts with the id and
// the mode's sizes and ends with the origin, where -200.4 becomes -200. One display without a mode
// leaves no signature for the whole arrangement.
TEST(DisplaySignature, DescribesEveryDisplaySortedAndNeedsEveryMode) {
    FakeDisplayServices displays;
    displays.displays = {FakeDisplay{2, 0x10AC, false, {1512, -200.4, 2560, 1440}, 0,
                                     platform::DisplayMode{3, 2560, 1440, 2560, 1440, 60}},
                         FakeDisplay{1, 0x610, true}};
    EXPECT_EQ(displaySignature(&displays), "1:1512:982:3024:1964:0:0:0;2:2560:1440:2560:1440:0:1512:-200");
    displays.displays[0].mode.reset();
    EXPECT_FALSE(displaySignature(&displays));
    displays.listFails = true;
    EXPECT_FALSE(displaySignature(&displays));
    EXPECT_TRUE(sidecarDisplayOnline(&displays));  // an unreadable list counts as online
    EXPECT_TRUE(sidecarDisplayOnline(nullptr));
    displays.listFails = false;
    // The list can be read again and neither display has the Sidecar vendor, so this is a real no.
    EXPECT_FALSE(sidecarDisplayOnline(&displays));
}

// The same plan is applied twice, first with a failing origin call and then without.
TEST(ApplySeparationPlan, AllOrNothingForTheSession) {
    FakeDisplayServices displays;
    displays.displays = {FakeDisplay{1, 0x610, true}, FakeDisplay{5, kSidecar, false, {0, 0, 1180, 820}, 1}};
    SeparationPlan plan = *sidecarSeparationPlan(onlineDisplayRecords(&displays));

    // The failure comes after the mirror change has been entered in the session, so only a cancel
    // keeps display 5 mirroring display 1.
    displays.failOrigin = platform::DisplayError::illegalArgument;
    EXPECT_FALSE(applySeparationPlan(&displays, plan));
    EXPECT_EQ(displays.log, (std::vector<std::string>{"mirror 5 -> 0", "cancel"}));
    EXPECT_EQ(displays.displays[1].mirrorOf, 1u);

    displays.log.clear();
    displays.failOrigin = platform::DisplayError::success;
    EXPECT_TRUE(applySeparationPlan(&displays, plan));
    EXPECT_EQ(displays.log, (std::vector<std::string>{"mirror 5 -> 0", "origin 5 -1512,0", "complete session"}));
    // Planning again finds nothing left to separate, so a finished plan is not repeated.
    EXPECT_FALSE(sidecarSeparationPlan(onlineDisplayRecords(&displays)));
}

}  // namespace
}  // namespace pallwick
