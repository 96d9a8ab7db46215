// The calibration archive and the timing history's folding.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/restoration/StartupCalibrationStore.h"
#include "platform/core/Files.h"
#include "platform/core/Json.h"
#include "platform/testing/TestSystem.h"

namespace vistrel {
namespace {

using platform::json::Json;

// One fold: the rate stored beforehand, a single sample in seconds, and the rate that must be
// there afterwards. An empty stored means the key is unknown, and an empty expected means the fold
// must not create it.
struct FoldCase {
    const char* name;
    std::string key;
    std::optional<StartupTimingHistory::Rate> stored;
    double sample;
    std::optional<StartupTimingHistory::Rate> expected;
};

class TimingFold : public ::testing::TestWithParam<FoldCase> {};

TEST_P(TimingFold, FoldsOneSample) {
    StartupTimingHistory history;
    if (GetParam().stored) history.rates[GetParam().key] = *GetParam().stored;
    // Folds one sample under build 7. A Rate is seconds, samples, build, so a 7 at the end of an
    // expected rate shows that the fold stamped it.
    history.fold({{GetParam().key, {GetParam().sample}}}, 7);
    const auto it = history.rates.find(GetParam().key);
    // Presence is checked first and ends the test on a mismatch, so the iterator below is
    // dereferenced only when it points at a rate.
    ASSERT_EQ(it != history.rates.end(), GetParam().expected.has_value());
    if (GetParam().expected) {
        EXPECT_EQ(it->second, *GetParam().expected);
    }
}

// A usable rate moves halfway to the sample: 4 and 2 give 3, and the count goes from 3 to 4. For
// 14 and 2 the key decides: "virtual" averages to 8, while "filter" drops the old rate and
// restarts at 2 with one sample. The key also decides about a first sample of 11, which "layout"
// ignores and "native" takes. A count of 32 stays at 32 while the rate still moves, and a stored
// count of 0 is treated as nothing learned.
INSTANTIATE_TEST_SUITE_P(
    Rules, TimingFold,
    ::testing::Values(
        FoldCase{"FirstSampleStartsTheRate", "layout", std::nullopt, 2, StartupTimingHistory::Rate{2, 1, 7}},
        FoldCase{"UsableRateHalvesTheDistance", "layout", StartupTimingHistory::Rate{4, 3, 1}, 2,
                 StartupTimingHistory::Rate{3, 4, 7}},
        FoldCase{"LearnedFilterAboveTenIsReplaced", "filter", StartupTimingHistory::Rate{14, 5, 1}, 2,
                 StartupTimingHistory::Rate{2, 1, 7}},
        FoldCase{"LearnedVirtualAboveTenIsAveraged", "virtual", StartupTimingHistory::Rate{14, 5, 1}, 2,
                 StartupTimingHistory::Rate{8, 6, 7}},
        FoldCase{"ElevenUnderLayoutIgnored", "layout", std::nullopt, 11, std::nullopt},
        FoldCase{"ElevenUnderNativeCounts", "native", std::nullopt, 11, StartupTimingHistory::Rate{11, 1, 7}},
        FoldCase{"AboveTwoMinutesIgnored", "virtual", std::nullopt, 121, std::nullopt},
        FoldCase{"ZeroIgnored", "native", std::nullopt, 0, std::nullopt},
        FoldCase{"CountStopsAtThirtyTwo", "native", StartupTimingHistory::Rate{4, 32, 1}, 2,
                 StartupTimingHistory::Rate{3, 32, 7}},
        FoldCase{"RateWithoutSamplesIsReplaced", "settling", StartupTimingHistory::Rate{4, 0, 1}, 2,
                 StartupTimingHistory::Rate{2, 1, 7}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CountdownHistory, StoredFormAndLoadingRules) {
    StartupTimingHistory history;
    history.rates["virtual"] = {12.5, 3, 9};
    history.baselineRates = TimingRates{{"layout", 2}};
    const std::string text = platform::json::compact(toJson(history));
    // The text is compared whole, so renaming a field, changing the key order or writing 2 for 2.0
    // fails here. Reading it back without the reconnect flag must restore the same history, its
    // own baseline included.
    EXPECT_EQ(text, R"({"baselineRates":{"layout":2.0},"rates":{"virtual":{"build":9,"samples":3,"seconds":12.5}},"revision":1})");
    EXPECT_EQ(countdownHistory(text, false, {}), history);

    // With the flag set, the learned rates still come from the text but the baseline is the one
    // passed in: "virtual" at 20 replaces the stored "layout" at 2.
    const StartupTimingHistory reconnect = countdownHistory(text, true, {{"virtual", 20}});
    EXPECT_EQ(reconnect.rates, history.rates);
    EXPECT_EQ(reconnect.baselineRates, (TimingRates{{"virtual", 20}})) << "reconnect baselines come from the resource";

    const StartupTimingHistory foreign = countdownHistory(R"({"revision":2,"rates":{}})", true, {{"virtual", 20}});
    EXPECT_TRUE(foreign.rates.empty());
    EXPECT_FALSE(foreign.baselineRates) << "another revision gets neither rates nor a baseline";
    EXPECT_EQ(foreign.revision, 1);

    // An array instead of an object, a revision given as text, a rate whose seconds are text, and
    // a byte that is not valid UTF-8. Each yields a default history, so a single bad rate discards
    // the whole text and not just its own entry.
    for (const char* broken : {"[1]", "{\"revision\":\"1\"}", R"({"revision":1,"rates":{"x":{"seconds":"a"}}})", "\xff"})
        EXPECT_EQ(countdownHistory(std::string(broken), false, {}), StartupTimingHistory{}) << broken;
}

class CalibrationStore : public ::testing::Test {
protected:
    // Declared before path, whose initialiser asks it for the root folder; members are initialised
    // in order of declaration.
    platform::testing::TestSystem system;
    std::string path = system.root() + "/Support/Vistrel/StartupCalibration.json";

    // A point on the countdown's own timeline. It is separate from system.clock(), which stamps a
    // run's startedAt.
    static RestorationTime at(double seconds) { return RestorationTime(platform::Seconds(seconds)); }
    // A countdown for two displays and build 5 that has made its first forecast at the moment it
    // starts. initialEstimate is set here by hand from the deadline, because a completed run's
    // estimateError is measured against it.
    StartupCountdown countdown(double seconds) {
        StartupWorkload workload;
        workload.displayCount = 2;
        const RestorationTime t = at(seconds);
        StartupCountdown c(workload, {}, 5, t);
        c.estimate("initial", t);
        c.initialEstimate = c.deadline - t;
        return c;
    }
    // Reads the disk afresh at each call, so the tests see what was saved and not the store's
    // memory. A missing or unparsable file gives a null value.
    Json file() const {
        auto text = platform::files::readFile(path);
        return text ? platform::json::parse(*text).value_or(Json()) : Json();
    }
};

TEST_F(CalibrationStore, RecordsARunFromPermissionsToComplete) {
    StartupCalibrationStore store(path, system.clock());
    store.recordPermissionWait(5);
    Json run = file()["runs"][0];
    EXPECT_EQ(run["status"], "permissions");
    EXPECT_EQ(run["workload"], "Waiting for required access");
    EXPECT_EQ(run["startedAt"], system.clock().now());
    EXPECT_FALSE(run.contains("initialEstimate"));
    EXPECT_EQ(run["id"].get<std::string>().size(), 36u);

    StartupCountdown c = countdown(100);
    // Continues the run opened by the permission wait: it is still entry 0, now with another
    // status. The error of the estimate has to wait until the run completes.
    store.record(c, "running", at(101), platform::Seconds(0));
    EXPECT_EQ(file()["runs"][0]["status"], "running");
    EXPECT_FALSE(file()["runs"][0].contains("estimateError"));
    // The stage changes at 102, which splits the run from 100 to 110 into 2 seconds of discovery
    // and 8 of settling. The 2.5 excluded seconds are recorded beside the elapsed 10 and not taken
    // off it.
    c.advance(std::nullopt, {}, std::nullopt, true, RestorationStage::settling, at(102));
    store.record(c, "complete", at(110), platform::Seconds(2.5));
    run = file()["runs"][0];
    EXPECT_EQ(run["status"], "complete");
    EXPECT_DOUBLE_EQ(run["elapsed"].get<double>(), 10);
    EXPECT_DOUBLE_EQ(run["excludedSeconds"].get<double>(), 2.5);
    EXPECT_DOUBLE_EQ(run["estimateError"].get<double>(), 10 - c.initialEstimate.count());
    EXPECT_DOUBLE_EQ(run["stageSeconds"]["discovery"].get<double>(), 2);
    EXPECT_DOUBLE_EQ(run["stageSeconds"]["settling"].get<double>(), 8);
    EXPECT_TRUE(run["rates"].contains("tail"));
    EXPECT_EQ(run["initialWorkload"], "displays=2 virtual=0 native=0 filters=0 wallpaper=false cap=false");
    ASSERT_EQ(run["predictions"].size(), 2u);
    const Json last = run["predictions"][1];
    // A forecast's error is the real duration minus the total it implied. One made after 2 seconds
    // with 5 remaining implied 7, so for a run of 10 its error would be 3; a positive error means
    // the run took longer than forecast.
    EXPECT_DOUBLE_EQ(last["errorAtCompletion"].get<double>(),
                     10 - last["elapsed"].get<double>() - last["remaining"].get<double>());
    EXPECT_EQ(run["forecastRevisionCount"], 2);
    EXPECT_FALSE(store.currentID()) << "a finished run is closed";
    store.record(c, "running", at(120), platform::Seconds(0));
    EXPECT_EQ(file()["runs"][0]["status"], "complete") << "nothing is recorded without an open run";
}

TEST_F(CalibrationStore, AnOpenRunLeftByAnotherLaunchIsInterrupted) {
    // This store is a temporary that goes away at the end of the statement, leaving its run in the
    // file with the status "permissions". The second store finds it there and must mark it instead
    // of continuing it.
    StartupCalibrationStore(path, system.clock()).recordPermissionWait(5);
    StartupCalibrationStore second(path, system.clock());
    second.recordPermissionWait(6);
    second.recordPermissionWait(6);  // one is open: nothing happens
    const Json runs = file()["runs"];
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0]["status"], "interrupted");
    EXPECT_EQ(runs[1]["status"], "permissions");
    EXPECT_EQ(runs[1]["build"], 6);
}

TEST_F(CalibrationStore, KeepsTheLast120Runs) {
    StartupCalibrationStore store(path, system.clock());
    const StartupCountdown c = countdown(100);
    std::string firstID, secondID;
    for (int i = 0; i < 121; ++i) {
        store.recordPermissionWait(i);
        // The ID has to be taken while the run is open, because currentID() is empty once it has
        // finished.
        if (i == 0) firstID = *store.currentID();
        if (i == 1) secondID = *store.currentID();
        // "incomplete" closes the run. Without that the next permission wait would find one open
        // and add nothing, and the loop would end with a single run.
        store.record(c, "incomplete", at(101), platform::Seconds(0));
    }
    EXPECT_EQ(store.archive().runs.size(), 120u);
    EXPECT_EQ(store.archive().runs.front().id, secondID);
    // A fresh store shows that the limit holds in the file too: run 0 was dropped, and run 1 is
    // the oldest on disk.
    const StartupCalibrationStore reloaded(path, system.clock());
    EXPECT_EQ(reloaded.archive().runs, store.archive().runs);
    EXPECT_NE(reloaded.archive().runs.front().id, firstID);
}

TEST_F(CalibrationStore, UnreadableFilesAreEmptyArchives) {
    // The files are written here directly and not through a store, so their folder has to exist
    // first.
    ASSERT_TRUE(platform::files::createFolders(platform::files::parent(path)));
    const Json good = {{"id", "X"}, {"build", 1}, {"startedAt", 1.0}, {"status", "complete"},
                       {"elapsed", 1.0}, {"workload", "w"}, {"rates", Json::object()}};
    // Only the workload is missing. In the file that pairs this run with a good one the expected
    // count is 0, not 1: one damaged run voids the archive.
    Json damaged = good;
    damaged.erase("workload");
    const std::vector<std::pair<const char*, std::string>> files = {
        {"good", Json{{"schema", 1}, {"runs", {good}}}.dump()},
        {"damaged run", Json{{"schema", 1}, {"runs", {good, damaged}}}.dump()},
        {"schema 2", Json{{"schema", 2}, {"runs", {good}}}.dump()},
        {"not json", "{\"schema\":1,"},
        {"huge", std::string(StartupCalibrationStore::kMaxFileBytes + 1, ' ')},
    };
    for (const auto& [name, text] : files) {
        ASSERT_TRUE(platform::files::atomicWrite(path, text));
        EXPECT_EQ(StartupCalibrationStore(path, system.clock()).archive().runs.size(), std::string(name) == "good" ? 1u : 0u)
            << name;
    }
    // mkfifo fails when the path already exists, so the last regular file goes first. A plain open
    // of a FIFO for reading blocks until a writer appears, so a store that tried it would hang the
    // test.
    ASSERT_TRUE(platform::files::removeAll(path));
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_TRUE(StartupCalibrationStore(path, system.clock()).archive().runs.empty()) << "a FIFO is never read";
}

TEST_F(CalibrationStore, NoFilesWithoutTheProgramsIdentity) {
    EXPECT_FALSE(startupCalibrationLocation(system.paths(), std::string("com.example.other")));
    EXPECT_FALSE(startupCalibrationLocation(system.paths(), std::nullopt));
    const auto own = startupCalibrationLocation(system.paths(), std::string("com.quenlix.vistrel"));
    ASSERT_TRUE(own);
    EXPECT_EQ(*own, system.paths().applicationSupport() + "/Vistrel/StartupCalibration.json");
    // The reconnect archive lies beside the main one, with ".reconnect" put before the extension.
    EXPECT_EQ(reconnectCalibrationLocation(*own), system.paths().applicationSupport() + "/Vistrel/StartupCalibration.reconnect.json");

    // Without a path the store works in memory alone. The empty support folder checked at the end
    // covers the location functions above as well.
    StartupCalibrationStore memory(std::nullopt, system.clock());
    memory.recordPermissionWait(1);
    memory.record(countdown(1), "complete", at(2), platform::Seconds(0));
    EXPECT_EQ(memory.archive().runs.size(), 1u) << "runs stay in memory";
    EXPECT_TRUE(platform::files::listFolder(system.paths().applicationSupport()).empty());
}

TEST_F(CalibrationStore, AWriteFailureIsLoggedOnce) {
    const std::string log = system.root() + "/calibration.log";
    configureAppLog(log, LogAppender::rotating);
    // A regular file stands where the archive's parent folder would have to be, so neither the
    // folder nor the file can be created.
    const std::string blocked = system.root() + "/file";
    ASSERT_TRUE(platform::files::atomicWrite(blocked, "x"));
    StartupCalibrationStore store(blocked + "/Vistrel/StartupCalibration.json", system.clock());
    store.recordPermissionWait(1);
    // The permission wait has already tried to save, which makes this the second failure. Finding
    // the same position from the front and from the back proves that the line was logged once.
    store.save();
    const std::string text = platform::files::readFile(log).valueOr("");
    const std::string line = "startup local calibration archive unavailable; preference learning remains active";
    EXPECT_NE(text.find(line), std::string::npos);
    EXPECT_EQ(text.find(line), text.rfind(line));
    EXPECT_EQ(store.archive().runs.size(), 1u);
    // The log's target is shared by the whole program, so it is pointed away from this test's file
    // before other tests run.
    configureAppLog(system.root() + "/unused.log", LogAppender::rotating);
}

}  // namespace
}  // namespace vistrel
