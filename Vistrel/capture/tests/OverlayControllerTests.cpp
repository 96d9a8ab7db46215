/*
 * Drives an overlay controller through changing display settings and checks which displays end up
 * with a session and which of those capture. apply is the usual entry: it reduces the displays for
 * the CPU mode and passes them on with the selected key, after which the tests read the
 * controller's sessions or call its stop, hold and retry methods. The captures created on the way
 * are reached through made. Fade closings and merged bypass amounts are recorded by callbacks, so
 * tests clear those records before the step they want to measure.
 */
#include "Vistrel/capture/OverlayController.h"

#include "OverlayFixture.h"
#include "Vistrel/capture/SingleDisplayOverlayController.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

using testing::OverlayFixture;

struct ControllerFixture : OverlayFixture {
    int fadeClosings = 0;
    std::optional<std::uint32_t> portrait;
    std::vector<double> merged;
    std::shared_ptr<OverlayController> controller;
    // Passed along by apply, so a test can add a display or change a captureID here before the
    // next call.
    std::vector<DisplayInfo> displays{display("A", 1), display("B", 2)};

    ControllerFixture() {
        OverlayNeighbours neighbours;
        neighbours.closeRecoveryFades = [this] { ++fadeClosings; };
        // Reads the member at call time, so a test can change the portrait target between two
        // apply calls.
        neighbours.portraitTargetID = [this] { return portrait; };
        controller = OverlayController::make(system, cpu, factory(), neighbours);
        controller->now = wall();
        controller->onBypassAmount = [this](double amount) { merged.push_back(amount); };
    }
    // A on the selected adjustment, B through its stored entry.
    BoostSettings settingsFor(const DisplayAdjustment& a, const DisplayAdjustment& b) const {
        BoostSettings s = selecting("A", a);
        s.adjustmentsByDisplayKey["B"] = b;
        return s;
    }
    // As the shell hands them: the displays reduced once for the CPU mode.
    void apply(const BoostSettings& s) { controller->apply(cpu.reducedColours(displays, s), s.selectedDisplayKey); }
    std::vector<std::string> sessionKeys() const {
        std::vector<std::string> keys;
        for (const auto& [key, session] : controller->sessions) keys.push_back(key);
        return keys;
    }
    // A session can exist without capturing, when it is held or stopped; its capture controller
    // tells the two states apart.
    bool capturing(const std::string& key) const {
        auto it = controller->sessions.find(key);
        return it != controller->sessions.end() && it->second->captureController;
    }
};

// One change and its expected outcome. arrange may be null and runs between the starting apply and
// the one under test; sessions lists the keys that remain, and capturing those among them with a
// live capture.
struct ApplyRow {
    const char* name;
    std::function<void(ControllerFixture&)> arrange;
    DisplayAdjustment a;
    DisplayAdjustment b;
    std::vector<std::string> sessions;
    std::vector<std::string> capturing;
    bool fadesClosed;
};

// Temperature, tint and gamma brightness without a retro filter do not earn a display a session in
// the table below.
DisplayAdjustment temperatureOnly() {
    DisplayAdjustment d;
    d.temperature = 0.4f;
    d.tint = 0.2f;
    d.gammaBrightness = 0.1f;
    return d;
}

struct ApplyTest : ControllerFixture, ::testing::WithParamInterface<ApplyRow> {};

TEST_P(ApplyTest, DecidesTheSessions) {
    const ApplyRow& row = GetParam();
    // Every row starts from sessions on both displays, then changes one thing.
    apply(settingsFor(OverlayFixture::retro(), saturated()));
    ASSERT_EQ(sessionKeys(), (std::vector<std::string>{"A", "B"}));
    // The starting apply may close fades too, so the count is cleared to leave those of the
    // arranged change and the second apply.
    fadeClosings = 0;
    if (row.arrange) row.arrange(*this);
    apply(settingsFor(row.a, row.b));
    EXPECT_EQ(sessionKeys(), row.sessions);
    std::vector<std::string> live;
    for (const auto& key : sessionKeys())
        if (capturing(key)) live.push_back(key);
    EXPECT_EQ(live, row.capturing);
    EXPECT_EQ(fadeClosings > 0, row.fadesClosed);
}

// Since A and B both have sessions at the start, a key missing from the first list proves a
// removal, and one missing from the second list alone proves a session kept but stopped. For
// example, portrait target 2 is display B, so just A remains, and isReloading does not save B once
// its adjustment is empty.
const ApplyRow kApplyRows[] = {
    {"TemperatureOnlyGetsNoSession", nullptr, temperatureOnly(), OverlayFixture::retro(), {"B"}, {"B"}, false},
    {"RetroOnlyGetsASession", nullptr, OverlayFixture::retro(RetroFilter::vhs), DisplayAdjustment(), {"A"}, {"A"}, false},
    {"PreviewTargetGetsASession", [](ControllerFixture& f) { f.controller->previewDisplayKey = "B"; }, DisplayAdjustment(),
     DisplayAdjustment(), {"B"}, {"B"}, false},
    {"FiltersOffKeepBypassedSessions", [](ControllerFixture& f) { f.controller->isEnabled = false; },
     OverlayFixture::retro(), OverlayFixture::saturated(), {"A", "B"}, {"A", "B"}, true},
    {"LowerCPUSettlesAndStopsAll", [](ControllerFixture& f) { f.setMode(CaptureCPUMode::lowerCPU); },
     OverlayFixture::retro(), OverlayFixture::saturated(), {}, {}, true},
    {"PortraitTargetSkipped", [](ControllerFixture& f) { f.portrait = 2; }, OverlayFixture::retro(), OverlayFixture::saturated(), {"A"},
     {"A"}, false},
    {"HoldsStillRemove", [](ControllerFixture& f) { f.controller->isReloading = true; }, OverlayFixture::retro(),
     DisplayAdjustment(), {"A"}, {"A"}, false},
    {"StartupHoldKeepsButDoesNotStart",
     [](ControllerFixture& f) {
         // A has to be stopped first because the startup hold prevents starts but does not end a
         // running capture: B goes on while A stays idle.
         f.controller->sessions["A"]->stop();
         f.controller->startupHeld = true;
     },
     OverlayFixture::retro(), OverlayFixture::saturated(), {"A", "B"}, {"B"}, false},
    {"DiagnosedKeyKeptStopped", [](ControllerFixture& f) { f.controller->holdForRouteDiagnosis("A"); },
     OverlayFixture::retro(), OverlayFixture::saturated(), {"A", "B"}, {"B"}, false},
};

INSTANTIATE_TEST_SUITE_P(Apply, ApplyTest, ::testing::ValuesIn(kApplyRows),
                         [](const ::testing::TestParamInfo<ApplyRow>& info) { return std::string(info.param.name); });

TEST_F(ControllerFixture, FilteredOffSessionsBypassAndTheGammaOnlySessionFades) {
    // The retro filter gives A a session, while B has nothing to draw and gets none.
    apply(settingsFor(retro(), DisplayAdjustment()));
    controller->isEnabled = false;
    // Passes the switched-off state on: A's capture is kept and told to bypass instead of being
    // torn down.
    apply(settingsFor(retro(), DisplayAdjustment()));
    EXPECT_TRUE(made.front()->bypassed);
    // Long enough for the gamma-only session's fade to reach 0.
    system.advance(300ms);
    EXPECT_EQ(controller->gammaOnly->bypassAmount, 0.0);
    EXPECT_EQ(merged.back(), 1.0);  // A's session still reports 1 (its capture bypasses itself)
}

TEST_F(ControllerFixture, FramePreviewReplacesRetroAndDropsTemperatureOnlyWithoutItsOwnFilter) {
    DisplayAdjustment warm = temperatureOnly();
    // The preview is for B, which has no filter of its own in warm, so its temperature and tint
    // are dropped when colourCRT takes over.
    controller->framePreview = std::make_pair(std::string("B"), RetroSettings(RetroFilter::colourCRT, true));
    apply(settingsFor(DisplayAdjustment(), warm));
    EXPECT_EQ(sessionKeys(), (std::vector<std::string>{"B"}));
    const auto& requested = *controller->sessions["B"]->requestedAdjustment;
    EXPECT_EQ(requested.retro.filter, RetroFilter::colourCRT);
    EXPECT_EQ(requested.temperature, 0.0f);
    EXPECT_EQ(requested.tint, 0.0f);

    // Once B has its own filter, the preview replaces that filter but leaves the temperature of
    // 0.4 in place.
    DisplayAdjustment warmRetro = warm;
    warmRetro.retro.filter = RetroFilter::vhs;
    apply(settingsFor(DisplayAdjustment(), warmRetro));
    EXPECT_EQ(controller->sessions["B"]->requestedAdjustment->temperature, 0.4f);

    // In this mode even the frame preview, which is still set, does not earn B a session.
    setMode(CaptureCPUMode::veryLowCPU);
    apply(settingsFor(DisplayAdjustment(), warm));
    EXPECT_TRUE(controller->sessions.empty());
}

TEST_F(ControllerFixture, StopAllSessionsReportsOneMergedAmount) {
    apply(settingsFor(retro(), saturated()));
    controller->sessions["A"]->bypassAmount = 0.4;
    controller->sessions["A"]->syncBypass();  // a fade that would keep ticking
    // Keeps the session alive after the controller drops it, so its timer can be inspected at the
    // end.
    auto stopped = controller->sessions["A"];
    merged.clear();
    controller->stopAllSessions();
    EXPECT_TRUE(controller->sessions.empty());
    // One report of 1.0: neither one per removed session nor the 0.4 of the interrupted fade.
    EXPECT_EQ(merged, (std::vector<double>{1.0}));
    EXPECT_EQ(fadeClosings, 1);
    // Gives a surviving fade timer the time to report again, which would raise the count above 1.
    system.advance(1s);
    EXPECT_EQ(merged.size(), 1u);
    EXPECT_FALSE(stopped->bypassTimer);
}

TEST_F(ControllerFixture, MergedAmountIsTheLargestAndNeverBelowZeroAlone) {
    // With no display sessions the merged amount comes from the gamma-only session, and -0.5 is
    // raised to 0.
    controller->gammaOnly->bypassAmount = -0.5;
    controller->gammaOnly->onBypassAmount(0);
    EXPECT_EQ(merged.back(), 0.0);
    apply(settingsFor(retro(), saturated()));
    // The largest of 0.2, 0.7 and 0.5 wins. The merge reads the stored amounts: B's callback
    // starts it with an argument of 0 and the result is still A's 0.7. The per-display map leaves
    // the gamma-only value out.
    controller->gammaOnly->bypassAmount = 0.2;
    controller->sessions["A"]->bypassAmount = 0.7;
    controller->sessions["B"]->bypassAmount = 0.5;
    controller->sessions["B"]->onBypassAmount(0);
    EXPECT_EQ(merged.back(), 0.7);
    EXPECT_EQ(controller->bypassAmounts(), (std::map<std::string, double>{{"A", 0.7}, {"B", 0.5}}));
}

TEST_F(ControllerFixture, RetrySkipsActiveHealthyAndDiagnosedSessions) {
    apply(settingsFor(retro(), saturated()));
    displays.push_back(display("C", 3));
    BoostSettings s = settingsFor(retro(), saturated());
    s.adjustmentsByDisplayKey["C"] = retro();
    apply(s);
    for (auto& capture : made) capture->captureStatus.failureMessage = "broken";
    // made follows creation order: A and B come from the first apply and C from the second, hence
    // the indices 0 and 2.
    made[0]->onFailure();  // A: failed, inactive
    made[2]->onFailure();  // C: failed, inactive, but under diagnosis
    controller->routeDiagnosisHeld.insert("C");
    // B is still capturing, so a message alone must not make it a candidate for a retry.
    controller->sessions["B"]->failureMessage = "active with a message";
    // A is the one session that has failed, is inactive and is not held. Its message and failure
    // count are reset, whereas C keeps its message for the diagnosis.
    EXPECT_EQ(controller->retryFailedSessions(), (std::vector<std::string>{"A"}));
    EXPECT_EQ(controller->sessions["A"]->failureMessage, "");
    EXPECT_EQ(controller->sessions["A"]->recoveryBudget.failures, 0);
    EXPECT_EQ(controller->sessions["C"]->failureMessage, "broken");
}

TEST_F(ControllerFixture, SummaryFallsBackAndCountsOnlyBoolActive) {
    // B's active is the string "true" and not a boolean, so A alone makes up the count of 1.
    platform::json::Json reports = {{"A", {{"active", true}, {"failureMessage", ""}}},
                                    {"B", {{"active", "true"}}},
                                    {"C", {{"active", false}}}};
    // No apply has selected a display yet, so active is false and failureMessage is absent in
    // spite of A's report.
    auto summary = controller->statusSummary(reports);
    EXPECT_EQ(summary["active"], false);
    EXPECT_FALSE(summary.contains("failureMessage"));
    EXPECT_EQ(summary["activeDisplayCount"], 1);
    EXPECT_EQ(summary["cpuMode"], "normal");
    // A key without a report falls back to inactive too, instead of borrowing the state of another
    // display.
    controller->selectedKey = "Z";
    EXPECT_EQ(controller->statusSummary(reports)["active"], false);
    controller->selectedKey = "A";
    // Given as C, A to show that the summary lists the held keys in sorted order.
    controller->routeDiagnosisHeld = {"C", "A"};
    // This stored text does not change the reported mode, which stays normal.
    defaults->set(cpu.key, platform::plist::Value(std::string("Medium")));
    summary = controller->statusSummary(reports);
    EXPECT_EQ(summary["active"], true);
    EXPECT_EQ(summary["failureMessage"], "");
    EXPECT_EQ(summary["cpuMode"], "normal");
    EXPECT_EQ(summary["routeDiagnosisHeld"], (platform::json::Json{"A", "C"}));
    EXPECT_EQ(summary["sessionsByDisplay"], reports);
    EXPECT_EQ(summary["reloading"], false);
    EXPECT_EQ(summary["sidecarRepairHeld"], false);
}

TEST_F(ControllerFixture, HoldsHaltsAndPerDisplayStops) {
    // Differs from the 2 that B was made with, so the stop below has to match on captureID.
    displays[1].captureID = 9;
    apply(settingsFor(retro(), saturated()));
    controller->stopSessions(9);
    EXPECT_TRUE(capturing("A"));
    EXPECT_FALSE(capturing("B"));
    // A stop on request leaves no waiting period: with the retry time in the distant past, no
    // delay holds B back from starting again.
    EXPECT_EQ(controller->sessions["B"]->retryAfter, kDistantPast);

    controller->holdAllCaptures();
    EXPECT_TRUE(controller->allResolutionsSuspended);
    EXPECT_FALSE(capturing("A"));
    EXPECT_EQ(logCount("capture held on all displays during virtual display reconfiguration"), 1);

    // Both holds are set by hand so that the halt has something to clear.
    controller->isReloading = true;
    controller->routeDiagnosisHeld.insert("A");
    const auto generation = controller->reloadGeneration;
    controller->haltAllSessions();
    EXPECT_EQ(controller->reloadGeneration, generation + 1);
    EXPECT_FALSE(controller->isReloading);
    EXPECT_TRUE(controller->routeDiagnosisHeld.empty());
    EXPECT_TRUE(controller->sessions.empty());
}

TEST_F(ControllerFixture, DetailedReportCarriesThePerformanceSummary) {
    apply(settingsFor(retro(), DisplayAdjustment()));
    made.front()->report = {{"recentPerformance", {{"seconds", 5}}}};
    // The summary has to be asked for: the plain report of the same capture lacks it, while the
    // detailed one carries it both at the top level and under A's key.
    EXPECT_FALSE(controller->statusReport()["session"].contains("summary"));
    auto detailed = controller->detailedStatusReport();
    EXPECT_EQ(detailed["session"]["summary"], true);
    EXPECT_EQ(detailed["sessionsByDisplay"]["A"]["session"]["summary"], true);
    controller->clearFailureAndStop("A");
    // An unknown key has to be tolerated, since there is no session to stop.
    controller->clearFailureAndStop("nobody");
    EXPECT_FALSE(capturing("A"));
}

}  // namespace
}  // namespace vistrel
