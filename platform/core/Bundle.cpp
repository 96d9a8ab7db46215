/*
 * Locates a bundle's folder and reads its Info.plist once, when the Bundle is made; later lookups
 * use that copy. A missing, oversized or malformed plist is not an error: the dictionary stays
 * empty and lookups find nothing.
 */
#include "platform/core/Bundle.h"

#include <climits>
#include <unistd.h>

#include "platform/core/Files.h"

namespace platform {

namespace {

// Info.plist is read whole; anything larger is not one.
constexpr std::uint64_t kMaxInfoPlistBytes = 4u << 20;

plist::Dictionary readInfo(const std::string& bundlePath) {
    auto path = files::join(bundlePath, "Contents/Info.plist");
    // Bounded, and never a FIFO or device: a bundle may come from elsewhere.
    auto text = files::readSystemFile(path, kMaxInfoPlistBytes);
    if (!text || text->size() > kMaxInfoPlistBytes) return {};
    auto value = plist::parseXml(*text);
    if (!value || !value->asDictionary()) return {};
    return std::move(*value->asDictionary());
}

std::string ownExecutablePath() {
    char buffer[PATH_MAX + 1];
    // readlink writes no terminator, so the returned length delimits the path.
    ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    if (n <= 0) return {};
    std::string path(buffer, static_cast<std::size_t>(n));
    // The kernel marks a replaced executable; the path is still the one it was started from.
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.erase(path.size() - deleted.size());
    return path;
}

}  // namespace

// Both folder names must match: /Apps/Name.app/Contents/MacOS/Name gives /Apps/Name.app, while
// /opt/tools/run gives /opt/tools.
Bundle Bundle::forExecutable(const std::string& executablePath) {
    std::string folder = files::parent(executablePath);
    std::string contents = files::parent(folder);
    Bundle bundle;
    if (files::lastComponent(folder) == "MacOS" && files::lastComponent(contents) == "Contents")
        bundle.path_ = files::parent(contents);
    else
        bundle.path_ = folder;
    bundle.executable_ = executablePath;
    bundle.info_ = readInfo(bundle.path_);
    return bundle;
}

Bundle Bundle::atPath(const std::string& path) {
    Bundle bundle;
    // Trailing slashes go, because the path helpers append their own: /Apps/Name.app/ becomes
    // /Apps/Name.app. The size test keeps a lone / as it is.
    bundle.path_ = path.size() > 1 && path.back() == '/' ? path.substr(0, path.find_last_not_of('/') + 1) : path;
    bundle.info_ = readInfo(bundle.path_);
    return bundle;
}

const Bundle& Bundle::main() {
    // Built on the first call, once even with several threads; later changes to Info.plist are not
    // seen.
    static const Bundle bundle = forExecutable(ownExecutablePath());
    return bundle;
}

std::optional<std::string> Bundle::identifier() const { return infoString("CFBundleIdentifier"); }

std::optional<plist::Value> Bundle::infoValue(const std::string& key) const {
    auto it = info_.find(key);
    if (it == info_.end()) return std::nullopt;
    return it->second;
}

// An entry of another type counts as absent, so callers cannot tell the two apart here; infoValue
// can.
std::optional<std::string> Bundle::infoString(const std::string& key) const {
    auto it = info_.find(key);
    if (it == info_.end() || !it->second.asString()) return std::nullopt;
    return *it->second.asString();
}

std::string Bundle::executablePath() const {
    // A name with a slash could point outside Contents/MacOS, so it is passed over like a missing
    // or empty one. Whether the file exists is not checked.
    if (auto name = infoString("CFBundleExecutable"); name && !name->empty() && name->find('/') == std::string::npos)
        return contentsPath() + "/MacOS/" + *name;
    return executable_;
}

}  // namespace platform
