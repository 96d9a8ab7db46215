// VistrelGuard as a real process: its start-up checks against a test safety
// folder, and the recoveries it runs for a stand-in main program on a
// simulated window server. The guard's alert cannot be answered here: a test
// sees "recovery alert shown" in the log and then ends the guard.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "Vistrel/recovery/SafetyRecords.h"
#include "platform/core/Json.h"
#include "platform/core/Files.h"
#include "platform/core/Uuid.h"
#include "platform/hotkeys/HotKeys.h"
#include "platform/sim/ClientCore.h"
#include "platform/sim/SocketClient.h"
#include "platform/testing/TestSystem.h"
#include "tests/integration/support/SimEnvironment.h"

namespace {

namespace files = platform::files;
using platform::json::Json;
using Clock = std::chrono::steady_clock;

std::string guardPath() {
    return integration::bundleDir() + "/Contents/Helpers/Vistrel Recovery.app/Contents/MacOS/VistrelGuard";
}

using integration::waitUntil;

// Gives each test its own simulated window server and home folder. The tests judge the guard from
// outside only: by its exit code, the files in its safety folder, the shared log and what the
// server reports over the admin connection.
struct RecoveryEnvironment : ::testing::Test {
    std::unique_ptr<integration::SimEnvironment> env;
    platform::testing::TestSystem system;  // for the admin connection only
    std::shared_ptr<platform::sim::ClientCore> admin;
    std::vector<platform::ProcessHandle> guards;  // ended at the end of each test

    void SetUp() override {
        auto started = integration::SimEnvironment::start("laptop-4k");
        ASSERT_TRUE(started) << started.error().message;
        env = std::move(*started);
        auto core = platform::sim::connectToServer(system, env->socketPath(), "recovery-test");
        ASSERT_TRUE(core) << core.error().message;
        admin = *core;
        // makeFolder creates its safety folders inside this one, so it has to exist before a test
        // begins.
        ASSERT_TRUE(files::createFolders(env->folder() + "/tmp"));
    }
    // GoogleTest calls this even after a failed assertion in SetUp, when admin may still be null.
    // The guards get SIGKILL because one that waits on its alert has nobody to answer it.
    void TearDown() override {
        for (const platform::ProcessHandle& guard : guards) (void)guard.signal(SIGKILL);
        if (admin) admin->close();
    }

    // A log that does not exist yet reads as empty text, so callers can poll from the start.
    std::string logText() const {
        return files::readFile(env->folder() + "/home/Library/Logs/Glowmere/Glowmere.log").valueOr("");
    }
    // Searches the whole log on each try, so a line written earlier in the same test also counts.
    // Where two programs run in one test, the expected text must carry the parent's pid to tell
    // their recoveries apart.
    bool waitForLog(const std::string& text, double deadline) {
        return waitUntil([&] { return logText().find(text) != std::string::npos; }, deadline);
    }
    bool guardStartLogged() const { return logText().find("recovery guard started pid=") != std::string::npos; }
    // The guard a stand-in started, remembered for the tear-down.
    void watchGuardOf(const integration::ChildProcess& standIn) {
        // Looks for up to 10 seconds. Call this before any fatal assertion that may end the test,
        // or TearDown will not know the guard.
        auto guard = integration::findChildProcess(standIn.pid(), guardPath(), 10);
        EXPECT_TRUE(guard) << "the stand-in runs no guard";
        if (guard) guards.push_back(std::move(*guard));
    }
    // A failed call gives a null Json rather than an error. Polling code relies on that: the gamma
    // test takes an answer that is no object as not restored yet and tries again.
    Json adminCall(const std::string& op, Json fields = Json::object()) {
        auto answer = admin->call(op, std::move(fields));
        return answer.ok() ? *answer.result : Json();
    }
    // The server's record of actions in the order they happened, which lets a test compare
    // positions and not just presence.
    std::vector<std::string> actionLog() {
        return adminCall("admin.log").value("lines", std::vector<std::string>{});
    }
};

// ---- Start-up checks -------------------------------------------------------------

struct GuardFolder {
    std::string path;
    // Fresh for each folder. The guard gets it as its second argument and must find the same value
    // in session.json.
    std::string nonce = platform::Uuid::generate().toString();
};

// Builds a folder that passes the start-up checks when the identity is the calling process's own,
// since that process is the guard's parent. The refusal tests start from this and spoil one thing,
// so that exit code 2 can be put down to that one thing.
GuardFolder makeFolder(const integration::SimEnvironment& env, const vistrel::SafetyIdentity& identity) {
    GuardFolder folder;
    folder.path = env.folder() + "/tmp/glowmere-safety-" + platform::Uuid::generate().toString();
    EXPECT_TRUE(files::createPrivateFolder(folder.path));
    vistrel::SafetySession session{identity, folder.nonce, integration::bundleDir()};
    EXPECT_TRUE(vistrel::writeSafetyRecord(folder.path + "/session.json", vistrel::toJson(session)));
    // All three flags are off here; the shutdown test later replaces this file with one that has
    // them on.
    vistrel::SafetyLease lease{{}, false, false, false, std::nullopt};
    EXPECT_TRUE(vistrel::writeSafetyRecord(folder.path + "/lease.json", vistrel::toJson(lease)));
    return folder;
}

TEST_F(RecoveryEnvironment, StartUpChecksEndTheGuardWithCodeTwo) {
    auto me = vistrel::SafetyIdentity::current(::getpid());
    ASSERT_TRUE(me);
    // A live process with a genuine identity that is not the guard's parent, for the "another
    // parent" row.
    auto other = integration::spawnProcess("/bin/sleep", {"60"}, {});
    // The identity may not be readable at once after the spawn, and the next line dereferences it
    // without a check.
    ASSERT_TRUE(waitUntil([&] { return vistrel::SafetyIdentity::current(other->pid()).has_value(); }, 5));
    auto sibling = *vistrel::SafetyIdentity::current(other->pid());
    vistrel::SafetyIdentity wrongUser = *me;
    // The pid stays that of the real parent, so only the user differs.
    wrongUser.uid += 1;

    struct Row {
        const char* name;
        vistrel::SafetyIdentity identity;
        bool rightNonce;
        bool withArguments;
    };
    // Each row breaks one condition. The first keeps a valid folder and identity but passes no
    // arguments, so its rightNonce value has no effect.
    const Row rows[] = {
        {"no arguments", *me, true, false},
        {"wrong nonce", *me, false, true},
        {"another parent", sibling, true, true},
        {"another user", wrongUser, true, true},
    };
    for (const Row& row : rows) {
        GuardFolder folder = makeFolder(*env, row.identity);
        std::vector<std::string> arguments;
        // The wrong nonce is another well-formed UUID, so the guard has to compare values;
        // checking the format would not catch it.
        if (row.withArguments) arguments = {folder.path, row.rightNonce ? folder.nonce : platform::Uuid::generate().toString()};
        auto guard = env->spawn(guardPath(), arguments);
        auto result = guard->wait(15);
        EXPECT_EQ(result.exitCode, 2) << row.name << ": " << result.standardError;
        // No ready.json means the guard never reported itself ready. The folder must also survive
        // a refusal, whereas an orderly shutdown removes it.
        EXPECT_FALSE(files::exists(folder.path + "/ready.json")) << row.name;
        EXPECT_TRUE(files::exists(folder.path)) << row.name;
    }
}

// A safety folder others could reach (or one reached through a link) is
// refused like the other start-up checks, and the guard touches nothing in it.
TEST_F(RecoveryEnvironment, StartUpRefusesAFolderThatIsNotPrivate) {
    auto me = vistrel::SafetyIdentity::current(::getpid());
    ASSERT_TRUE(me);
    struct Row {
        const char* name;
        // Turns a valid safety folder into the case; returns the guard's first argument.
        std::function<std::string(const std::string& folder)> prepare;
    };
    // The mode rows open the folder to other users: 0755 to read and enter, 0777 also to write.
    // The link rows keep modes and contents valid and change only how the folder or its session
    // file is reached.
    const Row rows[] = {
        {"mode0755", [](const std::string& f) { ::chmod(f.c_str(), 0755); return f; }},
        {"mode0777", [](const std::string& f) { ::chmod(f.c_str(), 0777); return f; }},
        {"linkedFolder",
         [&](const std::string& f) {
             std::string link = f + "-link";
             EXPECT_EQ(::symlink(f.c_str(), link.c_str()), 0);
             return link;
         }},
        {"linkedFolderWithSlash",
         [&](const std::string& f) {
             std::string link = f + "-slash";
             EXPECT_EQ(::symlink(f.c_str(), link.c_str()), 0);
             // With a trailing slash the system resolves the link itself, so a plain lstat of this
             // argument reports a directory and not a link. That makes it a separate case from the
             // row above.
             return link + "/";
         }},
        {"linkedSession",
         [&](const std::string& f) {
             // The record moves out of the folder and a link takes its place: the contents still
             // match, and only the kind of file differs.
             std::string real = f + "-session.json";
             EXPECT_EQ(::rename((f + "/session.json").c_str(), real.c_str()), 0);
             EXPECT_EQ(::symlink(real.c_str(), (f + "/session.json").c_str()), 0);
             return f;
         }},
    };
    for (const Row& row : rows) {
        GuardFolder folder = makeFolder(*env, *me);
        const std::string argument = row.prepare(folder.path);
        auto result = env->spawn(guardPath(), {argument, folder.nonce})->wait(15);
        EXPECT_EQ(result.exitCode, 2) << row.name << ": " << result.standardError;
        // Looks through folder.path rather than the argument, so that a file written by way of a
        // link would be seen too.
        EXPECT_FALSE(files::exists(folder.path + "/ready.json")) << row.name;
        EXPECT_TRUE(files::exists(folder.path + "/lease.json")) << row.name;
    }
}

TEST_F(RecoveryEnvironment, ShutdownLeaseEndsTheGuardWithoutRecovering) {
    auto me = vistrel::SafetyIdentity::current(::getpid());
    ASSERT_TRUE(me);
    GuardFolder folder = makeFolder(*env, *me);
    auto guard = env->spawn(guardPath(), {folder.path, folder.nonce});  // killed when it goes out of scope
    // The guard reports ready by publishing the nonce it was given. Waiting for it makes sure that
    // the new lease reaches a running guard and not one still in its start-up checks.
    ASSERT_TRUE(waitUntil([&] { return vistrel::readReadyNonce(folder.path) == folder.nonce; }, 15))
        << logText();
    EXPECT_NE(logText().find("emergencyShortcut=true"), std::string::npos);
    vistrel::SafetyLease shutdown{{}, true, true, true, std::nullopt};  // shutdown wins over everything
    ASSERT_TRUE(vistrel::writeSafetyRecord(folder.path + "/lease.json", vistrel::toJson(shutdown)));
    auto result = guard->wait(10);
    EXPECT_EQ(result.exitCode, 0) << result.standardError;
    // The guard removes the folder itself on this path; the test does not touch it.
    EXPECT_FALSE(files::exists(folder.path));
    // The colon matters: "recovery guard started" is expected in this log and must not match,
    // while a real recovery writes "recovery: " and its reason.
    EXPECT_EQ(logText().find("recovery: "), std::string::npos);
}

// ---- Recoveries of a stand-in main program ------------------------------------------

struct StandIn {
    std::unique_ptr<integration::ChildProcess> process;
    std::string folder;
    bool command(const std::string& line) {
        process->write(line + "\n");
        return process->waitForLine([&](const std::string& l) { return l == "ok " + line; }, 10).has_value();
    }
};

// `crashes`: the test will end it with SIGSEGV, which a sanitizer build must
// let kill it rather than report as a fault of its own.
StandIn startStandIn(integration::SimEnvironment& env, bool crashes = false) {
    StandIn standIn;
    if (crashes) {
        auto environment = env.environment();
        std::string& asan = environment["ASAN_OPTIONS"];
        asan += std::string(asan.empty() ? "" : ":") + "handle_segv=0";
        standIn.process = integration::spawnProcess(RECOVERY_STAND_IN, {integration::bundleDir()}, environment);
    } else {
        standIn.process = env.spawn(RECOVERY_STAND_IN, {integration::bundleDir()});
    }
    // Accepts any "ready " line and compares it afterwards, so that "ready false" fails at once
    // instead of using up the 15 seconds.
    auto ready = standIn.process->waitForLine([](const std::string& l) { return l.rfind("ready ", 0) == 0; }, 15);
    EXPECT_EQ(ready, "ready true");
    auto folder = standIn.process->waitForLine([](const std::string& l) { return l.rfind("folder ", 0) == 0; }, 5);
    // Drops the 7 characters of "folder ", leaving the path. Without such a line the folder stays
    // empty, which callers that need it must check.
    if (folder) standIn.folder = folder->substr(7);
    return standIn;
}

struct RecoveryRow {
    // Also becomes the test's name, so it may hold only letters, digits and underscores. The test
    // body compares it with "EmergencyShortcut" to decide on the key press, so renaming that row
    // means changing both places.
    const char* name;
    // Sent in order, each one only after the previous was acknowledged.
    std::vector<std::string> commands;
    std::string reason;
    std::string details;  // the start of the logged details
    double deadline;
};

// RecoveryEnvironment already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class Recoveries : public RecoveryEnvironment, public ::testing::WithParamInterface<RecoveryRow> {};

TEST_P(Recoveries, EndTheStandInAndAskTheUser) {
    const RecoveryRow& row = GetParam();
    StandIn standIn = startStandIn(*env);
    watchGuardOf(*standIn.process);
    ASSERT_FALSE(standIn.folder.empty());
    for (const std::string& command : row.commands) ASSERT_TRUE(standIn.command(command)) << command;
    if (std::string(row.name) == "EmergencyShortcut") {
        Json pressed = adminCall("admin.hotkey-press", {{"keyCode", 53}, {"modifiers", 6400}});
        EXPECT_EQ(pressed.value("delivered", false), true);
    }
    // For StalledPipeline and pid 412 this gives "recovery: Vistrel stopped updating the display.
    // parent=412 render pipeline stalled; heartbeat age=". It stops before the age, which varies
    // from run to run. Rows with empty details end in the space after the pid.
    const std::string expected = "recovery: " + row.reason + " parent=" + std::to_string(standIn.process->pid()) + " " + row.details;
    ASSERT_TRUE(waitForLog(expected, row.deadline)) << logText();
    auto ended = standIn.process->wait(10);
    EXPECT_EQ(ended.signal, SIGTERM);
    ASSERT_TRUE(waitForLog("recovery alert shown", 10)) << logText();
    EXPECT_TRUE(guardStartLogged());
    // The record of the last recovery, next to the log.
    auto record = vistrel::readSafetyRecord(env->folder() + "/home/Library/Logs/Glowmere/Vistrel-recovery-last.json");
    ASSERT_TRUE(record);
    auto decoded = vistrel::safetyRecoveryRecordFromJson(*record);
    ASSERT_TRUE(decoded);
    // The saved record must agree with the log line on both the reason and the program concerned.
    EXPECT_EQ(decoded->reason, row.reason);
    EXPECT_EQ(decoded->identity.pid, standIn.process->pid());
}

// StalledPipeline and HeartbeatExpired share one reason and differ only in the details, so the
// details text is what proves which check fired. NoLease and EmergencyShortcut leave it empty and
// are matched on reason and parent alone.
INSTANTIATE_TEST_SUITE_P(
    Guard, Recoveries,
    ::testing::Values(
        RecoveryRow{"StalledPipeline", {"register", "stall"}, "Vistrel stopped updating the display.",
                    "render pipeline stalled; heartbeat age=", 10},
        RecoveryRow{"HeartbeatExpired", {"register", "freeze"}, "Vistrel stopped updating the display.",
                    "main-thread heartbeat expired; heartbeat age=", 15},
        RecoveryRow{"NoLease", {"drop-lease"}, "Vistrel stopped updating its recovery monitor.", "", 15},
        RecoveryRow{"EmergencyShortcut", {}, "Emergency stop was requested.", "", 10}),
    [](const auto& info) { return std::string(info.param.name); });

// Records of the safety folder that are not plain files count as no record:
// the guard never blocks on a FIFO or reads a device without bound, and the
// rest of the recovery still happens.
struct HostileRecordRow {
    const char* name;
    // Name of the record inside the safety folder that gets replaced.
    const char* file;
    bool fifo;  // else a link to /dev/zero
    std::vector<std::string> commands;
    bool killStandIn;
    std::string reason;
};

class HostileRecords : public RecoveryEnvironment, public ::testing::WithParamInterface<HostileRecordRow> {};

TEST_P(HostileRecords, LeaveOutOnlyTheirPartOfTheRecovery) {
    const HostileRecordRow& row = GetParam();
    StandIn standIn = startStandIn(*env);
    watchGuardOf(*standIn.process);
    ASSERT_FALSE(standIn.folder.empty());
    const std::string path = standIn.folder + "/" + row.file;
    (void)files::removeAll(path);
    // mkfifo and symlink both fail on a name that exists, hence the removal just before.
    // GoogleTest's assertion macros are built to work in an if and else without braces.
    if (row.fifo) ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    else ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
    // Sent after the swap, so that the unusual record is already in place when the stall leads to
    // a recovery.
    for (const std::string& command : row.commands) ASSERT_TRUE(standIn.command(command)) << command;
    if (row.killStandIn) standIn.process->signal(SIGKILL);

    ASSERT_TRUE(waitForLog("recovery: " + row.reason + " parent=" + std::to_string(standIn.process->pid()), 20))
        << logText();
    auto ended = standIn.process->wait(10);
    EXPECT_EQ(ended.signal, row.killStandIn ? SIGKILL : SIGTERM);
    ASSERT_TRUE(waitForLog("recovery alert shown", 10)) << logText();
}

// Each of the three records appears once as a FIFO, where opening for reading waits for a writer,
// and once as a link to /dev/zero, where reading never reaches an end.
INSTANTIATE_TEST_SUITE_P(
    Guard, HostileRecords,
    ::testing::Values(
        HostileRecordRow{"CursorFifo", "cursor.json", true, {"register", "stall"}, false,
                         "Vistrel stopped updating the display."},
        HostileRecordRow{"CursorZeroLink", "cursor.json", false, {"register", "stall"}, false,
                         "Vistrel stopped updating the display."},
        HostileRecordRow{"GammaFifo", "gamma.json", true, {}, true, "Vistrel closed unexpectedly."},
        HostileRecordRow{"GammaZeroLink", "gamma.json", false, {}, true, "Vistrel closed unexpectedly."},
        HostileRecordRow{"LeaseFifo", "lease.json", true, {}, false, "Vistrel stopped updating its recovery monitor."},
        HostileRecordRow{"LeaseZeroLink", "lease.json", false, {}, false,
                         "Vistrel stopped updating its recovery monitor."}),
    [](const auto& info) { return std::string(info.param.name); });

// A program that died by a fatal signal is recovered; while the guard's
// alert still waits for an answer, the next launch gets a guard of its own,
// and the emergency shortcut reaches that one.
TEST_F(RecoveryEnvironment, AfterACrashTheNextLaunchGetsAGuardWithTheShortcut) {
    StandIn crashed = startStandIn(*env, true);
    watchGuardOf(*crashed.process);
    crashed.process->signal(SIGSEGV);
    ASSERT_TRUE(waitForLog("recovery: Vistrel closed unexpectedly. parent=" + std::to_string(crashed.process->pid()), 20))
        << logText();
    ASSERT_TRUE(waitForLog("recovery alert shown", 10)) << logText();

    StandIn next = startStandIn(*env);  // its guard registered the shortcut and reported ready
    watchGuardOf(*next.process);
    Json pressed = adminCall("admin.hotkey-press", {{"keyCode", 53}, {"modifiers", 6400}});
    EXPECT_EQ(pressed.value("delivered", false), true);
    // Both recoveries go to the same log, so the pid is what ties this one to the second launch.
    ASSERT_TRUE(waitForLog("recovery: Emergency stop was requested. parent=" + std::to_string(next.process->pid()), 10))
        << logText();
    EXPECT_EQ(next.process->wait(10).signal, SIGTERM);
}

TEST_F(RecoveryEnvironment, KilledMainProgramGetsItsGammaTableBack) {
    // The display's own table before the program changes it.
    Json gain{{"display", 1}, {"table", {{"red", std::vector<float>{0, 0.9f}}, {"green", std::vector<float>{0, 0.8f}},
                                         {"blue", std::vector<float>{0, 0.7f}}}}};
    // A reply without an "error" field counts as -1 and fails, so only an explicit 0 lets the test
    // go on.
    ASSERT_EQ(adminCall("admin.set-gamma", gain).value("error", -1), 0);
    // Read back from the server instead of reusing gain, so that the later comparison is with the
    // table in the form the server reports it.
    Json original = adminCall("admin.get-gamma", {{"display", 1}})["table"];
    ASSERT_TRUE(original.is_object());

    StandIn standIn = startStandIn(*env);
    watchGuardOf(*standIn.process);
    ASSERT_TRUE(standIn.command("gamma"));
    EXPECT_NE(adminCall("admin.get-gamma", {{"display", 1}})["table"], original);
    (void)adminCall("admin.log", {{"clear", true}});

    auto killedAt = Clock::now();
    standIn.process->signal(SIGKILL);
    auto restored = [&] {
        // Any answer that is not a complete table counts as not restored yet, so the wait polls
        // again instead of failing.
        Json table = adminCall("admin.get-gamma", {{"display", 1}})["table"];
        if (!table.is_object() || table["red"].size() != original["red"].size()) return false;
        // Compared within 1e-4 rather than exactly, because the values pass through float: 0.9f is
        // about 0.89999998 as a double, some 2e-8 away from 0.9.
        for (const char* channel : {"red", "green", "blue"})
            for (std::size_t i = 0; i < table[channel].size(); ++i)
                if (std::abs(table[channel][i].get<double>() - original[channel][i].get<double>()) > 1e-4) return false;
        return true;
    };
    ASSERT_TRUE(waitUntil(restored, 10)) << logText();
    // Includes the polling delay of waitUntil. The figure is only printed; the limit that can fail
    // the test is the 10 seconds above.
    const double seconds = std::chrono::duration<double>(Clock::now() - killedAt).count();
    std::printf("kill-to-restore %.3f s\n", seconds);

    // The guard wrote the table only after the killed program's own tables were dropped.
    std::vector<std::string> lines = actionLog();
    auto dropped = std::find(lines.begin(), lines.end(), "restore-gamma display=1");
    ASSERT_NE(dropped, lines.end());
    // Matches the start of the line only, since what follows the display number does not matter
    // here.
    auto set = std::find_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("set-gamma display=1", 0) == 0; });
    ASSERT_NE(set, lines.end());
    // Compares positions in the log: with the drop at index 0 and the write at index 1, 0 < 1
    // holds. In the reverse order the drop would come after the guard's write and could undo it.
    EXPECT_LT(dropped - lines.begin(), set - lines.begin());
    EXPECT_TRUE(waitForLog("recovery: Vistrel closed unexpectedly. parent=", 5));
    ASSERT_TRUE(waitForLog("recovery alert shown", 10));
    EXPECT_TRUE(guardStartLogged());
}

}  // namespace
