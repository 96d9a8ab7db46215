/*
 * Lets restoration code work through the RestorationWallpaper interface without knowing the
 * follower, the folder tint or the copy clean-up. Each call goes straight to one of the three
 * objects, and nothing is cached, so an answer reflects the follower's state at that moment. The
 * class is local to this file; callers get it through the factory at the end.
 */
#include "Vistrel/wallpaper/UnifiedRestorationWallpaper.h"

#include "Vistrel/restoration/RestorationWallpaper.h"
#include "Vistrel/wallpaper/FolderTintController.h"
#include "Vistrel/wallpaper/GiantWallpaperFollower.h"
#include "Vistrel/wallpaper/WallpaperCopyCleanup.h"
#include "platform/core/MainThread.h"

namespace vistrel {

namespace {

class UnifiedRestorationWallpaper final : public RestorationWallpaper {
public:
    // All three pointers must be non-null, because the methods use them without a test. Shared
    // ownership keeps the objects alive as long as this adapter.
    UnifiedRestorationWallpaper(std::shared_ptr<GiantWallpaperFollower> follower, std::shared_ptr<FolderTintController> folderTint,
                                std::shared_ptr<WallpaperCopyCleanup> cleanup)
        : follower_(std::move(follower)), folderTint_(std::move(folderTint)), cleanup_(std::move(cleanup)) {}
    bool followerBusy() const override { return follower_->busy(); }
    bool hasAppliedSelection() const override { return follower_->selection.has_value(); }
    void cancelFollower() override { follower_->cancel(); }
    // No picture URL is passed along, unlike a follow that names the picture to show.
    void follow(const std::vector<DisplayInfo>& displays) override { follower_->follow(displays, std::nullopt); }
    void followSpaceChange() override { follower_->followSpaceChange(); }
    void refreshFolderTint() override { folderTint_->refresh(); }
    void scheduleCopyCleanup(platform::Seconds delay) override { cleanup_->schedule(delay); }

private:
    std::shared_ptr<GiantWallpaperFollower> follower_;
    std::shared_ptr<FolderTintController> folderTint_;
    std::shared_ptr<WallpaperCopyCleanup> cleanup_;
};

}  // namespace

std::shared_ptr<RestorationWallpaper> makeUnifiedRestorationWallpaper(std::shared_ptr<GiantWallpaperFollower> follower,
                                                                      std::shared_ptr<FolderTintController> folderTint,
                                                                      std::shared_ptr<WallpaperCopyCleanup> cleanup) {
    platform::assertMainThread();
    return std::make_shared<UnifiedRestorationWallpaper>(std::move(follower), std::move(folderTint), std::move(cleanup));
}

}  // namespace vistrel
