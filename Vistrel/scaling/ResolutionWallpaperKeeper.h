#pragma once
// Remembers every display's desktop picture before a resolution change and
// writes back every picture that differs afterwards. Main thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/PropertyList.h"
#include "platform/core/Result.h"

namespace vistrel {

class ResolutionWallpaperKeeper {
public:
    struct Screen {
        std::uint32_t id = 0;
        std::string key;  // the display key its picture is filed under
        bool operator==(const Screen&) const = default;
    };
    struct Picture {
        std::string url;                    // a file URL
        platform::plist::Dictionary options;  // scaling, clipping, fill colour
        bool operator==(const Picture&) const = default;
    };

    // The displays that have a desktop; the picture of a display; writing one.
    std::function<std::vector<Screen>()> screens;
    std::function<std::optional<Picture>(std::uint32_t)> read;
    std::function<platform::Status(std::uint32_t, const Picture&)> write;

    std::map<std::string, Picture> saved;
    std::map<std::string, std::int64_t> lastReport;

    void capture();
    void restore();
};

// A file URL's standardised form: "file://" plus the path with "." and ".."
// segments resolved and repeated separators dropped.
std::string standardizedFileURL(const std::string& url);

}  // namespace vistrel
