// Termination: the deferred reply while displays and wallpapers are put
// back, each step waiting for the previous one.
#include "Vistrel/shell/TerminationSequence.h"

#include "Vistrel/displays/SidecarAddController.h"
#include "Vistrel/displays/SidecarPortraitController.h"
#include "Vistrel/displays/SidecarReconnect.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/MainRunLoopTimers.h"
#include "Vistrel/scaling/DisplayScalingController.h"
#include "Vistrel/scaling/ResolutionWallpaperKeeper.h"
#include "Vistrel/scaling/ScalingCommands.h"
#include "Vistrel/shell/ShellServices.h"

#include "platform/core/LaunchedProcess.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/ui/Application.h"

namespace vistrel {

// Runs quitting as a chain on the main thread: request() defers the reply and a timer enters
// folderStep(), which leads through the Sidecar, portrait and display steps to reply(). Each step
// either calls the next directly, when it has nothing to wait for, or leaves that to a completion
// callback. self_ holds a shared pointer to this object's address; callbacks keep weak copies of
// it and lock them before touching the object. The desktop pictures captured as the display step
// starts stay in wallpapers_ until finish() restores them or a path without a wait drops them.
TerminationSequence::TerminationSequence(platform::System& system, const ShellServices& services,
                                         std::shared_ptr<SidecarReconnect> sidecarReconnect, std::function<void()> halt)
    : system_(system), services_(services), sidecarReconnect_(std::move(sidecarReconnect)), halt_(std::move(halt)),
      wallpapers_(std::make_unique<ResolutionWallpaperKeeper>(makeDesktopWallpaperKeeper(system))),
      self_(std::make_shared<TerminationSequence*>(this)) {}

// Expires the weak copies held by pending callbacks, so one that fires later finds no object
// instead of a dangling address.
TerminationSequence::~TerminationSequence() { self_.reset(); }

platform::ui::TerminateReply TerminationSequence::request() {
    platform::assertMainThread(system_.mainRunLoop());
    using Reply = platform::ui::TerminateReply;
    // The flag is set before halt_ runs, so a request arriving from inside halt_ also returns here
    // and neither halts nor schedules twice.
    if (requested_) return Reply::later;
    requested_ = true;
    if (halt_) halt_();
    // The unified-wallpaper follower's work is cancelled and the wallpaper
    // presentations end here.
    if (services_.sidecarAdd) services_.sidecarAdd->beginClosing();
    appLog("shutdown: waiting for folder-colour restoration");
    std::weak_ptr<TerminationSequence*> weak = self_;
    // The timer lets request() return `later` first. With no optional service present, the steps
    // run straight through to reply(), which would otherwise answer before the deferral was
    // returned.
    scheduleMainRunLoopTimer(
        [weak] {
            if (auto self = weak.lock()) (*self)->folderStep();
            else platform::ui::Application::shared().replyToApplicationShouldTerminate(true);
        },
        platform::Seconds::zero());
    return Reply::later;
}

void TerminationSequence::folderStep() {
    // The presentations and the folder tint; the folder colour tool's
    // restore goes on with the next step.
    if (!services_.wallpaper.stop) return sidecarStep();
    std::weak_ptr<TerminationSequence*> weak = self_;
    services_.wallpaper.stop([weak] {
        if (auto self = weak.lock()) (*self)->sidecarStep();
        else platform::ui::Application::shared().replyToApplicationShouldTerminate(true);
    });
}

void TerminationSequence::sidecarStep() {
    appLog("shutdown: folder-colour restoration finished; closing display connections");
    // A running Sidecar add or reconnection ends first; each runs its finish
    // observers once, and the wait holds itself only through them.
    std::weak_ptr<TerminationSequence*> weak = self_;
    // Held by a shared pointer so that an observer can run the same check again. The function
    // refers to itself weakly, since a strong capture would be a cycle that never frees it.
    auto wait = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> weakWait = wait;
    *wait = [weak, weakWait] {
        auto self = weak.lock();
        auto again = weakWait.lock();
        if (!self || !again) return;
        TerminationSequence& sequence = **self;
        // Each run tests both from the top. If both are busy, the first run waits on the add, the
        // second finds it idle and waits on the reconnection, and the third goes on to
        // portraitStep().
        if (sequence.services_.sidecarAdd && sequence.services_.sidecarAdd->busy) {
            sequence.services_.sidecarAdd->finishObservers.push_back([again] { (*again)(); });
            return;
        }
        if (sequence.sidecarReconnect_ && sequence.sidecarReconnect_->busy) {
            sequence.sidecarReconnect_->finishObservers.push_back([again] { (*again)(); });
            return;
        }
        sequence.portraitStep();
    };
    (*wait)();
}

void TerminationSequence::portraitStep() {
    // A running iPad portrait mode ends here before the displays are restored.
    if (services_.portrait && services_.portrait->process) {
        std::weak_ptr<TerminationSequence*> weak = self_;
        services_.portrait->stop(false, [weak] {
            if (auto self = weak.lock()) (*self)->displayStep();
        });
        // Only the callback may go on from here; falling through would start the display restore
        // while portrait mode is still stopping.
        return;
    }
    displayStep();
}

void TerminationSequence::displayStep() {
    // True means finish() will reply later through the continuation; false means nothing is
    // pending, so the reply is due now.
    if (!beginDisplayRestore()) reply();
}

bool TerminationSequence::beginDisplayRestore() {
    platform::assertMainThread(system_.mainRunLoop());
    wallpapers_->capture();
    DisplayScalingController* scaling = services_.scaling;
    if (!scaling) {
        wallpapers_->saved.clear();
        restoreWallpaperOriginals();
        return false;
    }
    scaling->beginClosing();
    scaling->stopRefreshMonitor();
    std::weak_ptr<TerminationSequence*> weak = self_;
    // Puts the refresh cap back before finish() restores the pictures. It holds scaling as a plain
    // pointer, so the controller must outlive it.
    auto finalContinuation = [weak, scaling] {
        scaling->restoreRefreshCapDefault([weak] {
            if (auto self = weak.lock()) (*self)->finish();
            else platform::ui::Application::shared().replyToApplicationShouldTerminate(true);
        });
    };
    if (scaling->deferQuitToRunningChange(finalContinuation)) return true;
    // Pending journal records or one running worker are enough to wait: no records and two
    // sessions, one of them running, gives true. A null session counts as not running.
    bool wait = refreshCapJournalHasRecords();
    for (const auto& [key, session] : scaling->sessions()) wait = wait || (session && session->isWorkerRunning());
    // `wait` is copied in, so it must be final by now. When it is false the callback does nothing,
    // because the code below finishes up and displayStep() replies.
    scaling->prepareShutdown([wait, finalContinuation] {
        if (wait) finalContinuation();
    });
    if (!wait) {
        wallpapers_->saved.clear();
        restoreWallpaperOriginals();
    }
    return wait;
}

void TerminationSequence::finish() {
    wallpapers_->restore();
    wallpapers_->saved.clear();
    restoreWallpaperOriginals();
    reply();
}

void TerminationSequence::restoreWallpaperOriginals() {
    // Last of the display restore: the pictures the displays had before the
    // unified wallpaper replace whatever the restore wrote back.
    if (services_.wallpaper.restoreOriginals) services_.wallpaper.restoreOriginals();
}

void TerminationSequence::reply() {
    if (replied_) return;
    replied_ = true;
    platform::ui::Application::shared().replyToApplicationShouldTerminate(true);
}

}  // namespace vistrel
