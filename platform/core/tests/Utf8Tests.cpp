/*
 * Checks UTF-8 decoding and repair against tables of byte strings. The two tables count damage
 * differently: forEachCodePoint yields one U+FFFD for each bad byte, while repaired writes one for
 * each maximal ill-formed subsequence. A cut-off E2 80 therefore gives two replacements in the
 * first table, and a cut-off E2 82 gives one in the second.
 */
#include "platform/core/Utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
    const char* name;
    std::string bytes;
    bool valid;
    std::vector<std::uint32_t> codePoints;
};

TEST(Utf8, ReadsWellFormedTextAndReplacesEachBadByteWithoutLosingTheRest) {
    // Literals such as "\xAF" "a" are split because a hex escape swallows every hex digit after
    // it. Text holding a zero byte needs an explicit length, or the string would end there.
    const std::vector<Case> cases = {
        {"empty", "", true, {}},
        {"ascii", "ab", true, {'a', 'b'}},
        {"two, three and four bytes", "\xC3\xA9\xE2\x80\x99\xF0\x9F\x96\xA5", true, {0xE9, 0x2019, 0x1F5A5}},
        {"largest code point", "\xF4\x8F\xBF\xBF", true, {0x10FFFF}},
        {"past the largest", "\xF4\x90\x80\x80", false, {0xFFFD, 0xFFFD, 0xFFFD, 0xFFFD}},
        {"overlong slash", "\xC0\xAF" "a", false, {0xFFFD, 0xFFFD, 'a'}},
        {"overlong three-byte", "\xE0\x80\xAF", false, {0xFFFD, 0xFFFD, 0xFFFD}},
        {"surrogate", "\xED\xA0\x80", false, {0xFFFD, 0xFFFD, 0xFFFD}},
        {"stray continuation", "a\x80" "b", false, {'a', 0xFFFD, 'b'}},
        {"cut short at the end", "a\xE2\x80", false, {'a', 0xFFFD, 0xFFFD}},
        {"cut short before ascii", "\xE2\x80" "z", false, {0xFFFD, 0xFFFD, 'z'}},
        {"invalid lead", "\xFF" "x", false, {0xFFFD, 'x'}},
        {"nul is text", std::string("a\0b", 3), true, {'a', 0, 'b'}},
    };
    for (const Case& c : cases) {
        // Puts the row's name in failure messages, since all rows share the same checks.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::utf8::isValid(c.bytes), c.valid);
        std::vector<std::uint32_t> seen;
        platform::utf8::forEachCodePoint(c.bytes, [&](std::uint32_t cp) { seen.push_back(cp); });
        EXPECT_EQ(seen, c.codePoints);
    }
}

struct Utf8Case {
    const char* name;
    std::string input;
    std::string expected;
};

class Utf8Repaired : public ::testing::TestWithParam<Utf8Case> {};

// Only bytes that could still begin a valid sequence are merged: E2 82 becomes one replacement,
// but ED A0 80 becomes three, because no valid sequence starts with ED A0.
TEST_P(Utf8Repaired, ReplacesEachMaximalIllFormedSubsequenceOnce) {
    EXPECT_EQ(platform::utf8::repaired(GetParam().input), GetParam().expected);
}

// U+FFFD in UTF-8, held as a std::string so that + can join it to literals.
const std::string R = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Repaired,
    ::testing::Values(Utf8Case{"Ascii", "/usr/bin/app", "/usr/bin/app"},
                      Utf8Case{"ValidMultibyte", "/\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80", "/\xC3\xA9/\xE2\x82\xAC/\xF0\x9F\x98\x80"},
                      Utf8Case{"LoneContinuation", "a\x80z", "a" + R + "z"},
                      Utf8Case{"InvalidLeadBytes", "\xC0\xC1\xF5\xFF", R + R + R + R},
                      Utf8Case{"TruncatedAtEnd", "ab\xE2\x82", "ab" + R},
                      Utf8Case{"TruncatedBeforeAscii", "\xE2\x82z", R + "z"},
                      Utf8Case{"Overlong", "\xC0\x80", R + R},
                      Utf8Case{"OverlongThreeBytes", "\xE0\x80\x80", R + R + R},
                      Utf8Case{"Surrogate", "\xED\xA0\x80", R + R + R},
                      Utf8Case{"AboveMaximum", "\xF4\x90\x80\x80", R + R + R + R},
                      Utf8Case{"EmbeddedZeroKept", std::string("a\0b", 3), std::string("a\0b", 3)}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
