/*
 * Changes the desktop picture of all screens as a unit. Applying first reads and checks
 * everything, keeping the old pictures in before, and only then writes; a failed write leads to
 * rollback, which puts the kept pictures back. A successful write does not prove that the system
 * shows the crop, so the caller polls isSettled and calls rollback itself if it gives up. Access
 * to the screens goes through three replaceable functions, which lets the same logic run without a
 * live system.
 */
#include "Vistrel/wallpaper/GiantWallpaperTransaction.h"

#include <set>

#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/CollectionFilters.h"
#include "Vistrel/wallpaper/GiantWallpaperPreparation.h"
#include "Vistrel/wallpaper/WallpaperFiles.h"
#include "platform/core/Files.h"
#include "platform/core/System.h"
#include "platform/spaces/DesktopPictures.h"

namespace vistrel {

std::string errorDescription(GiantWallpaperApplyError error) {
    switch (error) {
    case GiantWallpaperApplyError::changed:
        return "The display arrangement changed. Select the wallpaper again to prepare it for the new arrangement.";
    case GiantWallpaperApplyError::unavailable:
        return "The wallpaper could not be prepared for every connected display. Please try again.";
    case GiantWallpaperApplyError::notSettled:
        return "macOS did not finish changing every wallpaper. The previous wallpapers have been restored where possible.";
    }
    return {};
}

platform::Error makeError(GiantWallpaperApplyError error) {
    return platform::Error(errorDescription(error), std::int64_t(error), kGiantWallpaperApplyErrorDomain);
}

// The range test guards the cast: a code of 3, or an error without a code, gives none instead of
// an enum value with no name.
std::optional<GiantWallpaperApplyError> giantWallpaperApplyError(const platform::Error& error) {
    if (error.domain != kGiantWallpaperApplyErrorDomain || !error.code || *error.code < 0 || *error.code > 2)
        return std::nullopt;
    return GiantWallpaperApplyError(*error.code);
}

platform::plist::Dictionary cropPictureOptions() {
    platform::DesktopImageOptions options;
    // Each axis scales on its own, so a crop fills its screen even if rounding to whole pixels has
    // shifted its proportions slightly.
    options.imageScaling = std::uint32_t(platform::DesktopImageScaling::axesIndependently);
    options.allowClipping = false;
    options.fillColor = platform::DesktopColour{0, 0, 0, 1};
    return desktopImageOptionsDictionary(options);
}

bool screenShowsCrop(const ResolutionWallpaperKeeper::Screen& screen, const GiantWallpaperTransaction& transaction,
                     const std::map<std::string, std::string>& files) {
    std::optional<std::string> current, expected;
    // Both sides are standardised, as the system may spell the URL of the same file differently.
    if (auto picture = transaction.read(screen.id)) current = standardizedWallpaperURL(picture->url);
    if (auto it = files.find(screen.key); it != files.end()) expected = standardizedWallpaperURL(it->second);
    return current == expected;
}

// The functions keep a plain pointer to the system, which must outlive the transaction.
GiantWallpaperTransaction::GiantWallpaperTransaction(platform::System& system) {
    platform::System* sys = &system;
    screens = [sys] { return currentWallpaperScreens(*sys); };
    read = [sys](std::uint32_t id) { return Picture::current(*sys, id); };
    write = [sys](std::uint32_t id, const Picture& p) { return writeDesktopPicture(*sys, id, p); };
}

GiantWallpaperTransaction::GiantWallpaperTransaction() : GiantWallpaperTransaction(platform::System::current()) {}

GiantWallpaperTransaction::GiantWallpaperTransaction(std::function<std::vector<Screen>()> s,
                                                     std::function<std::optional<Picture>(std::uint32_t)> r,
                                                     std::function<platform::Status(std::uint32_t, const Picture&)> w)
    : screens(std::move(s)), read(std::move(r)), write(std::move(w)) {}

platform::Status GiantWallpaperTransaction::applyWallpaperTransaction(const GiantWallpaperPrepared& prepared) {
    const auto list = screens();
    // The sets of display keys must be equal, so a screen added or removed since the preparation
    // stops the change before anything is written.
    if (keysOf(list) != keysOf(prepared.files)) return makeError(GiantWallpaperApplyError::changed);
    before.clear();
    // A first pass without writes: an unreadable picture or a missing crop file on the last screen
    // still leaves all the others as they were.
    for (const Screen& screen : list) {
        auto picture = read(screen.id);
        if (!picture) return makeError(GiantWallpaperApplyError::unavailable);
        auto crop = prepared.files.find(screen.key);
        auto path = crop == prepared.files.end() ? std::nullopt : wallpaperFilePath(crop->second);
        if (!path || !platform::files::exists(*path)) return makeError(GiantWallpaperApplyError::unavailable);
        before[screen.key] = *picture;
    }
    for (const Screen& screen : list) {
        auto written = write(screen.id, Picture{prepared.files.at(screen.key), cropPictureOptions()});
        if (!written) {
            // Restores the screens not yet reached as well. If the second of three fails, the
            // first gets its old picture back, and the other two are written with the picture they
            // had before.
            rollback();
            return written.error();
        }
    }
    return platform::Status::success();
}

// Looks the screens up afresh and matches by key, so a display that is gone is skipped. One failed
// write is logged and the rest go on. Clearing before makes a second call write nothing, which
// matters because the presenter's cancel also rolls back after a failed apply.
void GiantWallpaperTransaction::rollback() {
    for (const Screen& screen : screens()) {
        auto it = before.find(screen.key);
        if (it == before.end()) continue;
        if (!write(screen.id, it->second)) appLog("Giant wallpaper rollback unavailable for one display");
    }
    before.clear();
}

bool GiantWallpaperTransaction::isSettled(const GiantWallpaperPrepared& prepared) const {
    const auto list = screens();
    // Checked first because the lookup with at() below would throw for a screen that has no crop.
    if (keysOf(list) != keysOf(prepared.files)) return false;
    for (const Screen& screen : list) {
        auto picture = read(screen.id);
        if (!picture) return false;
        if (standardizedWallpaperURL(picture->url) != standardizedWallpaperURL(prepared.files.at(screen.key))) return false;
    }
    return true;
}

}  // namespace vistrel
