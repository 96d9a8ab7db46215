#pragma once
// JSON helpers over nlohmann::json. Objects keep keys sorted, so compact()
// is compact output with sorted keys; doubles print as the shortest text that
// reads back exactly, and integral doubles keep ".0".
#include <nlohmann/json.hpp>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace platform::json {

using Json = nlohmann::json;

// Compact text with sorted keys. Invalid UTF-8 in strings is replaced, never thrown.
std::string compact(const Json& value);

// Writes `value` as one compact sorted-key line and flushes: the reply form
// of the companion programs. Writes nothing and returns false when a string
// is not valid UTF-8.
bool writeLine(const Json& value, std::FILE* out);

// Parses text; nullopt when it is not one complete JSON value.
std::optional<Json> parse(std::string_view text);

// Tolerant accessors: nullopt when the key is missing, null or of another type.
std::optional<std::string> getString(const Json& object, std::string_view key);
std::optional<bool> getBool(const Json& object, std::string_view key);
std::optional<double> getDouble(const Json& object, std::string_view key);
// Integral values only (a double with a fractional part is no value), range-checked.
std::optional<std::int64_t> getInt64(const Json& object, std::string_view key);
std::optional<std::uint32_t> getUInt32(const Json& object, std::string_view key);
std::optional<std::int32_t> getInt32(const Json& object, std::string_view key);

// Range-checked conversion of a JSON number to an integer type.
std::optional<std::int64_t> toInt64(const Json& number);

}  // namespace platform::json
