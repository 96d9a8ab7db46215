// The menu commands: the colour-filter switch, CPU modes, start at login,
// Accessibility, guide and changelog, Reload and the relaunch.
#include "Vistrel/shell/AppDelegate.h"

#include "Vistrel/capture/OverlayController.h"

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/colour/GammaRampController.h"
#include "Vistrel/displays/SidecarPortraitController.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/DisplayInventory.h"
#include "Vistrel/shell/PermissionCoordinator.h"
#include "platform/core/Defaults.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/display/DisplayServices.h"
#include "platform/display/GammaTables.h"
#include "platform/display/Screens.h"
#include "platform/login/LoginItems.h"
#include "platform/permissions/Permissions.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Menu.h"
#include "platform/workspace/Workspace.h"

namespace vistrel {

namespace {

// Vendor numbers of displays that count as virtual: the worker's, the iPad
// portrait display, and two more the system creates.
bool isVirtualVendor(std::uint32_t vendor) {
    return vendor == kWorkerVirtualDisplayVendor || vendor == kPortraitVirtualDisplayVendor || vendor == platform::kSystemVirtualVendorNumber || vendor == platform::kSidecarVendorNumber;
}

}  // namespace

// Flips the user's request, not the state in effect, so a filter that is requested but paused for
// safety is switched off by this command.
void AppDelegate::toggleEnabled() {
    platform::assertMainThread(system_.mainRunLoop());
    const bool enabled = !colour_->activation().requestedEnabled;
    colour_->setRequestedEnabled(enabled);
    const bool monitorReady = services_.recovery && services_.recovery->ready();
    // A safety pause is lifted only with a ready recovery monitor; a missing recovery service
    // counts as not ready.
    if (enabled && monitorReady) {
        colour_->setSafetyPaused(false);
        safetyPauseShown = false;
    }
    // Has to follow the two setters above, since the overlays are enabled from the request and the
    // pause as they now stand.
    colour_->enableOverlaysAsChosen();
    if (!enabled) captureRepair_->cancelDiagnosis();
    appLog(std::string("user changed colour filter enabled=") + (enabled ? "true" : "false"));
    // Without a monitor the request stays recorded but the filters are paused, and applySettings
    // is skipped on this path.
    if (enabled && !monitorReady) {
        pauseFiltersForSafety("Please reopen Vistrel to restart its recovery monitor.");
        return;
    }
    applySettings();
}

void AppDelegate::selectCPUMode(const platform::ui::MenuItem& sender) {
    platform::assertMainThread(system_.mainRunLoop());
    // The menu item carries the mode's raw value. An item without one, or with a value that names
    // no mode, changes nothing.
    if (!sender.representedObject) return;
    auto mode = captureCPUModeFromRaw(*sender.representedObject);
    if (!mode || !services_.cpu) return;
    services_.cpu->setMode(*mode);
    refreshMenuState();
}

// Brings the running features in line with the chosen mode, from the portrait display to the
// pointer, sound and previews. Without CPU settings the mode is taken as normal.
void AppDelegate::cpuModeChanged() {
    platform::assertMainThread(system_.mainRunLoop());
    const CaptureCPUMode mode = services_.cpu ? services_.cpu->mode() : CaptureCPUMode::normal;
    // The stop ends through a callback, so the settings are applied twice: at once at the end of
    // this method, and again when the portrait process has stopped.
    if (mode == CaptureCPUMode::veryLowCPU && services_.portrait && services_.portrait->process) {
        auto weak = weakSelf();
        services_.portrait->stop(false, [weak] {
            if (auto self = weak.lock()) (*self)->applySettings();
        });
    }
    if (isLowerCPUMode(mode)) {
        if (services_.retro) {
            services_.retro->stopPointer();
            services_.retro->stopKeyClack();
        }
        // The previews are dropped before the overlays are applied, so that applyOverlays does not
        // work from a preview the lower mode no longer has.
        overlayController->framePreview.reset();
        overlayController->preparedPreviewKey.reset();
        overlayController->previewDisplayKey.reset();
        colour_->applyOverlays();
        captureRepair_->forgetUnavailable();
        menus_->setCaptureFailureShown(false);
    }
    applySettings();
    refreshMenuState();
}

// The present state is asked of the system and not kept here. The final refresh therefore also
// runs after a failed change, and the menu shows what is really registered.
void AppDelegate::toggleStartAtLogin() {
    platform::assertMainThread(system_.mainRunLoop());
    auto* logins = system_.find<platform::LoginItems>();
    if (logins) {
        const bool enabled = logins->mainAppStatus() == platform::LoginItemStatus::enabled;
        platform::Status changed = enabled ? logins->unregisterMainApp() : logins->registerMainApp();
        if (!changed) {
            appLog("start at login change failed: " + changed.error().message);
            (void)platform::ui::Alert::forError(changed.error()).runModal();
        }
    }
    refreshMenuState();
}

void AppDelegate::allowWindowRestoration() {
    platform::assertMainThread(system_.mainRunLoop());
    auto* permissions = system_.find<platform::Permissions>();
    // With the permission already granted there is nothing to open; only the menu is brought up to
    // date.
    if (permissions && permissions->isProcessTrusted()) return refreshMenuState();
    if (auto* workspace = system_.find<platform::Workspace>())
        (void)workspace->openURL(platform::kAccessibilityPrivacySettingsURL);
}

void AppDelegate::showApplicationGuide() {
    platform::assertMainThread(system_.mainRunLoop());
    showControls();
    // The window is opened in any case, but the instructions wait until the permission flow is
    // complete and the window's controller exists.
    if (permissionCoordinator->completed && services_.controls && services_.controls->exists())
        services_.controls->showInstructions();
}

void AppDelegate::showChangelog() {
    platform::assertMainThread(system_.mainRunLoop());
    if (services_.controls) services_.controls->showChangelog();
}

// Chooses between two reloads. With only real displays online, the sessions are rebuilt within
// this process; with a virtual display among them, or when the vendors cannot be read, the
// application is relaunched with "--reload-displays".
void AppDelegate::reloadFromControls() {
    platform::assertMainThread(system_.mainRunLoop());
    if (!canRepairCapture()) {
        appLog("user Reload unavailable while displays are changing");
        return;
    }
    std::optional<std::vector<std::uint32_t>> vendors;
    if (auto* services = system_.find<platform::DisplayServices>())
        if (auto* screens = system_.find<platform::Screens>()) vendors = DisplayInventory(*services, *screens).onlineDisplayVendors();
    bool inPlace = vendors.has_value();
    // One virtual vendor is enough to rule out the reload in place: real, real, virtual gives
    // true, true, false, and the value cannot become true again.
    if (vendors)
        for (std::uint32_t v : *vendors) inPlace = inPlace && !isVirtualVendor(v);
    if (inPlace) {
        appLog("user reload began; recreating capture streams and renderers while retaining virtual displays and mirrors");
        // A pause is lifted only while the filters are requested, so a Reload does not switch on
        // what the user has switched off.
        if (colour_->activation().requestedEnabled) {
            colour_->setSafetyPaused(false);
            safetyPauseShown = false;
        }
        colour_->enableOverlaysAsChosen();
        // The old sessions must be stopped before applySettings, which then builds new ones
        // instead of keeping those already running.
        overlayController->stopAllSessions();
        colour_->checkExternalTableChanges();
        applySettings();
        appLog("user reload rebuilt filters; fresh picture verification remains required");
        refreshMenuState();
        return;
    }
    appLog("user Reload requested a complete display restart, preserving saved settings and requested colour state");
    if (services_.controls && services_.controls->exists()) services_.controls->setReloadState(false, true, [] {});
    relaunch(services_.bundlePath, {"--reload-displays"});
}

void AppDelegate::relaunch(const std::string& appURL, const std::vector<std::string>& arguments) {
    platform::assertMainThread(system_.mainRunLoop());
    // One replacement at a time: a second request (the Reload, a route or
    // crossed-source restart, the safety pause's answer) joins the first.
    if (replacementLaunching) return;
    // Set before the menu refresh so that the refresh already sees the pending restart. Until a
    // failure clears it, canRepairCapture and the route diagnosis refuse as well.
    replacementLaunching = true;
    // The process number comes first and the caller's arguments follow: process 812 with the
    // Reload's argument gives "--restarting-from 812 --reload-displays".
    std::vector<std::string> all{"--restarting-from", std::to_string(services_.processIdentifier)};
    all.insert(all.end(), arguments.begin(), arguments.end());
    refreshMenuState();
    std::weak_ptr<AppDelegate*> weak = self_;
    auto done = [weak](platform::Status outcome) {
        if (auto self = weak.lock()) (*self)->relaunchCompletion(outcome);
    };
    if (auto* workspace = system_.find<platform::Workspace>()) {
        workspace->openApplication(appURL, all, done);
        return;
    }
    platform::RunLoop& loop = system_.mainRunLoop();
    // The detached opening may report from another thread, so its outcome is posted to the main
    // loop; relaunchCompletion asserts the main thread.
    platform::openApplicationDetached(appURL, all, [&loop, done](platform::Status outcome) {
        loop.post([done, outcome] { done(outcome); });
    });
}

// This instance quits only after the new one is reported as started, so a failed launch leaves the
// user with a running application.
void AppDelegate::relaunchCompletion(const platform::Status& outcome) {
    platform::assertMainThread(system_.mainRunLoop());
    if (outcome) {
        platform::ui::Application::shared().terminate();
        return;
    }
    // Cleared before the alert so that a later restart request is not swallowed by the
    // one-at-a-time test in relaunch.
    replacementLaunching = false;
    refreshMenuState();
    appLog("restart launch failed: " + outcome.error().message);
    platform::ui::Alert alert;
    alert.messageText = "Vistrel could not restart";
    alert.informativeText = "Quit Vistrel and open it again from Applications. Your settings have been kept.";
    (void)alert.runModal();
}

}  // namespace vistrel
