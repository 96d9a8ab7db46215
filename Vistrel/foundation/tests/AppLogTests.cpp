/*
 * Checks how log lines reach a file: rotation at the size limit, file permissions, line format,
 * the choice of path and the removal of keys before logging. The file tests work under the root
 * folder of a TestSystem, prepare a file of a known size, append to it and read the result back
 * from disk. Some call an appender directly with a path, while the line format test goes through
 * configureAppLog and appLog, whose target outlives a single test and is therefore redirected in
 * TearDown. The redaction test compares JSON values and needs no fixture.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "Vistrel/foundation/AppLog.h"
#include "platform/core/Json.h"
#include "platform/core/Files.h"
#include "platform/testing/TestSystem.h"

namespace vistrel {
namespace {

std::string readAll(const std::string& path) {
    // A file that cannot be opened reads as an empty string, so tests that care whether a file is
    // there use fileSize or files::exists.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeBytes(const std::string& path, std::size_t size, char fill = 'x') {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string chunk(64 * 1024, fill);
    // Writes at most 64 KiB at a time: 4,000,000 bytes take 61 full chunks and one of 2,304. A
    // size of 0 still creates or empties the file.
    while (size > 0) {
        std::size_t n = std::min(size, chunk.size());
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        size -= n;
    }
}

long long fileSize(const std::string& path) {
    struct stat st {};
    // A missing file gives -1, which keeps it distinct from an empty one.
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

class AppLogTest : public ::testing::Test {
protected:
    // Must stay declared before the two paths, since their initializers call system.root() and
    // members are initialized in declaration order.
    platform::testing::TestSystem system;
    std::string path = system.root() + "/Glowmere.log";
    std::string previous = system.root() + "/Glowmere.previous.log";
    // Runs before the fixture's members are destroyed, so the log no longer points at the file
    // under test when the next test starts.
    void TearDown() override { configureAppLog(system.root() + "/unused.log", LogAppender::rotating); }
};

struct RotationCase {
    const char* name;
    std::size_t existingBytes;
    bool rotates;
};

class LogRotation : public AppLogTest, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(LogRotation, RotatesOnlyAtTheLimit) {
    const RotationCase& c = GetParam();
    writeBytes(path, c.existingBytes);
    writeBytes(previous, 10, 'p');  // an existing previous file is replaced
    appendToLogFile("line\n", path);
    if (c.rotates) {
        EXPECT_EQ(readAll(path), "line\n");
        // The old file moves as a whole and takes the place of the ten 'p' bytes; the new line
        // then starts a fresh file.
        EXPECT_EQ(fileSize(previous), static_cast<long long>(c.existingBytes));
    } else {
        EXPECT_EQ(fileSize(path), static_cast<long long>(c.existingBytes + 5));
        EXPECT_EQ(readAll(previous), std::string(10, 'p'));
    }
}

// The size before the append decides. "Below" ends at 3,999,999 + 5 = 4,000,004 bytes, beyond the
// limit, and still does not rotate; the next append would.
INSTANTIATE_TEST_SUITE_P(Sizes, LogRotation,
                         ::testing::Values(RotationCase{"Below", 3'999'999, false}, RotationCase{"AtLimit", 4'000'000, true},
                                           RotationCase{"Above", 4'000'100, true}, RotationCase{"Empty", 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppLogTest, RecoveryAppenderNeverRotates) {
    writeBytes(path, 4'000'000);
    appendToLogFileWithoutRotation("line\n", path);
    // The same starting size makes appendToLogFile rotate; here the five bytes are simply added.
    EXPECT_EQ(fileSize(path), 4'000'005);
    EXPECT_FALSE(platform::files::exists(previous));
}

TEST_F(AppLogTest, NewFileIsPrivateAndLinksAreNotFollowed) {
    appendToLogFile("a\n", path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string target = system.root() + "/target";
    writeBytes(target, 3, 't');
    const std::string link = system.root() + "/link.log";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    appendToLogFile("b\n", link);
    // Appending through the link must leave the target's three bytes as they were.
    EXPECT_EQ(readAll(target), "ttt");
}

TEST_F(AppLogTest, LinesCarryTheUtcDateAndKeepLineFeeds) {
    // The clock stands at a fraction of .75 to show that the seconds are cut off, not rounded up
    // to 10.
    system.virtualClock().setWallClock(platform::testing::wallTimeAt(1772373909.75));  // 2026-03-01 14:05:09 UTC
    configureAppLog(path, LogAppender::rotating);
    appLog("first\nsecond");
    appLog("third");
    // The date is written once per appLog call, not once per line of text, and each call ends with
    // its own line feed.
    EXPECT_EQ(readAll(path), "2026-03-01 14:05:09 +0000 first\nsecond\n2026-03-01 14:05:09 +0000 third\n");
}

TEST_F(AppLogTest, PreviousPathReplacesTheExtension) {
    EXPECT_EQ(previousLogFilePath("/a/Glowmere.log"), "/a/Glowmere.previous.log");
    EXPECT_EQ(previousLogFilePath("/t/glowmere-quorvelin-42.log"), "/t/glowmere-quorvelin-42.previous.log");
}

struct PathCase {
    const char* name;
    std::optional<std::string> identifier;
    bool shared;
};

class LogPath : public AppLogTest, public ::testing::WithParamInterface<PathCase> {};

TEST_P(LogPath, SharedFileOnlyForOwnAndRecoveryBuilds) {
    const PathCase& c = GetParam();
    const std::string home = system.paths().home;
    const std::string result = chooseLogFilePath(c.identifier, home, system.paths().temporary, 4242);
    if (c.shared) {
        EXPECT_EQ(result, home + "/Library/Logs/Glowmere/Glowmere.log");
        EXPECT_TRUE(platform::files::isDirectory(home + "/Library/Logs/Glowmere"));
    } else {
        // The file name is appended without a separator, so the temporary path has to end with a
        // slash. The process id passed in, 4242, becomes part of the name.
        EXPECT_EQ(result, system.paths().temporary + "glowmere-quorvelin-4242.log");
    }
}

// "InstalledPrefixOnly" shows that the installed identifier does not accept arbitrary suffixes:
// ".recovery" is shared, ".beta" is not. The local identifiers do accept a further part, as in
// ".build.dev" and ".recovery.x".
INSTANTIATE_TEST_SUITE_P(
    Identities, LogPath,
    ::testing::Values(PathCase{"Installed", "com.quenlix.vistrel", true}, PathCase{"Suite", "com.local.glowmere", true},
                      PathCase{"LocalBuild", "com.local.vistrel.build.dev", true},
                      PathCase{"Recovery", "com.quenlix.vistrel.recovery", true},
                      PathCase{"LocalRecovery", "com.local.vistrel.recovery.x", true},
                      PathCase{"Missing", std::nullopt, false}, PathCase{"Other", "com.example.other", false},
                      PathCase{"InstalledPrefixOnly", "com.quenlix.vistrel.beta", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Redaction, RemovesExcludedKeysAtEveryDepth) {
    using platform::json::Json;
    Json reply = Json::parse(R"({"displays":[{"id":1,"serial":9,"modes":[1],"nativeModes":[2],"name":"A",
        "inner":{"availableModes":[3],"keep":true}}],"serial":5,"ok":1})");
    Json expected = Json::parse(R"({"displays":[{"id":1,"name":"A","inner":{"keep":true}}],"ok":1})");
    EXPECT_EQ(redactedForLog(reply), expected);

    // An array at the top level is searched too, and a scalar passes through unchanged. The string
    // "serial" survives because keys are matched, not values.
    Json list = Json::array({Json::parse(R"({"serial":1,"a":2})"), Json::parse(R"({"modes":[],"b":3})")});
    EXPECT_EQ(redactedForLog(list), Json::parse(R"([{"a":2},{"b":3}])"));
    EXPECT_EQ(redactedForLog(Json(42)), Json(42));
    EXPECT_EQ(redactedForLog(Json("serial")), Json("serial"));
}

}  // namespace
}  // namespace vistrel
