// Arranging displays in the controls window: a display's picture dragged in
// the arrangement view moves the display, and the new setup is kept.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/core/Files.h"
#include "tests/acceptance/support/Person.h"

namespace {

using acceptance::Control;
using acceptance::Json;
using acceptance::Person;

struct DisplayBox {
    double x = 0, y = 0, width = 0, height = 0;
};

DisplayBox displayBox(const Json& display) {
    const Json b = display.value("bounds", Json::array({0, 0, 0, 0}));
    return {b[0].get<double>(), b[1].get<double>(), b[2].get<double>(), b[3].get<double>()};
}

// Where the arrangement view draws a point of the display space: the union of
// the online displays scaled to 96 % of the view less an 8-point margin, centred.
struct ArrangementMap {
    double scale = 1, x = 0, y = 0;  // a point (px, py) is drawn at (x + scale * px, y + scale * py)
    static ArrangementMap of(const Control& view, const Json& displays) {
        double left = 1e9, top = 1e9, right = -1e9, bottom = -1e9;
        for (const auto& d : displays) {
            if (!d.value("online", true)) continue;
            const DisplayBox r = displayBox(d);
            left = std::min(left, r.x), top = std::min(top, r.y);
            right = std::max(right, r.x + r.width), bottom = std::max(bottom, r.y + r.height);
        }
        ArrangementMap map;
        map.scale = 0.96 * std::min((view.width - 16) / std::max(right - left, 1.0), (view.height - 16) / std::max(bottom - top, 1.0));
        map.x = view.x + view.width / 2 - map.scale * (left + right) / 2;
        map.y = view.y + view.height / 2 - map.scale * (top + bottom) / 2;
        return map;
    }
};

// How often Vistrel's log says that the set-up at a launch has settled.
std::size_t launchesSettled(const Person& person) {
    const std::string log = platform::files::readFile(person.home() + "/Library/Logs/Glowmere/Glowmere.log").valueOr("");
    std::size_t n = 0;
    for (auto at = log.find("setup presentation completed"); at != std::string::npos; at = log.find("setup presentation completed", at + 1)) ++n;
    return n;
}

const std::string kArrangementView =
    "Arrange Displays. Drag external display. Use the arrows to perfectly line up the external display with your main display";

TEST(Arrangement, DraggingTheExternalDisplaysPictureMovesTheDisplayAndTheSetupIsKept) {
    Person person;
    ASSERT_TRUE(person.sitDownAt(acceptance::scenario("laptop-1080p")));
    ASSERT_TRUE(person.launchVistrel());
    // A display is picked up once the set-up at launch has settled.
    ASSERT_TRUE(acceptance::pollUntil([&] { return launchesSettled(person) > 0; }, 90)) << person.vistrelLog();
    ASSERT_TRUE(person.openControls());
    ASSERT_TRUE(person.click("Manage displays", "tab"));
    auto view = person.waitForControl(kArrangementView, "", 30);
    ASSERT_TRUE(view);
    const DisplayBox external = displayBox(person.display(acceptance::kExternalUUID));
    ASSERT_EQ(external.x, 1280);
    ASSERT_EQ(external.y, 0);
    const ArrangementMap map = ArrangementMap::of(*view, person.displays());

    // The external display's picture dragged down by about 300 points, along the laptop's right edge.
    const double fromX = map.x + map.scale * (external.x + external.width / 2);
    const double fromY = map.y + map.scale * (external.y + external.height / 2);
    ASSERT_TRUE(person.dragBetween(fromX, fromY, fromX, fromY + map.scale * 300));
    DisplayBox moved;
    EXPECT_TRUE(acceptance::pollUntil([&] {
        moved = displayBox(person.display(acceptance::kExternalUUID));
        return moved.y > 200 && moved.y < 400;
    }, 60)) << person.display(acceptance::kExternalUUID).dump() << "\n" << person.vistrelLog();
    EXPECT_EQ(moved.x, 1280) << "still beside the laptop";
    EXPECT_EQ(moved.width, 1920);
    (void)person.screenshot("2", "moved");

    // Kept: Quit leaves the user's arrangement, and the next launch does not undo it.
    auto end = person.quitVistrel(60);
    EXPECT_EQ(end.exitCode, 0) << end.standardError;
    DisplayBox now = displayBox(person.display(acceptance::kExternalUUID));
    EXPECT_EQ(std::make_pair(now.x, now.y), std::make_pair(moved.x, moved.y));
    const std::size_t settled = launchesSettled(person);
    ASSERT_TRUE(person.launchVistrel());
    ASSERT_TRUE(acceptance::pollUntil([&] { return launchesSettled(person) > settled; }, 90)) << person.vistrelLog();
    now = displayBox(person.display(acceptance::kExternalUUID));
    EXPECT_EQ(std::make_pair(now.x, now.y), std::make_pair(moved.x, moved.y));
}

}  // namespace
