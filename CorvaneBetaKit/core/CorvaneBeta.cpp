/*
 * Ties the kit to its host application: start stores the configuration, sets the log folder, finds
 * out whether the last run crashed and schedules the crash prompt and the quiet update check. All
 * of it shares one FacadeState, and the feedback, sending and update calls do nothing, or report
 * an error, while no configuration is stored there. Menu items reach the same static methods
 * through the MenuTarget singleton. A report is built from the feedback, the configuration, the
 * current time and a freshly gathered scrubber, then either returned as text or uploaded.
 */
#include "CorvaneBetaKit/core/CorvaneBeta.h"

#include <QImage>
#include <QLayout>
#include <QString>
#include <QWidget>
#include <cmath>
#include <unistd.h>

#include "CorvaneBetaKit/core/BetaFeedbackView.h"
#include "CorvaneBetaKit/core/BetaStyles.h"
#include "CorvaneBetaKit/core/BetaWidgets.h"
#include "CorvaneBetaKit/core/CrashReports.h"
#include "CorvaneBetaKit/core/FeedbackWindowController.h"
#include "CorvaneBetaKit/core/ReportBuilder.h"
#include "platform/core/Clock.h"
#include "platform/core/Files.h"
#include "platform/core/Notifications.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Menu.h"

namespace corvane {

namespace {

constexpr platform::Seconds kCrashPromptDelay{1.5};
constexpr platform::Seconds kUpdateCheckDelay{4.0};
// After a crash the check falls 6.5 s behind the prompt's due time, where the usual delay would
// leave 2.5 s.
constexpr platform::Seconds kUpdateCheckDelayAfterCrash{8.0};

// Written once, on the main thread, by start().
struct FacadeState {
    // Doubles as the "started" flag: empty until start runs and again after a reset.
    std::optional<BetaConfiguration> configuration;
    bool lastRunCrashed = false;
    platform::ObserverToken quitObserver;
    // Filled by setUpdateHooks, not by start. Either hook may be empty, so it is tested before
    // each call.
    CorvaneBeta::UpdateHooks updates;
};

// Built on first use, so it does not depend on the order in which static objects are initialised.
FacadeState& state() {
    static FacadeState facade;
    return facade;
}

}  // namespace

// Application support folder, then the maker's log folder, then the app ID, so two apps of one
// maker stay apart as long as their IDs differ.
std::string CorvaneBeta::kitFolder(const BetaConfiguration& configuration) {
    return platform::System::current().paths().applicationSupport() + "/" + configuration.maker.logFolder + "/" +
           configuration.appID;
}

void CorvaneBeta::start(const BetaConfiguration& configuration) {
    FacadeState& facade = state();
    // Only the first call counts; a later one is ignored even with a different configuration.
    if (facade.configuration) return;
    facade.configuration = configuration;
    std::string folder = kitFolder(configuration);
    // Set ahead of the launch event below; the crash detection works on the same folder.
    LogStore::shared().setFolder(folder);
    facade.lastRunCrashed = detectLastRunCrashed(folder, configuration.processName());
    BetaLog::event("beta.launch", {{"crashed_last_time", facade.lastRunCrashed}});
    platform::RunLoop& loop = platform::System::current().mainRunLoop();
    // The scheduled calls capture nothing and look up the configuration when they fire, so after a
    // reset they simply return.
    if (facade.lastRunCrashed && configuration.askAfterCrash) loop.scheduleOnce(platform::Seconds(kCrashPromptDelay), [] { askAboutCrash(); });
    if (configuration.checksForUpdates) {
        // Depends on the crash alone: the longer delay applies even when askAfterCrash is off and
        // no prompt appears.
        loop.scheduleOnce(platform::Seconds(facade.lastRunCrashed ? kUpdateCheckDelayAfterCrash : kUpdateCheckDelay),
                          [] { checkForUpdateQuietly(); });
    }
}

const std::optional<BetaConfiguration>& CorvaneBeta::storedConfiguration() { return state().configuration; }

bool CorvaneBeta::lastRunCrashed() { return state().lastRunCrashed; }

// The path is captured by value because the handler runs at termination, long after the caller's
// string may be gone. The marker is removed last, once the quit event has been logged and flushed.
void CorvaneBeta::installQuitObserver(const std::string& markerPath) {
    state().quitObserver = platform::System::current().notificationCenter().addObserver(
        platform::ui::kApplicationWillTerminateNotification, [markerPath](const platform::Notification&) {
            BetaLog::event("beta.quit");
            LogStore::shared().flush();
            ::unlink(markerPath.c_str());
        });
}

// Takes the same inputs as send but reads the clock itself, so a time in the text can differ from
// the one in a report sent later. Empty before start.
std::string CorvaneBeta::reportText(const BetaFeedback& feedback) {
    const auto& configuration = storedConfiguration();
    if (!configuration) return {};
    const platform::WallTime now = platform::System::current().clock().wallReading();
    std::string bytes = ReportBuilder::report(feedback, *configuration, now, BetaScrubber::current());
    // Ill-formed sequences repaired.
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(bytes.size())).toStdString();
}

void CorvaneBeta::send(const BetaFeedback& feedback, std::function<void(BetaSendResult)> completion) {
    const auto& stored = storedConfiguration();
    // Before start the completion runs right here, before send returns, so callers must cope with
    // a synchronous answer. It must not be an empty function.
    if (!stored) return completion({{}, BetaSendError::notStarted()});
    BetaConfiguration configuration = *stored;
    const platform::WallTime now = platform::System::current().clock().wallReading();
    std::string bytes = ReportBuilder::report(feedback, configuration, now, BetaScrubber::current());
    uploadReport(bytes, configuration.endpoint, configuration.appKey, std::move(completion));
}

// Its address also serves as a mark: addToHelpMenu recognises the kit's items by it. Items hold it
// as a plain pointer, which stays valid because the object is static.
MenuTarget& MenuTarget::shared() {
    static MenuTarget target;
    return target;
}

void MenuTarget::open(platform::ui::MenuItem&) { CorvaneBeta::openFeedbackWindow(); }

void MenuTarget::checkForUpdate(platform::ui::MenuItem&) { CorvaneBeta::checkForUpdate(); }

// The caller owns the item and must set its menu pointer when inserting it, as the two add methods
// do.
std::unique_ptr<platform::ui::MenuItem> CorvaneBeta::makeMenuItem() {
    auto item = std::make_unique<platform::ui::MenuItem>();
    item->title = "Send Beta Feedback\u2026";
    item->actionName = "open:";
    item->target = &MenuTarget::shared();
    item->action = [](platform::ui::MenuItem& sender) { MenuTarget::shared().open(sender); };
    return item;
}

std::unique_ptr<platform::ui::MenuItem> CorvaneBeta::makeUpdateMenuItem() {
    auto item = std::make_unique<platform::ui::MenuItem>();
    item->title = "Check for Beta Update\u2026";
    // addUpdateItemToAppMenu searches for exactly this name to avoid a second item, so change both
    // together.
    item->actionName = "checkForUpdate:";
    item->target = &MenuTarget::shared();
    item->action = [](platform::ui::MenuItem& sender) { MenuTarget::shared().checkForUpdate(sender); };
    return item;
}

void CorvaneBeta::addToHelpMenu() {
    auto& application = platform::ui::Application::shared();
    platform::ui::Menu* menu = application.helpMenu;
    if (!menu) {
        platform::ui::Menu* main = application.mainMenu();
        if (!main) return;
        for (const auto& item : main->items) {
            // Compares the exact English title. With another title and no helpMenu set, nothing is
            // added.
            if (item->title == "Help") {
                menu = item->submenu.get();
                break;
            }
        }
        if (!menu) return;
    }
    // Makes repeated calls harmless. The update item has the same target, so finding it in this
    // menu also stops the feedback item from being added.
    for (const auto& item : menu->items)
        if (item->target == &MenuTarget::shared()) return;
    if (!menu->items.empty()) menu->addSeparator();
    auto item = makeMenuItem();
    // Set before the push, since the move leaves the local pointer null.
    item->menu = menu;
    menu->items.push_back(std::move(item));
}

void CorvaneBeta::addUpdateItemToAppMenu() {
    platform::ui::Menu* main = platform::ui::Application::shared().mainMenu();
    // The first entry of the main menu is taken as the application menu.
    if (!main || main->items.empty() || !main->items.front()->submenu) return;
    platform::ui::Menu& menu = *main->items.front()->submenu;
    // Matches by action name, not by target, so a feedback item in this menu does not block the
    // update item.
    for (const auto& item : menu.items)
        if (item->actionName == "checkForUpdate:") return;
    // With "About", a separator and "Quit", the match at 0 gives index 1 and the item lands right
    // under "About". Without a title that starts with "About" it goes to the top.
    std::size_t index = 0;
    for (std::size_t i = 0; i < menu.items.size(); ++i) {
        if (menu.items[i]->title.rfind("About", 0) == 0) {
            index = i + 1;
            break;
        }
    }
    auto item = makeUpdateMenuItem();
    item->menu = &menu;
    menu.items.insert(menu.items.begin() + static_cast<std::ptrdiff_t>(index), std::move(item));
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
    // Tested again because the configuration may have been reset while the alert was open; reading
    // an empty optional would be undefined.
    const auto& again = storedConfiguration();
    if (!again) return;
    BetaFeedback feedback;
    feedback.afterCrash = true;
    FeedbackWindowController::show(*again, feedback);
}

void CorvaneBeta::showFeedback(BetaFeedback::Kind kind, bool afterCrash) {
    const auto& configuration = storedConfiguration();
    if (!configuration) return;
    BetaFeedback feedback;
    feedback.kind = kind;
    feedback.afterCrash = afterCrash;
    FeedbackWindowController::show(*configuration, feedback);
}

void CorvaneBeta::openFeedbackWindow() { showFeedback(BetaFeedback::Kind::problem, false); }

bool CorvaneBeta::renderForm(const BetaFeedback& feedback, bool dark, double height, const std::string& path) {
    const auto& configuration = storedConfiguration();
    if (!configuration) return false;
    // Shared ownership lets the view keep the model for as long as it needs it.
    auto model = std::make_shared<FeedbackModel>(*configuration, feedback);
    // Capturing by reference is fine because renderKitView calls the lambda before it returns. The
    // close callback is empty, as there is no open window to close. The height is rounded, so
    // 640.5 becomes 641.
    return renderKitView([&](QWidget* window) { return new BetaFeedbackView(model, [] {}, window); },
                         QSize(580, static_cast<int>(std::lround(height))), dark, path);
}

void CorvaneBeta::checkForUpdate() {
    if (storedConfiguration() && state().updates.check) state().updates.check();
}

void CorvaneBeta::checkForUpdateQuietly() {
    if (storedConfiguration() && state().updates.checkQuietly) state().updates.checkQuietly();
}

// Replaces both hooks together. It may come before or after start: the quiet check looks the hook
// up when it fires, so one set during the delay still counts.
void CorvaneBeta::setUpdateHooks(UpdateHooks hooks) { state().updates = std::move(hooks); }

// Lets start run again. Calls already scheduled stay queued and act on whatever configuration is
// stored when they fire; the log folder is left as it was.
void CorvaneBeta::resetForTesting() {
    FacadeState& facade = state();
    facade.configuration.reset();
    facade.lastRunCrashed = false;
    facade.quitObserver.reset();
    facade.updates = {};
    FeedbackWindowController::closeCurrent();
}

}  // namespace corvane
