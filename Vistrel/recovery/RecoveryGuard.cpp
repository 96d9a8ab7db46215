/*
 * Watches the parent process from a helper process and gives the display back when that parent
 * dies, stalls or the emergency shortcut is pressed. start() checks the session and arms a timer
 * and an exit watch, both of which lead to check(). That either cleans up after a normal shutdown
 * or calls recover(), which ends the process; endWaitTick() then restores gamma and refresh rates
 * and shows the alert. The steps are chained by callbacks on the main run loop, and cleanup()
 * deletes the session folder and stops that loop.
 */
#include "Vistrel/recovery/RecoveryGuard.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/MainRunLoopTimers.h"
#include "Vistrel/recovery/PointerRestore.h"
#include "Vistrel/scaling/ScalingCommands.h"
#include "platform/core/Json.h"
#include "platform/core/Bundle.h"
#include "platform/core/Clock.h"
#include "platform/core/Files.h"
#include "platform/core/LaunchedProcess.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"
#include "platform/display/GammaTables.h"
#include "platform/workspace/Workspace.h"

namespace vistrel {

namespace files = platform::files;

namespace {

constexpr const char* kClosedUnexpectedly = "Vistrel closed unexpectedly.";
constexpr const char* kStoppedMonitor = "Vistrel stopped updating its recovery monitor.";
constexpr const char* kStoppedDisplay = "Vistrel stopped updating the display.";
constexpr const char* kEmergencyStop = "Emergency stop was requested.";
constexpr const char* kAlertExplanation =
    "\n\nThe filter has been removed so you can use your display. Your settings and presets have been kept. "
    "Reopen safely with filters switched off, then enable them when you are ready.";

const platform::HotKeyID kShortcutID{platform::fourCharCode("GMRD"), 1};

// The start time goes along with the pid because a pid alone can be reused by a later process.
platform::ProcessInfo processInfoOf(const SafetyIdentity& identity) {
    platform::ProcessInfo info;
    info.pid = identity.pid;
    info.uid = identity.uid;
    info.startSeconds = identity.seconds;
    info.startMicroseconds = identity.microseconds;
    info.path = identity.path;
    return info;
}

}  // namespace

// The guard reaches exit, parent lookup, alert and reopening through these hooks, so a caller can
// supply others. The alert hook keeps a reference to the system, which must outlive it.
RecoveryGuard::Hooks RecoveryGuard::productionHooks(platform::System& system) {
    Hooks hooks;
    hooks.exitProcess = [](int code) { std::exit(code); };
    hooks.parentProcess = [] { return ::getppid(); };
    hooks.runAlert = [&system](const AlertContent& alert) { return runAlertNearPointer(system, alert); };
    hooks.openApplication = [](const std::string& appPath, const std::vector<std::string>& arguments,
                               std::function<void(platform::Status)> completed) {
        platform::openApplicationDetached(appPath, arguments, completed);
    };
    return hooks;
}

RecoveryGuard::RecoveryGuard(platform::System& system, std::vector<std::string> arguments, Hooks hooks)
    : system_(system), arguments_(std::move(arguments)), hooks_(std::move(hooks)) {
    // check() measures the wait for a first lease from here, the construction, not from start().
    started_ = system_.clock().hostReading();
}

RecoveryGuard::~RecoveryGuard() {
    if (timer_) timer_->cancel();
    if (exitWatch_) exitWatch_->cancel();
}

// The exit hook may be empty or may return, so start() returns straight after each call. Code 2
// stands for a problem with the arguments, session or ready file, 3 for one with the hot keys.
void RecoveryGuard::fail(int code) {
    failed_ = true;
    if (hooks_.exitProcess) hooks_.exitProcess(code);
}

bool RecoveryGuard::watchedProcessMatches() const {
    return session_ && session_->identity.matchesRunningProcess();
}

void RecoveryGuard::signalWatched(int signo) {
    // Only the process whose identity was checked: the handle never follows a reused pid.
    if (watched_) (void)watched_->signal(signo);
}

void RecoveryGuard::start() {
    // A background helper: closing the alert must not end the application;
    // only cleanup() does.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) QGuiApplication::setQuitOnLastWindowClosed(false);
    if (arguments_.size() < 2) return fail(2);
    // Only a folder nobody else can reach: in any other, another user could
    // plant a record (a shutdown lease silences the guard).
    if (!files::checkPrivateFolder(arguments_[0])) return fail(2);
    directory_ = arguments_[0];
    auto session = readSafetySession(*directory_);
    if (!session) return fail(2);
    // The second argument must repeat the nonce stored in the folder, so a helper launched for
    // another session stops here.
    if (session->nonce != arguments_[1]) return fail(2);
    const pid_t parent = hooks_.parentProcess ? hooks_.parentProcess() : ::getppid();
    // If the application ended before this point, the system has given this process a new parent
    // and the pids no longer agree.
    if (session->identity.pid != parent || session->identity.uid != ::getuid() ||
        !session->identity.matchesRunningProcess())
        return fail(2);
    auto handle = platform::ProcessHandle::open(processInfoOf(session->identity));
    if (!handle) return fail(2);
    watched_.emplace(std::move(*handle));
    session_ = *session;

    auto* hotKeys = system_.find<platform::HotKeys>();
    if (!hotKeys) return fail(3);
    // The token expires with the guard, so a callback delivered after its destruction returns
    // without touching it.
    std::weak_ptr<int> alive = alive_;
    // The handler goes in before the hot key is registered, so no press can arrive without one.
    auto handler = hotKeys->installHandler([this, alive](platform::HotKeyID id) {
        if (alive.expired() || !(id == kShortcutID)) return;
        recover(kEmergencyStop, "");
    });
    if (!handler) return fail(3);
    handler_ = *handler;
    auto hotKey = hotKeys->registerHotKey(kEscapeKeyCode, kShortcutModifiers, kShortcutID);
    if (!hotKey) return fail(3);
    hotKey_ = *hotKey;

    appLog("recovery guard started pid=" + std::to_string(::getpid()) +
           " parent=" + std::to_string(session_->identity.pid) + " emergencyShortcut=true");

    // The ready file comes after the shortcut is registered, so whoever sees it knows that the
    // emergency stop already works. Its content is the session's nonce.
    if (!writeSafetyRecord(files::join(*directory_, kReadyFile), platform::json::Json(session_->nonce)))
        return fail(2);

    timer_ = system_.mainRunLoop().scheduleRepeating(kCheckInterval, [this, alive] {
        if (!alive.expired()) check();
    });
    // The end of the process is seen at once rather than at the next check;
    // the same rules decide what it means.
    exitWatch_ = watched_->watchExit(system_.mainRunLoop(), [this, alive] {
        if (!alive.expired()) watchedProcessExited();
    });
}

void RecoveryGuard::watchedProcessExited() {
    exitWatch_.reset();
    if (recovering_) {
        // A missing timer means that endWaitTick() has already begun the restoration, which must
        // not start twice.
        if (timer_) endWaitTick();  // still waiting for it to end: restore now
        return;
    }
    check();
}

void RecoveryGuard::check() {
    if (recovering_ || !session_ || !directory_) return;
    auto lease = readSafetyLease(*directory_);
    // The shutdown lease is looked at before the process itself: an application that announced its
    // shutdown and then exited would otherwise be reported as closed unexpectedly.
    if (lease && lease->shutdown) return cleanup();
    if (!watchedProcessMatches()) return recover(kClosedUnexpectedly, "");
    const platform::HostTime now = system_.clock().hostReading();
    if (!lease) {
        // A missing or unreadable lease is tolerated for a while after launch, since the
        // application may not have written its first one yet.
        if (now - started_ > kNoLeaseLimit) recover(kStoppedMonitor, "");
        return;
    }
    const platform::Seconds age = now - lease->time;
    // An unarmed lease starts no recovery, however old it is. With an armed one, a reported stall
    // is enough at once, even if the heartbeat is fresh.
    if (lease->armed && (lease->pipelineStalled || age > kLeaseLimit)) {
        std::string details;
        for (const std::string& d : lease->pipelineDetails.value_or(std::vector<std::string>{}))
            details += (details.empty() ? "" : "; ") + d;
        char text[64];
        std::snprintf(text, sizeof text, "; heartbeat age=%.3fs; ", age.count());
        // An expired heartbeat of 6.25 seconds with the details "a" and "b" gives "main-thread
        // heartbeat expired; heartbeat age=6.250s; a; b". When both causes hold, the stall is the
        // one named.
        recover(kStoppedDisplay,
                std::string(lease->pipelineStalled ? "render pipeline stalled" : "main-thread heartbeat expired") +
                    text + details);
    }
}

void RecoveryGuard::recover(const std::string& reason, const std::string& details) {
    // The flag is not cleared again, so a shortcut press, a timer tick and an exit that come close
    // together lead to one recovery.
    if (recovering_ || !session_) return;
    recovering_ = true;
    reason_ = reason;
    if (timer_) timer_->cancel();
    timer_.reset();
    // A recovery runs once, so the shortcut has nothing more to start; held
    // while the alert waits, it would keep the next launch's guard from
    // registering it.
    removeShortcut();
    appLog("recovery: " + reason + " parent=" + std::to_string(session_->identity.pid) + " " + details);

    // The record is taken before any signal is sent, so it holds the lease as it stood at the
    // failure. It is stored beside the log because cleanup() deletes the session folder.
    SafetyRecoveryRecord record{system_.clock().referenceDateNow(), reason, details, session_->identity,
                                directory_ ? readSafetyLease(*directory_) : std::nullopt};
    const std::string logPath = logFilePath();
    if (!logPath.empty())
        (void)writeSafetyRecord(files::join(files::parent(logPath), kRecoveryRecordFile), toJson(record), /*durable=*/true);

    putBackSystemPointer();

    // SIGTERM gives the process until the deadline to end by itself. If it is already gone, no
    // signal is sent and the first tick goes straight on to the restoration.
    if (watchedProcessMatches()) signalWatched(SIGTERM);
    deadline_ = system_.clock().hostReading() + kTerminationGrace;
    std::weak_ptr<int> alive = alive_;
    // From here timer_ drives the wait for the end of the process; the one that called check() was
    // cancelled above.
    timer_ = system_.mainRunLoop().scheduleRepeating(kEndWaitInterval, [this, alive] {
        if (!alive.expired()) endWaitTick();
    });
}

void RecoveryGuard::endWaitTick() {
    if (watchedProcessMatches()) {
        // Past the deadline the kill is sent again on each tick until the process is gone.
        if (system_.clock().hostReading() > deadline_) signalWatched(SIGKILL);
        return;
    }
    if (timer_) timer_->cancel();
    timer_.reset();
    // Gamma and refresh rates wait until the process has ended, since while alive it could still
    // change them. The alert comes last, so the user reads it on a restored display.
    restoreGamma();
    std::weak_ptr<int> alive = alive_;
    restoreRefreshRates(0, [this, alive, reason = reason_] {
        if (!alive.expired()) showRecoveryAlert(reason);
    });
}

void RecoveryGuard::putBackSystemPointer() {
    if (!directory_) return;
    auto lease = readCursorLease(*directory_);
    if (!lease) return;
    auto* cursor = system_.find<platform::CursorServices>();
    if (!cursor) return;
    (void)restoreSystemPointer(*cursor, *lease);
}

void RecoveryGuard::restoreGamma() {
    if (!directory_) return;
    auto* displays = system_.find<platform::DisplayServices>();
    auto* gamma = system_.find<platform::GammaTables>();
    if (!displays || !gamma) return;
    for (const SafetyGamma& entry : readSafetyGamma(*directory_)) {
        if (!displays->isOnline(entry.id)) continue;
        auto uuid = displays->displayUUID(entry.id);
        // A display number can pass to another screen, so the table is applied only if the UUID
        // still equals the one saved with it.
        if (!uuid || uuid->toString() != entry.key || !entry.isRestorable()) continue;
        (void)gamma->setTransferTable(entry.id, platform::TransferTable{entry.red, entry.green, entry.blue});
    }
}

// While the journal keeps records, the worker runs for attempts 0, 1 and 2, with a one-second
// pause before each repeat. After the third run `then` is called even if records remain, so a
// failed restoration delays the alert but cannot hold it back.
void RecoveryGuard::restoreRefreshRates(int attempt, std::function<void()> then) {
    const std::string worker = session_->appPath + "/Contents/Helpers/Brannock";
    const std::string journal = refreshCapJournalPath(system_);
    if (refreshCapJournalHasRecords(journal)) {
        std::weak_ptr<int> alive = alive_;
        runScalingCommand(system_, {"--restore-refresh", journal}, worker,
                          [this, alive, attempt, then](std::optional<platform::json::Json> reply, bool ok) {
                              if (alive.expired()) return;
                              appLog(std::string("physical refresh restoration verified=") + (ok ? "true" : "false") +
                                     " reply=" + scalingReplyLogText(reply));
                              finishRefreshRestore(attempt, then);
                          });
        return;
    }
    if (attempt > 1) return then();
    finishRefreshRestore(attempt, then);
}

void RecoveryGuard::finishRefreshRestore(int attempt, std::function<void()> then) {
    // The journal decides whether to try again; the worker's own success flag is only logged.
    if (attempt <= 1 && refreshCapJournalHasRecords(refreshCapJournalPath(system_))) {
        std::weak_ptr<int> alive = alive_;
        scheduleMainRunLoopTimer(
            [this, alive, attempt, then] {
                if (!alive.expired()) restoreRefreshRates(attempt + 1, then);
            },
            platform::Seconds(1.0));
        return;
    }
    then();
}

void RecoveryGuard::showRecoveryAlert(const std::string& reason) {
    AlertContent alert;
    alert.messageText = "Vistrel recovery";
    alert.informativeText = reason + kAlertExplanation;
    alert.buttons = {"Reopen safely", "Keep closed"};
    // Tells whoever reads the log (and the tests) that the user is being asked.
    appLog("recovery alert shown");
    const int response = hooks_.runAlert ? hooks_.runAlert(alert) : 0;
    // "Reopen safely" is the first button and answers 1000. "Keep closed" answers 1001 and closing
    // the alert 0, and both end here, as does a missing alert hook.
    if (response != kAlertFirstButtonReturn) return cleanup();
    removeShortcut();
    if (!hooks_.openApplication) return cleanup();
    std::weak_ptr<int> alive = alive_;
    platform::RunLoop& loop = system_.mainRunLoop();
    // The loop is captured by itself so that the completion can post without going through a guard
    // that may no longer exist.
    hooks_.openApplication(session_->appPath, {"--recovery-mode"}, [this, alive, &loop](platform::Status opened) {
        loop.post([this, alive, opened] {
            if (alive.expired()) return;
            // A failed reopening still ends in cleanup; the log tells the user why
            // the program did not come back, so they can start it by hand.
            if (opened)
                appLog("recovery reopened app=" + session_->appPath);
            else
                appLog("recovery reopen failed app=" + session_->appPath + " error=" + opened.error().message);
            cleanup();
        });
    });
}

// Clearing both values lets this run again without effect; recover(), the alert and cleanup() may
// each call it in one recovery.
void RecoveryGuard::removeShortcut() {
    auto* hotKeys = system_.find<platform::HotKeys>();
    if (hotKeys && hotKey_) hotKeys->unregisterHotKey(*hotKey_);
    if (hotKeys && handler_) hotKeys->removeHandler(*handler_);
    hotKey_.reset();
    handler_.reset();
}

void RecoveryGuard::cleanup() {
    if (timer_) timer_->cancel();
    timer_.reset();
    if (exitWatch_) exitWatch_->cancel();
    exitWatch_.reset();
    removeShortcut();
    // directory_ is set only once the folder has passed the privacy check in start(), so a folder
    // refused there is not deleted. The ready file and the leases go with it.
    if (directory_) (void)files::removeAll(*directory_);
    system_.mainRunLoop().stop(0);
}

}  // namespace vistrel
