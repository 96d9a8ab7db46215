#pragma once
// The kit's facade: the host configures and starts it once at launch; every
// other operation reads the stored configuration and does nothing (or fails
// with notStarted) before that. Main thread unless said otherwise.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "CorvaneBetaKit/core/BetaConfiguration.h"
#include "CorvaneBetaKit/core/BetaFeedback.h"
#include "CorvaneBetaKit/core/ReportDelivery.h"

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

    // The quit handler for the application-will-terminate notification:
    // "beta.quit", a flush of the log queue, then the marker removed.
    static void installQuitObserver(const std::string& markerPath);

    // Test support: forgets the stored configuration, the quit handler and the hooks.
    static void resetForTesting();
};

}  // namespace corvane
