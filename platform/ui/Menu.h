#pragma once
// Menus as trees of data: items with a title, a represented object, a check
// state, an enabled and a hidden flag, an action, an optional submenu and an
// optional view shown in place of the title; separators are items too.
// Delegate hooks run before a menu shows, when an item is highlighted and
// when it closes. Opening a menu shows a QMenu built from the items and posts
// kMenuDidBeginTrackingNotification (its closing
// kMenuDidEndTrackingNotification) with menuIdentity() as the object. A
// shown menu stays open until the person picks an item, presses Escape or
// clicks elsewhere, or code closes it (cancelTracking, the menu destroyed).
// Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QPoint>

#include "platform/core/JsonFwd.h"
#include "platform/ui/Event.h"

namespace platform::ui {

struct Menu;
class View;

struct MenuItem {
    std::string title;
    std::string keyEquivalent;
    std::uint32_t keyEquivalentModifiers = modifier::command;  // Command alone unless named
    std::optional<std::string> representedObject;
    bool stateOn = false;
    bool enabled = true;
    bool hidden = false;
    bool separator = false;
    // The action's name, for walks that look items up by what they do.
    std::string actionName;
    // The object the action is sent to, for walks that look items up by
    // who handles them (identity only; never dereferenced here).
    const void* target = nullptr;
    std::function<void(MenuItem& sender)> action;
    std::optional<std::string> hoverHelp;  // kept by the hover help
    Menu* menu = nullptr;                  // the menu holding the item
    std::unique_ptr<Menu> submenu;
    // Shown instead of the title while the menu shows; the item keeps it.
    std::shared_ptr<View> view;

    // Attaches `submenu` (owned by the item); returns it.
    Menu& setSubmenu(std::unique_ptr<Menu> submenu);
    bool hasAction() const { return static_cast<bool>(action); }
};

struct Menu {
    Menu() = default;
    explicit Menu(std::string title) : title(std::move(title)) {}
    Menu(const Menu&) = delete;
    Menu& operator=(const Menu&) = delete;
    ~Menu();  // closes the menu if it shows, ending its tracking
    std::string title;
    bool autoenablesItems = true;
    std::vector<std::unique_ptr<MenuItem>> items;
    std::function<void(Menu&)> menuNeedsUpdate;  // the delegate's hook
    std::function<void(Menu&)> willOpen;         // after menuNeedsUpdate, before it shows
    // An item was highlighted; none: the highlight left every item.
    std::function<void(Menu&, MenuItem*)> willHighlight;
    std::function<void(Menu&)> didClose;
    std::optional<std::size_t> highlightedIndex;

    MenuItem& addItem(std::string title);
    MenuItem& addItem(std::string title, std::string actionName, std::function<void(MenuItem&)> action,
                      std::string keyEquivalent = {});
    MenuItem& addSeparator();
    MenuItem* highlightedItem() const;
    // The first item titled `title` (direct items only).
    MenuItem* itemWithTitle(const std::string& title) const;
    // Calls `visit` for every item of this menu and its submenus, depth first.
    void forEachItem(const std::function<void(MenuItem&)>& visit) const;
    // Runs the delegate, then shows the menu at a global Qt point (returns at once).
    void popUp(QPoint globalPosition);
    // Whether the menu shows now, and closing it as a dismissal would.
    bool isTracking() const { return tracking_ != nullptr; }
    void cancelTracking();
    // The text naming this menu in the tracking notifications.
    std::string menuIdentity() const;
    // Expires when the menu goes; what outlives it (a Qt menu filled from
    // it) holds this, never the menu.
    std::weak_ptr<Menu*> lifetime() const { return alive_; }
    // Told when any menu begins (true) and ends (false) tracking, also when
    // a menu is destroyed while it shows.
    static inline std::function<void(Menu*, bool)> trackingObserver;

    // What tracking does when the pointer highlights an item (none: the
    // pointer left the items) and when the menu closes; the Qt menu calls
    // them, and tests drive a menu through them.
    void highlight(std::optional<std::size_t> index);
    void endTracking();
private:
    void* tracking_ = nullptr;  // the QMenu while it shows
    std::shared_ptr<Menu*> alive_ = std::make_shared<Menu*>(this);
};

// While one lives, the menus that show stay open when Qt would close them
// because a window shows (Qt closes every open menu when a normal top-level
// window shows; windows order front all the time while a person has a menu
// open: covers, notices, overlays). Main thread; nests.
class MenusStayOpen {
public:
    MenusStayOpen();
    ~MenusStayOpen();
    MenusStayOpen(const MenusStayOpen&) = delete;
    MenusStayOpen& operator=(const MenusStayOpen&) = delete;
};

// The tree as JSON for the window server: {"title", "items": [{"title",
// "enabled", "checked", "hidden", "separator", "key", "items"?}]}.
platform::json::Json menuTree(const Menu& menu);

// The item at a path of item indices (submenus by their item's index).
MenuItem* itemAtIndexPath(const Menu& menu, const std::vector<std::size_t>& path);

// Chooses the item as a click on it would: runs the hook of every menu on
// the way (as they open), then the item's action. False when the item is a
// separator, hidden, disabled or has no action.
bool chooseItem(Menu& root, const std::vector<std::size_t>& path);

}  // namespace platform::ui
