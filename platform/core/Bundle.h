#pragma once
// The application bundle: Name.app/Contents/{MacOS,Helpers,Resources,Info.plist}.
#include <optional>
#include <string>

#include "platform/core/PropertyList.h"
#include "platform/core/Result.h"

namespace platform {

class Bundle {
public:
    // The bundle that holds `executablePath`: the folder above Contents/MacOS;
    // otherwise (a helper tool, a test) the executable's own folder, which
    // usually has no Info.plist.
    static Bundle forExecutable(const std::string& executablePath);
    // The bundle at `path` (the .app folder).
    static Bundle atPath(const std::string& path);
    // The bundle of the running process.
    static const Bundle& main();

    const std::string& path() const { return path_; }
    std::optional<std::string> identifier() const;           // CFBundleIdentifier
    std::optional<plist::Value> infoValue(const std::string& key) const;
    std::optional<std::string> infoString(const std::string& key) const;
    const plist::Dictionary& info() const { return info_; }

    std::string contentsPath() const { return path_ + "/Contents"; }
    std::string resourcesPath() const { return path_ + "/Contents/Resources"; }
    std::string helpersPath() const { return path_ + "/Contents/Helpers"; }
    std::string resourcePath(const std::string& name) const { return resourcesPath() + "/" + name; }
    std::string helperPath(const std::string& name) const { return helpersPath() + "/" + name; }
    // Contents/MacOS/<CFBundleExecutable>; without that entry, the executable
    // the bundle was found from (empty for atPath).
    std::string executablePath() const;

private:
    std::string path_;
    std::string executable_;
    plist::Dictionary info_;
};

}  // namespace platform
