/*
 * Keeps imported pictures on disk with one folder for each, and derives everything from the file
 * system on each call. Importing checks and decodes the source before it creates anything, then
 * copies under a hidden name and renames, so listing never meets a half-made copy. Listing sorts
 * the folders by creation time and takes one picture from each. Removal first asks contains, which
 * keeps deletion inside the library.
 */
#include "Vistrel/wallpaper/UserWallpaperLibrary.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

#include "Vistrel/displays/WallpaperSelection.h"
#include "Vistrel/foundation/BuildIdentity.h"
#include "platform/core/Files.h"
#include "platform/core/Uuid.h"
#include "platform/imaging/ImageFile.h"
#include "platform/spaces/DesktopPictures.h"

namespace vistrel {

namespace {

// Dot names are dropped, which is what hides an ".importing" copy from the listing.
std::vector<std::string> visibleEntries(const std::string& folder) {
    std::vector<std::string> out;
    for (const std::string& name : platform::files::listFolder(folder))
        if (!name.empty() && name.front() != '.') out.push_back(name);
    return out;
}

// Creation (birth) time; the distant past when the file system has none.
double creationDate(const std::string& path) {
    struct statx info {};
    // A successful statx may still lack a birth time, so the returned mask is tested too. A link
    // is dated by itself, not by its target.
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &info) == 0 && (info.stx_mask & STATX_BTIME))
        return double(info.stx_btime.tv_sec) + double(info.stx_btime.tv_nsec) / 1e9;
    return -std::numeric_limits<double>::max();
}

std::string fileNameWithoutExtension(const std::string& path) {
    std::string name = platform::files::lastComponent(path);
    auto dot = name.rfind('.');
    // Only the last extension goes: "a.tar.gz" gives "a.tar". A leading dot is no extension, so
    // ".name" stays whole.
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::optional<std::string> resolved(const std::string& path) {
    char buffer[PATH_MAX];
    // realpath also fails for a path that does not exist, so a missing file yields nullopt.
    if (!::realpath(path.c_str(), buffer)) return std::nullopt;
    return std::string(buffer);
}

platform::Error unreadable() { return platform::Error(kUnreadableWallpaperMessage, 1, kWallpaperErrorDomain); }

platform::Error fileError(int err, const std::string& what) {
    auto error = platform::Error::fromErrno(err, what);
    return error;
}

}  // namespace

bool wallpaperCreatedBefore(const std::string& a, const std::string& b) {
    const double da = creationDate(a), db = creationDate(b);
    // The name breaks ties, so folders without a birth time, which all compare equal, still list
    // in a fixed order.
    if (da == db) return platform::files::lastComponent(a) < platform::files::lastComponent(b);
    return da < db;
}

std::optional<GiantWallpaperAsset> userWallpaperAsset(const std::string& folder) {
    auto entries = visibleEntries(folder);
    // A folder emptied by remove ends here and drops out of the listing.
    if (entries.empty()) return std::nullopt;
    std::string picture = platform::files::join(folder, entries.front());
    // Only the first visible entry is tried; if it does not decode, the folder gives no asset.
    auto image = imageThumbnail(picture, kWallpaperThumbnailPixelSize);
    if (!image) return std::nullopt;
    return GiantWallpaperAsset{fileNameWithoutExtension(picture), fileURLText(picture), std::move(*image)};
}

std::vector<GiantWallpaperAsset> UserWallpaperLibrary::assets() const {
    std::vector<std::string> folders;
    for (const std::string& name : visibleEntries(folder)) folders.push_back(platform::files::join(folder, name));
    std::sort(folders.begin(), folders.end(), wallpaperCreatedBefore);
    std::vector<GiantWallpaperAsset> out;
    for (const std::string& f : folders)
        if (auto asset = userWallpaperAsset(f)) out.push_back(std::move(*asset));
    return out;
}

bool UserWallpaperLibrary::contains(const std::string& url) const {
    auto path = fileURLPath(url);
    if (!path) return false;
    const std::string file = standardizedPath(*path);
    const std::string item = platform::files::parent(file);
    const std::string root = standardizedPath(folder);
    if (platform::files::parent(item) != root) return false;
    if (!isUUIDString(platform::files::lastComponent(item))) return false;
    // Each level must resolve to itself. A link at or above any of them changes the result, and a
    // missing file gives nullopt, which equals no path.
    for (const std::string& p : {root, item, file})
        if (resolved(p) != p) return false;
    return true;
}

platform::Status UserWallpaperLibrary::remove(const std::string& url) const {
    auto path = fileURLPath(url);
    // A malformed URL, a path outside the library and a missing file all get the same refusal.
    if (!contains(url) || !path || !platform::files::exists(*path))
        return platform::Error("You do not have permission to remove the picture.", kFileWriteNoPermissionError,
                               platform::kCocoaErrorDomain);
    if (::unlink(path->c_str()) != 0) return fileError(errno, "remove " + *path);
    return platform::Status::success();
}

platform::Result<GiantWallpaperAsset> UserWallpaperLibrary::importUserWallpaper(const std::string& url) const {
    // Security-scoped access does not exist here: the chosen file is read with our own rights.
    auto path = fileURLPath(url);
    if (!path) return unreadable();
    auto header = platform::imaging::readImageHeader(*path, wallpaperReadLimits(kWallpaperThumbnailPixelSize));
    if (!header) return unreadable();
    const std::int64_t w = header->width, h = header->height;
    // The sides and the area are limited separately: 16384 x 16384 is exactly 268,435,456 and
    // passes, while 32768 x 32768 meets the side limit but fails on area. The 64-bit values keep
    // the product from overflowing.
    if (w < 1 || h < 1 || w > 32768 || h > 32768 || w * h > 268'435'456) return unreadable();
    // Decoded before the folder is made, so a refused picture leaves nothing behind.
    auto thumbnail = imageThumbnail(*path, kWallpaperThumbnailPixelSize);
    if (!thumbnail) return unreadable();

    const std::string item = platform::files::join(folder, platform::Uuid::generate().toString());
    if (auto made = platform::files::createFolders(item); !made) return made.error();
    const std::string importing = platform::files::join(item, ".importing");
    const std::string final = platform::files::join(item, platform::files::lastComponent(*path));
    std::error_code error;
    std::filesystem::copy_file(*path, importing, std::filesystem::copy_options::none, error);
    if (error) return fileError(error.value(), "copy " + *path);
    // Both names lie in the same folder, so the rename moves no data and the picture appears under
    // its visible name complete.
    if (::rename(importing.c_str(), final.c_str()) != 0) return fileError(errno, "move " + importing);
    return GiantWallpaperAsset{fileNameWithoutExtension(*path), fileURLText(final), std::move(*thumbnail)};
}

}  // namespace vistrel
