#include "resolution-worker/WorkerJson.h"

#include <cerrno>
#include <cmath>
#include <unistd.h>
#include <utility>

#include "platform/core/Posix.h"

namespace brannock {

namespace {

const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(std::string(key));
    if (it == object.end()) return nullptr;
    return &*it;
}

LineSink& outputSink() {
    static LineSink sink;
    return sink;
}

LineSink& errorSink() {
    static LineSink sink;
    return sink;
}

}  // namespace

double number(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value) return 0;
    if (value->is_number()) return value->get<double>();
    if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
    return 0;
}

bool hasNumber(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value && (value->is_number() || value->is_boolean());
}

std::uint32_t toU32(double value) {
    if (!std::isfinite(value) || value < 0 || value >= 4294967296.0) return 0;
    return static_cast<std::uint32_t>(value);
}

std::uint32_t u32(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value) return 0;
    if (value->is_number_unsigned()) {
        auto u = value->get<std::uint64_t>();
        return u > 0xFFFFFFFFull ? 0 : static_cast<std::uint32_t>(u);
    }
    if (value->is_number_integer()) {
        auto i = value->get<std::int64_t>();
        return (i < 0 || i > 0xFFFFFFFFll) ? 0 : static_cast<std::uint32_t>(i);
    }
    return toU32(number(object, key));
}

std::int64_t integer(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value) return 0;
    if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
    double d = number(object, key);
    if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return 0;
    return static_cast<std::int64_t>(d);
}

std::string text(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value || !value->is_string()) return {};
    return value->get<std::string>();
}

bool flag(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value) return false;
    if (value->is_boolean()) return value->get<bool>();
    if (value->is_number()) return value->get<double>() != 0;
    return false;
}

Json objectMember(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (value && value->is_object()) return *value;
    return Json::object();
}

Json arrayMember(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (value && value->is_array()) return *value;
    return Json::array();
}

bool isObjectMember(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value && value->is_object();
}

bool isArrayMember(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value && value->is_array();
}

std::string compactText(const Json& value) { return platform::json::compact(value); }

void printJSONLine(const Json& value) {
    std::string line = platform::json::compact(value);
    if (outputSink()) {
        outputSink()(line);
        return;
    }
    line.push_back('\n');
    // A closed pipe: the restoration goes on regardless.
    (void)platform::writeAll(STDOUT_FILENO, line);
}

LineSink setStandardOutputSink(LineSink sink) { return std::exchange(outputSink(), std::move(sink)); }

void printErrorLine(const Json& value) { writeStandardError(platform::json::compact(value) + "\n"); }

void writeStandardError(const std::string& text) {
    if (errorSink()) {
        errorSink()(text);
        return;
    }
    (void)platform::writeAll(STDERR_FILENO, text);
}

LineSink setStandardErrorSink(LineSink sink) { return std::exchange(errorSink(), std::move(sink)); }

double roundHalfAway(double value) { return std::round(value); }

}  // namespace brannock
