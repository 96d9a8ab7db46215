#include "Vistrel/scaling/ResolutionWallpaperKeeper.h"

#include <vector>

#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/BuildIdentity.h"

namespace vistrel {

std::string standardizedFileURL(const std::string& url) {
    const std::string scheme = "file://";
    if (url.rfind(scheme, 0) != 0) return url;
    std::string path = url.substr(scheme.size());
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        std::string part = path.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    std::string result = scheme;
    for (const auto& part : parts) result += "/" + part;
    if (parts.empty()) result += "/";
    return result;
}

void ResolutionWallpaperKeeper::capture() {
    saved.clear();
    if (screens && read)
        for (const Screen& screen : screens())
            if (auto picture = read(screen.id)) saved[screen.key] = *picture;
    lastReport = {{"captured", static_cast<std::int64_t>(saved.size())},
                  {"restored", 0},
                  {"unchanged", 0},
                  {"unavailable", 0},
                  {"failed", 0}};
}

void ResolutionWallpaperKeeper::restore() {
    std::int64_t restored = 0, unchanged = 0, unavailable = 0, failed = 0;
    if (screens && read) {
        for (const Screen& screen : screens()) {
            auto it = saved.find(screen.key);
            if (it == saved.end()) continue;
            auto current = read(screen.id);
            if (!current) {
                ++unavailable;
                continue;
            }
            if (standardizedFileURL(current->url) == standardizedFileURL(it->second.url) &&
                current->options == it->second.options) {
                ++unchanged;
                continue;
            }
            auto written = write ? write(screen.id, it->second) : platform::Status(platform::Error("no writer"));
            if (written) {
                ++restored;
            } else {
                ++failed;
                appLog("wallpaper restoration failed display=" + screen.key + ": " + errorText(written.error()));
            }
        }
    }
    lastReport = {{"captured", static_cast<std::int64_t>(saved.size())},
                  {"restored", restored},
                  {"unchanged", unchanged},
                  {"unavailable", unavailable},
                  {"failed", failed}};
    appLog("resolution wallpapers restored=" + std::to_string(restored) + " unchanged=" + std::to_string(unchanged) +
           " unavailable=" + std::to_string(unavailable) + " failed=" + std::to_string(failed));
}

}  // namespace vistrel
