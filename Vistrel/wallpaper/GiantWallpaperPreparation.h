#pragma once
// Cuts one source picture into one JPEG crop per display, as the displays are
// arranged, and takes the folder palette of the main display's crop. Runs off
// the main thread (the gallery's and the follower's queues); touches nothing
// shared but the token, which it reads before each display.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Vistrel/wallpaper/WallpaperFolderColour.h"
#include "platform/core/Result.h"

namespace vistrel {

struct DisplayInfo;
class WallpaperCancellation;

struct GiantWallpaperPrepared {
    std::string signature;                     // displayTopologySignature of the displays cut for
    std::string source;                        // file URL text exactly as passed in
    std::map<std::string, std::string> files;  // display key -> crop file URL text
    std::optional<WallpaperFolderColour::Palette> folderPalette;
    std::optional<std::string> folderPaletteFile;
};

// Crop files are "display-<i>.jpg" in `folder` (a path, created with its
// parents), i the display's position in `displays`. `mainDisplayID` is the
// system's main display, read by the caller on the main thread. Errors:
// Cocoa fileReadCorruptFile (no displays, token stopped at the start, source
// or crop unusable), userCancelled (stopped between displays),
// fileWriteUnknown (JPEG not written), or the file system's error. Crops
// already written stay after an error.
platform::Result<GiantWallpaperPrepared> prepareGiantWallpaper(const std::string& source,
                                                              const std::vector<DisplayInfo>& displays,
                                                              const std::string& folder,
                                                              const std::shared_ptr<WallpaperCancellation>& token,
                                                              std::uint32_t mainDisplayID);

// JPEG quality of the crops (0-100).
inline constexpr int kWallpaperCropQuality = 97;

}  // namespace vistrel
