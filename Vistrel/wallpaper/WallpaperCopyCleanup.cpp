/*
 * Deletes wallpaper copy folders that no rule asks to keep. A pass begins on the main thread,
 * where a one-shot timer leads to a snapshot of the pictures in use, the connected displays, the
 * crop-source map and the time. A queue block then reads the system's property lists, chooses
 * folders and removes them, working on the snapshot instead of the object's members. Its result is
 * posted back to the main thread, which clears the running flag, prunes the crop-source map and
 * tells the owner. When the system's settings cannot be read, the pass ends with nothing removed.
 */
#include "Vistrel/wallpaper/WallpaperCopyCleanup.h"

#include <algorithm>
#include <limits>
#include <sys/stat.h>

#include "Vistrel/displays/WallpaperSelection.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/wallpaper/WallpaperFiles.h"
#include "platform/core/Clock.h"
#include "platform/core/Defaults.h"
#include "platform/core/Dispatch.h"
#include "platform/core/Files.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"

namespace vistrel {

namespace {

using platform::plist::Value;

// 16 MiB, the size limit handed to the file read.
constexpr std::uint64_t kMaxPropertyListBytes = 16u << 20;
// Stands in where a date is unknown: an age counted from it exceeds both keep periods below, so a
// missing date never keeps a folder.
constexpr double kDistantPast = -std::numeric_limits<double>::max();
// A copy a live Space shows on a display not connected now is kept for 30
// days after its last change; any copy folder for 10 minutes.
constexpr platform::Seconds kLiveSpaceCopyKept{2'592'000.0};
constexpr platform::Seconds kFreshCopyKept{600.0};

// None both when the file cannot be read and when its text does not parse; callers cannot tell the
// two apart.
std::optional<Value> readPropertyList(const std::string& path) {
    auto text = platform::files::readOwnedRegularFile(path, kMaxPropertyListBytes);
    if (!text) return std::nullopt;
    auto value = platform::plist::parseXml(*text);
    if (!value) return std::nullopt;
    return std::move(*value);
}

// Modification time of the entry itself (a link's own), none when unreadable.
std::optional<double> modified(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
    return double(info.st_mtim.tv_sec) + double(info.st_mtim.tv_nsec) / 1e9;
}

std::optional<std::string> folderOf(const std::string& file, const std::string& root) { return uuidFolder(file, root); }

// Text that cannot be turned into a path passes through unchanged instead of being dropped, so
// runIfReady still enters it among the protected files.
std::string asPath(const std::string& fileOrURL) { return wallpaperFilePath(fileOrURL).value_or(fileOrURL); }

}  // namespace

namespace WallpaperCopies {

// Walks the value depth first and returns paths in the order met, duplicates included; numbers,
// dates and other types add nothing.
std::vector<std::string> references(const Value& value) {
    std::vector<std::string> out;
    switch (value.type()) {
    case Value::Type::Data: {
        const auto* data = value.asData();
        // A data value may hold a whole property list of its own. It is parsed and searched the
        // same way, so a path under several such layers is still found; data that does not parse
        // adds nothing.
        if (auto parsed = platform::plist::parseXml(std::string(data->begin(), data->end()))) {
            auto inner = references(*parsed);
            out.insert(out.end(), inner.begin(), inner.end());
        }
        break;
    }
    case Value::Type::Dictionary:
        // Only the values are searched; a file URL used as a key is not reported.
        for (const auto& [key, v] : *value.asDictionary()) {
            auto inner = references(v);
            out.insert(out.end(), inner.begin(), inner.end());
        }
        break;
    case Value::Type::Array:
        for (const Value& v : *value.asArray()) {
            auto inner = references(v);
            out.insert(out.end(), inner.begin(), inner.end());
        }
        break;
    case Value::Type::String:
        if (value.asString()->rfind("file://", 0) == 0)
            if (auto path = fileURLPath(*value.asString())) out.push_back(*path);
        break;
    default: break;
    }
    return out;
}

// Accepts null so that the result of a lookup can be passed straight in. The references carry no
// display, which makes the selection judge them by age and not by what is connected.
void collect(const Value* value, bool liveSpace, std::vector<Reference>& into) {
    if (!value) return;
    for (const std::string& path : references(*value)) into.push_back({standardizedPath(path), std::nullopt, liveSpace});
}

std::optional<std::vector<Reference>> storeReferences(const std::string& storePath,
                                                      const std::optional<std::set<std::string>>& live) {
    auto store = readPropertyList(storePath);
    if (!store || !store->asDictionary()) return std::nullopt;
    const auto& top = *store->asDictionary();
    // "SystemDefault" alone does not make a usable store. None stops the whole pass, whereas an
    // empty list would count as a valid answer that protects nothing.
    if (!top.count("Spaces") && !top.count("Displays") && !top.count("AllSpacesAndDisplays")) return std::nullopt;
    std::vector<Reference> out;
    collect(platform::plist::find(top, "AllSpacesAndDisplays"), true, out);
    collect(platform::plist::find(top, "SystemDefault"), true, out);
    // The dictionary key is kept as the reference's display, to be looked up later in the set of
    // connected displays.
    auto byDisplay = [&](const Value* displays, bool liveSpace) {
        if (!displays || !displays->asDictionary()) return;
        for (const auto& [key, v] : *displays->asDictionary())
            for (const std::string& path : references(v)) out.push_back({standardizedPath(path), key, liveSpace});
    };
    byDisplay(platform::plist::find(top, "Displays"), true);
    if (const Value* spaces = platform::plist::find(top, "Spaces"); spaces && spaces->asDictionary()) {
        for (const auto& [space, v] : *spaces->asDictionary()) {
            // Without a list of live Spaces each Space counts as live, which errs towards keeping
            // copies. With a list, a Space missing from it gives references that the selection
            // passes over.
            const bool isLive = !live || live->count(space);
            // Gives the reference below something to bind to when a Space's value is not a
            // dictionary; both lookups then find nothing.
            static const platform::plist::Dictionary empty;
            const auto& d = v.asDictionary() ? *v.asDictionary() : empty;
            collect(platform::plist::find(d, "Default"), isLive, out);
            byDisplay(platform::plist::find(d, "Displays"), isLive);
        }
    }
    return out;
}

std::optional<std::set<std::string>> liveSpaces(const std::string& preferencesPath) {
    auto preferences = readPropertyList(preferencesPath);
    if (!preferences || !preferences->asDictionary()) return std::nullopt;
    // Returns null for a null parent, a parent that is not a dictionary or a missing key, so
    // lookups can be chained and checked once at the end.
    auto child = [](const Value* v, const char* key) -> const Value* {
        if (!v || !v->asDictionary()) return nullptr;
        auto it = v->asDictionary()->find(key);
        return it == v->asDictionary()->end() ? nullptr : &it->second;
    };
    const Value* monitors = child(child(&*preferences, "SpacesDisplayConfiguration"), "Management Data");
    monitors = child(monitors, "Monitors");
    if (!monitors || !monitors->asArray()) return std::nullopt;
    std::set<std::string> out;
    for (const Value& monitor : *monitors->asArray()) {
        const Value* spaces = child(&monitor, "Spaces");
        // A monitor without a list of Spaces is skipped and does not fail the read. If none has
        // one, the result is an empty set and not none, and storeReferences then treats no Space
        // as live.
        if (!spaces || !spaces->asArray()) continue;
        for (const Value& space : *spaces->asArray()) {
            const Value* uuid = child(&space, "uuid");
            out.insert(uuid && uuid->asString() ? *uuid->asString() : std::string());
        }
    }
    return out;
}

}  // namespace WallpaperCopies

std::string wallpaperStoreIndexURL(const std::string& home) {
    return home + "/Library/Application Support/com.apple.wallpaper/Store/Index.plist";
}

std::string spacesPreferencesURL(const std::string& home) { return home + "/Library/Preferences/com.apple.spaces.plist"; }

// Collects the candidate folders, builds the set to keep in several steps and returns the rest; it
// deletes nothing itself. The crop-source step has to come last, because it spreads from folders
// the earlier steps have kept. A root that is not a folder gives an empty decision.
CopyFolderDecision selectUnreferencedCopyFolders(const std::string& rootFolder, const std::set<std::string>& protectedFiles,
                                                 const std::vector<WallpaperCopies::Reference>& references,
                                                 const std::set<std::string>& connected,
                                                 const std::map<std::string, std::string>& cropSources, platform::WallTime now) {
    CopyFolderDecision decision;
    const std::string root = standardizedPath(rootFolder);
    if (!platform::files::isDirectory(root)) return decision;
    std::vector<std::string> candidates;
    std::map<std::string, double> newest;
    for (const std::string& name : platform::files::listFolder(root)) {
        // Entries whose name is not a UUID never become candidates, so whatever else lies in the
        // root stays.
        if (!isUUIDString(name)) continue;
        const std::string folder = root + "/" + name;
        struct stat info {};
        if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;  // a link is never a copy folder
        candidates.push_back(folder);
        // The folder's own date counts too: one being filled is not stale.
        double date = modified(folder).value_or(kDistantPast);
        // The newest date among the folder and its direct children counts: a folder dated 1000
        // holding a file dated 1500 is taken as 1500. Deeper levels are not looked at.
        for (const std::string& child : platform::files::listFolder(folder))
            if (auto d = modified(folder + "/" + child)) date = std::max(date, *d);
        newest[folder] = date;
    }
    // A folder that is not a candidate gets the distant past and so fails both limits. A date
    // later than now gives a negative age, which is under both limits and keeps the folder.
    auto age = [&](const std::string& folder) {
        auto it = newest.find(folder);
        return platform::Seconds(platform::secondsOf(now) - (it == newest.end() ? kDistantPast : it->second));
    };
    std::set<std::string> keep;
    // Files in use keep their folder whatever its age.
    for (const std::string& file : protectedFiles)
        if (auto f = folderOf(file, root)) keep.insert(*f);
    for (const auto& ref : references) {
        if (!ref.liveSpace) continue;
        auto f = folderOf(ref.file, root);
        if (!f) continue;
        // On a connected display the copy stays at any age. With no display named, none known to
        // be connected, or this one absent, the age decides: at 20 days (1,728,000 s) the folder
        // stays, at 40 days (3,456,000 s) this reference no longer keeps it.
        if (ref.display && !connected.empty() && connected.count(*ref.display)) keep.insert(*f);
        else if (age(*f) < kLiveSpaceCopyKept) keep.insert(*f);
    }
    for (const std::string& folder : candidates)
        if (age(folder) < kFreshCopyKept) keep.insert(folder);
    // A kept crop also keeps the folder of the picture it was cut from, through chains. Say folder
    // 3 is kept, its crop came from folder 2, and a crop in 2 came from folder 1. The first round
    // skips 2, then adds it because of 3; the second adds 1; the third adds nothing and ends the
    // loop. One round would lose folder 1.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [crop, source] : cropSources) {
            auto cropFolder = folderOf(crop, root);
            if (!cropFolder || !keep.count(*cropFolder)) continue;
            auto sourceFolder = folderOf(source, root);
            // Only folders found in the root are added, and the loop goes on only for a new
            // insertion, so crops that name each other cannot keep it running.
            if (sourceFolder && newest.count(*sourceFolder) && keep.insert(*sourceFolder).second) grew = true;
        }
    }
    for (const std::string& folder : candidates)
        if (!keep.count(folder)) decision.folders.push_back(folder);
    std::sort(decision.folders.begin(), decision.folders.end());
    // Counted from the candidates, since the keep set can also hold folders that are not among
    // them.
    decision.kept = candidates.size() - decision.folders.size();
    return decision;
}

CleanResult cleanWallpaperCopies(const std::optional<std::vector<WallpaperCopies::Reference>>& references,
                                 const std::string& root, const std::set<std::string>& protectedFiles,
                                 const std::set<std::string>& connected,
                                 const std::map<std::string, std::string>& cropSources, platform::WallTime now) {
    // None means the references are unknown, so no folder can be called unused. An empty list is
    // different: it was read, and the pass goes on.
    if (!references) {
        appLog("wallpaper copies kept: macOS wallpaper settings unreadable");
        return {0, true};
    }
    CopyFolderDecision decision = selectUnreferencedCopyFolders(root, protectedFiles, *references, connected, cropSources, now);
    std::size_t removed = 0;
    std::uint64_t bytes = 0;
    for (const std::string& folder : decision.folders) {
        // Summed before the removal, while the files can still be measured. Only regular files
        // directly in the folder count; links and subfolders add nothing.
        std::uint64_t size = 0;
        for (const std::string& child : platform::files::listFolder(folder)) {
            struct stat info {};
            if (::lstat((folder + "/" + child).c_str(), &info) == 0 && S_ISREG(info.st_mode)) size += std::uint64_t(info.st_size);
        }
        if (platform::files::removeAll(folder)) {
            ++removed;
            bytes += size;
        } else {
            appLog("wallpaper copy folder could not be removed");
        }
    }
    // Folders that could not be removed are reported as kept: with 10 kept, 4 chosen and 3
    // removed, the log says kept=11.
    appLog("wallpaper copies removed folders=" + std::to_string(removed) + " bytes=" + std::to_string(bytes) +
           " kept=" + std::to_string(decision.kept + decision.folders.size() - removed));
    return {removed, false};
}

// The constructor is private, which rules out make_shared. Going through a shared_ptr is required,
// because weak_from_this needs an owner.
std::shared_ptr<WallpaperCopyCleanup> WallpaperCopyCleanup::create(platform::System& system, platform::Defaults& preferences,
                                                                   std::string root, bool enabled) {
    return std::shared_ptr<WallpaperCopyCleanup>(new WallpaperCopyCleanup(system, preferences, std::move(root), enabled));
}

WallpaperCopyCleanup::WallpaperCopyCleanup(platform::System& system, platform::Defaults& defaults, std::string folder,
                                           bool on)
    : enabled(on), root(std::move(folder)), preferences(defaults), system_(system),
      queue_(system.makeQueue("Vistrel.wallpaper-copies")) {
    const std::string home = system.paths().home;
    // Holds its own copy of the home path and not the object, as it is called on the clean-up
    // queue, where the object may already be gone.
    systemReferences = [home] {
        return WallpaperCopies::storeReferences(wallpaperStoreIndexURL(home),
                                                WallpaperCopies::liveSpaces(spacesPreferencesURL(home)));
    };
}

bool WallpaperCopyCleanup::isScheduled() const { return timer_ && timer_->isValid(); }

void WallpaperCopyCleanup::schedule(platform::Seconds delay) {
    platform::assertMainThread(system_.mainRunLoop());
    if (!enabled) return;
    if (timer_) timer_->cancel();
    // A weak pointer keeps a pending timer from prolonging the object's life.
    std::weak_ptr<WallpaperCopyCleanup> weak = weak_from_this();
    timer_ = system_.mainRunLoop().scheduleOnce(
        delay,
        [weak] {
            if (auto self = weak.lock()) {
                // Cleared before the run, since runIfReady may schedule a retry; clearing it
                // afterwards would drop that new timer.
                self->timer_.reset();
                self->runIfReady();
            }
        },
        delay / 5);
}

namespace {
// Not ready yet (a wallpaper change runs): the run is tried again this long after.
constexpr platform::Seconds kNotReadyRetry{60};

std::map<std::string, std::string> cropSourceMap(const platform::Defaults& preferences, bool* wellFormed = nullptr) {
    std::map<std::string, std::string> map;
    auto stored = preferences.dictionary(kGiantWallpaperCropSourcesKey);
    if (wellFormed) *wellFormed = stored.has_value();
    if (!stored) return map;
    for (const auto& [crop, source] : *stored) {
        // All or nothing: one source that is not text gives an empty map and clears wellFormed, as
        // does a missing dictionary. That lets finishPass tell a malformed map from an empty one.
        if (!source.asString()) {
            if (wellFormed) *wellFormed = false;
            return {};
        }
        map[crop] = *source.asString();
    }
    return map;
}
}  // namespace

void WallpaperCopyCleanup::runIfReady() {
    platform::assertMainThread(system_.mainRunLoop());
    // A call during a pass is dropped, not remembered; the next pass needs another call or
    // schedule.
    if (!enabled || running_) return;
    if (!ready()) {
        // Ten not-ready runs in a row each set a retry, about ten minutes in total; the eleventh
        // sets none. Only a run that finds things ready resets the count.
        if (++waits_ <= 10) schedule(kNotReadyRetry);
        return;
    }
    waits_ = 0;
    running_ = true;
    std::set<std::string> protectedFiles;
    // Both sources are brought to standardised paths, the same form as the root they are matched
    // against.
    for (const std::string& f : appFiles()) protectedFiles.insert(standardizedPath(asPath(f)));
    for (const std::string& f : currentPictures()) protectedFiles.insert(standardizedPath(asPath(f)));
    auto connected = connectedDisplays();
    auto sources = cropSourceMap(preferences);
    const platform::WallTime now = system_.clock().wallReading();
    std::weak_ptr<WallpaperCopyCleanup> weak = weak_from_this();
    auto references = systemReferences;
    const std::string folder = root;
    // Kept for the process: a pass can end after the System is gone (at exit).
    std::shared_ptr<platform::RunLoopPoster> main = system_.mainRunLoop().poster();
    // The block uses local copies only. Naming a member in it would capture the bare object
    // pointer, and nothing here keeps the object alive until the block ends.
    queue_->async([=] {
        CleanResult result = cleanWallpaperCopies(references(), folder, protectedFiles, connected, sources, now);
        main->post([weak, result] {
            if (auto self = weak.lock()) self->finishPass(result.removed, result.unreadable);
        });
    });
}

void WallpaperCopyCleanup::finishPass(std::size_t removed, bool unreadable) {
    // Cleared first, so that onPassFinished can start another pass.
    running_ = false;
    if (!unreadable && removed > 0) {
        bool wellFormed = false;
        // Read afresh and not taken from the pass's snapshot: entries added in the meantime would
        // be lost when the map is written back.
        auto map = cropSourceMap(preferences, &wellFormed);
        if (wellFormed) {
            std::map<std::string, std::string> kept;
            // An entry goes when its crop file no longer exists; whether the source exists is not
            // asked.
            for (const auto& [crop, source] : map)
                if (platform::files::exists(crop)) kept[crop] = source;
            // Writes the preferences only when an entry was dropped.
            if (kept.size() != map.size()) {
                platform::plist::Dictionary stored;
                for (const auto& [crop, source] : kept) stored[crop] = Value(source);
                preferences.set(kGiantWallpaperCropSourcesKey, Value(stored));
            }
        }
    }
    if (onPassFinished) onPassFinished(removed, unreadable);
}

}  // namespace vistrel
