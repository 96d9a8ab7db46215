/*
 * Decides at launch whether the previous run crashed, and boils a crash report down to a short
 * plain text. Detection looks for reports at least as new as the marker file, so the marker's time
 * must be read before the marker is renewed. For a summary, crashSummary reads the file and
 * crashSummaryText parses its two JSON parts and builds the text line by line. Small helpers check
 * type, length or characters and yield nothing on a mismatch, so a damaged value is left out
 * without losing the rest. Listing frames also collects the image indices that the closing library
 * section prints.
 */
#include "CorvaneBetaKit/core/CrashReports.h"

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <cinttypes>
#include <string_view>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <sys/stat.h>

#include "CorvaneBetaKit/core/CorvaneBeta.h"
#include "CorvaneBetaKit/core/TextCut.h"
#include "platform/core/Clock.h"
#include "platform/core/Files.h"
#include "platform/core/System.h"
#include "platform/core/Utf8.h"

namespace corvane {

namespace {

using Json = nlohmann::json;

// Applies to each call of crashFrameLines, so a summary with both an exception backtrace and a
// crashed thread can hold 80 frame lines.
constexpr std::size_t kFrameLimit = 40;
// Serves two limits: the longest value field() accepts, where a longer one is dropped whole, and
// the length at which safeCrashName stops.
constexpr std::size_t kFieldLimit = 120;
constexpr std::size_t kSymbolLimit = 200;
constexpr const char* kRuntimeLabel = "Swift runtime";
// The printed wording comes from this table and not from the report, so the rest of a fatal
// error's message stays out of the summary. When several entries match, the first in table order
// wins.
constexpr const char* kFatalPhrases[] = {
    "Index out of range",
    "Unexpectedly found nil while unwrapping an Optional value",
    "Unexpectedly found nil while implicitly unwrapping an Optional value",
    "Range requires lowerBound <= upperBound",
    "Division by zero",
    "Double value cannot be converted to Int because it is either infinite or NaN",
    "Not enough bits to represent the passed value",
};

// lstat looks at the entry itself, so a symbolic link gives its own time and not its target's.
// Fractions of a second are kept because the marker and the reports are compared by this value.
std::optional<double> modificationTime(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

// Null covers both a missing key and a value that isn't an object, so callers need no type check
// first. The pointer leads into the parsed tree and is good only while that tree lives unchanged.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A copied value: JSON text of 1 to 120 characters of [A-Za-z0-9 _.,:()+#-].
std::optional<std::string> field(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    const std::string& text = value->get_ref<const std::string&>();
    if (text.empty() || text.size() > kFieldLimit) return std::nullopt;
    // One character outside the set drops the whole value: "Abort trap: 6" passes, while a path
    // fails at its first "/".
    for (unsigned char c : text) {
        bool ok = std::isalnum(c) || std::string_view(" _.,:()+#-").find(static_cast<char>(c)) != std::string_view::npos;
        // isalnum depends on the C locale and may accept bytes from 0x80 up, so these are refused
        // whatever it says.
        if (!ok || c >= 0x80) return std::nullopt;
    }
    return text;
}

// A JSON number with a whole value, in the 64-bit range.
std::optional<long long> integer(const Json* value) {
    if (!value) return std::nullopt;
    // is_number_integer holds for unsigned values too, hence the inner test. For example 2^64 - 1
    // becomes -1: hex prints it as 0xffffffffffffffff again, and the index checks refuse it as
    // negative.
    if (value->is_number_integer()) {
        // Above the signed range: kept as its bits (offsets print the same).
        if (value->is_number_unsigned()) return static_cast<long long>(value->get<std::uint64_t>());
        return value->get<std::int64_t>();
    }
    if (value->is_number_float()) {
        double d = value->get<double>();
        // 12.0 counts as 12, and 12.5 as nothing. The bound lies just below 2^63 (about 9.223e18),
        // past which the cast would be undefined.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.2e18) return static_cast<long long>(d);
    }
    return std::nullopt;
}

// Only a JSON true counts; the number 1 or the text "true" does not.
bool isTrue(const Json* value) { return value && value->is_boolean() && value->get<bool>(); }

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

// Leaves out an absent value together with its brackets, so joined() adds no stray separator for
// it: "1.2" and "34" give "1.2 (34)", and without the second just "1.2".
void addPresent(std::vector<std::string>& parts, const std::optional<std::string>& value, const std::string& before = {},
                const std::string& after = {}) {
    if (value) parts.push_back(before + *value + after);
}

std::string hex(long long value) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(value));
    return buffer;
}

// Every text inside `value`, depth first, without recursion (a hostile
// report may nest deeply).
std::vector<std::string> crashReportStrings(const Json& value) {
    std::vector<std::string> texts;
    // Holds pointers into `value`, which nothing changes during the walk. ["a", ["b", "c"], "d"]
    // yields a, b, c, d; of an object only the values are visited, not the keys.
    std::vector<const Json*> stack{&value};
    while (!stack.empty()) {
        const Json* current = stack.back();
        stack.pop_back();
        if (current->is_string()) {
            texts.push_back(current->get<std::string>());
        } else if (current->is_array() || current->is_object()) {
            // Pushed in reverse so they come off in order.
            std::vector<const Json*> children;
            for (const Json& child : *current) children.push_back(&child);
            for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
        }
    }
    return texts;
}

// Appends one line per frame to `lines` and adds the image indices it meets to `images`, which
// both backtraces share. Image "App", offset 4096, symbol "main" and location 20 give number 0,
// "App" padded to its column, then "0x1000 main + 20". A malformed frame still gets its line, with
// "?" as the image, so the numbering matches the report.
void crashFrameLines(const Json& frames, const Json* usedImages, std::set<long long>& images,
                     std::vector<std::string>& lines) {
    if (!frames.is_array()) return;
    std::size_t number = 0;
    for (const Json& frame : frames) {
        if (number >= kFrameLimit) break;
        std::string imageName = "?";
        if (auto index = integer(member(frame, "imageIndex"))) {
            // Recorded before the range check, so the set may hold indices that usedImages lacks;
            // crashSummaryText skips those.
            images.insert(*index);
            if (usedImages && usedImages->is_array() && *index >= 0 &&
                static_cast<std::size_t>(*index) < usedImages->size()) {
                if (auto name = field((*usedImages)[static_cast<std::size_t>(*index)], "name")) imageName = *name;
            }
        }
        std::string offset;
        if (auto value = integer(member(frame, "imageOffset"))) offset = hex(*value);
        std::string symbol;
        if (const Json* text = member(frame, "symbol"); text && text->is_string()) {
            // Symbols contain characters that field() would refuse, such as "<" or "*", so they
            // are only cut to length.
            symbol = " " + prefixCharacters(text->get_ref<const std::string&>(), kSymbolLimit);
            if (auto location = integer(member(frame, "symbolLocation"))) symbol += " + " + std::to_string(*location);
        }
        // Pads a short name and cuts a long one, which keeps the offsets in one column. Cutting by
        // bytes can't split a character, because field() lets only ASCII through.
        imageName.resize(28, ' ');
        char numberText[16];
        std::snprintf(numberText, sizeof numberText, "%3zu", number);
        lines.push_back(std::string(numberText) + "  " + imageName + "  " + offset + symbol);
        ++number;
    }
}

bool isNameByte(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u < 0x80 && (std::isalnum(u) || c == '_' || c == '.' || c == '-');
}

// The first match of "uncaught exception '([A-Za-z0-9_]{1,80})'", by hand:
// the texts may be megabytes long.
std::optional<std::string> uncaughtExceptionName(const std::string& text) {
    static constexpr std::string_view lead = "uncaught exception '";
    for (std::size_t at = text.find(lead); at != std::string::npos; at = text.find(lead, at + 1)) {
        std::size_t start = at + lead.size();
        std::size_t end = start;
        // Runs to 81 characters on purpose: a name of 81 then fails the length test below, while
        // one of exactly 80 stops at its closing quote and passes. After a failed candidate the
        // outer loop searches on.
        while (end < text.size() && end - start <= 80) {
            unsigned char c = static_cast<unsigned char>(text[end]);
            if (c >= 0x80 || !(std::isalnum(c) || c == '_')) break;
            ++end;
        }
        if (end > start && end - start <= 80 && end < text.size() && text[end] == '\'') return text.substr(start, end - start);
    }
    return std::nullopt;
}

std::string utcTitleTime(double seconds) {
    // floor rounds down before 1970 as well, where a plain cast would round towards zero.
    std::time_t t = static_cast<std::time_t>(std::floor(seconds));
    std::tm parts{};
    ::gmtime_r(&t, &parts);
    char buffer[40];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return buffer;
}

}  // namespace

std::vector<std::string> crashReportFolders() {
    // Follows the current System's home, so each test's temporary home counts.
    std::string folder = platform::System::current().paths().logs() + "/DiagnosticReports";
    return {folder, folder + "/Retired"};
}

bool detectLastRunCrashed(const std::string& folder, const std::string& processName) {
    std::string marker = platform::files::join(folder, "running");
    bool crashed = false;
    // The marker still carries the time the previous run wrote it; renewing it first would make
    // that run's reports look too old. Without a marker the answer is no, and a marker without a
    // matching report isn't a crash either.
    if (auto started = modificationTime(marker)) crashed = !crashReports(processName, platform::WallTime(platform::Seconds(*started))).empty();
    (void)platform::files::atomicWrite(marker, "", platform::files::kPrivateFileMode, false);
    CorvaneBeta::installQuitObserver(marker);
    return crashed;
}

std::vector<std::string> crashReports(const std::string& processName, platform::WallTime since) {
    struct Entry {
        std::string path;
        double modified;
    };
    std::vector<Entry> kept;
    for (const std::string& folder : crashReportFolders()) {
        for (const std::string& name : platform::files::listFolder(folder)) {
            // The length test comes first, so the index of the "-" is within the name. For process
            // "App" a file "AppHelper-1.ips" is refused, because an "H" stands where the "-" must
            // be.
            if (name.size() <= processName.size() + 1 || name.compare(0, processName.size(), processName) != 0 ||
                name[processName.size()] != '-')
                continue;
            auto dot = name.rfind('.');
            if (dot == std::string::npos || name.substr(dot + 1) != "ips") continue;
            std::string path = platform::files::join(folder, name);
            // A file that vanishes between the listing and this call gets minus infinity and so
            // fails the comparison with any finite `since`.
            double modified = modificationTime(path).value_or(-std::numeric_limits<double>::infinity());
            if (modified >= platform::secondsOf(since)) kept.push_back({path, modified});
        }
    }
    // The times were read once above, so the order can't shift while sorting. Reports with equal
    // times stay in listing order, the main folder before Retired.
    std::stable_sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) { return a.modified > b.modified; });
    std::vector<std::string> paths;
    for (Entry& entry : kept) paths.push_back(std::move(entry.path));
    return paths;
}

std::string safeCrashName(const std::string& name) {
    // One "-" per character not allowed, and one per ill-formed run of bytes.
    const std::string text = platform::utf8::repaired(name);
    std::string out;
    // Each decoded character adds exactly one byte to `out`, so its size is also the count of
    // characters. "a/b" becomes "a-b", and a single code point of several bytes becomes one "-".
    for (std::size_t i = 0; i < text.size() && out.size() < kFieldLimit;) {
        const platform::utf8::Decoded d = platform::utf8::decodeAt(text, i);
        const std::uint32_t c = d.codePoint;
        bool allowed = c < 0x80 && (std::isalnum(static_cast<int>(c)) ||
                                    std::string_view(" _.()+-").find(static_cast<char>(c)) != std::string_view::npos);
        out += allowed ? static_cast<char>(c) : '-';
        i += d.length;
    }
    return out;
}

std::optional<CrashSummary> crashSummary(const std::string& path) {
    auto bytes = platform::files::readOwnedRegularFile(path, kMaxCrashReportBytes);
    if (!bytes) return std::nullopt;
    // If the time can't be read after the contents were, the present time stands in, so that the
    // title line still has one.
    double modified = modificationTime(path).value_or(platform::System::current().clock().now());
    std::string fileName = platform::files::lastComponent(path);
    auto dot = fileName.rfind('.');
    // A dot in first place is kept, since cutting there would leave an empty name.
    if (dot != std::string::npos && dot > 0) fileName.resize(dot);
    auto text = crashSummaryText(*bytes, modified);
    if (!text) return std::nullopt;
    return CrashSummary{safeCrashName(fileName), std::move(*text)};
}

std::optional<std::string> crashSummaryText(const std::string& text, double modified) {
    std::vector<std::string> parts;
    // Only the first line break separates the parts; the body may have many more. Text without a
    // break, or with either part empty, gives no summary.
    auto newline = text.find('\n');
    std::string first = newline == std::string::npos ? text : text.substr(0, newline);
    std::string rest = newline == std::string::npos ? std::string() : text.substr(newline + 1);
    if (!first.empty()) parts.push_back(std::move(first));
    if (!rest.empty()) parts.push_back(std::move(rest));
    if (parts.size() != 2) return std::nullopt;
    // With exceptions turned off, bad JSON yields a discarded value, which is not an object and so
    // fails the check below.
    Json header = Json::parse(parts[0], nullptr, false);
    Json body = Json::parse(parts[1], nullptr, false);
    if (!header.is_object() || !body.is_object()) return std::nullopt;

    std::vector<std::string> lines;
    std::string app = field(header, "app_name").value_or(field(body, "procName").value_or("app"));
    std::vector<std::string> versions;
    addPresent(versions, field(header, "app_version"));
    addPresent(versions, field(header, "build_version"), "(", ")");
    lines.push_back("Crash of " + app + " " + joined(versions, " ") + " at " + utcTitleTime(modified));

    std::vector<std::string> system;
    if (const Json* os = member(body, "osVersion"); os && os->is_object()) {
        addPresent(system, field(*os, "train"));
        addPresent(system, field(*os, "build"), "(", ")");
    }
    addPresent(system, field(body, "cpuType"));
    if (isTrue(member(body, "translated"))) system.push_back("under Rosetta");
    lines.push_back(joined(system, " "));

    if (const Json* exception = member(body, "exception"); exception && exception->is_object()) {
        std::vector<std::string> items;
        addPresent(items, field(*exception, "type"));
        addPresent(items, field(*exception, "signal"), "(", ")");
        addPresent(items, field(*exception, "subtype"));
        addPresent(items, field(*exception, "codes"));
        lines.push_back("Exception: " + joined(items, " "));
    }
    if (const Json* termination = member(body, "termination"); termination && termination->is_object()) {
        std::vector<std::string> items;
        addPresent(items, field(*termination, "namespace"));
        if (auto code = integer(member(*termination, "code"))) items.push_back(std::to_string(*code));
        addPresent(items, field(*termination, "indicator"));
        lines.push_back("Termination: " + joined(items, " "));
    }

    std::vector<std::string> asi;
    if (const Json* value = member(body, "asi")) asi = crashReportStrings(*value);
    // Only the first exception name found is printed; the text around it is not copied.
    for (const std::string& item : asi) {
        if (auto name = uncaughtExceptionName(item)) {
            lines.push_back("Uncaught exception: " + *name + " (its message isn't included)");
            break;
        }
    }
    bool fatalFound = false;
    for (const char* phrase : kFatalPhrases) {
        std::string needle = std::string("Fatal error: ") + phrase;
        if (std::any_of(asi.begin(), asi.end(), [&](const std::string& s) { return s.find(needle) != std::string::npos; })) {
            lines.push_back(std::string(kRuntimeLabel) + ": " + phrase);
            fatalFound = true;
            break;
        }
    }
    // Reached when no table entry matched: the summary then says that there was a fatal error,
    // without quoting it.
    if (!fatalFound &&
        std::any_of(asi.begin(), asi.end(), [](const std::string& s) { return s.find("Fatal error") != std::string::npos; })) {
        lines.push_back(std::string(kRuntimeLabel) + ": fatal error (its message isn't included)");
    }

    const Json* usedImages = member(body, "usedImages");
    // Being an ordered set, it lists each library once and by rising index, however many frames
    // share it.
    std::set<long long> images;
    if (const Json* backtrace = member(body, "lastExceptionBacktrace");
        backtrace && backtrace->is_array() && !backtrace->empty()) {
        lines.push_back("");
        lines.push_back("Last exception backtrace:");
        crashFrameLines(*backtrace, usedImages, images, lines);
    }
    const Json* threads = member(body, "threads");
    long long index = 0;
    // The report's own index comes first, then the first thread marked as triggered, and otherwise
    // thread 0. An index outside the list leaves out the whole thread section.
    if (auto faulting = integer(member(body, "faultingThread"))) {
        index = *faulting;
    } else if (threads && threads->is_array()) {
        for (std::size_t i = 0; i < threads->size(); ++i) {
            if (isTrue(member((*threads)[i], "triggered"))) {
                index = static_cast<long long>(i);
                break;
            }
        }
    }
    if (threads && threads->is_array() && index >= 0 && static_cast<std::size_t>(index) < threads->size()) {
        const Json& thread = (*threads)[static_cast<std::size_t>(index)];
        std::string title = "Crashed thread " + std::to_string(index);
        if (const Json* queue = member(thread, "queue"); queue && queue->is_string()) {
            const std::string& q = queue->get_ref<const std::string&>();
            // Tested here and not by field(), with a shorter limit and no blanks allowed. A name
            // that fails is left out, and the thread keeps its plain title.
            if (!q.empty() && q.size() <= 80 && std::all_of(q.begin(), q.end(), isNameByte)) title += " (queue " + q + ")";
        }
        lines.push_back("");
        lines.push_back(title + ":");
        if (const Json* frames = member(thread, "frames")) crashFrameLines(*frames, usedImages, images, lines);
    }

    lines.push_back("");
    lines.push_back("Code libraries in the stack:");
    for (long long image : images) {
        if (!usedImages || !usedImages->is_array() || image < 0 || static_cast<std::size_t>(image) >= usedImages->size())
            continue;
        const Json& entry = (*usedImages)[static_cast<std::size_t>(image)];
        std::vector<std::string> items{field(entry, "name").value_or("?")};
        addPresent(items, field(entry, "arch"));
        addPresent(items, field(entry, "uuid"));
        // Together with a frame's offset the base gives the address in memory: base 0x100000000
        // and offset 0x1000 mean 0x100001000.
        if (auto base = integer(member(entry, "base"))) items.push_back("base " + hex(*base));
        lines.push_back("  " + joined(items, "  "));
    }
    return joined(lines, "\n");
}

}  // namespace corvane
