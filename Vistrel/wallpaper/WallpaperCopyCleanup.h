#pragma once
// Deletes copy folders (the UUID folders of crops under the copies root)
// that nothing can show any more: not the program (its own records and the
// pictures shown now), not a live Space of the system's wallpaper store, not
// a display that may come back, and nothing written in the last ten
// minutes. Decides and deletes on "Vistrel.wallpaper-copies"; links are
// never followed when listing, summing or removing.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/core/Duration.h"
#include "platform/core/PropertyList.h"

namespace platform {
class Defaults;
class DispatchQueue;
class System;
class Timer;
}

namespace vistrel {

inline constexpr const char* kGiantWallpaperCropSourcesKey = "giantWallpaperCropSources";

namespace WallpaperCopies {

struct Reference {
    std::string file;                // standardised path
    std::optional<std::string> display;
    bool liveSpace = true;
    bool operator==(const Reference&) const = default;
};

// Every "file://" text inside a property-list value, also inside data that
// parses as an XML property list; as paths.
std::vector<std::string> references(const platform::plist::Value& value);
void collect(const platform::plist::Value* value, bool liveSpace, std::vector<Reference>& into);
// The references of the system's wallpaper store; none when it cannot be
// read or has none of "Spaces", "Displays" and "AllSpacesAndDisplays".
std::optional<std::vector<Reference>> storeReferences(const std::string& storePath,
                                                      const std::optional<std::set<std::string>>& liveSpaces);
// The Space UUIDs of the system's Spaces preferences; none when unreadable.
std::optional<std::set<std::string>> liveSpaces(const std::string& preferencesPath);

}  // namespace WallpaperCopies

// The system's files, under a home folder.
std::string wallpaperStoreIndexURL(const std::string& home);
std::string spacesPreferencesURL(const std::string& home);

struct CopyFolderDecision {
    std::vector<std::string> folders;  // to delete, ascending by path
    std::size_t kept = 0;
};

// The decision of one pass: root, the pictures still in use (standardised
// paths), the store references, the connected display UUIDs, the crop-source
// map and the wall clock now.
CopyFolderDecision selectUnreferencedCopyFolders(const std::string& root, const std::set<std::string>& protectedFiles,
                                                 const std::vector<WallpaperCopies::Reference>& references,
                                                 const std::set<std::string>& connected,
                                                 const std::map<std::string, std::string>& cropSources, platform::WallTime now);

struct CleanResult {
    std::size_t removed = 0;
    bool unreadable = false;
};
// One pass on the clean-up queue; logs its outcome.
CleanResult cleanWallpaperCopies(const std::optional<std::vector<WallpaperCopies::Reference>>& references,
                                 const std::string& root, const std::set<std::string>& protectedFiles,
                                 const std::set<std::string>& connected,
                                 const std::map<std::string, std::string>& cropSources, platform::WallTime now);

class WallpaperCopyCleanup : public std::enable_shared_from_this<WallpaperCopyCleanup> {
public:
    static std::shared_ptr<WallpaperCopyCleanup> create(platform::System& system, platform::Defaults& preferences,
                                                        std::string root, bool enabled);

    const bool enabled;
    const std::string root;
    platform::Defaults& preferences;
    std::function<bool()> ready = [] { return true; };
    std::function<std::set<std::string>()> appFiles = [] { return std::set<std::string>{}; };       // file URLs or paths
    std::function<std::vector<std::string>()> currentPictures = [] { return std::vector<std::string>{}; };
    std::function<std::set<std::string>()> connectedDisplays = [] { return std::set<std::string>{}; };
    std::function<std::optional<std::vector<WallpaperCopies::Reference>>()> systemReferences;
    // After each pass: (removed, unreadable). Main thread.
    std::function<void(std::size_t, bool)> onPassFinished;

    // Replaces the pending run with one after `delay` (tolerance a fifth).
    void schedule(platform::Seconds delay);
    void runIfReady();
    bool running() const { return running_; }
    int waits() const { return waits_; }
    bool isScheduled() const;

private:
    WallpaperCopyCleanup(platform::System& system, platform::Defaults& preferences, std::string root, bool enabled);
    void finishPass(std::size_t removed, bool unreadable);

    platform::System& system_;
    std::shared_ptr<platform::Timer> timer_;
    bool running_ = false;
    int waits_ = 0;
    std::shared_ptr<platform::DispatchQueue> queue_;
};

}  // namespace vistrel
