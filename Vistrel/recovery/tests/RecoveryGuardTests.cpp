/*
 * Takes RecoveryGuard through whole recoveries with a virtual clock, a simulated display world and
 * a real child process as the watched program. The fixture writes the session and lease records
 * into a private folder, starts the guard on it, and replaces process exit, parent lookup, the
 * alert and the reopening with hooks that record into its fields. Tests then change the lease, end
 * the child or press the shortcut, and look at the log, the alerts, the folder and the stop
 * request. The child does not follow the virtual clock, so its end is awaited in real time.
 */
#include "Vistrel/recovery/RecoveryGuard.h"

#include <gtest/gtest.h>
#include <csignal>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Vistrel/foundation/AppLog.h"
#include "platform/core/Json.h"
#include "Vistrel/recovery/PointerRestore.h"
#include "Vistrel/retro/RetroCursorArt.h"
#include "platform/core/Files.h"
#include "platform/core/Uuid.h"
#include "platform/cursor/CursorServices.h"
#include "platform/display/DisplayServices.h"
#include "platform/display/GammaTables.h"
#include "platform/hotkeys/HotKeys.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/World.h"
#include "platform/testing/TestSystem.h"

using namespace std::chrono_literals;

extern char** environ;

namespace vistrel {
namespace {

namespace files = platform::files;

// A real process standing in for the watched program (the guard signals it).
// Spawned straight onto /bin/sleep: posix_spawn returns after the exec, so
// its identity is final at once. A SIGTERM ignored here stays ignored there.
struct Watched {
    pid_t pid = 0;
    explicit Watched(bool ignoresTerm) {
        // The strings own the text that `raw` points into, so they must live until the spawn; the
        // null entry ends the list as posix_spawn requires.
        std::vector<std::string> argv{"/bin/sleep", "100"};
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        struct sigaction ignore {}, previous {};
        ignore.sa_handler = SIG_IGN;
        if (ignoresTerm) ::sigaction(SIGTERM, &ignore, &previous);
        (void)posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, raw.data(), environ);
        // The child has inherited the ignored signal by now, so the test process takes back its
        // own SIGTERM handling.
        if (ignoresTerm) ::sigaction(SIGTERM, &previous, nullptr);
    }
    // SIGKILL also ends a child that ignores SIGTERM, and waitpid reaps it so that no zombie
    // outlives the test.
    ~Watched() {
        ::kill(pid, SIGKILL);
        (void)::waitpid(pid, nullptr, 0);
    }
    std::optional<SafetyIdentity> identity() const {
        // An identity counts only if its path shows the sleep program; anything else, or no
        // process at all, gives nullopt and stops startGuard.
        auto id = SafetyIdentity::current(pid);
        if (id && id->path.find("sleep") != std::string::npos) return id;
        return std::nullopt;
    }
    // Blocks until the process has exited (it stays unreaped), at most `seconds`.
    bool waitForExit(double seconds) const {
        // A pidfd becomes readable when its process exits, and polling it does not reap the child.
        // A waitpid here would take away the zombie state that the guard is tested against.
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0) return false;
        pollfd entry{fd, POLLIN, 0};
        // Poll takes milliseconds, so 10 seconds become 10000. It returns 1 on exit, 0 on timeout
        // and -1 on error; the last two both count as not exited.
        const bool exited = ::poll(&entry, 1, static_cast<int>(seconds * 1000)) == 1;
        ::close(fd);
        return exited;
    }
};

struct GuardTest : ::testing::Test {
    platform::testing::TestSystem system;
    platform::sim::World world{"laptop-4k"};
    std::shared_ptr<platform::sim::InProcessClient> me;
    std::string folder, appPath, nonce = platform::Uuid::generate().toString();
    // Stays empty unless the guard asks to exit. The hook only records the code, so control comes
    // back to the test.
    std::optional<int> exitCode;
    std::vector<AlertContent> alerts;
    // What the alert hook answers: 1001 is the second button, "Keep closed". Tests that want a
    // reopening set kAlertFirstButtonReturn before the alert is due.
    int response = 1001;
    bool realOpen = false;  // the production launch instead of the recording hook
    // The arguments of each reopening that went through the recording hook; the production launch
    // adds nothing here.
    std::vector<std::vector<std::string>> opened;
    std::unique_ptr<Watched> watched;
    std::unique_ptr<RecoveryGuard> guard;

    void SetUp() override {
        me = world.connect(system, "VistrelGuard");
        me->install(system);
        configureAppLog(system.root() + "/Logs/guard.log", LogAppender::appendOnly);
        ASSERT_TRUE(files::createFolders(system.root() + "/Logs"));
        folder = system.paths().temporary + "glowmere-safety-" + platform::Uuid::generate().toString();
        ASSERT_TRUE(files::createPrivateFolder(folder));
        appPath = system.root() + "/Vistrel.app";
        ASSERT_TRUE(files::createFolders(appPath + "/Contents/Helpers"));
    }
    // The guard's hooks capture this fixture, so the guard goes while the fixture's system, child
    // and records still exist.
    void TearDown() override { guard.reset(); }

    // Brings a guard to its waiting state. The child comes first because the session record holds
    // its identity, and the session must be on disk before start(), which otherwise exits with
    // code 2. Success means that no exit was asked for and that ready.json holds this test's
    // nonce.
    void startGuard(bool ignoresTerm = false) {
        watched = std::make_unique<Watched>(ignoresTerm);
        auto identity = watched->identity();
        ASSERT_TRUE(identity);
        ASSERT_TRUE(writeSafetyRecord(folder + "/session.json", toJson(SafetySession{*identity, nonce, appPath})));
        // A fresh lease that is unarmed, not stalled and not shut down, so the guard has no reason
        // to act until a test changes something.
        writeLease(SafetyLease{system.clock().hostReading(), false, false, false, std::nullopt});
        RecoveryGuard::Hooks hooks;
        hooks.exitProcess = [this](int code) { exitCode = code; };
        // The child is really a child of the test process; this hook makes it look like the
        // guard's parent, in agreement with the identity in the session.
        hooks.parentProcess = [this] { return watched->pid; };
        hooks.runAlert = [this](const AlertContent& alert) {
            alerts.push_back(alert);
            return response;
        };
        hooks.openApplication = [this](const std::string&, const std::vector<std::string>& arguments,
                                       std::function<void(platform::Status)> completed) {
            opened.push_back(arguments);
            // Completion is reported at once and as a success; the failing launch is covered with
            // the production hook.
            completed(platform::Status::success());
        };
        if (realOpen) hooks.openApplication = RecoveryGuard::productionHooks(system).openApplication;
        guard = std::make_unique<RecoveryGuard>(system, std::vector<std::string>{folder, nonce}, hooks);
        guard->start();
        ASSERT_FALSE(exitCode.has_value());
        ASSERT_EQ(readReadyNonce(folder), nonce);
    }
    void writeLease(const SafetyLease& lease) {
        ASSERT_TRUE(writeSafetyRecord(folder + "/lease.json", toJson(lease)));
    }
    // An unreadable log reads as empty text, so searches in it find nothing instead of failing.
    std::string log() { return files::readFile(system.root() + "/Logs/guard.log").valueOr(""); }
    // False also for a child that has exited but is not yet reaped, since current() gives no
    // identity for a zombie.
    bool watchedAlive() { return watched && SafetyIdentity::current(watched->pid).has_value(); }
};

TEST_F(GuardTest, ArmedLeaseAgesPastSixSecondsOnly) {
    startGuard();
    const platform::HostTime t0 = system.clock().hostReading();
    writeLease(SafetyLease{t0, true, false, false, std::nullopt});
    system.advance(6s);  // the check at exactly 6.0 s sees a healthy lease
    EXPECT_FALSE(guard->recovering());
    // The clock is put one millisecond past the limit and the check is called by hand, not left to
    // the guard's timer, so the logged age is exactly 6.001 s.
    system.virtualClock().set(t0 + platform::Seconds(6.001));
    guard->check();
    EXPECT_TRUE(guard->recovering());
    EXPECT_NE(log().find("recovery: Vistrel stopped updating the display. parent=" + std::to_string(watched->pid) +
                         " main-thread heartbeat expired; heartbeat age=6.001s; "),
              std::string::npos)
        << log();
}

TEST_F(GuardTest, UnarmedLeaseNeverAgesAndShutdownCleansUp) {
    startGuard();
    system.advance(600s);
    EXPECT_FALSE(guard->recovering());
    // The lease has an empty time and is marked armed, stalled and shut down at once; the shutdown
    // mark must outweigh the rest.
    writeLease(SafetyLease{{}, true, true, true, std::nullopt});
    // Half a second is enough for the next timed check to read the new lease, remove the folder
    // and ask the run loop to stop.
    system.advance(500ms);
    EXPECT_FALSE(guard->recovering());
    EXPECT_FALSE(files::exists(folder));
    EXPECT_TRUE(system.loop().stopRequested());
}

TEST_F(GuardTest, ShutdownLeaseWinsEvenAfterTheProgramHasExited) {
    startGuard();
    ::kill(watched->pid, SIGKILL);
    (void)::waitpid(watched->pid, nullptr, 0);
    // The process is already gone, which on its own starts a recovery, so the guard has to weigh
    // the shutdown mark before the missing process.
    writeLease(SafetyLease{{}, true, true, true, std::nullopt});
    guard->check();
    EXPECT_FALSE(guard->recovering());
    EXPECT_FALSE(files::exists(folder));
    EXPECT_TRUE(system.loop().stopRequested());
    EXPECT_EQ(log().find("recovery: "), std::string::npos) << log();
}

TEST_F(GuardTest, MissingLeaseCountsOnlyAfterEightSeconds) {
    startGuard();
    // Removed at the same virtual moment as the start, so the wait counts from here: still nothing
    // at 8.0 s, a recovery by 8.5 s. The logged reason differs from that of an aged lease.
    ASSERT_TRUE(files::removeAll(folder + "/lease.json"));
    system.advance(8s);  // the check at exactly 8.0 s still waits
    EXPECT_FALSE(guard->recovering());
    system.advance(500ms);
    EXPECT_TRUE(guard->recovering());
    EXPECT_NE(log().find("recovery: Vistrel stopped updating its recovery monitor. parent=" +
                         std::to_string(watched->pid) + " "),
              std::string::npos)
        << log();
}

TEST_F(GuardTest, StubbornProgramGetsKillAfterGraceThenDisplaysAreRestored) {
    startGuard(/*ignoresTerm=*/true);
    {
        const std::string status =
            files::readFile("/proc/" + std::to_string(watched->pid) + "/status").valueOr("");
        const auto at = status.find("SigIgn:");
        ASSERT_NE(at, std::string::npos);
        // SigIgn is a hexadecimal mask in which signal n has bit n-1. SIGTERM is 15, so bit 14, or
        // 0x4000, must be set. The 7 skips the label "SigIgn:".
        const unsigned long long ignored = std::stoull(status.substr(at + 7), nullptr, 16);
        ASSERT_TRUE(ignored & (1ull << (SIGTERM - 1))) << "the stand-in must ignore SIGTERM";
    }
    auto& displays = system.get<platform::DisplayServices>();
    auto& gamma = system.get<platform::GammaTables>();
    // Entries are matched by display UUID as well as by number: all three below name display 1,
    // but only those with this key belong to the display now attached.
    const std::string key = displays.displayUUID(1)->toString();
    const std::vector<float> ramp{0, 0.25f, 0.5f};
    std::vector<SafetyGamma> entries = {
        {1, "00000000-0000-0000-0000-000000000000", {0, 1}, {0, 1}, {0, 1}},  // replaced display: skipped
        {1, key, {0, 0.5f}, {0, 0.5f}, {0}},                                     // unequal lists: skipped
        {1, key, ramp, ramp, ramp},
    };
    platform::json::Json list = platform::json::Json::array();
    for (auto& e : entries) list.push_back(toJson(e));
    ASSERT_TRUE(writeSafetyRecord(folder + "/gamma.json", list));
    // Drops whatever the setup logged, so that the later comparison sees the actions of the
    // recovery alone.
    world.clearActionLog();

    guard->recover("Emergency stop was requested.", "");
    system.advance(1s);
    EXPECT_TRUE(watchedAlive());  // SIGTERM is ignored; no kill yet
    // No gamma table may be put back while the program still runs, since it could set its own
    // again afterwards.
    EXPECT_TRUE(world.actionLog().empty());
    system.advance(700ms);  // past the 1.5 s grace: the kill has been sent
    // The kill is delivered by the kernel in real time, so advancing the virtual clock cannot
    // stand in for this wait.
    ASSERT_TRUE(watched->waitForExit(10));
    EXPECT_FALSE(watchedAlive());  // a zombie counts as gone
    system.advance(200ms);
    // One of the three entries gets through; samples=3 is the length of `ramp`.
    EXPECT_EQ(world.actionLog(), std::vector<std::string>{"set-gamma display=1 samples=3"});
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].messageText, "Vistrel recovery");
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // text begins with this sentence.
    EXPECT_EQ(alerts[0].informativeText.rfind("Emergency stop was requested.\n\nThe filter has been removed", 0), 0u);
    ASSERT_EQ(alerts[0].buttons.size(), 2u);
    EXPECT_EQ(alerts[0].buttons[0].title, "Reopen safely");
    EXPECT_EQ(alerts[0].buttons[1].title, "Keep closed");
    // "Keep closed": folder removed, guard ends, nothing reopened.
    EXPECT_FALSE(files::exists(folder));
    EXPECT_TRUE(system.loop().stopRequested());
    EXPECT_TRUE(opened.empty());
    (void)gamma;
}

TEST_F(GuardTest, RefreshRestoreRunsAtMostThreeTimesThenReopensSafely) {
    // A worker that counts its runs and leaves the journal as it is.
    const std::string counter = system.root() + "/runs";
    // Each run appends its two arguments as one line, so the file both counts the runs and shows
    // how the worker was called. Mode 0755 lets it be executed.
    ASSERT_TRUE(files::atomicWrite(appPath + "/Contents/Helpers/Brannock",
                                   "#!/bin/sh\necho \"$1 $2\" >> '" + counter + "'\necho '{\"restored\":0}'\n", 0755));
    const std::string journal = system.paths().applicationSupport() + "/Vistrel/refresh-cap.json";
    ASSERT_TRUE(files::createFolders(files::parent(journal)));
    // The script never empties this journal, so there is always something left to restore and the
    // guard must stop by its own limit.
    ASSERT_TRUE(files::atomicWrite(journal, "[{\"display\":1}]"));
    response = kAlertFirstButtonReturn;
    startGuard();
    ::kill(watched->pid, SIGKILL);  // already gone when the recovery starts
    (void)::waitpid(watched->pid, nullptr, 0);
    guard->check();
    ASSERT_TRUE(guard->recovering());
    // The worker is a real process while the guard's timers are virtual, so time moves in small
    // steps, at most 40 times 250 ms or 10 virtual seconds, and stops at the first alert.
    for (int i = 0; i < 40 && alerts.empty(); ++i) system.advance(250ms);
    auto runs = files::readFile(counter).valueOr("");
    EXPECT_EQ(runs, "--restore-refresh " + journal + "\n--restore-refresh " + journal + "\n--restore-refresh " +
                        journal + "\n");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].informativeText.rfind("Vistrel closed unexpectedly.", 0), 0u);
    EXPECT_NE(log().find("physical refresh restoration verified=true reply={\"restored\":0}"), std::string::npos);
    ASSERT_EQ(opened.size(), 1u);
    // The reopened program gets this one argument and nothing else.
    EXPECT_EQ(opened[0], std::vector<std::string>{"--recovery-mode"});
    system.runUntilIdle();
    EXPECT_FALSE(files::exists(folder));
    EXPECT_TRUE(system.loop().stopRequested());
}

TEST_F(GuardTest, ReopenSafelyStartsTheProgramDetachedOrLogsWhyItCouldNot) {
    struct Case {
        const char* name;
        bool installed;
        std::string logged;
    };
    const std::string program = appPath + "/Contents/MacOS/Vistrel";
    const std::string report = system.root() + "/reopened";
    // The missing program has to come first: the second case installs it in the same bundle, where
    // it stays.
    for (const Case& c : {Case{"missing program", false, "recovery reopen failed app=" + appPath +
                                                            " error=cannot launch " + program + ": "},
                          Case{"program present", true, "recovery reopened app=" + appPath}}) {
        SCOPED_TRACE(c.name);
        if (c.installed) {
            ASSERT_TRUE(files::createFolders(files::parent(program)));
            // Field 6 of the process's stat line is its session id. The script writes to a .part
            // file and then renames it, so once the report exists it is complete.
            ASSERT_TRUE(files::atomicWrite(program,
                                           "#!/bin/sh\necho \"$* $(cut -d' ' -f6 /proc/$$/stat)\" > '" + report +
                                               ".part' && mv '" + report + ".part' '" + report + "'\n",
                                           0755));
        }
        response = kAlertFirstButtonReturn;
        // Has startGuard keep the production launch, so a real process is started or a real launch
        // error is logged; the alert is still answered by the hook.
        realOpen = true;
        startGuard();
        watched.reset();  // killed and reaped: the program has gone
        guard->check();
        ASSERT_TRUE(guard->recovering());
        for (int i = 0; i < 40 && alerts.size() < 1; ++i) system.advance(250ms);
        ASSERT_EQ(alerts.size(), 1u);
        system.runUntilIdle();
        EXPECT_NE(log().find(c.logged), std::string::npos) << log();
        EXPECT_TRUE(system.loop().stopRequested()) << "a failed reopening still ends in cleanup";
        if (c.installed) {
            // The launched script runs in real time, so the loop may wait up to 20 seconds for its
            // report.
            ASSERT_TRUE(system.loop().waitFor([&] { return files::exists(report); }, 20s));
            const std::string seen = files::readFile(report).valueOr("");
            EXPECT_EQ(seen.rfind("--recovery-mode ", 0), 0u) << seen;
            // Had the program stayed in the test's session, the report would be exactly this text;
            // a detached start shows another id.
            EXPECT_NE(seen, "--recovery-mode " + std::to_string(::getsid(0)) + "\n") << "its own session";
        }
        alerts.clear();
        // The cleanup removed the folder, so the next case needs a new one before startGuard can
        // write its records.
        guard.reset();
        ASSERT_TRUE(files::createPrivateFolder(folder));
    }
}

TEST_F(GuardTest, EmergencyShortcutIsRegisteredAndStartsTheRecovery) {
    startGuard();
    // The same key code and modifiers that other tests here register from a second system to find
    // out who holds the shortcut.
    auto state = world.admin({{"op", "admin.hotkey-press"}, {"keyCode", 53}, {"modifiers", 6400}});
    system.runUntilIdle();
    EXPECT_TRUE(guard->recovering());
    EXPECT_NE(log().find("recovery: Emergency stop was requested."), std::string::npos);
    (void)state;
}

// The end of the watched process is seen at once, not at the next check;
// the check's rules still decide: a shutdown lease wins over the exit.
TEST_F(GuardTest, TheWatchedProcessEndingIsSeenWithoutWaitingForTheNextCheck) {
    for (bool shutdownFirst : {false, true}) {
        SCOPED_TRACE(shutdownFirst ? "shutdown lease" : "killed");
        startGuard();
        // Only the time and the shutdown mark are set; the armed and stalled fields keep their
        // defaults.
        if (shutdownFirst) writeLease(SafetyLease{.time = system.clock().hostReading(), .shutdown = true, .pipelineDetails = std::nullopt});
        ::kill(watched->pid, SIGKILL);
        ASSERT_TRUE(watched->waitForExit(10));
        system.runUntilIdle();  // the clock stands still: no check has fallen due
        EXPECT_EQ(guard->recovering(), !shutdownFirst);
        EXPECT_EQ(system.loop().stopRequested(), shutdownFirst);
        // The log keeps the lines of the earlier round, so the search includes the pid. startGuard
        // creates the new child before the old one is reaped, so the two cannot share a pid.
        EXPECT_EQ(log().find("recovery: Vistrel closed unexpectedly. parent=" + std::to_string(watched->pid)) !=
                      std::string::npos,
                  !shutdownFirst)
            << log();
        guard.reset();
        if (shutdownFirst) break;
        (void)files::removeAll(folder);
        // The next round starts with an empty folder, so no old lease or ready file can pass for
        // its own.
        ASSERT_TRUE(files::createPrivateFolder(folder));
    }
}

// A recovery gives the emergency shortcut up at once, so the guard of the
// next launch can register it while this one's alert still waits; the
// process that ends during the grace is restored without waiting a tick.
TEST_F(GuardTest, ARecoveryReleasesTheShortcutForTheNextLaunch) {
    startGuard();
    // 0 is the code of neither button, so the guard gets no choice to act on.
    response = 0;  // the alert is not answered here
    // A second system in the same world plays the guard of the next launch and competes for the
    // same shortcut.
    platform::testing::TestSystem nextSystem;
    auto next = world.connect(nextSystem, "VistrelGuard");
    next->install(nextSystem);
    // The refusal proves that the first guard holds the shortcut; without it, the success after
    // recover() would show nothing.
    EXPECT_FALSE(nextSystem.get<platform::HotKeys>().registerHotKey(53, 6400, {1, 1}));
    guard->recover("Emergency stop was requested.", "");
    EXPECT_TRUE(nextSystem.get<platform::HotKeys>().registerHotKey(53, 6400, {1, 1}));
    ASSERT_TRUE(watched->waitForExit(10));  // it took the SIGTERM
    system.runUntilIdle();
    // The clock has not been advanced since the recovery began, so the alert came from noticing
    // the exit and not from the end of the 1.5 s grace.
    EXPECT_EQ(alerts.size(), 1u);
}

TEST_F(GuardTest, MissingSessionOrWrongNonceExitsWithTwo) {
    RecoveryGuard::Hooks hooks;
    hooks.exitProcess = [this](int code) { exitCode = code; };
    // No session.json has been written here, and the second guard gets a folder without a nonce;
    // both must leave through the exit hook.
    RecoveryGuard noSession(system, {folder, nonce}, hooks);
    noSession.start();
    EXPECT_EQ(exitCode, 2);
    // Cleared so that the second guard cannot pass on the code left by the first.
    exitCode.reset();
    RecoveryGuard noArguments(system, {folder}, hooks);
    noArguments.start();
    EXPECT_EQ(exitCode, 2);
}

TEST_F(GuardTest, ShortcutTakenByAnotherProcessExitsWithThree) {
    platform::testing::TestSystem otherSystem;
    auto other = world.connect(otherSystem, "Other");
    other->install(otherSystem);
    ASSERT_TRUE(otherSystem.get<platform::HotKeys>().registerHotKey(53, 6400, {1, 1}));
    watched = std::make_unique<Watched>(false);
    auto identity = watched->identity();
    ASSERT_TRUE(identity);
    // The session is complete and the parent hook agrees with it, so the start gets beyond the
    // checks that end in code 2 and fails at the shortcut.
    ASSERT_TRUE(writeSafetyRecord(folder + "/session.json", toJson(SafetySession{*identity, nonce, appPath})));
    RecoveryGuard::Hooks hooks;
    hooks.exitProcess = [this](int code) { exitCode = code; };
    hooks.parentProcess = [this] { return watched->pid; };
    RecoveryGuard taken(system, {folder, nonce}, hooks);
    taken.start();
    EXPECT_EQ(exitCode, 3);
    // The main program waits for this file, so a guard that could not take the shortcut must not
    // leave one behind.
    EXPECT_FALSE(files::exists(folder + "/ready.json"));
}

// ---- The pointer put-back ------------------------------------------------------------

TEST(PointerPutBack, OnlyWhileThePointerStillShowsTheReplacement) {
    platform::testing::TestSystem system;
    platform::sim::World world("laptop-4k");
    auto app = world.connect(system, "Vistrel");
    app->install(system);
    auto& cursors = system.get<platform::CursorServices>();
    // The same colour and form as the replacement image below: red 0, green 1, blue 0, not
    // classic. The restore depends on lease and image agreeing.
    const RetroCursorStyle green{0, 1, 0, false};
    auto replacement = pixelArtCursorImage(2, false, 0, 1, 0);
    ASSERT_TRUE(replacement);
    // The property is switched on just for the change, so that the cursor can be set by an
    // application that is not in front, and off again afterwards. A property call returns 0 on
    // success.
    auto showReplacement = [&] {
        ASSERT_EQ(cursors.setConnectionProperty("SetsCursorInBackground", true), 0);
        ASSERT_TRUE(cursors.setCurrentCursor(*replacement));
        ASSERT_EQ(cursors.setConnectionProperty("SetsCursorInBackground", false), 0);
    };
    showReplacement();
    // The system cursor at index 2, the same index as in the replacement and in the matching
    // lease.
    const auto pointingHand = cursors.systemCursor(systemCursorNames()[2]);
    struct Row {
        const char* name;
        RetroCursorLease lease;
        bool restores;
    };
    // The order matters: the refused rows need the replacement still showing, and the matching row
    // comes last because it takes the replacement away.
    const Row rows[] = {
        {"hidden native cursor", {2, green, true}, false},
        {"no lease", {-1, green, std::nullopt}, false},
        {"other style", {2, {1, 0, 0, false}, std::nullopt}, false},
        {"matching lease", {2, green, false}, true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(restoreSystemPointer(cursors, row.lease), row.restores) << row.name;
        // A refusal must also leave the pointer untouched, so both the returned value and the
        // cursor shown are checked.
        EXPECT_EQ(cursors.currentSystemCursor(), row.restores ? pointingHand : replacement) << row.name;
    }
    // Once the system shows its own cursor again, nothing is set.
    EXPECT_FALSE(restoreSystemPointer(cursors, {2, green, std::nullopt}));
}

}  // namespace
}  // namespace vistrel
