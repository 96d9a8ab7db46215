/*
 * Checks the per-domain settings store: value types survive the JSON file, damage and failed
 * writes lose as little as possible, and several writers on one domain keep each other's keys.
 * Most tests write through one store and then open a second one on the same folder and domain,
 * because a new store can only know what reached the disk. Writers are tried as two stores in one
 * thread, as threads sharing one store, and as separate processes.
 */
#include "platform/core/Defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <thread>

#include "platform/core/Files.h"
#include "platform/core/LaunchedProcess.h"
#include "platform/testing/TestSystem.h"

namespace files = platform::files;
namespace plist = platform::plist;
using platform::Defaults;
using plist::Value;

namespace {

// Gives each test its own temporary root. The preferences folder inside it is only named, not
// created, so tests can check its creation or put something else in its place.
class DefaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto folder = files::makeTemporaryFolder("defaults-tests");
        ASSERT_TRUE(folder) << folder.error().message;
        root = *folder;
        prefs = files::join(root, "Preferences");  // made by the first write
    }
    void TearDown() override { (void)files::removeAll(root); }
    std::string root;
    std::string prefs;
};

TEST_F(DefaultsTest, IntegerRealAndBooleanStayApartAcrossAReload) {
    {
        Defaults d(prefs, "com.example.app");
        d.set("integer", Value(1));
        d.set("real", Value(1.0));
        d.set("bool", Value(true));
        d.set("zeroReal", Value(0.0));
        d.set("text", Value("1"));
        d.set("data", Value(plist::Data{1, 2, 3}));
        d.set("date", Value(plist::Date{12.5}));
        // The file marks special values with keys such as "$data", so a user's own keys that begin
        // with a dollar sign have to be escaped. This entry has one at the top level and one
        // nested.
        d.set("$special", Value(plist::Dictionary{{"$data", Value("not data")}}));
        d.set("list", Value(plist::Array{Value(1), Value(1.0), Value(false)}));
        ASSERT_TRUE(d.lastWriteStatus()) << d.lastWriteStatus().error().message;
        EXPECT_EQ(d.filePath(), prefs + "/com.example.app.json");
    }
    // The first store is gone by now, so everything below was read back from the file.
    Defaults d(prefs, "com.example.app");
    EXPECT_EQ(d.integer("integer"), 1);
    EXPECT_FALSE(d.real("integer"));
    EXPECT_FALSE(d.boolean("integer"));
    EXPECT_EQ(d.real("real"), 1.0);
    EXPECT_FALSE(d.integer("real"));
    // number() accepts an integer or a real, whereas integer() and real() each accept only their
    // own kind. A boolean is none of these, as the checks below show.
    EXPECT_EQ(d.number("real"), 1.0);
    EXPECT_EQ(d.number("integer"), 1.0);
    EXPECT_EQ(d.boolean("bool"), true);
    EXPECT_FALSE(d.integer("bool"));
    EXPECT_FALSE(d.number("bool"));
    EXPECT_EQ(d.real("zeroReal"), 0.0);
    EXPECT_EQ(d.string("text"), "1");
    EXPECT_FALSE(d.integer("text"));
    EXPECT_EQ(d.data("data"), (plist::Data{1, 2, 3}));
    EXPECT_EQ(d.object("date"), Value(plist::Date{12.5}));
    EXPECT_EQ(d.dictionary("$special"), (plist::Dictionary{{"$data", Value("not data")}}));
    auto list = d.array("list");
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, (plist::Array{Value(1), Value(1.0), Value(false)}));
    EXPECT_EQ(d.keys().size(), 9u);
}

TEST_F(DefaultsTest, RemoveAndMissingFile) {
    Defaults fresh(prefs, "empty");
    EXPECT_TRUE(fresh.keys().empty());
    EXPECT_FALSE(fresh.contains("x"));
    EXPECT_FALSE(files::exists(fresh.filePath()));  // reading creates nothing

    fresh.set("x", Value(3));
    fresh.set("y", Value(4));
    fresh.remove("x");
    EXPECT_FALSE(fresh.contains("x"));
    // A second store shows that the removal reached the file and not just the memory of the first.
    Defaults again(prefs, "empty");
    EXPECT_EQ(again.keys(), std::vector<std::string>{"y"});

    struct stat st {};
    ASSERT_EQ(::stat(fresh.filePath().c_str(), &st), 0);
    // Only the owner may read or write the settings file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The lock file stays beside the data file after the writes are done.
    EXPECT_EQ(files::listFolder(prefs), (std::vector<std::string>{"empty.json", "empty.json.lock"}));
    EXPECT_TRUE(files::checkPrivateFolder(prefs));
}

TEST_F(DefaultsTest, ReloadSeesAnotherWriterAndSurvivesDamage) {
    Defaults mine(prefs, "shared");
    Defaults theirs(prefs, "shared");
    theirs.set("fromOther", Value("hello"));
    // Each store answers from its own copy in memory, so the other's write stays unseen until
    // reload().
    EXPECT_FALSE(mine.contains("fromOther"));
    mine.reload();
    EXPECT_EQ(mine.string("fromOther"), "hello");

    // A damaged file keeps what is known in memory.
    ASSERT_TRUE(files::atomicWrite(mine.filePath(), "{ not json"));
    mine.reload();
    EXPECT_EQ(mine.string("fromOther"), "hello");
    // A new store has no earlier values to fall back on, so the same damaged file gives it an
    // empty domain.
    Defaults opened(prefs, "shared");
    EXPECT_TRUE(opened.keys().empty());

    // One bad entry costs only itself.
    ASSERT_TRUE(files::atomicWrite(mine.filePath(), R"({"good":1,"bad":null,"worse":{"$data":5},"$$k":true})"));
    mine.reload();
    // The null and the "$data" holding a number are dropped. "$$k" is the escaped form of "$k",
    // and the keys come back sorted.
    EXPECT_EQ(mine.keys(), (std::vector<std::string>{"$k", "good"}));
    EXPECT_EQ(mine.integer("good"), 1);

    // The file being removed empties the domain.
    ASSERT_EQ(::unlink(mine.filePath().c_str()), 0);
    // A missing file is a valid empty domain, unlike a damaged one, so here the values in memory
    // must go.
    mine.reload();
    EXPECT_TRUE(mine.keys().empty());
}

TEST_F(DefaultsTest, FailedWriteIsReportedAndKeepsValuesInMemory) {
    // The preferences "folder" is a file, so no write can succeed.
    ASSERT_TRUE(files::atomicWrite(prefs, "not a folder"));
    Defaults d(prefs, "domain");
    d.set("k", Value(1));
    EXPECT_FALSE(d.lastWriteStatus());
    EXPECT_EQ(d.integer("k"), 1);
    // Setting the same value again retries the write rather than skipping it.
    ASSERT_EQ(::unlink(prefs.c_str()), 0);
    // The value equals the one in memory, so a store that skipped unchanged values would never
    // write it. With the blocking file gone, the folder can now be made.
    d.set("k", Value(1));
    EXPECT_TRUE(d.lastWriteStatus());
    EXPECT_EQ(Defaults(prefs, "domain").integer("k"), 1);
}

TEST_F(DefaultsTest, ConcurrentWritersLoseNothing) {
    Defaults d(prefs, "threads");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&d, t] {
            // The thread number in the key keeps all keys distinct, so a missing one can only be a
            // lost write.
            for (int i = 0; i < 25; ++i) d.set("t" + std::to_string(t) + "-" + std::to_string(i), Value(i));
        });
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(d.lastWriteStatus());
    // Four threads with 25 keys each make 100, counted from the file by a new store.
    EXPECT_EQ(Defaults(prefs, "threads").keys().size(), 100u);
}

TEST_F(DefaultsTest, TwoStoresOnOneDomainKeepEachOthersKeys) {
    Defaults a(prefs, "shared");
    Defaults b(prefs, "shared");  // both read the domain before either writes
    a.set("fromA", Value(1));
    b.set("fromB", Value(2));
    // When b wrote, its own copy lacked "fromA". Both keys survive only if a write merges with the
    // file's present content instead of replacing it.
    EXPECT_EQ(Defaults(prefs, "shared").keys(), (std::vector<std::string>{"fromA", "fromB"}));
    EXPECT_EQ(b.integer("fromA"), 1);  // a write also brings in the others' keys

    // A removal removes only its key, also one this store never saw.
    Defaults c(prefs, "shared");
    a.set("late", Value(3));
    // c read the file before "late" was written, so writing back its own copy minus one key would
    // lose "late".
    c.remove("fromB");
    EXPECT_EQ(Defaults(prefs, "shared").keys(), (std::vector<std::string>{"fromA", "late"}));
    // The earlier write of "late" brought "fromB" into a's memory. This write must not put the key
    // back after c removed it.
    a.set("fromA", Value(4));
    EXPECT_EQ(Defaults(prefs, "shared").keys(), (std::vector<std::string>{"fromA", "late"}));
}

TEST_F(DefaultsTest, TwoProcessesWritingAtOnceLoseNothing) {
    constexpr int kKeysEach = 40;
    std::vector<std::shared_ptr<platform::LaunchedProcess>> peers;
    platform::testing::TestSystem system;
    // The prefixes keep the two processes' keys apart, so neither may overwrite the other's.
    for (const char* prefix : {"first-", "second-"}) {
        platform::LaunchOptions options;
        options.executable = VISTREL_DEFAULTS_PEER;
        options.arguments = {prefs, "contended", prefix, std::to_string(kKeysEach)};
        options.pipeStandardInput = false;
        options.captureStandardOutput = false;
        peers.push_back(platform::LaunchedProcess::create(system, options));
    }
    // Both are launched before either is waited for, so that their writes can overlap.
    for (auto& peer : peers) ASSERT_TRUE(peer->launch());
    for (auto& peer : peers) {
        platform::Termination end = peer->waitUntilExit();
        EXPECT_TRUE(end.exitedNormally());
        EXPECT_EQ(end.exitCode, 0);
    }
    // Two processes with 40 keys each must leave 80 in the file.
    EXPECT_EQ(Defaults(prefs, "contended").keys().size(), 2u * kKeysEach);
}

}  // namespace
