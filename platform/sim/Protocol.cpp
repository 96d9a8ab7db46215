/*
 * Converts between JSON messages and the display structs, and refuses malformed input by throwing
 * BadRequest. Lookups by key meet in one helper that treats an absent key and a null alike; the
 * typed readers add their type and range checks on top of it, and the struct decoders are built
 * from those readers. Each toJson overload has a decoder that must use the same key names and
 * array order, so a change to one side needs the same change on the other. The code keeps no state
 * between calls, and a decoder that throws returns no half-filled struct.
 */
#include "platform/sim/Protocol.h"

#include <cmath>
#include <limits>

#include "platform/core/Json.h"

namespace platform::sim {

namespace {

// Returns a reference into the message, not a copy, so the message must outlive its use. The
// object check comes first, so a number or array passed as a message becomes a BadRequest too.
const Json& field(const Json& message, std::string_view key) {
    if (!message.is_object()) throw BadRequest("request is not an object");
    auto it = message.find(std::string(key));
    if (it == message.end() || it->is_null()) throw BadRequest("missing field \"" + std::string(key) + "\"");
    return *it;
}

// Reads at 64 bits and narrows only after the range check, so an oversized value is refused
// instead of wrapping. For std::uint32_t, 4294967295 passes, while 4294967296 and -1 throw.
template <typename T>
T requireInteger(const Json& message, std::string_view key) {
    const Json& value = field(message, key);
    auto wide = json::toInt64(value);
    // The limits of T are cast to std::int64_t below. The maximum of a 64-bit unsigned type would
    // turn into -1 there and the check would refuse every value, which is why requireUInt64 has
    // its own body.
    static_assert(sizeof(T) <= 4, "32-bit fields only");
    if (!wide || *wide < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        *wide > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
        throw BadRequest("field \"" + std::string(key) + "\" is not a whole number in range");
    return static_cast<T>(*wide);
}

// The name serves only the error text. One element that is not a number rejects the whole array;
// an empty array gives an empty vector.
std::vector<float> floats(const Json& value, const char* name) {
    if (!value.is_array()) throw BadRequest(std::string("field \"") + name + "\" is not an array");
    std::vector<float> out;
    out.reserve(value.size());
    for (const auto& v : value) {
        if (!v.is_number()) throw BadRequest(std::string("field \"") + name + "\" holds a value that is not a number");
        out.push_back(static_cast<float>(v.get<double>()));
    }
    return out;
}

Point pointFromJson(const Json& value, const char* name) {
    // The size test must precede the indexing: reading past the end of a const Json array is
    // undefined, and || stops at the first failed condition.
    if (!value.is_array() || value.size() != 2 || !value[0].is_number() || !value[1].is_number())
        throw BadRequest(std::string("field \"") + name + "\" is not a pair of numbers");
    return {value[0].get<double>(), value[1].get<double>()};
}

Json pointJson(Point p) { return Json::array({p.x, p.y}); }

}  // namespace

std::uint32_t requireUInt32(const Json& message, std::string_view key) { return requireInteger<std::uint32_t>(message, key); }
std::int32_t requireInt32(const Json& message, std::string_view key) { return requireInteger<std::int32_t>(message, key); }
std::uint64_t requireUInt64(const Json& message, std::string_view key) {
    const Json& value = field(message, key);
    // Values above the signed 64-bit maximum, such as 18446744073709551615, can only be taken on
    // this path. Integers stored as signed, as when a Json is built from an int, go through the
    // conversion below, where negatives are refused.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    auto wide = json::toInt64(value);
    if (!wide || *wide < 0) throw BadRequest("field \"" + std::string(key) + "\" is not a whole number in range");
    return static_cast<std::uint64_t>(*wide);
}

double requireNumber(const Json& message, std::string_view key) {
    const Json& value = field(message, key);
    if (!value.is_number()) throw BadRequest("field \"" + std::string(key) + "\" is not a number");
    double d = value.get<double>();
    // JSON text has no spelling for NaN or infinity, but a Json value built in memory can hold
    // either.
    if (!std::isfinite(d)) throw BadRequest("field \"" + std::string(key) + "\" is not finite");
    return d;
}

bool requireBool(const Json& message, std::string_view key) {
    const Json& value = field(message, key);
    // There is no conversion from numbers or text: 0, 1 and "true" all throw.
    if (!value.is_boolean()) throw BadRequest("field \"" + std::string(key) + "\" is not true or false");
    return value.get<bool>();
}

std::string requireString(const Json& message, std::string_view key) {
    const Json& value = field(message, key);
    if (!value.is_string()) throw BadRequest("field \"" + std::string(key) + "\" is not text");
    return value.get<std::string>();
}

// Like requireArray, hands back a reference into the message, which is valid only while the
// message lives unchanged.
const Json& requireObject(const Json& message, std::string_view key) {
    const Json& value = field(message, key);
    if (!value.is_object()) throw BadRequest("field \"" + std::string(key) + "\" is not an object");
    return value;
}

const Json& requireArray(const Json& message, std::string_view key) {
    const Json& value = field(message, key);
    if (!value.is_array()) throw BadRequest("field \"" + std::string(key) + "\" is not an array");
    return value;
}

bool optionalBool(const Json& message, std::string_view key, bool fallback) {
    // The fallback covers a message that is not an object, an absent key and a null. A present
    // value of another type still throws through requireBool. The contains test must come before
    // the indexing, because [] on a const object requires the key to exist.
    if (!message.is_object() || !message.contains(std::string(key)) || message[std::string(key)].is_null()) return fallback;
    return requireBool(message, key);
}

// Some keys differ from the member names, such as "pixelsWide" for pixelWidth and "usable" for
// usableForDesktop; modeFromJson reads the same spellings.
Json toJson(const DisplayMode& mode) {
    return Json{{"modeID", mode.modeID},
                {"width", mode.width},
                {"height", mode.height},
                {"pixelsWide", mode.pixelWidth},
                {"pixelsHigh", mode.pixelHeight},
                {"refreshRate", mode.refreshRate},
                {"ioFlags", mode.ioFlags},
                {"usable", mode.usableForDesktop},
                {"duplicateLowResolution", mode.duplicateLowResolution}};
}

DisplayMode modeFromJson(const Json& value) {
    DisplayMode mode;
    mode.modeID = requireInt32(value, "modeID");
    mode.width = requireUInt32(value, "width");
    mode.height = requireUInt32(value, "height");
    mode.pixelWidth = requireUInt32(value, "pixelsWide");
    mode.pixelHeight = requireUInt32(value, "pixelsHigh");
    mode.refreshRate = requireNumber(value, "refreshRate");
    mode.ioFlags = requireUInt32(value, "ioFlags");
    mode.usableForDesktop = requireBool(value, "usable");
    mode.duplicateLowResolution = requireBool(value, "duplicateLowResolution");
    return mode;
}

// Writes the minimum corner and then the size, not two corners: a rectangle from (10, 20) to (110,
// 70) becomes [10, 20, 100, 50].
Json toJson(const Rect& rect) { return Json::array({rect.minX(), rect.minY(), rect.width(), rect.height()}); }

Rect rectFromJson(const Json& value) {
    // Guarantees that the four indexed reads below exist. The error does not say which field held
    // the rectangle, since only the value is passed in.
    if (!value.is_array() || value.size() != 4) throw BadRequest("rectangle is not four numbers");
    for (const auto& v : value)
        if (!v.is_number()) throw BadRequest("rectangle is not four numbers");
    return Rect(value[0].get<double>(), value[1].get<double>(), value[2].get<double>(), value[3].get<double>());
}

Json toJson(const TransferTable& table) {
    return Json{{"red", table.red}, {"green", table.green}, {"blue", table.blue}};
}

// A missing channel is reported by field, a mistyped one by floats. Samples that toJson widened to
// double narrow back to the same float.
TransferTable tableFromJson(const Json& value) {
    TransferTable table;
    table.red = floats(field(value, "red"), "red");
    table.green = floats(field(value, "green"), "green");
    table.blue = floats(field(value, "blue"), "blue");
    return table;
}

Json toJson(const ScreenInfo& screen) {
    return Json{{"display", screen.displayID},
                {"frame", toJson(screen.frame)},
                {"visibleFrame", toJson(screen.visibleFrame)},
                {"backingScaleFactor", screen.backingScaleFactor},
                {"name", screen.localizedName}};
}

ScreenInfo screenFromJson(const Json& value) {
    ScreenInfo s;
    s.displayID = requireUInt32(value, "display");
    s.frame = rectFromJson(field(value, "frame"));
    s.visibleFrame = rectFromJson(field(value, "visibleFrame"));
    s.backingScaleFactor = requireNumber(value, "backingScaleFactor");
    s.localizedName = requireString(value, "name");
    return s;
}

Json toJson(const VirtualDisplayDescriptor& d) {
    return Json{{"name", d.name},
                {"vendor", d.vendorID},
                {"product", d.productID},
                {"serial", d.serialNumber},
                {"maxPixelsWide", d.maxPixelsWide},
                {"maxPixelsHigh", d.maxPixelsHigh},
                {"sizeMillimetres", Json::array({d.sizeInMillimetres.width, d.sizeInMillimetres.height})},
                {"whitePoint", pointJson(d.whitePoint)},
                {"redPrimary", pointJson(d.redPrimary)},
                {"greenPrimary", pointJson(d.greenPrimary)},
                {"bluePrimary", pointJson(d.bluePrimary)},
                {"queue", d.queueLabel}};
}

VirtualDisplayDescriptor descriptorFromJson(const Json& value) {
    VirtualDisplayDescriptor d;
    d.name = requireString(value, "name");
    d.vendorID = requireUInt32(value, "vendor");
    d.productID = requireUInt32(value, "product");
    d.serialNumber = requireUInt32(value, "serial");
    d.maxPixelsWide = requireUInt32(value, "maxPixelsWide");
    d.maxPixelsHigh = requireUInt32(value, "maxPixelsHigh");
    // The size travels as a [width, height] pair, so the point reader is reused with x as width
    // and y as height.
    Point mm = pointFromJson(field(value, "sizeMillimetres"), "sizeMillimetres");
    d.sizeInMillimetres = {mm.x, mm.y};
    d.whitePoint = pointFromJson(field(value, "whitePoint"), "whitePoint");
    d.redPrimary = pointFromJson(field(value, "redPrimary"), "redPrimary");
    d.greenPrimary = pointFromJson(field(value, "greenPrimary"), "greenPrimary");
    d.bluePrimary = pointFromJson(field(value, "bluePrimary"), "bluePrimary");
    // The one lenient field: absent, null or not text, it takes the fallback instead of throwing.
    // The reads above have already established that value is an object.
    d.queueLabel = value.contains("queue") && value["queue"].is_string() ? value["queue"].get<std::string>() : "";
    return d;
}

Json toJson(const VirtualDisplaySettings& settings) {
    // Starts as an explicit array so that settings without modes are written as [] and not null,
    // which requireArray would refuse.
    Json modes = Json::array();
    for (const auto& m : settings.modes)
        modes.push_back(Json{{"width", m.width}, {"height", m.height}, {"refreshRate", m.refreshRate}});
    return Json{{"hiDPI", settings.hiDPI}, {"modes", modes}};
}

VirtualDisplaySettings settingsFromJson(const Json& value) {
    VirtualDisplaySettings s;
    s.hiDPI = requireBool(value, "hiDPI");
    // An empty list is accepted and leaves modes empty. An entry that is not an object throws at
    // its first field read, discarding the modes gathered so far.
    for (const auto& m : requireArray(value, "modes")) {
        VirtualDisplayMode mode;
        mode.width = requireUInt32(m, "width");
        mode.height = requireUInt32(m, "height");
        mode.refreshRate = requireNumber(m, "refreshRate");
        s.modes.push_back(mode);
    }
    return s;
}

Json resultReply(const Json& id, Json result) { return Json{{"id", id}, {"result", std::move(result)}}; }

Json failureReply(const Json& id, const std::string& message, std::optional<std::int64_t> code) {
    Json failure{{"message", message}};
    // Tests whether a code was given, not its value, so a code of 0 is still written. Without one
    // the key is left out entirely.
    if (code) failure["code"] = *code;
    return Json{{"id", id}, {"failure", failure}};
}

}  // namespace platform::sim
