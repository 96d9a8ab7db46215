// Termination: the deferred reply while displays and wallpapers are put
// back, each step waiting for the previous one, and the final clean-up that
// ends with the shutdown lease.
#include "Vistrel/shell/AppDelegate.h"

#include "Vistrel/capture/OverlayController.h"
#include "Vistrel/colour/GammaRampController.h"
#include "Vistrel/displays/DisplaySetupMemory.h"
#include "Vistrel/displays/SidecarAddController.h"
#include "Vistrel/displays/SidecarPortraitController.h"
#include "Vistrel/displays/SidecarReconnect.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/DisplayChangeMonitor.h"
#include "Vistrel/foundation/MainRunLoopTimers.h"
#include "Vistrel/restoration/ResolutionNotice.h"
#include "Vistrel/restoration/ResolutionTransition.h"
#include "Vistrel/restoration/RestorationRipple.h"
#include "Vistrel/scaling/DisplayScalingController.h"
#include "Vistrel/scaling/ResolutionWallpaperKeeper.h"
#include "Vistrel/scaling/ScalingKeepAlive.h"
#include "Vistrel/scaling/ScalingCommands.h"
#include "Vistrel/ui/TerminalAppearanceOverride.h"

#include "platform/core/LaunchedProcess.h"
#include "platform/core/RunLoop.h"
#include "platform/ui/Application.h"

namespace vistrel {

platform::ui::TerminateReply AppDelegate::applicationShouldTerminate() {
    platform::assertMainThread(system_.mainRunLoop());
    using Reply = platform::ui::TerminateReply;
    if (!startedNormally) return Reply::now;
    if (shutdownRequested) return Reply::later;
    shutdownRequested = true;
    cancelRouteDiagnosis();
    if (services_.setupMemory) services_.setupMemory->stop();
    stopDisplayMonitoring();
    haltCaptureAndRestoreTables();
    // The unified-wallpaper follower's work is cancelled and the wallpaper
    // presentations end here.
    if (services_.sidecarAdd) services_.sidecarAdd->beginClosing();
    appLog("shutdown: waiting for folder-colour restoration");
    std::weak_ptr<AppDelegate*> weak = self_;
    scheduleMainRunLoopTimer(
        [weak] {
            if (auto self = weak.lock()) (*self)->shutdownFolderStep();
            else platform::ui::Application::shared().replyToApplicationShouldTerminate(true);
        },
        0);
    return Reply::later;
}

void AppDelegate::stopDisplayMonitoring() {
    if (gammaMonitor) gammaMonitor->cancel();
    gammaMonitor.reset();
    displayChangeMonitor.reset();
    for (auto& work : displayRefreshWork) work->cancel();
    displayRefreshWork.clear();
}

void AppDelegate::haltCaptureAndRestoreTables() {
    if (services_.retro) services_.retro->stopPointer();
    overlayController->haltAllSessions();
    if (gammaController) gammaController->restoreOriginalRamps();
    if (services_.retro) services_.retro->stopKeyClack();
}

void AppDelegate::shutdownFolderStep() {
    // The presentations and the folder tint; the folder colour tool's
    // restore goes on with the next step.
    if (!services_.wallpaper.stop) return shutdownSidecarStep();
    std::weak_ptr<AppDelegate*> weak = self_;
    services_.wallpaper.stop([weak] {
        if (auto self = weak.lock()) (*self)->shutdownSidecarStep();
        else platform::ui::Application::shared().replyToApplicationShouldTerminate(true);
    });
}

void AppDelegate::shutdownSidecarStep() {
    appLog("shutdown: folder-colour restoration finished; closing display connections");
    // A running Sidecar add or reconnection ends first; each runs its finish
    // observers once, and the wait holds itself only through them.
    std::weak_ptr<AppDelegate*> weak = self_;
    auto wait = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> weakWait = wait;
    *wait = [weak, weakWait] {
        auto self = weak.lock();
        auto again = weakWait.lock();
        if (!self || !again) return;
        AppDelegate& delegate = **self;
        if (delegate.services_.sidecarAdd && delegate.services_.sidecarAdd->busy) {
            delegate.services_.sidecarAdd->finishObservers.push_back([again] { (*again)(); });
            return;
        }
        if (delegate.sidecarReconnect && delegate.sidecarReconnect->busy) {
            delegate.sidecarReconnect->finishObservers.push_back([again] { (*again)(); });
            return;
        }
        delegate.shutdownPortraitStep();
    };
    (*wait)();
}

void AppDelegate::shutdownPortraitStep() {
    // A running iPad portrait mode ends here before the displays are restored.
    if (services_.portrait && services_.portrait->process) {
        auto weak = weakSelf();
        services_.portrait->stop(false, [weak] {
            if (auto self = weak.lock()) (*self)->shutdownDisplayStep();
        });
        return;
    }
    shutdownDisplayStep();
}

void AppDelegate::shutdownDisplayStep() {
    if (!beginShutdownDisplayRestore()) replyToTermination();
}

bool AppDelegate::beginShutdownDisplayRestore() {
    platform::assertMainThread(system_.mainRunLoop());
    shutdownWallpapers->capture();
    DisplayScalingController* scaling = services_.scaling;
    if (!scaling) {
        shutdownWallpapers->saved.clear();
        restoreWallpaperOriginals();
        return false;
    }
    scaling->closing = true;
    if (scaling->refreshMonitor) scaling->refreshMonitor->cancel();
    scaling->refreshMonitor.reset();
    std::weak_ptr<AppDelegate*> weak = self_;
    auto finalContinuation = [weak, scaling] {
        scaling->restoreRefreshCapDefault([weak] {
            if (auto self = weak.lock()) (*self)->finishShutdown();
            else platform::ui::Application::shared().replyToApplicationShouldTerminate(true);
        });
    };
    if (scaling->reconnectingCaptureSources) {
        scaling->captureReconnectQuit = finalContinuation;
        return true;
    }
    if (scaling->arranging) {
        scaling->arrangementQuit = finalContinuation;
        if (scaling->arrangementHeld) {
            scaling->arrangementHeld = false;
            if (auto resume = std::move(scaling->arrangementResume)) {
                scaling->arrangementResume = nullptr;
                resume();
            }
        }
        return true;
    }
    bool wait = refreshCapJournalHasRecords();
    for (const auto& [key, session] : scaling->sessions) wait = wait || (session && session->isWorkerRunning());
    scaling->prepareShutdown([wait, finalContinuation] {
        if (wait) finalContinuation();
    });
    if (!wait) {
        shutdownWallpapers->saved.clear();
        restoreWallpaperOriginals();
    }
    return wait;
}

void AppDelegate::finishShutdown() {
    shutdownWallpapers->restore();
    shutdownWallpapers->saved.clear();
    restoreWallpaperOriginals();
    replyToTermination();
}

void AppDelegate::restoreWallpaperOriginals() {
    // Last of the display restore: the pictures the displays had before the
    // unified wallpaper replace whatever the restore wrote back.
    if (services_.wallpaper.restoreOriginals) services_.wallpaper.restoreOriginals();
}

void AppDelegate::replyToTermination() {
    if (terminationReplied_) return;
    terminationReplied_ = true;
    platform::ui::Application::shared().replyToApplicationShouldTerminate(true);
}

void AppDelegate::applicationWillTerminate() {
    platform::assertMainThread(system_.mainRunLoop());
    if (!startedNormally) return;
    // The terminal appearance override ends: a forced dark appearance goes
    // back to what the user had, unless the user changed it since.
    TerminalAppearanceOverride::shared().update({});
    // The retro pointer and key sounds stop, and the notice, still cover and
    // ripple end here.
    stopDisplayMonitoring();
    haltCaptureAndRestoreTables();
    restorationRipple->stop(true);
    resolutionNotice->finish(false);
    resolutionTransition->clear();
    if (services_.recovery) services_.recovery->stop();
    ScalingKeepAlive::shared().stop();
    appLog("shutdown: final lease written; terminating");
}

}  // namespace vistrel
