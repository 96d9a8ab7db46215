/*
 * Builds the wallpaper objects as one set and joins them through closures and pointers, then wraps
 * the set in the calls the shell makes at launch, on a display change and at quit.
 * makeUnifiedWallpaper creates the objects first and wires them afterwards, because most of the
 * wiring refers from one object to another. The follower is the centre: the folder colours, the
 * clean-up and the setup memory read its selection and wait for its settled state. That state in
 * turn combines the scaling engine with the presenter's busy flag. The System, the scaling engine
 * and the setup memory are captured as plain pointers, so they have to outlive the set.
 */
#include "Vistrel/shell/ShellWallpaper.h"

#include <functional>
#include <set>

#include "Vistrel/capture/CaptureGeometry.h"
#include "Vistrel/displays/DisplaySetupMemory.h"
#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/restoration/DisplayTopology.h"
#include "Vistrel/restoration/RestorationRippleView.h"
#include "Vistrel/scaling/DisplayScalingController.h"
#include "Vistrel/wallpaper/FolderTintController.h"
#include "Vistrel/wallpaper/GiantWallpaperFollower.h"
#include "Vistrel/wallpaper/GiantWallpaperOriginals.h"
#include "Vistrel/wallpaper/GiantWallpaperPresenter.h"
#include "Vistrel/wallpaper/WallpaperCopyCleanup.h"
#include "Vistrel/wallpaper/WallpaperFiles.h"
#include "Vistrel/wallpaper/WallpaperHoverPresenter.h"
#include "platform/appearance/SystemAppearance.h"
#include "platform/core/Bundle.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"
#include "platform/display/Screens.h"
#include "platform/spaces/DesktopPictures.h"

namespace vistrel {

namespace {

// The first copy cleanup runs this long after the launch.
constexpr platform::Seconds kCopyCleanupAfterStart{180};

// Zero stands for "no main display known" when the display service is missing.
std::uint32_t mainDisplayOf(platform::System& system) {
    auto* displays = system.find<platform::DisplayServices>();
    return displays ? displays->mainDisplayID() : 0;
}

// The clean-up and the folder colours act only for the program's own builds.
bool isOwnBuild() {
    return isOwnBundleIdentifier(platform::Bundle::main().identifier());
}

// The closures look things up when they are called, so they follow later changes of display and
// selection. They hold the follower weakly because the follower is itself given the tint object; a
// strong capture could keep both alive for good.
void wireFolderTint(platform::System& system, FolderTintController& tint, std::weak_ptr<GiantWallpaperFollower> weakFollower) {
    platform::System* sys = &system;
    tint.helperURL = []() -> std::optional<std::string> {
        if (!isOwnBuild()) return std::nullopt;
        return platform::Bundle::main().helperPath("Huemont");
    };
    // Finds the picture file that belongs to the main display: the follower's selection maps
    // display keys to files, so the main display's ID has to be turned into a key first.
    tint.source = [sys, weakFollower]() -> std::optional<std::string> {
        auto follower = weakFollower.lock();
        if (!follower) return std::nullopt;
        auto selection = follower->currentSelection();
        if (!selection) return std::nullopt;
        const std::uint32_t main = mainDisplayOf(*sys);
        for (const DisplayInfo& d : follower->displays)
            if (d.id == main || (d.captureID && *d.captureID == main)) {
                auto it = selection->files.find(d.key);
                // The first matching display decides. If it has no file the answer is empty, and
                // the displays after it are not tried.
                if (it == selection->files.end()) return std::nullopt;
                return it->second;
            }
        return std::nullopt;
    };
    // A follower that has gone counts as not ready here, the opposite of the setup memory's
    // isSettled below.
    tint.ready = [weakFollower] {
        auto follower = weakFollower.lock();
        return follower && follower->isSettled() && !follower->busy();
    };
    tint.mainID = [sys] { return mainDisplayOf(*sys); };
}

// Gives the clean-up its four questions: whether it may run now, which files the program refers
// to, which pictures the desktops show and which displays are online.
void wireCleanup(platform::System& system, WallpaperCopyCleanup& cleanup, std::weak_ptr<GiantWallpaperFollower> weakFollower,
                 std::weak_ptr<GiantWallpaperOriginals> weakOriginals, DisplaySetupMemory* memory) {
    platform::System* sys = &system;
    cleanup.ready = [weakFollower, memory] {
        auto follower = weakFollower.lock();
        // Without a setup memory the follower alone decides. With one, its phase has to be 0 too,
        // so a recall in another phase holds the clean-up back.
        return follower && follower->isSettled() && !follower->busy() && (!memory || memory->phase() == 0);
    };
    // Gathers paths from each place wired here that remembers a wallpaper: the stored profiles,
    // the recorded wallpaper, the originals, and the selection's source with its crops. The set
    // merges duplicates. A new place that remembers a path has to be added here, or the clean-up
    // will not hear of it.
    cleanup.appFiles = [weakFollower, weakOriginals, memory] {
        std::set<std::string> files;
        if (memory) {
            for (const auto& profile : memory->store().profiles())
                if (profile.wallpaper) files.insert(*profile.wallpaper);
            if (memory->wallpaper()) files.insert(*memory->wallpaper());
        }
        if (auto originals = weakOriginals.lock())
            for (const auto& [key, original] : originals->originals) files.insert(original.url);
        if (auto follower = weakFollower.lock())
            if (const auto& selection = follower->selection) {
                files.insert(selection->source);
                for (const auto& [key, crop] : selection->files) files.insert(crop);
            }
        return files;
    };
    // Asks the system for each screen's picture instead of relying on the follower's selection. A
    // screen without a picture URL is left out, and a missing service gives an empty list.
    cleanup.currentPictures = [sys] {
        std::vector<std::string> pictures;
        auto* screens = sys->find<platform::Screens>();
        auto* desktop = sys->find<platform::DesktopPictures>();
        if (screens && desktop)
            for (const auto& screen : screens->screens())
                if (auto url = desktop->desktopImageURL(screen.displayID)) pictures.push_back(*url);
        return pictures;
    };
    // Displays are named by UUID. An empty set can mean that the service is missing or the query
    // failed, not just that no display is online; a display without a UUID is skipped.
    cleanup.connectedDisplays = [sys] {
        std::set<std::string> uuids;
        auto* displays = sys->find<platform::DisplayServices>();
        if (!displays) return uuids;
        // At most 64 displays are asked for.
        auto list = displays->onlineDisplayList(64);
        if (!list.ok()) return uuids;
        for (auto id : list.value)
            if (auto uuid = displays->displayUUID(id)) uuids.insert(uuid->toString());
        return uuids;
    };
}

// The setup memory's view of the follower (the setup memory lives below the wallpaper library).
void installSetupRecallWallpaper(DisplaySetupMemory& memory, const UnifiedWallpaper& wallpaper) {
    std::weak_ptr<GiantWallpaperFollower> weakFollower = wallpaper.follower;
    std::weak_ptr<GiantWallpaperPresenter> weakPresenter = wallpaper.presenter;
    // The completion has to be answered on both paths: the follower takes it over when it is
    // alive, otherwise it gets false at once so that the caller is not left waiting.
    memory.restoreWallpaperAction = [weakFollower](const std::string& url, const std::vector<DisplayInfo>& displays,
                                                   std::function<void(bool)> completion) {
        if (auto follower = weakFollower.lock()) follower->follow(displays, url, std::move(completion));
        else if (completion) completion(false);
    };
    SetupRecallWallpaper& w = memory.wallpaperFollower;
    w.presenterBusy = [weakPresenter] {
        auto presenter = weakPresenter.lock();
        return presenter && presenter->busy;
    };
    // With no follower there is nothing to wait for, so the answer is true and a recall does not
    // stall on it.
    w.isSettled = [weakFollower] {
        auto follower = weakFollower.lock();
        return !follower || follower->isSettled();
    };
    w.cancel = [weakFollower] {
        if (auto follower = weakFollower.lock()) follower->cancel();
    };
    w.clearSelection = [weakFollower] {
        if (auto follower = weakFollower.lock()) follower->clearSelection();
    };
    // Hands out a copy of the selection, so the caller's value does not change when the follower's
    // does.
    w.selection = [weakFollower]() -> std::optional<GiantWallpaperSelection> {
        auto follower = weakFollower.lock();
        return follower ? follower->selection : std::nullopt;
    };
    w.currentPicture = [](std::uint32_t display) -> std::optional<std::string> {
        auto picture = ResolutionWallpaperKeeper::Picture::current(display);
        if (!picture) return std::nullopt;
        return picture->url;
    };
    // The URL alone does not say which display a crop was made for, so it is tried against each
    // display's key in turn and the first source found wins.
    w.cropSource = [weakFollower](const std::string& url) -> std::optional<std::string> {
        auto follower = weakFollower.lock();
        if (!follower) return std::nullopt;
        for (const auto& d : follower->displays)
            if (auto source = follower->wallpaperCropSource(url, d.key)) return source;
        return std::nullopt;
    };
}

}  // namespace

std::shared_ptr<UnifiedWallpaper> makeUnifiedWallpaper(platform::System& system, platform::Defaults& preferences,
                                                       DisplayScalingController* scaling, DisplaySetupMemory* memory) {
    auto w = std::make_shared<UnifiedWallpaper>();
    w->originals = std::make_shared<GiantWallpaperOriginals>(preferences);
    w->folderTint = FolderTintController::create(system, preferences);
    w->cleanup = WallpaperCopyCleanup::create(system, preferences, wallpaperCopiesRoot(), isOwnBuild());
    w->follower = GiantWallpaperFollower::create(system, preferences);
    w->presenter = GiantWallpaperPresenter::create(system);
    w->hover = WallpaperHoverPresenter::create(system);
    std::weak_ptr<GiantWallpaperFollower> follower = w->follower;
    std::weak_ptr<GiantWallpaperPresenter> presenter = w->presenter;
    std::weak_ptr<WallpaperHoverPresenter> hover = w->hover;
    std::weak_ptr<GiantWallpaperOriginals> originals = w->originals;
    // Without a scaling engine this is always true, so the rest of the wiring needs no null check
    // of its own.
    std::function<bool()> scalingSettled = [scaling] { return !scaling || scaling->isSettled(); };
    auto presenterBusy = [presenter] {
        auto p = presenter.lock();
        return p && p->busy;
    };
    platform::System* sys = &system;
    // The system's Reduce Motion setting, asked each time.
    auto reduceMotion = [sys] {
        auto* appearance = sys->find<platform::SystemAppearance>();
        return appearance && appearance->reduceMotion();
    };

    wireFolderTint(system, *w->folderTint, follower);
    wireCleanup(system, *w->cleanup, follower, originals, memory);

    GiantWallpaperFollower& f = *w->follower;
    f.sideEffects = true;
    // Settled means that scaling is at rest and no presentation is running. The folder colours,
    // the clean-up and the setup memory ask this same function through the follower, so a busy
    // presenter holds back all three.
    f.isSettled = [scalingSettled, presenterBusy] { return scalingSettled() && !presenterBusy(); };
    f.preserveOriginals = [originals](const GiantWallpaperPrepared& prepared, GiantWallpaperTransaction& t) -> platform::Status {
        auto o = originals.lock();
        // With the originals gone there is nowhere to record, and success lets the follower carry
        // on.
        if (!o) return platform::Status::success();
        return o->record(prepared, t);
    };
    f.mainDisplayID = [sys] { return mainDisplayOf(*sys); };
    f.folderTint = w->folderTint;
    f.cleanup = w->cleanup;
    f.recordWallpaper = [memory](const std::optional<std::string>& url) {
        if (memory) memory->recordWallpaper(url);
    };

    GiantWallpaperPresenter& p = *w->presenter;
    // The presenter gets the scaling state alone. The follower's isSettled would also count the
    // presenter's own busy flag, which is true during its own work.
    p.scalingSettled = scalingSettled;
    p.reduceMotion = reduceMotion;
    p.follower = w->follower;
    p.folderTint = w->folderTint;
    // A plain pointer, kept valid by the set: UnifiedWallpaper declares originals first, so its
    // members are released in reverse order and the presenter goes before them.
    p.originals = w->originals.get();
    // The presenter reaches the hover previews only through these four functions. Once the
    // previews have gone they answer with nothing or do nothing, so the presenter can call them
    // without checking.
    p.hover.previewOpacity = [hover](const std::string& source) -> std::optional<double> {
        auto h = hover.lock();
        if (!h) return std::nullopt;
        return h->previewOpacity(source);
    };
    p.hover.clearSelectedSource = [hover] {
        if (auto h = hover.lock()) h->selectedSource.reset();
    };
    p.hover.hide = [hover](bool immediately) {
        if (auto h = hover.lock()) h->hide(immediately);
    };
    p.hover.takeSelectionRipple = [hover](const std::string& key) -> std::shared_ptr<RestorationRippleView> {
        auto h = hover.lock();
        if (!h) return nullptr;
        return h->takeSelectionRipple(key);
    };

    WallpaperHoverPresenter& h = *w->hover;
    h.scalingSettled = scalingSettled;
    h.presenterBusy = presenterBusy;
    h.reduceMotion = reduceMotion;
    return w;
}

// Unlike the wiring above, these closures own the set, so it lives at least as long as one of them
// does.
WallpaperNeighbours unifiedWallpaperNeighbours(std::shared_ptr<UnifiedWallpaper> wallpaper, DisplaySetupMemory* memory) {
    WallpaperNeighbours n;
    // Shared between copies of the start function. A flag captured by value would be copied along
    // with the function, and each copy could then launch once more.
    auto started = std::make_shared<bool>(false);
    n.start = [wallpaper, memory, started] {
        if (*started) return;
        *started = true;
        // The originals go back first, before the recall step, the Space observer and the folder
        // colours are active.
        wallpaper->originals->restore();
        if (memory) installSetupRecallWallpaper(*memory, *wallpaper);
        wallpaper->follower->installSpaceObserver();
        wallpaper->folderTint->start();
        wallpaper->cleanup->schedule(kCopyCleanupAfterStart);
    };
    n.applyDisplays = [wallpaper](const std::vector<DisplayInfo>& displays) {
        GiantWallpaperPresenter& presenter = *wallpaper->presenter;
        // The comparison has to come before setDisplays, which replaces the presenter's old list;
        // afterwards both signatures would be equal and a changed topology would go unnoticed. A
        // presentation under way continues if the signature is the same.
        if (presenter.busy && displayTopologySignature(presenter.displays) != displayTopologySignature(displays))
            presenter.cancel(makeError(GiantWallpaperApplyError::changed));
        presenter.setDisplays(displays);
        wallpaper->follower->setDisplays(displays);
        wallpaper->hover->update(displays);
    };
    // The previews go at once, then the presentation and the follower are cancelled, so the folder
    // colours are restored last. The completion is handed to that restoration, not called here.
    n.stop = [wallpaper](std::function<void()> completion) {
        wallpaper->hover->hide(true);
        wallpaper->presenter->cancel(makeError(GiantWallpaperApplyError::changed));
        wallpaper->follower->cancel();
        wallpaper->folderTint->restoreForShutdown(std::move(completion));
    };
    n.restoreOriginals = [wallpaper] { wallpaper->originals->restore(); };
    n.refreshFolderTint = [wallpaper] { wallpaper->folderTint->refresh(); };
    return n;
}

}  // namespace vistrel
