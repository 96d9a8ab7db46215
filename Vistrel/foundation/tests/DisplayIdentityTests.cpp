/*
 * Checks that settings stored under a display's key follow the monitor when it comes back under a
 * new key. Migration compares the screens now online with stored identities, last-seen times,
 * names and remembered setups, decides on moves from old to new keys, logs them and copies the
 * settings. The tests fill the defaults, run migration or the copying step alone, then read back
 * the defaults and the log. Old entries stay in place, so the checks look at both keys.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "Vistrel/foundation/AppLog.h"
#include "platform/core/Json.h"
#include "Vistrel/foundation/DisplayIdentity.h"
#include "platform/core/Defaults.h"
#include "platform/testing/TestSystem.h"

namespace vistrel {
namespace {

using platform::plist::Dictionary;
using Screen = DisplayIdentityCarry::Screen;
using Move = DisplayIdentityCarry::Move;
// The wall clock of the migrations; "displayLastSeen" stores its seconds.
constexpr platform::WallTime kSeenAt{platform::Seconds(5000)};

// Keys whose first eight characters tell them apart in log lines.
const std::string OLD1 = "01D00001-0000-4000-8000-000000000001";
const std::string OLD2 = "01D00002-0000-4000-8000-000000000002";
const std::string NEW1 = "0E100001-0000-4000-8000-000000000003";
const std::string NEW2 = "0E100002-0000-4000-8000-000000000004";
const std::string SAME = "5A4E0001-0000-4000-8000-000000000005";

// The name is cut from the key, so equal key lists give equal profiles, which the test for
// duplicate setups relies on.
DisplaySetupProfile profile(std::vector<std::string> keys) {
    DisplaySetupProfile p;
    for (auto& key : keys) {
        DisplaySetupScreen s;
        s.key = key;
        s.name = key.substr(0, 4);
        p.screens.push_back(s);
    }
    return p;
}

class IdentityFixture : public ::testing::Test {
protected:
    platform::testing::TestSystem system;
    std::shared_ptr<platform::Defaults> defaults = system.defaults("identity-test");
    std::string log = system.root() + "/identity.log";
    // Moves are observed through the log, so each test writes to a file of its own.
    void SetUp() override { configureAppLog(log, LogAppender::rotating); }
    void TearDown() override { configureAppLog(system.root() + "/unused.log", LogAppender::rotating); }

    std::vector<std::string> movesLogged() {
        std::ifstream in(log);
        std::vector<std::string> moves;
        for (std::string line; std::getline(in, line);) {
            auto at = line.find("from=");
            // Both parts must be present: the message picks out migration lines, and the text from
            // "from=" onwards is what gets compared.
            if (line.find("display identity: same monitor under a new ID") != std::string::npos && at != std::string::npos) {
                moves.push_back(line.substr(at));
            }
        }
        return moves;
    }
    // Builds the expected log text, which shortens keys to eight characters; two keys sharing
    // those would be indistinguishable here.
    static std::string logged(const std::string& from, const std::string& to) {
        return "from=" + from.substr(0, 8) + " to=" + to.substr(0, 8);
    }
};

// One starting state and the moves it must cause. Identities are "vendor:model:serial" text by
// key, setups run from oldest to newest, and a screen lists key, vendor, model, serial and an
// optional name. Empty expectedMoves means that nothing may migrate.
struct MigrationCase {
    const char* name;
    Dictionary identities;
    Dictionary lastSeen;
    Dictionary names;
    std::vector<std::vector<std::string>> setups;
    std::vector<Screen> screens;
    std::vector<std::pair<std::string, std::string>> expectedMoves;
};

class IdentityMigration : public IdentityFixture, public ::testing::WithParamInterface<MigrationCase> {};

TEST_P(IdentityMigration, MovesExactlyTheExpectedKeys) {
    const MigrationCase& c = GetParam();
    defaults->set("displayIdentities", c.identities);
    defaults->set("displayLastSeen", c.lastSeen);
    defaults->set("physicalDisplayNames", c.names);
    std::vector<DisplaySetupProfile> setups;
    for (const auto& keys : c.setups) setups.push_back(profile(keys));
    defaults->set("rememberedDisplaySetups", encodeDisplaySetupProfiles(setups));
    Dictionary adjustments;
    // Every key starts with a value naming itself, so after the migration the value under a new
    // key shows where it came from.
    for (const auto& key : {OLD1, OLD2, NEW1, NEW2, SAME}) adjustments[key] = "adj-" + key.substr(0, 8);
    defaults->set("adjustmentsByDisplayKey", adjustments);

    migrateDisplayIdentities(*defaults, c.screens, kSeenAt);

    std::vector<std::string> expected;
    for (const auto& [from, to] : c.expectedMoves) expected.push_back(logged(from, to));
    // Compares the full list in order, so an extra move fails as well as a missing one.
    EXPECT_EQ(movesLogged(), expected);
    auto carried = *defaults->dictionary("adjustmentsByDisplayKey");
    for (const auto& [from, to] : c.expectedMoves) {
        EXPECT_EQ(*carried[to].asString(), "adj-" + from.substr(0, 8));
        // Settings are copied, not moved: a monitor that returns under its old key still finds
        // them.
        EXPECT_EQ(*carried[from].asString(), "adj-" + from.substr(0, 8)) << "old keys keep their settings";
    }
}

const Dictionary kNoDictionary{};

// A match by identity needs a serial other than 0, one online screen with that identity, and an
// old key seen more recently than the new one: 200 beats 100, and at 100 each the greater key wins
// between old keys while the new key stays put. Without stored identities the name decides, but
// the old key must be a UUID from a setup before the new key's first. In the earlier-setup case
// OLD1 wins over OLD2 because its setup is the closer one.
INSTANTIATE_TEST_SUITE_P(
    Cases, IdentityMigration,
    ::testing::Values(
        MigrationCase{"NewUuidSameMonitor", {{OLD1, "7:8:9"}}, {{OLD1, 100.0}}, {}, {},
                      {{NEW1, 7, 8, 9, "LG"}}, {{OLD1, NEW1}}},
        MigrationCase{"SameUuidNewDisplayId", {{SAME, "7:8:9"}}, {{SAME, 100.0}}, {}, {},
                      {{SAME, 7, 8, 9, "LG"}}, {}},
        MigrationCase{"SerialZeroNeverMigrates", {{OLD1, "7:8:0"}}, {{OLD1, 100.0}}, {{OLD1, "LG"}}, {{OLD1}, {NEW1}},
                      {{NEW1, 7, 8, 0, "LG"}}, {}},
        MigrationCase{"WorkerVirtualDisplayNeverMigrates", {{OLD1, "22100:8:9"}}, {{OLD1, 100.0}}, {}, {},
                      {{NEW1, 22100, 8, 9, "LG"}}, {}},
        MigrationCase{"TwoIdenticalMonitors", {{OLD1, "7:8:9"}}, {{OLD1, 100.0}}, {}, {},
                      {{NEW1, 7, 8, 9, "LG"}, {NEW2, 7, 8, 9, "LG"}}, {}},
        MigrationCase{"MostRecentlySeenOldKeyWins", {{OLD1, "7:8:9"}, {OLD2, "7:8:9"}}, {{OLD1, 100.0}, {OLD2, 200.0}},
                      {}, {}, {{NEW1, 7, 8, 9, std::nullopt}}, {{OLD2, NEW1}}},
        MigrationCase{"EqualTimesGreaterKeyWins", {{OLD1, "7:8:9"}, {OLD2, "7:8:9"}}, {{OLD1, 100.0}, {OLD2, 100.0}},
                      {}, {}, {{NEW1, 7, 8, 9, std::nullopt}}, {{OLD2, NEW1}}},
        MigrationCase{"NewKeySeenAsRecentlyStays", {{OLD1, "7:8:9"}, {NEW1, "7:8:9"}}, {{OLD1, 100.0}, {NEW1, 100.0}},
                      {}, {}, {{NEW1, 7, 8, 9, "LG"}}, {}},
        MigrationCase{"NameMatchFromAnEarlierSetup", {}, {}, {{OLD1, "LG"}, {OLD2, "LG"}}, {{OLD2}, {OLD1}, {NEW1}},
                      {{NEW1, 7, 8, 9, "LG"}}, {{OLD1, NEW1}}},
        MigrationCase{"NameMatchNeedsAnEarlierSetup", {}, {}, {{OLD1, "LG"}}, {{NEW1}, {OLD1}},
                      {{NEW1, 7, 8, 9, "LG"}}, {}},
        MigrationCase{"RenamedDisplayIsNotMatchedByName", {}, {}, {{OLD1, "LG"}}, {{OLD1}, {NEW1}},
                      {{NEW1, 7, 8, 9, "Dell"}}, {}},
        MigrationCase{"NameShownByTwoScreensIsNotMatched", {}, {}, {{OLD1, "LG"}}, {{OLD1}, {NEW1}},
                      {{NEW1, 7, 8, 9, "LG"}, {NEW2, 7, 8, 10, "LG"}}, {}},
        MigrationCase{"KeyWithoutUuidIsNotMatchedByName", {}, {}, {{"display-id-3", "LG"}}, {{"display-id-3"}, {NEW1}},
                      {{NEW1, 7, 8, 9, "LG"}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IdentityFixture, RecordsIdentitiesAmbiguityAndAliases) {
    defaults->set("physicalDisplayNames", Dictionary{{OLD1, "LG"}});
    // The setup with OLD1 precedes the one with NEW1, and both carry the name "LG", so OLD1 is
    // matched by name and not by identity.
    defaults->set("rememberedDisplaySetups", encodeDisplaySetupProfiles({profile({OLD1}), profile({NEW1})}));
    migrateDisplayIdentities(*defaults,
                             {{NEW1, 7, 8, 9, "LG"}, {NEW2, 3, 3, 3, "A"}, {SAME, 3, 3, 3, "B"}, {OLD2, 1, 1, 0, "C"}},
                             kSeenAt);
    auto identities = *defaults->dictionary("displayIdentities");
    auto seen = *defaults->dictionary("displayLastSeen");
    EXPECT_EQ(*identities[NEW1].asString(), "7:8:9");
    // Two online screens report 3:3:3, so neither may claim it; the prefix keeps the stored text
    // from equalling a plain identity later.
    EXPECT_EQ(*identities[NEW2].asString(), "ambiguous:3:3:3");
    EXPECT_EQ(*identities[SAME].asString(), "ambiguous:3:3:3");
    EXPECT_FALSE(identities.count(OLD2)) << "nothing is recorded for a monitor without a serial";
    EXPECT_EQ(*identities[OLD1].asString(), "7:8:9") << "a name-matched old key becomes an alias";
    // The alias gets time 0 because it was not actually seen, which ranks it behind any key with a
    // real time.
    EXPECT_EQ(seen[OLD1].asNumber(), 0.0);
    EXPECT_EQ(seen[NEW1].asNumber(), 5000.0);
}

TEST_F(IdentityFixture, EmptyScreenListChangesNothing) {
    defaults->set("displayIdentities", Dictionary{{OLD1, "7:8:9"}});
    migrateDisplayIdentities(*defaults, {}, kSeenAt);
    // Without screens the function stops before recording anything, so not even the last-seen
    // dictionary is created.
    EXPECT_FALSE(defaults->contains("displayLastSeen"));
}

TEST_F(IdentityFixture, CarryKeepsReplacedValuesAndRenamesSetups) {
    defaults->set("enhancedDisplaySizes", Dictionary{{OLD1, Dictionary{{"width", 1600.0}}}, {NEW1, Dictionary{{"width", 1.0}}}});
    defaults->set("presetIDsByDisplayKey", Dictionary{{OLD1, "p1"}});
    defaults->set("selectedDisplayKey", OLD1);
    // Setup 0 already holds the new key; setups 1 and 2 become identical after renaming.
    defaults->set("rememberedDisplaySetups",
                  encodeDisplaySetupProfiles({profile({OLD1, NEW1}), profile({OLD1, SAME}), profile({SAME, NEW1})}));

    carryDisplaySettings({Move{OLD1, NEW1}}, *defaults);

    auto sizes = *defaults->dictionary("enhancedDisplaySizes");
    // The old key's 1600 replaces the 1.0 that the new key already had.
    EXPECT_EQ(sizes[NEW1], (platform::plist::Value(Dictionary{{"width", 1600.0}})));
    EXPECT_TRUE(sizes.count(OLD1));
    EXPECT_EQ(*defaults->dictionary("presetIDsByDisplayKey")->at(NEW1).asString(), "p1");
    EXPECT_EQ(defaults->string("selectedDisplayKey"), NEW1);
    auto replaced = *defaults->dictionary("displayIdentityReplaced");
    // The overwritten value is kept under the new key, then the setting's name. The preset is
    // absent because NEW1 had none to lose.
    EXPECT_EQ(replaced[NEW1], (platform::plist::Value(Dictionary{{"enhancedDisplaySizes", Dictionary{{"width", 1.0}}}})));

    auto setups = decodeDisplaySetupProfiles(defaults->object("rememberedDisplaySetups"));
    ASSERT_TRUE(setups);
    ASSERT_EQ(setups->size(), 2u);
    EXPECT_EQ((*setups)[0].screens[0].key, OLD1) << "a setup that has the new key keeps its old-key screen";
    EXPECT_EQ((*setups)[1].screens[0].key, SAME) << "the later of two identical setups survives";
    EXPECT_EQ((*setups)[1].screens[1].key, NEW1);
}

TEST_F(IdentityFixture, UndecodableSetupsAreLeftAlone) {
    // Bytes that cannot be decoded must come back unchanged; writing an empty list instead would
    // destroy the user's setups.
    const std::string junk = "not json";
    defaults->set("rememberedDisplaySetups", platform::plist::Data(junk.begin(), junk.end()));
    carryDisplaySettings({Move{OLD1, NEW1}}, *defaults);
    EXPECT_EQ(*defaults->data("rememberedDisplaySetups"), platform::plist::Data(junk.begin(), junk.end()));
}

}  // namespace
}  // namespace vistrel
