/*
 * Pins down how JSON values are written, parsed and read through typed accessors. Writing must
 * give stable text even for bad input bytes, and parsing must refuse anything but one complete
 * value of reasonable depth. The accessors return an empty optional for a missing key, a wrong
 * type or a number that does not fit. A table drives the integer accessors through their range
 * limits.
 */
#include "platform/core/Json.h"

#include <gtest/gtest.h>
#include <string>

namespace json = platform::json;
using json::Json;

namespace {

TEST(Json, CompactSortsKeysAndKeepsRealsApart) {
    // The keys are given out of order to show the sorting. The real 1.0 keeps its fraction in the
    // text, so it cannot be mistaken for the integer 1 when read back.
    Json value = {{"b", 1}, {"a", 1.0}, {"c", 0.1}, {"d", {true, nullptr}}};
    EXPECT_EQ(json::compact(value), R"({"a":1.0,"b":1,"c":0.1,"d":[true,null]})");
}

TEST(Json, CompactNeverThrowsOnInvalidUtf8) {
    Json value = std::string("ok\xff\xfe");
    std::string text;
    EXPECT_NO_THROW(text = json::compact(value));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // What replaces the bad bytes is left open, as long as the result parses again.
    EXPECT_EQ(text.rfind("\"ok", 0), 0u);
    EXPECT_TRUE(json::parse(text));
}

TEST(Json, ParseAcceptsOneCompleteValueOnly) {
    EXPECT_TRUE(json::parse(R"({"a":[1,2]})"));
    EXPECT_TRUE(json::parse(" 3 "));
    for (const char* bad : {"", "{", "{\"a\":1} x", "[1,]", "nul", "{\"a\":1}{}", "// c\n1"})
        EXPECT_FALSE(json::parse(bad)) << bad;
}

TEST(Json, ParseRefusesAbsurdNesting) {
    // Balanced brackets, so depth is the only reason to refuse: 100000 levels fail while 100 pass.
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    EXPECT_FALSE(json::parse(deep));
    std::string fine(100, '[');
    fine += std::string(100, ']');
    EXPECT_TRUE(json::parse(fine));
}

TEST(Json, AccessorsAreTolerantAndTyped) {
    Json o = {{"s", "x"}, {"b", true}, {"i", 7}, {"f", 2.5}, {"n", nullptr}, {"whole", 3.0}};
    EXPECT_EQ(json::getString(o, "s"), "x");
    EXPECT_FALSE(json::getString(o, "i"));
    EXPECT_FALSE(json::getString(o, "missing"));
    EXPECT_FALSE(json::getString(o, "n"));
    EXPECT_EQ(json::getBool(o, "b"), true);
    EXPECT_FALSE(json::getBool(o, "i"));
    // Integers widen to double, but booleans are not numbers here. In the other direction a real
    // is accepted only when it is whole: 3.0 gives 3 and 2.5 gives nothing.
    EXPECT_EQ(json::getDouble(o, "i"), 7.0);
    EXPECT_EQ(json::getDouble(o, "f"), 2.5);
    EXPECT_FALSE(json::getDouble(o, "b"));
    EXPECT_EQ(json::getInt64(o, "whole"), 3);
    EXPECT_FALSE(json::getInt64(o, "f"));
    EXPECT_FALSE(json::getInt64(Json::array({1}), "i"));
}

// The text is inserted into an object as raw JSON. An empty optional means that accessor must
// refuse the value, and all expectations share the widest type.
struct IntCase {
    const char* name;
    const char* text;
    std::optional<std::int64_t> asInt64;
    std::optional<std::int64_t> asInt32;
    std::optional<std::int64_t> asUInt32;
};

class JsonIntegers : public ::testing::TestWithParam<IntCase> {};

TEST_P(JsonIntegers, RangeChecked) {
    const auto& c = GetParam();
    auto object = json::parse(std::string("{\"v\":") + c.text + "}");
    ASSERT_TRUE(object);
    EXPECT_EQ(json::getInt64(*object, "v"), c.asInt64);
    auto i32 = json::getInt32(*object, "v");
    // Widened to 64 bits to match the table's type, with an empty result kept empty.
    EXPECT_EQ(i32 ? std::optional<std::int64_t>(*i32) : std::nullopt, c.asInt32);
    auto u32 = json::getUInt32(*object, "v");
    EXPECT_EQ(u32 ? std::optional<std::int64_t>(*u32) : std::nullopt, c.asUInt32);
}

constexpr std::int64_t kMin64 = INT64_MIN;
// Values sit on both sides of each limit: 4294967295 fits the unsigned 32-bit accessor and
// 4294967296 does not. The real 2^63 matters because INT64_MAX rounds up to it as a double, so a
// range check using "not greater than" would let it through and overflow.
INSTANTIATE_TEST_SUITE_P(
    Table, JsonIntegers,
    ::testing::Values(IntCase{"Zero", "0", 0, 0, 0}, IntCase{"Negative", "-1", -1, -1, std::nullopt},
                      IntCase{"UInt32Max", "4294967295", 4294967295LL, std::nullopt, 4294967295LL},
                      IntCase{"UInt32Over", "4294967296", 4294967296LL, std::nullopt, std::nullopt},
                      IntCase{"Int32Max", "2147483647", 2147483647, 2147483647, 2147483647},
                      IntCase{"Int32Min", "-2147483648", -2147483648LL, -2147483648LL, std::nullopt},
                      IntCase{"Int64Max", "9223372036854775807", INT64_MAX, std::nullopt, std::nullopt},
                      IntCase{"Int64Min", "-9223372036854775808", kMin64, std::nullopt, std::nullopt},
                      IntCase{"UInt64Beyond", "9223372036854775808", std::nullopt, std::nullopt, std::nullopt},
                      IntCase{"IntegralReal", "12.0", 12, 12, 12},
                      IntCase{"Fraction", "12.5", std::nullopt, std::nullopt, std::nullopt},
                      IntCase{"RealTwoTo63", "9.223372036854775808e18", std::nullopt, std::nullopt, std::nullopt},
                      IntCase{"Huge", "1e300", std::nullopt, std::nullopt, std::nullopt},
                      IntCase{"Text", "\"5\"", std::nullopt, std::nullopt, std::nullopt},
                      IntCase{"Bool", "true", std::nullopt, std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
