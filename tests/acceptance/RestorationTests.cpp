// What a person sees while Vistrel puts a saved setup back at launch: the
// progress notices over the displays, the display at its saved size, and
// then nothing of the restoration left on screen; and the saved size again
// after Quit and a new launch.
#include <gtest/gtest.h>

#include "Vistrel/foundation/BuildIdentity.h"
#include "Vistrel/foundation/DisplayRecords.h"
#include "platform/core/Defaults.h"
#include "tests/acceptance/support/Person.h"

namespace {

using acceptance::Json;
using acceptance::Person;
using platform::plist::Value;

bool noticeShown(const Person& person) {
    for (const auto& w : person.windows())
        if (w.owner == "Vistrel" && w.onScreen &&
            (w.title.find("please wait") != std::string::npos || w.title.find("Ready in approx.") != std::string::npos))
            return true;
    return false;
}

// Vistrel's windows over a display apart from its status item's: covers, notices, cards.
std::vector<std::string> coversOver(const Person& person, double x, double y) {
    std::vector<std::string> list;
    for (const auto& w : person.windows())
        if (w.owner == "Vistrel" && w.onScreen && w.layer > 0 && x >= w.x && x < w.x + w.width && y >= w.y &&
            y < w.y + w.height)
            list.push_back(std::to_string(w.number) + " layer " + std::to_string(w.layer) + " \"" + w.title + "\"");
    return list;
}

// What an earlier session saved: the 4K display at 1600 x 900 points (HiDPI).
bool rememberHiDPISize(const Person& person) {
    platform::Defaults settings(person.home() + "/.config/vistrel/Preferences", vistrel::kSettingsDomain);
    vistrel::EnhancedSizeEntry size{.width = 1600, .height = 900, .baseWidth = 1920, .baseHeight = 1080,
                                    .percent = 1600.0 * 100 / 1920, .enabled = 1, .backingScale = 2};
    settings.set("enhancedDisplaySizes", Value(platform::plist::Dictionary{{acceptance::kExternalUUID, vistrel::propertyList(size)}}));
    return settings.lastWriteStatus().ok();
}

// Waits until the 4K display is `width` x `height` points to the right of the laptop.
::testing::AssertionResult waitForSize(const Person& person, double width, double height, double deadline = 90) {
    if (acceptance::pollUntil([&] {
            const Json d = person.display(acceptance::kExternalUUID);
            return d.is_object() && d.value("bounds", Json()) == Json::array({1440.0, 0.0, width, height});
        }, deadline))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the 4K display is " << person.display(acceptance::kExternalUUID).dump() << "\n"
                                         << person.vistrelLog();
}

// The saved size is put back under notices that then go; Quit gives the
// display its own size back; the next launch puts the saved size back again.
TEST(Restoration, ASavedHiDPISizeIsPutBackUnderNoticesThatThenGoAndComesBackAfterQuitAndRelaunch) {
    Person person;
    ASSERT_TRUE(person.sitDownAt("laptop-4k"));
    ASSERT_TRUE(rememberHiDPISize(person));
    ASSERT_TRUE(person.launchVistrel());
    EXPECT_TRUE(acceptance::pollUntil([&] { return noticeShown(person); }, 60)) << person.vistrelLog();
    (void)person.screenshot("2", "restoring");
    ASSERT_TRUE(waitForSize(person, 1600, 900));
    // Everything of the restoration goes: notices, covers and cards.
    EXPECT_TRUE(acceptance::pollUntil([&] { return coversOver(person, 1440 + 800, 450).empty() && !noticeShown(person); }, 60))
        << ::testing::PrintToString(coversOver(person, 1440 + 800, 450));
    (void)person.screenshot("2", "restored");

    auto end = person.quitVistrel(60);
    EXPECT_EQ(end.exitCode, 0) << end.standardError;
    EXPECT_TRUE(waitForSize(person, 1920, 1080, 30));
    ASSERT_TRUE(person.launchVistrel());
    EXPECT_TRUE(waitForSize(person, 1600, 900));
    (void)person.screenshot("2", "relaunched");
}

}  // namespace
