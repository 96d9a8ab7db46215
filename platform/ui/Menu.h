#pragma once
// Menus as data: items with a title, a represented object, a check state and
// an action; a delegate hook runs before the menu shows. Opening a menu
// shows a QMenu built from the items. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPoint>

namespace platform::ui {

struct Menu;

struct MenuItem {
    std::string title;
    std::string keyEquivalent;
    std::optional<std::string> representedObject;
    bool stateOn = false;
    bool enabled = true;
    std::function<void(MenuItem& sender)> action;
    std::optional<std::string> hoverHelp;  // kept by the hover help
    Menu* menu = nullptr;                  // the menu holding the item
};

struct Menu {
    std::string title;
    bool autoenablesItems = true;
    std::vector<std::unique_ptr<MenuItem>> items;
    std::function<void(Menu&)> menuNeedsUpdate;  // the delegate's hook
    std::optional<std::size_t> highlightedIndex;

    MenuItem& addItem(std::string title);
    MenuItem* highlightedItem() const;
    // Runs the delegate, then shows the menu at a global Qt point (returns at once).
    void popUp(QPoint globalPosition);
    // Told when any menu begins (true) and ends (false) tracking.
    static inline std::function<void(Menu*, bool)> trackingObserver;
};

}  // namespace platform::ui
