#pragma once
// An item of the system status bar: a button (title, image, tool tip,
// accessibility help) and its menu. What it shows reaches the window server
// through the System's StatusBar when one is provided (publish()); a choice
// the window server reports runs the chosen item's action, as a click would.
// Main thread only.
#include <memory>
#include <string>

#include <QImage>

#include "platform/statusbar/StatusBar.h"

namespace platform {
class System;
}

namespace platform::ui {

struct Menu;

class StatusItem {
public:
    // Asks the status bar of `system` for an item of `length` points.
    StatusItem(System& system, double length);
    ~StatusItem();
    StatusItem(const StatusItem&) = delete;
    StatusItem& operator=(const StatusItem&) = delete;

    struct Button {
        std::string title;
        QImage image;
        bool imageIsTemplate = false;
        bool imageOnly = false;
        std::string toolTip;
        std::string accessibilityHelp;
    };
    Button button;
    double length() const { return length_; }

    Menu* menu() const { return menu_.get(); }
    void setMenu(std::unique_ptr<Menu> menu);

    // Sends the button and the menu tree to the window server.
    void publish();
    // Runs the item at the index path of the menu, as choosing it does, then
    // publishes; false when nothing ran.
    bool choose(const std::vector<std::size_t>& indexPath);

private:
    System& system_;
    double length_;
    std::unique_ptr<Menu> menu_;
    StatusBar::ItemID id_ = 0;
    std::shared_ptr<StatusItem*> self_;
};

}  // namespace platform::ui
