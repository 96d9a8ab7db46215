#pragma once
// Setup recall: while the displays stay the same the current setup is
// remembered; when the set of displays changes, once it has been stable for
// 2 s, the remembered setup that fits best comes back in steps (separate
// mirrors, saved sizes, positions, wallpaper), each bounded in time. Driven by
// observe() from the display refresh. Main thread only; completions hold the
// memory weakly and carry the generation at their start.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Vistrel/displays/DisplaySetupStore.h"
#include "Vistrel/displays/WallpaperSelection.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "Vistrel/scaling/DisplayScalingController.h"
#include "Vistrel/scaling/ScalingCommands.h"
#include "platform/core/Duration.h"

namespace platform {
class Defaults;
class System;
}

namespace vistrel {

// What recall needs of the scaling engine. The default adapter works on a
// DisplayScalingController; tests give their own.
class SetupRecallScaling {
public:
    virtual ~SetupRecallScaling();
    virtual bool canBeginChange() const = 0;
    // Reconnecting capture sources, a display in transition, arranging, or a
    // connection recovery running.
    virtual bool busy() const = 0;
    virtual bool setupDiscovery() const = 0;
    virtual void setSetupDiscovery(bool value) = 0;
    virtual void applySavedSizes() = 0;
    virtual std::set<std::string> pendingResolutionKeys() const = 0;
    virtual bool anySetupRecallPending() const = 0;
    // The key's session, created when missing, gets setupRecallPending set.
    virtual void markSetupRecallPending(const std::string& key) = 0;
    virtual void clearSetupRecallPending() = 0;
    virtual std::optional<DisplayScalingController::CurrentAndNativeSize> currentAndNativeSize(
        const std::string& key) const = 0;
    virtual void configureNativeSize(const std::string& key, std::uint32_t displayID, std::int64_t width,
                                     std::int64_t height, std::function<void(bool)> completion) = 0;
    virtual void requestArrangement(const std::string& key, std::vector<platform::json::Json> before,
                                    std::vector<platform::json::Json> desired, std::function<void(bool)> completion) = 0;
    virtual std::optional<std::string> selectedKey() const = 0;
    // A one-shot worker run (--separate, --list); completion on the main thread.
    virtual void runWorker(std::vector<std::string> arguments, ScalingCommandCompletion completion) = 0;
};

std::unique_ptr<SetupRecallScaling> makeControllerRecallScaling(DisplayScalingController& controller,
                                                                platform::System& system);

// What recall needs of the window server about the displays.
struct SetupRecallDisplayFacts {
    std::function<std::uint32_t()> mainDisplayID;
    std::function<bool(std::uint32_t)> isBuiltIn;
    // (display, the display it mirrors) for real mirrors between physical displays.
    std::function<std::vector<std::pair<std::uint32_t, std::uint32_t>>()> mirrorRelations;
    std::function<bool(std::uint32_t)> inMirrorSet;
    std::function<bool(const std::string& path)> fileExists;
    // The display key of a display identifier.
    std::function<std::string(std::uint32_t)> displayKey;
};
SetupRecallDisplayFacts windowServerDisplayFacts(platform::System& system);

// What recall needs of the unified wallpaper engine, which lives above this
// library; the wallpaper subsystem installs the real follower.
struct SetupRecallWallpaper {
    std::function<bool()> presenterBusy = [] { return false; };
    std::function<bool()> isSettled = [] { return true; };
    std::function<void()> cancel = [] {};
    std::function<void()> clearSelection = [] {};
    // The applied selection; none by default.
    std::function<std::optional<GiantWallpaperSelection>()> selection = [] {
        return std::optional<GiantWallpaperSelection>{};
    };
    // The file URL of a display's current desktop picture.
    std::function<std::optional<std::string>(std::uint32_t)> currentPicture = [](std::uint32_t) {
        return std::optional<std::string>{};
    };
    // The unified wallpaper source a desktop picture was cut from.
    std::function<std::optional<std::string>(const std::string&)> cropSource = [](const std::string&) {
        return std::optional<std::string>{};
    };
};

class DisplaySetupMemory : public std::enable_shared_from_this<DisplaySetupMemory> {
public:
    // Puts the picture (a file URL) back on `displays`; completion(success) on the main thread.
    using RestoreWallpaperAction =
        std::function<void(const std::string& url, const std::vector<DisplayInfo>& displays, std::function<void(bool)>)>;

    static std::shared_ptr<DisplaySetupMemory> create(platform::Defaults& preferences, platform::System& system,
                                                      std::unique_ptr<SetupRecallScaling> scaling,
                                                      SetupRecallDisplayFacts facts);

    // Limits of the recall, seconds.
    static constexpr platform::Seconds kStableSeconds{2.0};
    static constexpr platform::Seconds kStepLimit{120.0};
    static constexpr platform::Seconds kSavedSizeLimit{300.0};

    // One tick with the current display list (the display refresh).
    void observe(const std::vector<DisplayInfo>& list);
    // The user changed the displays by hand (slider drag, arrangement commit).
    void cancelRecall();
    // The user applied a picture (file URL), or none.
    void recordWallpaper(const std::optional<std::string>& url);
    // Termination: the last stable setup is remembered and nothing runs afterwards.
    void stop();
    // The completion of the arrangement recall asked for.
    void arrangementFinished(bool succeeded, int generation);
    void deferRecall();
    void finishRecall();
    DisplaySetupProfile currentProfile() const;

    // ---- State, read by the restoration progress, settle tests and clean-up ----
    int phase() const { return phase_; }
    int generation() const { return generation_; }
    const DisplaySetupStore& store() const { return store_; }
    const std::optional<std::string>& wallpaper() const { return wallpaper_; }
    bool preserveDesired() const { return preserveDesired_; }
    const std::optional<DisplaySetupProfile>& pending() const { return pending_; }

    // Installed by the owner; see RestoreWallpaperAction. Until the wallpaper
    // engine installs one, the wallpaper step finishes without a picture.
    RestoreWallpaperAction restoreWallpaperAction;
    SetupRecallWallpaper wallpaperFollower;
    // The portrait mode's target display key (its displays keep their size).
    std::function<std::optional<std::string>()> portraitTargetKey = [] { return std::optional<std::string>{}; };
    // The beta kit's activity-log event "setup.recalled" with the number of
    // the recalled setup's screens. The kit lies above this library: the
    // shell installs it; unset, nothing is logged.
    std::function<void(std::int64_t screens)> setupRecalledEvent = [](std::int64_t) {};

private:
    DisplaySetupMemory(platform::Defaults& preferences, platform::System& system,
                       std::unique_ptr<SetupRecallScaling> scaling, SetupRecallDisplayFacts facts);
    platform::Uptime now() const;
    bool anyMirrored() const;
    void stepRemember();
    void saveLastStableWithSavedSizes();
    void stepChoose();
    void stepSizes();
    void stepWallpaper();
    void arrange(const std::optional<platform::json::Json>& reply, bool succeeded, int generation,
                 const DisplaySetupProfile& pending);
    void arrangementUnavailable();
    void enterSavedSizes();
    void adaptPending(const DisplaySetupProfile& current);
    std::optional<std::string> appliedWallpaperSource() const;
    bool exists(const std::optional<std::string>& url) const;

    DisplaySetupStore store_;
    platform::Defaults& preferences_;
    platform::System& system_;
    std::unique_ptr<SetupRecallScaling> scaling_;
    SetupRecallDisplayFacts facts_;

    std::vector<DisplayInfo> displays_;
    std::string keys_;
    std::string geometry_;
    platform::Uptime changedAt_{};
    platform::Uptime began_{};
    int phase_ = 0;
    int generation_ = 0;
    bool stopped_ = false;
    std::optional<DisplaySetupProfile> pending_;
    std::optional<DisplaySetupProfile> lastStable_;
    std::optional<std::string> wallpaper_;
    bool preserveDesired_ = false;
    int wallpaperAttempts_ = 0;
    std::optional<std::set<std::string>> separatedKeys_;
    bool separating_ = false;
    std::set<std::string> ownSizeAttempted_;
    bool overdue_ = false;
};

}  // namespace vistrel
