/*
 * Ties the shared wallpaper objects to launch, display changes and quit. The setup memory gets
 * closures through which it reaches the follower and the presenter, so it needs no link to either.
 * Beyond the started flag no state is kept here; the order of calls within each function is what
 * matters.
 */
#include "Vistrel/wallpaper/UnifiedWallpaperLifecycle.h"

#include "Vistrel/capture/CaptureGeometry.h"
#include "Vistrel/restoration/DisplayTopology.h"
#include "Vistrel/displays/DisplaySetupMemory.h"
#include "Vistrel/wallpaper/FolderTintController.h"
#include "Vistrel/wallpaper/GiantWallpaperFollower.h"
#include "Vistrel/wallpaper/GiantWallpaperOriginals.h"
#include "Vistrel/wallpaper/GiantWallpaperPresenter.h"
#include "Vistrel/wallpaper/WallpaperHoverPresenter.h"
#include "Vistrel/wallpaper/WallpaperCopyCleanup.h"

namespace vistrel {

namespace {

// The setup memory's view of the follower (the setup memory lives below this library).
void installSetupRecallWallpaper(DisplaySetupMemory& memory) {
    memory.restoreWallpaperAction = [](const std::string& url, const std::vector<DisplayInfo>& displays,
                                       std::function<void(bool)> completion) {
        GiantWallpaperFollower::shared().follow(displays, url, std::move(completion));
    };
    // The closures look up the shared objects on each call, so they report current state and not
    // the state at installation.
    SetupRecallWallpaper& w = memory.wallpaperFollower;
    w.presenterBusy = [] { return GiantWallpaperPresenter::shared().busy; };
    w.isSettled = [] { return GiantWallpaperFollower::shared().isSettled(); };
    w.cancel = [] { GiantWallpaperFollower::shared().cancel(); };
    w.clearSelection = [] { GiantWallpaperFollower::shared().clearSelection(); };
    w.selection = [] { return GiantWallpaperFollower::shared().selection; };
    w.currentPicture = [](std::uint32_t display) -> std::optional<std::string> {
        auto picture = ResolutionWallpaperKeeper::Picture::current(display);
        if (!picture) return std::nullopt;
        return picture->url;
    };
    w.cropSource = [](const std::string& url) -> std::optional<std::string> {
        GiantWallpaperFollower& follower = GiantWallpaperFollower::shared();
        // The first display in the follower's order that yields a crop source decides; none at all
        // gives nullopt.
        for (const auto& d : follower.displays)
            if (auto source = follower.wallpaperCropSource(url, d.key)) return source;
        return std::nullopt;
    };
}

}  // namespace

void startUnifiedWallpaper() {
    static bool started = false;
    // The flag is never reset, so a second call in the same process does nothing, even after
    // stopUnifiedWallpaper.
    if (started) return;
    started = true;
    GiantWallpaperOriginals::shared().restore();
    installSetupRecallWallpaper(DisplaySetupMemory::shared());
    GiantWallpaperFollower::shared().installSpaceObserver();
    FolderTintController::shared().start();
    WallpaperCopyCleanup::shared().schedule(180);
}

void applyUnifiedWallpaperDisplays(const std::vector<DisplayInfo>& displays) {
    GiantWallpaperPresenter& presenter = GiantWallpaperPresenter::shared();
    // The comparison needs the presenter's old list, so it must come before setDisplays;
    // afterwards both signatures would describe the same displays and no running presentation
    // would be cancelled.
    if (presenter.busy && displayTopologySignature(presenter.displays) != displayTopologySignature(displays))
        presenter.cancel(makeError(GiantWallpaperApplyError::changed));
    presenter.setDisplays(displays);
    GiantWallpaperFollower::shared().setDisplays(displays);
    WallpaperHoverPresenter::shared().update(displays);
}

void stopUnifiedWallpaper(std::function<void()> completion) {
    WallpaperHoverPresenter::shared().hide(true);
    GiantWallpaperPresenter::shared().cancel(makeError(GiantWallpaperApplyError::changed));
    GiantWallpaperFollower::shared().cancel();
    // Hover, presentation and follower are told to end before the folder colour goes back. The
    // completion is handed to this last step alone.
    FolderTintController::shared().restoreForShutdown(std::move(completion));
}

void restoreUnifiedWallpaperOriginals() { GiantWallpaperOriginals::shared().restore(); }

}  // namespace vistrel
