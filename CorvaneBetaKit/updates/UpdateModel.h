#pragma once
// The state behind the update window: its stages and their texts, the
// window's check, the quiet check after launch, declined offers and the
// wording of errors. Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CorvaneBetaKit/core/BetaConfiguration.h"
#include "platform/core/Duration.h"
#include "CorvaneBetaKit/updates/UpdateFeed.h"

namespace corvane {

class UpdateModel : public std::enable_shared_from_this<UpdateModel> {
public:
    struct Stage {
        enum class Kind { available, upToDate, tooOld, couldNotCheck, downloading, failed, checking, installing };
        Kind kind = Kind::checking;
        std::optional<UpdateFeed> feed;  // available (always), failed (when known)
        std::string text;                // upToDate: latest; tooOld: minMacOS; couldNotCheck, failed: why
        bool ahead = false;              // upToDate
        std::int64_t received = 0;       // downloading
        std::int64_t total = 0;          // downloading

        static Stage available(UpdateFeed feed);
        static Stage upToDate(std::string latest, bool ahead);
        static Stage tooOld(std::string minMacOS);
        static Stage couldNotCheck(std::string why);
        static Stage downloading(std::int64_t received, std::int64_t total);
        static Stage failed(std::string why, std::optional<UpdateFeed> feed);
        static Stage checking();
        static Stage installing();

        // 240-point windows; the others are 520 points high.
        bool isCompact() const;
        std::string title() const;
        bool operator==(const Stage&) const = default;
    };

    // A first stage `available` also sets `offered`.
    static std::shared_ptr<UpdateModel> create(BetaConfiguration config, Stage stage);

    const BetaConfiguration config;

    const Stage& stage() const { return stage_; }
    // Runs the stage-change rule: `offered` follows an offer, `onResize` a
    // change between compact and tall stages, then `onStageChange`.
    void setStage(Stage stage);
    std::string title() const { return stage_.title(); }

    std::function<void(bool compact)> onResize;  // the window controller
    std::function<void()> onStageChange;         // the view

    // The feed of the last offer this model showed; never cleared.
    const std::optional<UpdateFeed>& offered() const { return offered_; }
    // The task last started (a check or a download); a new one replaces it
    // without cancelling it.
    const std::shared_ptr<UpdateTask>& task() const { return task_; }

    // Sets `checking` and checks the feed. The result applies only while
    // this check is still the model's task and the stage still `checking`.
    void check();
    // Downloads, verifies, stages and swaps in the offered build, then asks
    // the application to quit.
    void download(const UpdateFeed& feed);

private:
    UpdateModel(BetaConfiguration configuration, Stage stage);
    Stage stage_;
    std::optional<UpdateFeed> offered_;
    std::shared_ptr<UpdateTask> task_;
};

// What an installation replaces and how the application then quits: the
// running bundle, this process and the application's terminate request.
struct UpdateInstallTarget {
    std::string bundlePath;
    int pid = 0;
    std::function<void()> terminate;
};
UpdateInstallTarget runningInstallTarget();
// Test support: another target (none: the running application again).
void setUpdateInstallTargetForTesting(std::optional<UpdateInstallTarget> target);

// The update checks' process-wide state; never stored.
struct UpdateCheckState {
    bool quietCheckRunning = false;
    std::optional<platform::HostTime> lastQuietCheck;  // none: no quiet check yet
    std::int64_t declinedBuild = 0;
};
UpdateCheckState& updateCheckState();

// The quiet check: opens the update window only for a newer build that runs
// here, that the user has not declined, while no kit window is open.
void checkForUpdateQuietly();
// Opens the update window in `checking` and checks (the menu command).
void checkForUpdate();
// Installs the two checks as the facade's update operations.
void installUpdateChecks();

// Records the decline of an offer; logs it once per higher build.
void recordDeclinedOffer(const UpdateFeed& feed);

// A kit error's own text; "Couldn’t reach <host>. …" for the six network
// conditions; otherwise the error's description.
std::string updateErrorText(const platform::Error& error, const std::string& host);

// Byte counts as sizes, rounded up; negative counts as 0.
std::string megabytesText(std::int64_t bytes);
std::string gigabytesText(std::int64_t bytes);
// "50% 53MB/105MB"
std::string downloadProgressText(std::int64_t received, std::int64_t total);

// Test support: the process-wide check state forgotten.
void resetUpdateChecksForTesting();

}  // namespace corvane
