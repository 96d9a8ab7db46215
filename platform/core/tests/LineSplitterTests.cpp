/*
 * Feeds text to a `LineSplitter` chunk by chunk and checks the lines that come out. After each
 * `append` the complete lines are taken with `next`, and after the last chunk `finish` hands out a
 * line that never got its feed. The cap excludes the line feed: a line of exactly that length is
 * kept, a longer one is dropped and counted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/LineSplitter.h"

namespace {

struct SplitCase {
    const char* name;
    std::size_t cap;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;  // everything handed out, the unfinished last line included
    // Counts lines, not chunks: `abcde`, `fgh`, `ij` are one line and count as 1.
    std::size_t overlong;
};

class LineSplitting : public ::testing::TestWithParam<SplitCase> {};

TEST_P(LineSplitting, HandsOutLinesAndDropsOverlongOnes) {
    const SplitCase& c = GetParam();
    platform::LineSplitter splitter(c.cap);
    std::vector<std::string> got;
    std::string line;
    for (const std::string& chunk : c.chunks) {
        splitter.append(chunk);
        // An overlong line must not pile up while its line feed is awaited.
        EXPECT_LE(splitter.pending(), c.cap);
        while (splitter.next(line)) got.push_back(line);
    }
    while (splitter.finish(line)) got.push_back(line);
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(splitter.overlongLines(), c.overlong);
    EXPECT_EQ(splitter.pending(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineSplitting,
    ::testing::Values(
        SplitCase{"LinesAcrossChunks", 10, {"ab", "c\nde", "f\n\n"}, {"abc", "def", ""}, 0},
        SplitCase{"UnfinishedLastLineAtEnd", 10, {"a\nlast"}, {"a", "last"}, 0},
        SplitCase{"LineOfExactlyTheCap", 4, {"abcd\n"}, {"abcd"}, 0},
        SplitCase{"OverlongLineDroppedUpToItsFeed", 4, {"ok\nabcde", "fgh", "ij\nnext\n"}, {"ok", "next"}, 1},
        SplitCase{"OverlongInOneChunkAmongOthers", 3, {"a\nlonger\nb\nxxxxyyyy\nc"}, {"a", "b", "c"}, 2},
        SplitCase{"OverlongUnfinishedLineNotHandedOut", 3, {"a\n", "bbbbbbbbbb"}, {"a"}, 1},
        SplitCase{"RawBytesKept", 10, {std::string("\xff\r\0x\n", 5)}, {std::string("\xff\r\0x", 4)}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
