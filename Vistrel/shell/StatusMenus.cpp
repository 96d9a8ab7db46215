// The status item, the main menu and the one refresh that keeps every copy
// of every switch in line with the state.
#include "Vistrel/shell/StatusMenus.h"

#include <cmath>

#include <QImage>
#include <QPainter>

#include "Vistrel/capture/CaptureCPUSettings.h"
#include "Vistrel/capture/MissionControlMonitor.h"
#include "Vistrel/controls/MirrorRefreshFlash.h"
#include "Vistrel/foundation/AppLog.h"
#include "Vistrel/shell/ShellServices.h"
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
    // Painted on the first call and shared afterwards. The size is rounded up to whole pixels, so
    // a height of 17.806 gives 18 rows, while the handler still draws into the exact rectangle and
    // nothing is cut off.
    static const QImage image = [] {
        QImage out(int(std::ceil(kStatusItemImageWidth)), int(std::ceil(kStatusItemImageHeight)),
                   QImage::Format_ARGB32_Premultiplied);
        // A new QImage holds uninitialised pixels, so it has to be cleared before the drawing is
        // laid over it.
        out.fill(Qt::transparent);
        QPainter painter(&out);
        painter.setRenderHint(QPainter::Antialiasing);
        statusItemImageHandler(painter, QRectF(0, 0, kStatusItemImageWidth, kStatusItemImageHeight));
        // The painter has to let go of the image before the image is returned.
        painter.end();
        return out;
    }();
    return image;
}

// An item whose action runs `command` (which holds the delegate weakly).
std::function<void(MenuItem&)> target(const std::function<void()>& command) {
    // The command is copied into the item, so the item does not depend on the StatusMenus object.
    // An empty command is allowed and makes the item do nothing.
    return [command](MenuItem&) {
        if (command) command();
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

StatusMenus::StatusMenus(platform::System& system, platform::Defaults& defaults, const CaptureCPUSettings* cpu,
                         std::shared_ptr<BetaKit> betaKit, bool localBuild, AppHoverHelp* hoverHelp, Actions actions)
    : system_(system), defaults_(defaults), cpu_(cpu), betaKit_(std::move(betaKit)), localBuild_(localBuild),
      hoverHelp_(hoverHelp), actions_(std::move(actions)) {}

StatusMenus::~StatusMenus() = default;

// Both the building of the CPU menu and each refresh take the mode from here, so a missing
// settings object reads as normal in both.
CaptureCPUMode StatusMenus::storedMode() const { return cpu_ ? cpu_->mode() : CaptureCPUMode::normal; }

// Builds the menu completely and hands it over at the end. The item pointers kept on the way stay
// valid, because moving the unique_ptr does not move the Menu it owns.
void StatusMenus::buildStatusItem() {
    platform::assertMainThread(system_.mainRunLoop());
    if (statusItem_) return;
    statusItem_ = std::make_unique<platform::ui::StatusItem>(system_, 32);
    statusItem_->button.title = "";
    statusItem_->button.image = statusImage();
    statusItem_->button.imageIsTemplate = true;
    statusItem_->button.imageOnly = true;
    statusItem_->button.toolTip = "Vistrel";
    statusItem_->button.accessibilityHelp = "Vistrel";

    auto menu = std::make_unique<Menu>("Vistrel");
    menu->addItem("Launch Controls", "showControls", target(actions_.showControls));
    // Starts without a title and hidden. setCaptureFailureTitle and setCaptureFailureShown fill it
    // in and show it when there is a failure to report.
    captureStatusItem_ = &menu->addItem("", "showCaptureFailure", target(actions_.showCaptureFailure));
    captureStatusItem_->hidden = true;
    // Only a reminder of the shortcut: it has no action and is disabled so that it cannot be
    // chosen.
    MenuItem& emergency = menu->addItem(kEmergencyStopTitle);
    emergency.enabled = false;
    enabledItem_ = &menu->addItem("Colours", "toggleEnabled", target(actions_.toggleEnabled));
    loginItem_ = &menu->addItem("Start at Login", "toggleStartAtLogin", target(actions_.toggleStartAtLogin));
    MenuItem& theme = menu->addItem("Theme");
    AppThemeMenu::populate(theme.setSubmenu(std::make_unique<Menu>("Theme")));
    menu->addItem("Enable Accessibility…", "allowWindowRestoration", target(actions_.allowWindowRestoration));
    menu->addItem("Save Performance Report…", "savePerformanceReport", target(actions_.savePerformanceReport));
    if (betaKit_) {
        if (auto feedback = betaKit_->makeFeedbackMenuItem()) {
            // This item is made elsewhere and does not come through addItem, so its link to the
            // menu is set by hand.
            feedback->menu = menu.get();
            menu->items.push_back(std::move(feedback));
        }
    }
    menu->addSeparator();
    menu->addItem("Quit Vistrel", "terminate:", terminateAction(), "q");
    statusItem_->setMenu(std::move(menu));
}

// Builds the bar piece by piece, keeps pointers to the items that refresh later changes, and
// passes the whole bar to the application. Unlike buildStatusItem it has no guard against a second
// call, so the caller has to call it once.
void StatusMenus::buildMainMenu() {
    platform::assertMainThread(system_.mainRunLoop());
    if (hoverHelp_) hoverHelp_->start();
    auto bar = std::make_unique<Menu>("Main");
    platform::ui::Application& app = platform::ui::Application::shared();

    Menu& appMenu = bar->addItem("Vistrel").setSubmenu(std::make_unique<Menu>("Vistrel"));
    appMenu.addItem("About Vistrel", "showApplicationGuide", target(actions_.showApplicationGuide));
    appMenu.addItem("Changelog", "showChangelog", target(actions_.showChangelog));
    // In other builds overviewPauseItem_ stays null, which is why toggleOverviewPause checks it.
    if (localBuild_) {
        appMenu.addItem("Install Waiting Build…", "updateInstalledBuild", target(actions_.updateInstalledBuild));
        overviewPauseItem_ = &appMenu.addItem("Pause Filters for Dock and Mission Control", "toggleOverviewPause",
                                             target(actions_.toggleOverviewPause));
        // The tick is read from the defaults here because refresh does not touch this item; later
        // only toggleOverviewPause changes it. A key that was never stored counts as off.
        overviewPauseItem_->stateOn = defaults_.boolean(kOverviewPauseKey).value_or(false);
    }
    appLoginItem_ = &appMenu.addItem("Start at Login", "toggleStartAtLogin", target(actions_.toggleStartAtLogin));
    appMenu.addSeparator();
    app.servicesMenu = &appMenu.addItem("Services").setSubmenu(std::make_unique<Menu>("Services"));
    appMenu.addSeparator();
    appMenu.addItem("Hide Vistrel", "hide:", responderAction(), "h");
    MenuItem& hideOthers = appMenu.addItem("Hide Others", "hideOtherApplications:", responderAction(), "h");
    // Option is added because plain "h" already belongs to Hide Vistrel.
    hideOthers.keyEquivalentModifiers = platform::ui::modifier::option | platform::ui::modifier::command;
    appMenu.addItem("Show All", "unhideAllApplications:", responderAction());
    appMenu.addSeparator();
    appMenu.addItem("Quit Vistrel", "terminate:", terminateAction(), "q");

    Menu& file = bar->addItem("File").setSubmenu(std::make_unique<Menu>("File"));
    file.addItem("Launch Controls", "showControls", target(actions_.showControls), "0");
    file.addItem("Close Window", "performClose:", responderAction(), "w");
    file.addSeparator();
    file.addItem("Save Performance Report…", "savePerformanceReport", target(actions_.savePerformanceReport));

    Menu& edit = bar->addItem("Edit").setSubmenu(std::make_unique<Menu>("Edit"));
    edit.addItem("Undo", "undo:", responderAction(), "z");
    MenuItem& redo = edit.addItem("Redo", "redo:", responderAction(), "z");
    // Undo and Redo share the "z" key, and Shift tells them apart.
    redo.keyEquivalentModifiers = platform::ui::modifier::shift | platform::ui::modifier::command;
    edit.addSeparator();
    edit.addItem("Cut", "cut:", responderAction(), "x");
    edit.addItem("Copy", "copy:", responderAction(), "c");
    edit.addItem("Paste", "paste:", responderAction(), "v");
    edit.addItem("Select All", "selectAll:", responderAction(), "a");

    Menu& controls = bar->addItem("Controls").setSubmenu(std::make_unique<Menu>("Controls"));
    // Captures a copy of the callback and not this object, so the menu can open even after
    // StatusMenus has gone.
    controls.menuNeedsUpdate = [willOpen = actions_.menuWillOpen](Menu&) {
        if (willOpen) willOpen();
    };
    appEnabledItem_ = &controls.addItem("Colours", "toggleEnabled", target(actions_.toggleEnabled));
    controls.addSeparator();
    Menu& cpu = controls.addItem("CPU").setSubmenu(std::make_unique<Menu>("CPU"));
    cpu.autoenablesItems = false;
    // The nested menu gets the same callback, so opening it also gives the delegate the chance to
    // bring the state up to date.
    cpu.menuNeedsUpdate = controls.menuNeedsUpdate;
    const CaptureCPUMode stored = storedMode();
    // Indexed by the mode's numeric value, so the order has to follow the enum and a new mode
    // needs its own entry. The last two modes share one text.
    const char* help[] = {"All filters and sizes, at the display’s full refresh rate.", "All filters and sizes, capped at 60 Hz.",
                          "Filters off. Brightness, Contrast, Temperature and Tint still work.",
                          "Filters off. Brightness, Contrast, Temperature and Tint still work."};
    for (CaptureCPUMode mode : allCaptureCPUModes()) {
        // Passes the chosen item on instead of a fixed mode. The raw mode value stored as its
        // represented object lets the one command serve all the modes.
        MenuItem& item = cpu.addItem(std::string(menuTitle(mode)), "selectCPUMode:", [select = actions_.selectCPUMode](MenuItem& sender) {
            if (select) select(sender);
        });
        item.representedObject = std::string(rawValue(mode));
        item.stateOn = mode == stored;
        setHoverHelp(std::string(help[static_cast<int>(mode)]), &item);
        // Kept by mode so that refresh can move the tick without searching the menu.
        cpuModeItems_[mode] = &item;
    }
    controls.addSeparator();
    controls.addItem(kEmergencyStopTitle).enabled = false;

    Menu& theme = bar->addItem("Theme").setSubmenu(std::make_unique<Menu>("Theme"));
    AppThemeMenu::populate(theme);

    Menu& window = bar->addItem("Window").setSubmenu(std::make_unique<Menu>("Window"));
    window.addItem("Minimise", "performMiniaturize:", responderAction(), "m");
    window.addItem("Zoom", "performZoom:", responderAction());
    window.addItem("Enable Accessibility…", "allowWindowRestoration", target(actions_.allowWindowRestoration));
    window.addItem("Bring All to Front", "arrangeInFront:", responderAction());
    app.windowsMenu = &window;

    Menu& help_ = bar->addItem("Help").setSubmenu(std::make_unique<Menu>("Help"));
    help_.addItem("Vistrel Guide", "showApplicationGuide", target(actions_.showApplicationGuide), "?");
    app.helpMenu = &help_;
    // From here the application owns the bar. The item pointers kept above, and the services,
    // windows and help menus, point into it.
    app.setMainMenu(std::move(bar));
    // Comes after the handover, when the application already has its main menu.
    if (betaKit_) betaKit_->addMainMenuItems();
}

// Takes the colour state from the caller and reads the CPU mode, permission and login state
// afresh. It can run before either menu is built, because each item is checked before use.
void StatusMenus::refresh(const ColourSwitch& colour) {
    platform::assertMainThread(system_.mainRunLoop());
    auto* permissions = system_.find<platform::Permissions>();
    // Finds the items by action name, since the Accessibility command appears in both the status
    // menu and the Window menu. Without a permissions service they stay visible.
    auto hideTrusted = [permissions](MenuItem& item) {
        if (item.actionName == "allowWindowRestoration") item.hidden = permissions && permissions->isProcessTrusted();
    };
    if (Menu* main = platform::ui::Application::shared().mainMenu()) main->forEachItem(hideTrusted);
    if (statusItem_ && statusItem_->menu()) statusItem_->menu()->forEachItem(hideTrusted);

    // Entered when colours are off or paused for safety: a capture failure no longer applies, so
    // its item is hidden and the help text replaced. While colours are on and not paused both are
    // left alone, so a failure set outside a refresh survives it.
    if (!(colour.requestedEnabled && !colour.safetyPaused)) {
        if (captureStatusItem_) captureStatusItem_->hidden = true;
        if (statusItem_) {
            statusItem_->button.toolTip =
                colour.requestedEnabled ? "Vistrel — colour processing paused" : "Vistrel — Colours Off";
            statusItem_->button.accessibilityHelp = statusItem_->button.toolTip;
        }
    }
    if (enabledItem_) enabledItem_->stateOn = colour.requestedEnabled;
    if (appEnabledItem_) appEnabledItem_->stateOn = colour.requestedEnabled;
    const CaptureCPUMode stored = storedMode();
    // Compares each item with the stored mode, so the previous tick goes when the new one appears.
    for (auto& [mode, item] : cpuModeItems_) item->stateOn = mode == stored;

    auto* logins = system_.find<platform::LoginItems>();
    if (loginItem_) {
        loginItem_->enabled = true;
        // Only the enabled status gives a tick; any other status, or a missing login service,
        // shows as off.
        loginItem_->stateOn = logins && logins->mainAppStatus() == platform::LoginItemStatus::enabled;
    }
    // Copied from the status menu's item so that the two cannot disagree. The main menu's copy
    // therefore changes only once the status item has been built.
    if (appLoginItem_ && loginItem_) {
        appLoginItem_->stateOn = loginItem_->stateOn;
        appLoginItem_->enabled = loginItem_->enabled;
    }
    // Sent last, so that one publish carries all the changes made above.
    if (statusItem_) statusItem_->publish();
}

// Stores the flipped value before posting, so a listener that reads the defaults during the
// notification finds the new setting. With nothing stored yet, the value counts as false and the
// first call stores true.
void StatusMenus::toggleOverviewPause() {
    platform::assertMainThread(system_.mainRunLoop());
    const bool value = !defaults_.boolean(kOverviewPauseKey).value_or(false);
    defaults_.set(kOverviewPauseKey, platform::plist::Value(value));
    system_.notificationCenter().post(desktopOverviewPauseChangedNotification);
    // Read back after the listeners have run, so the tick and the log show what is really stored
    // and not what was asked for.
    const bool stored = defaults_.boolean(kOverviewPauseKey).value_or(false);
    if (overviewPauseItem_) overviewPauseItem_->stateOn = stored;
    appLog(std::string("user changed Dock and Mission Control pause enabled=") + (stored ? "true" : "false"));
}

// ---- The capture failure ----------------------------------------------------------------------------

StatusMenus::Change::Change(StatusMenus& menus)
    : menus_(menus), failureHidden_(menus.captureStatusItem_ && menus.captureStatusItem_->hidden),
      failureTitle_(menus.captureStatusItem_ ? menus.captureStatusItem_->title : std::string()) {
    // Remembers the texts at the start of the scope for the comparison in the destructor. Without
    // a status item they stay empty.
    if (menus.statusItem_) {
        toolTip_ = menus.statusItem_->button.toolTip;
        help_ = menus.statusItem_->button.accessibilityHelp;
    }
}

// Compares the end state with the start, so several changes in one scope cost one publish, and a
// text that is changed and then put back costs none. The scope refers to the menus and has to end
// before they do.
StatusMenus::Change::~Change() {
    platform::ui::StatusItem* item = menus_.statusItem_.get();
    if (!item) return;
    const platform::ui::MenuItem* failure = menus_.captureStatusItem_;
    // A missing failure item reads as not hidden and untitled, the same defaults the constructor
    // uses, so its absence alone is not taken for a change.
    if (item->button.toolTip != toolTip_ || item->button.accessibilityHelp != help_ ||
        (failure && failure->hidden) != failureHidden_ || (failure ? failure->title : std::string()) != failureTitle_)
        item->publish();
}

// Keeps the tooltip and the accessibility text the same. It does not publish, so a caller outside
// a refresh needs a Change scope around it for the new text to be sent.
void StatusMenus::setHelp(const std::string& text) {
    if (!statusItem_) return;
    statusItem_->button.toolTip = text;
    statusItem_->button.accessibilityHelp = text;
}

// Changes visibility only; the title is kept, so the item can be hidden and shown again with the
// same text.
void StatusMenus::setCaptureFailureShown(bool shown) {
    if (captureStatusItem_) captureStatusItem_->hidden = !shown;
}

void StatusMenus::setCaptureFailureTitle(const std::string& title) {
    if (captureStatusItem_) captureStatusItem_->title = title;
}

}  // namespace vistrel
