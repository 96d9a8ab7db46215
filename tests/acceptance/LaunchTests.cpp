// Launching Vistrel, its status menu, Quit, a second launch and a killed
// Vistrel, as a person sees them.
#include <gtest/gtest.h>

#include "tests/acceptance/support/Person.h"

namespace {

using acceptance::Json;
using acceptance::Person;

// Each online display's place and mode, which Quit puts back.
std::vector<std::string> arrangement(const Json& displays) {
    std::vector<std::string> list;
    // Displays that are offline are left out, so one lost or gained changes the list's length. The
    // entries keep the order of `displays`, so two lists are equal only when that order matches
    // too.
    for (const auto& d : displays)
        if (d.value("online", false))
            list.push_back(d.value("key", std::string()) + " " + d.value("bounds", Json()).dump() + " mode " +
                           std::to_string(d.value("mode", Json::object()).value("modeID", 0)) +
                           (d.value("mirrorOf", 0u) ? " mirrors" : ""));
    return list;
}

// Each entry gives a window's number and title, so a failed comparison with an empty list names
// the windows left behind.
std::vector<std::string> windowsOf(Person& person, const std::string& owner) {
    std::vector<std::string> list;
    for (const auto& w : person.windows())
        if (w.owner == owner && w.onScreen) list.push_back(std::to_string(w.number) + " \"" + w.title + "\"");
    return list;
}

TEST(Launch, TheStatusMenuOffersControlsColoursAndQuitWhichPutsEverythingBack) {
    Person person;
    ASSERT_TRUE(person.sitDownAt(acceptance::scenario("laptop-1080p")));
    // Read before the launch, since a later reading could already hold Vistrel's own changes and
    // would prove nothing after Quit.
    const auto before = arrangement(person.displays());
    // Both displays must be online here: the gamma check after Quit reads "1" and "2" by name.
    ASSERT_EQ(before.size(), 2u);
    ASSERT_TRUE(person.launchVistrel());
    EXPECT_FALSE(person.statusMenuItem({"Launch Controls"}).is_null());
    EXPECT_TRUE(person.statusMenuItem({"Colours"}).value("checked", false)) << person.statusItem().dump();
    EXPECT_FALSE(person.statusMenuItem({"Quit Vistrel"}).is_null());
    EXPECT_TRUE(person.guardRunning());
    EXPECT_FALSE(person.screenshot("1", "launched").isNull());

    auto end = person.quitVistrel();
    // A signal shown as 0 means that none was reported.
    EXPECT_EQ(end.exitCode, 0) << "signal " << end.signal.value_or(0) << "\n" << end.standardError;
    // The guard can outlast Vistrel, so this waits for its end; the checks below read the state
    // just once.
    EXPECT_TRUE(person.waitUntilGuardEnds(15)) << "the recovery guard still runs";
    EXPECT_EQ(person.statusItemCount(), 0);
    EXPECT_EQ(windowsOf(person, "Vistrel"), std::vector<std::string>{});
    EXPECT_EQ(arrangement(person.displays()), before);
    for (const char* display : {"1", "2"}) EXPECT_TRUE(acceptance::identityTable(person.gammaTable(display))) << display;
    EXPECT_EQ(person.crashReports(), std::vector<std::string>{});
    EXPECT_FALSE(person.screenshot("1", "after-quit").isNull());
}

TEST(Launch, ASecondLaunchHandsOverToTheFirstWhichShowsItsControls) {
    Person person;
    ASSERT_TRUE(person.sitDownAt(acceptance::scenario("laptop-1080p")));
    ASSERT_TRUE(person.launchVistrel());
    auto second = person.launchAnotherVistrel();
    // Stops the test here when there is no second process, as the next line dereferences it.
    ASSERT_TRUE(second);
    auto end = second->wait(60);
    EXPECT_FALSE(end.timedOut) << "the second Vistrel still runs";
    EXPECT_EQ(end.exitCode, 0) << end.standardError;
    EXPECT_TRUE(person.waitForWindow("Vistrel", "Vistrel", 20)) << "the first Vistrel did not show its controls";
    // One item means the second launch left none of its own and the first kept its item.
    EXPECT_EQ(person.statusItemCount(), 1);
    EXPECT_TRUE(person.vistrelRunning());
    EXPECT_EQ(person.crashReports(), std::vector<std::string>{});
}

}  // namespace
