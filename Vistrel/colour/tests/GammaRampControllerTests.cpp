/*
 * Drives GammaRampController against five simulated displays and checks what reaches the gamma
 * tables, the recovery records and the controller's own state. The GammaTest fixture connects a
 * client to the world, and apply() turns displays and settings into one colour-balance request;
 * the tests read the result back through table(), writesTo(), state() and FakeRecovery. State
 * carries over from one apply() to the next within a test, so the order of the calls is part of
 * what is tested. The last test checks static helpers without the fixture.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "Vistrel/colour/CurvePoints.h"
#include "Vistrel/colour/GammaRampController.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/DisplayConflictMonitor.h"
#include "platform/display/GammaTables.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/World.h"
#include "platform/testing/TestSystem.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

// The capacities 0, 1, 2 and 256 bracket the smallest table the controller will write, which is
// two samples. Display 5 mirrors display 1, so a write to it exercises the mirror refresh hook.
const char* kScenario = R"({"displays": [
  {"id": 1, "key": "one", "uuid": "11111111-1111-4111-8111-111111111111", "gammaCapacity": 256, "main": true, "origin": [0, 0],
   "modes": [{"id": 1, "width": 1920, "height": 1080, "pixelsWide": 1920, "pixelsHigh": 1080, "default": true}]},
  {"id": 2, "key": "two", "uuid": "22222222-2222-4222-8222-222222222222", "gammaCapacity": 0, "origin": [1920, 0],
   "modes": [{"id": 1, "width": 1920, "height": 1080, "pixelsWide": 1920, "pixelsHigh": 1080, "default": true}]},
  {"id": 3, "key": "three", "uuid": "33333333-3333-4333-8333-333333333333", "gammaCapacity": 1, "origin": [3840, 0],
   "modes": [{"id": 1, "width": 1920, "height": 1080, "pixelsWide": 1920, "pixelsHigh": 1080, "default": true}]},
  {"id": 4, "key": "four", "uuid": "44444444-4444-4444-8444-444444444444", "gammaCapacity": 2, "origin": [5760, 0],
   "modes": [{"id": 1, "width": 1920, "height": 1080, "pixelsWide": 1920, "pixelsHigh": 1080, "default": true}]},
  {"id": 5, "key": "five", "uuid": "55555555-5555-4555-8555-555555555555", "gammaCapacity": 256, "mirrorOf": 1,
   "modes": [{"id": 1, "width": 1920, "height": 1080, "pixelsWide": 1920, "pixelsHigh": 1080, "default": true}]}
]})";

// Stands in for the recovery store. attempts keeps each record offered, refused ones included,
// while records holds just what was accepted and not yet forgotten, so a test can tell a second
// attempt from a stored record.
class FakeRecovery final : public GammaRecoveryMonitor {
public:
    bool recordGamma(const GammaRecoveryRecord& r) override {
        attempts.push_back(r);
        if (refuse) return false;
        records[r.key] = r;
        return true;
    }
    void forgetGamma(const std::string& key) override {
        forgotten.push_back(key);
        records.erase(key);
    }
    bool refuse = false;
    std::vector<GammaRecoveryRecord> attempts;
    std::map<std::string, GammaRecoveryRecord> records;
    std::vector<std::string> forgotten;
};

DisplayInfo display(std::uint32_t id, const std::string& key, std::int32_t mode = 1) {
    DisplayInfo d;
    d.id = id;
    d.key = key;
    d.modeID = mode;
    return d;
}

BoostSettings warmEverywhere(float temperature = 0.5f) {
    BoostSettings s;
    s.adjustment.temperature = temperature;
    for (const char* key : {"one", "two", "three", "four", "five"}) s.adjustmentsByDisplayKey[key] = s.adjustment;
    return s;
}

// An even ramp from 0 to 1, the table an untouched simulated display shows: identity(2) is {0, 1}
// and identity(256)[128] is 128/255. It needs at least two samples, since one would divide 0 by 0.
std::vector<float> identity(std::size_t n) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = float(i) / float(n - 1);
    return v;
}

class GammaTest : public ::testing::Test {
protected:
    GammaTest() {
        me = world.connect(system, "Vistrel");
        me->install(system);
        configureAppLog(system.root() + "/app.log", LogAppender::rotating);
        GammaRampController::Hooks hooks;
        hooks.flashMirrorRefreshWindow = [this](std::uint32_t id) { flashes.push_back(id); };
        hooks.mirrorRefresh = &mirrorState;
        controller = std::make_unique<GammaRampController>(system, recovery, conflicts, hooks);
    }

    int writesTo(std::uint32_t id) {
        auto log = world.actionLog();
        // The trailing space keeps display 1 from also matching 10 or 12. No client is named in
        // the prefix, so a test with a second client takes its baseline count after that client
        // has written.
        std::string prefix = "set-gamma display=" + std::to_string(id) + " ";
        return static_cast<int>(std::count_if(log.begin(), log.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }
    GammaRampController::TestApi state() const { return GammaRampController::TestApi(*controller); }
    // Asks for 256 samples and takes the value without looking at an error, so it suits the
    // 256-entry displays; display 4 is read with a count of 2 instead.
    platform::TransferTable table(std::uint32_t id) { return me->gammaTables().transferTable(id, 256).value; }
    std::string logText() {
        std::ifstream in(system.root() + "/app.log");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void apply(const std::vector<DisplayInfo>& displays, const BoostSettings& settings, bool enabled = true,
               std::map<std::string, double> bypass = {}, std::map<std::string, double> overview = {}, double blend = 1) {
        const std::vector<DisplayColour> colours = displayColours(displays, settings);
        controller->applyColourBalance({colours, enabled, std::move(bypass), std::move(overview), blend});
    }

    platform::testing::TestSystem system;
    platform::sim::World world{kScenario};
    std::shared_ptr<platform::sim::InProcessClient> me;
    FakeRecovery recovery;
    DisplayConflictMonitor conflicts{system};
    MirrorRefreshState mirrorState;
    std::vector<std::uint32_t> flashes;
    // Declared last so that it is destroyed first, while the system, recovery store, conflict
    // monitor and mirror state given to it are still alive.
    std::unique_ptr<GammaRampController> controller;
};

struct CapacityCase {
    const char* name;
    std::uint32_t id;
    const char* key;
    bool written;
    std::size_t samples;
};

class GammaCapacity : public GammaTest, public ::testing::WithParamInterface<CapacityCase> {};

TEST_P(GammaCapacity, TablesTooSmallAreNeverTouched) {
    const auto& c = GetParam();
    apply({display(c.id, c.key)}, warmEverywhere());
    EXPECT_EQ(writesTo(c.id), c.written ? 1 : 0);
    EXPECT_EQ(state().activeDisplayKeys().count(c.key), c.written ? 1u : 0u);
    EXPECT_EQ(recovery.records.count(c.key), c.written ? 1u : 0u);
    if (c.written) {
        EXPECT_EQ(recovery.records[c.key].red.size(), c.samples);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, GammaCapacity,
                         ::testing::Values(CapacityCase{"Capacity0", 2, "two", false, 0}, CapacityCase{"Capacity1", 3, "three", false, 0},
                                           CapacityCase{"Capacity2", 4, "four", true, 2}, CapacityCase{"Capacity256", 1, "one", true, 256}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(GammaTest, TemperatureScalesTheInputBeforeTheOriginalTable) {
    apply({display(1, "one")}, warmEverywhere(1.0f));
    auto t = table(1);
    auto gains = whiteBalanceGains(1.0f, 0);
    // Red's gain is 1 at this temperature, so its last sample stays at full. The original table is
    // the identity, so sampling it at a scaled input gives the scaled input back: blue[128] is
    // 128/255, about 0.502, times the blue gain.
    EXPECT_FLOAT_EQ(t.red[255], 1.0f);
    EXPECT_NEAR(t.green[255], gains.y(), 1e-6);
    EXPECT_NEAR(t.blue[128], 128 / 255.0 * gains.z(), 1e-6);
    EXPECT_NE(logText().find("colour balance applied route=hardware-gamma physical=1 temperature=1.0 tint=0.0 captureNeeded=false"),
              std::string::npos);
}

TEST_F(GammaTest, IdenticalRequestsAreWrittenOnceAndAModeChangeRewrites) {
    apply({display(1, "one")}, warmEverywhere());
    apply({display(1, "one")}, warmEverywhere());
    EXPECT_EQ(writesTo(1), 1);
    // The mode is part of what makes a request new, so mode 2 forces a second write although the
    // colours are the same. The original was saved before the first write and is not recorded
    // again.
    apply({display(1, "one", 2)}, warmEverywhere());
    EXPECT_EQ(writesTo(1), 2);
    EXPECT_EQ(recovery.attempts.size(), 1u);
}

TEST_F(GammaTest, NoFadeWritesTheOriginalTable) {
    apply({display(1, "one")}, warmEverywhere(), true, {{"one", 0.0}});
    EXPECT_EQ(table(1).blue, identity(256));
    // Clears the state left by the first half, so the second request, where blend rather than the
    // bypass amount is 0, starts from a fresh original.
    controller->restoreOriginalRamps();
    apply({display(1, "one")}, warmEverywhere(), true, {}, {}, 0.0);
    EXPECT_EQ(table(1).green, identity(256));
}

TEST_F(GammaTest, WhichDisplaysTakeTheRoute) {
    BoostSettings lifted;
    lifted.adjustment.gammaBrightness = 0.5f;
    lifted.adjustmentsByDisplayKey["one"] = lifted.adjustment;
    apply({display(1, "one")}, lifted);
    EXPECT_NEAR(table(1).red[0], 0.225, 1e-6);
    EXPECT_FALSE(lifted.adjustment.needsCapture());

    BoostSettings userCurve;
    userCurve.adjustment.curvePoints[6] = 0.2f;
    userCurve.adjustmentsByDisplayKey["one"] = userCurve.adjustment;
    apply({display(1, "one")}, userCurve);  // the capture route applies it: released
    // The request before left a lifted table on the hardware, so an identity here shows that it
    // was taken back and not merely that nothing was written.
    EXPECT_EQ(table(1).red, identity(256));
    EXPECT_TRUE(state().activeDisplayKeys().empty());
    apply({display(1, "one")}, userCurve, true, {}, {{"one", 1.0}});  // the overview carries it
    // Curve point 6 of 0 to 11 lies at 6/11 of 255, or 139.09, so index 139 is read. That sample's
    // input is 139/255 * 11 = 5.996 points, slightly short of the point, hence the tolerance.
    EXPECT_NEAR(table(1).red[std::size_t(6.0 / 11 * 255 + 0.5)], 0.2, 0.01);

    BoostSettings retro = warmEverywhere();
    retro.adjustmentsByDisplayKey["one"].retro = RetroSettings(RetroFilter::vhs, true);
    apply({display(1, "one")}, retro);
    EXPECT_EQ(table(1).red, identity(256));
    EXPECT_FALSE(recovery.forgotten.empty());
}

TEST_F(GammaTest, DisabledRestoresListedDisplaysAndForgetsAbsentOnes) {
    apply({display(1, "one"), display(4, "four")}, warmEverywhere());
    int writesBefore = writesTo(4);
    // Display 4 is still active but not listed: it leaves the active set without a write, and its
    // recovery record stays, since only "one" is forgotten below.
    apply({display(1, "one")}, warmEverywhere(), false);
    EXPECT_EQ(table(1).red, identity(256));
    EXPECT_EQ(writesTo(4), writesBefore);  // absent: not touched
    EXPECT_TRUE(state().activeDisplayKeys().empty());
    EXPECT_EQ(recovery.forgotten, (std::vector<std::string>{"one"}));
}

TEST_F(GammaTest, ARefusedRecoveryRecordMeansNoWrite) {
    recovery.refuse = true;
    apply({display(1, "one")}, warmEverywhere());
    EXPECT_EQ(writesTo(1), 0);
    EXPECT_TRUE(state().activeDisplayKeys().empty());
    // The same request succeeds once the record is accepted, so a refusal must not be remembered
    // as a request already applied.
    recovery.refuse = false;
    apply({display(1, "one")}, warmEverywhere());
    EXPECT_EQ(writesTo(1), 1);
}

TEST_F(GammaTest, ExternalChangesWithinTheToleranceStandAndOthersAreRepaired) {
    apply({display(1, "one")}, warmEverywhere());
    auto expected = table(1);
    auto other = world.connect(system, "OtherApp");
    auto nudged = expected;
    // A change of 0.00001 is left alone and one of 0.00002 below is written over, which places the
    // tolerance between the two.
    nudged.green[100] += 1e-5f;
    ASSERT_EQ(other->gammaTables().setTransferTable(1, nudged), platform::DisplayError::success);
    int before = writesTo(1);
    controller->checkExternalChanges();
    EXPECT_EQ(writesTo(1), before);

    for (int round = 0; round < 3; ++round) {
        nudged = expected;
        nudged.green[100] += 2e-5f;
        ASSERT_EQ(other->gammaTables().setTransferTable(1, nudged), platform::DisplayError::success);
        system.advance(1s);
        controller->checkExternalChanges();
        EXPECT_EQ(table(1).green, expected.green);
        // The conflict is raised on the third repair, with the rounds one second apart, and not on
        // the first two.
        EXPECT_EQ(conflicts.pending.has_value(), round == 2) << round;
    }
    EXPECT_NE(logText().find("restored gamma after external change display=1"), std::string::npos);
    EXPECT_EQ(conflicts.pending->setting, "colour/gamma");
    EXPECT_EQ(conflicts.pending->displayKey, "one");
}

TEST_F(GammaTest, ADisplayThatLeavesTheListKeepsItsOriginal) {
    auto other = world.connect(system, "OtherApp");
    platform::TransferTable found{identity(256), identity(256), identity(256)};
    for (float& v : found.red) v *= 0.9f;  // someone else's calibration
    ASSERT_EQ(other->gammaTables().setTransferTable(1, found), platform::DisplayError::success);

    apply({display(1, "one")}, warmEverywhere());
    apply({}, warmEverywhere());  // gone from the list, our table still on the hardware
    EXPECT_EQ(recovery.forgotten.size(), 0u);
    apply({display(1, "one")}, warmEverywhere(0.7f));  // back under the same identifier
    EXPECT_EQ(recovery.attempts.size(), 1u);  // the found table stays the record
    EXPECT_EQ(recovery.records["one"].red, found.red);
    controller->restoreOriginalRamps();
    EXPECT_EQ(table(1).red, found.red);

    // Back under a new identifier while still showing our table: the found
    // table stays the original and its recovery record is not replaced.
    apply({display(1, "one")}, warmEverywhere());
    auto ours = table(1);
    apply({}, warmEverywhere());
    // Puts the table display 1 showed on display 5 by hand, as if the same screen had come back
    // with another identifier.
    ASSERT_TRUE(controller->applyTransferTable(5, ours.red, ours.green, ours.blue));
    recovery.attempts.clear();
    apply({display(5, "one")}, warmEverywhere());
    EXPECT_TRUE(recovery.attempts.empty());
    EXPECT_EQ(state().originalRamps().at("one").displayID, 5u);
    EXPECT_EQ(state().originalRamps().at("one").ramp.red, found.red);
    // A different display under that key, showing a table of its own, starts afresh.
    apply({}, warmEverywhere());
    // Display 4 still shows its own two-sample ramp, which does not match our table, so {0, 1} is
    // recorded as a new original; attempts was emptied above, so the count of 1 is this record.
    apply({display(4, "one")}, warmEverywhere());
    ASSERT_EQ(recovery.attempts.size(), 1u);
    EXPECT_EQ(recovery.attempts[0].red, identity(2));
}

TEST_F(GammaTest, WritesToAMirrorFlashItsRefreshWindowOnce) {
    controller->applyTransferTable(5, identity(256), identity(256), identity(256));
    controller->applyTransferTable(5, identity(256), identity(256), identity(256));
    controller->applyTransferTable(1, identity(256), identity(256), identity(256));
    // The flash waits until the system runs: two writes to mirror 5 become one flash, and the
    // write to display 1, which is no mirror, adds none.
    EXPECT_TRUE(flashes.empty());
    system.runUntilIdle();
    EXPECT_EQ(flashes, (std::vector<std::uint32_t>{5}));
    EXPECT_FALSE(controller->applyTransferTable(1, {0.5f}, {0.5f}, {0.5f}));
}

TEST_F(GammaTest, RestoreWritesEveryOriginalBack) {
    apply({display(1, "one"), display(4, "four")}, warmEverywhere());
    controller->restoreOriginalRamps();
    EXPECT_EQ(table(1).red, identity(256));
    EXPECT_EQ(me->gammaTables().transferTable(4, 2).value.red, identity(2));
    EXPECT_EQ(recovery.forgotten.size(), 2u);
    EXPECT_TRUE(state().originalRamps().empty() && state().expectedRamps().empty());
}

TEST_F(GammaTest, RestoreKeepsTheGuardsRecordOfATableItCouldNotPutBack) {
    apply({display(1, "one"), display(4, "four")}, warmEverywhere());
    // With display 4 unplugged its table cannot be written back, so its recovery record must
    // survive the restore, while the one for display 1 is dropped.
    ASSERT_EQ(world.admin({{"op", "admin.unplug"}, {"display", 4}})["result"]["error"], 0);
    controller->restoreOriginalRamps();
    EXPECT_EQ(recovery.forgotten, (std::vector<std::string>{"one"}));
    EXPECT_TRUE(recovery.records.count("four"));
}

TEST(GammaHelpers, SamplingMixingAndTheAlert) {
    // 0.75 of the way along three samples is position 1.5, halfway between 1.0 and 0.5.
    EXPECT_FLOAT_EQ(GammaRampController::sampleTransferCurve({0.0f, 1.0f, 0.5f}, 0.75f), 0.75f);
    // One sample gives nothing to interpolate: the answer is the input held to 1, not the sample
    // 0.3.
    EXPECT_FLOAT_EQ(GammaRampController::sampleTransferCurve({0.3f}, 1.7f), 1.0f);
    // The result has the length of the shorter list: 0 and 1 mix to 0.5, 1 and 1 to 1, and the
    // third sample is dropped.
    EXPECT_EQ(GammaRampController::mixSamples({0, 1, 2}, {1, 1}, 0.5f), (std::vector<float>{0.5f, 1.0f}));
    auto alert = makeFiltersPausedAlert("Mission Control is open.");
    EXPECT_EQ(alert.messageText, "Vistrel filters paused");
    EXPECT_EQ(alert.informativeText, "Mission Control is open.\n\nRestart Vistrel to resume filtering. Your settings and presets will be kept.");
    EXPECT_EQ(alert.buttons, (std::vector<std::string>{"Restart app"}));
}

}  // namespace
}  // namespace vistrel
