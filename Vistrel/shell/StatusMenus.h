#pragma once
// The status item with its menu and the main menu: built once each at
// launch, refreshed so that every copy of every switch shows the state the
// delegate hands in. The items' actions are the delegate's, each holding it
// weakly, so a menu the application keeps after this object has gone runs
// nothing of it. Main thread only.
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace platform {
class Defaults;
class System;
namespace ui {
struct Menu;
struct MenuItem;
class StatusItem;
}  // namespace ui
}  // namespace platform

namespace vistrel {

class AppHoverHelp;
class BetaKit;
class CaptureCPUSettings;
enum class CaptureCPUMode;

class StatusMenus {
public:
    // The commands the items run. Each holds the delegate weakly, so an item
    // chosen after the delegate has gone does nothing.
    struct Actions {
        std::function<void()> showControls;
        std::function<void()> showCaptureFailure;
        std::function<void()> toggleEnabled;
        std::function<void()> toggleStartAtLogin;
        std::function<void()> allowWindowRestoration;
        std::function<void()> savePerformanceReport;
        std::function<void()> showApplicationGuide;
        std::function<void()> showChangelog;
        std::function<void()> updateInstalledBuild;
        std::function<void()> toggleOverviewPause;
        std::function<void(const platform::ui::MenuItem&)> selectCPUMode;
        // A submenu of the main menu is about to open.
        std::function<void()> menuWillOpen;
    };
    // The colour switch as the menus show it.
    struct ColourSwitch {
        bool requestedEnabled = true;
        bool safetyPaused = false;
    };

    // `cpu` is null when the process has no CPU-mode settings of its own: the
    // menus then show the normal mode. `betaKit` may be null. `hoverHelp`,
    // started with the main menu, outlives the menus; null: no help bubbles.
    StatusMenus(platform::System& system, platform::Defaults& defaults, const CaptureCPUSettings* cpu,
                std::shared_ptr<BetaKit> betaKit, bool localBuild, AppHoverHelp* hoverHelp, Actions actions);
    ~StatusMenus();
    StatusMenus(const StatusMenus&) = delete;
    StatusMenus& operator=(const StatusMenus&) = delete;

    // Once each; a second call of buildStatusItem does nothing. The items
    // show their state from the first refresh on.
    void buildStatusItem();
    void buildMainMenu();
    bool statusItemBuilt() const { return statusItem_ != nullptr; }

    // Every switch, the Accessibility items and the status item's help in
    // line with `colour` and the stored CPU mode and login item; the item is
    // sent to the window server again.
    void refresh(const ColourSwitch& colour);
    // Flips the stored Dock and Mission Control pause and tells its listeners.
    void toggleOverviewPause();

    // ---- The capture failure as the status item shows it ----------------------------------------
    // These change the item outside a refresh. A Change scope sends the item
    // to the window server again when it ends, if what it shows differs.
    class Change {
    public:
        explicit Change(StatusMenus& menus);
        ~Change();
        Change(const Change&) = delete;
        Change& operator=(const Change&) = delete;

    private:
        StatusMenus& menus_;
        std::string toolTip_;
        std::string help_;
        bool failureHidden_;
        std::string failureTitle_;
    };
    void setHelp(const std::string& text);
    void setCaptureFailureShown(bool shown);
    void setCaptureFailureTitle(const std::string& title);

    // What tests read of the built menus.
    struct TestApi {
        const StatusMenus& menus;
        platform::ui::StatusItem* statusItem() const { return menus.statusItem_.get(); }
        platform::ui::MenuItem* captureStatusItem() const { return menus.captureStatusItem_; }
        platform::ui::MenuItem* enabledItem() const { return menus.enabledItem_; }
        platform::ui::MenuItem* appEnabledItem() const { return menus.appEnabledItem_; }
        platform::ui::MenuItem* loginItem() const { return menus.loginItem_; }
        platform::ui::MenuItem* overviewPauseItem() const { return menus.overviewPauseItem_; }
        const std::map<CaptureCPUMode, platform::ui::MenuItem*>& cpuModeItems() const { return menus.cpuModeItems_; }
    };

private:
    CaptureCPUMode storedMode() const;

    platform::System& system_;
    platform::Defaults& defaults_;
    const CaptureCPUSettings* cpu_;
    std::shared_ptr<BetaKit> betaKit_;
    bool localBuild_;
    AppHoverHelp* hoverHelp_;
    Actions actions_;
    std::unique_ptr<platform::ui::StatusItem> statusItem_;
    // The items below belong to the status item's menu or to the main menu.
    platform::ui::MenuItem* captureStatusItem_ = nullptr;
    platform::ui::MenuItem* enabledItem_ = nullptr;
    platform::ui::MenuItem* loginItem_ = nullptr;
    platform::ui::MenuItem* appEnabledItem_ = nullptr;
    platform::ui::MenuItem* appLoginItem_ = nullptr;
    platform::ui::MenuItem* overviewPauseItem_ = nullptr;
    std::map<CaptureCPUMode, platform::ui::MenuItem*> cpuModeItems_;
};

}  // namespace vistrel
