// A shown menu: the delegate hooks, the tracking notifications, closing it
// from code, an item shown as a view whose button Qt's click presses, a pick
// after the items were rebuilt while the menu showed, windows coming and
// going while it shows, its owner or a submenu's item freed meanwhile, and
// hovers in a submenu.
#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QMouseEvent>
#include <QWidget>

#include "platform/core/Notifications.h"
#include "platform/testing/TestSystem.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/Menu.h"
#include "platform/ui/UiTesting.h"
#include "platform/ui/Window.h"

namespace platform::ui {

namespace {

QMenu* shownMenu() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* m = qobject_cast<QMenu*>(w); m && m->isVisible() && !m->parentWidget()) return m;
    return nullptr;
}

}  // namespace

TEST(MenuTracking, TheDelegateAndTheNotificationsFollowAShownMenu) {
    testing::ensureQtApplication();
    platform::testing::TestSystem system;
    std::vector<std::string> seen;
    auto begin = system.notificationCenter().addObserver(kMenuDidBeginTrackingNotification, [&](const Notification& n) {
        seen.push_back("begin " + n.object.value_or(""));
    });
    auto end = system.notificationCenter().addObserver(kMenuDidEndTrackingNotification, [&](const Notification& n) {
        seen.push_back("end " + n.object.value_or(""));
    });
    Menu menu;
    menu.addItem("B&W");  // shown as written, not as a mnemonic
    int pressed = 0;
    auto row = std::make_shared<View>();
    row->setFrame(QRectF(0, 0, 120, 22));
    auto* button = new Button(row.get());
    button->setFrame(QRectF(90, 2, 20, 18));
    button->action = [&] { ++pressed; };
    menu.addItem("Row").view = row;
    menu.willOpen = [&](Menu&) { seen.push_back("will open"); };
    menu.didClose = [&](Menu&) { seen.push_back("did close"); };
    menu.popUp(QPoint(10, 10));
    system.runUntilIdle();
    ASSERT_TRUE(menu.isTracking());
    const std::string id = menu.menuIdentity();
    EXPECT_EQ(seen, (std::vector<std::string>{"will open", "begin " + id}));
    QMenu* shown = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* m = qobject_cast<QMenu*>(w); m && m->isVisible()) shown = m;
    ASSERT_NE(shown, nullptr);
    EXPECT_EQ(shown->actions().at(0)->text(), "B&&W");

    // The row's holder passes a click to the button under it.
    QWidget* holder = row->parentWidget();
    ASSERT_NE(holder, nullptr);
    QMouseEvent release(QEvent::MouseButtonRelease, QPointF(100, 10), holder->mapToGlobal(QPointF(100, 10)),
                        Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(holder, &release);
    EXPECT_EQ(pressed, 1);

    menu.cancelTracking();
    QApplication::processEvents();
    system.runUntilIdle();
    EXPECT_FALSE(menu.isTracking());
    EXPECT_EQ(seen.back(), "end " + id);
    EXPECT_NE(std::find(seen.begin(), seen.end(), "did close"), seen.end());
}

// A pop-up's items rebuilt while it shows (a display list refreshed under
// the pointer): a pick runs the item now there with the picked title and
// represented object, and nothing once there is none.
TEST(MenuTracking, APickAfterTheItemsWereRebuiltRunsTheMatchingItemOrNothing) {
    testing::ensureQtApplication();
    platform::testing::TestSystem system;
    std::vector<std::string> ran;
    auto add = [&](Menu& menu, const std::string& title, const std::string& object, const std::string& tag) {
        MenuItem& item = menu.addItem(title, "pick:", [&ran, tag](MenuItem& sender) {
            ran.push_back(tag + " " + sender.representedObject.value_or(""));
        });
        item.representedObject = object;
    };
    Menu menu;
    add(menu, "Built-in", "1", "old");
    add(menu, "External", "2", "old");
    menu.popUp(QPoint(10, 10));
    system.runUntilIdle();
    QMenu* shown = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* m = qobject_cast<QMenu*>(w); m && m->isVisible()) shown = m;
    ASSERT_NE(shown, nullptr);
    ASSERT_EQ(shown->actions().size(), 2);

    menu.items.clear();
    add(menu, "External", "2", "new");
    add(menu, "Projector", "3", "new");
    shown->actions().at(1)->trigger();  // External, now first
    EXPECT_EQ(ran, (std::vector<std::string>{"new 2"}));
    shown->actions().at(0)->trigger();  // Built-in, gone
    EXPECT_EQ(ran, (std::vector<std::string>{"new 2"}));
    menu.cancelTracking();
    QApplication::processEvents();
    system.runUntilIdle();
}

// Windows order front and out while a person has a menu open (the set-up
// presentation's covers and notices, a window made key, one shown at once
// as key): the menu stays open, and the person's pick still runs its item.
TEST(MenuTracking, AShownMenuStaysOpenWhileWindowsComeAndGo) {
    testing::ensureQtApplication();
    platform::testing::TestSystem system;
    Window controls(Rect(100, 100, 400, 300), style::titled);
    controls.makeKeyAndOrderFront();
    int picked = 0;
    Menu menu;
    menu.addItem("LG UltraFine", "pick:", [&](MenuItem&) { ++picked; });
    menu.popUp(QPoint(120, 120));
    system.runUntilIdle();
    ASSERT_TRUE(menu.isTracking());

    Window cover(Rect(0, 0, 640, 400), style::borderless);
    cover.orderFrontRegardless();
    Window notice(Rect(200, 200, 200, 60), style::borderless);
    notice.orderFront();
    Window other(Rect(300, 100, 300, 200), style::titled);
    other.makeKeyAndOrderFront();
    QApplication::processEvents();
    cover.orderOut();
    notice.close();
    controls.makeKeyAndOrderFront();
    QApplication::processEvents();
    system.runUntilIdle();
    EXPECT_TRUE(menu.isTracking());
    QMenu* shown = shownMenu();
    ASSERT_NE(shown, nullptr);

    shown->actions().at(0)->trigger();
    shown->close();
    QApplication::processEvents();
    system.runUntilIdle();
    EXPECT_EQ(picked, 1);
    EXPECT_FALSE(menu.isTracking());
}

// The control owning a shown menu is destroyed (its panel rebuilt), and a
// submenu's item is removed while the submenu's menu shows: nothing runs
// through what is gone, and the watchers hear the tracking end.
TEST(MenuTracking, WhatIsFreedWhileAMenuShowsIsNeverReached) {
    testing::ensureQtApplication();
    platform::testing::TestSystem system;
    std::vector<std::string> seen;
    auto end = system.notificationCenter().addObserver(kMenuDidEndTrackingNotification, [&](const Notification& n) {
        seen.push_back("end " + n.object.value_or(""));
    });
    int ran = 0, updated = 0;
    auto menu = std::make_unique<Menu>();
    Menu& sub = menu->addItem("Frames").setSubmenu(std::make_unique<Menu>("Frames"));
    sub.addItem("Arcade", "pick:", [&](MenuItem&) { ++ran; });
    sub.menuNeedsUpdate = [&](Menu&) { ++updated; };
    menu->addItem("Off", "pick:", [&](MenuItem&) { ++ran; });
    menu->popUp(QPoint(10, 10));
    system.runUntilIdle();
    QMenu* shown = shownMenu();
    ASSERT_NE(shown, nullptr);
    QMenu* subShown = shown->actions().at(0)->menu();
    ASSERT_NE(subShown, nullptr);
    emit subShown->aboutToShow();
    ASSERT_EQ(updated, 1);
    ASSERT_EQ(subShown->actions().size(), 1);

    menu->items.clear();  // the submenu goes with its item
    emit subShown->aboutToShow();
    subShown->actions().at(0)->trigger();
    EXPECT_EQ(updated, 1);
    EXPECT_EQ(ran, 0);

    // A new menu where the old ones were never takes their picks.
    const std::string id = menu->menuIdentity();
    QAction* off = shown->actions().at(1);
    menu.reset();
    auto successor = std::make_unique<Menu>();
    successor->addItem("Off", "pick:", [&](MenuItem&) { ++ran; });
    off->trigger();
    QApplication::processEvents();
    system.runUntilIdle();
    EXPECT_EQ(ran, 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"end " + id}));
    EXPECT_EQ(shownMenu(), nullptr);
}

// The pointer moves into an open submenu: its item is highlighted in the
// submenu, never the top-level item at the same index (Qt tells the parent
// menu of the hover too), and a hover after the submenu's item was freed
// reaches nothing.
TEST(MenuTracking, AHoverInASubmenuHighlightsTheSubmenusOwnItem) {
    testing::ensureQtApplication();
    platform::testing::TestSystem system;
    std::vector<std::string> seen;
    auto follow = [&](Menu& menu) {
        menu.willHighlight = [&seen](Menu& m, MenuItem* item) { seen.push_back(m.title + ": " + (item ? item->title : "none")); };
    };
    Menu menu("Top");
    menu.addItem("Off", "pick:", [](MenuItem&) {});
    Menu& sub = menu.addItem("Frames").setSubmenu(std::make_unique<Menu>("Frames"));
    sub.addItem("Arcade", "pick:", [](MenuItem&) {});
    follow(menu);
    follow(sub);
    menu.popUp(QPoint(10, 10));
    system.runUntilIdle();
    QMenu* shown = shownMenu();
    ASSERT_NE(shown, nullptr);
    shown->setActiveAction(shown->actions().at(1));  // opens the submenu
    QApplication::processEvents();
    QMenu* subShown = shown->actions().at(1)->menu();
    ASSERT_TRUE(subShown && subShown->isVisible());
    subShown->setActiveAction(subShown->actions().at(0));
    QApplication::processEvents();
    EXPECT_EQ(seen, (std::vector<std::string>{"Top: Frames", "Frames: Arcade"}));
    EXPECT_EQ(menu.highlightedItem(), menu.items[1].get());

    menu.items.pop_back();  // the submenu goes with its item
    seen.clear();
    subShown->setActiveAction(nullptr);
    subShown->setActiveAction(subShown->actions().at(0));
    QApplication::processEvents();
    EXPECT_EQ(seen, std::vector<std::string>{});
    menu.cancelTracking();
    QApplication::processEvents();
    system.runUntilIdle();
}

}  // namespace platform::ui
