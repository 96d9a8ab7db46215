// The display list, the display-change hooks of the scaling controller, and
// the screen and appearance change handlers.
#include "Vistrel/shell/AppDelegate.h"

#include "Vistrel/capture/OverlayController.h"
#include "Vistrel/controls/DisplayColourSettings.h"

#include <algorithm>
#include <cmath>

#include "Vistrel/displays/DisplaySetupMemory.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/foundation/DisplayConflictMonitor.h"
#include "Vistrel/foundation/DisplayInventory.h"
#include "Vistrel/foundation/MainRunLoopTimers.h"
#include "Vistrel/ui/HoverLift.h"
#include "Vistrel/scaling/DisplayScalingController.h"
#include "Vistrel/scaling/ResolutionWallpaperKeeper.h"
#include "Vistrel/scaling/ResolutionWindowKeeper.h"
#include "Vistrel/shell/PermissionCoordinator.h"
#include "Vistrel/ui/AppTheme.h"
#include "Vistrel/ui/TerminalAppearanceOverride.h"
#include "platform/core/Clock.h"
#include "platform/core/Defaults.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/display/DisplayReadings.h"
#include "platform/display/DisplayServices.h"
#include "platform/display/Screens.h"

namespace vistrel {

namespace {

// Modes carrying this bit are the candidates for a display's raster size in refreshDisplays.
constexpr std::uint32_t kNativeModeFlag = 0x02000000;

std::string withoutSuffix(std::string name) {
    // Removes each occurrence, not just the first. The suffix is 10 characters long with its
    // leading space, so "Desk (Vistrel)" becomes "Desk".
    for (std::size_t at; (at = name.find(" (Vistrel)")) != std::string::npos;) name.erase(at, 10);
    return name;
}

// Whole pixels, and at least 1, so a screen with an empty frame still gets a usable size.
double roundedSide(double value) { return std::max(1.0, std::round(value)); }

}  // namespace

// Rebuilds the display list, the remembered names and the selection from one scan. Without the
// display services, or when the online list cannot be read, it returns early and the previous list
// and selection stand.
void AppDelegate::refreshDisplays() {
    platform::assertMainThread(system_.mainRunLoop());
    auto* services = system_.find<platform::DisplayServices>();
    auto* screenList = system_.find<platform::Screens>();
    if (!services || !screenList) return;
    // The scan asks the display configuration many facts of every display:
    // read from one reading (of one moment) while nothing is changed.
    auto reading = platform::holdOneReading(system_.find<platform::DisplayReadings>());
    auto listed = services->onlineDisplayList(32);
    if (!listed.ok()) return;
    const std::vector<platform::DisplayID>* online = &listed.value;
    DisplayInventory inventory(*services, *screenList);
    DisplayScalingController* scaling = services_.scaling;

    // Connection changes, accepted once they held for a second.
    bool connectionChanged = false;
    // While the scaling controller closes, changes in the display set are not observed, so they
    // cannot open Manage displays.
    if (!(scaling && scaling->isClosing())) {
        std::set<std::string> keys;
        for (platform::DisplayID id : *online) {
            auto vendor = services->vendorNumber(id);
            // The app's own virtual displays are left out, so creating or removing one does not
            // count as a connection change.
            if (vendor != kWorkerVirtualDisplayVendor && vendor != kPortraitVirtualDisplayVendor) keys.insert(inventory.displayUUIDKey(id));
        }
        if (displayConnectionChange.observe(keys, system_.clock().uptimeReading())) {
            pendingManageForDisplayChange = true;
            appLog("display connections changed; opening Manage displays");
            connectionChanged = true;
        }
    }

    // Names the system reported for displays shown directly.
    std::vector<platform::ScreenInfo> screens = screenList->screens();
    std::map<std::string, std::string> stored = physicalDisplayNames(defaults);
    // Starts from the stored names, so a display that is disconnected now keeps its remembered
    // name. The defaults are written only when a name was added or changed.
    std::map<std::string, std::string> merged = stored;
    for (const auto& screen : screens)
        if (services->vendorNumber(screen.displayID) != kWorkerVirtualDisplayVendor && !screen.localizedName.empty())
            merged[inventory.displayUUIDKey(screen.displayID)] = screen.localizedName;
    if (merged != stored) {
        platform::plist::Dictionary names;
        for (const auto& [key, name] : merged) names[key] = platform::plist::Value(name);
        defaults.set("physicalDisplayNames", platform::plist::Value(std::move(names)));
    }
    // One name for each online display other than the worker's virtual ones, used below to tell
    // equal names apart. A display with no remembered name gets its number, such as "Display 3".
    std::map<std::string, std::string> fallback;
    for (platform::DisplayID id : *online) {
        if (services->vendorNumber(id) == kWorkerVirtualDisplayVendor) continue;
        std::string key = inventory.displayUUIDKey(id);
        auto it = merged.find(key);
        fallback[key] = it != merged.end() ? it->second : "Display " + std::to_string(id);
    }

    std::vector<DisplayInfo> list;
    for (std::size_t i = 0; i < screens.size(); ++i) {
        const auto& screen = screens[i];
        if (screen.displayID == platform::kNoDisplay) continue;
        const std::uint32_t vendor = services->vendorNumber(screen.displayID);
        if (vendor == kPortraitVirtualDisplayVendor) continue;
        DisplayInfo info;
        if (vendor == kWorkerVirtualDisplayVendor) {
            // A worker virtual display stands for the physical display that mirrors it. The entry
            // then carries the physical display as id and the virtual one as captureID.
            std::vector<platform::DisplayID> mirrors;
            for (platform::DisplayID id : *online)
                if (services->vendorNumber(id) != kWorkerVirtualDisplayVendor && services->mirrorsDisplay(id) == screen.displayID)
                    mirrors.push_back(id);
            // With no mirroring display, or with several, there is no single physical display to
            // name, so the screen is left out of the list.
            if (mirrors.size() != 1) continue;
            info.id = mirrors.front();
            info.captureID = screen.displayID;
        } else {
            info.id = screen.displayID;
        }
        info.key = inventory.displayUUIDKey(info.id);
        info.frame = screen.frame;
        // Points times scale: a frame of 1440 by 900 at scale 2 gives 2880 by 1800 pixels.
        info.pixelSize = platform::Size{roundedSide(screen.frame.width() * screen.backingScaleFactor),
                                        roundedSide(screen.frame.height() * screen.backingScaleFactor)};
        // Takes the larger of the reported scale and the one that follows from the rounded pixel
        // width. The floor of 1 keeps an empty frame from causing a division by zero.
        info.backingScaleFactor =
            std::max(screen.backingScaleFactor, info.pixelSize.width / std::max(1.0, screen.frame.width()));
        std::string defaultName = i == 0 ? "Main Display" : "Display " + std::to_string(i + 1);
        std::string name = screen.localizedName.empty() ? defaultName : screen.localizedName;
        if (!info.captureID) {
            if (info.backingScaleFactor >= 1.9) name += " (HiDPI)";
        } else {
            // The screen's own name here is that of the virtual display, so the remembered
            // physical name is preferred. Only without one is the virtual name used, with the
            // app's suffix removed.
            auto it = merged.find(info.key);
            fallback[info.key] = it != merged.end() ? it->second : withoutSuffix(name);
            name = disambiguateDisplayNames(info.key, fallback) +
                   (info.backingScaleFactor >= 1.9 ? " (HiDPI)" : " (low res)");
        }
        info.name = name;
        auto mode = services->currentMode(info.id);
        // 0 stands for a display whose current mode cannot be read.
        info.modeID = mode ? mode->modeID : 0;
        std::optional<platform::DisplayMode> largest;
        // Picks the flagged mode with the largest pixel area. The product is formed in double, and
        // on equal areas the first mode found stays.
        for (const auto& m : services->allModes(info.id, true))
            if ((m.ioFlags & kNativeModeFlag) &&
                (!largest || double(m.pixelWidth) * m.pixelHeight > double(largest->pixelWidth) * largest->pixelHeight))
                largest = m;
        if (largest) {
            platform::Size raster{double(largest->pixelWidth), double(largest->pixelHeight)};
            // Turns the raster to the orientation of the current picture: a raster of 2560 by 1440
            // on a display showing 1080 by 1920 becomes 1440 by 2560.
            if ((raster.height < raster.width) != (info.pixelSize.height < info.pixelSize.width))
                raster = platform::Size{raster.height, raster.width};
            info.rasterSize = raster;
        } else {
            info.rasterSize = info.pixelSize;
        }
        list.push_back(std::move(info));
    }
    displays = std::move(list);
    // The two lists differ on purpose in what they leave out: physical omits both kinds of virtual
    // display, while connected omits only the worker's, so a portrait virtual display still counts
    // as connected.
    std::vector<platform::DisplayID> physical;
    std::vector<std::string> connected;
    if (scaling)
        for (platform::DisplayID id : *online) {
            auto vendor = services->vendorNumber(id);
            if (vendor != kWorkerVirtualDisplayVendor && vendor != kPortraitVirtualDisplayVendor) physical.push_back(id);
            if (vendor != kWorkerVirtualDisplayVendor) connected.push_back(inventory.displayUUIDKey(id));
        }
    // Read before the held reading is released, so the main display belongs to the same moment as
    // the list above.
    const platform::DisplayID main = services->mainDisplayID();
    // What follows may change displays (setup recall, selection): it reads live.
    reading.reset();

    if (services_.setupMemory) services_.setupMemory->observe(displays);
    if (scaling) {
        for (platform::DisplayID id : physical) scaling->rememberPhysicalDisplay(id);
        scaling->updateConnectedKeys(connected);
    }
    restoration_->presentRefreshedDisplays(connectionChanged);

    // The selection is settled in steps: the selected display if it is listed, then the transition
    // case below, then the main display, then the first in the list. With no displays at all it
    // becomes empty.
    std::optional<std::string> selected;
    for (const auto& d : displays)
        if (settings.selectedDisplayKey && d.key == *settings.selectedDisplayKey) selected = d.key;
    // The screens and the mirror relations are read in separate calls, so a
    // scan across a display change of our own can miss a display that is
    // still connected (the worker undid its mirror between the two reads).
    // Its selection stands until a scan after the change decides.
    if (!selected && settings.selectedDisplayKey && scaling && scaling->transitionKey() &&
        std::find(connected.begin(), connected.end(), *settings.selectedDisplayKey) != connected.end())
        selected = settings.selectedDisplayKey;
    if (!selected) {
        // The main display may be a virtual one, in which case captureID matches and the physical
        // display behind it is selected.
        for (const auto& d : displays)
            if (d.id == main || (d.captureID && *d.captureID == main)) {
                selected = d.key;
                break;
            }
        if (!selected && !displays.empty()) selected = displays.front().key;
    }
    // An unchanged selection is not sent again, so an ordinary refresh does not run the selection
    // handlers.
    if (selected != settings.selectedDisplayKey) selectDisplay(selected);
}

// Keeps the colour settings and the scaling controller on the same display. Selection changes
// should go through here, because setting only one of them would let the two drift apart.
void AppDelegate::selectDisplay(const std::optional<std::string>& key) {
    platform::assertMainThread(system_.mainRunLoop());
    colourSettings->select(key);
    if (services_.scaling) services_.scaling->selectDisplay(key);
}

// Connects the scaling controller's change steps to the wallpaper, window and restoration helpers.
// The before and after hooks receive a continuation, and they call it even when the delegate is
// gone, so that a change in progress is not left waiting.
void AppDelegate::installDisplayHooks() {
    DisplayScalingController* scaling = services_.scaling;
    if (!scaling) return;
    std::weak_ptr<AppDelegate*> weak = self_;
    DisplayScalingController::ChangeHooks hooks;
    // The overlay engine prepares and shows the size preview of a display here.
    hooks.onPreparePreview = [](std::optional<std::string>) {};
    hooks.onPreview = [](std::optional<std::string>, double) {};
    hooks.beforeChange = [weak](DisplayScalingController::Continuation next) {
        auto self = weak.lock();
        if (!self) return next();
        AppDelegate& d = **self;
        // The wallpapers are recorded before the continuation is handed on, while the display is
        // still in its old state.
        d.resolutionWallpapers->capture();
        d.restoration_->beforeChange(std::move(next));
    };
    hooks.afterChange = [weak](DisplayScalingController::Continuation next) {
        // The restoration starts a quarter of a second after the change. The delegate may go away
        // in that time, so it is looked up again when the timer fires.
        scheduleMainRunLoopTimer(
            [weak, next] {
                auto self = weak.lock();
                if (!self) return next();
                AppDelegate& d = **self;
                // Wallpapers are restored both before and after the windows. The saved records are
                // therefore cleared only after the second pass, and next is called last.
                d.resolutionWallpapers->restore();
                d.resolutionWindows->restoreWindows(false, [weak, next] {
                    if (auto self = weak.lock()) {
                        (*self)->resolutionWallpapers->restore();
                        (*self)->resolutionWallpapers->saved.clear();
                    }
                    next();
                });
            },
            platform::Seconds(0.25));
    };
    hooks.onTopologyChange = [weak](bool began) {
        if (auto self = weak.lock()) (*self)->restoration_->topologyChanged(began);
    };
    scaling->setChangeHooks(std::move(hooks));
}

// The scan is left to scheduleDisplayRefresh and does not run inside the notification.
void AppDelegate::screenParametersChanged() {
    platform::assertMainThread(system_.mainRunLoop());
    scheduleDisplayRefresh();
}

void AppDelegate::sidecarPortraitChanged() {
    platform::assertMainThread(system_.mainRunLoop());
    applySettings();
}

void AppDelegate::retroMotionPreferenceChanged() {
    platform::assertMainThread(system_.mainRunLoop());
    applySettings();
}

void AppDelegate::systemAppearanceChanged() {
    platform::assertMainThread(system_.mainRunLoop());
    std::weak_ptr<AppDelegate*> weak = self_;
    // The work is posted to the run loop, so the darkness is read after the notification has
    // returned, not while it is being delivered.
    system_.mainRunLoop().post([weak] {
        if (auto self = weak.lock()) (*self)->applyAppearanceChange();
    });
}

void AppDelegate::applyAppearanceChange() {
    platform::assertMainThread(system_.mainRunLoop());
    if (services_.conflicts) services_.conflicts->holdSettling(system_.clock().uptimeReading());
    // One record per process of the darkness last announced, shared with the kit.
    const bool dark = systemAppearanceIsDark();
    // The record is updated before the post, so an observer that reads it sees the new value. If
    // the darkness is the same as last time, nothing is announced, but the settings are still
    // applied.
    if (lastKnownSystemDark() != dark) {
        lastKnownSystemDark() = dark;
        system_.notificationCenter().post(systemAppearanceChangedNotification);
    }
    applySettings();
}

}  // namespace vistrel
