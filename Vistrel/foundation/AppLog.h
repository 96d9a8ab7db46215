#pragma once
// The app log: one text file of one line per event ("<date> <message>"),
// appended to from any thread under one process-wide lock, moved aside to
// "<name>.previous.log" when it reaches 4,000,000 bytes. The recovery build
// appends to the same file without rotating. Every failure is silent.
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/core/Duration.h"
#include "platform/core/JsonFwd.h"

namespace vistrel {

// Size at which a log file is moved aside before the next write.
inline constexpr long long kLogRotationBytes = 4'000'000;

enum class LogAppender {
    rotating,    // the main program
    appendOnly,  // the recovery build
};

// The log file path for an identity: the shared file
// "<home>/Library/Logs/Glowmere/Glowmere.log" (its folder created, failures
// ignored) for the own and recovery builds, otherwise
// "<temporaryFolder>glowmere-quorvelin-<pid>.log". `temporaryFolder` is the
// per-user private temporary folder and ends with a separator; without one
// the path is empty and lines are dropped.
std::string chooseLogFilePath(const std::optional<std::string>& bundleIdentifier, const std::string& home,
                              const std::string& temporaryFolder, pid_t pid);

// Fixes the log file and the appender; the process entry calls it once
// before anything else runs (tests may call it again).
void configureAppLog(std::string path, LogAppender appender);

// The configured path; before configureAppLog, the path chosen for the main
// bundle from the current System's folders.
std::string logFilePath();

// Serialises every write to the log within the process.
std::mutex& logLock();

// Appends "<date> <message>\n". Any thread; never fails visibly.
void appLog(std::string_view message);

// Appends `chunk` to `path`, rotating first when the file is full. Opened
// per call (0600, close-on-exec, no symbolic link followed). Callers hold
// logLock().
void appendToLogFile(std::string_view chunk, const std::string& path);
// The recovery build's appender: open, write, close; never rotates.
void appendToLogFileWithoutRotation(std::string_view chunk, const std::string& path);

// The path a full log is moved to: the extension replaced by "previous.log".
std::string previousLogFilePath(const std::string& path);

// "2026-03-01 14:05:09 +0000" for a wall-clock time.
std::string logDateText(platform::WallTime time);

// The keys removed before a value is logged.
const std::set<std::string>& logExcludedKeys();

// A copy without the excluded keys at every depth of objects and arrays.
platform::json::Json redactedForLog(const platform::json::Json& value);

}  // namespace vistrel
