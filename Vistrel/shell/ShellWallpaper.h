#pragma once
// The unified wallpaper's objects as the shell builds and wires them: the
// originals, the folder colours, the copy clean-up, the follower, the
// presenter and the hover previews. The production services make one set
// for the process; tests make their own over their System. Main thread.
#include <memory>

#include "Vistrel/shell/ShellServices.h"

namespace platform {
class Defaults;
class System;
}  // namespace platform

namespace vistrel {

class DisplayScalingController;
class DisplaySetupMemory;
class FolderTintController;
class GiantWallpaperFollower;
class GiantWallpaperOriginals;
class GiantWallpaperPresenter;
class WallpaperCopyCleanup;
class WallpaperHoverPresenter;

struct UnifiedWallpaper {
    std::shared_ptr<GiantWallpaperOriginals> originals;
    std::shared_ptr<FolderTintController> folderTint;
    std::shared_ptr<WallpaperCopyCleanup> cleanup;
    std::shared_ptr<GiantWallpaperFollower> follower;
    std::shared_ptr<GiantWallpaperPresenter> presenter;
    std::shared_ptr<WallpaperHoverPresenter> hover;
};

// The objects over `preferences`, wired to each other, the scaling engine
// and the setup memory (none of either: always settled, no recorded
// pictures). Their closures hold the others weakly, so a set made by a test
// goes with its last owner.
std::shared_ptr<UnifiedWallpaper> makeUnifiedWallpaper(platform::System& system, platform::Defaults& preferences,
                                                       DisplayScalingController* scaling, DisplaySetupMemory* memory);

// The launch, settings apply and quit calls over `wallpaper`. The launch
// puts back the pictures from before left over by the previous run, starts
// the folder colours, installs the setup memory's wallpaper step and the
// active-Space observer, and schedules the copy clean-up in 180 s; the
// apply cancels a presentation under way when the display topology changed.
WallpaperNeighbours unifiedWallpaperNeighbours(std::shared_ptr<UnifiedWallpaper> wallpaper, DisplaySetupMemory* memory);

}  // namespace vistrel
