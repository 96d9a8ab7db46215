#pragma once
// JSON conventions of the worker: records are plain JSON objects read the way
// the controller writes them (a missing or mistyped member reads as 0, false
// or ""), and every reply and event leaves through printJSONLine.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/core/Json.h"
#include "resolution-worker/protocol/Events.h"

namespace brannock {

using Json = platform::json::Json;

// Numeric member as a double; 0 when missing, null or not a number. Booleans
// count as 0 and 1, as a property-list number would.
double number(const Json& object, std::string_view key);
// True when the member exists and is a number (or a boolean).
bool hasNumber(const Json& object, std::string_view key);
// Numeric member truncated to an unsigned 32-bit value; 0 when missing,
// negative, not finite or out of range.
std::uint32_t u32(const Json& object, std::string_view key);
using protocol::toU32;
// Integer member (truncated); 0 when missing.
std::int64_t integer(const Json& object, std::string_view key);
// String member; "" when missing or not a string.
std::string text(const Json& object, std::string_view key);
// Boolean member: a JSON boolean, or a number that is not 0.
bool flag(const Json& object, std::string_view key);
// The member when it is an object (else an empty object) / an array (else an empty array).
Json objectMember(const Json& object, std::string_view key);
Json arrayMember(const Json& object, std::string_view key);
bool isObjectMember(const Json& object, std::string_view key);
bool isArrayMember(const Json& object, std::string_view key);

// Compact JSON text of a value (sorted keys).
std::string compactText(const Json& value);

// Writes the compact JSON of `value`, a line feed, and flushes at once. A write
// to a closed standard output fails quietly. Tests may capture the lines.
void printJSONLine(const Json& value);
using LineSink = std::function<void(const std::string& line)>;
// Replaces the destination of printJSONLine (nullptr restores standard
// output); returns the one it replaces, so a capture can be nested.
LineSink setStandardOutputSink(LineSink sink);

// One compact JSON line on standard error (diagnostics, never replies).
void printErrorLine(const Json& value);

// An event of the protocol as its line on standard output / standard error.
template <class E>
void printEvent(const E& event) {
    printJSONLine(protocol::encode(event));
}
template <class E>
void printErrorEvent(const E& event) {
    printErrorLine(protocol::encode(event));
}
void writeStandardError(const std::string& text);
LineSink setStandardErrorSink(LineSink sink);

// Rounds to the nearest integer with halves away from zero.
double roundHalfAway(double value);

}  // namespace brannock
