#pragma once
// The Finder folder colour that matches the unified wallpaper: the user's
// choice (off or one of the five palette colours), the palette of the crop
// on the main display, and the runs of the folder colour tool that set or
// restore the colour, one at a time (the newest waiting request wins).
// Stages couple a wallpaper change with its colour: the presenter and the
// follower open one before the desktop changes and wait until it is ready.
// Main thread only; palettes are extracted on "Vistrel.wallpaper-folder-colour".
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Vistrel/wallpaper/WallpaperFolderColour.h"
#include "platform/core/Duration.h"
#include "platform/core/Notifications.h"

namespace platform {
class Defaults;
class DispatchQueue;
class LaunchedProcess;
class System;
}

namespace vistrel {

struct DisplayInfo;
struct GiantWallpaperPrepared;

inline constexpr const char* folderTintChangedNotification = "VistrelFolderTintChanged";
inline constexpr const char* kWallpaperFolderColourChoiceKey = "wallpaperFolderColourChoice";
inline constexpr const char* kFoldersMatchBackgroundColourKey = "foldersMatchBackgroundColour";

class FolderTintController : public std::enable_shared_from_this<FolderTintController> {
public:
    struct Request {
        std::vector<std::string> arguments;
        std::function<void(bool accepted)> completion;
    };

    // A controller with no closures wired: `helperURL`, `source`, `ready` and
    // `mainID` must be set before use.
    static std::shared_ptr<FolderTintController> create(platform::System& system, platform::Defaults& preferences);
    ~FolderTintController();

    platform::Defaults& preferences;
    std::function<std::optional<std::string>()> helperURL;  // the tool's path; none: never run
    std::function<std::optional<std::string>()> source;     // the crop the main display shows (file URL)
    std::function<bool()> ready;                            // the unified wallpaper is quiet
    std::function<std::uint32_t()> mainID;
    // The tool's time: then it is terminated, and killed after the grace.
    platform::Seconds helperTimeLimit{5.0};
    platform::Seconds helperKillGrace{1.0};

    int choice() const;
    void setChoice(int value);
    void start();
    void refresh();
    // A stage for a wallpaper about to be shown: its UUID text.
    std::string beginStage(const GiantWallpaperPrepared& prepared, const std::vector<DisplayInfo>& displays);
    void finishStage(const std::string& id, bool succeeded);
    void markStageReady(const std::string& id);
    // Puts the user's own folder colour back; `completion` runs once no tool
    // runs and none waits. Nothing else happens afterwards.
    void restoreForShutdown(std::function<void()> completion);

    // State the gallery, presenter, follower and termination read.
    const std::optional<WallpaperFolderColour::Palette>& palette() const { return palette_; }
    const std::optional<std::string>& stage() const { return stage_; }
    bool stageReady() const { return stageReady_; }
    // Runs when the open stage becomes ready or ends.
    std::vector<std::function<void()>> stageWaiters;
    bool isRunningHelper() const { return static_cast<bool>(task_); }
    bool hasPendingRequest() const { return pending_.has_value(); }
    const std::optional<std::string>& lastSignature() const { return lastSignature_; }

private:
    FolderTintController(platform::System& system, platform::Defaults& preferences);
    void receivePalette(const std::optional<WallpaperFolderColour::Palette>& palette, int generation,
                        const std::string& signature);
    void storePalette(const WallpaperFolderColour::Palette& palette, const std::string& signature);
    void apply(const WallpaperFolderColour::Palette& palette, std::function<void(bool)> completion);
    void applyStagePalette(const std::optional<WallpaperFolderColour::Palette>& palette, const std::string& stage,
                           int generation, const std::string& signature);
    void queueRequest(Request request);
    void queueRestore();
    void runFolderTintHelper();
    void runNextRequest();
    void deliverFolderTintResult(const std::optional<std::string>& reply, const std::function<void(bool)>& completion);
    void extract(const std::string& url, std::function<void(std::optional<WallpaperFolderColour::Palette>)> done);
    void changed();

    platform::System& system_;
    bool started_ = false;
    bool stopped_ = false;
    int generation_ = 0;
    std::optional<std::string> lastSignature_;
    std::vector<platform::ObserverToken> observers_;
    std::shared_ptr<platform::LaunchedProcess> task_;
    std::optional<Request> pending_;
    std::vector<std::function<void()>> finishObservers_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    std::map<std::string, WallpaperFolderColour::Palette> sampled_;
    std::optional<WallpaperFolderColour::Palette> palette_;
    std::optional<std::string> stage_;
    bool stageReady_ = false;
};

// The reply of one tool run from everything it printed: the top-level JSON
// object, none for anything else.
std::optional<std::string> finishFolderTintRun(const std::string& output);
// The tool's arguments for a choice and palette: "--apply r g b" (shortest
// decimal texts) or "--restore" for choice 0.
std::vector<std::string> folderTintArguments(int choice, const WallpaperFolderColour::Palette& palette);

}  // namespace vistrel
