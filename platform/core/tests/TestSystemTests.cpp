/*
 * Checks the test double for the whole System, and the folder choice the real one depends on. A
 * TestSystem installs itself as the current System, owns a fresh folder tree and runs its queues
 * on its manual loop, so queued work waits until a test calls runUntilIdle, advance, waitFor or
 * sync. The Paths tests set environment variables inside a TestSystem's root and then read the
 * outcome of fromEnvironment(), including the folders it refuses and the message it gives for
 * each.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Defaults.h"
#include "platform/core/Dispatch.h"
#include "platform/core/Paths.h"
#include "platform/core/RunLoop.h"
#include "platform/testing/ScopedEnvironment.h"
#include "platform/testing/TestSystem.h"

using namespace std::chrono_literals;

using platform::System;
using platform::testing::TestSystem;

namespace {

// True for a real directory of this user that gives group and others no access. lstat does not
// follow links, so a symbolic link to a private folder fails S_ISDIR. Mode 0700 passes; 0750 fails
// because 0750 & 077 leaves 050.
bool isPrivateFolder(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 077) == 0 &&
           st.st_uid == geteuid();
}

TEST(TestSystem, FoldersLiveUnderAFreshRootThatIsRemovedAfterwards) {
    std::string root;
    {
        TestSystem system;
        root = system.root();
        const auto& paths = system.paths();
        for (const std::string& folder : {paths.home, paths.preferences, paths.temporary, paths.runtime}) {
            // rfind with position 0 can match at the very start alone, which makes it a
            // starts-with test. The added slash keeps a sibling folder whose name merely begins
            // like root from passing.
            EXPECT_EQ(folder.rfind(root + "/", 0), 0u) << folder;
            EXPECT_TRUE(std::filesystem::is_directory(folder)) << folder;
        }
        // The temporary path ends in a slash, so a file name can be appended to it directly.
        EXPECT_EQ(paths.temporary.back(), '/');
        EXPECT_TRUE(isPrivateFolder(paths.runtime));
        EXPECT_EQ(paths.applicationSupport(), paths.home + "/Library/Application Support");

        // Both systems are alive here, so their roots must differ at the same moment and not just
        // from one run to the next.
        TestSystem other;
        EXPECT_NE(other.root(), root);
    }
    EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(TestSystem, IsCurrentWhileAliveAndRestoresThePreviousOne) {
    TestSystem outer;
    EXPECT_EQ(&System::current(), &outer);
    {
        // The inner system hides the outer one for its own lifetime, and its destructor puts the
        // outer one back, so nested systems have to end in reverse order of creation.
        TestSystem inner;
        EXPECT_EQ(&System::current(), &inner);
    }
    EXPECT_EQ(&System::current(), &outer);
}

TEST(TestSystem, ClocksMoveTogetherOnlyWhenAdvanced) {
    TestSystem system;
    auto& clock = system.clock();
    const platform::HostTime host = clock.hostReading();
    double wall = clock.now();
    const platform::Uptime uptime = clock.uptimeReading();
    EXPECT_EQ(system.clock().hostReading(), host);
    system.advance(6s);
    EXPECT_DOUBLE_EQ((clock.hostReading() - host).count(), 6.0);
    EXPECT_DOUBLE_EQ(clock.now() - wall, 6.0);
    EXPECT_DOUBLE_EQ((clock.uptimeReading() - uptime).count(), 6.0);
    // The wall clock can be set by itself, as when a user changes the time. Set to 100 s past the
    // reference date, it reads 100 from there, while the host clock still shows just the 6 s
    // advanced above.
    system.virtualClock().setWallClock(platform::testing::wallTimeAt(platform::kReferenceDateOffset + 100));
    EXPECT_DOUBLE_EQ(clock.referenceDateNow(), 100);
    EXPECT_DOUBLE_EQ((clock.hostReading() - host).count(), 6.0);  // the wall clock moves alone
}

TEST(TestSystem, QueuesRunOnTheLoopUnderTheirLabelInOrderWithOtherWork) {
    TestSystem system;
    auto queue = system.makeQueue("com.vistrel.test.queue");
    auto other = system.makeQueue("com.vistrel.test.other");
    std::vector<std::string> log;
    // Logs what runs, the label the loop reports at that moment, and + or - for whether queue
    // considers itself current. A plain post runs with an empty label, hence "b:-", and a block of
    // the other queue has that queue's label but still a minus.
    auto note = [&](const std::string& what) {
        log.push_back(what + ":" + system.loop().currentLabel() + (queue->isCurrent() ? "+" : "-"));
    };
    queue->async([&] { note("a"); });
    system.loop().post([&] { note("b"); });
    other->async([&] { note("c"); });
    queue->asyncAfter(2s, [&] { note("later"); });
    EXPECT_TRUE(log.empty());  // nothing runs behind the test's back
    system.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"a:com.vistrel.test.queue+", "b:-", "c:com.vistrel.test.other-"}));
    // The delayed block is due 2 s after it was queued: 1900 ms leaves it waiting, and the last
    // 100 ms make it due.
    system.advance(1900ms);
    EXPECT_EQ(log.size(), 3u);
    system.advance(100ms);
    EXPECT_EQ(log.back(), "later:com.vistrel.test.queue+");
    EXPECT_FALSE(queue->isCurrent());
}

TEST(TestSystem, QueueSyncRunsWaitingBlocksOfThatQueueFirst) {
    TestSystem system;
    auto queue = system.makeQueue("com.vistrel.test.sync");
    auto other = system.makeQueue("com.vistrel.test.other");
    std::vector<std::string> log;
    other->async([&] { log.push_back("other"); });
    queue->async([&] { log.push_back("earlier"); });
    // sync runs the blocks already waiting on its own queue and then its own, keeping that queue
    // in order. The other queue's block was queued first of all, yet it stays put until the loop
    // is run.
    queue->sync([&] { log.push_back(std::string("sync") + (queue->isCurrent() ? "+" : "-")); });
    EXPECT_EQ(log, (std::vector<std::string>{"earlier", "sync+"}));
    system.runUntilIdle();
    EXPECT_EQ(log.back(), "other");
    EXPECT_EQ(log.size(), 3u);

    // From another thread, sync waits for the loop.
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        queue->sync([&] { log.push_back(std::string("from worker") + (queue->isCurrent() ? "+" : "-")); });
        returned = true;
    });
    // The worker is blocked in sync until this thread runs the loop, so waitFor has to come before
    // join; joining first would leave each thread waiting for the other.
    EXPECT_TRUE(system.loop().waitFor([&] { return returned.load(); }));
    worker.join();
    EXPECT_EQ(log.back(), "from worker+");
}

TEST(TestSystem, QueueTimerSourceFollowsTheVirtualClock) {
    TestSystem system;
    auto queue = system.makeQueue("com.vistrel.test.beat");
    std::vector<double> beats;
    // The first argument is the delay to the first firing and the second the interval. With no
    // delay, a beat comes at 0 without advancing, and the 1.6 s advance adds 0.5, 1.0 and 1.5 but
    // stops short of 2.0.
    auto timer = queue->scheduleTimer(0s, 500ms, [&] {
        EXPECT_TRUE(queue->isCurrent());
        beats.push_back((system.clock().hostReading() - platform::testing::hostTimeAt(1000)).count());
    });
    system.runUntilIdle();
    EXPECT_EQ(beats, (std::vector<double>{0}));  // first firing now
    system.advance(1600ms);
    EXPECT_EQ(beats, (std::vector<double>{0, 0.5, 1.0, 1.5}));
    timer->cancel();
    system.advance(10s);
    EXPECT_EQ(beats.size(), 4u);
}

// A queue may be held longer than the system that made it. Work given to it then is dropped: sync
// returns without running its block instead of waiting for a loop that has gone, and scheduleTimer
// still returns a timer object, though an invalid one.
TEST(TestSystem, QueueThatOutlivesItsSystemDropsWork) {
    std::shared_ptr<platform::DispatchQueue> queue;
    {
        TestSystem system;
        queue = system.makeQueue("com.vistrel.test.orphan");
    }
    bool ran = false;
    queue->async([&] { ran = true; });
    queue->asyncAfter(1s, [&] { ran = true; });
    queue->sync([&] { ran = true; });
    EXPECT_FALSE(queue->scheduleTimer(0s, 1s, [&] { ran = true; })->isValid());
    EXPECT_FALSE(queue->isCurrent());
    EXPECT_FALSE(ran);
}

TEST(TestSystem, SharedObjectsAreMadeOnceAndGlobalQueueRunsOnTheLoop) {
    TestSystem system;
    auto first = system.defaults("com.vistrel.test");
    // The same name gives the same shared object and another name a different one, so code that
    // asks separately for one domain works on one set of defaults.
    EXPECT_EQ(first, system.defaults("com.vistrel.test"));
    EXPECT_NE(first, system.defaults("com.vistrel.other"));
    EXPECT_EQ(first->filePath().rfind(system.paths().preferences + "/", 0), 0u);
    EXPECT_EQ(&system.notificationCenter(), &system.notificationCenter());

    auto global = system.globalQueue();
    EXPECT_EQ(global, system.globalQueue());
    bool ran = false;
    global->async([&] { ran = true; });
    system.runUntilIdle();
    EXPECT_TRUE(ran);
}

// A type System knows nothing about, to show that any class can be provided and looked up by its
// type.
struct Service {
    virtual ~Service() = default;
    int value = 0;
};

TEST(TestSystem, ProvidedServicesAreFoundByType) {
    TestSystem system;
    // find returns null for a type nobody has provided, which lets a caller test for a service;
    // get hands out a reference to the object provided, not to a copy.
    EXPECT_EQ(system.find<Service>(), nullptr);
    auto service = std::make_shared<Service>();
    service->value = 4;
    system.provide<Service>(service);
    EXPECT_EQ(&system.get<Service>(), service.get());
    EXPECT_EQ(system.get<Service>().value, 4);
}

// ---------------------------------------------------------- Paths from the environment

using platform::testing::ScopedEnvironment;

TEST(Paths, FromEnvironmentUsesTheVariablesAndMakesPrivateFolders) {
    TestSystem system;
    const std::string root = system.root();
    ScopedEnvironment env;
    // The trailing slash is there on purpose: paths.home must come back without it.
    env.set("HOME", root + "/user/");
    env.set("XDG_CONFIG_HOME", root + "/config");
    // Has to be unset for TMPDIR to count, since it takes precedence, as the second half of the
    // test shows with both variables set.
    env.unset("VISTREL_TMPDIR");
    env.set("TMPDIR", root + "/t");
    env.set("XDG_RUNTIME_DIR", root + "/xdg-run");

    auto paths = platform::Paths::fromEnvironment();
    EXPECT_EQ(paths.home, root + "/user");
    EXPECT_EQ(paths.preferences, root + "/config/vistrel/Preferences");
    EXPECT_TRUE(std::filesystem::is_directory(paths.preferences));
    // TMPDIR may be shared between users, so a folder named after the user id is made inside it:
    // for user id 1000 it ends in t/vistrel-1000/. A folder given by VISTREL_TMPDIR is used as it
    // is.
    EXPECT_EQ(paths.temporary, root + "/t/vistrel-" + std::to_string(getuid()) + "/");
    EXPECT_TRUE(isPrivateFolder(paths.temporary));
    EXPECT_EQ(paths.runtime, root + "/xdg-run/vistrel");
    EXPECT_TRUE(isPrivateFolder(paths.runtime));

    // Fallbacks: no config or runtime folder given, an explicit temporary folder.
    env.unset("XDG_CONFIG_HOME");
    env.unset("XDG_RUNTIME_DIR");
    env.set("VISTREL_TMPDIR", root + "/mine");
    paths = platform::Paths::fromEnvironment();
    EXPECT_EQ(paths.preferences, root + "/user/.config/vistrel/Preferences");
    EXPECT_EQ(paths.temporary, root + "/mine/");
    EXPECT_EQ(paths.runtime, root + "/mine/run");
    EXPECT_TRUE(isPrivateFolder(paths.runtime));
}

// A temporary folder that is not this user's private one is refused, never
// replaced by a fresh one beside it: every program of the user must meet in
// the same folder (their shared locks live there), so each would otherwise
// make its own and leave it behind.
TEST(Paths, AnUntrustedTemporaryFolderIsRefusedAndNamed) {
    TestSystem system;
    const std::string root = system.root();
    ScopedEnvironment env;
    env.set("HOME", root);
    env.unset("XDG_RUNTIME_DIR");
    // HOME is root, so the default preferences folder lies under it. Made in advance, it cannot
    // turn up as a new entry in root and upset the count taken before and after each row.
    std::filesystem::create_directories(root + "/.config/vistrel/Preferences");
    std::filesystem::create_directory(root + "/elsewhere");
    std::filesystem::create_directory_symlink(root + "/elsewhere", root + "/linked");
    std::filesystem::create_directory(root + "/open");
    // The modes are set with chmod because those of create_directory depend on the umask of the
    // process.
    chmod((root + "/open").c_str(), 0777);
    std::filesystem::create_directory(root + "/group");
    chmod((root + "/group").c_str(), 0750);
    std::filesystem::create_directory(root + "/base");
    std::filesystem::create_directory(root + "/base/vistrel-" + std::to_string(getuid()));
    chmod((root + "/base/vistrel-" + std::to_string(getuid())).c_str(), 0755);
    // One refused setup: the variable to set and its value, the folder the message must name, and
    // the reason it must give. value and folder differ in the TMPDIR row, where the per-user
    // folder inside the given one is refused.
    struct Row {
        const char* name;
        const char* variable;
        std::string value;
        std::string folder;  // the folder refused
        const char* why;
    };
    const Row rows[] = {
        {"link", "VISTREL_TMPDIR", root + "/linked", root + "/linked", "is a symbolic link."},
        {"openToAll", "VISTREL_TMPDIR", root + "/open", root + "/open", "is not private (mode 0700)."},
        {"groupReadable", "VISTREL_TMPDIR", root + "/group", root + "/group", "is not private (mode 0700)."},
        {"perUserFolderUnderTMPDIR", "TMPDIR", root + "/base", root + "/base/vistrel-" + std::to_string(getuid()),
         "is not private (mode 0700)."},
    };
    for (const Row& row : rows) {
        // Clears what the previous row set; otherwise the VISTREL_TMPDIR of an earlier row would
        // win over the TMPDIR of the last one.
        env.unset("VISTREL_TMPDIR");
        env.set(row.variable, row.value);
        // Counts the entries directly under root, so that a replacement folder made beside the
        // refused one would show.
        const auto before = std::distance(std::filesystem::directory_iterator(root), {});
        for (int process = 0; process < 3; ++process) {  // as each program of one launch does
            auto paths = platform::Paths::fromEnvironment();
            EXPECT_EQ(paths.temporary, "") << row.name;
            EXPECT_EQ(paths.runtime, "") << row.name;
            // An ASSERT, because the next check reads refused[0], which must exist.
            ASSERT_EQ(paths.refused.size(), 1u) << row.name;
            // Just the start of the message is compared: folder, reason and the words up to the
            // colon. What follows the colon is left open.
            EXPECT_EQ(paths.refused[0].rfind("The folder " + row.folder + " " + row.why + " It is not used: ", 0), 0u)
                << row.name << ": " << paths.refused[0];
        }
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root), {}), before) << row.name << ": left behind";
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root + "/base"), {}), 1) << row.name;
        // The link's target must stay empty as well, which shows that nothing was created through
        // the link.
        EXPECT_TRUE(std::filesystem::is_empty(root + "/elsewhere")) << row.name;
    }
    // The modes are left as found: something may already be inside.
    struct stat st {};
    ASSERT_EQ(::stat((root + "/open").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0777u);

    // A refused runtime folder falls back to the private temporary folder.
    std::filesystem::create_directory(root + "/xdg");
    std::filesystem::create_directory(root + "/xdg/vistrel");
    chmod((root + "/xdg/vistrel").c_str(), 0777);
    // This folder does not exist yet and is made private on the way. TMPDIR still holds the last
    // row's value, but this variable outranks it, so the sole refusal left is the runtime folder.
    env.set("VISTREL_TMPDIR", root + "/mine");
    env.set("XDG_RUNTIME_DIR", root + "/xdg");
    auto paths = platform::Paths::fromEnvironment();
    EXPECT_EQ(paths.temporary, root + "/mine/");
    EXPECT_EQ(paths.runtime, root + "/mine/run");
    ASSERT_EQ(paths.refused.size(), 1u);
    // The message has to name both the folder and the variable that led to it, so that the user
    // can tell which setting to change.
    EXPECT_NE(paths.refused[0].find(root + "/xdg/vistrel"), std::string::npos);
    EXPECT_NE(paths.refused[0].find("XDG_RUNTIME_DIR"), std::string::npos);
}

}  // namespace
