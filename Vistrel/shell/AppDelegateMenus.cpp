// The status item, the main menu and the one refresh that keeps every copy
// of every switch in line with the state.
#include "Vistrel/shell/AppDelegate.h"

#include <QImage>
#include <QPainter>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/capture/MissionControlMonitor.h"
#include "Vistrel/controls/MirrorRefreshFlash.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/ui/AppHoverHelp.h"
#include "Vistrel/ui/AppThemeMenu.h"
#include "Vistrel/ui/HoverHelp.h"
#include "Vistrel/ui/ViewHelpers.h"
#include "platform/core/Defaults.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/login/LoginItems.h"
#include "platform/permissions/Permissions.h"
#include "platform/ui/Application.h"
#include "platform/ui/Menu.h"
#include "platform/ui/StatusItem.h"

namespace vistrel {

namespace {

using platform::ui::Menu;
using platform::ui::MenuItem;

constexpr const char* kOverviewPauseKey = "pausesFiltersForDockAndMissionControl";
constexpr const char* kEmergencyStopTitle = "Emergency stop: ⌃⌥⌘Esc";

// The template image of the status item, made once through its drawing
// handler: 24 x 17.806 points (one pixel a point).
const QImage& statusImage() {
    // The lambda runs on the first call only. Later calls hand back the same image by reference,
    // so it must not be changed through a cast or a const-dropping path.
    static const QImage image = [] {
        // QImage holds whole pixels, so the size is rounded up: 17.806 points high becomes 18
        // rows. The drawing rectangle below keeps the unrounded size, which leaves the last row
        // partly covered.
        QImage out(int(std::ceil(kStatusItemImageWidth)), int(std::ceil(kStatusItemImageHeight)),
                   QImage::Format_ARGB32_Premultiplied);
        // A new QImage has undefined contents, so it must be cleared before antialiased edges are
        // blended onto it.
        out.fill(Qt::transparent);
        QPainter painter(&out);
        painter.setRenderHint(QPainter::Antialiasing);
        statusItemImageHandler(painter, QRectF(0, 0, kStatusItemImageWidth, kStatusItemImageHeight));
        // Painting ends before the image is returned, so no painter is still active on it.
        painter.end();
        return out;
    }();
    return image;
}

// An item whose action runs `member` on the delegate while it exists.
template <typename Member>
std::function<void(MenuItem&)> target(const std::weak_ptr<AppDelegate*>& weak, Member member) {
    // The weak pointer refers to a shared cell that holds the raw delegate pointer, hence the
    // double dereference. Once the owner lets go of that cell, lock() yields null and choosing the
    // item does nothing. Capturing the delegate itself would leave a dangling pointer in any menu
    // that outlives it.
    return [weak, member](MenuItem&) {
        if (auto self = weak.lock()) ((*self)->*member)();
    };
}

std::function<void(MenuItem&)> terminateAction() {
    return [](MenuItem&) { platform::ui::Application::shared().terminate(); };
}

// The standard actions travel the responder chain; with no window of ours
// taking them here they do nothing.
std::function<void(MenuItem&)> responderAction() {
    return [](MenuItem&) {};
}

}  // namespace

// Builds the status item once; a second call returns before touching anything. The item pointers
// stored here point into the menu, so they hold only as long as that menu lives and its items keep
// their addresses while later rows are added.
void AppDelegate::buildStatusItem() {
    platform::assertMainThread(system_.mainRunLoop());
    if (statusItem) return;
    std::weak_ptr<AppDelegate*> weak = self_;
    statusItem = std::make_unique<platform::ui::StatusItem>(system_, 32);
    statusItem->button.title = "";
    statusItem->button.image = statusImage();
    statusItem->button.imageIsTemplate = true;
    statusItem->button.imageOnly = true;
    statusItem->button.toolTip = "Vistrel";
    statusItem->button.accessibilityHelp = "Vistrel";

    auto menu = std::make_unique<Menu>("Vistrel");
    showControlsItem = &menu->addItem("Launch Controls", "showControls", target(weak, &AppDelegate::showControls));
    // Starts without a title and hidden. refreshMenuState only ever hides this row again; it never
    // shows it.
    captureStatusItem = &menu->addItem("", "showCaptureFailure", target(weak, &AppDelegate::showCaptureFailure));
    captureStatusItem->hidden = true;
    // This row has no action. It is disabled because it only tells the user the key combination.
    MenuItem& emergency = menu->addItem(kEmergencyStopTitle);
    emergency.enabled = false;
    enabledItem = &menu->addItem("Colours", "toggleEnabled", target(weak, &AppDelegate::toggleEnabled));
    loginItem = &menu->addItem("Start at Login", "toggleStartAtLogin", target(weak, &AppDelegate::toggleStartAtLogin));
    MenuItem& theme = menu->addItem("Theme");
    AppThemeMenu::shared().populate(theme.setSubmenu(std::make_unique<Menu>("Theme")));
    // refreshMenuState finds this row by its action name and hides it once the process is trusted.
    // Renaming the action string here or in the Window menu means changing it there too.
    menu->addItem("Enable Accessibility…", "allowWindowRestoration", target(weak, &AppDelegate::allowWindowRestoration));
    menu->addItem("Save Performance Report…", "savePerformanceReport", target(weak, &AppDelegate::savePerformanceReport));
    if (services_.betaKit) {
        if (auto feedback = services_.betaKit->makeFeedbackMenuItem()) {
            // The item comes ready made and bypasses addItem, so its link to the owning menu is
            // set by hand. The address stays right after the menu is handed over below, since
            // moving a unique_ptr does not move the Menu.
            feedback->menu = menu.get();
            menu->items.push_back(std::move(feedback));
        }
    }
    menu->addSeparator();
    menu->addItem("Quit Vistrel", "terminate:", terminateAction(), "q");
    statusItem->setMenu(std::move(menu));
    // This must follow setMenu: the refresh reaches the rows through statusItem->menu(), and it
    // ends by publishing the finished item.
    refreshMenuState();
}

// Builds the whole bar as a local tree and installs it at the end. The pause and CPU rows get
// their ticks here, while appEnabledItem and appLoginItem get theirs from the next
// refreshMenuState.
void AppDelegate::buildMainMenu() {
    platform::assertMainThread(system_.mainRunLoop());
    AppHoverHelp::shared().start();
    std::weak_ptr<AppDelegate*> weak = self_;
    auto bar = std::make_unique<Menu>("Main");
    platform::ui::Application& app = platform::ui::Application::shared();

    Menu& appMenu = bar->addItem("Vistrel").setSubmenu(std::make_unique<Menu>("Vistrel"));
    appMenu.addItem("About Vistrel", "showApplicationGuide", target(weak, &AppDelegate::showApplicationGuide));
    appMenu.addItem("Changelog", "showChangelog", target(weak, &AppDelegate::showChangelog));
    // These two rows exist only in a local build. In other builds overviewPauseItem is not
    // assigned here, which is why toggleOverviewPause tests it before use.
    if (services_.localBuild) {
        appMenu.addItem("Install Waiting Build…", "updateInstalledBuild", target(weak, &AppDelegate::updateInstalledBuild));
        overviewPauseItem = &appMenu.addItem("Pause Filters for Dock and Mission Control", "toggleOverviewPause",
                                             target(weak, &AppDelegate::toggleOverviewPause));
        // A key that was never stored counts as off.
        overviewPauseItem->stateOn = defaults.boolean(kOverviewPauseKey).value_or(false);
    }
    appLoginItem = &appMenu.addItem("Start at Login", "toggleStartAtLogin", target(weak, &AppDelegate::toggleStartAtLogin));
    appMenu.addSeparator();
    app.servicesMenu = &appMenu.addItem("Services").setSubmenu(std::make_unique<Menu>("Services"));
    appMenu.addSeparator();
    appMenu.addItem("Hide Vistrel", "hide:", responderAction(), "h");
    MenuItem& hideOthers = appMenu.addItem("Hide Others", "hideOtherApplications:", responderAction(), "h");
    // Hide Others shares the letter h with Hide Vistrel, so the added Option key is what tells the
    // two shortcuts apart.
    hideOthers.keyEquivalentModifiers = platform::ui::modifier::option | platform::ui::modifier::command;
    appMenu.addItem("Show All", "unhideAllApplications:", responderAction());
    appMenu.addSeparator();
    appMenu.addItem("Quit Vistrel", "terminate:", terminateAction(), "q");

    Menu& file = bar->addItem("File").setSubmenu(std::make_unique<Menu>("File"));
    file.addItem("Launch Controls", "showControls", target(weak, &AppDelegate::showControls), "0");
    file.addItem("Close Window", "performClose:", responderAction(), "w");
    file.addSeparator();
    file.addItem("Save Performance Report…", "savePerformanceReport", target(weak, &AppDelegate::savePerformanceReport));

    Menu& edit = bar->addItem("Edit").setSubmenu(std::make_unique<Menu>("Edit"));
    edit.addItem("Undo", "undo:", responderAction(), "z");
    MenuItem& redo = edit.addItem("Redo", "redo:", responderAction(), "z");
    // Undo and Redo both use z; Shift separates them.
    redo.keyEquivalentModifiers = platform::ui::modifier::shift | platform::ui::modifier::command;
    edit.addSeparator();
    edit.addItem("Cut", "cut:", responderAction(), "x");
    edit.addItem("Copy", "copy:", responderAction(), "c");
    edit.addItem("Paste", "paste:", responderAction(), "v");
    edit.addItem("Select All", "selectAll:", responderAction(), "a");

    Menu& controls = bar->addItem("Controls").setSubmenu(std::make_unique<Menu>("Controls"));
    // Opening the menu leads through menuWillOpen to refreshMenuState, so its ticks are brought up
    // to date just before they are seen.
    controls.menuNeedsUpdate = [weak](Menu& m) {
        if (auto self = weak.lock()) (*self)->menuWillOpen(m);
    };
    appEnabledItem = &controls.addItem("Colours", "toggleEnabled", target(weak, &AppDelegate::toggleEnabled));
    controls.addSeparator();
    Menu& cpu = controls.addItem("CPU").setSubmenu(std::make_unique<Menu>("CPU"));
    // With automatic enabling off, the rows keep the enabled value they are given instead of
    // having it worked out by the menu.
    cpu.autoenablesItems = false;
    // Copies the callback, so it must come after the assignment above. The CPU submenu then
    // refreshes on its own opening as well.
    cpu.menuNeedsUpdate = controls.menuNeedsUpdate;
    // Without a CPU service the normal mode is shown as the chosen one.
    const CaptureCPUMode stored = services_.cpu ? services_.cpu->mode() : CaptureCPUMode::normal;
    // The texts are indexed by the integer value of CaptureCPUMode, so their order must follow the
    // enum. A new mode needs a text of its own here, or the loop below would read past the end of
    // the array.
    const char* help[] = {"All filters and sizes, at the display’s full refresh rate.", "All filters and sizes, capped at 60 Hz.",
                          "Filters off. Brightness, Contrast, Temperature and Tint still work.",
                          "Filters off. Brightness, Contrast, Temperature and Tint still work."};
    for (CaptureCPUMode mode : allCaptureCPUModes()) {
        // Unlike the other rows, this action passes the chosen item on. The one handler serves
        // each mode, and representedObject carries the mode's raw value along with the item.
        MenuItem& item = cpu.addItem(std::string(menuTitle(mode)), "selectCPUMode:", [weak](MenuItem& sender) {
            if (auto self = weak.lock()) (*self)->selectCPUMode(sender);
        });
        item.representedObject = std::string(rawValue(mode));
        item.stateOn = mode == stored;
        setHoverHelp(std::string(help[static_cast<int>(mode)]), &item);
        // Kept by mode so that refreshMenuState can move the tick by comparing each key with the
        // stored mode.
        cpuModeMenuItems[mode] = &item;
    }
    controls.addSeparator();
    controls.addItem(kEmergencyStopTitle).enabled = false;

    Menu& theme = bar->addItem("Theme").setSubmenu(std::make_unique<Menu>("Theme"));
    AppThemeMenu::shared().populate(theme);

    Menu& window = bar->addItem("Window").setSubmenu(std::make_unique<Menu>("Window"));
    window.addItem("Minimise", "performMiniaturize:", responderAction(), "m");
    window.addItem("Zoom", "performZoom:", responderAction());
    window.addItem("Enable Accessibility…", "allowWindowRestoration", target(weak, &AppDelegate::allowWindowRestoration));
    window.addItem("Bring All to Front", "arrangeInFront:", responderAction());
    // The application gets a plain pointer, while the bar owns the menu. The pointer stays valid
    // when the bar is moved into the application below.
    app.windowsMenu = &window;

    Menu& help_ = bar->addItem("Help").setSubmenu(std::make_unique<Menu>("Help"));
    help_.addItem("Vistrel Guide", "showApplicationGuide", target(weak, &AppDelegate::showApplicationGuide), "?");
    app.helpMenu = &help_;
    app.setMainMenu(std::move(bar));
    // Takes no menu as an argument and runs only after the bar has been installed.
    if (services_.betaKit) services_.betaKit->addMainMenuItems();
}

// The menu that opens is ignored, since one refresh covers each copy of the switches.
void AppDelegate::menuWillOpen(Menu&) {
    platform::assertMainThread(system_.mainRunLoop());
    refreshMenuState();
}

// Reads the delegate's state and pushes it into both menus and the controls window. Each target is
// tested first, so this can run before either menu or the window exists. It is not purely a
// display step: it also empties unavailableFilters when the filters are not running.
void AppDelegate::refreshMenuState() {
    platform::assertMainThread(system_.mainRunLoop());
    auto* permissions = system_.find<platform::Permissions>();
    auto hideTrusted = [permissions](MenuItem& item) {
        // Without a permissions service the row stays visible.
        if (item.actionName == "allowWindowRestoration") item.hidden = permissions && permissions->isProcessTrusted();
    };
    if (Menu* main = platform::ui::Application::shared().mainMenu()) main->forEachItem(hideTrusted);
    if (statusItem && statusItem->menu()) statusItem->menu()->forEachItem(hideTrusted);

    // A safety pause stops the filters without changing the user's choice. With requestedEnabled
    // and safetyPaused both true, filtersRun is false, the tool tip reads paused, and the Colours
    // ticks below stay on.
    const bool filtersRun = colourActivation.requestedEnabled && !colourActivation.safetyPaused;
    if (!filtersRun) {
        if (captureStatusItem) captureStatusItem->hidden = true;
        // Cleared before recovering is worked out below, so a stopped or paused app never reports
        // a display as recovering.
        unavailableFilters.clear();
        if (statusItem) {
            statusItem->button.toolTip =
                colourActivation.requestedEnabled ? "Vistrel — colour processing paused" : "Vistrel — Colours Off";
            statusItem->button.accessibilityHelp = statusItem->button.toolTip;
        }
    }
    if (enabledItem) enabledItem->stateOn = colourActivation.requestedEnabled;
    if (appEnabledItem) appEnabledItem->stateOn = colourActivation.requestedEnabled;
    const CaptureCPUMode stored = services_.cpu ? services_.cpu->mode() : CaptureCPUMode::normal;
    for (auto& [mode, item] : cpuModeMenuItems) item->stateOn = mode == stored;

    // True only if the selected display is in the current list and also has an entry in
    // unavailableFilters. A selected display that has been unplugged therefore does not count.
    bool recovering = false;
    if (settings.selectedDisplayKey)
        for (const auto& d : displays)
            if (d.key == *settings.selectedDisplayKey)
                for (const auto& f : unavailableFilters) recovering = recovering || f.key == d.key;
    if (services_.controls && services_.controls->exists()) {
        std::weak_ptr<AppDelegate*> weak = self_;
        services_.controls->setColourState(colourActivation.requestedEnabled, colourActivation.safetyPaused, recovering, [weak] {
            if (auto self = weak.lock()) (*self)->toggleEnabled();
        });
        services_.controls->setReloadState(canRepairCapture(), replacementLaunching, [weak] {
            if (auto self = weak.lock()) (*self)->reloadFromControls();
        });
    }

    auto* logins = system_.find<platform::LoginItems>();
    if (loginItem) {
        loginItem->enabled = true;
        // Only the enabled status gives a tick. Any other status, or no login service, shows as
        // off, and the row can still be chosen.
        loginItem->stateOn = logins && logins->mainAppStatus() == platform::LoginItemStatus::enabled;
    }
    // The second copy is taken from the first instead of asking the service again, so the two
    // cannot differ. Until the status item is built, the row in the application menu is left as it
    // was.
    if (appLoginItem && loginItem) {
        appLoginItem->stateOn = loginItem->stateOn;
        appLoginItem->enabled = loginItem->enabled;
    }
    // Comes last so that the button and menu changes above are in place when the item is
    // published.
    if (statusItem) statusItem->publish();
}

void AppDelegate::toggleOverviewPause() {
    platform::assertMainThread(system_.mainRunLoop());
    // A missing key reads as false, so the first toggle stores true.
    const bool value = !defaults.boolean(kOverviewPauseKey).value_or(false);
    defaults.set(kOverviewPauseKey, platform::plist::Value(value));
    system_.notificationCenter().post(desktopOverviewPauseChangedNotification);
    // Read back after the write and the notification, so the tick and the log show what the
    // defaults hold and not merely what was asked for.
    const bool stored = defaults.boolean(kOverviewPauseKey).value_or(false);
    if (overviewPauseItem) overviewPauseItem->stateOn = stored;
    appLog(std::string("user changed Dock and Mission Control pause enabled=") + (stored ? "true" : "false"));
}

}  // namespace vistrel
