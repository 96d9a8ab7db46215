#pragma once
// Process-wide facts about which build is running: its identities, the
// defaults domain, the build number, and small shared text helpers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/PropertyList.h"
#include "platform/core/Result.h"

namespace platform {
class Defaults;
}

namespace vistrel {

// The application's bundle identifier and the identity that names the
// settings domain.
inline constexpr const char* kApplicationBundleIdentifier = "com.quenlix.vistrel";
inline constexpr const char* kSettingsDomain = "com.local.glowmere";
inline constexpr const char* kLocalBuildPrefix = "com.local.vistrel.build";
inline constexpr const char* kLocalRecoveryPrefix = "com.local.vistrel.recovery";
inline constexpr const char* kRecoveryBundleIdentifier = "com.quenlix.vistrel.recovery";

// Distributed notification names exchanged by instances of the program.
inline constexpr const char* reopenControlsNotification = "VistrelReopenControls";
inline constexpr const char* quitForInstallNotification = "VistrelQuitForInstall";

// True for the program's installed and local development builds.
bool isOwnBundleIdentifier(const std::optional<std::string>& identifier);

// True for the identities that log to the shared log file: the own builds
// and the two recovery builds.
bool usesSharedLogFile(const std::optional<std::string>& identifier);

// The running bundle's identifier (missing for an unbundled executable).
std::optional<std::string> mainBundleIdentifier();

// The defaults domain for a bundle identifier: the settings suite for an own
// build, otherwise the standard domain of the application (its identifier,
// or the executable's name when it has none).
std::string appDefaultsDomain(const std::optional<std::string>& identifier);

// The program's one defaults object, from the current platform::System (which
// keeps one object per domain, so every call returns the same object).
platform::Defaults& appDefaults();

// The main bundle's identifier starts with the local development prefix.
bool isLocalBuild();
bool isLocalBuildIdentifier(const std::optional<std::string>& identifier);

// A whole decimal number: optional sign, then digits only, in the signed
// 64-bit range.
std::optional<std::int64_t> parseBuildNumber(std::string_view text);
// The build number of a "CFBundleVersion" value: a text holding a whole
// number; nullopt for anything else.
std::optional<std::int64_t> buildNumberOf(const std::optional<platform::plist::Value>& version);

// The main bundle's build number formatted "%03d" (109 when unreadable).
std::string buildNumberText();
std::string buildNumberText(const std::optional<platform::plist::Value>& version);

struct InstalledBuild {
    std::string location;  // the "Vistrel.app" folder
    std::int64_t build = 0;
};

// A build waiting in `folder` as "Vistrel.app" (a real folder, not a link)
// with the expected identifier and a higher build number, whose executable
// can be run by this user.
std::optional<InstalledBuild> findNewerInstalledBuild(const std::string& folder,
                                                      const std::optional<std::string>& expectedIdentifier,
                                                      std::int64_t currentBuild);

// "<domain> <code>" for log lines.
std::string errorText(const platform::Error& error);

// Canonical 8-4-4-4-12 hexadecimal text, either case.
bool isUUIDString(std::string_view text);

// The path of `file`'s parent folder when that folder is UUID-named and sits
// directly inside `root` (both paths standardised lexically).
std::optional<std::string> uuidFolder(const std::string& file, const std::string& root);

// Lexical standardisation of an absolute or relative path: repeated and
// trailing separators, "." and ".." components removed. Links are not resolved.
std::string standardizedPath(const std::string& path);

}  // namespace vistrel
