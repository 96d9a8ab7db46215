#pragma once
// The user's own wallpapers: one folder per imported picture, named by a
// fresh UUID, holding the picture under the name it had when it was chosen
// (".importing" while the copy is made; hidden entries are never listed).
// Called off the main thread by the gallery's queue; no shared state.
#include <string>
#include <vector>

#include "Vistrel/wallpaper/WallpaperFiles.h"
#include "platform/core/Result.h"

namespace vistrel {

// The import refusal's domain, code and text.
inline constexpr const char* kWallpaperErrorDomain = "Vistrel.Wallpaper";
inline constexpr const char* kUnreadableWallpaperMessage =
    "Choose a readable image, such as a JPG, PNG or HEIC, up to 268 megapixels.";

struct UserWallpaperLibrary {
    std::string folder;  // the library folder (a path)

    // The pictures, oldest import first; empty when the folder cannot be listed.
    std::vector<GiantWallpaperAsset> assets() const;
    // Whether `url` is a picture file of this library: exactly two levels
    // below the folder, in a UUID-named folder, with no link on the way.
    bool contains(const std::string& url) const;
    // Removes a picture file of the library (its folder stays); `delete` is
    // a keyword here.
    platform::Status remove(const std::string& url) const;
    // Copies a chosen picture into a new UUID folder.
    platform::Result<GiantWallpaperAsset> importUserWallpaper(const std::string& url) const;
};

// The listing order of library folders: creation date (missing: the distant
// past), equal dates by folder name.
bool wallpaperCreatedBefore(const std::string& a, const std::string& b);
// The asset of one picture folder: its first visible entry, when it decodes.
std::optional<GiantWallpaperAsset> userWallpaperAsset(const std::string& folder);

}  // namespace vistrel
