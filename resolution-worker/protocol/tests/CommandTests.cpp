/*
 * Checks the command protocol from both ends: the text written for each command, the record read
 * back from a line, and the splitting of raw input into lines. Input is fed in pieces to show that
 * a command may be cut anywhere between reads, and that garbled or over-long lines cost only
 * themselves. The portrait companion's looser rule, a plain search for "stop", is tested last.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "resolution-worker/protocol/Commands.h"

namespace brannock::protocol {

// GoogleTest calls this to print a command in a failure message. The prefix is needed because an
// incomplete resize writes only "resize ", without saying why it has no numbers.
void PrintTo(const SessionCommand& command, std::ostream* out) {
    if (const auto* resize = std::get_if<Resize>(&command); resize && !resize->complete) *out << "incomplete ";
    *out << '"' << commandLine(command) << '"';
}

namespace {

// Takes out every finished line; an unfinished one stays in `input` for the next append.
std::vector<SessionCommand> decodeAll(CommandLines& input) {
    std::vector<SessionCommand> commands;
    std::string line;
    while (input.next(line)) commands.push_back(decodeCommand(line));
    return commands;
}

// Each command's line exactly as the worker reads it, and read back as the same record.
TEST(SessionCommands, EachCommandHasOneLineThatReadsBackAsItself) {
    const struct {
        SessionCommand command;
        const char* line;
    } cases[] = {
        {Ping{}, "ping\n"},
        {Keep{}, "keep\n"},
        {Recover{}, "recover\n"},
        {Stop{}, "stop\n"},
        {Resize{3040, 1710, false}, "resize 3040 1710 0\n"},
        {Resize{1280, 720, true}, "resize 1280 720 1\n"},
        {Resize{1920, 1080}, "resize 1920 1080\n"},
        {Resize{.complete = false}, "resize \n"},
        {UnknownCommand{}, "\n"},
    };
    for (const auto& c : cases) {
        const std::string line = commandLine(c.command);
        EXPECT_EQ(line, c.line);
        // The line feed is cut off first, since decodeCommand takes a line without it and would
        // otherwise find no match.
        EXPECT_EQ(decodeCommand(std::string_view(line).substr(0, line.size() - 1)), c.command) << c.line;
    }
}

TEST(SessionCommands, LinesAreComparedWithTheWordsExactly) {
    // The space decides between two rows: "resize " is a resize with too few words, while "resize"
    // alone is unknown.
    const struct {
        const char* line;
        SessionCommand command;
    } rows[] = {
        {"ping", Ping{}},
        {"keep", Keep{}},
        {"recover", Recover{}},
        {"stop", Stop{}},
        {"resize 1920 1080", Resize{1920, 1080}},
        {"resize ", Resize{.complete = false}},
        {"ping\r", UnknownCommand{}},
        {" ping", UnknownCommand{}},
        {"PING", UnknownCommand{}},
        {"resize", UnknownCommand{}},
        {"resizer 1 2", UnknownCommand{}},
        {"", UnknownCommand{}},
        {"stop\xff", UnknownCommand{}},
        {"resize 1920 1080 \xc3", UnknownCommand{}},
        {"stop\xc0\xaf", UnknownCommand{}},  // an overlong form is not UTF-8
    };
    for (const auto& row : rows) EXPECT_EQ(decodeCommand(row.line), row.command) << row.line;
}

TEST(SessionCommands, ResizeWords) {
    EXPECT_EQ(decodeCommand("resize 1920 1080 1"), SessionCommand(Resize{1920, 1080, true}));
    // Other than two or three words after "resize": the resize fails, with no flag of its own.
    EXPECT_EQ(decodeCommand("resize 1920"), SessionCommand(Resize{.complete = false}));
    // Five words drop the numbers too, so width and height stay 0 although "1" and "2" could be
    // read.
    EXPECT_EQ(decodeCommand("resize 1 2 3 4"), SessionCommand(Resize{.complete = false}));
    // Single spaces separate words: a double space makes an empty word.
    EXPECT_EQ(decodeCommand("resize 1920  1080"), SessionCommand(Resize{1920, 0, true}));
    // Each word is read as far as it goes: "12px" gives 12, and "no" gives false because it starts
    // with neither a digit nor Y or T.
    EXPECT_EQ(decodeCommand("resize -5 12px no"), SessionCommand(Resize{-5, 12, false}));
    // Too many digits stop at the largest 64-bit value; "x" has no digit and gives 0.
    EXPECT_EQ(decodeCommand("resize 99999999999999999999999 x"), SessionCommand(Resize{INT64_MAX, 0}));

    EXPECT_EQ(leadingInteger(" 12px"), 12);
    EXPECT_EQ(leadingInteger("-5"), -5);
    EXPECT_EQ(leadingInteger("x"), 0);
    // "007" is true because its zeros are skipped and 7 decides; "00" and "-0" below run out of
    // characters after the zeros.
    for (const char* yes : {"1", "Y", "yes", "t", "True", "007", " +2"}) EXPECT_TRUE(leadingTruth(yes)) << yes;
    for (const char* no : {"0", "", "no", "false", "00", "-0"}) EXPECT_FALSE(leadingTruth(no)) << no;
}

TEST(SessionCommands, RawByteSplitKeepsEveryGoodLine) {
    CommandLines input;
    // The bad bytes spoil only their own line, and "sto" has no line feed yet, so it must wait.
    input.append(std::string("ping\nst\xff\xfeop\nkeep\nsto"));
    EXPECT_EQ(decodeAll(input), (std::vector<SessionCommand>{Ping{}, UnknownCommand{}, Keep{}}));
    input.append("p\n");  // completes a command split across two reads
    EXPECT_EQ(decodeAll(input), (std::vector<SessionCommand>{Stop{}}));
    EXPECT_EQ(input.pending(), 0u);
}

TEST(SessionCommands, OverLongLineIsDroppedAndMemoryStaysBounded) {
    CommandLines input;
    input.append("ping\nresize 1920 1080");
    const std::string flood(1024, '0');
    for (int i = 0; i < 64; ++i) {  // one 64 KiB line arriving in read-sized chunks
        input.append(flood);
        // The 5 extra bytes are "ping\n", which stays in the buffer because no line is taken out
        // until after the loop.
        EXPECT_LE(input.pending(), CommandLines::kMaxLineBytes + 5);
    }
    // The first line feed ends the flood, so "stop" is read as usual. The run of x is 4097 bytes,
    // one over the limit, and makes the second dropped line.
    input.append("\nstop\n" + std::string(CommandLines::kMaxLineBytes + 1, 'x') + "\nkeep\n");
    EXPECT_EQ(decodeAll(input), (std::vector<SessionCommand>{Ping{}, Stop{}, Keep{}}));
    EXPECT_EQ(input.overlongLines(), 2u);
    input.append(std::string(CommandLines::kMaxLineBytes, 'y') + "\n");  // at the cap: still a line
    std::string line;
    ASSERT_TRUE(input.next(line));
    EXPECT_EQ(line.size(), CommandLines::kMaxLineBytes);
}

// The portrait companion ends on "stop" anywhere in its input, also across
// reads; everything else is a sign of life.
TEST(PortraitCommands, StopAnywhereEndsAndAnythingElseIsASignOfLife) {
    EXPECT_TRUE(PortraitInput().append(commandLine(Stop{})));
    EXPECT_TRUE(PortraitInput().append("xxstopxx"));
    // "sto\np\n" shows that a line feed inside the word breaks it, and "STOP\n" that case counts.
    for (const char* noStop : {"ping\n", "", "STOP\n", "sto\np\n", "\xff\xfe"}) {
        PortraitInput input;
        EXPECT_FALSE(input.append(noStop)) << noStop;
    }
    // With one letter per read, the kept tail must build up over several reads; holding only the
    // latest read would lose the "s".
    PortraitInput split;
    EXPECT_FALSE(split.append(commandLine(Ping{})));
    EXPECT_FALSE(split.append("s"));
    EXPECT_FALSE(split.append("t"));
    EXPECT_FALSE(split.append("o"));
    EXPECT_TRUE(split.append("p\n"));
    PortraitInput longTail;
    // A long read must leave its last bytes behind: "st" from its end and "op" from the next read
    // make the word.
    EXPECT_FALSE(longTail.append(std::string(5000, 'p') + "st"));
    EXPECT_TRUE(longTail.append("op"));
}

}  // namespace
}  // namespace brannock::protocol
