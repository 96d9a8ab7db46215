/*
 * Runs the per-Space bezel choices against a fake Spaces service, whose reading each test sets by
 * hand. applyChoices and refreshSpaces turn that reading into a snapshot of the Spaces; the choice
 * stored under the shown fullscreen Space then alters the display's retro settings. Choices are
 * kept in defaults inside the test system's folder, so a second instance can load what the first
 * one saved. The tests also count readings and change notifications, because doing neither is part
 * of the expected behaviour in several cases.
 */
#include <gtest/gtest.h>

#include "Vistrel/retro/ArcadeGridTracker.h"
#include "Vistrel/retro/FullscreenSpaceBezels.h"
#include "platform/core/Defaults.h"
#include "platform/spaces/SpacesServices.h"
#include "platform/testing/TestSystem.h"

using namespace std::chrono_literals;

namespace vistrel {
namespace {

namespace plist = platform::plist;

struct FakeSpaces : platform::SpacesServices {
    bool separate = true;
    // Left empty, this stands for a reading that failed, which differs from a reading that lists
    // no displays.
    std::optional<plist::Value> reading;
    int reads = 0;
    bool screensHaveSeparateSpaces() override { return separate; }
    std::optional<plist::Value> copyManagedDisplaySpaces() override {
        ++reads;
        return reading;
    }
};

plist::Dictionary space(std::int64_t managed, int type, std::optional<std::string> uuid = std::nullopt) {
    // id64 is kept 1000 away from the managed id, so a key made from the wrong one shows: 1012
    // instead of 12.
    plist::Dictionary d{{"ManagedSpaceID", managed}, {"id64", managed + 1000}, {"type", type}};
    if (uuid) d["uuid"] = *uuid;
    return d;
}
// The current Space is passed apart from the list of Spaces, so a test can build a reading whose
// current Space is not in its own list.
plist::Value displays(std::vector<std::tuple<std::string, plist::Array, plist::Dictionary>> entries) {
    plist::Array out;
    for (auto& [identifier, spaces, current] : entries)
        out.emplace_back(plist::Dictionary{{"Display Identifier", identifier}, {"Spaces", spaces}, {"Current Space", current}});
    return plist::Value(out);
}

const std::string kUUID = "0A1B2C3D-0000-4000-8000-00000000AB12";

struct BezelsTest : ::testing::Test {
    platform::testing::TestSystem system;
    std::shared_ptr<FakeSpaces> spaces = std::make_shared<FakeSpaces>();
    // Declared after system, whose folder it needs, and before bezels, which gets a pointer to it
    // and is destroyed first.
    platform::Defaults defaults{system.root() + "/defaults", "bezels"};
    ArcadeFullscreenGrids grids;
    bool low = false;
    std::unique_ptr<FullscreenSpaceBezels> bezels;
    int changes = 0;
    const plist::Dictionary game = space(12, 4, std::string("GAME-UUID"));
    const plist::Dictionary desktop = space(3, 0, std::string("DESK"));

    void SetUp() override {
        // The fake is registered before make(), so that it is already in place when bezels is
        // built.
        system.provide<platform::SpacesServices>(spaces);
        make();
    }
    void make() {
        // The low state is passed as a function, so a test can flip low without building a new
        // instance. Calling make() again replaces the instance but keeps defaults and grids, which
        // is how a restart is imitated; onChange has to be set anew each time.
        bezels = std::make_unique<FullscreenSpaceBezels>(&system, &defaults, [this] { return low; }, &grids);
        bezels->onChange = [this] { ++changes; };
    }
    std::vector<DisplayInfo> one() {
        DisplayInfo d;
        d.id = 1;
        // The same text as the display identifier in showGame; this match ties the display to its
        // reading.
        d.key = "display-1";
        return {d};
    }
    BoostSettings portrait() {
        BoostSettings s;
        s.selectedDisplayKey = "display-1";
        s.adjustment.retro = RetroSettings(RetroFilter::arcadePortrait, true);
        return s;
    }
    void showGame(bool shown) {
        spaces->reading = displays({{"display-1", plist::Array{desktop, game}, shown ? game : desktop}});
    }
};

TEST(SpaceKeyTest, ManagedIdThenId64AndTheUuid) {
    // The colon stays when there is no uuid.
    EXPECT_EQ(spaceKey(space(12, 4)), std::optional<std::string>("12:"));
    EXPECT_EQ(spaceKey(space(12, 4, std::string("ABC"))), std::optional<std::string>("12:ABC"));
    EXPECT_FALSE(spaceKey(space(0, 4, std::string("ABC"))));  // id64 is not consulted
    EXPECT_EQ(spaceKey(plist::Dictionary{{"id64", std::int64_t(7)}, {"uuid", "U"}}), std::optional<std::string>("7:U"));
    // The id must be a number: the text "12" gives no key.
    EXPECT_FALSE(spaceKey(plist::Dictionary{{"ManagedSpaceID", "12"}}));
}

TEST(SpaceBezelChoiceTest, StoredEntriesReadOneByOne) {
    const std::string id = "0A1B2C3D-0000-4000-8000-00000000AB12";
    const plist::Dictionary stored{
        {"12:A", plist::Dictionary{{"show", true}, {"style", "vhs"}, {"custom", ""}, {"artwork", ""}}},
        {"13:B", plist::Dictionary{{"style", "vhs"}}},
        {"14:C", plist::Dictionary{{"show", false}, {"style", "nothing"}, {"custom", id}, {"artwork", "arcade-racing"}}},
        {"15:D", plist::Dictionary{{"show", true}, {"custom", "not-a-uuid"}}}};
    auto choices = decodeSpaceBezelChoices(stored);
    // Only 13:B is left out, as it has no show value. An unknown style or a malformed custom id
    // costs an entry just that field, so 14:C and 15:D stay.
    EXPECT_EQ(choices.size(), 3u);
    EXPECT_EQ(choices["12:A"], (SpaceBezelChoice{true, RetroFilter::vhs, std::nullopt, std::nullopt}));
    EXPECT_EQ(choices["14:C"], (SpaceBezelChoice{false, std::nullopt, id, ArcadeFrameArtwork::racing}));
    EXPECT_FALSE(choices["15:D"].custom);
}

TEST_F(BezelsTest, ChoicesFollowTheShownFullscreenSpace) {
    showGame(true);
    auto applied = bezels->applyChoices(portrait(), one());
    EXPECT_TRUE(bezels->tracking);
    EXPECT_EQ(bezels->currentSpace("display-1"), std::optional<std::string>("12:GAME-UUID"));
    EXPECT_EQ(applied.adjustment.retro, portrait().adjustment.retro);  // no choice yet
    // The key must equal the one currentSpace gave above, or the choice would never be found.
    bezels->state.choices["12:GAME-UUID"] = {false, RetroFilter::arcadePortrait, std::nullopt, ArcadeFrameArtwork::space};
    bezels->saveChoices();
    applied = bezels->applyChoices(portrait(), one());
    EXPECT_FALSE(applied.adjustment.retro.showFrame);
    EXPECT_EQ(applied.adjustment.retro.arcadeFrameArtwork, ArcadeFrameArtwork::space);
    EXPECT_EQ(grids.activeSpace("display-1"), std::optional<std::string>("12:GAME-UUID"));
    // The desktop of the same display keeps its own frame.
    showGame(false);
    bezels->refreshSpaces(true);
    // The forced refresh found another Space on show and notified once.
    EXPECT_EQ(changes, 1);
    applied = bezels->applyChoices(portrait(), one());
    EXPECT_TRUE(applied.adjustment.retro.showFrame);
    // Another filter is left alone but written back.
    BoostSettings vhs = portrait();
    vhs.adjustment.retro = RetroSettings(RetroFilter::vhs, true);
    vhs.selectedDisplayKey = "other";
    showGame(true);
    applied = bezels->applyChoices(vhs, one());
    // display-1 is not the selected display here and has no settings of its own, so it gets the
    // defaults. at() throws on a missing key, so this also proves that the entry was written.
    EXPECT_EQ(applied.adjustmentsByDisplayKey.at("display-1"), DisplayAdjustment());
    // A new instance reads the stored choices.
    make();
    // The new instance starts with no choices in memory; this one can only come from defaults,
    // where saveChoices put it.
    EXPECT_EQ(bezels->state.choices.size(), 1u);
}

// What the controls panel shows: the choice the last pass found for the
// display, read without finding the Spaces again; a display that pass did not
// see keeps its own frame, also where the shared Spaces would answer for it.
TEST_F(BezelsTest, TheShownAdjustmentReadsWhatTheLastPassFound) {
    spaces->separate = false;
    spaces->reading = displays({{"Main", plist::Array{desktop, game}, game}});
    bezels->state.choices["12:GAME-UUID"] = {false, RetroFilter::arcadePortrait, std::nullopt, ArcadeFrameArtwork::space};
    const DisplayAdjustment own = portrait().adjustment;
    // The choice and the reading are both in place already, yet without a pass the display's own
    // settings come back.
    EXPECT_EQ(bezels->shownAdjustment("display-1", own), own) << "before any pass";
    bezels->applyChoices(portrait(), one());
    // Noted here and compared at the end: asking for the shown adjustment, whatever the answer,
    // must neither read the Spaces nor change tracking.
    const int reads = spaces->reads;
    const bool tracking = bezels->tracking;
    const DisplayAdjustment shown = bezels->shownAdjustment("display-1", own);
    EXPECT_FALSE(shown.retro.showFrame);
    EXPECT_EQ(shown.retro.arcadeFrameArtwork, ArcadeFrameArtwork::space);
    EXPECT_EQ(bezels->shownAdjustment("display-2", own), own) << "not in the last pass";
    DisplayAdjustment vhs;
    vhs.retro = RetroSettings(RetroFilter::vhs, true);
    EXPECT_EQ(bezels->shownAdjustment("display-1", vhs), vhs) << "only arcadePortrait takes a choice";
    EXPECT_EQ(spaces->reads, reads);
    EXPECT_EQ(bezels->tracking, tracking);
}

TEST_F(BezelsTest, SharedSpacesAnswerTheMainEntry) {
    spaces->separate = false;
    spaces->reading = displays({{"Main", plist::Array{desktop, game}, game}});
    bezels->applyChoices(portrait(), one());
    EXPECT_EQ(bezels->currentSpace("display-1"), std::optional<std::string>("12:GAME-UUID"));
    // A display that the reading does not name gets the answer of the "Main" entry as long as
    // Spaces are shared.
    EXPECT_EQ(bezels->currentSpace("display-9"), std::optional<std::string>("12:GAME-UUID"));
    spaces->separate = true;
    // No new reading was taken in between, so the setting is asked at the time of the call and not
    // stored with the snapshot.
    EXPECT_FALSE(bezels->currentSpace("display-9"));
}

TEST_F(BezelsTest, FailedReadingsKeepTheSnapshot) {
    showGame(true);
    bezels->applyChoices(portrait(), one());
    const auto before = bezels->state.snapshot;
    ASSERT_TRUE(before);
    struct Row {
        const char* name;
        std::optional<plist::Value> reading;
    };
    // The rows run from no reading at all to readings of the wrong shape. In "zeroManagedId" the
    // listed Space yields no key; in "currentNotLive" the display shows a Space that its list
    // lacks.
    for (const Row& r : {Row{"missingFramework", std::nullopt}, Row{"empty", plist::Value(plist::Array{})},
                         Row{"zeroManagedId", displays({{"display-1", plist::Array{space(0, 4, std::string("X"))}, desktop}})},
                         Row{"currentNotLive", displays({{"display-1", plist::Array{desktop}, game}})},
                         Row{"identifierNotText", plist::Value(plist::Array{plist::Dictionary{{"Display Identifier", 5}}})},
                         Row{"notAnArray", plist::Value("spaces")}}) {
        spaces->reading = r.reading;
        // Even a forced refresh must leave the last good snapshot as it was, and so has no change
        // to report.
        bezels->refreshSpaces(true);
        EXPECT_EQ(bezels->state.snapshot, before) << r.name;
    }
    EXPECT_EQ(changes, 0);
}

TEST_F(BezelsTest, AMissingSpaceIsForgottenAfterTwoSeconds) {
    showGame(true);
    bezels->applyChoices(portrait(), one());
    bezels->state.choices["12:GAME-UUID"] = {true, std::nullopt, std::nullopt, std::nullopt};
    bezels->saveChoices();
    spaces->reading = displays({{"display-1", plist::Array{desktop}, desktop}});
    bezels->refreshSpaces(false);
    system.advance(1s);
    showGame(true);  // back within 2 s: kept
    bezels->refreshSpaces(false);
    EXPECT_EQ(bezels->state.choices.size(), 1u);
    spaces->reading = displays({{"display-1", plist::Array{desktop}, desktop}});
    // The first refresh sees the Space gone, and the one 2 s later drops its choice; exactly 2 s
    // is already enough.
    bezels->refreshSpaces(false);
    system.advance(2s);
    bezels->refreshSpaces(false);
    EXPECT_TRUE(bezels->state.choices.empty());
    EXPECT_EQ(changes, 0);  // force false never notifies
    const auto stored = defaults.object(bezels->key);
    ASSERT_TRUE(stored && stored->asDictionary());
    // The removal reaches defaults without a call to saveChoices here, and it leaves an empty
    // dictionary under the key.
    EXPECT_TRUE(stored->asDictionary()->empty());
}

TEST_F(BezelsTest, NoReadingInLowCPUModesOrWithNothingToTrack) {
    showGame(true);
    BoostSettings plain;
    bezels->applyChoices(plain, one());  // no arcadePortrait display, no choice
    EXPECT_EQ(spaces->reads, 0);
    // From here on an arcadePortrait display is present, so only the low state can hold back the
    // reading, even for a forced refresh.
    low = true;
    bezels->applyChoices(portrait(), one());
    bezels->refreshSpaces(true);
    EXPECT_EQ(spaces->reads, 0);
    EXPECT_EQ(changes, 0);
    EXPECT_FALSE(bezels->state.snapshot);
}

}  // namespace
}  // namespace vistrel
