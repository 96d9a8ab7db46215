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

namespace platform {
class System;
struct DesktopImageOptions;
}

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

        // A display's desktop picture and its options; none when the display
        // has no screen or its picture is not a file. Main thread.
        static std::optional<Picture> current(std::uint32_t displayID);
        static std::optional<Picture> current(platform::System& system, std::uint32_t displayID);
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

// The default screens of every keeper and wallpaper transaction: the screens
// in the system's order, each keyed by its display's UUID; a screen of the
// resolution worker's virtual display takes the UUID of the one physical
// display that mirrors it (none or several: left out), screens without a
// UUID are left out. Empty when the online display list cannot be read.
std::vector<ResolutionWallpaperKeeper::Screen> currentWallpaperScreens(platform::System& system);
// Sets one display's desktop picture with its options. No such screen:
// domain "VistrelWallpaper", code 1; otherwise the workspace's error.
platform::Status writeDesktopPicture(platform::System& system, std::uint32_t displayID,
                                     const ResolutionWallpaperKeeper::Picture& picture);
// A keeper over these defaults and Picture::current.
ResolutionWallpaperKeeper makeDesktopWallpaperKeeper(platform::System& system);

// The option keys of a picture's stored options, the workspace's names.
inline constexpr const char* kDesktopImageScalingKey = "NSWorkspaceDesktopImageScalingKey";
inline constexpr const char* kDesktopImageAllowClippingKey = "NSWorkspaceDesktopImageAllowClippingKey";
inline constexpr const char* kDesktopImageFillColorKey = "NSWorkspaceDesktopImageFillColorKey";
// The options in their stored form and back (unknown or malformed entries dropped).
platform::plist::Dictionary desktopImageOptionsDictionary(const platform::DesktopImageOptions& options);
platform::DesktopImageOptions desktopImageOptions(const platform::plist::Dictionary& options);

// A file URL's standardised form: "file://" plus the path with "." and ".."
// segments resolved and repeated separators dropped.
std::string standardizedFileURL(const std::string& url);

}  // namespace vistrel
