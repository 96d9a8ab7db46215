/*
 * Checks how a worker's output becomes a reply, how that reply is written to the log, when a
 * refresh journal counts as holding records, and how a command's completion reports both. The pure
 * functions run over tables of input and expected result. The journal and command tests use real
 * files in temporary folders, and the command test starts a shell script as the worker. Its
 * completion arrives only while the test system's loop runs.
 */
#include "Vistrel/scaling/ScalingCommands.h"
#include "platform/core/Json.h"

#include <gtest/gtest.h>

#include "platform/core/Files.h"
#include "platform/testing/TestSystem.h"

namespace vistrel {
namespace {

using platform::json::Json;

TEST(ScalingReply, LastNonEmptyObjectLineIsTheReply) {
    struct Row {
        const char* name;
        std::string output;
        std::optional<Json> reply;
    };
    // Blank lines at the end are skipped, but a last line that is an array, a number, plain text
    // or invalid UTF-8 yields no reply at all.
    const Row rows[] = {
        {"event then result", "{\"event\":1}\n{\"ok\":true}\n", Json{{"ok", true}}},
        {"trailing blank lines", "{\"ok\":true}\n\n\n", Json{{"ok", true}}},
        {"no output", "", std::nullopt},
        {"array", "[1,2]\n", std::nullopt},
        {"bare value", "3\n", std::nullopt},
        {"not json", "hello\n", std::nullopt},
        {"invalid utf8", "{\"a\":\"\xff\"}\n", std::nullopt},
    };
    for (const Row& row : rows) EXPECT_EQ(scalingReplyFromOutput(row.output), row.reply) << row.name;
}

TEST(ScalingReply, LogTextRedactsSortsAndFallsBack) {
    // The serial is dropped at the top level and nativeModes inside the nested object, so
    // redaction has to reach below the first level. Keys come out sorted although zeta is given
    // first.
    Json reply = {{"zeta", 1}, {"serial", "X"}, {"alpha", {{"nativeModes", Json::array()}, {"b", 2}}}};
    EXPECT_EQ(scalingReplyLogText(reply), "{\"alpha\":{\"b\":2},\"zeta\":1}");
    EXPECT_EQ(scalingReplyLogText(std::nullopt), "none");
    EXPECT_EQ(scalingReplyLogText(Json("text")), "text");
    EXPECT_EQ(scalingReplyLogText(Json(42)), "42");
    EXPECT_EQ(scalingReplyLogText(Json(nullptr)), "(unlogged reply)");
}

TEST(RefreshJournal, HoldsRecordsOnlyForAnArrayOfObjects) {
    auto folder = platform::files::makeTemporaryFolder("journal");
    ASSERT_TRUE(folder);
    std::string path = *folder + "/refresh-cap.json";
    EXPECT_FALSE(refreshCapJournalHasRecords(path));  // missing
    // One element that is not an object disqualifies the whole array, as in [{},3], and an empty
    // array holds no records.
    const std::pair<const char*, bool> rows[] = {
        {"[]", false}, {"[{}]", true}, {"{}", false}, {"[1,2]", false}, {"[{},3]", false}, {"not json", false}};
    for (const auto& [text, expected] : rows) {
        ASSERT_TRUE(platform::files::atomicWrite(path, text));
        EXPECT_EQ(refreshCapJournalHasRecords(path), expected) << text;
    }
    (void)platform::files::removeAll(*folder);
}

TEST(ScalingCommand, CompletionCarriesReplyAndExitStatus) {
    platform::testing::TestSystem system;
    auto folder = platform::files::makeTemporaryFolder("worker");
    ASSERT_TRUE(folder);
    std::string worker = *folder + "/worker.sh";
    // The script prints a step line, then an object echoing its first argument, and exits with 3.
    // The reply must therefore be the second line, and success must be false even though a reply
    // was parsed. Mode 0755 makes the script executable.
    ASSERT_TRUE(platform::files::atomicWrite(worker, "#!/bin/sh\necho '{\"step\":1}'\necho \"{\\\"arg\\\":\\\"$1\\\"}\"\nexit 3\n", 0755));
    std::optional<Json> reply;
    std::optional<bool> ok;
    runScalingCommand(system, {"--restore-refresh"}, worker, [&](std::optional<Json> r, bool s) {
        reply = r;
        ok = s;
    });
    system.runUntilIdle();
    ASSERT_TRUE(ok.has_value());
    EXPECT_FALSE(*ok);
    EXPECT_EQ(reply, (Json{{"arg", "--restore-refresh"}}));

    // Clearing ok proves that the second completion ran. The reply still holds the first run's
    // object, so finding nullopt later shows that a worker that cannot start passes an empty
    // reply.
    ok.reset();
    runScalingCommand(system, {}, *folder + "/missing", [&](std::optional<Json> r, bool s) {
        reply = r;
        ok = s;
    });
    system.runUntilIdle();
    EXPECT_EQ(ok, false);
    EXPECT_EQ(reply, std::nullopt);
    (void)platform::files::removeAll(*folder);
}

}  // namespace
}  // namespace vistrel
