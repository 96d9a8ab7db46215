#include "Vistrel/wallpaper/UnifiedRestorationWallpaper.h"

#include "Vistrel/restoration/RestorationWallpaper.h"
#include "Vistrel/wallpaper/FolderTintController.h"
#include "Vistrel/wallpaper/GiantWallpaperFollower.h"
#include "Vistrel/wallpaper/WallpaperCopyCleanup.h"

namespace vistrel {

namespace {

class UnifiedRestorationWallpaper final : public RestorationWallpaper {
public:
    bool followerBusy() const override { return GiantWallpaperFollower::shared().busy(); }
    bool hasAppliedSelection() const override { return GiantWallpaperFollower::shared().selection.has_value(); }
    void cancelFollower() override { GiantWallpaperFollower::shared().cancel(); }
    void follow(const std::vector<DisplayInfo>& displays) override {
        GiantWallpaperFollower::shared().follow(displays, std::nullopt);
    }
    void followSpaceChange() override { GiantWallpaperFollower::shared().followSpaceChange(); }
    void refreshFolderTint() override { FolderTintController::shared().refresh(); }
    void scheduleCopyCleanup(double seconds) override { WallpaperCopyCleanup::shared().schedule(seconds); }
};

}  // namespace

std::shared_ptr<RestorationWallpaper> makeUnifiedRestorationWallpaper() {
    return std::make_shared<UnifiedRestorationWallpaper>();
}

}  // namespace vistrel
