#pragma once
// The kit's facade: the host configures and starts it once at launch; every
// other operation reads the stored configuration and does nothing (or fails
// with notStarted) before that. Main thread unless said otherwise.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CorvaneBetaKit/core/BetaConfiguration.h"
#include "CorvaneBetaKit/core/BetaFeedback.h"
#include "CorvaneBetaKit/core/ReportDelivery.h"
#include "platform/core/Result.h"

namespace platform::ui {
struct MenuItem;
}

namespace corvane {

// The one object every kit menu item targets; lives for the process.
class MenuTarget {
public:
    static MenuTarget& shared();
    void open(platform::ui::MenuItem& sender);
    void checkForUpdate(platform::ui::MenuItem& sender);
};

struct CorvaneBeta {
    // Stores the configuration once and brings the kit up: the log folder,
    // crash detection, "beta.launch", the after-crash prompt (1.5 s) and the
    // quiet update check (4 s, or 8 s after a crash). A second call does nothing.
    static void start(const BetaConfiguration& configuration);
    static const std::optional<BetaConfiguration>& storedConfiguration();
    static bool lastRunCrashed();
    // The kit folder: Application Support + maker.logFolder + "/" + appID.
    static std::string kitFolder(const BetaConfiguration& configuration);

    // The exact text sending would deliver now; empty before start.
    static std::string reportText(const BetaFeedback& feedback);
    // Builds the report now and uploads it; `completion` runs once on the
    // main thread (at once, with notStarted, before start).
    static void send(const BetaFeedback& feedback, std::function<void(BetaSendResult)> completion);

    // The after-crash alert, now.
    static void askAboutCrash();
    // Opens the feedback window with a fresh record of `kind`.
    static void showFeedback(BetaFeedback::Kind kind, bool afterCrash);
    // A fresh problem report: the kit's menu item, button and command.
    static void openFeedbackWindow();
    // Draws the form for `feedback` into a PNG at `path`, 580 points wide,
    // without showing a window; false before start or when nothing was written.
    static bool renderForm(const BetaFeedback& feedback, bool dark, double height, const std::string& path);

    // Menu items targeting the kit's menu target: "Send Beta Feedback…"
    // (action "open:") and "Check for Beta Update…" (action "checkForUpdate:").
    static std::unique_ptr<platform::ui::MenuItem> makeMenuItem();
    static std::unique_ptr<platform::ui::MenuItem> makeUpdateMenuItem();
    // At the end of the Help menu (once); after the About item of the
    // application menu (once).
    static void addToHelpMenu();
    static void addUpdateItemToAppMenu();

    // The update check of the updates library, which installs these; until
    // then they do nothing.
    static void checkForUpdate();
    static void checkForUpdateQuietly();
    struct UpdateHooks {
        std::function<void()> check;         // with the update window
        std::function<void()> checkQuietly;  // the window opens only for an offer
    };
    static void setUpdateHooks(UpdateHooks hooks);

    // The update tools, defined by the updates library (link it to use them).
    // Verifies and stages an archive as an installation would, with the maker
    // "Corvane Workshop" and the configured public key (the build's before
    // start); the staged application's path or the error. Blocking.
    static platform::Result<std::string> checkUpdateZip(const std::string& archive, std::int64_t bytes,
                                                        const std::string& sha256, const std::string& build,
                                                        const std::string& target,
                                                        const std::optional<std::string>& signature);
    // Starts the swap of `target` by the staged build once `pid` has exited;
    // never reopens.
    static platform::Status swapUpdate(const std::string& staged, const std::string& target, int pid);
    // Downloads `url` into the temporary folder (the caller owns the file);
    // `progress` gets fractions while the size is known; main thread.
    static void downloadForCheck(const std::string& url, std::function<void(double)> progress,
                                 std::function<void(platform::Result<std::string>)> completion);
    // A textual diagnosis of the configured feed and its download; never fails.
    static void checkUpdateSource(std::function<void(std::string)> completion);
    // Draws the update window for a feed into a PNG; false on any failure.
    static bool renderUpdate(const std::string& feedJson, const std::string& installedBuild, bool dark,
                             const std::string& path);

    // The quit handler for the application-will-terminate notification:
    // "beta.quit", a flush of the log queue, then the marker removed.
    static void installQuitObserver(const std::string& markerPath);

    // Test support: forgets the stored configuration, the quit handler and the hooks.
    static void resetForTesting();
};

}  // namespace corvane
