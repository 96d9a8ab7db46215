#pragma once
// The unified wallpaper's side of the change presentation: the follower's
// state and follows, the folder colour refresh and the copy clean-up, over
// the shared objects unless others are handed in. Main thread only.
#include <memory>

#include "Vistrel/restoration/RestorationWallpaper.h"

namespace vistrel {

class FolderTintController;
class GiantWallpaperFollower;
class WallpaperCopyCleanup;

class UnifiedWallpaperRestoration final : public RestorationWallpaper {
public:
    UnifiedWallpaperRestoration();  // the shared follower, folder colours and clean-up
    UnifiedWallpaperRestoration(std::shared_ptr<GiantWallpaperFollower> follower, std::shared_ptr<FolderTintController> folderTint,
                                std::shared_ptr<WallpaperCopyCleanup> cleanup);

    bool followerBusy() const override;
    bool hasAppliedSelection() const override;
    void cancelFollower() override;
    void follow(const std::vector<DisplayInfo>& displays) override;
    void followSpaceChange() override;
    void refreshFolderTint() override;
    void scheduleCopyCleanup(double seconds) override;

private:
    std::shared_ptr<GiantWallpaperFollower> follower_;
    std::shared_ptr<FolderTintController> folderTint_;
    std::shared_ptr<WallpaperCopyCleanup> cleanup_;
};

}  // namespace vistrel
