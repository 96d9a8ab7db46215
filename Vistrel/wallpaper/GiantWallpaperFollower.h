#pragma once
// Remembers the applied unified wallpaper (its picture, which crop went to
// which display, and the geometry it was cut for) and follows the displays:
// after an arrangement, resolution or setup change it cuts the picture again
// on "Vistrel.giant-wallpaper.recut" and quietly writes the new crops; after
// a Space switch it moves displays that show an older crop of the same
// picture onto the current one. Main thread, apart from the cut.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Vistrel/displays/WallpaperSelection.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "Vistrel/wallpaper/GiantWallpaperPreparation.h"
#include "Vistrel/wallpaper/GiantWallpaperTransaction.h"
#include "platform/core/Duration.h"
#include "platform/core/Notifications.h"

namespace platform {
class Defaults;
class DispatchQueue;
class System;
class Timer;
}

namespace vistrel {

class FolderTintController;
class WallpaperCancellation;
class WallpaperCopyCleanup;

inline constexpr const char* unifiedWallpaperChangedNotification = "VistrelUnifiedWallpaperChanged";
inline constexpr const char* kGiantWallpaperCropSourcesDefaultsKey = "giantWallpaperCropSources";

class GiantWallpaperFollower : public std::enable_shared_from_this<GiantWallpaperFollower> {
public:
    using Selection = GiantWallpaperSelection;
    using Completion = std::function<void(bool)>;
    using PrepareCompletion = std::function<void(platform::Result<GiantWallpaperPrepared>)>;

    // A follower over `preferences` with its stored selection loaded. It has
    // side effects (notifications, clean-up, folder stages, the setup memory)
    // only when `sideEffects` is set, as the application's one has.
    static std::shared_ptr<GiantWallpaperFollower> create(platform::System& system, platform::Defaults& preferences);
    ~GiantWallpaperFollower();

    platform::Defaults& preferences;
    const std::string preferenceKey = kGiantWallpaperAppliedSelectionKey;
    std::optional<Selection> selection;
    std::vector<DisplayInfo> displays;
    int generation = 0;
    std::shared_ptr<WallpaperCancellation> cancellation;
    std::shared_ptr<platform::Timer> timer;
    std::optional<std::string> observedMainKey;
    std::optional<std::string> folderStage;
    std::shared_ptr<GiantWallpaperTransaction> transaction;
    std::optional<GiantWallpaperPrepared> pending;
    std::shared_ptr<platform::DispatchQueue> queue;
    std::function<bool()> isSettled;
    std::function<std::unique_ptr<GiantWallpaperTransaction>()> makeTransaction;
    std::function<platform::Status(const GiantWallpaperPrepared&, GiantWallpaperTransaction&)> preserveOriginals;
    std::function<void(const std::string& source, const std::vector<DisplayInfo>&,
                       const std::shared_ptr<WallpaperCancellation>&, PrepareCompletion)>
        prepareForTest;
    std::string copiesRoot;
    platform::ObserverToken spaceObserver;
    std::map<std::string, bool> samePhotographs;
    std::function<std::uint32_t()> mainDisplayID;

    // Side effects (the application's follower).
    bool sideEffects = false;
    std::shared_ptr<FolderTintController> folderTint;
    std::shared_ptr<WallpaperCopyCleanup> cleanup;
    std::function<void(const std::optional<std::string>&)> recordWallpaper;
    // How long a quiet update waits for macOS to show the crops.
    platform::Seconds settleLimit{4.0};

    bool busy() const { return cancellation || transaction || pending; }

    void save(const Selection& selection);
    void clearSelection();
    void cancel();
    void setDisplays(const std::vector<DisplayInfo>& list);
    std::optional<Selection> currentSelection();
    bool showsPrepared(const Selection& selection, const GiantWallpaperTransaction& transaction) const;
    bool isSamePhotograph(const std::string& a, const std::string& b);
    void retainSource(const GiantWallpaperPrepared& prepared);
    // The source picture (file URL) a shown crop was cut from.
    std::optional<std::string> wallpaperCropSource(const std::string& crop, const std::string& displayKey) const;

    // Follows `list` with the applied picture (no source) or with `source`.
    // The completion (main thread) gets true once new crops are shown and
    // saved, false when the follow stops, fails or is cancelled; called once.
    void follow(const std::vector<DisplayInfo>& list, const std::optional<std::string>& source, Completion completion = {});
    void followSpaceChange();
    // The active-Space observer's body: a Space follow 0.5 s later.
    void scheduleFollowSpaceChange();
    // Observes the active-Space notification of `system` once.
    void installSpaceObserver();
    bool cropsVerified(const std::string& crop, double sourceDate) const;

private:
    struct Follow;
    GiantWallpaperFollower(platform::System& system, platform::Defaults& preferences);
    void quietUpdate(platform::Result<GiantWallpaperPrepared> result, const std::shared_ptr<Follow>& follow);
    void finish(const GiantWallpaperPrepared& prepared, const std::shared_ptr<Follow>& follow);
    void settleTick(const std::shared_ptr<Follow>& follow, const GiantWallpaperPrepared& prepared, platform::HostTime deadline);
    void finishFolderStage(const std::string& stage, int generation, const Completion& completion);
    void endTimer();
    void post();
    void scheduleCleanup(platform::Seconds delay);

    platform::System& system_;
    // The completion of the quiet update whose settle timer runs; a cancel
    // answers it with false.
    Completion settling_;
};

}  // namespace vistrel
