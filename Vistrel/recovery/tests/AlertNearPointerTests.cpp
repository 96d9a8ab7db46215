/*
 * Shows real alerts through runAlertNearPointer and checks where they land, how their buttons,
 * text field and window level come out, and what the call returns. The call blocks in a modal
 * loop, so each test first posts a callback to the main run loop; the callback finds the active
 * QMessageBox, inspects it and clicks a button, which lets the call return. The fixture supplies
 * the QApplication and keeps its own System current for the length of one test.
 */
#include "Vistrel/recovery/AlertNearPointer.h"

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QLineEdit>
#include <QPushButton>
#include <QApplication>
#include <QMessageBox>

#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/display/Screens.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/World.h"

namespace vistrel {
namespace {

// A QApplication and a production System made current for one test.
class AlertNearPointerTest : public ::testing::Test {
protected:
    // A null previous means that no System was current before; the destructor hands that same
    // value back, so one test's System is not left current for the next.
    AlertNearPointerTest() : application(argc, argv), system(platform::makeProductionSystem()) {
        previous = platform::System::hasCurrent() ? &platform::System::current() : nullptr;
        platform::System::setCurrent(system.get());
    }
    ~AlertNearPointerTest() override { platform::System::setCurrent(previous); }

    // QApplication keeps referring to argc and argv while it lives, so they are members declared
    // ahead of it: built earlier and destroyed later.
    int argc = 1;
    char name[11] = "alert-test";
    char* argv[2] = {name, nullptr};
    QApplication application;
    std::unique_ptr<platform::System> system;
    platform::System* previous = nullptr;
};

TEST_F(AlertNearPointerTest, PlacesTheAlertInsideTheScreenUnderThePointerAndAnswersByButton) {
    {
        platform::sim::World world("laptop-4k");
        auto client = world.connect(*system, "Vistrel");
        client->install(*system);
        auto screens = system->get<platform::Screens>().screens();
        ASSERT_FALSE(screens.empty());
        const platform::Rect frame = screens.front().frame;
        // The box is measured in Qt's top-down coordinates, so the visible frame is flipped within
        // the full frame; origin.y is then its top edge.
        const platform::Rect visible = platform::flippedFrame(screens.front().visibleFrame, frame);
        // Near the top-right corner, under the menu bar: the alert must be pulled inside.
        world.admin({{"op", "admin.pointer-move"}, {"x", frame.size.width - 2}, {"y", frame.size.height - 10}});

        // Stays a null rectangle until the callback has found the box, which the isNull check
        // after the alert relies on.
        QRect placed;
        // Runs after the alert's own re-placement once the modal loop is up.
        system->mainRunLoop().post([&] { system->mainRunLoop().post([&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            placed = box->frameGeometry();
            placed.moveTo(box->pos());
            for (QAbstractButton* button : box->buttons())
                if (button->text() == "Keep closed") button->click();
        }); });
        AlertContent alert;
        alert.messageText = "Vistrel recovery";
        alert.informativeText = "detail";
        alert.buttons = {"Reopen safely", "Keep closed"};
        int response = runAlertNearPointer(*system, alert);
        // Results count up from 1000 in button order, so "Keep closed" at index 1 gives 1001.
        EXPECT_EQ(response, 1001);
        ASSERT_FALSE(placed.isNull());
        EXPECT_GE(placed.left(), visible.minX());
        EXPECT_GE(placed.top(), visible.origin.y);
        // Left plus width is used because QRect::right() is one less than that sum; the extra 1
        // allows a pixel of rounding.
        EXPECT_LE(placed.left() + placed.width(), visible.minX() + visible.size.width + 1);
        EXPECT_LE(placed.top() + placed.height(), visible.origin.y + visible.size.height + 1);
        // Clamped against the right and bottom edges, not merely centred on the pointer.
        EXPECT_GT(placed.left(), visible.minX() + visible.size.width / 2);
        client->close();
    }
}


TEST_F(AlertNearPointerTest, TextFieldDisabledButtonsAndDefaultAndEscapeButtons) {
    {
        AlertContent alert;
        alert.messageText = "Rename Preset";
        alert.buttons = {"Save as New", "Replace Original", "Cancel"};
        alert.buttons[0].enabled = false;
        alert.buttons[0].help = "Needs another name.";
        // Default and Escape both point at index 2, "Cancel", while the callback clicks index 1,
        // so a result of 1001 can only come from the click.
        alert.defaultButton = 2;
        alert.escapeButton = 2;
        alert.accessory = AlertTextField{"Cinema", "Preset name", 320, 24};
        alert.level = 3;
        // Set only after the ASSERTs in the callback have passed; a failed ASSERT there leaves the
        // lambda alone, not the test.
        bool checked = false;
        system->mainRunLoop().post([&] { system->mainRunLoop().post([&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            auto* field = box->findChild<QLineEdit*>();
            ASSERT_NE(field, nullptr);
            EXPECT_EQ(field->text(), "Cinema");
            EXPECT_EQ(field->placeholderText(), "Preset name");
            EXPECT_EQ(field->size(), QSize(320, 24));
            // Changed before the click, so `typed` must bring back the edited text and not the
            // initial "Cinema".
            field->setText("Evening");
            ASSERT_EQ(box->buttons().size(), 3);
            EXPECT_EQ(box->defaultButton()->text(), "Cancel");
            EXPECT_EQ(box->escapeButton()->text(), "Cancel");
            EXPECT_TRUE(box->windowFlags() & Qt::WindowStaysOnTopHint);
            for (QAbstractButton* button : box->buttons()) {
                if (button->text() == "Save as New") {
                    EXPECT_FALSE(button->isEnabled());
                    EXPECT_EQ(button->accessibleDescription(), "Needs another name.");
                }
            }
            checked = true;
            for (QAbstractButton* button : box->buttons())
                if (button->text() == "Replace Original") button->click();
        }); });
        std::string typed;
        EXPECT_EQ(runAlertNearPointer(*system, alert, &typed), 1001);
        EXPECT_TRUE(checked);
        EXPECT_EQ(typed, "Evening");
    }
}

}  // namespace
}  // namespace vistrel
