/*
 * Turns the running bundle's identifier and version text into answers: which defaults domain
 * applies, which builds share a log, and whether a waiting application is newer. The identifier
 * tests take an optional string, so they serve the main bundle and a caller's value alike;
 * appDefaults and isLocalBuild feed them the main bundle once and keep the answer in a
 * function-local static. Version text goes through one parser, so the formatted number and the
 * search for a newer build agree on what a number is. Path standardisation works on text alone.
 */
#include "Vistrel/foundation/BuildIdentity.h"

#include <cinttypes>
#include <cstdio>
#include <limits>
#include <sys/stat.h>
#include <vector>

#include "platform/core/Bundle.h"
#include "platform/core/Defaults.h"
#include "platform/core/Files.h"
#include "platform/core/ProcessIdentity.h"
#include "platform/core/System.h"
#include "platform/core/Uuid.h"

namespace vistrel {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

constexpr std::int64_t kFallbackBuildNumber = 109;

}  // namespace

bool isOwnBundleIdentifier(const std::optional<std::string>& identifier) {
    if (!identifier) return false;
    const std::string& id = *identifier;
    // The first two must match exactly, while a local build may carry any suffix after the prefix.
    return id == kSettingsDomain || id == kApplicationBundleIdentifier || startsWith(id, kLocalBuildPrefix);
}

bool usesSharedLogFile(const std::optional<std::string>& identifier) {
    if (isOwnBundleIdentifier(identifier)) return true;
    if (!identifier) return false;
    return startsWith(*identifier, kLocalRecoveryPrefix) || *identifier == kRecoveryBundleIdentifier;
}

std::optional<std::string> mainBundleIdentifier() { return platform::Bundle::main().identifier(); }

std::string appDefaultsDomain(const std::optional<std::string>& identifier) {
    // Installed and local builds land in the same domain and so read the same settings. An empty
    // identifier is treated like a missing one and falls through to the executable's name, with a
    // fixed name as last resort, so the result is never empty.
    if (isOwnBundleIdentifier(identifier)) return kSettingsDomain;
    if (identifier && !identifier->empty()) return *identifier;
    if (auto executable = platform::currentExecutablePath()) {
        std::string name = platform::files::lastComponent(*executable);
        if (!name.empty()) return name;
    }
    return "vistrel";
}

platform::Defaults& appDefaults() {
    // One domain name per process; the System holds one object per domain.
    static const std::string domain = appDefaultsDomain(mainBundleIdentifier());
    return *platform::System::current().defaults(domain);
}

bool isLocalBuildIdentifier(const std::optional<std::string>& identifier) {
    return identifier && startsWith(*identifier, kLocalBuildPrefix);
}

bool isLocalBuild() {
    static const bool local = isLocalBuildIdentifier(mainBundleIdentifier());
    return local;
}

std::optional<std::int64_t> parseBuildNumber(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Refuses empty text and a lone sign, which would otherwise come out as 0.
    if (i == text.size()) return std::nullopt;
    // Accumulate as a negative number so that INT64_MIN fits.
    std::int64_t value = 0;
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    for (; i < text.size(); ++i) {
        char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        int digit = c - '0';
        // Tested before multiplying, because signed overflow is undefined. Division truncates
        // towards zero, which for these negative bounds gives the lowest value that still fits:
        // -922337203685477580 for digit 8, but -922337203685477579 for digit 9. So
        // 9223372036854775809 is refused at its last digit, with or without a minus sign.
        if (value < (min + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (!negative) {
        // The magnitude 9223372036854775808 fits only as a negative number, so without a minus
        // sign it is out of range and could not be negated.
        if (value == min) return std::nullopt;
        value = -value;
    }
    return value;
}

std::optional<std::int64_t> buildNumberOf(const std::optional<platform::plist::Value>& version) {
    if (!version) return std::nullopt;
    const std::string* text = version->asString();
    if (!text) return std::nullopt;
    return parseBuildNumber(*text);
}

std::string buildNumberText(const std::optional<platform::plist::Value>& version) {
    std::int64_t number = buildNumberOf(version).value_or(kFallbackBuildNumber);
    char buffer[32];
    // The width counts a minus sign: 7 gives "007" and -5 gives "-05". The longest 64-bit value
    // takes 20 characters, so the buffer also has room for the terminator.
    std::snprintf(buffer, sizeof buffer, "%03" PRId64, number);
    return buffer;
}

std::string buildNumberText() { return buildNumberText(platform::Bundle::main().infoValue("CFBundleVersion")); }

std::optional<InstalledBuild> findNewerInstalledBuild(const std::string& folder,
                                                      const std::optional<std::string>& expectedIdentifier,
                                                      std::int64_t currentBuild) {
    const std::string candidate = platform::files::join(folder, "Vistrel.app");
    if (!expectedIdentifier) return std::nullopt;
    // Only a real folder: a link would be installed as the link, handing the
    // installed application to whoever can write where it points.
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;

    auto text = platform::files::readFile(candidate + "/Contents/Info.plist");
    if (!text) return std::nullopt;
    auto parsed = platform::plist::parseXml(*text);
    if (!parsed) return std::nullopt;
    const platform::plist::Dictionary* info = parsed->asDictionary();
    if (!info) return std::nullopt;

    // Gives null both for a missing key and for a value that is not text, so the checks below
    // refuse the two alike.
    auto entry = [&](const char* key) -> const std::string* {
        auto it = info->find(key);
        return it == info->end() ? nullptr : it->second.asString();
    };

    const std::string* version = entry("CFBundleVersion");
    if (!version) return std::nullopt;
    auto build = parseBuildNumber(*version);
    // An equal number is refused too, so a second copy of the running build does not count as
    // newer.
    if (!build || *build <= currentBuild) return std::nullopt;

    const std::string* identifier = entry("CFBundleIdentifier");
    if (!identifier || *identifier != *expectedIdentifier) return std::nullopt;
    const std::string* packageType = entry("CFBundlePackageType");
    if (!packageType || *packageType != "APPL") return std::nullopt;
    const std::string* executable = entry("CFBundleExecutable");
    if (!executable || *executable != "Vistrel") return std::nullopt;
    if (!platform::files::isExecutable(candidate + "/Contents/MacOS/Vistrel")) return std::nullopt;

    return InstalledBuild{candidate, *build};
}

std::string errorText(const platform::Error& error) {
    // An error without a code is printed with code 0.
    return error.domain + " " + std::to_string(error.code.value_or(0));
}

bool isUUIDString(std::string_view text) { return platform::Uuid::parse(text).has_value(); }

std::string standardizedPath(const std::string& path) {
    const bool absolute = !path.empty() && path.front() == '/';
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (part.empty() || part == ".") {
            // nothing
        } else if (part == "..") {
            // A ".." cancels the real component before it, so "a/../b" gives "b". With nothing
            // left to cancel it is kept in a relative path, where "../x" must still lead upwards,
            // and dropped in an absolute one, as "/" has no parent.
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!absolute) {
                parts.push_back(part);
            }
        } else {
            parts.push_back(std::move(part));
        }
        start = end + 1;
    }
    std::string result = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) result += '/';
        result += parts[i];
    }
    // The empty path and one that cancels out, such as "a/..", both become "."; an absolute path
    // keeps at least "/".
    if (result.empty()) result = ".";
    return result;
}

std::optional<std::string> uuidFolder(const std::string& file, const std::string& root) {
    const std::string path = standardizedPath(file);
    const std::string parent = platform::files::parent(path);
    const std::string grandparent = platform::files::parent(parent);
    // Standardising both sides first keeps a trailing slash or a ".." from upsetting the
    // comparison. With root "/r" and a UUID folder U, "/r/U/f" gives "/r/U", while "/r/U/d/f" has
    // the grandparent "/r/U" and is refused.
    if (grandparent != standardizedPath(root)) return std::nullopt;
    if (!isUUIDString(platform::files::lastComponent(parent))) return std::nullopt;
    return parent;
}

}  // namespace vistrel
