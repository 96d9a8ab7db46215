/*
 * Prints JSON as compact text, parses it without throwing on bad input, and reads typed members.
 * parse() measures nesting before it builds a value. The getters share one lookup that treats a
 * null member as absent, and the integer getters go through toInt64() for range checks.
 */
#include "platform/core/Json.h"

#include <cmath>
#include <limits>

namespace platform::json {

std::string compact(const Json& value) {
    try {
        return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (...) {
        // Only allocation failure can get here; the replace handler never throws.
        return "null";
    }
}

namespace {

// Values nested deeper than this are refused: printing and walking them
// recurses, so outside input must not choose the depth.
constexpr int kMaxDepth = 512;

// Counts brackets outside strings, so 512 open levels pass and the 513th is refused. A backslash
// shields the next character, so an escaped quote does not end a string. Malformed text may push
// the depth below zero; the parser then rejects it.
bool nestsTooDeeply(std::string_view text) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

}  // namespace

std::optional<Json> parse(std::string_view text) {
    if (nestsTooDeeply(text)) return std::nullopt;
    Json value = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    // With exceptions off, a failed parse yields a discarded value. The text "null" is valid and
    // returns a null value, not nullopt.
    if (value.is_discarded()) return std::nullopt;
    return value;
}

namespace {

// The pointer refers into `object`, so it is good only while that value lives unchanged.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(std::string(key));
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// Goes through 64 bits, so T must be a narrower type. For uint32, -1 and 4294967296 are both
// refused instead of wrapping.
template <typename T>
std::optional<T> narrowed(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value) return std::nullopt;
    auto wide = toInt64(*value);
    if (!wide || *wide < std::numeric_limits<T>::min() || *wide > std::numeric_limits<T>::max())
        return std::nullopt;
    return static_cast<T>(*wide);
}

}  // namespace

std::optional<std::string> getString(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<bool> getBool(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

// Integers are accepted too; beyond 2^53 they may be rounded.
std::optional<double> getDouble(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value || !value->is_number()) return std::nullopt;
    return value->get<double>();
}

std::optional<std::int64_t> getInt64(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value) return std::nullopt;
    return toInt64(*value);
}

std::optional<std::uint32_t> getUInt32(const Json& object, std::string_view key) {
    return narrowed<std::uint32_t>(object, key);
}

std::optional<std::int32_t> getInt32(const Json& object, std::string_view key) {
    return narrowed<std::int32_t>(object, key);
}

std::optional<std::int64_t> toInt64(const Json& number) {
    // The library counts unsigned values as integers as well, so they are excluded here and
    // range-checked below.
    if (number.is_number_integer() && !number.is_number_unsigned()) return number.get<std::int64_t>();
    if (number.is_number_unsigned()) {
        auto u = number.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    // 3.0 gives 3 and 2.5 gives nothing. The range test must precede the cast, which is undefined
    // for values that do not fit.
    if (number.is_number_float()) {
        double d = number.get<double>();
        // 2^63 is exact as a double; the range is [-2^63, 2^63).
        if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

bool writeLine(const Json& value, std::FILE* out) {
    std::string text;
    try {
        // The whole text is built before any output, so invalid UTF-8 throws while `out` is still
        // untouched.
        text = value.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (...) {
        return false;
    }
    text.push_back('\n');
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    // The flush comes first in the condition so that it runs even after a short write.
    return std::fflush(out) == 0 && written;
}

}  // namespace platform::json
