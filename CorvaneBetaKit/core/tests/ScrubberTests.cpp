// The privacy scrubber: each kind of identifying item, both modes, and log
// lines that keep their shape.
#include <gtest/gtest.h>

#include "CorvaneBetaKit/core/BetaScrubber.h"

namespace corvane {
namespace {

// The identity that the table is written against. "Mac" is listed as a computer name, which is why
// "iMac" turns into "i[name removed]", and "12345" is too short to be looked for as a hardware ID.
BetaScrubber scrubber() {
    BetaScrubber s;
    s.home = "/Users/ana";
    s.userName = "ana";
    s.fullName = "Ana Lima";
    s.computerNames = {"Ana-MBP", "ana-mbp", "ana-mbp.local", "Mac"};
    s.hardwareIDs = {"12345", "C02XK1ZZJG5H", "4C4C4544-0042-3510-8052-B4C04F4D3332"};
    return s;
}

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
// The two results differ only where a lone login name or a single word of the full name occurs,
// since strict mode removes those as well.
struct Case {
    const char* name;
    const char* input;
    const char* freeText;
    const char* strict;
};

class ScrubTable : public ::testing::TestWithParam<Case> {};

TEST_P(ScrubTable, Scrubs) {
    const Case& c = GetParam();
    EXPECT_EQ(scrubber().scrub(c.input, false), c.freeText);
    EXPECT_EQ(scrubber().scrub(c.input, true), c.strict);
}

// Several cases guard the edges of a match. "/Users/anabel" begins with the home path but must not
// become "~bel", so it falls to the rule for user folders. Seven pairs are no hardware address and
// five numbers are no IPv4 address, so both stay whole. Names of people match whole words, leaving
// "Anaconda" alone, while computer names and hardware IDs also match inside a word. The invalid
// byte in the last case must come through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Items, ScrubTable,
    ::testing::Values(
        Case{"HomePath", "open /Users/ana/Documents/x.txt", "open ~/Documents/x.txt", "open ~/Documents/x.txt"},
        Case{"HomeAtEndColonQuote", "at /Users/ana: '/Users/ana' /Users/ana", "at ~: '~' ~", "at ~: '~' ~"},
        Case{"HomeFollowedByLetter", "/Users/anabel/x", "/Users/[user]/x", "/Users/[user]/x"},
        Case{"SharedStays", "/Users/Shared/x and /Users/bo/y", "/Users/Shared/x and /Users/[user]/y",
             "/Users/Shared/x and /Users/[user]/y"},
        Case{"LinuxUserFolder", "/home/bo/.config and /home/ana", "/home/[user]/.config and /home/[user]",
             "/home/[user]/.config and /home/[user]"},
        Case{"Email", "write to bo.x+1@example.co.uk please", "write to [email removed] please",
             "write to [email removed] please"},
        Case{"Mac", "aa:bb:cc:dd:ee:ff", "[address removed]", "[address removed]"},
        Case{"SevenPairsStay", "aa:bb:cc:dd:ee:ff:00", "aa:bb:cc:dd:ee:ff:00", "aa:bb:cc:dd:ee:ff:00"},
        Case{"IPv6", "fe80::1%en0 and 2001:db8:0:0:0:0:2:1", "[address removed] and [address removed]",
             "[address removed] and [address removed]"},
        Case{"IPv4AndVersion", "10.0.0.1 or 1.2.3.4 but 1.2.3.4.5", "[address removed] or [address removed] but 1.2.3.4.5",
             "[address removed] or [address removed] but 1.2.3.4.5"},
        Case{"HardwareIDs", "serial c02xk1zzjg5h id X4C4C4544-0042-3510-8052-B4C04F4D3332 12345",
             "serial [id removed] id X[id removed] 12345", "serial [id removed] id X[id removed] 12345"},
        Case{"ComputerNamesInsideWords", "on ana-mbp.local, iMac here", "on [name removed], i[name removed] here",
             "on [name removed], i[name removed] here"},
        Case{"NamesWholeWordsOnly", "Ana Lima and ana and Anaconda; lima", "[name removed] and ana and Anaconda; lima",
             "[name removed] and [user] and Anaconda; [name removed]"},
        Case{"NothingIdentifying", "caf\xc3\xa9 \xff raw", "caf\xc3\xa9 \xff raw", "caf\xc3\xa9 \xff raw"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScrubberTest, ShortValuesAreNotLookedFor) {
    BetaScrubber s;
    // If a home of "/" were looked for, every slash in the text would become "~".
    s.home = "/";
    s.userName = "al";
    s.fullName = "Al B";
    s.computerNames = {"pc"};
    s.hardwareIDs = {"abcde"};
    // The words of the full name are too short; the name as a whole is not.
    EXPECT_EQ(s.scrub("/x al Al B pc abcde", true), "/x al [name removed] pc abcde");
}

// A log line is split at blanks, so the replacement is the bare word "removed", without the
// brackets and blank of the free-text marks. The time stamp stays.
TEST(ScrubberTest, LogLinesKeepTheirShape) {
    BetaScrubber s = scrubber();
    EXPECT_EQ(s.scrubLogLine("2025-03-01T10:15:30.250Z setup.recalled screens=2"),
              "2025-03-01T10:15:30.250Z setup.recalled screens=2");
    // Only the value changes and the key before the equals sign stays, so the line still reads as
    // key and value pairs.
    EXPECT_EQ(s.scrubLogLine("2025-03-01T10:15:30.250Z host.seen name=ana-mbp ok=true"),
              "2025-03-01T10:15:30.250Z host.seen name=removed ok=true");
    EXPECT_EQ(s.scrubLogLine("2025-03-01T10:15:30.250Z Ana-MBP ok=true"), "2025-03-01T10:15:30.250Z removed ok=true");
    EXPECT_EQ(s.scrubLogLine("2025-03-01T10:15:30.250Z ev ana"), "2025-03-01T10:15:30.250Z ev removed");
    // The full name spans a blank: no piece changes alone, so every piece after the stamp goes.
    BetaScrubber spaced;
    spaced.fullName = "Ab Cd";
    // Neither "Ab" nor "Cd=1" holds the name alone, so both are replaced whole, and here the key
    // is lost too.
    EXPECT_EQ(spaced.scrubLogLine("2025-03-01T10:15:30.250Z Ab Cd=1"), "2025-03-01T10:15:30.250Z removed removed");
}

}  // namespace
}  // namespace corvane
