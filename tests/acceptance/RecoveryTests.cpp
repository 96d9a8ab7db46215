// Vistrel killed or hung while it changes a display: its recovery guard puts
// the display back as it was (picture, gamma table, pointer), then asks the
// person whether to reopen Vistrel, which then starts with its colours
// paused until the person switches them on again.
#include <gtest/gtest.h>

#include "Vistrel/foundation/BuildIdentity.h"
#include "platform/core/Defaults.h"
#include "tests/acceptance/support/GradedDisplay.h"

// Named, so its helpers stay apart from the other cases' in a unity batch.
namespace recovery_cases {

using acceptance::Json;
using acceptance::Person;
using acceptance::greenness;

bool warm(const Json& gamma) {
    return gamma.value("set", false) && acceptance::tableTop(gamma, "red") > acceptance::tableTop(gamma, "blue") + 0.05;
}

std::string windowList(const Person& person) {
    std::string text;
    for (const auto& w : person.windows())
        if (w.onScreen) text += w.owner + " \"" + w.title + "\" layer " + std::to_string(w.layer) + "\n";
    return text;
}

// The guard's question, in whichever program's window it stands: its
// texts, empty when no window asks it.
std::vector<std::string> question(const Person& person) { return person.guardAlert(); }
bool questionShown(const Person& person) { return !question(person).empty(); }
// Whether the question gives `reason` as the reason.
bool questionSays(const Person& person, const std::string& reason) {
    for (const auto& text : question(person))
        if (text.find(reason) != std::string::npos) return true;
    return false;
}

Json cursor(Person& person) {
    auto run = person.world().sim({"--json", "state"});
    std::string text;
    for (const auto& line : run.lines) text += line + "\n";
    const Json state = Json::parse(text, nullptr, false);
    return state.is_object() && state.contains("cursor") ? state["cursor"] : Json();
}

struct Recovered : acceptance::GradedDisplay {
    void SetUp() override { start({{"saturationIndex", 4.0}, {"temperature", 0.8}}); }

    // After Vistrel's end: the display's own picture and table, no status
    // item, and the guard asking what to do, for `reason`.
    void expectTheDisplayBackAndTheQuestion(const std::string& reason) {
        EXPECT_TRUE(waitUntilGraded("recovered", false, 30));
        EXPECT_TRUE(person.waitUntilGamma("2", [](const Json& g) { return acceptance::identityTable(g); }, 30))
            << person.gammaTable("2").dump();
        EXPECT_EQ(person.statusItemCount(), 0);
        EXPECT_TRUE(acceptance::pollUntil([&] { return questionShown(person); }, 30)) << windowList(person);
        EXPECT_TRUE(questionSays(person, reason)) << ::testing::PrintToString(question(person));
        (void)person.screenshot("1", "the-question");
    }
};

TEST_F(Recovered, AfterAKillNineTheGuardPutsTheDisplayBackAndReopensVistrelWithItsColoursPaused) {
    ASSERT_TRUE(person.waitUntilGamma("2", warm, 30)) << person.gammaTable("2").dump();
    person.killVistrel();
    expectTheDisplayBackAndTheQuestion("Vistrel closed unexpectedly.");

    const std::size_t settled = person.launchesSettled();
    ASSERT_TRUE(person.clickIn("", "Reopen safely", "button"));
    // A new Vistrel in the menu bar, the question gone, and once its launch
    // has settled the display still its own.
    ASSERT_TRUE(acceptance::pollUntil([&] { return person.statusItemCount() == 1; }, 60)) << windowList(person) << person.vistrelLog();
    EXPECT_TRUE(acceptance::pollUntil([&] { return !questionShown(person); }, 20)) << windowList(person);
    EXPECT_TRUE(acceptance::pollUntil([&] {
        return person.statusItem().dump().find("colour processing paused") != std::string::npos;
    }, 20)) << person.statusItem().dump();
    // Paused from the first moment: its table stays the identity all along.
    Json graded;
    EXPECT_TRUE(acceptance::pollUntil([&] {
        const Json table = person.gammaTable("2");
        if (graded.is_null() && table.is_object() && !acceptance::identityTable(table)) graded = table;
        return person.launchesSettled() > settled;
    }, 90)) << person.vistrelLog();
    EXPECT_TRUE(graded.is_null()) << "the paused Vistrel put up a table: " << graded.dump();
    EXPECT_TRUE(ungraded(person.screenshot("2", "reopened")));
    EXPECT_TRUE(acceptance::identityTable(person.gammaTable("2"))) << person.gammaTable("2").dump();

    // Colours switched off and on again: the grade and the warm table are back.
    ASSERT_TRUE(person.chooseFromStatusMenu({"Colours"}));
    ASSERT_TRUE(person.waitUntilStatusMenu([](const Json& item) { return item.dump().find("Colours Off") != std::string::npos; }, 20))
        << person.statusItem().dump();
    ASSERT_TRUE(person.chooseFromStatusMenu({"Colours"}));
    EXPECT_TRUE(waitUntilGraded("resumed"));
    EXPECT_TRUE(person.waitUntilGamma("2", warm, 30)) << person.gammaTable("2").dump();

    // Quit ends the reopened Vistrel as any other.
    ASSERT_TRUE(person.chooseFromStatusMenu({"Quit Vistrel"}));
    EXPECT_TRUE(acceptance::pollUntil([&] { return person.statusItemCount() == 0; }, 60)) << person.vistrelLog();
    EXPECT_TRUE(waitUntilGraded("after-quit", false, 30));
    EXPECT_TRUE(acceptance::identityTable(person.gammaTable("2"))) << person.gammaTable("2").dump();
    EXPECT_EQ(person.crashReports(), std::vector<std::string>{});
}

// A Vistrel that hangs (SIGSTOP) with its overlay up stops renewing its
// lease; the guard ends it, puts the display back, and "Keep closed" leaves
// it closed.
TEST_F(Recovered, AHungVistrelIsEndedByItsGuardWhichPutsTheDisplayBackAndKeepsItClosedWhenAsked) {
    ASSERT_TRUE(person.waitUntilGamma("2", warm, 30)) << person.gammaTable("2").dump();
    person.stopVistrel();
    auto end = person.vistrel()->wait(60);
    EXPECT_FALSE(end.timedOut) << "the guard did not end the hung Vistrel\n" << person.vistrelLog();
    // The overlay's lease stops while it is up: the display counts as stuck.
    expectTheDisplayBackAndTheQuestion("Vistrel stopped updating the display.");

    ASSERT_TRUE(person.clickIn("", "Keep closed", "button"));
    EXPECT_TRUE(person.waitUntilGuardEnds(20)) << "the guard still runs";
    EXPECT_FALSE(questionShown(person)) << windowList(person);
    EXPECT_EQ(person.statusItemCount(), 0);
    EXPECT_TRUE(ungraded(person.screenshot("2", "kept-closed")));
}

// A Green Terminal look and its retro pointer on the external display when
// Vistrel is killed: the look goes and the person's own pointer is back.
struct RetroLookKilled : ::testing::Test {
    Person person;
    QImage plain;

    bool terminal(const QImage& shot) const { return greenness(shot) > greenness(plain) + 8; }
};

TEST_F(RetroLookKilled, TheLookAndTheRetroPointerGoAndThePersonsPointerIsBack) {
    ASSERT_TRUE(person.sitDownAt(acceptance::scenario("laptop-1080p")));
    plain = person.screenshot("2", "before-launch");
    ASSERT_FALSE(plain.isNull());
    {
        // What an earlier session left: the external display chosen, in the Green Terminal look.
        using platform::plist::Dictionary;
        using platform::plist::Value;
        platform::Defaults settings(person.home() + "/.config/vistrel/Preferences", vistrel::kSettingsDomain);
        settings.set("selectedDisplayKey", Value(std::string(acceptance::kExternalUUID)));
        const Dictionary look{{"filter", Value(std::string("greenTerminal"))}, {"version", Value(7)}};
        settings.set("adjustmentsByDisplayKey", Value(Dictionary{{acceptance::kExternalUUID, Value(Dictionary{{"retro", Value(look)}})}}));
        ASSERT_TRUE(settings.lastWriteStatus().ok());
    }
    ASSERT_TRUE(person.launchVistrel());
    const QImage green = person.waitUntilDisplayShows("2", "green-terminal", [&](const QImage& s) { return terminal(s); }, 90);
    ASSERT_TRUE(terminal(green)) << "greenness " << greenness(green) << " against " << greenness(plain) << "\n" << person.vistrelLog();
    // The pointer over the look is Vistrel's own: the system pointer hides.
    ASSERT_TRUE(person.moveTo(1280 + 700, 400));
    ASSERT_TRUE(acceptance::pollUntil([&] { return !cursor(person).value("visible", true); }, 30))
        << cursor(person).dump() << "\n" << person.vistrelLog();
    ASSERT_TRUE(person.vistrelRunning()) << person.vistrelLog();

    person.killVistrel();
    EXPECT_TRUE(acceptance::pollUntil([&] { return cursor(person).value("visible", false); }, 30)) << cursor(person).dump();
    const QImage after = person.waitUntilDisplayShows("2", "after-kill", [&](const QImage& s) { return !terminal(s); }, 30);
    EXPECT_FALSE(terminal(after)) << "greenness " << greenness(after);
    EXPECT_TRUE(acceptance::pollUntil([&] { return questionShown(person); }, 30)) << windowList(person);
    EXPECT_TRUE(questionSays(person, "Vistrel closed unexpectedly.")) << ::testing::PrintToString(question(person)) << "\n"
                                                                       << person.vistrelLog();
    EXPECT_EQ(person.statusItemCount(), 0);
}

}  // namespace recovery_cases
