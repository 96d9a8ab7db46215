#include "CorvaneBetaKit/core/CorvaneBeta.h"

#include <QString>
#include <unistd.h>

#include "CorvaneBetaKit/core/CrashReports.h"
#include "CorvaneBetaKit/core/ReportBuilder.h"
#include "platform/core/Clock.h"
#include "platform/core/Files.h"
#include "platform/core/Notifications.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"

namespace corvane {

namespace {

constexpr double kCrashPromptDelay = 1.5;
constexpr double kUpdateCheckDelay = 4.0;
constexpr double kUpdateCheckDelayAfterCrash = 8.0;

// Written once, on the main thread, by start().
struct FacadeState {
    std::optional<BetaConfiguration> configuration;
    bool lastRunCrashed = false;
    platform::ObserverToken quitObserver;
    CorvaneBeta::UpdateHooks updates;
};

FacadeState& state() {
    static FacadeState facade;
    return facade;
}

}  // namespace

std::string CorvaneBeta::kitFolder(const BetaConfiguration& configuration) {
    return platform::System::current().paths().applicationSupport() + "/" + configuration.maker.logFolder + "/" +
           configuration.appID;
}

void CorvaneBeta::start(const BetaConfiguration& configuration) {
    FacadeState& facade = state();
    if (facade.configuration) return;
    facade.configuration = configuration;
    std::string folder = kitFolder(configuration);
    LogStore::shared().setFolder(folder);
    facade.lastRunCrashed = detectLastRunCrashed(folder, configuration.processName());
    BetaLog::event("beta.launch", {{"crashed_last_time", facade.lastRunCrashed}});
    platform::RunLoop& loop = platform::System::current().mainRunLoop();
    if (facade.lastRunCrashed && configuration.askAfterCrash) loop.scheduleOnce(kCrashPromptDelay, [] { askAboutCrash(); });
    if (configuration.checksForUpdates) {
        loop.scheduleOnce(facade.lastRunCrashed ? kUpdateCheckDelayAfterCrash : kUpdateCheckDelay,
                          [] { checkForUpdateQuietly(); });
    }
}

const std::optional<BetaConfiguration>& CorvaneBeta::storedConfiguration() { return state().configuration; }

bool CorvaneBeta::lastRunCrashed() { return state().lastRunCrashed; }

void CorvaneBeta::installQuitObserver(const std::string& markerPath) {
    state().quitObserver = platform::System::current().notificationCenter().addObserver(
        platform::ui::kApplicationWillTerminateNotification, [markerPath](const platform::Notification&) {
            BetaLog::event("beta.quit");
            LogStore::shared().flush();
            ::unlink(markerPath.c_str());
        });
}

std::string CorvaneBeta::reportText(const BetaFeedback& feedback) {
    const auto& configuration = storedConfiguration();
    if (!configuration) return {};
    double now = platform::System::current().clock().now();
    std::string bytes = ReportBuilder::report(feedback, *configuration, now, BetaScrubber::current());
    // Ill-formed sequences repaired.
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).toStdString();
}

void CorvaneBeta::send(const BetaFeedback& feedback, std::function<void(BetaSendResult)> completion) {
    const auto& stored = storedConfiguration();
    if (!stored) return completion({{}, BetaSendError::notStarted()});
    BetaConfiguration configuration = *stored;
    double now = platform::System::current().clock().now();
    std::string bytes = ReportBuilder::report(feedback, configuration, now, BetaScrubber::current());
    uploadReport(bytes, configuration.endpoint, configuration.appKey, std::move(completion));
}

void CorvaneBeta::askAboutCrash() {
    const auto& configuration = storedConfiguration();
    if (!configuration) return;
    platform::ui::Alert alert;
    alert.messageText = configuration->appName + " quit unexpectedly last time. Tell us what happened?";
    alert.informativeText = "A few words help us fix it. You choose what to send.";
    alert.buttons = {"Tell Us\u2026", "Not Now"};
    platform::ui::Application::shared().activate();
    if (alert.runModal() != platform::ui::kAlertFirstButtonReturn) return;
    showFeedback(BetaFeedback::Kind::problem, true);
}

void CorvaneBeta::showFeedback(BetaFeedback::Kind, bool) {
    // The feedback window comes with the kit's windows.
}

void CorvaneBeta::checkForUpdate() {
    if (storedConfiguration() && state().updates.check) state().updates.check();
}

void CorvaneBeta::checkForUpdateQuietly() {
    if (storedConfiguration() && state().updates.checkQuietly) state().updates.checkQuietly();
}

void CorvaneBeta::setUpdateHooks(UpdateHooks hooks) { state().updates = std::move(hooks); }

void CorvaneBeta::resetForTesting() {
    FacadeState& facade = state();
    facade.configuration.reset();
    facade.lastRunCrashed = false;
    facade.quitObserver.reset();
    facade.updates = {};
}

}  // namespace corvane
