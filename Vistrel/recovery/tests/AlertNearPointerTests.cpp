#include "Vistrel/recovery/AlertNearPointer.h"

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>

#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/display/Screens.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/World.h"

namespace vistrel {
namespace {

TEST(AlertNearPointerTest, PlacesTheAlertInsideTheScreenUnderThePointerAndAnswersByButton) {
    int argc = 1;
    char name[] = "alert-test";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);
    auto system = platform::makeProductionSystem();
    platform::System* previous = platform::System::hasCurrent() ? &platform::System::current() : nullptr;
    platform::System::setCurrent(system.get());
    {
        platform::sim::World world("laptop-4k");
        auto client = world.connect(*system, "Vistrel");
        client->install(*system);
        auto screens = system->get<platform::Screens>().screens();
        ASSERT_FALSE(screens.empty());
        const platform::Rect frame = screens.front().frame;
        const platform::Rect visible = platform::flippedFrame(screens.front().visibleFrame, frame);
        // Near the top-right corner, under the menu bar: the alert must be pulled inside.
        world.admin({{"op", "admin.pointer-move"}, {"x", frame.size.width - 2}, {"y", frame.size.height - 10}});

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
        int response = runAlertNearPointer(*system, {"Vistrel recovery", "detail", {"Reopen safely", "Keep closed"}});
        EXPECT_EQ(response, 1001);
        ASSERT_FALSE(placed.isNull());
        EXPECT_GE(placed.left(), visible.minX());
        EXPECT_GE(placed.top(), visible.origin.y);
        EXPECT_LE(placed.left() + placed.width(), visible.minX() + visible.size.width + 1);
        EXPECT_LE(placed.top() + placed.height(), visible.origin.y + visible.size.height + 1);
        // Clamped against the right and bottom edges, not merely centred on the pointer.
        EXPECT_GT(placed.left(), visible.minX() + visible.size.width / 2);
        client->close();
    }
    platform::System::setCurrent(previous);
}

}  // namespace
}  // namespace vistrel
