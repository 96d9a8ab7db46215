// The process-wide wallpaper objects and the wiring between them, the
// scaling engine, the setup memory and the window server. Each is made on
// first use over the current System and the app defaults and lives for the
// process; their closures look the others up when they run, so the order
// in which they are first used does not matter.
#include <functional>

#include "Vistrel/displays/DisplaySetupMemory.h"
#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/scaling/DisplayScalingController.h"
#include "Vistrel/wallpaper/FolderTintController.h"
#include "Vistrel/wallpaper/GiantWallpaperFollower.h"
#include "Vistrel/wallpaper/GiantWallpaperOriginals.h"
#include "Vistrel/wallpaper/GiantWallpaperPresenter.h"
#include "Vistrel/wallpaper/WallpaperCopyCleanup.h"
#include "Vistrel/wallpaper/WallpaperFiles.h"
#include "Vistrel/wallpaper/WallpaperHoverPresenter.h"
#include "Vistrel/restoration/RestorationRippleView.h"
#include "platform/appearance/SystemAppearance.h"
#include "platform/core/Bundle.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"
#include "platform/display/Screens.h"
#include "platform/spaces/DesktopPictures.h"

namespace vistrel {

namespace {

// Gives 0 when the display services are not registered. The closures below compare display ids
// with this value, so in that case they match only a display whose id is 0.
std::uint32_t mainDisplayOf(platform::System& system) {
    auto* displays = system.find<platform::DisplayServices>();
    return displays ? displays->mainDisplayID() : 0;
}

// The system's Reduce Motion setting, asked each time.
std::function<bool()> reduceMotionOf(platform::System& system) {
    // The closure keeps the System's address and looks the appearance service up again at each
    // call, so a changed setting counts without rebuilding it. The System must outlive the
    // closure. Without the service the answer is false, and motion is not reduced.
    platform::System* sys = &system;
    return [sys] {
        auto* appearance = sys->find<platform::SystemAppearance>();
        return appearance && appearance->reduceMotion();
    };
}

bool ownBuild() { return isOwnBundleIdentifier(platform::Bundle::main().identifier()); }

std::shared_ptr<GiantWallpaperFollower>& followerPointer();
std::shared_ptr<FolderTintController>& folderTintPointer();
std::shared_ptr<WallpaperCopyCleanup>& cleanupPointer();
std::shared_ptr<GiantWallpaperPresenter>& presenterPointer();
std::shared_ptr<WallpaperHoverPresenter>& hoverPointer();

// The shared instances are never destroyed: they own windows and timers that
// must not outlive the application object at exit.
std::shared_ptr<FolderTintController>& folderTintPointer() {
    // The factory runs inside the static's own initialisation, so it must not reach its own
    // accessor, directly or through another factory. Direct calls therefore run one way only: the
    // presenter makes the follower, and the follower makes this controller and the cleanup. Each
    // reference in the other direction sits in a closure that runs later.
    static auto* instance = new std::shared_ptr<FolderTintController>([] {
        platform::System& system = platform::System::current();
        auto c = FolderTintController::create(system, appDefaults());
        platform::System* sys = &system;
        // A build whose bundle identifier is not our own gets no tool path, so it never starts the
        // folder colour tool.
        c->helperURL = []() -> std::optional<std::string> {
            if (!ownBuild()) return std::nullopt;
            return platform::Bundle::main().helperPath("Huemont");
        };
        // Finds the crop that belongs to the main display. The result is empty when no selection
        // is current, when no known display is the main one, or when the selection has no crop for
        // it.
        c->source = [sys]() -> std::optional<std::string> {
            GiantWallpaperFollower& follower = GiantWallpaperFollower::shared();
            auto selection = follower.currentSelection();
            if (!selection) return std::nullopt;
            const std::uint32_t main = mainDisplayOf(*sys);
            // A display counts as the main one by its own id or by its capture id: with main 1, a
            // display with id 5 and captureID 1 matches. The first match ends the search, so a
            // missing crop there is not made up for by a later display.
            for (const DisplayInfo& d : follower.displays)
                if (d.id == main || (d.captureID && *d.captureID == main)) {
                    auto it = selection->files.find(d.key);
                    if (it == selection->files.end()) return std::nullopt;
                    return it->second;
                }
            return std::nullopt;
        };
        c->ready = [] {
            // Settled alone is not enough, because the follower can be busy with a cut of its own
            // while the scaling engine and the presenter rest.
            GiantWallpaperFollower& follower = GiantWallpaperFollower::shared();
            return follower.isSettled() && !follower.busy();
        };
        c->mainID = [sys] { return mainDisplayOf(*sys); };
        return c;
    }());
    return *instance;
}

std::shared_ptr<WallpaperCopyCleanup>& cleanupPointer() {
    static auto* instance = new std::shared_ptr<WallpaperCopyCleanup>([] {
        platform::System& system = platform::System::current();
        auto c = WallpaperCopyCleanup::create(system, appDefaults(), wallpaperCopiesRoot(), ownBuild());
        platform::System* sys = &system;
        c->ready = [] {
            GiantWallpaperFollower& follower = GiantWallpaperFollower::shared();
            // Besides a resting follower this needs the setup memory in phase 0, a condition the
            // folder tint does not have.
            return follower.isSettled() && !follower.busy() && DisplaySetupMemory::shared().phase() == 0;
        };
        // Collects the files that the saved profiles, the setup memory, the recorded originals and
        // the selection refer to. Several of them can name the same file, and the set folds the
        // repeats.
        c->appFiles = [] {
            std::set<std::string> files;
            DisplaySetupMemory& memory = DisplaySetupMemory::shared();
            for (const auto& profile : memory.store().profiles())
                if (profile.wallpaper) files.insert(*profile.wallpaper);
            if (memory.wallpaper()) files.insert(*memory.wallpaper());
            for (const auto& [key, original] : GiantWallpaperOriginals::shared().originals) files.insert(original.url);
            // This reads the stored selection, not currentSelection(), which comes back empty
            // during a cut or when a display shows another picture. The stored files are listed in
            // those moments too.
            if (const auto& selection = GiantWallpaperFollower::shared().selection) {
                files.insert(selection->source);
                for (const auto& [key, crop] : selection->files) files.insert(crop);
            }
            return files;
        };
        c->currentPictures = [sys] {
            std::vector<std::string> pictures;
            auto* screens = sys->find<platform::Screens>();
            auto* desktop = sys->find<platform::DesktopPictures>();
            // Both services are needed. A screen without a picture address is skipped, so the list
            // can be shorter than the list of screens, and it keeps duplicates.
            if (screens && desktop)
                for (const auto& screen : screens->screens())
                    if (auto url = desktop->desktopImageURL(screen.displayID)) pictures.push_back(*url);
            return pictures;
        };
        c->connectedDisplays = [sys] {
            std::set<std::string> uuids;
            auto* displays = sys->find<platform::DisplayServices>();
            // A missing service and a failed list both give the empty set, the same answer as no
            // display at all. A display without a UUID is left out.
            if (!displays) return uuids;
            auto list = displays->onlineDisplayList(64);
            if (!list.ok()) return uuids;
            for (auto id : list.value)
                if (auto uuid = displays->displayUUID(id)) uuids.insert(uuid->toString());
            return uuids;
        };
        return c;
    }());
    return *instance;
}

std::shared_ptr<GiantWallpaperFollower>& followerPointer() {
    static auto* instance = new std::shared_ptr<GiantWallpaperFollower>([] {
        platform::System& system = platform::System::current();
        auto f = GiantWallpaperFollower::create(system, appDefaults());
        platform::System* sys = &system;
        f->sideEffects = true;
        // The folder tint and the cleanup ask this through their own ready closures, so the
        // scaling engine and the presenter hold them back as well.
        f->isSettled = [] { return DisplayScalingController::shared().isSettled() && !GiantWallpaperPresenter::shared().busy; };
        // The originals are recorded with the transaction at hand, and what record() returns goes
        // back to the follower as the answer.
        f->preserveOriginals = [](const GiantWallpaperPrepared& prepared, GiantWallpaperTransaction& t) {
            return GiantWallpaperOriginals::shared().record(prepared, t);
        };
        f->mainDisplayID = [sys] { return mainDisplayOf(*sys); };
        // These two calls make the instances at once if nobody has used them yet. That is possible
        // because their factories touch the follower only inside closures.
        f->folderTint = folderTintPointer();
        f->cleanup = cleanupPointer();
        f->recordWallpaper = [](const std::optional<std::string>& url) { DisplaySetupMemory::shared().recordWallpaper(url); };
        return f;
    }());
    return *instance;
}

std::shared_ptr<GiantWallpaperPresenter>& presenterPointer() {
    static auto* instance = new std::shared_ptr<GiantWallpaperPresenter>([] {
        platform::System& system = platform::System::current();
        auto p = GiantWallpaperPresenter::create(system);
        // This asks the scaling engine alone. The follower's isSettled also turns false while this
        // presenter is busy, so using it here would make the presenter wait for itself.
        p->scalingSettled = [] { return DisplayScalingController::shared().isSettled(); };
        p->reduceMotion = reduceMotionOf(system);
        p->follower = followerPointer();
        p->folderTint = folderTintPointer();
        // A plain pointer, unlike the shared pointers above, so the originals object must live as
        // long as the presenter.
        p->originals = &GiantWallpaperOriginals::shared();
        // The hover presenter is looked up in each call and not stored. It asks this presenter for
        // busy in the same way, so neither needs the other in order to be made.
        p->hover.previewOpacity = [](const std::string& source) { return WallpaperHoverPresenter::shared().previewOpacity(source); };
        p->hover.clearSelectedSource = [] { WallpaperHoverPresenter::shared().selectedSource.reset(); };
        p->hover.hide = [](bool immediately) { WallpaperHoverPresenter::shared().hide(immediately); };
        p->hover.takeSelectionRipple = [](const std::string& key) { return WallpaperHoverPresenter::shared().takeSelectionRipple(key); };
        return p;
    }());
    return *instance;
}

std::shared_ptr<WallpaperHoverPresenter>& hoverPointer() {
    static auto* instance = new std::shared_ptr<WallpaperHoverPresenter>([] {
        platform::System& system = platform::System::current();
        auto h = WallpaperHoverPresenter::create(system);
        h->scalingSettled = [] { return DisplayScalingController::shared().isSettled(); };
        h->presenterBusy = [] { return GiantWallpaperPresenter::shared().busy; };
        h->reduceMotion = reduceMotionOf(system);
        return h;
    }());
    return *instance;
}

}  // namespace

// These accessors give references into objects that are held for the whole process, so a caller
// may keep one.
WallpaperHoverPresenter& WallpaperHoverPresenter::shared() { return *hoverPointer(); }
GiantWallpaperFollower& GiantWallpaperFollower::shared() { return *followerPointer(); }
FolderTintController& FolderTintController::shared() { return *folderTintPointer(); }
WallpaperCopyCleanup& WallpaperCopyCleanup::shared() { return *cleanupPointer(); }
GiantWallpaperPresenter& GiantWallpaperPresenter::shared() { return *presenterPointer(); }

}  // namespace vistrel
