// Remembered setups: saving, matching, seeding and tolerant loading.
#include <gtest/gtest.h>

#include "Vistrel/displays/DisplaySetupStore.h"
#include "Vistrel/displays/WallpaperSelection.h"
#include "platform/core/Defaults.h"
#include "platform/testing/TestSystem.h"

namespace vistrel {
namespace {

using platform::plist::Data;

// Exercises the store that remembers display setups against the defaults of a test system. Small
// builders make screens and profiles, and the tests save them, match them against a current setup,
// or plant raw values under the store's key before loading. Every test works through one shared
// defaults object: a store keeps its own list of profiles after loading, while a fresh load shows
// what was really persisted. Two parameterised suites cover the ranking of partial matches and the
// seeding of a first profile from an applied wallpaper selection.
DisplaySetupScreen screen(std::string key, double area, bool builtIn = false, double x = 0) {
    DisplaySetupScreen s;
    s.key = key;
    s.name = key;
    s.builtIn = builtIn;
    s.x = x;
    s.width = 1000;
    s.height = 600;
    s.panelArea = area;
    return s;
}

DisplaySetupProfile profile(std::vector<DisplaySetupScreen> screens, std::optional<std::string> wallpaper = {}) {
    return DisplaySetupProfile{std::move(screens), std::move(wallpaper)};
}

// Bytes planted under the store's key so that a later save shows itself by overwriting them.
Data marker() {
    const std::string text = "marker";
    return Data(text.begin(), text.end());
}

class StoreFixture : public ::testing::Test {
protected:
    platform::testing::TestSystem system;
    std::shared_ptr<platform::Defaults> defaults = system.defaults("com.local.displays-tests");

    // Loads anew on each call, so comparing it with a store already held checks the persisted
    // form, not the memory.
    DisplaySetupStore store() { return DisplaySetupStore::load(*defaults); }
    // Only meaningful after the marker was planted; without it any value, even none, counts as
    // written.
    bool written() const { return defaults->data(kRememberedDisplaySetupsKey) != marker(); }
};

TEST_F(StoreFixture, SavingEqualWritesNothingAndAnyDifferenceReplacesAtTheEnd) {
    auto s = store();
    const auto ab = profile({screen("A", 10), screen("B", 20)});
    s.save(ab);
    // A newer profile with other keys, so that ab is not last and a move to the end can be seen.
    s.save(profile({screen("C", 5)}));
    // The store in hand does not notice this: it goes on with the profiles it holds in memory.
    defaults->set(kRememberedDisplaySetupsKey, marker());

    s.save(ab);
    EXPECT_FALSE(written()) << "the same profile again";
    s.save(profile({}));
    EXPECT_FALSE(written()) << "a profile without screens is ignored";

    struct Change {
        const char* name;
        DisplaySetupProfile profile;
    };
    // All four variants keep the keys A and B, so each replaces the one before it and the count
    // stays at two: C and the latest variant. Equality therefore looks at position, wallpaper,
    // size and screen order, while replacement looks only at the set of keys.
    auto moved = ab;
    moved.screens[0].x += 1;
    auto otherWallpaper = ab;
    otherWallpaper.wallpaper = "file:///other.jpg";
    auto otherSize = ab;
    otherSize.screens[1].size = {.width = 1280, .enabled = 1};
    const std::vector<Change> changes{{"one point of position", moved},
                                      {"another wallpaper", otherWallpaper},
                                      {"a changed size record", otherSize},
                                      {"the same keys in another order", profile({screen("B", 20), screen("A", 10)})}};
    for (const auto& change : changes) {
        defaults->set(kRememberedDisplaySetupsKey, marker());
        s.save(change.profile);
        EXPECT_TRUE(written()) << change.name;
        ASSERT_EQ(s.profiles().size(), 2u) << change.name;
        EXPECT_EQ(s.profiles().back(), change.profile) << change.name << " moves to the end";
        EXPECT_EQ(store().profiles(), s.profiles()) << change.name << " is what was stored";
    }
}

TEST_F(StoreFixture, ExactMatchIsTheNewestOfTheSameKeys) {
    auto s = store();
    s.save(profile({screen("L", 4, true), screen("A", 9)}, "file:///one.jpg"));
    s.save(profile({screen("L", 4, true)}));
    // The keys are given in reverse order and still match. The newer profile with only L shares
    // one key and must not win over the older exact one.
    auto match = s.bestMatch(profile({screen("A", 9), screen("L", 4, true)}));
    ASSERT_TRUE(match);
    EXPECT_EQ(match->wallpaper, "file:///one.jpg");
    // An exact match needs no anchor: the built-in panel alone finds its own profile.
    EXPECT_EQ(s.bestMatch(profile({screen("L", 4, true)}))->screens.size(), 1u);
}

struct PartialCase {
    const char* name;
    std::vector<DisplaySetupProfile> remembered;  // oldest first
    std::optional<std::size_t> expected;          // index into remembered
};

class PartialMatch : public StoreFixture, public ::testing::WithParamInterface<PartialCase> {};

// A candidate must have the same anchor as the current setup and share at least two keys with it.
// Among candidates more shared keys win, then fewer keys found on one side only, then the later
// save.
TEST_P(PartialMatch, PicksByAnchorSharedKeysDifferenceThenAge) {
    const auto& c = GetParam();
    auto s = store();
    // Saving in order makes the index the age. The key sets within a case differ, so no save
    // replaces an earlier one.
    for (const auto& p : c.remembered) s.save(p);
    // Current: the built-in panel, A (largest panel, so the anchor) and B.
    const auto current = profile({screen("L", 100, true), screen("A", 50), screen("B", 30)});
    auto match = s.bestMatch(current);
    if (!c.expected) {
        EXPECT_FALSE(match);
    } else {
        ASSERT_TRUE(match);
        EXPECT_EQ(*match, c.remembered[*c.expected]);
    }
}

// Worked against L, A, B: in FewerDifferencesWin both share A and B, but the first only lacks L (1
// difference) while the second also adds D and E (3), so the older wins. In TiesGoToTheNewer both
// stand at 2 shared and 2 different, so index 1 wins.
INSTANTIATE_TEST_SUITE_P(
    Cases, PartialMatch,
    ::testing::Values(
        PartialCase{"BuiltInCountsAsShared", {profile({screen("L", 100, true), screen("A", 50)})}, 0},
        PartialCase{"OneSharedKeyIsNoCandidate", {profile({screen("A", 50)})}, std::nullopt},
        PartialCase{"AnchorMustBeTheLargestThere", {profile({screen("A", 50), screen("B", 30), screen("D", 10)})}, 0},
        PartialCase{"AnotherAnchorIsNoCandidate", {profile({screen("A", 50), screen("B", 30), screen("D", 90)})},
                    std::nullopt},
        PartialCase{"MoreSharedKeysWin",
                    {profile({screen("L", 100, true), screen("A", 50), screen("B", 30), screen("D", 1)}),
                     profile({screen("L", 100, true), screen("A", 50)})},
                    0},
        PartialCase{"FewerDifferencesWin",
                    {profile({screen("A", 50), screen("B", 30)}),
                     profile({screen("A", 50), screen("B", 30), screen("D", 1), screen("E", 1)})},
                    0},
        PartialCase{"TiesGoToTheNewer",
                    {profile({screen("A", 50), screen("B", 30), screen("D", 1)}),
                     profile({screen("A", 50), screen("B", 30), screen("E", 1)})},
                    1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StoreFixture, OnlyTheBuiltInPanelHasNoAnchorAndMatchesOnlyItself) {
    auto s = store();
    s.save(profile({screen("L", 100, true), screen("A", 50)}));
    // The remembered L and A share only L with this setup, which has no external screen to anchor
    // on.
    EXPECT_FALSE(s.bestMatch(profile({screen("L", 100, true)})));
    EXPECT_EQ(DisplaySetupStore::anchorKey(profile({screen("L", 100, true)})), std::nullopt);
    EXPECT_EQ(DisplaySetupStore::anchorKey(profile({screen("B", 7), screen("A", 7)})), "A") << "equal areas: smaller key";
}

TEST_F(StoreFixture, ADamagedProfileIsDroppedAlone) {
    // Four array elements: one lacking panelArea, a good one, a bare string, and one whose builtIn
    // is text instead of a boolean.
    const std::string text =
        R"([{"screens":[{"key":"A","name":"A","builtIn":false,"x":0,"y":0,"width":1,"height":1,"size":{}}]},)"
        R"({"screens":[{"key":"B","name":"B","builtIn":true,"x":0,"y":0,"width":1,"height":1,"panelArea":4,"size":{}}],)"
        R"("wallpaper":"file:///b.jpg"},)"
        R"("not a profile",{"screens":[{"key":"C","name":"C","builtIn":"yes","x":0,"y":0,"width":1,"height":1,"panelArea":4,"size":{}}]}])";
    defaults->set(kRememberedDisplaySetupsKey, Data(text.begin(), text.end()));
    auto s = store();
    ASSERT_EQ(s.profiles().size(), 1u) << "the profile without panelArea and the mistyped ones go; the good one stays";
    EXPECT_EQ(s.profiles()[0].screens[0].key, "B");
    EXPECT_EQ(s.profiles()[0].wallpaper, "file:///b.jpg");

    // Valid JSON that is no array, text that is no JSON, and an array cut short all load as an
    // empty list.
    for (const std::string junk : {"{}", "not json", "[1, 2"}) {
        defaults->set(kRememberedDisplaySetupsKey, Data(junk.begin(), junk.end()));
        EXPECT_TRUE(store().profiles().empty()) << junk;
    }
    defaults->set(kRememberedDisplaySetupsKey, std::string("a string, not data"));
    EXPECT_TRUE(store().profiles().empty());
}

struct SeedCase {
    const char* name;
    std::string signature;
    std::vector<std::string> files;
    bool seeded;
};

class Seeding : public StoreFixture, public ::testing::WithParamInterface<SeedCase> {};

TEST_P(Seeding, SeedsOnlyFromAWellFormedSelection) {
    const auto& c = GetParam();
    // The signature describes the screens and the files are keyed by screen; seeding needs both to
    // name the same keys.
    GiantWallpaperSelection selection{"file:///source.jpg", c.signature, {}, std::nullopt, std::nullopt};
    for (const auto& key : c.files) selection.files[key] = "file:///crop-" + key + ".jpg";
    defaults->set(kGiantWallpaperAppliedSelectionKey, encodeGiantWallpaperSelection(selection));
    defaults->set("enhancedDisplaySizes",
                  platform::plist::Dictionary{{"L", platform::plist::Dictionary{{"native", 1.0}}},
                                              {"E", platform::plist::Dictionary{{"enabled", 1.0}, {"width", 1280.0}}}});
    // Loading does the seeding, so the selection and the sizes have to be in the defaults before
    // this call.
    auto s = store();
    if (!c.seeded) {
        EXPECT_TRUE(s.profiles().empty());
        // A refused selection leaves the key absent; no empty list is stored in its place.
        EXPECT_FALSE(defaults->contains(kRememberedDisplaySetupsKey));
        return;
    }
    ASSERT_EQ(s.profiles().size(), 1u);
    const auto& p = s.profiles()[0];
    EXPECT_EQ(p.wallpaper, "file:///source.jpg");
    ASSERT_EQ(p.screens.size(), 2u);
    EXPECT_TRUE(p.screens[0].builtIn);
    EXPECT_EQ(p.screens[0].y, 0) << "the built-in panel is the top-down reference";
    EXPECT_EQ(p.screens[0].panelArea, 3024.0 * 1964);
    EXPECT_EQ(p.screens[1].key, "E");
    EXPECT_EQ(p.screens[1].x, 1512);
    // Built-in height 982, less the frame's bottom 100 and its height 1080, gives -198: the
    // external screen's top lies above the built-in panel's.
    EXPECT_EQ(p.screens[1].y, 982.0 - 100 - 1080) << "bottom-up frames turned top-down";
    EXPECT_EQ(p.screens[1].size, (EnhancedSizeEntry{.width = 1280, .enabled = 1}));
    EXPECT_EQ(store().profiles(), s.profiles()) << "written at once";
}

// Entries are joined by semicolons and have five fields each; the fourth is the frame as x, y,
// width, height, and the last pair multiplies to the panel area.
const std::string kLaptopEntry = "L|1|1|(0, 0, 1512, 982)|(3024, 1964)";
const std::string kExternalEntry = "E|2|2|(1512.0, 100, 1920, 1080)|(3840, 2160)";

// Each refused case breaks one condition, and a single bad entry rejects the whole selection even
// when the laptop entry beside it is well formed.
INSTANTIATE_TEST_SUITE_P(
    Cases, Seeding,
    ::testing::Values(SeedCase{"WellFormed", kLaptopEntry + ";" + kExternalEntry, {"L", "E"}, true},
                      SeedCase{"FilesDiffer", kLaptopEntry + ";" + kExternalEntry, {"L"}, false},
                      SeedCase{"NoBuiltIn", kExternalEntry, {"E"}, false},
                      SeedCase{"FourFields", kLaptopEntry + ";E|2|(1512, 100, 1920, 1080)|(3840, 2160)", {"L", "E"}, false},
                      SeedCase{"ThreeFrameNumbers", kLaptopEntry + ";E|2|2|(1512, 100, x, 1080)|(3840, 2160)", {"L", "E"},
                               false},
                      SeedCase{"ZeroWidth", kLaptopEntry + ";E|2|2|(1512, 100, 0, 1080)|(3840, 2160)", {"L", "E"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vistrel
