#pragma once
// The JSON mapping of the protocol's records, written once: a record lists its
// members with `fields(self, visit)`, visit(key, member) for each, and these
// templates write and read every record through that list.
//
// Writing puts each member under its key (an absent optional is left out).
// Reading never throws: a missing or mistyped member keeps its default (an
// optional stays absent). Numbers read the worker's way: a boolean counts as
// 0 or 1, an unsigned member takes a finite value in range truncated (else
// 0), a flag is a boolean or a number other than 0. A length of time is
// written and read as plain seconds.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/core/Duration.h"
#include "platform/core/Json.h"

namespace brannock::protocol {

using Json = platform::json::Json;

// Each reads `value` into `out`; false (and `out` untouched) when it has the
// wrong type. The worker's member readers (WorkerJson.h) read through these.
bool readValue(const Json& value, std::uint32_t& out);
bool readValue(const Json& value, std::int64_t& out);
bool readValue(const Json& value, int& out);
bool readValue(const Json& value, double& out);
bool readValue(const Json& value, platform::Seconds& out);
bool readValue(const Json& value, bool& out);
bool readValue(const Json& value, std::string& out);
bool readValue(const Json& value, Json& out);

template <class T>
bool readValue(const Json& value, std::optional<T>& out) {
    T inner{};
    if (!readValue(value, inner)) return false;
    out = std::move(inner);
    return true;
}

// A finite value in the unsigned 32-bit range, truncated; else 0.
std::uint32_t toU32(double value);

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
Json wireValue(const T& member) {
    if constexpr (std::is_same_v<T, platform::Seconds>) return member.count();
    else return member;
}

template <class T>
void write(Json& object, std::string_view key, const T& member) {
    if constexpr (IsOptional<T>::value) {
        if (member) object[std::string(key)] = wireValue(*member);
    } else {
        object[std::string(key)] = wireValue(member);
    }
}

}  // namespace detail

// The record's members as one JSON object.
template <class R>
Json toJson(const R& record) {
    Json object = Json::object();
    R::fields(record, [&](std::string_view key, const auto& member) { detail::write(object, key, member); });
    return object;
}

// The record read from `object`; a value that is not an object reads as the default record.
template <class R>
R fromJson(const Json& object) {
    R record{};
    if (!object.is_object()) return record;
    R::fields(record, [&](std::string_view key, auto& member) {
        auto it = object.find(std::string(key));
        if (it != object.end()) (void)readValue(*it, member);
    });
    return record;
}

}  // namespace brannock::protocol
