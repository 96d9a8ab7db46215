/*
 * Checks UUID parsing, formatting, generation and ordering. A table drives the accept-or-reject
 * decision of parse, and separate tests follow accepted text through bytes() and toString() and
 * back. The ordering test also relies on parse to build its values.
 */
#include "platform/core/Uuid.h"

#include <gtest/gtest.h>
#include <set>

using platform::Uuid;

namespace {

struct ParseCase {
    const char* name;
    const char* text;
    bool accepted;
};

class UuidParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(UuidParse, AcceptsOnlyTheCanonicalForm) {
    const auto& c = GetParam();
    auto uuid = Uuid::parse(c.text);
    EXPECT_EQ(uuid.has_value(), c.accepted) << c.text;
    // Accepted text formats to 32 hex digits and 4 dashes, 36 characters.
    if (uuid) { EXPECT_EQ(uuid->toString().size(), 36u); }
}

// The row names become test name suffixes, so they must be unique and hold no spaces or dashes.
INSTANTIATE_TEST_SUITE_P(
    Table, UuidParse,
    ::testing::Values(ParseCase{"Upper", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", true},
                      ParseCase{"Lower", "e621e1f8-c36c-495a-93fc-0c247a3e6e5f", true},
                      ParseCase{"Mixed", "e621E1F8-c36c-495A-93fc-0C247a3e6E5F", true},
                      ParseCase{"Zero", "00000000-0000-0000-0000-000000000000", true},
                      ParseCase{"Empty", "", false},
                      ParseCase{"NoDashes", "E621E1F8C36C495A93FC0C247A3E6E5F", false},
                      ParseCase{"Braced", "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}", false},
                      ParseCase{"DashMoved", "E621E1F-8C36C-495A-93FC-0C247A3E6E5F", false},
                      ParseCase{"NonHex", "G621E1F8-C36C-495A-93FC-0C247A3E6E5F", false},
                      ParseCase{"TooShort", "E621E1F8-C36C-495A-93FC-0C247A3E6E5", false},
                      ParseCase{"TooLong", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F0", false},
                      ParseCase{"Spaces", " E621E1F8-C36C-495A-93FC-0C247A3E6E5F", false},
                      ParseCase{"SignInGroup", "+621E1F8-C36C-495A-93FC-0C247A3E6E5F", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Uuid, TextIsCanonicalUpperCaseAndRoundTrips) {
    auto uuid = Uuid::parse("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    // Stops the test here on a failed parse, since the lines below dereference the optional.
    ASSERT_TRUE(uuid);
    EXPECT_EQ(uuid->toString(), "E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    // Bytes follow the text order: the first pair, e6, is byte 0 and the last, 5f, is byte 15.
    EXPECT_EQ(uuid->bytes()[0], 0xE6);
    EXPECT_EQ(uuid->bytes()[15], 0x5F);
    EXPECT_EQ(Uuid::parse(uuid->toString()), uuid);
}

TEST(Uuid, GeneratedAreVersion4AndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        Uuid u = Uuid::generate();
        // The version is the high half of byte 6, so 0x4A passes.
        EXPECT_EQ(u.bytes()[6] >> 4, 4);
        // The variant is the top two bits of byte 8, which must be 10: 0xA3 & 0xC0 is 0x80.
        EXPECT_EQ(u.bytes()[8] & 0xC0, 0x80);
        seen.insert(u.toString());
    }
    // A repeated UUID would collapse in the set and leave fewer than 100.
    EXPECT_EQ(seen.size(), 100u);
}

// The values differ in their last two bytes, 00 FF against 01 00, so the order holds only if
// earlier bytes weigh more.
TEST(Uuid, OrdersByBytes) {
    auto low = *Uuid::parse("00000000-0000-0000-0000-0000000000FF");
    auto high = *Uuid::parse("00000000-0000-0000-0000-000000000100");
    EXPECT_LT(low, high);
    EXPECT_LT(Uuid(), low);
    EXPECT_EQ((std::set<Uuid>{high, low, high}.size()), 2u);
}

}  // namespace
