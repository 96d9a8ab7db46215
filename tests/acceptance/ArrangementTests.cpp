// Arranging displays in the controls window: a display's picture dragged in
// the arrangement view moves the display, and the new setup is kept, also
// after Quit.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/acceptance/support/Person.h"

namespace {

using acceptance::Json;
using acceptance::Person;

struct DisplayBox {
    double x = 0, y = 0, width = 0, height = 0;
};

DisplayBox displayBox(const Json& display) {
    const Json b = display.value("bounds", Json::array({0, 0, 0, 0}));
    return {b[0].get<double>(), b[1].get<double>(), b[2].get<double>(), b[3].get<double>()};
}

TEST(Arrangement, DraggingTheExternalDisplaysPictureMovesTheDisplayAndTheSetupIsKept) {
    Person person;
    ASSERT_TRUE(person.sitDownAt(acceptance::scenario("laptop-1080p")));
    ASSERT_TRUE(person.launchVistrel());
    // A display is picked up once the set-up at launch has settled.
    ASSERT_TRUE(acceptance::pollUntil([&] { return person.launchesSettled() > 0; }, 90)) << person.vistrelLog();
    ASSERT_TRUE(person.openControls());
    ASSERT_TRUE(person.click("Manage displays", "tab"));
    const DisplayBox external = displayBox(person.display(acceptance::kExternalUUID));
    ASSERT_EQ(external.x, 1280);
    ASSERT_EQ(external.y, 0);
    // The external display's picture dragged down by about 300 points, along the laptop's right edge.
    const std::size_t settledBefore = person.launchesSettled();
    ASSERT_TRUE(person.dragDisplayPicture(acceptance::kExternalUUID, 0, 300));
    DisplayBox moved;
    EXPECT_TRUE(acceptance::pollUntil([&] {
        moved = displayBox(person.display(acceptance::kExternalUUID));
        return moved.y > 200 && moved.y < 400;
    }, 60)) << person.display(acceptance::kExternalUUID).dump() << "\n" << person.vistrelLog();
    EXPECT_EQ(moved.x, 1280) << "still beside the laptop";
    EXPECT_EQ(moved.width, 1920);
    (void)person.screenshot("2", "moved");

    // Kept: the change settles with the display where it was dropped, and
    // Quit leaves the user's arrangement.
    EXPECT_TRUE(acceptance::pollUntil([&] { return person.launchesSettled() > settledBefore; }, 60)) << person.vistrelLog();
    DisplayBox now = displayBox(person.display(acceptance::kExternalUUID));
    EXPECT_EQ(std::make_pair(now.x, now.y), std::make_pair(moved.x, moved.y));
    auto end = person.quitVistrel(60);
    EXPECT_EQ(end.exitCode, 0) << end.standardError;
    now = displayBox(person.display(acceptance::kExternalUUID));
    EXPECT_EQ(std::make_pair(now.x, now.y), std::make_pair(moved.x, moved.y));
}

}  // namespace
