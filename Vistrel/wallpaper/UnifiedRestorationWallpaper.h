#pragma once
// The unified wallpaper as the change presentation asks it: the follower,
// the folder tint and the copy clean-up. Main thread only.
#include <memory>

namespace vistrel {

class FolderTintController;
class GiantWallpaperFollower;
class RestorationWallpaper;
class WallpaperCopyCleanup;

// Over the given follower, folder tint and clean-up, which it keeps.
std::shared_ptr<RestorationWallpaper> makeUnifiedRestorationWallpaper(std::shared_ptr<GiantWallpaperFollower> follower,
                                                                      std::shared_ptr<FolderTintController> folderTint,
                                                                      std::shared_ptr<WallpaperCopyCleanup> cleanup);

}  // namespace vistrel
