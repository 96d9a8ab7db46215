#pragma once
// The applied unified wallpaper as the setup store and setup recall read it:
// the coded form under "giantWallpaperAppliedSelection" (source picture, the
// display topology signature it was cut for, one crop per display key), the
// file URL helpers and the crop rule the wallpaper and the map share.
#include <map>
#include <optional>
#include <string>

#include "platform/display/DisplayTypes.h"
#include "platform/core/PropertyList.h"

namespace vistrel {

inline constexpr const char* kGiantWallpaperAppliedSelectionKey = "giantWallpaperAppliedSelection";

struct GiantWallpaperSelection {
    std::string source;                        // file URL text of the source picture
    std::string signature;                     // displayTopologySignature of the displays it was cut for
    std::map<std::string, std::string> files;  // display key -> crop file URL text
    std::optional<std::string> assetName;
    std::optional<std::string> assetSource;
    bool operator==(const GiantWallpaperSelection&) const = default;
};

// The selection from its stored data value (UTF-8 JSON); nullopt when it is
// missing, not data, or lacks "source", "signature" or "files" of the right types.
std::optional<GiantWallpaperSelection> decodeGiantWallpaperSelection(const std::optional<platform::plist::Value>& stored);
platform::plist::Data encodeGiantWallpaperSelection(const GiantWallpaperSelection& selection);

// The local path of a file URL ("file:///a%20b" gives "/a b"); nullopt for other URLs.
std::optional<std::string> fileURLPath(const std::string& url);
// The file URL text of an absolute path.
std::string fileURLText(const std::string& path);

// The unified wallpaper's crop rule: the part of a picture of `imageSize`
// pixels that lies under `display` (screen coordinates, y up) when the
// picture is scaled to cover `unionRect` and centred on it: pixels, origin
// at the picture's top left, y down. The zero rectangle when a size is not
// positive (NaN included).
platform::Rect wallpaperCropRect(platform::Size imageSize, const platform::Rect& display, const platform::Rect& unionRect);

}  // namespace vistrel
