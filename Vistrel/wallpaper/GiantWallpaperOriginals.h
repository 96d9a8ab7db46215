#pragma once
// The picture each display had before any unified wallpaper replaced it,
// kept across launches (app defaults "giantWallpaperOriginals") and put back
// at launch and at quit, only on displays that still show one of the crops
// written since. Main thread.
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "Vistrel/wallpaper/GiantWallpaperTransaction.h"
#include "platform/core/PropertyList.h"

namespace platform {
class Defaults;
}

namespace vistrel {

inline constexpr const char* kGiantWallpaperOriginalsKey = "giantWallpaperOriginals";

class GiantWallpaperOriginals {
public:
    struct Original {
        std::string url;                    // file URL text of the picture from before
        platform::plist::Data options;      // its options as an XML property list
        std::set<std::string> replacements; // standardised crop URLs written since
        bool operator==(const Original&) const = default;

        // The picture back; options other than a dictionary of the allowed
        // value types are the Cocoa error coderReadCorrupt.
        platform::Result<ResolutionWallpaperKeeper::Picture> picture() const;
    };

    // Reads the stored originals of `preferences` (undecodable: none).
    explicit GiantWallpaperOriginals(platform::Defaults& preferences);

    platform::Defaults& preferences;
    const std::string key = kGiantWallpaperOriginalsKey;
    std::map<std::string, Original> originals;
    std::function<std::unique_ptr<GiantWallpaperTransaction>()> makeTransaction;

    // Records, before the first write, what each screen of `transaction`
    // shows; all or nothing.
    platform::Status record(const GiantWallpaperPrepared& prepared, GiantWallpaperTransaction& transaction);
    void restore();

private:
    platform::Status save(const std::map<std::string, Original>& value);
};

// The option archive: the options dictionary as an XML property list, and back.
platform::plist::Data archiveDesktopOptions(const platform::plist::Dictionary& options);
platform::Result<platform::plist::Dictionary> unarchiveDesktopOptions(const platform::plist::Data& data);

}  // namespace vistrel
