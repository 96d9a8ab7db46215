// The workload, stage and filter inputs of the estimate, and the display
// refresh's pure steps.
#include <gtest/gtest.h>

#include "Vistrel/restoration/DisplayTopology.h"
#include "Vistrel/restoration/RestorationInputs.h"
#include "platform/core/Defaults.h"
#include "platform/testing/TestSystem.h"

namespace vistrel {
namespace {

namespace plist = platform::plist;

// Checks the pure functions behind the restoration estimate and the display refresh, each fed with
// hand-built values. Workload inputs come from a WorkloadState plus the size tables saved in
// Defaults; the filter questions are answered from session statuses by display key; stage and task
// line follow from sets of flags in which the first matching rule wins. Time is passed in as an
// Uptime, so no clock has to run. The small builders make displays, saved sizes and sessions, and
// a test then changes the one input it is about.
DisplayInfo inputsDisplay(const std::string& key, double w, double h, double scale = 1) {
    DisplayInfo d;
    // The id is the length of the key, so displays A, B and C share id 1. Tests that look at ids
    // set their own.
    d.id = static_cast<std::uint32_t>(key.size());
    d.key = key;
    d.frame = platform::Rect(0, 0, w, h);
    d.pixelSize = platform::Size{w * scale, h * scale};
    return d;
}

// Builds one display's saved entry. Flags are stored as numbers, like the sizes, so enabled is 1
// or 0 here and not a boolean.
plist::Value sizes(std::initializer_list<std::pair<const char*, double>> entries) {
    plist::Dictionary entry;
    for (const auto& [key, value] : entries) entry[key] = plist::Value(value);
    return plist::Value(std::move(entry));
}

class Workload : public ::testing::Test {
protected:
    platform::testing::TestSystem system;
    // Reads system in its initializer, so it has to stay declared after it.
    std::shared_ptr<platform::Defaults> defaults = system.defaults("test");
    WorkloadState state;
};

TEST_F(Workload, SavedSizesGiveResolutionUnits) {
    state.displays = {inputsDisplay("A", 1920, 1080), inputsDisplay("B", 1920, 1080, 2), inputsDisplay("C", 2560, 1440)};
    plist::Dictionary table;
    table["A"] = sizes({{"enabled", 1}, {"width", 1920}, {"height", 1080}});
    // B already shows 1920 by 1080 at scale 2, which is what this native entry asks for, so there
    // is nothing to change and it is left out of the workload.
    table["B"] = sizes({{"enabled", 1}, {"native", 1}, {"width", 1920}, {"height", 1080}});  // in effect
    // Switched off, so it is left out although its size differs from the display's.
    table["C"] = sizes({{"enabled", 0}, {"width", 1280}, {"height", 720}});
    defaults->set("enhancedDisplaySizes", plist::Value(table));
    StartupWorkload workload = startupWorkloadInputs(state, *defaults);
    ASSERT_EQ(workload.resolutions.size(), 1u);
    EXPECT_FALSE(workload.resolutions["A"].native);
    // The saved size counts at scale 2: 3840 by 2160 is 8.2944 megapixels, and each 170 megapixels
    // add one unit to the base of 1.
    EXPECT_NEAR(workload.resolutions["A"].units, 1 + 8.2944 / 170, 1e-12) << "1.0488";
    EXPECT_EQ(workload.displayCount, 3);

    // At scale 1 this is 15 megapixels, giving about 1.088. Counted at scale 2 it would be 60
    // megapixels and run into the upper limit.
    table["A"] = sizes({{"enabled", 1}, {"width", 5000}, {"height", 3000}, {"lowResolution", 1}});
    table["B"] = sizes({{"enabled", 1}, {"width", 4000}, {"height", 2200}});
    table["C"] = sizes({{"enabled", 1}, {"native", 1}});  // the frame's size at scale 2, the display is at 1x
    defaults->set("enhancedDisplaySizes", plist::Value(table));
    workload = startupWorkloadInputs(state, *defaults);
    EXPECT_NEAR(workload.resolutions["A"].units, 1 + 15.0 / 170, 1e-12) << "low resolution counts at 1x";
    // 8000 by 4400 pixels are 35.2 megapixels, which would give 1.207; the limit is 1 + 34 / 170 =
    // 1.2.
    EXPECT_DOUBLE_EQ(workload.resolutions["B"].units, 1.2) << "34 megapixels or more";
    ASSERT_TRUE(workload.resolutions.contains("C"));
    EXPECT_TRUE(workload.resolutions["C"].native);

    // An entry that is not a dictionary of numbers is no saved size, as the scaling engine reads it.
    table["A"] = plist::Dictionary{{"enabled", 1.0}, {"width", 5000.0}, {"height", "3000"}};
    table["B"] = plist::Value("enabled");
    defaults->set("enhancedDisplaySizes", plist::Value(table));
    workload = startupWorkloadInputs(state, *defaults);
    EXPECT_FALSE(workload.resolutions.contains("A"));
    EXPECT_FALSE(workload.resolutions.contains("B"));
    // C still has its entry from the step before: a malformed neighbour costs its own display the
    // saved size, not the rest of the table.
    EXPECT_TRUE(workload.resolutions.contains("C"));
}

TEST_F(Workload, VeryLowCPUReadsTheNativeTableAndCountsNative) {
    state.displays = {inputsDisplay("A", 1920, 1080)};
    state.cpuMode = CaptureCPUMode::veryLowCPU;
    plist::Dictionary table;
    // The entry carries no native flag, yet the result below is native: in this mode the table it
    // comes from decides.
    table["A"] = sizes({{"enabled", 1}, {"width", 1280}, {"height", 720}});
    defaults->set("nativeHiDPIOnlyDisplaySizes", plist::Value(table));
    const StartupWorkload workload = startupWorkloadInputs(state, *defaults);
    ASSERT_TRUE(workload.resolutions.contains("A"));
    EXPECT_TRUE(workload.resolutions.at("A").native);
    // A string in place of the whole table reads as no saved sizes.
    defaults->set("nativeHiDPIOnlyDisplaySizes", plist::Value("broken"));
    EXPECT_TRUE(startupWorkloadInputs(state, *defaults).resolutions.empty());
}

TEST_F(Workload, FiltersFlagsAndCPUModes) {
    state.displays = {inputsDisplay("A", 1920, 1080), inputsDisplay("B", 1920, 1080)};
    DisplayAdjustment colour;
    colour.saturationIndex = 1;
    DisplayAdjustment retro;
    retro.retro.filter = RetroFilter::vhs;
    // One display has a colour change and the other a retro filter; either kind makes its display
    // count as one, hence 2 below.
    state.settings.adjustmentsByDisplayKey = {{"A", colour}, {"B", retro}};
    EXPECT_EQ(startupWorkloadInputs(state, *defaults).filterCount, 0) << "filters switched off";
    state.filtersEnabled = true;
    EXPECT_EQ(startupWorkloadInputs(state, *defaults).filterCount, 2);
    state.cpuMode = CaptureCPUMode::lowerCPU;
    EXPECT_EQ(startupWorkloadInputs(state, *defaults).filterCount, 0) << "the lower modes turn the filters off";
    state.cpuMode = CaptureCPUMode::medium;
    state.wallpaperSelection = true;
    // These two bytes are an empty JSON array, so layout comes out true below although the list
    // holds no setup.
    defaults->set("rememberedDisplaySetups", plist::Value(plist::Data{'[', ']'}));
    const StartupWorkload workload = startupWorkloadInputs(state, *defaults);
    // In medium mode the refresh cap is reported while both filters still count, unlike in the
    // lower mode just before.
    EXPECT_TRUE(workload.refreshCap);
    EXPECT_TRUE(workload.wallpaper);
    EXPECT_TRUE(workload.layout);
    EXPECT_EQ(workload.filterCount, 2);
}

SessionStatus runningCapture(bool readyToReveal, bool missionControl = false) {
    SessionStatus s;
    // The capture is optional and must exist before its fields are set. A status without one
    // stands for a session that is not running.
    s.capture.emplace();
    s.capture->readyToReveal = readyToReveal;
    s.capture->missionControl = missionControl;
    return s;
}

// Builds a session without a capture. Two failures mean that recovery has paused, one that it will
// try again; the tests below depend on that boundary.
SessionStatus stoppedAfter(int failures, const char* message = "") {
    SessionStatus s;
    s.recoveryFailures = failures;
    s.failureMessage = message;
    return s;
}

// A display awaits its filter while filters are on, it has something to filter and its session is
// neither ready to reveal nor paused. displayFilterSettled gives the opposite answer for the same
// sessions, and its optional last argument can hold it back.
TEST(DisplayAwaitsFilter, SessionsDecide) {
    const DisplayInfo a = inputsDisplay("A", 100, 100);
    DisplayAdjustment needs;
    needs.saturationIndex = 1;
    const SessionStatuses waiting = {{"A", runningCapture(false)}};
    EXPECT_TRUE(displayAwaitsFilter(a, waiting, true, needs));
    EXPECT_FALSE(displayAwaitsFilter(a, waiting, false, needs)) << "filters off";
    EXPECT_FALSE(displayAwaitsFilter(a, waiting, true, DisplayAdjustment())) << "nothing to filter";
    EXPECT_TRUE(displayAwaitsFilter(a, {}, true, needs)) << "no session yet";
    EXPECT_TRUE(displayAwaitsFilter(a, {{"B", runningCapture(true)}}, true, needs)) << "another display's session";
    EXPECT_FALSE(displayAwaitsFilter(a, {{"A", stoppedAfter(2)}}, true, needs)) << "recovery paused";
    EXPECT_TRUE(displayAwaitsFilter(a, {{"A", stoppedAfter(1)}}, true, needs)) << "one failure retries soon";
    EXPECT_FALSE(displayAwaitsFilter(a, {{"A", runningCapture(true)}}, true, needs));

    // Settled is the other side, with the portrait iPad answered by its controller.
    EXPECT_FALSE(displayFilterSettled("A", waiting, true, needs));
    EXPECT_TRUE(displayFilterSettled("A", {{"A", runningCapture(true)}}, true, needs));
    EXPECT_TRUE(displayFilterSettled("A", {{"A", stoppedAfter(2)}}, true, needs));
    EXPECT_FALSE(displayFilterSettled("A", {}, true, needs));
    EXPECT_TRUE(displayFilterSettled("A", {}, false, needs));
    // The session is ready, yet the false in the last argument keeps the display unsettled.
    EXPECT_FALSE(displayFilterSettled("A", {{"A", runningCapture(true)}}, true, needs, false));

    // A failure: a paused recovery or a message.
    EXPECT_FALSE(sessionsReportFailure({{"A", runningCapture(true)}, {"B", stoppedAfter(1)}}));
    EXPECT_TRUE(sessionsReportFailure({{"A", runningCapture(true)}, {"B", stoppedAfter(2)}}));
    // The message alone makes this a failure, since one failed recovery would not be enough.
    EXPECT_TRUE(sessionsReportFailure({{"A", stoppedAfter(1, "broken")}}));
}

struct StageCase {
    // Becomes the suffix of the test's name, so it must be unique and made of letters and digits,
    // as GoogleTest requires.
    const char* name;
    StageState state;
    RestorationStage expected;
};

class Stage : public ::testing::TestWithParam<StageCase> {};

TEST_P(Stage, FirstRuleThatApplies) { EXPECT_EQ(currentRestorationStage(GetParam().state), GetParam().expected); }

// Starts with the flags of three late rules set, so a case that expects an earlier rule also
// proves that it wins over them. The change is a plain function pointer, so the lambdas passed in
// cannot capture anything.
StageState with(void (*change)(StageState&)) {
    StageState s;
    s.displayAwaitsFilter = true;
    s.wallpaperBusy = true;
    s.pendingResolutionWork = true;
    change(s);
    return s;
}

// The cases follow the order of the rules. Some set two competing flags to fix that order: the
// pending Sidecar start and the transition being set up both win over arranging, and arranging
// wins over recall phase 1. PendingResolution changes nothing, because the base flags already let
// resolution win over wallpaper and filter. Wallpaper and Filter clear flags to uncover the next
// rule, and Settling starts from a bare state instead of the helper's.
INSTANTIATE_TEST_SUITE_P(
    Rules, Stage,
    ::testing::Values(
        StageCase{"SidecarFirst", with([](StageState& s) { s.sidecarStartupPending = true; s.arranging = true; }),
                  RestorationStage::discovery},
        StageCase{"SettingUpTransition", with([](StageState& s) { s.transitionSettingUp = true; s.arranging = true; }),
                  RestorationStage::resolution},
        StageCase{"Arranging", with([](StageState& s) { s.arranging = true; s.recallPhase = 1; }), RestorationStage::layout},
        StageCase{"RecallDiscovery", with([](StageState& s) { s.recallPhase = 1; }), RestorationStage::discovery},
        StageCase{"RecallSizes", with([](StageState& s) { s.recallPhase = 2; }), RestorationStage::resolution},
        StageCase{"RecallLayout", with([](StageState& s) { s.recallPhase = 3; }), RestorationStage::layout},
        StageCase{"RecallWallpaper", with([](StageState& s) { s.recallPhase = 5; }), RestorationStage::wallpaper},
        StageCase{"TransitionKey", with([](StageState& s) { s.hasTransitionKey = true; }), RestorationStage::discovery},
        StageCase{"PendingResolution", with([](StageState&) {}), RestorationStage::resolution},
        StageCase{"Wallpaper", with([](StageState& s) { s.pendingResolutionWork = false; }), RestorationStage::wallpaper},
        StageCase{"Filter", with([](StageState& s) { s.pendingResolutionWork = s.wallpaperBusy = false; }),
                  RestorationStage::filter},
        StageCase{"Settling", StageState{}, RestorationStage::settling}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DesktopOverview, WaitsOnlyWhileNothingElseMoves) {
    // A's capture reports Mission Control and B has no capture at all, so an idle session beside
    // it does not stop the waiting. The last check drops A's report and the answer turns false.
    const SessionStatuses reports = {{"A", runningCapture(true, true)}, {"B", SessionStatus()}};
    StageState idle;
    EXPECT_TRUE(desktopOverviewWaiting(idle, false, reports));
    EXPECT_FALSE(desktopOverviewWaiting(idle, true, reports)) << "start-up capture held";
    StageState arranging;
    arranging.arranging = true;
    EXPECT_FALSE(desktopOverviewWaiting(arranging, false, reports));
    StageState recalling;
    recalling.recallPhase = 2;
    EXPECT_FALSE(desktopOverviewWaiting(recalling, false, reports));
    EXPECT_FALSE(desktopOverviewWaiting(idle, false, {{"A", runningCapture(true)}, {"B", SessionStatus()}}));
}

TEST(DisplayTopology, SignatureSortsByKeyAndWritesFractionDigits) {
    DisplayInfo b = inputsDisplay("B", 1920, 1080);
    b.id = 2;
    DisplayInfo a = inputsDisplay("A", 2560, 1440, 2);
    a.id = 7;
    a.frame = platform::Rect(-2560, 0.5, 2560, 1440);
    a.captureID = 9;
    // 10000 by 5000 is 50,000,000 pixels. Scaling both sides by 0.8, the square root of 32 / 50,
    // gives the 8000 by 4000 expected below; the pixel size of 5120 by 2880 is not used once a
    // raster size is set.
    a.rasterSize = platform::Size{10000, 5000};
    // The fields are key, id, capture id, frame and capture size. Without a capture id the
    // display's own id is written again, hence 2 twice.
    EXPECT_EQ(displayTopologySignature({b}), "B|2|2|(0.0, 0.0, 1920.0, 1080.0)|(1920.0, 1080.0)");
    // B is passed first and comes out second, so the order in which displays are listed cannot
    // change the signature.
    EXPECT_EQ(displayTopologySignature({b, a}),
              "A|7|9|(-2560.0, 0.5, 2560.0, 1440.0)|(8000.0, 4000.0);B|2|2|(0.0, 0.0, 1920.0, 1080.0)|(1920.0, 1080.0)")
        << "the capture size keeps within 32,000,000 pixels";
    EXPECT_EQ(displayTopologySignature({}), "");
}

TEST(DisplayTopology, ConnectionChangeIsAcceptedAfterOneSecond) {
    DisplayConnectionChange change;
    // The first observation just sets the baseline; there is nothing yet to compare it with.
    EXPECT_FALSE(change.observe({"A"}, platform::Uptime(platform::Seconds(10))));
    EXPECT_EQ(change.baseline, (std::set<std::string>{"A"}));
    EXPECT_FALSE(change.observe({"A", "B"}, platform::Uptime(platform::Seconds(11))));
    EXPECT_FALSE(change.observe({"A", "B"}, platform::Uptime(platform::Seconds(11.9))));
    // The new set was first seen at 11 s, so 11.9 s was too early and 12.0 s completes the second.
    // Accepting it moves the baseline, and the same set is no change afterwards.
    EXPECT_TRUE(change.observe({"A", "B"}, platform::Uptime(platform::Seconds(12.0))));
    EXPECT_EQ(change.baseline, (std::set<std::string>{"A", "B"}));
    EXPECT_FALSE(change.observe({"A", "B"}, platform::Uptime(platform::Seconds(14))));
    // Unplugged and back within one refresh: no change.
    EXPECT_FALSE(change.observe({"A"}, platform::Uptime(platform::Seconds(15))));
    EXPECT_FALSE(change.observe({"A", "B"}, platform::Uptime(platform::Seconds(16))));
    // Seeing the baseline again at 16 s ended the candidate from 15 s. Had it lived on, this call
    // two seconds later would be accepted.
    EXPECT_FALSE(change.observe({"A"}, platform::Uptime(platform::Seconds(17))));
    EXPECT_FALSE(change.observe({}, platform::Uptime(platform::Seconds(17.5)))) << "no display drops the candidate, keeps the baseline";
    // Counted from 17 s this would be 1.4 s and accepted. The empty set at 17.5 s cleared the
    // candidate, so the second starts here and is up at 19.4 s.
    EXPECT_FALSE(change.observe({"A"}, platform::Uptime(platform::Seconds(18.4))));
    EXPECT_FALSE(change.observe({"A"}, platform::Uptime(platform::Seconds(19)))) << "the candidate restarted after the empty refresh";
    EXPECT_TRUE(change.observe({"A"}, platform::Uptime(platform::Seconds(19.4))));
}

TEST(DisplayTopology, ProgressTargetAndTaskLine) {
    EXPECT_DOUBLE_EQ(restorationProgressTarget(0, true, 0), 0.6);
    EXPECT_DOUBLE_EQ(restorationProgressTarget(0, false, 0), 0.94);
    EXPECT_DOUBLE_EQ(restorationProgressTarget(1, false, 0), 0.08);
    // Phase 2 runs from 0.12 by 0.53 times the fraction done: half gives 0.385. A fraction of 2
    // would give 1.18 and is held at 0.97.
    EXPECT_DOUBLE_EQ(restorationProgressTarget(2, false, 0.5), 0.12 + 0.265);
    EXPECT_DOUBLE_EQ(restorationProgressTarget(2, false, 2), 0.97) << "clamped";
    EXPECT_DOUBLE_EQ(restorationProgressTarget(4, false, 0), 0.85);
    EXPECT_DOUBLE_EQ(restorationProgressTarget(9, false, 0), 0.93);

    // Flags are added and never cleared, from the weakest rule to the strongest, so each new line
    // must win over those set before it.
    TaskLineState s;
    EXPECT_EQ(restorationTaskLine(s), "Checking the final display layout");
    s.wallpaperBusy = true;
    EXPECT_EQ(restorationTaskLine(s), "Updating wallpapers");
    s.awaitingFilterName = "DELL U2720Q";
    // The filter wins over the busy wallpaper here, whereas currentRestorationStage names the
    // wallpaper first when both are set.
    EXPECT_EQ(restorationTaskLine(s), "Checking colour filter — DELL U2720Q");
    s.startupCaptureHeld = true;
    EXPECT_EQ(restorationTaskLine(s), "Checking saved display settings");
    s.recallPhase = 3;
    EXPECT_EQ(restorationTaskLine(s), "Restoring display positions");
    s.progressTitle = "Applying resolution…";
    EXPECT_EQ(restorationTaskLine(s), "Applying resolution…");
    s.sidecarStartupPending = true;
    EXPECT_EQ(restorationTaskLine(s), "Connecting Sidecar iPad");
    s.closing = true;
    EXPECT_EQ(restorationTaskLine(s), "Restoring your original display settings");
    // The suffix is removed repeatedly, not just once.
    EXPECT_EQ(withoutProductSuffix("Studio (Vistrel) (Vistrel)"), "Studio");
}

}  // namespace
}  // namespace vistrel
