/*
 * Converts property-list values between the in-memory Value and three outside forms: XML, typed
 * JSON that keeps data, dates and non-finite reals apart, and plain JSON that flattens them.
 * Reading is recursive descent: XmlReader moves one cursor over the text, while fromTyped and
 * fromPlain walk a JSON tree carrying a path for error messages. All three count depth and hand
 * the first error back up as a Result, so a failed read yields no partial value. Writing switches
 * on the value's type and recurses into containers. The number, date and base64 helpers in this
 * namespace define the text used inside the elements, and the readers and writers must agree on
 * it.
 */
#include "platform/core/PropertyList.h"
#include "platform/core/CivilDate.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace platform::plist {

// ---------------------------------------------------------------------------
// Value

std::optional<bool> Value::asBool() const {
    // get_if on a pointer gives null when another type is held, so a mismatch is nullopt rather
    // than an exception. Nothing is converted: an Integer 1 is not a boolean.
    if (auto* b = std::get_if<bool>(&v_)) return *b;
    return std::nullopt;
}
std::optional<std::int64_t> Value::asInteger() const {
    // A Real is not rounded to an integer here, even when it is whole; a caller that accepts both
    // uses asNumber().
    if (auto* i = std::get_if<std::int64_t>(&v_)) return *i;
    return std::nullopt;
}
std::optional<double> Value::asNumber() const {
    if (auto* d = std::get_if<double>(&v_)) return *d;
    // Integers widen to double, which is exact up to 2^53 in magnitude; 9007199254740993 comes
    // back as 9007199254740992.
    if (auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
    return std::nullopt;
}
// The pointer accessors lend storage inside this Value. The pointer is null for another type and
// dangles once the Value is destroyed or given another type.
const std::string* Value::asString() const { return std::get_if<std::string>(&v_); }
const Data* Value::asData() const { return std::get_if<Data>(&v_); }
std::optional<Date> Value::asDate() const {
    if (auto* d = std::get_if<Date>(&v_)) return *d;
    return std::nullopt;
}
const Array* Value::asArray() const { return std::get_if<Array>(&v_); }
const Dictionary* Value::asDictionary() const { return std::get_if<Dictionary>(&v_); }
// The mutable overloads let a caller edit a container in place, without copying it out and back.
Array* Value::asArray() { return std::get_if<Array>(&v_); }
Dictionary* Value::asDictionary() { return std::get_if<Dictionary>(&v_); }

// A missing key is null, so it stays distinct from a key whose value is empty. The pointer refers
// into the dictionary and lasts no longer than that entry.
const Value* find(const Dictionary& dictionary, const std::string& key) {
    auto it = dictionary.find(key);
    return it == dictionary.end() ? nullptr : &it->second;
}

namespace {

// Deeper nesting is refused, so that recursion over outside input stays bounded.
constexpr int kMaxDepth = 512;

// ---------------------------------------------------------------------------
// Reals and dates as text

std::string realText(double d) {
    // The non-finite values are spelled out before to_chars sees them. parseReal accepts these
    // three spellings, so they survive a write and a read.
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "+infinity" : "-infinity";
    char buffer[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // whatever the locale: 0.1 becomes "0.1". That text is far shorter than 64 characters, which
    // is why the error code is ignored.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d);
    (void)ec;
    return std::string(buffer, end);
}

// Folds ASCII letters only, so the result does not depend on the process locale. Other bytes must
// match exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Expects text already trimmed by the caller; a space anywhere makes it fail.
std::optional<double> parseReal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    // The named values are matched first, in any letter case, so "+Infinity" is accepted although
    // from_chars takes no plus sign.
    for (auto [name, value] : {std::pair<const char*, double>{"nan", std::numeric_limits<double>::quiet_NaN()},
                               {"inf", HUGE_VAL}, {"+inf", HUGE_VAL}, {"-inf", -HUGE_VAL},
                               {"infinity", HUGE_VAL}, {"+infinity", HUGE_VAL}, {"-infinity", -HUGE_VAL}}) {
        if (equalsIgnoringCase(text, name)) return value;
    }
    std::string_view digits = text;
    // from_chars reads a leading minus but not a plus, so the plus is dropped here: "+1.5" is
    // parsed as "1.5".
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;  // from_chars refuses a second sign itself
    double value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The whole text must be consumed, so "1.5x" is refused. "1e999" is out of range and is
    // refused too, not turned into infinity. The finite check stops spellings from_chars knows but
    // the table above does not, such as "nan(1)".
    if (ec != std::errc() || end != digits.data() + digits.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Reads an optional sign, an optional 0x prefix and digits, in that order, so "-0x10" is -16. The
// magnitude is parsed unsigned and the sign applied last, which lets the most negative value
// through.
std::optional<std::int64_t> parseInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    // Needs at least one character after the prefix. A bare "0x" stays decimal and then fails at
    // the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    // For an unsigned target from_chars accepts no sign, so a second one, as in "--5", is refused
    // here.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr std::uint64_t maxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        // The negative side reaches one further than the positive. A magnitude of
        // 9223372036854775808 does not fit in int64 before negation, so it maps straight to the
        // minimum; anything larger is refused.
        if (magnitude > maxPositive + 1) return std::nullopt;
        return magnitude == maxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > maxPositive) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

constexpr double kReferenceOffset = 978307200.0;  // 1970-01-01 to 2001-01-01, seconds
// The range a four-digit year can show: 0001-01-01 to 9999-12-31T23:59:59.
constexpr double kMinUnix = -62135596800.0;
constexpr double kMaxUnix = 253402300799.0;

// Writes UTC text to microsecond precision. Dates outside years 1 to 9999 are pulled to the
// nearest end, since the year field has four digits.
std::string dateText(Date date) {
    double unix = date.secondsSinceReferenceDate + kReferenceOffset;
    // NaN would pass through clamp and make the integer conversions below meaningless, so it is
    // written as the reference date, 2001-01-01T00:00:00Z. Infinities need no such case; clamp
    // handles them.
    if (std::isnan(unix)) unix = kReferenceOffset;
    unix = std::clamp(unix, kMinUnix, kMaxUnix);
    // floor, not truncation, keeps the fraction non-negative before 1970: -0.25 splits into second
    // -1 and 750000 microseconds.
    double whole = std::floor(unix);
    auto micros = static_cast<std::int64_t>(std::llround((unix - whole) * 1e6));
    auto seconds = static_cast<std::int64_t>(whole);
    // Rounding can reach a full second: a fraction of 0.9999997 gives 1000000, which would not fit
    // the six-digit field, so it carries into the seconds.
    if (micros >= 1000000) {
        micros -= 1000000;
        seconds += 1;
    }
    // Division that rounds down for negative seconds too. For -1 it gives day -1 and leaves 86399
    // seconds, hence 1969-12-31T23:59:59; plain division would give day 0 and a negative time of
    // day.
    std::int64_t days = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    std::int64_t rest = seconds - days * 86400;
    const auto [year, month, day] = platform::civilFromDays(days);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(year), month, day,
                  static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest / 60 % 60),
                  static_cast<unsigned>(rest % 60));
    std::string text = buffer;
    // Trailing zeros are trimmed, so 500000 is written as ".5". As micros is not zero here, some
    // digit is non-zero and the trimming stops before the dot. Whole seconds get no fraction at
    // all.
    if (micros > 0) {
        std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(micros));
        std::string fraction = buffer;
        while (fraction.back() == '0') fraction.pop_back();
        text += fraction;
    }
    return text + "Z";
}

// Accepts one fixed layout in UTC and checks that the day exists in its month. No other zone,
// missing field or surrounding space is allowed.
std::optional<Date> parseDate(std::string_view t) {
    // YYYY-MM-DDTHH:MM:SS[.fraction]Z
    auto number = [&](std::size_t at, std::size_t length, int& out) {
        // Fails on a short text or a non-digit. Testing digits by hand also keeps out signs and
        // spaces that a general number parser might take.
        if (at + length > t.size()) return false;
        out = 0;
        for (std::size_t i = at; i < at + length; ++i) {
            if (t[i] < '0' || t[i] > '9') return false;
            out = out * 10 + (t[i] - '0');
        }
        return true;
    };
    int year, month, day, hour, minute, second;
    // Twenty characters is the shortest valid text, "2001-01-01T00:00:00Z". Testing the length
    // first makes the fixed indexes below valid, and each number is filled in before it is used.
    if (t.size() < 20 || !number(0, 4, year) || t[4] != '-' || !number(5, 2, month) || t[7] != '-' ||
        !number(8, 2, day) || t[10] != 'T' || !number(11, 2, hour) || t[13] != ':' || !number(14, 2, minute) ||
        t[16] != ':' || !number(17, 2, second))
        return std::nullopt;
    double fraction = 0;
    std::size_t at = 19;
    if (t[at] == '.') {
        std::size_t start = at;
        ++at;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
        // A dot must be followed by at least one digit, so "00:00:00.Z" is refused.
        if (at == start + 1) return std::nullopt;
        // ".fff" read as one decimal number, so the fraction is the nearest double.
        std::string digits = "0" + std::string(t.substr(start, at - start));
        std::from_chars(digits.data(), digits.data() + digits.size(), fraction);
    }
    // The Z must be the last character. The length is compared first, so t[at] is not read when
    // the fraction ran to the end of the text.
    if (at + 1 != t.size() || t[at] != 'Z') return std::nullopt;
    static const unsigned monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // The month is checked before it indexes monthDays below.
    if (month < 1 || month > 12 || day < 1) return std::nullopt;
    unsigned limit = monthDays[month - 1] + (month == 2 && leap ? 1 : 0);
    // February 29 passes in a leap year only: 2000-02-29 is accepted, 1900-02-29 is not. A leap
    // second written as :60 is refused.
    if (static_cast<unsigned>(day) > limit || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    std::int64_t days = platform::daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    // Whole seconds are summed as integers and the fraction added last, then the epoch moves from
    // 1970 to 2001. 2001-01-01T00:00:00Z thus becomes 0.
    double unix = static_cast<double>(days * 86400 + hour * 3600 + minute * 60 + second) + fraction;
    return Date{unix - kReferenceOffset};
}

// ---------------------------------------------------------------------------
// Typed and plain JSON

json::Json encodeReal(double d) {
    // JSON has no number for NaN or infinity, so these are wrapped as {"$real": "nan"}, "inf" or
    // "-inf". These names are shorter than the ones realText writes for XML.
    if (std::isfinite(d)) return json::Json(d);
    return json::Json{{"$real", std::isnan(d) ? "nan" : d > 0 ? "inf" : "-inf"}};
}

std::optional<double> decodeReal(const json::Json& j) {
    // Integers count as reals here, so a $date may be written as 0 as well as 0.0.
    if (j.is_number()) return j.get<double>();
    if (j.is_object() && j.size() == 1 && j.contains("$real") && j["$real"].is_string()) {
        // The names must match exactly. Other spellings, and a $real holding a number, fall
        // through to nullopt.
        const auto& name = j["$real"].get_ref<const std::string&>();
        if (name == "nan") return std::numeric_limits<double>::quiet_NaN();
        if (name == "inf") return HUGE_VAL;
        if (name == "-inf") return -HUGE_VAL;
    }
    return std::nullopt;
}

// Builds a slash-separated place such as "/items/2" for error messages. A slash inside a key is
// not escaped, so the path is for reading, not for looking a value up.
std::string childPath(const std::string& path, const std::string& component) { return path + "/" + component; }

Error typedError(const std::string& path, const std::string& what) {
    // The root has an empty path, shown as "/".
    return Error("Invalid property-list JSON at " + (path.empty() ? std::string("/") : path) + ": " + what);
}

Result<Value> fromTyped(const json::Json& j, const std::string& path, int depth) {
    // Checked before the children are visited, so input cannot drive the recursion arbitrarily
    // deep. The root starts at 0, which allows 513 levels here.
    if (depth > kMaxDepth) return typedError(path, "nested too deeply");
    switch (j.type()) {
        case json::Json::value_t::boolean: return Value(j.get<bool>());
        case json::Json::value_t::number_integer: return Value(j.get<std::int64_t>());
        case json::Json::value_t::number_unsigned: {
            // An unsigned number can exceed the signed range. The typed form refuses it rather
            // than change its type to Real, as fromPlain does.
            auto i = json::toInt64(j);
            if (!i) return typedError(path, "integer out of range");
            return Value(*i);
        }
        case json::Json::value_t::number_float: return Value(j.get<double>());
        case json::Json::value_t::string: return Value(j.get<std::string>());
        case json::Json::value_t::array: {
            Array array;
            array.reserve(j.size());
            for (std::size_t i = 0; i < j.size(); ++i) {
                auto element = fromTyped(j[i], childPath(path, std::to_string(i)), depth + 1);
                // The first bad child ends the whole read, and its error already holds the full
                // path to it.
                if (!element) return element.error();
                array.push_back(std::move(element).value());
            }
            return Value(std::move(array));
        }
        case json::Json::value_t::object: {
            // A tag counts only as the sole key of its object. {"$data": "AA==", "x": 1} skips
            // this block and is refused below, where a single leading '$' is an error.
            if (j.size() == 1) {
                const std::string& key = j.begin().key();
                const json::Json& inner = j.begin().value();
                if (key == "$data") {
                    if (!inner.is_string()) return typedError(path, "$data is not a base64 string");
                    auto bytes = base64Decode(inner.get<std::string>());
                    if (!bytes) return typedError(path, "$data is not valid base64");
                    return Value(std::move(*bytes));
                }
                if (key == "$date") {
                    // decodeReal also takes the wrapped form, so {"$date": {"$real": "inf"}} is a
                    // valid date value.
                    auto seconds = decodeReal(inner);
                    if (!seconds) return typedError(path, "$date is not a number of seconds");
                    return Value(Date{*seconds});
                }
                if (key == "$real") {
                    // Passes the whole object, not inner, because decodeReal looks for the $real
                    // wrapper itself.
                    auto d = decodeReal(j);
                    if (!d) return typedError(path, "$real is not nan, inf or -inf");
                    return Value(*d);
                }
            }
            Dictionary dictionary;
            for (auto it = j.begin(); it != j.end(); ++it) {
                std::string key = it.key();
                // Undoes the escaping of toTypedJson: "$$data" becomes the ordinary key "$data". A
                // lone "$" or a single-'$' key such as "$foo" is refused, so an unknown tag does
                // not slip in as a plain dictionary.
                if (!key.empty() && key[0] == '$') {
                    if (key.size() < 2 || key[1] != '$') return typedError(path, "unexpected key \"" + key + "\"");
                    key.erase(0, 1);
                }
                // The path uses the key as spelled in the input, with both dollar signs, so the
                // message matches the text.
                auto element = fromTyped(it.value(), childPath(path, it.key()), depth + 1);
                if (!element) return element.error();
                // Removing one '$' cannot make two keys equal, since the unescaped spelling was
                // refused above; emplace therefore drops nothing.
                dictionary.emplace(std::move(key), std::move(element).value());
            }
            return Value(std::move(dictionary));
        }
        case json::Json::value_t::null: return typedError(path, "null is not a property-list value");
        default: return typedError(path, "unsupported JSON value");
    }
}

// Reads JSON without tags: "$data" is an ordinary key here and a base64 string stays a String.
// Data and dates written by toJson therefore do not return as their own types.
Result<Value> fromPlain(const json::Json& j, const std::string& path, int depth) {
    if (depth > kMaxDepth) return typedError(path, "nested too deeply");
    switch (j.type()) {
        case json::Json::value_t::boolean: return Value(j.get<bool>());
        case json::Json::value_t::number_integer: return Value(j.get<std::int64_t>());
        case json::Json::value_t::number_unsigned: {
            // A number above the signed range becomes a Real, perhaps rounded:
            // 18446744073709551615 turns into about 1.8446744073709552e19.
            if (auto i = json::toInt64(j)) return Value(*i);
            return Value(j.get<double>());
        }
        case json::Json::value_t::number_float: return Value(j.get<double>());
        case json::Json::value_t::string: return Value(j.get<std::string>());
        case json::Json::value_t::array: {
            Array array;
            array.reserve(j.size());
            for (std::size_t i = 0; i < j.size(); ++i) {
                auto element = fromPlain(j[i], childPath(path, std::to_string(i)), depth + 1);
                if (!element) return element.error();
                array.push_back(std::move(element).value());
            }
            return Value(std::move(array));
        }
        case json::Json::value_t::object: {
            Dictionary dictionary;
            for (auto it = j.begin(); it != j.end(); ++it) {
                auto element = fromPlain(it.value(), childPath(path, it.key()), depth + 1);
                if (!element) return element.error();
                dictionary.emplace(it.key(), std::move(element).value());
            }
            return Value(std::move(dictionary));
        }
        case json::Json::value_t::null: return typedError(path, "null is not a property-list value");
        default: return typedError(path, "unsupported JSON value");
    }
}

// ---------------------------------------------------------------------------
// XML reading

class XmlReader {
public:
    // Keeps a reference, not a copy, so the text must outlive the reader. A reader is good for one
    // document() call, because the cursor is not reset.
    explicit XmlReader(const std::string& text) : s_(text) {}

    // Accepts a value inside <plist> or the value element by itself. Exactly one value is read: a
    // second one inside <plist> fails when closeTag finds no closing tag there.
    Result<Value> document() {
        if (s_.size() >= 3 && static_cast<unsigned char>(s_[0]) == 0xEF && static_cast<unsigned char>(s_[1]) == 0xBB &&
            static_cast<unsigned char>(s_[2]) == 0xBF)
            pos_ = 3;  // UTF-8 byte order mark
        if (auto s = skipProlog(); !s) return s.error();
        if (atEnd()) return fail("no property list found");
        auto tag = openTag();
        if (!tag) return tag.error();
        Result<Value> value = Value();
        if (tag->name == "plist") {
            if (tag->selfClosing) return fail("the <plist> element is empty");
            if (auto s = skipSpaceAndComments("plist"); !s) return s.error();
            auto inner = openTag();
            if (!inner) return inner.error();
            // The root value starts at depth 1, so XML may nest 512 levels.
            value = element(*inner, 1);
            if (!value) return value;
            if (auto s = skipSpaceAndComments("plist"); !s) return s.error();
            if (auto s = closeTag("plist"); !s) return s.error();
        } else {
            value = element(*tag, 1);
            if (!value) return value;
        }
        // Comments and processing instructions may follow the value; other content may not.
        if (auto s = skipProlog(); !s) return s.error();
        if (!atEnd()) return fail("unexpected content after the property list");
        return value;
    }

private:
    struct Tag {
        std::string name;
        bool selfClosing = false;
    };

    bool atEnd() const { return pos_ >= s_.size(); }
    // compare clips at the end of the text, so a short tail is simply unequal. It throws if pos_
    // is beyond the size, so the cursor may reach the end but must not pass it.
    bool startsWith(const char* literal) const { return s_.compare(pos_, std::strlen(literal), literal) == 0; }
    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
    // Bytes outside ASCII end a name; the elements known here need none of them.
    static bool isNameChar(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.' || c == ':';
    }

    // The line is counted from the start at the moment of failure, so normal reading does not pay
    // for it. It names where the cursor stands, so a method that fails before moving reports the
    // start of the bad construct.
    Error fail(const std::string& what) const {
        std::size_t line = 1;
        for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i)
            if (s_[i] == '\n') ++line;
        return Error("Malformed property list (line " + std::to_string(line) + "): " + what);
    }

    Status skipComment() {
        // Called at "<!--". The search begins after those four characters, so the dashes of
        // "<!-->" do not close the comment they open.
        auto end = s_.find("-->", pos_ + 4);
        if (end == std::string::npos) return fail("unterminated comment");
        pos_ = end + 3;
        return {};
    }

    // Whitespace, comments, the XML declaration, processing instructions and the DOCTYPE.
    Status skipProlog() {
        // Repeats until something else is met, as these items may come in any order. Reaching the
        // end of the text counts as success; the caller tests atEnd() itself.
        for (;;) {
            while (!atEnd() && isSpace(s_[pos_])) ++pos_;
            if (startsWith("<!--")) {
                if (auto s = skipComment(); !s) return s;
            } else if (startsWith("<?")) {
                auto end = s_.find("?>", pos_ + 2);
                if (end == std::string::npos) return fail("unterminated processing instruction");
                pos_ = end + 2;
            } else if (startsWith("<!DOCTYPE")) {
                // A '>' ends the DOCTYPE only outside quotes and brackets, because an internal
                // subset such as [<!ENTITY x "a>b">] holds others. The subset is skipped, not
                // read: entities declared there stay unknown to entity().
                int brackets = 0;
                std::size_t i = pos_ + 9;
                char quote = 0;
                for (; i < s_.size(); ++i) {
                    char c = s_[i];
                    if (quote) {
                        if (c == quote) quote = 0;
                    } else if (c == '"' || c == '\'') {
                        quote = c;
                    } else if (c == '[') {
                        ++brackets;
                    } else if (c == ']') {
                        --brackets;
                    } else if (c == '>' && brackets <= 0) {
                        break;
                    }
                }
                if (i >= s_.size()) return fail("unterminated DOCTYPE");
                pos_ = i + 1;
            } else {
                return {};
            }
        }
    }

    // On success the cursor stands at '<', so callers can go straight to openTag() or test for
    // "</". Stray text between elements is an error, and the name passed in serves the messages
    // only.
    Status skipSpaceAndComments(const std::string& inside) {
        for (;;) {
            while (!atEnd() && isSpace(s_[pos_])) ++pos_;
            if (startsWith("<!--")) {
                if (auto s = skipComment(); !s) return s;
                continue;
            }
            if (atEnd()) return fail("unexpected end of input inside <" + inside + ">");
            if (s_[pos_] != '<') return fail("unexpected text inside <" + inside + ">");
            return {};
        }
    }

    // May return an empty string without moving; callers decide whether that is an error.
    std::string readName() {
        std::size_t start = pos_;
        while (!atEnd() && isNameChar(s_[pos_])) ++pos_;
        return s_.substr(start, pos_ - start);
    }

    // At '<' of an opening tag: reads the name, skips attributes, notes "/>".
    Result<Tag> openTag() {
        if (atEnd() || s_[pos_] != '<') return fail("expected an element");
        // Steps over "</" so that the message can name the tag. It is reached, for example, when
        // <plist> closes without holding a value.
        if (startsWith("</")) {
            ++pos_;
            ++pos_;
            return fail("unexpected closing tag </" + readName() + ">");
        }
        ++pos_;
        Tag tag;
        tag.name = readName();
        if (tag.name.empty()) return fail("expected an element name after '<'");
        // Attributes are skipped unread, but quotes must be followed, or the '>' in a="x>y" would
        // end the tag early.
        char quote = 0;
        for (; !atEnd(); ++pos_) {
            char c = s_[pos_];
            if (quote) {
                if (c == quote) quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '<') {
                // A '<' outside quotes means the '>' was forgotten, so the tag is reported here
                // instead of swallowing the next one.
                break;
            } else if (c == '>') {
                // The slash must stand directly before '>'. The cursor is then left after the tag,
                // where content() or element() carries on.
                tag.selfClosing = pos_ > 0 && s_[pos_ - 1] == '/';
                ++pos_;
                return tag;
            }
        }
        return fail("unterminated tag <" + tag.name + ">");
    }

    // Allows space before the '>', as in "</dict >", but none between "</" and the name.
    Status closeTag(const std::string& name) {
        if (!startsWith("</")) return fail("expected </" + name + ">");
        pos_ += 2;
        std::string found = readName();
        while (!atEnd() && isSpace(s_[pos_])) ++pos_;
        if (atEnd() || s_[pos_] != '>') return fail("malformed closing tag </" + found);
        ++pos_;
        if (found != name) return fail("expected </" + name + ">, found </" + found + ">");
        return {};
    }

    // Expects a code point already checked by entity(): at most 0x10FFFF and no surrogate. Each
    // following byte carries six bits, so 0x20AC becomes E2 82 AC.
    static void appendUtf8(std::string& out, std::uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    Status entity(std::string& out) {
        auto end = s_.find(';', pos_);
        // The distance limit keeps a stray '&' from pairing with a semicolon far away in the text.
        // The longest plain reference, "&#x10FFFF;", has its semicolon 9 characters on, well
        // within it.
        if (end == std::string::npos || end - pos_ > 12) return fail("unterminated entity reference");
        std::string name = s_.substr(pos_ + 1, end - pos_ - 1);
        if (name == "lt") out += '<';
        else if (name == "gt") out += '>';
        else if (name == "amp") out += '&';
        else if (name == "quot") out += '"';
        else if (name == "apos") out += '\'';
        else if (name.size() > 1 && name[0] == '#') {
            // "#x41" is read as hex 41 and "#65" as decimal; both give 'A'.
            bool hex = name[1] == 'x' || name[1] == 'X';
            std::string_view digits(name.data() + (hex ? 2 : 1), name.size() - (hex ? 2 : 1));
            std::uint32_t cp = 0;
            auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
            // Refuses an empty number, trailing characters, zero, surrogates and anything above
            // the Unicode range, so appendUtf8 gets only code points it can encode.
            if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size() || cp == 0 ||
                cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                return fail("invalid character reference &" + name + ";");
            appendUtf8(out, cp);
        } else {
            return fail("unknown entity &" + name + ";");
        }
        // Moved only on success, so an error reports the line of the '&'.
        pos_ = end + 1;
        return {};
    }

    // Character content up to and including </name>.
    Result<std::string> text(const std::string& name) {
        // Gathers one string from plain characters, entities and CDATA sections, and stops after
        // the matching closing tag. Whitespace is kept; callers that do not want it trim it.
        std::string out;
        for (;;) {
            if (atEnd()) return fail("unexpected end of input inside <" + name + ">");
            char c = s_[pos_];
            if (c == '&') {
                if (auto s = entity(out); !s) return s.error();
            } else if (c == '<') {
                if (startsWith("<![CDATA[")) {
                    // CDATA is copied without decoding entities, and the text around it joins on:
                    // a<![CDATA[<b>]]>c gives "a<b>c".
                    auto end = s_.find("]]>", pos_ + 9);
                    if (end == std::string::npos) return fail("unterminated CDATA section");
                    out.append(s_, pos_ + 9, end - pos_ - 9);
                    pos_ = end + 3;
                } else if (startsWith("<!--")) {
                    // A comment is dropped and does not split the string.
                    if (auto s = skipComment(); !s) return s.error();
                } else if (startsWith("</")) {
                    if (auto s = closeTag(name); !s) return s.error();
                    return out;
                } else {
                    ++pos_;
                    return fail("unexpected element <" + readName() + "> inside <" + name + ">");
                }
            } else {
                out.push_back(c);
                ++pos_;
            }
        }
    }

    Result<std::string> content(const Tag& tag) {
        // <string/> equals <string></string>. Whether empty content is allowed is left to the
        // caller: <data/> is empty data, while <integer/> fails to parse.
        if (tag.selfClosing) return std::string();
        return text(tag.name);
    }

    // Returns a view into the argument, so that string must stay alive while the result is used.
    static std::string_view trimmed(const std::string& t) {
        std::size_t a = 0, b = t.size();
        while (a < b && isSpace(t[a])) ++a;
        while (b > a && isSpace(t[b - 1])) --b;
        return std::string_view(t).substr(a, b - a);
    }

    Result<Value> element(const Tag& tag, int depth) {
        // Called with the opening tag already read and the cursor just after it; returns with the
        // cursor after the matching closing tag. The depth is tested first, before anything below
        // can recurse.
        if (depth > kMaxDepth) return fail("nested too deeply");
        const std::string& n = tag.name;
        // Both <true/> and <true></true> are accepted, but nothing may stand between the tags, not
        // even a space.
        if (n == "true" || n == "false") {
            if (!tag.selfClosing) {
                if (auto s = closeTag(n); !s) return s.error();
            }
            return Value(n == "true");
        }
        if (n == "integer") {
            auto t = content(tag);
            if (!t) return t.error();
            // Numbers and dates are trimmed because documents may put them on their own line;
            // <string> content below is not, since its spaces belong to the value.
            auto i = parseInteger(trimmed(*t));
            if (!i) return fail("invalid <integer> \"" + std::string(trimmed(*t)) + "\"");
            return Value(*i);
        }
        if (n == "real") {
            auto t = content(tag);
            if (!t) return t.error();
            auto d = parseReal(trimmed(*t));
            if (!d) return fail("invalid <real> \"" + std::string(trimmed(*t)) + "\"");
            return Value(*d);
        }
        if (n == "string") {
            auto t = content(tag);
            if (!t) return t.error();
            return Value(std::move(*t));
        }
        if (n == "data") {
            auto t = content(tag);
            if (!t) return t.error();
            // Not trimmed first, as base64Decode skips whitespace anywhere, including wrapped
            // lines.
            auto bytes = base64Decode(*t);
            if (!bytes) return fail("invalid base64 in <data>");
            return Value(std::move(*bytes));
        }
        if (n == "date") {
            auto t = content(tag);
            if (!t) return t.error();
            auto d = parseDate(trimmed(*t));
            if (!d) return fail("invalid <date> \"" + std::string(trimmed(*t)) + "\"");
            return Value(*d);
        }
        if (n == "array") {
            Array array;
            if (tag.selfClosing) return Value(std::move(array));
            for (;;) {
                if (auto s = skipSpaceAndComments("array"); !s) return s.error();
                if (startsWith("</")) {
                    if (auto s = closeTag("array"); !s) return s.error();
                    return Value(std::move(array));
                }
                auto child = openTag();
                if (!child) return child.error();
                // The child consumes its own closing tag, so the loop resumes at the next sibling
                // or at </array>.
                auto value = element(*child, depth + 1);
                if (!value) return value;
                array.push_back(std::move(value).value());
            }
        }
        if (n == "dict") {
            Dictionary dictionary;
            if (tag.selfClosing) return Value(std::move(dictionary));
            for (;;) {
                if (auto s = skipSpaceAndComments("dict"); !s) return s.error();
                if (startsWith("</")) {
                    if (auto s = closeTag("dict"); !s) return s.error();
                    return Value(std::move(dictionary));
                }
                auto keyTag = openTag();
                if (!keyTag) return keyTag.error();
                // Keys and values alternate; the loop reads one pair per turn, with space and
                // comments allowed between the two.
                if (keyTag->name != "key") return fail("expected <key> in <dict>, found <" + keyTag->name + ">");
                auto key = content(*keyTag);
                if (!key) return key.error();
                if (auto s = skipSpaceAndComments("dict"); !s) return s.error();
                // Tested before openTag(), which would also fail here but could not say which key
                // lacks its value.
                if (startsWith("</")) return fail("key \"" + *key + "\" has no value");
                auto valueTag = openTag();
                if (!valueTag) return valueTag.error();
                // Two keys in a row, as in <key>a</key><key>b</key>, would otherwise be reported
                // as an unknown element named key.
                if (valueTag->name == "key") return fail("key \"" + *key + "\" has no value");
                auto value = element(*valueTag, depth + 1);
                if (!value) return value;
                // A repeated key replaces the earlier value, so the last one in the document wins.
                dictionary.insert_or_assign(std::move(*key), std::move(value).value());
            }
        }
        return fail("unknown element <" + n + ">");
    }

    // The text is not owned; see the constructor.
    const std::string& s_;
    // Index of the next unread byte. All the parsing methods share and advance it, so their order
    // of calls is the order of the document.
    std::size_t pos_ = 0;
};

// ---------------------------------------------------------------------------
// XML writing

void escapeInto(std::string& out, const std::string& text) {
    // Serves strings and keys alike. Quotes stay as they are, since the result is placed in
    // element content and not in attributes.
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\t':
            case '\n': out.push_back(c); break;
            default:
                // The cast matters where char is signed: UTF-8 bytes from 0x80 up would compare as
                // negative and be taken for control characters. A CR is written as &#13;.
                if (static_cast<unsigned char>(c) < 0x20) {
                    // A raw CR would be read back as LF by XML readers, other controls are not XML text.
                    out += "&#" + std::to_string(static_cast<int>(c)) + ";";
                } else {
                    out.push_back(c);
                }
        }
    }
}

// Appends one value with its indentation and a closing newline, so containers just call it for
// each element. The accessors are dereferenced unchecked because the switch on type() has already
// settled which one holds a value.
void writeXml(std::string& out, const Value& value, int level) {
    out.append(static_cast<std::size_t>(level), '\t');
    switch (value.type()) {
        case Value::Type::Boolean: out += *value.asBool() ? "<true/>" : "<false/>"; break;
        case Value::Type::Integer: out += "<integer>" + std::to_string(*value.asInteger()) + "</integer>"; break;
        case Value::Type::Real: out += "<real>" + realText(*value.asNumber()) + "</real>"; break;
        case Value::Type::String:
            out += "<string>";
            escapeInto(out, *value.asString());
            out += "</string>";
            break;
        case Value::Type::Data: out += "<data>" + base64Encode(*value.asData()) + "</data>"; break;
        case Value::Type::Date: out += "<date>" + dateText(*value.asDate()) + "</date>"; break;
        case Value::Type::Array: {
            const Array& array = *value.asArray();
            // Empty containers use the short form, which element() reads back as an empty array or
            // dict.
            if (array.empty()) {
                out += "<array/>";
                break;
            }
            out += "<array>\n";
            for (const Value& element : array) writeXml(out, element, level + 1);
            out.append(static_cast<std::size_t>(level), '\t');
            out += "</array>";
            break;
        }
        case Value::Type::Dictionary: {
            const Dictionary& dictionary = *value.asDictionary();
            if (dictionary.empty()) {
                out += "<dict/>";
                break;
            }
            out += "<dict>\n";
            for (const auto& [key, element] : dictionary) {
                // The key and its value share one level but stand on separate lines; writeXml
                // indents the value itself.
                out.append(static_cast<std::size_t>(level + 1), '\t');
                out += "<key>";
                escapeInto(out, key);
                out += "</key>\n";
                writeXml(out, element, level + 1);
            }
            out.append(static_cast<std::size_t>(level), '\t');
            out += "</dict>";
            break;
        }
    }
    out += '\n';
}

}  // namespace

// The counterpart of fromTypedJson: whatever JSON cannot express directly goes into an object with
// a single '$' key.
json::Json toTypedJson(const Value& value) {
    switch (value.type()) {
        case Value::Type::Boolean: return json::Json(*value.asBool());
        case Value::Type::Integer: return json::Json(*value.asInteger());
        case Value::Type::Real: return encodeReal(*value.asNumber());
        case Value::Type::String: return json::Json(*value.asString());
        case Value::Type::Data: return json::Json{{"$data", base64Encode(*value.asData())}};
        // Stored as seconds since 2001, not 1970. encodeReal covers non-finite dates, which then
        // nest one tag inside another.
        case Value::Type::Date: return json::Json{{"$date", encodeReal(value.asDate()->secondsSinceReferenceDate)}};
        case Value::Type::Array: {
            json::Json array = json::Json::array();
            for (const Value& element : *value.asArray()) array.push_back(toTypedJson(element));
            return array;
        }
        case Value::Type::Dictionary: {
            // A key that starts with '$' gets a second one, so a dictionary with the sole key
            // "$data" is written with "$$data" and is not mistaken for a tag.
            json::Json object = json::Json::object();
            for (const auto& [key, element] : *value.asDictionary())
                object[!key.empty() && key[0] == '$' ? "$" + key : key] = toTypedJson(element);
            return object;
        }
    }
    // Not reached for the types listed above; it gives the function a return on every path.
    return json::Json();
}

// Starts with an empty path and depth 0, from which the error places and the nesting limit are
// counted.
Result<Value> fromTypedJson(const json::Json& json) { return fromTyped(json, "", 0); }

// One-way for some types: Data becomes a base64 string and a Date a bare number of seconds since
// 2001, which fromJson reads back as a String and a number. Use toTypedJson where the types must
// survive.
json::Json toJson(const Value& value) {
    switch (value.type()) {
        case Value::Type::Boolean: return json::Json(*value.asBool());
        case Value::Type::Integer: return json::Json(*value.asInteger());
        case Value::Type::Real: return json::Json(*value.asNumber());
        case Value::Type::String: return json::Json(*value.asString());
        case Value::Type::Data: return json::Json(base64Encode(*value.asData()));
        case Value::Type::Date: return json::Json(value.asDate()->secondsSinceReferenceDate);
        case Value::Type::Array: {
            json::Json array = json::Json::array();
            for (const Value& element : *value.asArray()) array.push_back(toJson(element));
            return array;
        }
        case Value::Type::Dictionary: {
            json::Json object = json::Json::object();
            // Keys are copied unchanged, with no doubling of '$', since this form has no tags to
            // clash with.
            for (const auto& [key, element] : *value.asDictionary()) object[key] = toJson(element);
            return object;
        }
    }
    return json::Json();
}

Result<Value> fromJson(const json::Json& json) { return fromPlain(json, "", 0); }

// The temporary reader refers to text only during this call; the returned value owns its strings
// and data.
Result<Value> parseXml(const std::string& text) { return XmlReader(text).document(); }

std::string toXml(const Value& value) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    // Level 0 leaves the root value unindented inside <plist>.
    writeXml(out, value, 0);
    out += "</plist>\n";
    return out;
}

// Emits four symbols for each three bytes, padded with '=' and without line breaks. Empty data
// gives an empty string.
std::string base64Encode(const Data& data) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Rounds the byte count up to whole groups of three: 4 bytes need 2 groups, so 8 characters.
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for fewer than two bytes.
    for (; i + 2 < data.size(); i += 3) {
        // Packs three bytes into 24 bits and cuts them into four sixes: 4D 61 6E gives 19, 22, 5,
        // 46, so "TWFu". The top six need no mask, as nothing lies above bit 23.
        std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // One byte left fills two symbols, the second padded with zero bits: 4D gives "TQ==".
    if (i + 1 == data.size()) {
        std::uint32_t n = data[i] << 16;
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == data.size()) {
        // Two bytes left fill three symbols: 4D 61 gives "TWE=".
        std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8);
        out += alphabet[n >> 18];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

std::optional<Data> base64Decode(const std::string& text) {
    // Whitespace (line breaks in <data>) is ignored; padding is optional but
    // must come last.
    Data out;
    // Only a hint for the allocation; text without padding may need a byte or two more, and the
    // vector then grows.
    out.reserve(text.size() / 4 * 3);
    // Bits enter on the right and bytes leave from the top. Old bits are not cleared: they shift
    // out of the 32-bit value harmlessly, and the 0xFF mask below hides the rest.
    std::uint32_t accumulator = 0;
    int bits = 0;
    int symbols = 0;
    int padding = 0;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else if (c == '=') {
            // Padding is only counted here and judged after the loop, when the number of symbols
            // is known.
            ++padding;
            continue;
        } else
            return std::nullopt;
        if (padding) return std::nullopt;
        ++symbols;
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        // A byte is ready once eight bits have gathered. In "TQ==", T (19) and Q (16) give 1232 in
        // 12 bits; shifting off the lower 4 leaves 77, which is 4D.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xFF));
        }
    }
    int remainder = symbols % 4;
    // A single symbol over holds six bits, too few for a byte, so the text must have been cut
    // short. Two or three over are fine and yield one or two bytes; their spare low bits are
    // dropped without a check.
    if (remainder == 1) return std::nullopt;
    // Padding may be left out, but if present it must complete the group of four: "TQ" and "TQ=="
    // pass, "TQ=" does not. The limit of two also refuses a whole group of '=' after complete
    // data.
    if (padding && (padding > 2 || (symbols + padding) % 4 != 0)) return std::nullopt;
    return out;
}

}  // namespace platform::plist
