// A shown menu: the delegate hooks, the tracking notifications, closing it
// from code, and an item shown as a view whose button Qt's click presses.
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

namespace platform::ui {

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

}  // namespace platform::ui
