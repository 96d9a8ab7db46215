/*
 * Checks the property list value type and its conversions: typed JSON, plain JSON, XML and base64.
 * One sample holding every kind of value goes through typed JSON and XML and must come back equal,
 * whereas plain JSON is allowed to lose types. Tables of malformed input check that readers return
 * an error with a usable message. The remaining cases cover nesting depth and the strict line
 * between integers, reals and booleans.
 */
#include "platform/core/PropertyList.h"

#include <gtest/gtest.h>
#include <cmath>
#include <limits>

namespace plist = platform::plist;
using plist::Value;

namespace {

// Collects values that are easy to damage on the way: both ends of the 64-bit range, the smallest
// positive double, empty containers, and keys that begin with the dollar sign typed JSON uses for
// its own markers. The text entry mixes markup characters with a carriage return, which XML
// readers normally turn into a newline, and a control character that XML 1.0 does not allow.
Value sample() {
    plist::Dictionary nested{{"inner", Value(plist::Array{Value(1), Value("two"), Value(3.5)})}};
    return Value(plist::Dictionary{
        {"bool", Value(true)},
        {"false", Value(false)},
        {"int", Value(1)},
        {"min", Value(std::numeric_limits<std::int64_t>::min())},
        {"max", Value(std::numeric_limits<std::int64_t>::max())},
        {"real", Value(1.0)},
        {"fraction", Value(0.1)},
        {"tiny", Value(5e-324)},
        {"text", Value("a < b & c > \"d\" 'e' \xC3\xA9\n\ttab\rcr\x01 ]]>")},
        {"empty", Value("")},
        {"data", Value(plist::Data{0, 1, 2, 250, 255})},
        {"noData", Value(plist::Data{})},
        {"date", Value(plist::Date{794'000'000.0})},
        {"fractionalDate", Value(plist::Date{-12.25})},
        {"array", Value(plist::Array{})},
        {"dict", Value(plist::Dictionary{})},
        {"$dollar", Value("kept")},
        {"$$double", Value(2)},
        {"nested", Value(nested)},
    });
}

TEST(PropertyList, TypedJsonRoundTripKeepsEveryTypeApart) {
    Value original = sample();
    auto text = platform::json::compact(plist::toTypedJson(original));
    auto parsed = platform::json::parse(text);
    ASSERT_TRUE(parsed);
    auto back = plist::fromTypedJson(*parsed);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, original);
    EXPECT_TRUE(back->asDictionary()->at("int").is(Value::Type::Integer));
    EXPECT_TRUE(back->asDictionary()->at("real").is(Value::Type::Real));
    // The decimal point is what keeps 1.0 a real when read back; written as 1 it would return as
    // an integer.
    EXPECT_NE(text.find("\"real\":1.0"), std::string::npos) << text;
    // A key that starts with a dollar sign gains one more, so `$dollar` is written `$$dollar` and
    // cannot be taken for a marker such as `$data`. Reading removes it again, as the equality
    // above shows.
    EXPECT_NE(text.find("\"$$dollar\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"$$$double\""), std::string::npos) << text;
}

TEST(PropertyList, NonFiniteRealsSurviveTypedJson) {
    // JSON has no number literal for these three, so they need a form of their own in the typed
    // text.
    for (double d : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()}) {
        auto parsed = platform::json::parse(platform::json::compact(plist::toTypedJson(Value(d))));
        ASSERT_TRUE(parsed);
        auto back = plist::fromTypedJson(*parsed);
        ASSERT_TRUE(back) << back.error().message;
        ASSERT_TRUE(back->is(Value::Type::Real));
        double r = *back->asNumber();
        // NaN compares unequal to itself, so the equality used for the infinities would fail on a
        // correct result.
        if (std::isnan(d)) {
            EXPECT_TRUE(std::isnan(r));
        } else {
            EXPECT_EQ(r, d);
        }
    }
}

TEST(PropertyList, TypedJsonRejectsWhatIsNoValue) {
    // Every entry is well-formed JSON, so the parse must succeed and the refusal must come from
    // the conversion. Among them are a marker with a second member beside it, an unknown marker,
    // and 18446744073709551615, which is 2^64 - 1 and does not fit a signed 64-bit integer.
    for (const char* bad : {R"(null)", R"({"a":null})", R"([1,{"$data":"!!"}])", R"({"$data":3})",
                            R"({"$date":"yesterday"})", R"({"$unknown":1})", R"({"$data":"AA==","x":1})",
                            R"(18446744073709551615)"}) {
        auto parsed = platform::json::parse(bad);
        ASSERT_TRUE(parsed) << bad;
        auto value = plist::fromTypedJson(*parsed);
        EXPECT_FALSE(value) << bad;
        if (!value) { EXPECT_FALSE(value.error().message.empty()); }
    }
    auto nested = plist::fromTypedJson(*platform::json::parse(R"({"outer":{"list":[1,null]}})"));
    ASSERT_FALSE(nested);
    // The message carries the path to the offending value, with array positions counted from 0:
    // the null is the second element, hence 1.
    EXPECT_NE(nested.error().message.find("/outer/list/1"), std::string::npos) << nested.error().message;
}

TEST(PropertyList, PlainJsonConversion) {
    // Plain JSON has no markers, so `$k` is an ordinary key here. The integer beyond the signed
    // 64-bit range becomes a real, where typed JSON refuses it.
    auto value = plist::fromJson(*platform::json::parse(R"({"i":3,"r":3.0,"big":18446744073709551615,"s":"x","b":false,"$k":[1]})"));
    ASSERT_TRUE(value) << value.error().message;
    const auto& d = *value->asDictionary();
    EXPECT_EQ(d.at("i").asInteger(), 3);
    EXPECT_TRUE(d.at("r").is(Value::Type::Real));
    EXPECT_TRUE(d.at("big").is(Value::Type::Real));
    EXPECT_TRUE(d.at("$k").is(Value::Type::Array));
    EXPECT_FALSE(plist::fromJson(*platform::json::parse(R"([null])")));

    // This direction drops types: data turns into base64 text and a date into its bare number of
    // seconds, so neither can be told from a string or a real afterwards.
    auto json = plist::toJson(Value(plist::Dictionary{{"d", Value(plist::Data{'h', 'i'})}, {"t", Value(plist::Date{2.5})}}));
    EXPECT_EQ(platform::json::compact(json), R"({"d":"aGk=","t":2.5})");
}

TEST(PropertyList, XmlRoundTrip) {
    Value original = sample();
    std::string xml = plist::toXml(original);
    auto back = plist::parseXml(xml);
    ASSERT_TRUE(back) << back.error().message << "\n" << xml;
    EXPECT_EQ(*back, original);
    // Dates count seconds from the start of 2001 in UTC. 794,000,000 seconds are 9189 days and
    // 70,400 seconds, which lands on 28 February 2026 at 19:33:20; the negative -12.25 falls just
    // before midnight of the last day of 2000 and keeps its fraction.
    EXPECT_NE(xml.find("<date>2026-02-28T19:33:20Z</date>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<date>2000-12-31T23:59:47.75Z</date>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("&lt; b &amp; c &gt;"), std::string::npos);
}

TEST(PropertyList, ReadsATypicalInfoPlist) {
    // Gathers spellings a reader must accept although a writer need not produce them: blanks
    // around an integer, hexadecimal, a real without a decimal point, base64 broken over lines,
    // and both the short and the long form of an empty element.
    const char* text = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<!-- identity -->
	<key>CFBundleIdentifier</key>
	<string>com.example.app</string>
	<key>CFBundleVersion</key>
	<string>109</string>
	<key>LSUIElement</key>
	<true/>
	<key>Empty</key>
	<string/>
	<key>Count</key>
	<integer> -42 </integer>
	<key>Hex</key>
	<integer>0x1F</integer>
	<key>Scale</key>
	<real>2</real>
	<key>Inf</key>
	<real>-infinity</real>
	<key>Blob</key>
	<data>
	AAEC
	+v8=
	</data>
	<key>Entities</key>
	<string>&#65;&#x42;&#x1F600;&apos;<![CDATA[<raw & text>]]></string>
	<key>When</key>
	<date>2001-01-01T00:00:00Z</date>
	<key>Leap</key>
	<date>2024-02-29T12:00:00Z</date>
	<key>Types</key>
	<array>
		<false></false>
		<dict/>
		<array/>
	</array>
</dict>
</plist>
)";
    auto value = plist::parseXml(text);
    ASSERT_TRUE(value) << value.error().message;
    const auto& d = *value->asDictionary();
    EXPECT_EQ(*d.at("CFBundleIdentifier").asString(), "com.example.app");
    EXPECT_EQ(*d.at("CFBundleVersion").asString(), "109");
    EXPECT_EQ(d.at("LSUIElement").asBool(), true);
    EXPECT_EQ(*d.at("Empty").asString(), "");
    EXPECT_EQ(d.at("Count").asInteger(), -42);
    EXPECT_EQ(d.at("Hex").asInteger(), 31);
    // The element name decides the type, so `<real>2</real>` stays a real even though its text
    // looks like an integer.
    EXPECT_TRUE(d.at("Scale").is(Value::Type::Real));
    EXPECT_EQ(d.at("Inf").asNumber(), -std::numeric_limits<double>::infinity());
    // `AAEC` gives 0, 1, 2 and `+v8=` gives 250, 255, with the line break and tabs between them
    // skipped.
    EXPECT_EQ(*d.at("Blob").asData(), (plist::Data{0, 1, 2, 250, 255}));
    // Decimal and hexadecimal references, a named entity and a CDATA section join into one string.
    // U+1F600 becomes four UTF-8 bytes, and the markup inside CDATA stays literal.
    EXPECT_EQ(*d.at("Entities").asString(), "AB\xF0\x9F\x98\x80'<raw & text>");
    EXPECT_EQ(d.at("When").asDate()->secondsSinceReferenceDate, 0.0);
    // 8459 days from the start of 2001 to 29 February 2024 make 730,857,600 seconds, and noon adds
    // 43,200.
    EXPECT_EQ(d.at("Leap").asDate()->secondsSinceReferenceDate, 730900800.0);
    EXPECT_EQ(d.at("Types").asArray()->size(), 3u);
}

// One row of the table below. The name becomes the suffix of the test's name, so it must be unique
// and made of letters, digits or underscores.
struct MalformedCase {
    const char* name;
    const char* text;
    const char* mentions;  // part of the error message
};

class PropertyListMalformed : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(PropertyListMalformed, RejectedWithAReason) {
    const auto& c = GetParam();
    auto value = plist::parseXml(c.text);
    ASSERT_FALSE(value) << c.text;
    EXPECT_NE(value.error().message.find(c.mentions), std::string::npos) << value.error().message;
}

// Each row has one defect, and the expected fragment ties the refusal to that defect instead of to
// some other error. Limits are probed one step outside: 9223372036854775808 is one above the
// largest signed 64-bit integer, and 29 February does not exist in 2023.
INSTANTIATE_TEST_SUITE_P(
    Table, PropertyListMalformed,
    ::testing::Values(
        MalformedCase{"Empty", "", "no property list"},
        MalformedCase{"Truncated", "<plist><dict><key>a</key><string>x", "end of input"},
        MalformedCase{"MismatchedClose", "<plist><array></dict></plist>", "expected </array>"},
        MalformedCase{"ValueWithoutKey", "<plist><dict><string>x</string></dict></plist>", "expected <key>"},
        MalformedCase{"KeyWithoutValue", "<plist><dict><key>a</key></dict></plist>", "has no value"},
        MalformedCase{"TwoKeys", "<plist><dict><key>a</key><key>b</key></dict></plist>", "has no value"},
        MalformedCase{"BadInteger", "<plist><integer>12a</integer></plist>", "invalid <integer>"},
        MalformedCase{"IntegerOverflow", "<plist><integer>9223372036854775808</integer></plist>", "invalid <integer>"},
        MalformedCase{"BadReal", "<plist><real>1.2.3</real></plist>", "invalid <real>"},
        MalformedCase{"BadBase64", "<plist><data>A*==</data></plist>", "base64"},
        MalformedCase{"BadDate", "<plist><date>2023-02-29T00:00:00Z</date></plist>", "invalid <date>"},
        MalformedCase{"DateWithoutZone", "<plist><date>2023-01-01T00:00:00</date></plist>", "invalid <date>"},
        MalformedCase{"UnknownEntity", "<plist><string>&nbsp;</string></plist>", "unknown entity"},
        MalformedCase{"NulReference", "<plist><string>&#0;</string></plist>", "invalid character reference"},
        MalformedCase{"SurrogateReference", "<plist><string>&#xD800;</string></plist>", "invalid character reference"},
        MalformedCase{"UnknownElement", "<plist><float>1</float></plist>", "unknown element <float>"},
        MalformedCase{"ElementInString", "<plist><string>a<b/></string></plist>", "unexpected element"},
        MalformedCase{"TextInDict", "<plist><dict>stray</dict></plist>", "unexpected text"},
        MalformedCase{"TwoRoots", "<plist><true/><true/></plist>", "expected </plist>"},
        MalformedCase{"TrailingContent", "<plist><true/></plist><x/>", "after the property list"},
        MalformedCase{"EmptyPlist", "<plist/>", "empty"},
        MalformedCase{"UnterminatedComment", "<plist><!-- x </plist>", "unterminated comment"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PropertyList, MalformedErrorNamesTheLine) {
    auto value = plist::parseXml("<plist>\n<dict>\n<key>a</key>\n<strin>x</strin>\n</dict>\n</plist>");
    ASSERT_FALSE(value);
    EXPECT_NE(value.error().message.find("line 4"), std::string::npos) << value.error().message;
}

TEST(PropertyList, DeepNestingIsRefusedNotACrash) {
    std::string deep;
    // These arrays are never closed, so the text is malformed as well; what counts is that the
    // parser returns an error and does not run out of stack.
    for (int i = 0; i < 100000; ++i) deep += "<array>";
    EXPECT_FALSE(plist::parseXml(deep));
    // Built directly (not through json::parse) so the conversion's own limit is exercised.
    auto j = platform::json::Json::array();
    platform::json::Json* cursor = &j;
    for (int i = 0; i < 2000; ++i) {
        cursor->push_back(platform::json::Json::array());
        // The pointer stays valid because an array gets no further element once the cursor has
        // moved into its only one.
        cursor = &(*cursor)[0];
    }
    EXPECT_FALSE(plist::fromTypedJson(j));
    EXPECT_FALSE(plist::fromJson(j));
}

struct Base64Case {
    const char* name;
    const char* text;
    // No value means that the text must be refused, while an empty string means that it decodes to
    // zero bytes.
    std::optional<std::string> bytes;
};

class Base64 : public ::testing::TestWithParam<Base64Case> {};

TEST_P(Base64, Decodes) {
    const auto& c = GetParam();
    auto data = plist::base64Decode(c.text);
    // Presence is compared first and is fatal on a mismatch, so the expected bytes are read only
    // when both sides have a value.
    ASSERT_EQ(data.has_value(), c.bytes.has_value()) << c.text;
    if (data) { EXPECT_EQ(std::string(data->begin(), data->end()), *c.bytes); }
}

// Padding may be left out altogether, but if present it must have the right length and stand at
// the end. A lone symbol carries 6 bits, too few for one byte.
INSTANTIATE_TEST_SUITE_P(Table, Base64,
                         ::testing::Values(Base64Case{"Empty", "", ""}, Base64Case{"OnePad", "aGk=", "hi"},
                                           Base64Case{"TwoPads", "aA==", "h"}, Base64Case{"NoPad", "aGk", "hi"},
                                           Base64Case{"Full", "aGV5", "hey"},
                                           Base64Case{"Whitespace", " aG\n V5\t", "hey"},
                                           Base64Case{"LoneSymbol", "a", std::nullopt},
                                           Base64Case{"PadInMiddle", "aG=k", std::nullopt},
                                           Base64Case{"ThreePads", "a===", std::nullopt},
                                           Base64Case{"WrongPadCount", "aGk==", std::nullopt},
                                           Base64Case{"UrlAlphabet", "a-_b", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PropertyList, Base64EncodesEveryLength) {
    // Lengths 0 to 9 meet each remainder modulo 3, and so zero, one and two padding characters,
    // several times. The bytes wrap past 255: index 2 gives 274, stored as 18.
    for (std::size_t n = 0; n < 10; ++n) {
        plist::Data data;
        for (std::size_t i = 0; i < n; ++i) data.push_back(static_cast<std::uint8_t>(i * 37 + 200));
        auto text = plist::base64Encode(data);
        EXPECT_EQ(text.size() % 4, 0u);
        EXPECT_EQ(plist::base64Decode(text), data);
    }
    EXPECT_EQ(plist::base64Encode({'h', 'e', 'y', '!'}), "aGV5IQ==");
}

TEST(PropertyList, NumberAccessorsKeepIntegerAndRealApart) {
    EXPECT_EQ(Value(1).asInteger(), 1);
    // There is no silent conversion to integer, even for a real with a whole value; in the other
    // direction asNumber() does accept an integer.
    EXPECT_FALSE(Value(1.0).asInteger());
    EXPECT_EQ(Value(1).asNumber(), 1.0);
    EXPECT_FALSE(Value(true).asNumber());
    EXPECT_NE(Value(1), Value(1.0));
    EXPECT_NE(Value(1), Value(true));
    // Every integer type makes an integer, never a boolean or a real.
    EXPECT_EQ(Value(std::size_t{7}), Value(7));
    EXPECT_EQ(Value(static_cast<unsigned short>(7)), Value(7));
    // The value is above the signed 32-bit range, so narrowing on the way would show up as
    // -294967296.
    EXPECT_EQ(Value(std::uint32_t{4000000000u}).asInteger(), 4000000000LL);
    EXPECT_TRUE(Value(7L).is(Value::Type::Integer));
    EXPECT_TRUE(Value(1.5f).is(Value::Type::Real));
    EXPECT_EQ(Value(std::string_view("sv")), Value("sv"));
}

}  // namespace
