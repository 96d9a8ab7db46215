/*
 * Keeps one picture spread over the displays in step with changes of their arrangement and of the
 * active Space. follow() settles which picture is wanted and has it cut on a queue, or takes
 * existing crops; quietUpdate() writes the crops through a transaction, settleTick() polls until
 * they are shown, and finish() saves the selection. cancel() raises `generation`, and the later
 * steps of a follow compare their own number with it, so an overtaken one ends without saving. The
 * follower's state belongs to the main thread, and the queue works on copies.
 */
#include "Vistrel/wallpaper/GiantWallpaperFollower.h"

#include <filesystem>
#include <regex>
#include <set>

#include "Vistrel/capture/CaptureGeometry.h"
#include "Vistrel/restoration/DisplayTopology.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/foundation/CollectionFilters.h"
#include "Vistrel/wallpaper/FolderTintController.h"
#include "Vistrel/wallpaper/WallpaperCancellation.h"
#include "Vistrel/wallpaper/WallpaperCopyCleanup.h"
#include "Vistrel/wallpaper/WallpaperFiles.h"
#include "platform/core/Clock.h"
#include "platform/core/Defaults.h"
#include "platform/core/Dispatch.h"
#include "platform/core/Files.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/core/Uuid.h"
#include "platform/spaces/SpacesServices.h"

namespace vistrel {

namespace {

using platform::plist::Value;

// A change of the copies runs the copy cleanup this long after it.
constexpr platform::Seconds kCleanupAfterChange{20};
// A quiet update is polled at this interval, so with the default settleLimit of 4 s it gets about
// 40 looks before it is given up.
constexpr platform::Seconds kSettlePoll{0.1};

// Matches the whole name: display-12.jpg passes, while display-.jpg and display-1.png do not. The
// pattern is static, so it is compiled on the first call and reused.
bool isCropName(const std::string& name) {
    static const std::regex pattern("^display-[0-9]+\\.jpg$");
    return std::regex_match(name, pattern);
}

std::optional<std::string> pathOf(const std::string& url) { return wallpaperFilePath(url); }

}  // namespace

// What one follow carries from the request to the saved selection. The callback of the cut and the
// settle timer share it, so it outlives the call of follow() that made it.
struct GiantWallpaperFollower::Follow {
    // The follower's counter as it stood when this follow began; a cancel() since then makes the
    // two differ.
    int generation = 0;
    std::shared_ptr<WallpaperCancellation> token;
    Completion completion;
    std::string signature;
    // Unset when the follow is to keep the picture already applied; quietUpdate() then checks
    // again that its crops are still shown before it writes.
    std::optional<std::string> source;
    Selection wanted;
    std::vector<DisplayInfo> displays;
};

// The constructor is private, which rules out make_shared, and a shared_ptr must own the object
// because its callbacks use weak_from_this().
std::shared_ptr<GiantWallpaperFollower> GiantWallpaperFollower::create(platform::System& system,
                                                                       platform::Defaults& preferences) {
    return std::shared_ptr<GiantWallpaperFollower>(new GiantWallpaperFollower(system, preferences));
}

// The hooks get working defaults because calling an empty std::function throws: the displays count
// as settled, nothing needs preserving and the main display is 0.
GiantWallpaperFollower::GiantWallpaperFollower(platform::System& system, platform::Defaults& defaults)
    : preferences(defaults), queue(system.makeQueue("Vistrel.giant-wallpaper.recut")), system_(system) {
    platform::System* sys = &system;
    isSettled = [] { return true; };
    makeTransaction = [sys] { return std::make_unique<GiantWallpaperTransaction>(*sys); };
    preserveOriginals = [](const GiantWallpaperPrepared&, GiantWallpaperTransaction&) { return platform::Status::success(); };
    copiesRoot = wallpaperCopiesRoot();
    mainDisplayID = [] { return std::uint32_t(0); };
    selection = decodeGiantWallpaperSelection(preferences.object(preferenceKey));
}

// Stops the timer and tells a running cut to stop, without rolling crops back. A cut that still
// returns finds the weak pointer expired and answers its completion with false.
GiantWallpaperFollower::~GiantWallpaperFollower() {
    if (timer) timer->cancel();
    if (cancellation) cancellation->stop();
}

void GiantWallpaperFollower::post() {
    if (sideEffects) system_.notificationCenter().post(unifiedWallpaperChangedNotification);
}

void GiantWallpaperFollower::scheduleCleanup(platform::Seconds delay) {
    if (sideEffects && cleanup) cleanup->schedule(delay);
}

// Stores the selection and notes for each of its crops which picture it came from. Notes of
// earlier crops are kept, since a display on another Space can still show one and
// wallpaperCropSource() has to trace it.
void GiantWallpaperFollower::save(const Selection& s) {
    platform::assertMainThread(system_.mainRunLoop());
    selection = s;
    preferences.set(preferenceKey, Value(encodeGiantWallpaperSelection(s)));
    platform::plist::Dictionary map;
    if (auto stored = preferences.dictionary(kGiantWallpaperCropSourcesDefaultsKey)) {
        // One value that is not a string discards the whole stored map, which then starts again
        // with the crops of this selection.
        bool strings = true;
        for (const auto& [crop, source] : *stored) strings &= source.asString() != nullptr;
        if (strings) map = *stored;
    }
    const std::string source = standardizedPath(pathOf(s.source).value_or(s.source));
    // Keys are standardized paths, the form wallpaperCropSource() looks up; another spelling of
    // the same path would not be found.
    for (const auto& [key, crop] : s.files) map[standardizedPath(pathOf(crop).value_or(crop))] = Value(source);
    preferences.set(kGiantWallpaperCropSourcesDefaultsKey, Value(map));
    post();
    scheduleCleanup(kCleanupAfterChange);
}

// cancel() goes first, because a running follow could otherwise save a selection again after the
// removal. The map of crop sources stays in the preferences.
void GiantWallpaperFollower::clearSelection() {
    platform::assertMainThread(system_.mainRunLoop());
    cancel();
    selection.reset();
    preferences.remove(preferenceKey);
    post();
}

// Ends the follow under way at whatever stage it is, and may be called when there is none. The
// raised generation makes callbacks that are already queued see themselves as overtaken.
void GiantWallpaperFollower::cancel() {
    platform::assertMainThread(system_.mainRunLoop());
    ++generation;
    if (cancellation) cancellation->stop();
    cancellation.reset();
    if (timer) timer->cancel();
    timer.reset();
    // These crops were written but not yet confirmed, so they are taken back. A display still on
    // its pending crop returns to the picture held in `before`; one that changed to another
    // picture in the meantime keeps it.
    if (transaction && pending) {
        for (const auto& screen : transaction->screens()) {
            std::optional<std::string> current, expected;
            if (auto picture = transaction->read(screen.id)) current = standardizedWallpaperURL(picture->url);
            if (auto it = pending->files.find(screen.key); it != pending->files.end())
                expected = standardizedWallpaperURL(it->second);
            auto before = transaction->before.find(screen.key);
            if (current == expected && before != transaction->before.end())
                (void)transaction->write(screen.id, before->second);
        }
    }
    transaction.reset();
    pending.reset();
    if (folderStage) {
        const std::string stage = *folderStage;
        folderStage.reset();
        if (folderTint) folderTint->finishStage(stage, false);
    }
    // A follow whose settle timer ran learns that it ended.
    if (auto settling = std::move(settling_)) {
        // A moved-from std::function has unspecified content, so it is emptied explicitly. This
        // comes before the call, so a completion that cancels again or starts another follow does
        // not get answered twice.
        settling_ = nullptr;
        settling(false);
    }
}

// Changed geometry cancels a running follow, as its crops would no longer fit. The notification is
// posted when the main display's key differs from last time, so repeating the same list is quiet.
void GiantWallpaperFollower::setDisplays(const std::vector<DisplayInfo>& list) {
    platform::assertMainThread(system_.mainRunLoop());
    if (displayTopologySignature(displays) != displayTopologySignature(list)) cancel();
    displays = list;
    const std::uint32_t main = mainDisplayID();
    std::optional<std::string> key;
    // The first display whose id or captureID equals the main ID wins. If none does, the key stays
    // unset, which counts as a change from a known key.
    for (const DisplayInfo& d : list)
        if (d.id == main || (d.captureID && *d.captureID == main)) {
            key = d.key;
            break;
        }
    if (key == observedMainKey) return;
    observedMainKey = key;
    post();
}

// An empty screen list gives false, because the loop below would otherwise accept it. The keys
// must also match `displays`, so a system list that differs from the last setDisplays() is not
// judged.
bool GiantWallpaperFollower::showsPrepared(const Selection& s, const GiantWallpaperTransaction& t) const {
    const auto screens = t.screens();
    if (screens.empty() || keysOf(screens) != keysOf(displays)) return false;
    for (const auto& screen : screens)
        if (!screenShowsCrop(screen, t, s.files)) return false;
    return true;
}

// Returns the remembered selection while its crops are shown and its source exists, and otherwise
// rebuilds one from the pictures on screen. For the rebuild they must all lead to one source: two
// displays with crops of different photographs give nothing.
std::optional<GiantWallpaperFollower::Selection> GiantWallpaperFollower::currentSelection() {
    if (busy() || !isSettled()) return std::nullopt;
    auto t = makeTransaction();
    const auto screens = t->screens();
    if (screens.empty() || keysOf(screens) != keysOf(displays)) return std::nullopt;
    if (selection && showsPrepared(*selection, *t) && wallpaperFileExists(selection->source)) return selection;
    std::map<std::string, std::string> files;
    std::optional<std::string> source;
    for (const auto& screen : screens) {
        auto picture = t->read(screen.id);
        if (!picture || !wallpaperFileExists(picture->url)) return std::nullopt;
        auto src = wallpaperCropSource(picture->url, screen.key);
        if (!src) return std::nullopt;
        const std::string s = standardizedWallpaperURL(*src);
        if (source && *source != s) return std::nullopt;
        source = s;
        files[screen.key] = picture->url;
    }
    // The empty signature marks the geometry as unknown, so follow() does not mistake the
    // selection for one already cut for the present arrangement.
    Selection rebuilt{*source, "", files, std::nullopt, std::nullopt};
    if (selection && standardizedWallpaperURL(selection->source) == *source) {
        rebuilt.assetName = selection->assetName;
        rebuilt.assetSource = selection->assetSource;
    }
    return rebuilt;
}

// Compares path, then size, then content, so files of different length are not read through. The
// answer is cached under the two paths in the order given; a comparison that fails counts as
// different.
bool GiantWallpaperFollower::isSamePhotograph(const std::string& a, const std::string& b) {
    const std::string pa = standardizedPath(pathOf(a).value_or(a)), pb = standardizedPath(pathOf(b).value_or(b));
    if (pa == pb) return true;
    const std::string key = pa + "\n" + pb;
    if (auto it = samePhotographs.find(key); it != samePhotographs.end()) return it->second;
    bool answer = false;
    auto sa = wallpaperFileSize(pa);
    if (sa && sa == wallpaperFileSize(pb)) {
        auto same = wallpaperFilesEqual(pa, pb);
        answer = same.value_or(false);
    }
    samePhotographs[key] = answer;
    return answer;
}

// Candidates come from the selection, then the stored map, then the crop's own folder, and the
// first whose file exists wins. A deleted source therefore does not hide a copy retained beside
// the crop.
std::optional<std::string> GiantWallpaperFollower::wallpaperCropSource(const std::string& crop,
                                                                       const std::string& displayKey) const {
    const std::string c = standardizedPath(pathOf(crop).value_or(crop));
    std::vector<std::string> candidates;
    if (selection)
        if (auto it = selection->files.find(displayKey);
            it != selection->files.end() && standardizedPath(pathOf(it->second).value_or(it->second)) == c)
            candidates.push_back(selection->source);
    if (auto map = preferences.dictionary(kGiantWallpaperCropSourcesDefaultsKey))
        if (auto it = map->find(c); it != map->end() && it->second.asString())
            candidates.push_back(fileURLText(*it->second.asString()));
    const std::string folder = platform::files::parent(c);
    // For copiesRoot/X/display-1.jpg the folder is copiesRoot/X and its parent is copiesRoot, so
    // the three names are tried in X. A crop nested deeper, or lying directly in the root, fails
    // this test.
    if (platform::files::parent(folder) == standardizedPath(copiesRoot) && isCropName(platform::files::lastComponent(c)))
        for (const char* name : {"original.jpg", "original.jpeg", "original.png"})
            candidates.push_back(fileURLText(folder + "/" + name));
    for (const std::string& candidate : candidates)
        if (wallpaperFileExists(candidate)) return candidate;
    return std::nullopt;
}

// Copies the picture into the folder of its crops under the name original, with its own extension,
// and saves that copy as the source, so a later recut does not depend on the first file staying in
// place. If the copy fails, nothing is saved and the former selection stands.
void GiantWallpaperFollower::retainSource(const GiantWallpaperPrepared& p) {
    cancel();
    if (p.files.empty()) return;
    auto crop = pathOf(p.files.begin()->second);
    auto source = pathOf(p.source);
    if (!crop || !source) return;
    const std::string folder = platform::files::parent(*crop);
    const std::string name = platform::files::lastComponent(*source);
    const auto dot = name.rfind('.');
    const std::string extension = dot == std::string::npos ? "" : name.substr(dot + 1);
    const std::string retained = fileURLText(folder + "/original." + extension);
    if (retained != p.source && !wallpaperFileExists(retained)) {
        std::error_code error;
        std::filesystem::copy_file(*source, folder + "/original." + extension, std::filesystem::copy_options::none, error);
        if (error) {
            appLog("Giant wallpaper source could not be retained: " +
                   errorText(platform::Error(error.message(), error.value(), "NSPOSIXErrorDomain")));
            return;
        }
    }
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    std::optional<std::string> assetName;
    // A retained copy has lost the photograph's name, so it is carried over from the selection if
    // that has the same source. Other names are kept whole: beach.v2.png splits at the last dot
    // into beach.v2 and png, and the asset name is beach.v2.png.
    if (stem == "original") {
        if (selection && selection->source == p.source) assetName = selection->assetName;
    } else {
        assetName = name;
    }
    std::optional<std::string> assetSource = p.source;
    // Applying the retained copy again keeps the earlier asset source instead of naming the copy
    // as its own origin.
    if (selection && selection->source == p.source) assetSource = selection->assetSource;
    save(Selection{retained, p.signature, p.files, assetName, assetSource});
    if (sideEffects && recordWallpaper) recordWallpaper(retained);
}

// A crop as old as the source still passes. The thumbnail tests that the file can be read as an
// image, beyond merely being there and not empty.
bool GiantWallpaperFollower::cropsVerified(const std::string& crop, double sourceDate) const {
    auto path = pathOf(crop);
    if (!path) return false;
    auto date = wallpaperFileModificationDate(*path);
    auto size = wallpaperFileSize(*path);
    return date && *date >= sourceDate && size && *size > 0 && imageThumbnail(*path, 1).has_value();
}

// The former follow is cancelled before currentSelection() is asked, since that gives nothing
// while busy() is true. The completion also gets false when there is nothing to do, for instance
// when the selection was already cut for this signature.
void GiantWallpaperFollower::follow(const std::vector<DisplayInfo>& list, const std::optional<std::string>& source,
                                    Completion completion) {
    platform::assertMainThread(system_.mainRunLoop());
    if (!completion) completion = [](bool) {};
    setDisplays(list);
    cancel();
    std::optional<Selection> wanted =
        source ? std::optional<Selection>(Selection{*source, "", {}, std::nullopt, std::nullopt}) : currentSelection();
    if (!isSettled() || !wanted) return completion(false);
    const std::string signature = displayTopologySignature(list);
    if (wanted->signature == signature) return completion(false);
    // Without a given source, the displays must still show the wanted crops; a picture set by
    // other means is not overwritten.
    if (!source && !showsPrepared(*wanted, *makeTransaction())) return completion(false);
    if (!wallpaperFileExists(wanted->source)) return completion(false);

    auto f = std::make_shared<Follow>();
    f->generation = generation;
    f->token = std::make_shared<WallpaperCancellation>();
    f->completion = std::move(completion);
    f->signature = signature;
    f->source = source;
    f->wanted = *wanted;
    f->displays = list;
    cancellation = f->token;

    // The same picture may already have crops that fit. The signatures are compared without
    // display IDs, the keys must agree and each crop must pass against the source's date; one
    // failure or a missing date leads to a new cut.
    if (source && selection && standardizedWallpaperURL(selection->source) == standardizedWallpaperURL(wanted->source)) {
        auto stored = topologySignatureIgnoringIDs(selection->signature);
        auto now = topologySignatureIgnoringIDs(signature);
        auto date = wallpaperFileModificationDate(pathOf(wanted->source).value_or(""));
        bool reuse = stored && now && *stored == *now && keysOf(selection->files) == keysOf(list) && date;
        for (auto it = selection->files.begin(); reuse && it != selection->files.end(); ++it)
            reuse = cropsVerified(it->second, *date);
        if (reuse) {
            appLog("startup wallpaper reusing verified crops for unchanged display geometry");
            GiantWallpaperPrepared prepared{signature, wanted->source, selection->files, std::nullopt, std::nullopt};
            quietUpdate(prepared, f);
            return;
        }
    }
    std::weak_ptr<GiantWallpaperFollower> weak = weak_from_this();
    // Holds the follower weakly, so a long cut does not keep it alive, yet the completion is still
    // answered when it is gone.
    auto cut = [weak, f](platform::Result<GiantWallpaperPrepared> result) {
        if (auto self = weak.lock()) self->quietUpdate(std::move(result), f);
        else f->completion(false);
    };
    if (prepareForTest) {
        prepareForTest(wanted->source, list, f->token, cut);
        return;
    }
    // Every recut goes into a new folder of its own directly in the copies root.
    const std::string destination = copiesRoot + "/" + platform::Uuid::generate().toString();
    // Read here because the queued block below uses copies and no member of the follower.
    const std::uint32_t main = mainDisplayID();
    // Kept for the process: a recut can end after the System is gone (at exit).
    std::shared_ptr<platform::RunLoopPoster> loop = system_.mainRunLoop().poster();
    queue->async([source = wanted->source, list, destination, token = f->token, main, cut, loop] {
        auto result = prepareGiantWallpaper(source, list, destination, token, main);
        loop->post([cut, result = std::move(result)]() mutable { cut(std::move(result)); });
    });
}

// Second half of a follow, entered with fresh or reused crops. Time may have passed since the
// request, so generation, settled state, geometry and signature are checked again before the first
// write, and each early exit answers false.
void GiantWallpaperFollower::quietUpdate(platform::Result<GiantWallpaperPrepared> result, const std::shared_ptr<Follow>& f) {
    auto stop = [&] { f->completion(false); };
    if (generation != f->generation || f->token->stopped()) return stop();
    cancellation.reset();
    if (!isSettled()) return stop();
    if (displayTopologySignature(displays) != f->signature) return stop();
    if (!result) {
        appLog("Giant wallpaper recut unavailable: " + errorText(result.error()));
        return stop();
    }
    GiantWallpaperPrepared prepared = std::move(*result);
    std::shared_ptr<GiantWallpaperTransaction> t = makeTransaction();
    if (prepared.signature != f->signature) return stop();
    if (!f->source && !showsPrepared(f->wanted, *t)) return stop();
    if (sideEffects && folderTint) folderStage = folderTint->beginStage(prepared, f->displays);
    // Runs while the transaction still reads the pictures that the crops are about to replace; a
    // failure here prevents the write.
    platform::Status applied = preserveOriginals(prepared, *t);
    if (applied) applied = t->applyWallpaperTransaction(prepared);
    if (!applied) {
        if (folderStage) {
            const std::string stage = *folderStage;
            folderStage.reset();
            if (folderTint) folderTint->finishStage(stage, false);
        }
        appLog("Giant wallpaper quiet update failed: " + errorText(applied.error()));
        return stop();
    }
    // From here on cancel() can undo the write, for which it needs both members.
    transaction = t;
    pending = prepared;
    const platform::HostTime start = system_.clock().hostReading();
    if (t->isSettled(prepared)) return finish(prepared, f);
    // The check above can itself take time, so the limit is tested before a timer starts. cancel()
    // rolls the displays back, and as settling_ is not set yet, stop() gives the single answer.
    if (system_.clock().hostReading() > start + settleLimit) {
        cancel();
        appLog("Giant wallpaper quiet update timed out");
        return stop();
    }
    settling_ = f->completion;
    std::weak_ptr<GiantWallpaperFollower> weak = weak_from_this();
    const platform::HostTime deadline = start + settleLimit;
    timer = system_.mainRunLoop().scheduleRepeating(kSettlePoll, [weak, f, prepared, deadline] {
        if (auto self = weak.lock()) self->settleTick(f, prepared, deadline);
    });
}

void GiantWallpaperFollower::endTimer() {
    if (timer) timer->cancel();
    timer.reset();
}

// One poll. A follow overtaken by cancel() ends here without a word, because cancel() has already
// answered it through settling_.
void GiantWallpaperFollower::settleTick(const std::shared_ptr<Follow>& f, const GiantWallpaperPrepared& prepared,
                                        platform::HostTime deadline) {
    if (generation != f->generation || !transaction) {
        endTimer();
        return;
    }
    if (transaction->isSettled(prepared)) {
        settling_ = nullptr;
        endTimer();
        finish(prepared, f);
        return;
    }
    // The settled check comes first, so crops that appear by a late tick still count as success.
    if (system_.clock().hostReading() <= deadline) return;
    // Emptied before cancel(), which would otherwise answer false as well and make the last line a
    // second answer.
    settling_ = nullptr;
    endTimer();
    cancel();
    appLog("Giant wallpaper quiet update timed out");
    f->completion(false);
}

// Saves under the signature the crops were cut for, then releases the transaction so that a later
// cancel() does not roll confirmed crops back. If a folder stage is open and not ready, the
// completion waits for it.
void GiantWallpaperFollower::finish(const GiantWallpaperPrepared& prepared, const std::shared_ptr<Follow>& f) {
    save(Selection{f->wanted.source, f->signature, prepared.files, f->wanted.assetName, f->wanted.assetSource});
    transaction.reset();
    pending.reset();
    if (!folderStage) return f->completion(true);
    const std::string stage = *folderStage;
    if (folderTint && folderTint->stage() == stage && !folderTint->stageReady()) {
        std::weak_ptr<GiantWallpaperFollower> weak = weak_from_this();
        const int g = f->generation;
        auto completion = f->completion;
        folderTint->stageWaiters.push_back([weak, stage, g, completion] {
            if (auto self = weak.lock()) self->finishFolderStage(stage, g, completion);
            else completion(false);
        });
        return;
    }
    if (generation != f->generation) return f->completion(false);
    folderStage.reset();
    if (folderTint) folderTint->finishStage(stage, true);
    f->completion(true);
}

// A differing generation means cancel() has already closed this stage, and folderStage may by now
// belong to a newer follow, so neither is touched.
void GiantWallpaperFollower::finishFolderStage(const std::string& stage, int g, const Completion& completion) {
    if (generation != g) return completion(false);
    folderStage.reset();
    if (folderTint) folderTint->finishStage(stage, true);
    completion(true);
}

// Each call plans its own run; repeats are tolerable because followSpaceChange() passes over
// displays that already show the current crop.
void GiantWallpaperFollower::scheduleFollowSpaceChange() {
    platform::assertMainThread(system_.mainRunLoop());
    std::weak_ptr<GiantWallpaperFollower> weak = weak_from_this();
    system_.mainRunLoop().scheduleOnce(platform::Seconds(0.5), [weak] {
        if (auto self = weak.lock()) self->followSpaceChange();
    });
}

// A held token means the observer is installed. The weak capture keeps the observer from holding
// the follower alive.
void GiantWallpaperFollower::installSpaceObserver() {
    if (spaceObserver) return;
    std::weak_ptr<GiantWallpaperFollower> weak = weak_from_this();
    spaceObserver = system_.notificationCenter().addObserver(platform::kActiveSpaceDidChangeNotification,
                                                             [weak](const platform::Notification&) {
                                                                 if (auto self = weak.lock()) self->scheduleFollowSpaceChange();
                                                             });
}

// Makes no new cut: the saved crops must fit the present geometry and cover exactly the keys of
// the screens, or nothing is touched.
void GiantWallpaperFollower::followSpaceChange() {
    platform::assertMainThread(system_.mainRunLoop());
    if (busy() || !isSettled() || !selection || selection->signature != displayTopologySignature(displays)) return;
    auto t = makeTransaction();
    const auto screens = t->screens();
    if (keysOf(screens) != keysOf(selection->files)) return;
    int moved = 0;
    for (const auto& screen : screens) {
        auto crop = selection->files.find(screen.key);
        if (crop == selection->files.end() || !wallpaperFileExists(crop->second)) continue;
        auto shown = t->read(screen.id);
        if (!shown || standardizedWallpaperURL(shown->url) == standardizedWallpaperURL(crop->second)) continue;
        auto shownPath = pathOf(shown->url);
        // A picture that is not a crop file in a folder uuidFolder() accepts under the copies root
        // stays as it is.
        if (!shownPath || !uuidFolder(*shownPath, copiesRoot) || !isCropName(platform::files::lastComponent(*shownPath)))
            continue;
        // While the old crop's file exists, its source must be the same photograph as the
        // selection's. Once the file is gone there is nothing to compare, and the path alone
        // decides.
        if (platform::files::exists(*shownPath)) {
            auto src = wallpaperCropSource(shown->url, screen.key);
            if (!src || !isSamePhotograph(*src, selection->source)) continue;
        }
        if (t->write(screen.id, ResolutionWallpaperKeeper::Picture{crop->second, cropPictureOptions()})) ++moved;
        else appLog("wallpaper Space follow unavailable for one display");
    }
    if (moved > 0) {
        appLog("wallpaper Space moved onto current copies displays=" + std::to_string(moved));
        scheduleCleanup(kCleanupAfterChange);
    }
}

}  // namespace vistrel
