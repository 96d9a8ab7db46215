#pragma once
// The crop rule of the unified wallpaper and the small file helpers every
// wallpaper step shares: bounded decoding, file signatures, the geometry
// comparison that ignores display identifiers, the built-in wallpapers and
// the folders the program writes its copies into. Pure functions of their
// inputs and the file system; any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <QImage>

#include "Vistrel/displays/WallpaperSelection.h"
#include "platform/display/DisplayTypes.h"
#include "platform/imaging/ImageFile.h"

namespace vistrel {

struct DisplayInfo;

// A wallpaper choice: the picture file and its thumbnail (at most 1000
// pixels on its longer side).
struct GiantWallpaperAsset {
    std::string name;  // the file name without its extension
    std::string url;   // file URL text of the picture
    QImage image;
};

// Maximum pixel sizes of the bounded decodes.
inline constexpr int kWallpaperSourcePixelSize = 16000;   // a source being cut
inline constexpr int kWallpaperPreviewPixelSize = 8192;   // a hover preview
inline constexpr int kWallpaperThumbnailPixelSize = 1000; // gallery thumbnails and the import check

// Union of the frames, folded in list order; the zero rectangle for none.
platform::Rect displayUnion(const std::vector<DisplayInfo>& displays);

// The picture of a file URL (or a plain path) decoded upright through the
// image reader, scaled down to at most `maxPixelSize` on its longer side;
// none when it cannot be read. Pictures up to 32768 pixels a side and
// 268,435,456 pixels are accepted.
platform::imaging::ImageReadLimits wallpaperReadLimits(int maxPixelSize);
std::optional<QImage> imageThumbnail(const std::string& url, int maxPixelSize);

// "<path>:<modification time in seconds since 1970>", the time as the
// shortest decimal text of a double ("0.0" when it cannot be read).
std::string wallpaperFileSignature(const std::string& url);

// The display keys, frames and sizes of a topology signature, sorted and
// joined by ";": none when it has no record or a record without five fields.
std::optional<std::string> topologySignatureIgnoringIDs(const std::string& signature);

// The built-in wallpapers of a folder: visible .jpg, .jpeg and .png files in
// the Finder's name order, each with its 1000-pixel thumbnail and its name
// without the extension and without "-12K"; undecodable files skipped.
std::vector<GiantWallpaperAsset> listFolderImages(const std::optional<std::string>& folder);

// <Application Support>/Vistrel/Wallpapers: the folder of the crop folders.
std::string wallpaperCopiesRoot();
// The "Wallpapers" folder of the bundle's resources; none without a bundle.
std::optional<std::string> builtInWallpaperFolder();

// A path given as a file URL or as a plain absolute path; none otherwise.
std::optional<std::string> wallpaperFilePath(const std::string& url);
// Whether the file a URL (or path) names exists.
bool wallpaperFileExists(const std::string& url);
// Size in bytes of a regular file; none when it cannot be read.
std::optional<std::uint64_t> wallpaperFileSize(const std::string& path);
// Content modification date (seconds since 1970); none when it cannot be read.
std::optional<double> wallpaperFileModificationDate(const std::string& path);
// Whether two regular files hold the same bytes, read in chunks; none when
// either cannot be read (never a FIFO or device).
std::optional<bool> wallpaperFilesEqual(const std::string& a, const std::string& b);
// file URL text -> its standardised form (lexical, links not resolved).
std::string standardizedWallpaperURL(const std::string& url);

// Errors of the wallpaper steps: the Cocoa domain and its codes.
inline constexpr std::int64_t kUserCancelledError = 3072;
inline constexpr std::int64_t kFileReadCorruptFileError = 259;
inline constexpr std::int64_t kFileWriteUnknownError = 512;
inline constexpr std::int64_t kFileWriteNoPermissionError = 513;
inline constexpr std::int64_t kCoderReadCorruptError = 4864;

}  // namespace vistrel
