#pragma once
// One change of every display's desktop picture to the crops of a prepared
// wallpaper, reversible: what each display showed before is remembered, a
// failed write puts it back, and the settled test tells whether every
// display shows its crop now. Reaches the displays only through its three
// stored operations. Main thread.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Vistrel/scaling/ResolutionWallpaperKeeper.h"
#include "platform/core/Result.h"

namespace platform {
class System;
}

namespace vistrel {

struct GiantWallpaperPrepared;

// The errors of the unified wallpaper flow.
enum class GiantWallpaperApplyError { changed = 0, unavailable = 1, notSettled = 2 };
inline constexpr const char* kGiantWallpaperApplyErrorDomain = "Vistrel.GiantWallpaperApplyError";
std::string errorDescription(GiantWallpaperApplyError error);
// The error with its description, the domain above and the raw order as code.
platform::Error makeError(GiantWallpaperApplyError error);
std::optional<GiantWallpaperApplyError> giantWallpaperApplyError(const platform::Error& error);

// Whether `screen` shows the file of `files` filed under its key (standardised
// file URLs; no picture and no file count as equal).
class GiantWallpaperTransaction;
bool screenShowsCrop(const ResolutionWallpaperKeeper::Screen& screen, const GiantWallpaperTransaction& transaction,
                     const std::map<std::string, std::string>& files);

class GiantWallpaperTransaction {
public:
    using Screen = ResolutionWallpaperKeeper::Screen;
    using Picture = ResolutionWallpaperKeeper::Picture;

    // The current screens, read and write of the System (the default operations).
    explicit GiantWallpaperTransaction(platform::System& system);
    // Over the current System.
    GiantWallpaperTransaction();
    GiantWallpaperTransaction(std::function<std::vector<Screen>()> screens,
                              std::function<std::optional<Picture>(std::uint32_t)> read,
                              std::function<platform::Status(std::uint32_t, const Picture&)> write);

    std::map<std::string, Picture> before;
    std::function<std::vector<Screen>()> screens;
    std::function<std::optional<Picture>(std::uint32_t)> read;
    std::function<platform::Status(std::uint32_t, const Picture&)> write;

    // Writes every screen's crop (stretched, no clipping, black fill).
    // changed: the screens' keys differ from the crops'; unavailable: a screen
    // has no readable picture or its crop file is gone (nothing written then);
    // the first failed write rolls back and is returned.
    platform::Status applyWallpaperTransaction(const GiantWallpaperPrepared& prepared);
    // Writes every remembered picture back, then forgets them. Never fails.
    void rollback();
    bool isSettled(const GiantWallpaperPrepared& prepared) const;
};

// The options every crop is written with.
platform::plist::Dictionary cropPictureOptions();

}  // namespace vistrel
