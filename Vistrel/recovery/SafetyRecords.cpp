/*
 * Carries the safety folder's records between memory and disk, by way of JSON. Outward, a toJson
 * overload builds the value and writeSafetyRecord checks its numbers and writes the file. Inward,
 * the folder readers go through readIn and readSafetyRecord, then hand the parsed value to the
 * matching FromJson function, which checks each field it needs. A failure at one step of reading
 * ends as none, or as an empty list for gamma, so callers can't tell a missing file from a
 * malformed one. Nothing is kept between calls.
 */
#include "Vistrel/recovery/SafetyRecords.h"
#include "platform/core/Json.h"

#include <cmath>

#include "platform/core/Files.h"
#include "platform/core/ProcessIdentity.h"

namespace vistrel {

using platform::json::Json;
namespace pj = platform::json;

namespace {

// Reads a whole number from 0 to 2^64 - 1 however the JSON holds it: unsigned, signed or floating.
// A missing key, a negative number, a fraction or another type gives none.
std::optional<std::uint64_t> getUInt64(const Json& object, const char* key) {
    if (!object.is_object() || !object.contains(key)) return std::nullopt;
    const Json& v = object[key];
    // Unsigned comes first because is_number_integer is true for unsigned numbers too, and a value
    // above 2^63 - 1 would turn negative when read as int64.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (i >= 0) return std::uint64_t(i);
        return std::nullopt;
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        // The bound is 2^64 and is excluded, since converting a double that large to uint64 is
        // undefined. So 12.0 gives 12, while 12.5 and -1.0 give none; NaN fails the first
        // comparison.
        if (d >= 0 && d < 1.8446744073709552e19 && std::floor(d) == d) return std::uint64_t(d);
    }
    return std::nullopt;
}

// One element that is not a number refuses the whole list. Skipping it would shift the later
// samples to wrong positions in the curve.
std::optional<std::vector<float>> floatList(const Json& object, const char* key) {
    if (!object.contains(key) || !object[key].is_array()) return std::nullopt;
    std::vector<float> list;
    list.reserve(object[key].size());
    for (const Json& v : object[key]) {
        if (!v.is_number()) return std::nullopt;
        list.push_back(static_cast<float>(v.get<double>()));
    }
    return list;
}

// Walks arrays and objects to any depth and stops at the first NaN or infinity. Integers, strings,
// booleans and null pass.
bool allFinite(const Json& value) {
    if (value.is_number_float()) return std::isfinite(value.get<double>());
    if (value.is_structured())
        for (const Json& child : value)
            if (!allFinite(child)) return false;
    return true;
}

// Every float has an exact double, so widening loses nothing and the cast back in floatList can
// return the same sample.
Json floatsToJson(const std::vector<float>& values) {
    Json list = Json::array();
    for (float v : values) list.push_back(static_cast<double>(v));
    return list;
}

}  // namespace

std::optional<SafetyIdentity> SafetyIdentity::current(pid_t pid) {
    auto info = platform::processInfo(pid);
    // A process without a known path counts as not found, because an identity with an empty path
    // would leave matchesRunningProcess less to compare.
    if (!info || info->path.empty()) return std::nullopt;
    return SafetyIdentity{info->pid, info->uid, info->startSeconds, info->startMicroseconds, info->path};
}

// Takes a new reading on every call and compares all five fields. Pid 500 started at second 1000
// does not match pid 500 started at second 2000.
bool SafetyIdentity::matchesRunningProcess() const {
    auto now = current(pid);
    return now && *now == *this;
}

bool SafetyGamma::isRestorable() const {
    // Once the three lengths are known to be equal, the range test on red alone covers green and
    // blue.
    if (red.size() != green.size() || red.size() != blue.size()) return false;
    if (red.size() < 2 || red.size() > 4096) return false;
    for (const auto* channel : {&red, &green, &blue})
        for (float v : *channel)
            if (!std::isfinite(v)) return false;
    return true;
}

Json toJson(const SafetyIdentity& v) {
    return Json{{"pid", v.pid}, {"uid", v.uid}, {"seconds", v.seconds}, {"microseconds", v.microseconds},
                {"path", v.path}};
}

Json toJson(const SafetySession& v) {
    return Json{{"identity", toJson(v.identity)}, {"nonce", v.nonce}, {"appPath", v.appPath}};
}

// The pipelineDetails key is left out when there are no details; safetyLeaseFromJson reads a
// missing key and a null alike as none.
Json toJson(const SafetyLease& v) {
    Json value{{"time", platform::secondsOf(v.time)}, {"armed", v.armed}, {"pipelineStalled", v.pipelineStalled}, {"shutdown", v.shutdown}};
    if (v.pipelineDetails) value["pipelineDetails"] = *v.pipelineDetails;
    return value;
}

Json toJson(const SafetyGamma& v) {
    return Json{{"id", v.id}, {"key", v.key}, {"red", floatsToJson(v.red)}, {"green", floatsToJson(v.green)},
                {"blue", floatsToJson(v.blue)}};
}

Json toJson(const SafetyRecoveryRecord& v) {
    Json value{{"date", v.date}, {"reason", v.reason}, {"diagnostics", v.diagnostics}, {"identity", toJson(v.identity)}};
    if (v.lease) value["lease"] = toJson(*v.lease);
    return value;
}

std::optional<SafetyIdentity> safetyIdentityFromJson(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto pid = pj::getInt32(value, "pid");
    auto uid = pj::getUInt32(value, "uid");
    auto seconds = getUInt64(value, "seconds");
    auto micro = getUInt64(value, "microseconds");
    auto path = pj::getString(value, "path");
    if (!pid || !uid || !seconds || !micro || !path) return std::nullopt;
    return SafetyIdentity{*pid, *uid, *seconds, *micro, *path};
}

std::optional<SafetySession> safetySessionFromJson(const Json& value) {
    if (!value.is_object() || !value.contains("identity")) return std::nullopt;
    auto identity = safetyIdentityFromJson(value["identity"]);
    auto nonce = pj::getString(value, "nonce");
    auto appPath = pj::getString(value, "appPath");
    if (!identity || !nonce || !appPath) return std::nullopt;
    return SafetySession{*identity, *nonce, *appPath};
}

// The time and all three flags are required, so a partly filled lease is refused and not completed
// with defaults.
std::optional<SafetyLease> safetyLeaseFromJson(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto time = pj::getDouble(value, "time");
    auto armed = pj::getBool(value, "armed");
    auto stalled = pj::getBool(value, "pipelineStalled");
    auto shutdown = pj::getBool(value, "shutdown");
    if (!time || !armed || !stalled || !shutdown) return std::nullopt;
    SafetyLease lease{platform::HostTime(platform::Seconds(*time)), *armed, *stalled, *shutdown, std::nullopt};
    if (value.contains("pipelineDetails") && !value["pipelineDetails"].is_null()) {
        const Json& details = value["pipelineDetails"];
        // Details that are present but malformed refuse the whole lease, though the field itself
        // is optional.
        if (!details.is_array()) return std::nullopt;
        std::vector<std::string> list;
        for (const Json& d : details) {
            if (!d.is_string()) return std::nullopt;
            list.push_back(d.get<std::string>());
        }
        lease.pipelineDetails = std::move(list);
    }
    return lease;
}

// Checks types only. Channels of 256, 256 and 255 samples still parse, so isRestorable() must be
// asked before the curves are used.
std::optional<SafetyGamma> safetyGammaFromJson(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto id = pj::getUInt32(value, "id");
    auto key = pj::getString(value, "key");
    auto red = floatList(value, "red");
    auto green = floatList(value, "green");
    auto blue = floatList(value, "blue");
    if (!id || !key || !red || !green || !blue) return std::nullopt;
    return SafetyGamma{*id, *key, std::move(*red), std::move(*green), std::move(*blue)};
}

// One bad entry refuses the whole list, the valid entries included. An empty array is a valid list
// of none.
std::optional<std::vector<SafetyGamma>> safetyGammaListFromJson(const Json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<SafetyGamma> list;
    for (const Json& element : value) {
        auto entry = safetyGammaFromJson(element);
        if (!entry) return std::nullopt;
        list.push_back(std::move(*entry));
    }
    return list;
}

std::optional<SafetyRecoveryRecord> safetyRecoveryRecordFromJson(const Json& value) {
    if (!value.is_object() || !value.contains("identity")) return std::nullopt;
    auto date = pj::getDouble(value, "date");
    auto reason = pj::getString(value, "reason");
    auto diagnostics = pj::getString(value, "diagnostics");
    auto identity = safetyIdentityFromJson(value["identity"]);
    if (!date || !reason || !diagnostics || !identity) return std::nullopt;
    SafetyRecoveryRecord record{*date, *reason, *diagnostics, *identity, std::nullopt};
    // A missing or null lease is accepted, but one that is present and does not parse refuses the
    // record, so a damaged lease is not mistaken for an absent one.
    if (value.contains("lease") && !value["lease"].is_null()) {
        record.lease = safetyLeaseFromJson(value["lease"]);
        if (!record.lease) return std::nullopt;
    }
    return record;
}

platform::Status writeSafetyRecord(const std::string& path, const Json& value, bool durable) {
    // JSON has no form for NaN or infinity. Checking before the write leaves the file already at
    // the path as it was.
    if (!allFinite(value)) return platform::Error("The record holds a value that is not a finite number.");
    // Mode 0600 lets only the owning user read or write the file.
    return platform::files::atomicWrite(path, pj::compact(value), 0600, durable);
}

std::optional<Json> readSafetyRecord(const std::string& path) {
    auto bytes = platform::files::readOwnedRegularFile(path, kMaxSafetyRecordBytes);
    if (!bytes) return std::nullopt;
    return pj::parse(*bytes);
}

namespace {
std::optional<Json> readIn(const std::string& folder, const char* name) {
    return readSafetyRecord(platform::files::join(folder, name));
}
}  // namespace

std::optional<SafetySession> readSafetySession(const std::string& folder) {
    auto json = readIn(folder, kSessionFile);
    return json ? safetySessionFromJson(*json) : std::nullopt;
}

std::optional<SafetyLease> readSafetyLease(const std::string& folder) {
    auto json = readIn(folder, kLeaseFile);
    return json ? safetyLeaseFromJson(*json) : std::nullopt;
}

// No file, a file that is not JSON and a list with a bad entry all come back as an empty list.
std::vector<SafetyGamma> readSafetyGamma(const std::string& folder) {
    auto json = readIn(folder, kGammaFile);
    if (!json) return {};
    return safetyGammaListFromJson(*json).value_or(std::vector<SafetyGamma>{});
}

std::optional<RetroCursorLease> readCursorLease(const std::string& folder) {
    auto json = readIn(folder, kCursorFile);
    return json ? retroCursorLeaseFromJson(*json) : std::nullopt;
}

// The file holds a bare JSON string, not an object. The nonce is returned as found; comparing it
// with the expected one is left to the caller.
std::optional<std::string> readReadyNonce(const std::string& folder) {
    auto json = readIn(folder, kReadyFile);
    if (!json || !json->is_string()) return std::nullopt;
    return json->get<std::string>();
}

}  // namespace vistrel
