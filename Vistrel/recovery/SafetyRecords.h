#pragma once
// The records of the safety folder shared by the main program and its
// recovery guard, their coded forms, and atomic writing / tolerant reading.
#include <cstdint>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "Vistrel/retro/RetroCursorLease.h"
#include "platform/core/Duration.h"
#include "platform/core/JsonFwd.h"
#include "platform/core/Result.h"

namespace vistrel {

inline constexpr const char* kSafetyFolderPrefix = "glowmere-safety-";
inline constexpr const char* kSessionFile = "session.json";
inline constexpr const char* kReadyFile = "ready.json";
inline constexpr const char* kLeaseFile = "lease.json";
inline constexpr const char* kGammaFile = "gamma.json";
inline constexpr const char* kCursorFile = "cursor.json";
inline constexpr const char* kRecoveryRecordFile = "Vistrel-recovery-last.json";

// A process recognised by pid, user, start time and executable path, so a
// reused pid is never taken for the process it once named.
struct SafetyIdentity {
    std::int32_t pid = 0;
    std::uint32_t uid = 0;
    std::uint64_t seconds = 0;
    std::uint64_t microseconds = 0;
    std::string path;
    bool operator==(const SafetyIdentity&) const = default;

    // The running process with that pid; none when it is gone (zombies too).
    static std::optional<SafetyIdentity> current(pid_t pid);
    bool matchesRunningProcess() const;
};

struct SafetySession {
    SafetyIdentity identity;
    std::string nonce;
    std::string appPath;  // the application bundle folder
    bool operator==(const SafetySession&) const = default;
};

struct SafetyLease {
    platform::HostTime time{};  // shared by both processes; the file holds plain seconds
    bool armed = false;
    bool pipelineStalled = false;
    bool shutdown = false;
    std::optional<std::vector<std::string>> pipelineDetails;
    bool operator==(const SafetyLease&) const = default;
};

struct SafetyGamma {
    std::uint32_t id = 0;
    std::string key;
    std::vector<float> red, green, blue;
    bool operator==(const SafetyGamma&) const = default;
    // Equal lengths of 2 to 4,096 samples, every value finite.
    bool isRestorable() const;
};

struct SafetyRecoveryRecord {
    double date = 0;  // seconds since 1 January 2001 UTC
    std::string reason;
    std::string diagnostics;
    SafetyIdentity identity;
    std::optional<SafetyLease> lease;
};

platform::json::Json toJson(const SafetyIdentity& value);
platform::json::Json toJson(const SafetySession& value);
platform::json::Json toJson(const SafetyLease& value);
platform::json::Json toJson(const SafetyGamma& value);
platform::json::Json toJson(const SafetyRecoveryRecord& value);

// None for anything that is not the record; unknown keys are ignored.
std::optional<SafetyIdentity> safetyIdentityFromJson(const platform::json::Json& value);
std::optional<SafetySession> safetySessionFromJson(const platform::json::Json& value);
std::optional<SafetyLease> safetyLeaseFromJson(const platform::json::Json& value);
std::optional<SafetyGamma> safetyGammaFromJson(const platform::json::Json& value);
std::optional<std::vector<SafetyGamma>> safetyGammaListFromJson(const platform::json::Json& value);
std::optional<SafetyRecoveryRecord> safetyRecoveryRecordFromJson(const platform::json::Json& value);

// Largest record read from the safety folder: a gamma record of 4,096
// samples per channel takes about 150 KB per display.
inline constexpr std::uint64_t kMaxSafetyRecordBytes = 8u << 20;

// Compact JSON written atomically (temporary file, then rename). A value that
// holds a non-finite number fails instead of being written. Only with
// `durable` are the bytes forced to disk first: the safety folder's records
// are read by the live guard and the live app alone, for whom the rename
// makes a record whole, and forcing each to disk would put the disk's
// latency (seconds on a busy one) into every main-thread heartbeat.
platform::Status writeSafetyRecord(const std::string& path, const platform::json::Json& value, bool durable = false);
// The whole file parsed as JSON; none when missing, unreadable or not JSON.
// Only a regular file of this user up to kMaxSafetyRecordBytes is read (never
// through a link, never blocking on a FIFO).
std::optional<platform::json::Json> readSafetyRecord(const std::string& path);

std::optional<SafetySession> readSafetySession(const std::string& folder);
std::optional<SafetyLease> readSafetyLease(const std::string& folder);
std::vector<SafetyGamma> readSafetyGamma(const std::string& folder);  // empty when none
std::optional<RetroCursorLease> readCursorLease(const std::string& folder);
// The nonce in ready.json (a JSON string), none otherwise.
std::optional<std::string> readReadyNonce(const std::string& folder);

}  // namespace vistrel
