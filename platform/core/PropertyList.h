#pragma once
// Property-list values: bool, integer, real, string, data, date, array and
// dictionary, kept apart. Used by Defaults, Info.plist and every record that
// the program stores as a property list.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/core/Json.h"
#include "platform/core/Result.h"

namespace platform::plist {

class Value;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value>;
using Data = std::vector<std::uint8_t>;

// A date as seconds since 1 January 2001 UTC.
struct Date {
    double secondsSinceReferenceDate = 0;
    bool operator==(const Date&) const = default;
};

class Value {
public:
    enum class Type { Boolean, Integer, Real, String, Data, Date, Array, Dictionary };

    Value() : v_(false) {}
    Value(bool b) : v_(b) {}
    // Every integer type is an integer; unsigned values above INT64_MAX do not fit.
    template <typename I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>, int> = 0>
    Value(I i) : v_(static_cast<std::int64_t>(i)) {}
    Value(double d) : v_(d) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(Data d) : v_(std::move(d)) {}
    Value(Date d) : v_(d) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Dictionary d) : v_(std::move(d)) {}

    Type type() const { return static_cast<Type>(v_.index()); }
    bool is(Type t) const { return type() == t; }

    // Typed reads; nullptr/nullopt when the value is of another type.
    std::optional<bool> asBool() const;
    std::optional<std::int64_t> asInteger() const;
    // Reals, and integers converted.
    std::optional<double> asNumber() const;
    const std::string* asString() const;
    const Data* asData() const;
    std::optional<Date> asDate() const;
    const Array* asArray() const;
    const Dictionary* asDictionary() const;
    Array* asArray();
    Dictionary* asDictionary();

    bool operator==(const Value& other) const { return v_ == other.v_; }

private:
    std::variant<bool, std::int64_t, double, std::string, Data, Date, Array, Dictionary> v_;
};

// The value at key in a dictionary, or nullptr when it has none.
const Value* find(const Dictionary& dictionary, const std::string& key);

// Typed JSON form that keeps every type apart across a round trip:
// bool, integer (no fraction), real (always with a fraction or exponent in
// text), string, arrays and objects as themselves; data as {"$data": base64},
// dates as {"$date": seconds}; dictionary keys beginning with '$' are stored
// with one more '$'.
json::Json toTypedJson(const Value& value);
Result<Value> fromTypedJson(const json::Json& json);

// Plain JSON conversion for records: data as base64 text, dates as seconds.
json::Json toJson(const Value& value);
// JSON to property list: integers stay integers, other numbers are reals, null is absent (error).
Result<Value> fromJson(const json::Json& json);

// XML property list (the Info.plist format).
Result<Value> parseXml(const std::string& text);
std::string toXml(const Value& value);

std::string base64Encode(const Data& data);
std::optional<Data> base64Decode(const std::string& text);

}  // namespace platform::plist
