/*
 * Turns a message into a dated line of repaired UTF-8 and appends it to the configured file, or to
 * one chosen from the bundle identifier. appLog holds logLock() from reading the clock until the
 * write ends, so the size check, rename and reopen of a rotation are one step for the threads that
 * log through it. The appenders take no lock themselves, and the mutex is not recursive: code that
 * holds it must not call appLog, logFilePath or configureAppLog. Only the configuration outlives a
 * call, since the file is opened and closed for each line. appLog does not redact; callers apply
 * redactedForLog before they turn a value into text.
 */
#include "Vistrel/foundation/AppLog.h"
#include "platform/core/Json.h"

#include <cerrno>
#include <cmath>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/foundation/CollectionFilters.h"
#include "platform/core/Clock.h"
#include "platform/core/Files.h"
#include "platform/core/Paths.h"
#include "platform/core/System.h"
#include "platform/core/Utf8.h"

namespace vistrel {

namespace {

struct LogConfiguration {
    // Unset means the default path is worked out at each use; a set but empty path drops every
    // line.
    std::optional<std::string> path;
    LogAppender appender = LogAppender::rotating;
};

// Guarded by logLock().
LogConfiguration& configuration() {
    static LogConfiguration config;
    return config;
}

int openForAppend(const std::string& path) {
    // No link is followed: the fallback file lives under a predictable name.
    int fd;
    do {
        // O_APPEND puts each write at the current end, even when another process has the file
        // open. Mode 0600 applies only when this call creates the file.
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// A loop over the remainder could let another process's line land between the parts, so a short
// write loses the rest of its line.
void writeOnce(int fd, std::string_view chunk) {
    // One write call; its result is deliberately not examined.
    ssize_t written = ::write(fd, chunk.data(), chunk.size());
    (void)written;
}

std::string defaultLogFilePath() {
    platform::System* system = platform::System::currentIfSet();
    platform::Paths paths = system ? system->paths() : platform::Paths::fromEnvironment();
    return chooseLogFilePath(mainBundleIdentifier(), paths.home, paths.temporary, ::getpid());
}

platform::WallTime wallClockNow() {
    // One load: another thread may clear the System between a hasCurrent()
    // and a current() while the process ends.
    if (platform::System* system = platform::System::currentIfSet()) return system->clock().wallReading();
    return platform::SystemClock::shared().wallReading();
}

}  // namespace

std::string chooseLogFilePath(const std::optional<std::string>& bundleIdentifier, const std::string& home,
                              const std::string& temporaryFolder, pid_t pid) {
    if (usesSharedLogFile(bundleIdentifier)) {
        const std::string folder = home + "/Library/Logs/Glowmere";
        (void)platform::files::createFolders(folder);
        return folder + "/Glowmere.log";
    }
    // Without the private temporary folder there is no fallback file: the name
    // alone would land in the working folder.
    if (temporaryFolder.empty()) return {};
    return temporaryFolder + "glowmere-quorvelin-" + std::to_string(pid) + ".log";
}

std::mutex& logLock() {
    static std::mutex lock;
    return lock;
}

void configureAppLog(std::string path, LogAppender appender) {
    // Path and appender change under one lock, so no line is written with the new path and the old
    // appender.
    std::lock_guard<std::mutex> guard(logLock());
    configuration().path = std::move(path);
    configuration().appender = appender;
}

std::string logFilePath() {
    std::lock_guard<std::mutex> guard(logLock());
    if (configuration().path) return *configuration().path;
    return defaultLogFilePath();
}

std::string logDateText(platform::WallTime time) {
    const double secondsSince1970 = platform::secondsOf(time);
    // Floor keeps times before 1970 in the right second: -0.5 becomes -1, 23:59:59, where a bare
    // cast would give 0. Casting a non-finite value is undefined, so it is logged as 1970-01-01
    // 00:00:00.
    std::time_t seconds = std::isfinite(secondsSince1970) ? static_cast<std::time_t>(std::floor(secondsSince1970)) : 0;
    std::tm parts{};
    ::gmtime_r(&seconds, &parts);
    char buffer[48];
    std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S +0000", &parts);
    return std::string(buffer, n);
}

void appLog(std::string_view message) {
    std::lock_guard<std::mutex> guard(logLock());
    // The date is read under the lock so lines of one process are in date order.
    std::string line = logDateText(wallClockNow());
    line += ' ';
    line += message;
    line += '\n';
    line = platform::utf8::repaired(line);
    if (line.empty()) return;
    const LogConfiguration& config = configuration();
    const std::string path = config.path ? *config.path : defaultLogFilePath();
    if (config.appender == LogAppender::appendOnly) {
        appendToLogFileWithoutRotation(line, path);
    } else {
        appendToLogFile(line, path);
    }
}

std::string previousLogFilePath(const std::string& path) {
    const std::string name = platform::files::lastComponent(path);
    const std::size_t dot = name.find_last_of('.');
    std::string base = path;
    // Only the last component is searched, so a dot in a folder name does not count. For
    // "/a/Glowmere.log" the name has 12 characters with the dot at 8, so 4 are cut, giving
    // "/a/Glowmere.previous.log". A leading dot is no extension: ".log" becomes
    // ".log.previous.log".
    if (dot != std::string::npos && dot > 0) base = path.substr(0, path.size() - (name.size() - dot));
    return base + ".previous.log";
}

void appendToLogFile(std::string_view chunk, const std::string& path) {
    if (path.empty()) return;
    int fd = openForAppend(path);
    if (fd < 0) return;
    struct stat st {};
    // The size is tested before the write, so a file of 3,999,990 bytes still takes a 100-byte
    // line and the next call moves it. If fstat fails, the line is appended without rotation.
    if (::fstat(fd, &st) == 0 && st.st_size >= kLogRotationBytes) {
        ::close(fd);
        const std::string previous = previousLogFilePath(path);
        (void)::unlink(previous.c_str());
        (void)::rename(path.c_str(), previous.c_str());
        // The old descriptor would follow the renamed file, hence the reopen. If the rename
        // failed, this opens the same full file and the line is still kept.
        fd = openForAppend(path);
        if (fd < 0) return;
    }
    writeOnce(fd, chunk);
    ::close(fd);
}

void appendToLogFileWithoutRotation(std::string_view chunk, const std::string& path) {
    if (path.empty()) return;
    int fd = openForAppend(path);
    if (fd < 0) return;
    writeOnce(fd, chunk);
    ::close(fd);
}

const std::set<std::string>& logExcludedKeys() {
    static const std::set<std::string> keys{"serial", "nativeModes", "modes", "availableModes"};
    return keys;
}

platform::json::Json redactedForLog(const platform::json::Json& value) {
    if (value.is_object()) {
        platform::json::Json result = withoutLogExcludedKeys(value);
        // Replaces values in place and leaves the keys alone, so the iteration stays valid.
        for (auto& [key, element] : result.items()) element = redactedForLog(element);
        return result;
    }
    if (value.is_array()) {
        platform::json::Json result = platform::json::Json::array();
        for (const auto& element : value) result.push_back(redactedForLog(element));
        return result;
    }
    // Redaction goes by key, so a bare string or number passes unchanged whatever it holds.
    return value;
}

}  // namespace vistrel
