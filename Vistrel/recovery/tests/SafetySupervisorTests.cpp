/*
 * Drives a SafetySupervisor on a simulated system clock, with a fake guard process in place of the
 * real helper. The fixture's launcher keeps the folder and nonce handed to the guard, and a timer
 * samples the lease file the supervisor leaves in that folder. Tests play the guard's part: they
 * write ready.json with a nonce, advance time, then call guardEnded to act out an exit. Results
 * are read from the callbacks, from the sampled leases and from the files themselves. Order
 * matters: start must run before writeReady, which needs the launch arguments.
 */
#include "Vistrel/recovery/SafetySupervisor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Vistrel/capture/RenderHealth.h"
#include "platform/core/Json.h"
#include "Vistrel/foundation/AppLog.h"
#include "platform/core/Files.h"
#include "platform/core/RunLoop.h"
#include "platform/testing/TestSystem.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

namespace files = platform::files;

// A guard that writes its ready file when told to and records every lease
// the supervisor writes (one per change of the file's bytes).
class FakeGuard final : public SafetySupervisor::GuardProcess {
public:
    pid_t pid() const override { return 4242; }
    bool isRunning() const override { return running; }
    // Only flips flags. The exit callback is not run from here, so a test that wants the
    // supervisor to learn of an exit calls guardEnded itself.
    void terminate() override {
        terminated = true;
        running = false;
    }
    bool running = true;
    bool terminated = false;
};

struct SupervisorTest : ::testing::Test {
    platform::testing::TestSystem system;
    // Shared with the supervisor through the launcher, so a test can still look at terminated
    // after the supervisor has let go of its own reference.
    std::shared_ptr<FakeGuard> guard = std::make_shared<FakeGuard>();
    std::function<void()> guardEnded;
    std::vector<std::string> launchArguments;
    std::shared_ptr<SafetySupervisor> supervisor;
    // Has three states: empty while no answer has come, then true or false. Tests check for empty
    // to show that the supervisor is still waiting.
    std::optional<bool> readyResult;
    std::vector<std::string> failures;
    std::vector<SafetyLease> leases;
    // Bytes of the last lease seen. Two writes with equal bytes count as one lease, so the counts
    // in these tests are counts of changed contents.
    std::string lastLeaseText;

    void SetUp() override {
        configureAppLog(system.root() + "/test.log", LogAppender::rotating);
        SafetySupervisor::Options options;
        options.bundlePath = "/Apps/Vistrel.app";
        options.bundleIdentifier = "com.example.test";
        options.launcher = [this](const std::string& executable, const std::vector<std::string>& arguments,
                                  std::function<void()> terminated)
            -> platform::Result<std::shared_ptr<SafetySupervisor::GuardProcess>> {
            EXPECT_EQ(executable, "/Apps/Vistrel.app/Contents/Helpers/Vistrel Recovery.app/Contents/MacOS/VistrelGuard");
            launchArguments = arguments;
            guardEnded = terminated;
            // Hands out the fixture's own guard instead of a new one, which is what lets the tests
            // observe calls made on it.
            return std::shared_ptr<SafetySupervisor::GuardProcess>(guard);
        };
        supervisor = std::make_shared<SafetySupervisor>(system, options);
        // Records every distinct lease file as it changes.
        watcher = system.mainRunLoop().scheduleRepeating(10ms, [this] { sampleLease(); });
    }
    // The timer's callback uses the fixture's members, so it is cancelled before they are
    // destroyed.
    void TearDown() override { watcher->cancel(); }

    void sampleLease() {
        // Before start there is no folder, and a tick then does nothing.
        if (!supervisor->directory()) return;
        auto bytes = files::readFile(*supervisor->directory() + "/lease.json");
        if (!bytes || *bytes == lastLeaseText) return;
        // Remembered before parsing, so a text that cannot be parsed is passed over once and not
        // tried again until the bytes change.
        lastLeaseText = *bytes;
        if (auto lease = readSafetyLease(*supervisor->directory())) leases.push_back(*lease);
    }

    void start() {
        supervisor->start([this](const std::string& m) { failures.push_back(m); },
                          [this](bool ok) { readyResult = ok; });
        // Takes the first lease at once; without this, a test that advances no time would see an
        // empty list.
        sampleLease();
    }
    void writeReady(const std::string& nonce) {
        // The file holds the nonce as a JSON string, hence the added quotes. A failed ASSERT here
        // leaves this helper but not the calling test.
        ASSERT_TRUE(files::atomicWrite(launchArguments.at(0) + "/ready.json", "\"" + nonce + "\""));
    }
    std::shared_ptr<platform::Timer> watcher;
};

TEST_F(SupervisorTest, StartWritesFolderSessionAndUnarmedLease) {
    start();
    ASSERT_TRUE(supervisor->directory());
    const std::string& folder = *supervisor->directory();
    // The parent path comes without a trailing slash while the temporary path has one, so it is
    // added for the comparison.
    EXPECT_EQ(files::parent(folder) + "/", system.paths().temporary);
    // A search with rfind from position 0 can match only at the start, so a result of 0 means that
    // the name begins with the prefix.
    EXPECT_EQ(files::lastComponent(folder).rfind("glowmere-safety-", 0), 0u);
    // The prefix is 16 characters long, which leaves 36 for the part that follows it.
    EXPECT_EQ(files::lastComponent(folder).size(), 16u + 36u);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The mask also covers the set-user, set-group and sticky bits, so the folder must be open to
    // its owner and carry no special bits.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(launchArguments.size(), 2u);
    EXPECT_EQ(launchArguments[0], folder);
    auto session = readSafetySession(folder);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->nonce, launchArguments[1]);
    EXPECT_EQ(session->appPath, "/Apps/Vistrel.app");
    // The session names the process being watched, which is this test, and not the guard with its
    // pid of 4242.
    EXPECT_EQ(session->identity.pid, ::getpid());
    ASSERT_EQ(leases.size(), 1u);
    EXPECT_FALSE(leases[0].armed);
    EXPECT_FALSE(readyResult.has_value());
}

TEST_F(SupervisorTest, WithoutRenderersExactlyTwoLeasesThenShutdownLast) {
    start();
    system.advance(200ms);
    writeReady(launchArguments[1]);
    // Gives the supervisor time to notice the ready file; the answer does not come from writeReady
    // itself.
    system.advance(50ms);
    EXPECT_EQ(readyResult, true);
    EXPECT_TRUE(supervisor->ready());
    system.advance(30s);
    // With no renderer registered, 30 s must add nothing beyond the lease from start and one more:
    // the file is not rewritten while unarmed.
    EXPECT_EQ(leases.size(), 2u);
    supervisor->stop();
    system.advance(50ms);
    ASSERT_EQ(leases.size(), 3u);
    EXPECT_TRUE(leases.back().shutdown);
    EXPECT_FALSE(leases.back().armed);
    // A guard that now ends is not a failure.
    guardEnded();
    // Lets queued callbacks run first, so that an empty failure list means no report was made and
    // not merely that one is still pending.
    system.runUntilIdle();
    EXPECT_TRUE(failures.empty());
}

TEST_F(SupervisorTest, RegistrationArmsHeartbeatAndCarriesStalls) {
    start();
    writeReady(launchArguments[1]);
    system.advance(50ms);
    ASSERT_EQ(readyResult, true);
    // Health reads the simulated clock, so the ages it reports grow with advance and not with real
    // time.
    auto health = std::make_shared<RenderHealth>([this] { return system.clock().hostReading(); });
    supervisor->registerHealth(health, 7u);
    // Registering arms the lease within the call, without waiting for the next heartbeat, so it is
    // sampled before time moves.
    sampleLease();
    ASSERT_TRUE(leases.back().armed);
    const std::size_t armedAt = leases.size();
    system.advance(2s);
    EXPECT_GE(leases.size(), armedAt + 3);  // a heartbeat every 0.5 s
    EXPECT_FALSE(leases.back().pipelineStalled);
    // Stamps a frame as queued now and lets nothing follow it. After 4.6 s without progress the
    // lease must call the pipeline stalled and name the queued stage.
    RenderHealth::TestApi(*health).update([&](RenderHealth::Stamps& s) { s.queuedAt = system.clock().hostReading(); });
    system.advance(4600ms);
    sampleLease();
    ASSERT_TRUE(leases.back().pipelineStalled);
    ASSERT_TRUE(leases.back().pipelineDetails);
    const std::string& detail = leases.back().pipelineDetails->front();
    // The 7 is the display id given to registerHealth above.
    EXPECT_EQ(detail.rfind("display=7 renderer=", 0), 0u) << detail;
    EXPECT_NE(detail.find(" queued age="), std::string::npos) << detail;
    supervisor->unregisterHealth(health);
    sampleLease();
    EXPECT_FALSE(leases.back().armed);
    const std::size_t unarmedAt = leases.size();
    system.advance(5s);
    EXPECT_EQ(leases.size(), unarmedAt);  // an unarmed lease is not refreshed
}

// The two steps bracket the timeout: still undecided at 4.9 s, refused by 5.1 s. A wrong nonce
// neither counts as ready nor ends the wait early.
TEST_F(SupervisorTest, StaleNonceTimesOutAndTerminatesGuard) {
    start();
    writeReady("00000000-0000-0000-0000-000000000000");
    system.advance(4900ms);
    EXPECT_FALSE(readyResult.has_value());
    system.advance(200ms);
    EXPECT_EQ(readyResult, false);
    EXPECT_TRUE(guard->terminated);
    EXPECT_FALSE(supervisor->ready());
}

TEST_F(SupervisorTest, HeartbeatWriteFailureReportsOnceAndStopsLeases) {
    start();
    writeReady(launchArguments[1]);
    system.advance(50ms);
    auto health = std::make_shared<RenderHealth>([this] { return system.clock().hostReading(); });
    supervisor->registerHealth(health, std::nullopt);
    // Removing the folder makes the next heartbeat write fail. Several heartbeats fall due in the
    // 2 s that follow, yet one report is expected.
    ASSERT_TRUE(files::removeAll(*supervisor->directory()));
    system.advance(2s);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], "Recovery monitoring could not be updated. Colour processing has been temporarily paused.");
    EXPECT_FALSE(supervisor->ready());
    EXPECT_FALSE(supervisor->recordCursor(std::nullopt));
    // An exit after the failure was reported must not produce a second message.
    guardEnded();
    system.runUntilIdle();
    EXPECT_EQ(failures.size(), 1u);
}

TEST_F(SupervisorTest, AfterAHeartbeatFailureGammaIsStillRecorded) {
    start();
    writeReady(launchArguments[1]);
    system.advance(50ms);
    const std::string folder = *supervisor->directory();
    auto health = std::make_shared<RenderHealth>([this] { return system.clock().hostReading(); });
    // A lease path that cannot be replaced: the folder stays, the heartbeat fails.
    ASSERT_TRUE(files::removeAll(folder + "/lease.json"));
    // A folder with something in it stands where the lease file belongs, so a file cannot be moved
    // over it, while other files in the safety folder can still be written.
    ASSERT_TRUE(files::createFolders(folder + "/lease.json/blocker"));
    supervisor->registerHealth(health, std::nullopt);
    // No time has passed since registration, so the failure must be reported from within
    // registerHealth.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_FALSE(supervisor->ready());
    EXPECT_FALSE(supervisor->recordCursor(std::nullopt));
    // Gamma is still accepted where the cursor record is refused: it depends on its own file and
    // not on the supervisor being ready.
    EXPECT_TRUE(supervisor->recordGamma(SafetyGamma{1, "K1", {0, 1}, {0, 1}, {0, 1}}));
    EXPECT_EQ(readSafetyGamma(folder).size(), 1u);
}

TEST_F(SupervisorTest, GuardExitAfterReadyIsReported) {
    start();
    writeReady(launchArguments[1]);
    system.advance(50ms);
    // The same call as after stop, but here the supervisor is ready and was not asked to stop, so
    // the exit counts as a failure.
    guardEnded();
    system.runUntilIdle();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0], "The independent recovery process stopped. Colour processing has been temporarily paused.");
}

TEST_F(SupervisorTest, GammaAndCursorRecords) {
    // Before any folder: a build that is not an installed identity gets true.
    SafetyGamma entry{1, "K1", {0, 1}, {0, 1}, {0, 1}};
    EXPECT_TRUE(supervisor->recordGamma(entry));
    EXPECT_FALSE(supervisor->recordCursor(std::nullopt));  // not ready
    start();
    writeReady(launchArguments[1]);
    system.advance(50ms);
    const std::string folder = *supervisor->directory();
    EXPECT_TRUE(supervisor->recordGamma(entry));
    EXPECT_TRUE(supervisor->recordGamma(SafetyGamma{2, "K2", {0, 0.5f}, {0, 1}, {0, 1}}));
    EXPECT_EQ(readSafetyGamma(folder).size(), 2u);
    supervisor->forgetGamma("K1");
    auto left = readSafetyGamma(folder);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].key, "K2");
    // A failed write drops the entry, also what the key held before.
    SafetyGamma broken{2, "K2", {0, std::numeric_limits<float>::quiet_NaN()}, {0, 1}, {0, 1}};
    EXPECT_FALSE(supervisor->recordGamma(broken));
    // Forgetting a key that was not recorded must do no harm and must not bring the dropped entry
    // back.
    supervisor->forgetGamma("none");
    EXPECT_TRUE(readSafetyGamma(folder).empty());

    EXPECT_TRUE(supervisor->recordCursor(std::nullopt));
    // Recording no cursor still writes a file, one that reads back as a default lease.
    EXPECT_EQ(readCursorLease(folder), RetroCursorLease{});
    RetroCursorLease lease{4, {1, 0.5, 0, false}, true};
    EXPECT_TRUE(supervisor->recordCursor(lease));
    EXPECT_EQ(readCursorLease(folder), lease);
    supervisor->stop();
    EXPECT_FALSE(supervisor->recordCursor(lease));
}

TEST_F(SupervisorTest, LaunchFailureLogsAndAnswersNotReady) {
    SafetySupervisor::Options options;
    options.bundlePath = "/Apps/Vistrel.app";
    options.launcher = [](const std::string&, const std::vector<std::string>&, std::function<void()>)
        -> platform::Result<std::shared_ptr<SafetySupervisor::GuardProcess>> {
        return platform::Error("No such file or directory");
    };
    // Replaces the supervisor made in SetUp. The sampling timer goes through the member, so it
    // follows the new one.
    supervisor = std::make_shared<SafetySupervisor>(system, options);
    start();
    // The answer arrives during start, with no time advanced, and goes to the ready callback
    // alone, not to the failure callback.
    EXPECT_EQ(readyResult, false);
    EXPECT_TRUE(failures.empty());
    auto log = files::readFile(system.root() + "/test.log").valueOr("");
    EXPECT_NE(log.find("recovery process startup failed: No such file or directory"), std::string::npos) << log;
    EXPECT_TRUE(supervisor->directory());  // what was created stays
}

// No ready file is written, so the shutdown lease must not depend on the guard having answered.
TEST_F(SupervisorTest, StopBeforeReadyStillWritesShutdownLease) {
    start();
    supervisor->stop();
    sampleLease();
    ASSERT_FALSE(leases.empty());
    EXPECT_TRUE(leases.back().shutdown);
}

}  // namespace
}  // namespace vistrel
