/*
 * Exercises process lookup, handles, environment reading and exit watching against real
 * `/bin/sleep` children of the test. A case spawns children, takes a ProcessInfo snapshot by pid,
 * and may open a ProcessHandle from it, which must refuse a snapshot that no longer fits. Ending a
 * child has two stages, zombie and reaped, and the tests step through them separately because the
 * pid stays taken until the reap. Children still unreaped at the end of a test are killed and
 * reaped by their destructor, also when an ASSERT returns early.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <ctime>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/core/ProcessIdentity.h"
#include "platform/core/RunLoop.h"
#include "platform/testing/TestSystem.h"

extern char** environ;

using platform::ProcessHandle;
using platform::ProcessInfo;
using platform::processInfo;

namespace {

// CLOCK_BOOTTIME also counts time spent suspended, so it is the clock to compare with start times
// counted from boot.
double bootSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double startOf(const ProcessInfo& info) { return double(info.startSeconds) + double(info.startMicroseconds) / 1e6; }

// A child we reap ourselves.
class Child {
public:
    // The child sleeps for 30 seconds, which bounds its life if the test run dies before the
    // destructor. An environment passed in replaces the inherited one entirely and must end with a
    // null pointer.
    explicit Child(char** environment = environ) {
        char sleepPath[] = "/bin/sleep";
        char seconds[] = "30";
        char* argv[] = {sleepPath, seconds, nullptr};
        // posix_spawn returns an error number and may leave the pid unspecified on failure, so -1
        // is stored to mark that there is no child.
        if (posix_spawn(&pid_, sleepPath, nullptr, nullptr, argv, environment) != 0) pid_ = -1;
    }
    ~Child() {
        // Both conditions matter: kill with pid -1 would signal every process the user may signal,
        // and after a reap the number may already belong to a stranger.
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            reap();
        }
    }
    pid_t pid() const { return pid_; }
    // Waits until it is a zombie, without reaping it.
    void waitUntilZombie() {
        // WNOWAIT leaves the exit status in place, so reap() can still collect it later. The call
        // blocks until the child ends, so send the signal first or it waits for the sleep to run
        // out.
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
    }
    void reap() {
        int status;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

TEST(ProcessIdentity, OwnProcessIsDescribedStably) {
    auto first = processInfo(::getpid());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->pid, ::getpid());
    EXPECT_EQ(first->uid, ::getuid());
    EXPECT_EQ(first->parentPid, ::getppid());
    auto exe = platform::currentExecutablePath();
    ASSERT_TRUE(exe.has_value());
    EXPECT_EQ(first->path, *exe);
    ASSERT_FALSE(first->path.empty());
    EXPECT_EQ(first->path.front(), '/');
    struct stat st {};
    EXPECT_EQ(::stat(first->path.c_str(), &st), 0);
    EXPECT_LT(first->startMicroseconds, 1'000'000u);
    EXPECT_LE(startOf(*first), bootSeconds());

    auto second = processInfo(::getpid());
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(first->sameProcess(*second));
}

TEST(ProcessIdentity, StartTimeIsSecondsSinceBoot) {
    double before = bootSeconds();
    Child child;
    ASSERT_GT(child.pid(), 0);
    double after = bootSeconds();
    auto info = processInfo(child.pid());
    ASSERT_TRUE(info.has_value());
    // Clock ticks truncate the start by at most one tick (1/100 s by default).
    EXPECT_GE(startOf(*info), before - 0.011);
    EXPECT_LE(startOf(*info), after + 0.001);
    EXPECT_EQ(info->parentPid, ::getpid());
    char resolved[PATH_MAX];
    // `/bin/sleep` may be reached through symbolic links, while the reported path is that of the
    // resolved file.
    ASSERT_NE(::realpath("/bin/sleep", resolved), nullptr);
    EXPECT_EQ(info->path, resolved);
}

TEST(ProcessIdentity, ExitedProcessIsGoneAsZombieAndAfterReaping) {
    Child child;
    ASSERT_GT(child.pid(), 0);
    auto info = processInfo(child.pid());
    ASSERT_TRUE(info.has_value());
    auto handle = ProcessHandle::open(*info);
    ASSERT_TRUE(handle.ok());
    EXPECT_FALSE(handle->hasExited());
    // Signal 0 delivers nothing and only checks that the target can be signalled, so the child
    // keeps running.
    EXPECT_TRUE(handle->signal(0).ok());

    ASSERT_TRUE(handle->signal(SIGKILL).ok());
    child.waitUntilZombie();
    EXPECT_FALSE(processInfo(child.pid()).has_value()) << "a zombie counts as gone";
    EXPECT_TRUE(handle->hasExited());
    EXPECT_FALSE(handle->signal(SIGTERM).ok());
    // The snapshot was valid when taken, yet it must not open now: the zombie still holds the pid,
    // so a check that the number exists would not be enough.
    EXPECT_FALSE(ProcessHandle::open(*info).ok());

    child.reap();
    EXPECT_FALSE(processInfo(child.pid()).has_value());
    EXPECT_TRUE(handle->hasExited());
    EXPECT_FALSE(handle->signal(SIGTERM).ok());
    EXPECT_FALSE(ProcessHandle::open(*info).ok());
}

TEST(ProcessIdentity, EnvironmentValuesAreReadByWholeName) {
    char a[] = "A=1", probe[] = "PROBE=x=y", empty[] = "EMPTY=";
    char* environment[] = {a, probe, empty, nullptr};
    Child child(environment);
    ASSERT_GT(child.pid(), 0);
    // The kernel shows an empty environment until the new program is set up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!platform::processEnvironmentValue(child.pid(), "A") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(platform::processEnvironmentValue(child.pid(), "A"), "1");
    // The name ends at the first equals sign, and later ones belong to the value.
    EXPECT_EQ(platform::processEnvironmentValue(child.pid(), "PROBE"), "x=y");
    // A variable set to nothing gives an empty string, which differs from the missing optional
    // expected for an unset name.
    EXPECT_EQ(platform::processEnvironmentValue(child.pid(), "EMPTY"), "");
    EXPECT_FALSE(platform::processEnvironmentValue(child.pid(), "PRO").has_value()) << "a prefix is not the name";
    EXPECT_FALSE(platform::processEnvironmentValue(child.pid(), "MISSING").has_value());
    ::kill(child.pid(), SIGKILL);
    child.reap();
    EXPECT_FALSE(platform::processEnvironmentValue(child.pid(), "A").has_value());
}

TEST(ProcessIdentity, KillingByEnvironmentValueEndsOnlyTheProcessesWithThatValue) {
    // The value is this run's own: the kill looks at every process of the
    // machine, where another run of this case may have children of its own.
    const std::string value = "/tmp/a-" + std::to_string(::getpid());
    // The two decoys each miss by one half: `other` has the right name with a value that merely
    // starts with the wanted one, and `none` has the right value under another name.
    std::string mine = "WORLD=" + value, other = "WORLD=" + value + "b", none = "OTHER=" + value;
    char* mineEnvironment[] = {mine.data(), nullptr};
    char* otherEnvironment[] = {other.data(), nullptr};
    char* noneEnvironment[] = {none.data(), nullptr};
    Child first(mineEnvironment), second(mineEnvironment), spared(otherEnvironment), unset(noneEnvironment);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // All four must show their environment before the kill, or a child still being set up would be
    // passed over and the count would fall short.
    for (const Child* child : {&first, &second, &spared, &unset})
        while (!platform::processEnvironmentValue(child->pid(), child == &unset ? "OTHER" : "WORLD") &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();

    EXPECT_EQ(platform::killProcessesWithEnvironment("WORLD", value, platform::Seconds(10)), 2u);
    // The two killed children are not reaped yet, so this rests on zombies counting as gone. For
    // the same reason the second kill below finds 0.
    EXPECT_FALSE(processInfo(first.pid()).has_value()) << "killed and waited for";
    EXPECT_FALSE(processInfo(second.pid()).has_value());
    EXPECT_TRUE(processInfo(spared.pid()).has_value()) << "another value is another world";
    EXPECT_TRUE(processInfo(unset.pid()).has_value());
    EXPECT_EQ(platform::killProcessesWithEnvironment("WORLD", value, platform::Seconds(10)), 0u);
}

TEST(ProcessIdentity, HandleOpensOnlyTheExactProcess) {
    Child child;
    ASSERT_GT(child.pid(), 0);
    auto info = processInfo(child.pid());
    ASSERT_TRUE(info.has_value());
    struct Case {
        const char* name;
        void (*change)(ProcessInfo&);
    };
    // Each case alters a single field, so every field is shown to matter by itself. The pid case
    // uses the test's own pid, which is a live process, so the refusal must come from the other
    // fields not matching it.
    const Case cases[] = {
        {"later start microseconds", [](ProcessInfo& i) { i.startMicroseconds += 1; }},
        {"later start seconds", [](ProcessInfo& i) { i.startSeconds += 1; }},
        {"other user", [](ProcessInfo& i) { i.uid += 1; }},
        {"other path", [](ProcessInfo& i) { i.path += "x"; }},
        {"other pid", [](ProcessInfo& i) { i.pid = ::getpid(); }},
    };
    for (const auto& c : cases) {
        ProcessInfo changed = *info;
        c.change(changed);
        EXPECT_FALSE(changed.sameProcess(*info)) << c.name;
        EXPECT_FALSE(ProcessHandle::open(changed).ok()) << c.name;
    }
    auto handle = ProcessHandle::open(*info);
    ASSERT_TRUE(handle.ok());
    EXPECT_EQ(handle->pid(), child.pid());
    // Moving hands over the right to signal; the old handle then reports its process as exited
    // although the child still runs.
    ProcessHandle moved = std::move(handle.value());
    EXPECT_FALSE(handle->signal(0).ok()) << "a moved-from handle signals nothing";
    EXPECT_TRUE(handle->hasExited());
    EXPECT_TRUE(moved.signal(SIGTERM).ok());
    child.waitUntilZombie();
    EXPECT_TRUE(moved.hasExited());
}

// The end of the exact process is seen on the run loop, once; a cancelled
// watch never fires.
TEST(ProcessIdentity, HandleWatchesTheProcessEndOnTheRunLoop) {
    platform::testing::TestSystem system;
    Child watched, unwatched;
    // The empty ProcessInfo avoids reading a missing optional if the lookup fails; the ASSERT
    // below then judges both handles.
    auto handle = ProcessHandle::open(processInfo(watched.pid()).value_or(ProcessInfo{}));
    auto other = ProcessHandle::open(processInfo(unwatched.pid()).value_or(ProcessInfo{}));
    ASSERT_TRUE(handle.ok() && other.ok());
    int ended = 0, endedUnwatched = 0;
    auto watch = handle->watchExit(system.mainRunLoop(), [&] { ++ended; });
    auto cancelled = other->watchExit(system.mainRunLoop(), [&] { ++endedUnwatched; });
    ASSERT_TRUE(watch && cancelled);
    system.runUntilIdle();
    EXPECT_EQ(ended, 0) << "still running";
    // Cancelling comes before the kills, so a callback from this watch could only mean that
    // cancel() did not hold.
    cancelled->cancel();
    ::kill(watched.pid(), SIGKILL);
    ::kill(unwatched.pid(), SIGKILL);
    watched.waitUntilZombie();
    unwatched.waitUntilZombie();
    system.runUntilIdle();  // no time passes: the end is seen, not polled for
    // The second run would catch a watch that fires again for the same end.
    system.runUntilIdle();
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(watch->isValid());
    EXPECT_EQ(endedUnwatched, 0);
}

TEST(ProcessIdentity, ThreadsAndInvalidPidsAreNoProcesses) {
    pid_t tid = 0;
    std::mutex m;
    std::condition_variable cv;
    bool ready = false, done = false;
    // The thread has to stay alive while its id is looked up, otherwise the lookup would fail
    // simply because the id is gone. It therefore publishes `tid`, then blocks until `done` is
    // set.
    std::thread live([&] {
        std::unique_lock<std::mutex> lock(m);
        tid = static_cast<pid_t>(::syscall(SYS_gettid));
        ready = true;
        cv.notify_all();
        cv.wait(lock, [&] { return done; });
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return ready; });
    }
    // These checks are EXPECTs on purpose of control flow: an ASSERT would return here and destroy
    // a joinable thread, which ends the whole program.
    EXPECT_NE(tid, ::getpid());
    EXPECT_FALSE(processInfo(tid).has_value());
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_all();
    live.join();
    EXPECT_FALSE(processInfo(0).has_value());
    EXPECT_FALSE(processInfo(-1).has_value());
}

}  // namespace
