/*
 * Reads members of JSON records with defaults in place of errors, and writes JSON lines to
 * standard output or standard error. The readers go through one lookup, so a record that is not an
 * object behaves like one with no members. Each output stream has a replaceable sink that, when
 * set, takes the text instead of the descriptor.
 */
#include "resolution-worker/WorkerJson.h"

#include <cerrno>
#include <cmath>
#include <unistd.h>
#include <utility>

#include "platform/core/Posix.h"

namespace brannock {

namespace {

// The pointer leads into the caller's record and is valid only while that record lives unchanged.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(std::string(key));
    if (it == object.end()) return nullptr;
    return &*it;
}

// A function-local static is built at first use, so output works even during static initialisation
// elsewhere.
LineSink& outputSink() {
    static LineSink sink;
    return sink;
}

LineSink& errorSink() {
    static LineSink sink;
    return sink;
}

}  // namespace

namespace {

// The member read as a T; T's default when it is missing or mistyped.
template <class T>
T memberAs(const Json& object, std::string_view key) {
    T out{};
    // The read status is dropped on purpose: a failed read is meant to look like a missing member.
    if (const Json* value = member(object, key)) (void)protocol::readValue(*value, out);
    return out;
}

}  // namespace

double number(const Json& object, std::string_view key) { return memberAs<double>(object, key); }

// Tells a stored 0 from a missing member, which number() cannot do.
bool hasNumber(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    return value && (value->is_number() || value->is_boolean());
}

std::uint32_t u32(const Json& object, std::string_view key) { return memberAs<std::uint32_t>(object, key); }

std::int64_t integer(const Json& object, std::string_view key) { return memberAs<std::int64_t>(object, key); }

std::string text(const Json& object, std::string_view key) { return memberAs<std::string>(object, key); }

bool flag(const Json& object, std::string_view key) { return memberAs<bool>(object, key); }

// Returns a copy, so changing the result leaves the record as it was.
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
    // The sink receives the line without its line feed, unlike the standard error sink, which gets
    // the text exactly as written.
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

// Halves move away from zero: 2.5 gives 3 and -2.5 gives -3.
double roundHalfAway(double value) { return std::round(value); }

}  // namespace brannock
