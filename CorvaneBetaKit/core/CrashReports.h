#pragma once
// Crash detection over the running marker, and short, privacy-safe summaries
// of the system's crash reports (.ips: a JSON header line, then a JSON body).
// Nothing here reports an error: what cannot be read counts as absent.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Duration.h"

namespace corvane {

// Reports are read only as regular files of this user, at most this long.
inline constexpr std::uint64_t kMaxCrashReportBytes = 16u << 20;

struct CrashSummary {
    std::string name;
    std::string text;
};

// ~/Library/Logs/DiagnosticReports and its Retired subfolder, in this order.
std::vector<std::string> crashReportFolders();

// Whether the previous run crashed: a "running" marker in `folder` and a
// crash report of `processName` modified at or after it. Renews the marker
// and installs the kit's quit handler. Main thread, once, from the start.
bool detectLastRunCrashed(const std::string& folder, const std::string& processName);

// Paths of `processName`'s reports ("<name>-….ips") modified at or after
// `since`, newest first.
std::vector<std::string> crashReports(const std::string& processName, platform::WallTime since);

std::optional<CrashSummary> crashSummary(const std::string& path);
// `modified`: seconds since 1970, written in the title line.
std::optional<std::string> crashSummaryText(const std::string& text, double modified);

// The file name's characters other than ASCII letters, digits, blank and
// _ . ( ) + - replaced by "-", cut to 120 characters.
std::string safeCrashName(const std::string& name);

}  // namespace corvane
