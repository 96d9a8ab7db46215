#pragma once
// The kit's facade: the host configures and starts it once at launch; every
// other operation reads the stored configuration and does nothing (or fails
// with notStarted) before that. Main thread unless said otherwise.
#include <functional>
#include <optional>
#include <string>

#include "CorvaneBetaKit/core/BetaConfiguration.h"
#include "CorvaneBetaKit/core/BetaFeedback.h"
#include "CorvaneBetaKit/core/ReportDelivery.h"

namespace corvane {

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
