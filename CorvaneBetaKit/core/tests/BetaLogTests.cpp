// The activity log: line format, names and numbers, the pending buffer, the
// day cap, pruning, reading back within a budget, and files others damaged.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "KitTestFixture.h"

namespace corvane {
namespace {

using testing::KitTest;
using testing::kMarch1;
using testing::kMarch1Wall;

// The second name holds a blank, which a log name may not, so logging Step::two gives invalid_name
// while Step::one gives step.one.
enum class Step { one, two };
StaticText logName(Step step) { return step == Step::one ? StaticText("step.one") : StaticText("step two"); }
static_assert(BetaLogName<Step>);
// A run-time string cannot become a name or a value.
static_assert(!std::is_constructible_v<StaticText, std::string>);
// Literals still convert, as the calls below show; a plain pointer is turned away because it could
// lead to text made at run time.
static_assert(!std::is_constructible_v<StaticText, const char*>);
static_assert(!std::is_constructible_v<BetaValue, std::string>);
static_assert(!std::is_constructible_v<BetaValue, std::string_view>);

class BetaLogTest : public KitTest {
protected:
    // There is one file per UTC day, and the day in its name is the one in the stamps of its
    // lines.
    std::string dayFile(const std::string& day) const { return folder() + "/activity-" + day + ".log"; }
    // Splits at line feeds. A final line feed adds no empty entry, and an unfinished last line
    // still counts as a line: "a\nb" and "a\nb\n" both give a and b.
    std::vector<std::string> lines(const std::string& day) const {
        std::vector<std::string> out;
        std::string text = readText(dayFile(day));
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            out.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return out;
    }
};

TEST_F(BetaLogTest, EventLineHasStampNameAndPairs) {
    store->setFolder(folder());
    BetaLog::event("setup.recalled", {{"screens", 2}, {"ok", true}});
    // The empty name and the key with a slash are each replaced by invalid_name, but the pair
    // keeps its value x, so a bad name does not cost the line.
    BetaLog::event("", {{"a/b", "x"}});
    BetaLog::event("has space");
    // These are 65 letters and digits, each of them allowed in a name, so it is the length alone
    // that makes this one invalid.
    BetaLog::event("a234567890123456789012345678901234567890123456789012345678901234x");
    // Covers each kind of value in one line. The big number is the largest unsigned 64-bit integer
    // and must come out whole, without a detour through double. A literal that is no valid name,
    // "not valid", becomes invalid_name as a value too.
    BetaLog::event("values", {{"neg", -3}, {"big", 18446744073709551615ull}, {"half", 0.5}, {"off", false},
                              {"named", BetaValue::name("alpha")}, {"bad", "not valid"},
                              {"step", BetaValue::case_(Step::one)}, {"step2", BetaValue::case_(Step::two)},
                              {"small", BetaValue::int_(static_cast<std::uint8_t>(7))},
                              {"float", BetaValue::double_(1.5f)}});
    // Writing is queued, so the file is read after the queue has run dry.
    system.runUntilIdle();
    EXPECT_EQ(readText(dayFile("2025-03-01")),
              "2025-03-01T10:15:30.250Z setup.recalled screens=2 ok=true\n"
              "2025-03-01T10:15:30.250Z invalid_name invalid_name=x\n"
              "2025-03-01T10:15:30.250Z invalid_name\n"
              "2025-03-01T10:15:30.250Z invalid_name\n"
              "2025-03-01T10:15:30.250Z values neg=-3 big=18446744073709551615 half=0.5 off=false named=alpha "
              "bad=invalid_name step=step.one step2=invalid_name small=7 float=1.5\n");
    struct stat info {};
    ASSERT_EQ(::stat(dayFile("2025-03-01").c_str(), &info), 0);
    // The day file is readable and writable by its owner and by nobody else.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// Fractions are cut to six significant digits, so 1/3 gives 0.333333. Whole numbers are written in
// full up to 999999999999999, and 1e15 is the first here to take an exponent. Negative zero loses
// its sign, and infinities and NaN have fixed words.
TEST(BetaValueTest, NumberTexts) {
    struct Case {
        double value;
        const char* text;
    } cases[] = {{2.0, "2"},           {1e15, "1e+15"},      {0.1, "0.1"},
                 {-0.0, "0"},          {1.0 / 3.0, "0.333333"}, {3.14159265, "3.14159"},
                 {1.23456789e-7, "1.23457e-07"}, {-12.0, "-12"}, {999999999999999.0, "999999999999999"},
                 {1.0 / 0.0, "inf"},   {-1.0 / 0.0, "-inf"},   {0.0 / 0.0, "nan"}};
    for (const Case& c : cases) EXPECT_EQ(BetaValue::numberText(c.value), c.text) << c.text;
    EXPECT_EQ(BetaValue::double_(2.0).text(), "2");
    EXPECT_EQ(BetaValue(42).text(), "42");
    EXPECT_EQ(BetaValue::bool_(true), BetaValue(true));
    EXPECT_EQ(BetaLog::validName("a.b_c-D9"), "a.b_c-D9");
    // The two bytes of é fall outside the allowed characters, and the whole name is replaced
    // rather than just the bad bytes.
    EXPECT_EQ(BetaLog::validName("caf\xc3\xa9"), "invalid_name");
}

// Before the folder is known, 500 lines are held and later ones are lost. Of i = 0 to 500, the
// first goes to 1 March, the next 499 to 2 March, and i=500 is missing. The stamp is taken when
// the event is logged, not when it is written, or the first line would land in the second file.
TEST_F(BetaLogTest, LinesBeforeTheFolderWaitWithTheirOwnStamps) {
    for (int i = 0; i < 501; ++i) {
        BetaLog::event("early", {{"i", i}});
        if (i == 0) system.virtualClock().setWallClock(platform::testing::wallTimeAt(kMarch1 + 86400));  // the rest a day later
    }
    system.runUntilIdle();
    EXPECT_FALSE(platform::files::exists(folder()));
    // The files are read straight after this call, so setting the folder must itself write the
    // waiting lines.
    store->setFolder(folder());
    auto first = lines("2025-03-01");
    auto second = lines("2025-03-02");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], "2025-03-01T10:15:30.250Z early i=0");
    ASSERT_EQ(second.size(), 499u);
    EXPECT_EQ(second.back(), "2025-03-02T10:15:30.250Z early i=499");
}

// The line that crosses the cap is still written whole: 1,999,990 bytes plus the 34 of "crossing"
// make 2,000,024. The closing beta.log_full line follows, and "dropped" leaves no trace.
TEST_F(BetaLogTest, DayCapEndsTheDayWithOneFullLine) {
    // 1,999,990 bytes already there: the next line crosses the cap.
    writeText(dayFile("2025-03-01"), std::string(1'999'989, 'x') + "\n");
    store->setFolder(folder());
    BetaLog::event("crossing");
    BetaLog::event("dropped");
    system.runUntilIdle();
    std::string text = readText(dayFile("2025-03-01"));
    EXPECT_EQ(text.substr(1'999'990), "2025-03-01T10:15:30.250Z crossing\n2025-03-01T10:15:30.250Z beta.log_full\n");
    // 50,000 seconds are 13:53:20, which takes 10:15:30 to 00:08:50 of the next day. The new day
    // has its own file and starts with a fresh allowance.
    system.virtualClock().setWallClock(platform::testing::wallTimeAt(kMarch1 + 50'000));  // past midnight UTC
    BetaLog::event("next.day");
    system.runUntilIdle();
    EXPECT_EQ(lines("2025-03-02"), std::vector<std::string>{"2025-03-02T00:08:50.250Z next.day"});
}

TEST_F(BetaLogTest, FullDayFileReceivesNothing) {
    writeText(dayFile("2025-03-01"), std::string(2'000'000, 'x'));
    store->setFolder(folder());
    BetaLog::event("late");
    system.runUntilIdle();
    EXPECT_EQ(readText(dayFile("2025-03-01")).size(), 2'000'000u);
}

// The last line was broken off without a line feed. The writer has to end it first, or the new
// event would be glued to "cut key=" and both would be unreadable.
TEST_F(BetaLogTest, CutLineIsEndedBeforeTheNextLine) {
    writeText(dayFile("2025-03-01"), "2025-03-01T09:00:00.000Z earlier\n2025-03-01T09:59:59.000Z cut key=");
    store->setFolder(folder());
    BetaLog::event("beta.launch", {{"crashed_last_time", true}});
    system.runUntilIdle();
    EXPECT_EQ(lines("2025-03-01").back(), "2025-03-01T10:15:30.250Z beta.launch crashed_last_time=true");
    // The broken line stays in the file but is left out here, as its key has no value.
    auto recent = store->recentLines(kMarch1Wall, 10'000);
    EXPECT_EQ(recent, (std::vector<std::string>{"2025-03-01T09:00:00.000Z earlier",
                                                "2025-03-01T10:15:30.250Z beta.launch crashed_last_time=true"}));
}

// Today and the three days before it stay, 26 February to 1 March. The two other files lie in the
// same folder but do not have a day in their names, so pruning leaves them alone.
TEST_F(BetaLogTest, PruningKeepsFourDaysAndOtherFiles) {
    for (const char* day : {"2025-02-24", "2025-02-25", "2025-02-26", "2025-02-27", "2025-02-28", "2025-03-01"})
        writeText(dayFile(day), "");
    writeText(folder() + "/activity-notes.txt", "keep");
    writeText(folder() + "/report.log", "keep");
    // Setting the folder is enough to prune; no event is logged in this test.
    store->setFolder(folder());
    EXPECT_EQ(platform::files::listFolder(folder()),
              (std::vector<std::string>{"activity-2025-02-26.log", "activity-2025-02-27.log",
                                        "activity-2025-02-28.log", "activity-2025-03-01.log", "activity-notes.txt",
                                        "report.log"}));
}

// The window is three days to the millisecond, so a line stamped .249 is too old and one stamped
// .250 is kept. Lines without a stamp or with a blank inside a value are skipped, while a stamp
// without milliseconds is accepted.
TEST_F(BetaLogTest, RecentLinesWithinBudgetAndWindow) {
    writeText(dayFile("2025-02-26"), "2025-02-26T10:15:30.249Z too.old\n2025-02-26T10:15:30.250Z oldest.kept\n");
    writeText(dayFile("2025-02-28"),
              "2025-02-28T01:00:00.000Z ok a=1\nnot a line\n2025-02-28T01:00:01.000Z bad key=has space\n"
              "2025-02-28T01:00:02Z no.millis\n");
    store->setFolder(folder());
    BetaLog::event("newest");
    system.runUntilIdle();
    std::vector<std::string> all{"2025-02-26T10:15:30.250Z oldest.kept", "2025-02-28T01:00:00.000Z ok a=1",
                                 "2025-02-28T01:00:02Z no.millis", "2025-03-01T10:15:30.250Z newest"};
    EXPECT_EQ(store->recentLines(kMarch1Wall, 1'000'000), all);
    // The newest line is 32 bytes with its line feed, the one before 31.
    EXPECT_TRUE(store->recentLines(kMarch1Wall, 31).empty());
    EXPECT_EQ(store->recentLines(kMarch1Wall, 32), std::vector<std::string>{all.back()});
    // 93 bytes hold the two newest lines, 63 together, but not the third, which needs 32 with 30
    // left. Lines are chosen from the newest back, taken whole or not at all, and returned oldest
    // first.
    EXPECT_EQ(store->recentLines(kMarch1Wall, 32 + 31 + 30), (std::vector<std::string>{all[2], all[3]}));
}

TEST_F(BetaLogTest, HostileDayFilesAreNeitherFollowedNorRead) {
    ASSERT_TRUE(platform::files::createFolders(folder()));
    // Today's file is a FIFO: writing must not block, and nothing is read from it.
    ASSERT_EQ(::mkfifo(dayFile("2025-03-01").c_str(), 0600), 0);
    // Yesterday's is a link to a file elsewhere.
    writeText(system.root() + "/elsewhere.log", "2025-02-28T10:00:00.000Z elsewhere\n");
    ASSERT_EQ(::symlink((system.root() + "/elsewhere.log").c_str(), dayFile("2025-02-28").c_str()), 0);
    store->setFolder(folder());
    BetaLog::event("lost");
    system.runUntilIdle();
    // The linked file's line is well formed and inside the window, so it would show up here if the
    // link were followed.
    EXPECT_TRUE(store->recentLines(kMarch1Wall, 1'000'000).empty());
    EXPECT_EQ(readText(system.root() + "/elsewhere.log"), "2025-02-28T10:00:00.000Z elsewhere\n");
}

}  // namespace
}  // namespace corvane
