/*
 * Implements RestorationWallpaper by passing each call to the follower, the folder tint or the
 * copy clean-up, with no state beyond the three pointers. The default constructor picks the shared
 * objects; the other takes any set.
 */
#include "Vistrel/wallpaper/UnifiedWallpaperRestoration.h"

#include "Vistrel/wallpaper/FolderTintController.h"
#include "Vistrel/wallpaper/GiantWallpaperFollower.h"
#include "Vistrel/wallpaper/WallpaperCopyCleanup.h"

namespace vistrel {

// shared_from_this adds an owner to each shared object and makes no second one; it requires that a
// shared_ptr already owns them.
UnifiedWallpaperRestoration::UnifiedWallpaperRestoration()
    : UnifiedWallpaperRestoration(GiantWallpaperFollower::shared().shared_from_this(),
                                  FolderTintController::shared().shared_from_this(),
                                  WallpaperCopyCleanup::shared().shared_from_this()) {}

// The methods use these pointers without a test, so none may be null.
UnifiedWallpaperRestoration::UnifiedWallpaperRestoration(std::shared_ptr<GiantWallpaperFollower> follower,
                                                         std::shared_ptr<FolderTintController> folderTint,
                                                         std::shared_ptr<WallpaperCopyCleanup> cleanup)
    : follower_(std::move(follower)), folderTint_(std::move(folderTint)), cleanup_(std::move(cleanup)) {}

bool UnifiedWallpaperRestoration::followerBusy() const { return follower_->busy(); }

bool UnifiedWallpaperRestoration::hasAppliedSelection() const { return follower_->selection.has_value(); }

void UnifiedWallpaperRestoration::cancelFollower() { follower_->cancel(); }

// Follows with no particular picture URL.
void UnifiedWallpaperRestoration::follow(const std::vector<DisplayInfo>& displays) { follower_->follow(displays, std::nullopt); }

void UnifiedWallpaperRestoration::followSpaceChange() { follower_->followSpaceChange(); }

void UnifiedWallpaperRestoration::refreshFolderTint() { folderTint_->refresh(); }

void UnifiedWallpaperRestoration::scheduleCopyCleanup(double seconds) { cleanup_->schedule(seconds); }

}  // namespace vistrel
