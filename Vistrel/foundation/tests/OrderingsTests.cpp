/*
 * Checks the sort orders and the filters used for names, sizes, wallpapers, display records and
 * session states. The sort tests pass mixed input with deliberate ties, so the expected list shows
 * both the main key and what settles a tie. The filter tests mostly build entries that each fail
 * for one reason, so a dropped condition lets an extra entry through. The last test covers small
 * numeric conversions at their limits.
 */
#include <gtest/gtest.h>

#include "Vistrel/foundation/CollectionFilters.h"
#include "Vistrel/foundation/Orderings.h"

namespace vistrel {
namespace {

TEST(PlainTextOrder, UnicodeScalarOrderOfComposedForms) {
    // The input holds the same letter in two forms: two bytes for one composed character, and a
    // plain e followed by a combining accent.
    std::vector<std::string> texts{"b", "B", "10", "9", "a", "\xC3\xA9", "e\xCC\x81x", "z"};
    sortStrings(texts);
    // Upper case before lower case, 10 before 9; "é" composed (U+00E9) sorts after "z",
    // and the decomposed "e\u0301x" compares as "éx".
    EXPECT_EQ(texts, (std::vector<std::string>{"10", "9", "B", "a", "b", "z", "\xC3\xA9", "e\xCC\x81x"}));
    // The two forms are equal as text although their bytes differ, while case still matters.
    EXPECT_TRUE(textEquals("\xC3\xA9", "e\xCC\x81"));
    EXPECT_FALSE(textEquals("e", "E"));
}

TEST(LocalizedOrder, NumericRunsAndFixedCaseOrder) {
    struct Preset {
        std::string name;
        int id;
    };
    // Digits compare as numbers, so 9 comes before 10, where a plain text order would put 10
    // first.
    std::vector<Preset> presets{{"Preset 10", 1}, {"preset 9", 2}, {"Preset 9", 3}, {"alpha", 4}};
    sortTwoWordElements(presets, PresetOrder());
    ASSERT_EQ(presets.size(), 4u);
    EXPECT_EQ(presets[0].name, "alpha");
    EXPECT_EQ(presets[3].name, "Preset 10");
    // The two case variants get one fixed order whatever the input order.
    std::vector<Preset> swapped{{"Preset 9", 3}, {"preset 9", 2}};
    sortTwoWordElements(swapped, PresetOrder());
    // The input is reversed, yet the same case variant comes first. The order therefore does not
    // rest on how the list arrived.
    EXPECT_EQ(swapped[0].id, presets[1].id);
}

TEST(StableOrders, TiesKeepTheirInputOrder) {
    // The two plans of each width arrive with the taller one first, which makes visible whether a
    // tie is left alone or decided by height.
    std::vector<ScalingPlan> offered{{1920, 1200}, {1280, 800}, {1920, 1080}, {1280, 720}};
    std::vector<ScalingPlan> native = offered;
    scalingPlanStableSort(offered);
    // Only the width is compared here, so 1280 x 800 stays ahead of 1280 x 720. The native order
    // below also compares the height and turns them round.
    EXPECT_EQ(offered, (std::vector<ScalingPlan>{{1280, 800}, {1280, 720}, {1920, 1200}, {1920, 1080}}));
    sortTwoWordElements(native, nativeHiDPIPlanBefore);
    EXPECT_EQ(native, (std::vector<ScalingPlan>{{1280, 720}, {1280, 800}, {1920, 1080}, {1920, 1200}}));

    std::vector<DisplaySetupScreen> screens(3);
    // The largest panel comes first. The two areas of 100 are tied, and the key then puts A before
    // B.
    screens[0].key = "B", screens[0].panelArea = 100;
    screens[1].key = "A", screens[1].panelArea = 100;
    screens[2].key = "C", screens[2].panelArea = 200;
    sortTwoWordElements(screens, externalSetupScreenBefore);
    EXPECT_EQ(screens[0].key, "C");
    EXPECT_EQ(screens[1].key, "A");

    // Rects go by y first and then by x, so the one at (9, 0) leads despite its large x.
    std::vector<platform::Rect> rects{{5, 2, 1, 1}, {1, 2, 1, 1}, {9, 0, 1, 1}};
    sortRecords(rects);
    EXPECT_EQ(rects, (std::vector<platform::Rect>{{9, 0, 1, 1}, {1, 2, 1, 1}, {5, 2, 1, 1}}));

    std::vector<std::string> empty;
    sortStrings(empty);
    EXPECT_TRUE(empty.empty());
}

TEST(StableOrders, GuideLinesChangelogAndPalette) {
    struct Line {
        bool vertical;
        double at;
        double from;
    };
    // Vertical lines come before horizontal ones, then the position decides, then the start. The
    // two lines at 5 differ only in their start.
    std::vector<Line> lines{{false, 1, 0}, {true, 5, 2}, {true, 5, 1}, {true, 3, 9}};
    sortTwoWordElements(lines, GuideLineOrder());
    EXPECT_TRUE(lines[0].vertical && lines[0].at == 3);
    EXPECT_TRUE(lines[1].from == 1 && lines[2].from == 2);
    EXPECT_FALSE(lines[3].vertical);

    struct Day {
        double start;
    };
    std::vector<Day> days{{1}, {3}, {2}};
    // The newest day comes first, so the start values run downwards.
    sortGeneric(days, ChangelogDayOrder());
    EXPECT_EQ(days[0].start, 3);
    EXPECT_EQ(days[2].start, 1);

    struct Entry {
        double at;
        int build;
        std::string text;
    };
    struct Build {
        int number;
        std::vector<std::string> texts;
    };
    // Build 12 lists its later entry first. Its texts must come out by time, 1 before 5, whatever
    // their order in the group.
    std::map<int, std::vector<Entry>> groups{{12, {{5, 12, "late"}, {1, 12, "early"}}}, {3, {{2, 3, "only"}}}};
    std::vector<Build> builds = changelogEntriesByDate<Build>(groups);
    // Build numbers run upwards, which puts build 12 at index 1.
    sortByIntKey(builds, &Build::number);
    ASSERT_EQ(builds.size(), 2u);
    EXPECT_EQ(builds[1].texts, (std::vector<std::string>{"early", "late"}));

    // The higher first value wins, and on a tie the lower second value. Equal entries must give
    // false both ways, as a sort needs a strict order.
    EXPECT_TRUE(folderPaletteBefore(0.9, 5, 0.5, 1));
    EXPECT_TRUE(folderPaletteBefore(0.5, 1, 0.5, 5));
    EXPECT_FALSE(folderPaletteBefore(0.5, 5, 0.5, 5));
}

TEST(WallpaperOrder, DatesReadOnceThenByPlainFileName) {
    // Two files share the date 10 and two have no date, so both ties fall to the file name.
    std::map<std::string, std::optional<double>> dates{{"/w/apple.png", 10.0},  {"/w/Zebra.png", 10.0},
                                                       {"/w/new.png", 20.0},    {"/w/b-unknown.png", std::nullopt},
                                                       {"/w/a-unknown.png", std::nullopt}};
    std::map<std::string, int> reads;
    std::vector<std::string> paths{"/w/new.png", "/w/apple.png", "/w/b-unknown.png", "/w/Zebra.png", "/w/a-unknown.png"};
    sortUserWallpapers(paths, [&](const std::string& p) {
        // Counts the reads per path. A date read again during the sort could change between
        // comparisons and make them contradict each other.
        ++reads[p];
        return dates.at(p);
    });
    // Files without a date come first, then the oldest. Zebra goes before apple because the plain
    // order puts capitals first.
    EXPECT_EQ(paths, (std::vector<std::string>{"/w/a-unknown.png", "/w/b-unknown.png", "/w/Zebra.png", "/w/apple.png",
                                               "/w/new.png"}));
    for (const auto& [path, count] : reads) EXPECT_EQ(count, 1) << path;
}

TEST(FolderImages, LocalizedFileNameOrder) {
    // The folders would sort differently from the file names, so the result shows that only the
    // last path part counts.
    std::vector<std::string> paths{"/x/img10.png", "/y/img9.png", "/a/Img2.png"};
    sortURLs(paths, folderImageBefore);
    EXPECT_EQ(paths, (std::vector<std::string>{"/a/Img2.png", "/y/img9.png", "/x/img10.png"}));
}

TEST(NameFilters, FirstWordsNamesAndIdentities) {
    const TextDictionary names{{"A", "Studio Display"}, {"B", "  Studio"}, {"C", "   "}, {"D", ""}, {"E", "Other"}};
    // Leading spaces are skipped when the first word is taken, but the entry keeps its name as
    // stored.
    EXPECT_EQ(sameFirstWordPredicate(names, "Studio"), (TextDictionary{{"A", "Studio Display"}, {"B", "  Studio"}}));
    EXPECT_TRUE(sameFirstWordPredicate(names, "").empty()) << "empty and all-space names match no word";
    EXPECT_EQ(sameDisplayNamePredicate(names, "Other"), (TextDictionary{{"E", "Other"}}));
    EXPECT_EQ(unclaimedDisplayKeyPredicate(names, "Other", {}), (TextDictionary{{"E", "Other"}}));
    // The key E is already claimed, so its matching name is not enough.
    EXPECT_TRUE(unclaimedDisplayKeyPredicate(names, "Other", {"E"}).empty());

    const std::string u1 = "11111111-2222-3333-4444-555555555555";
    const std::string u2 = "aaaaaaaa-2222-3333-4444-555555555555";
    const std::string u3 = "BBBBBBBB-2222-3333-4444-555555555555";
    // All but the last entry share the name, and display-id-3 is left out because its key does not
    // have the form of a UUID. Both letter cases are accepted in the keys.
    const TextDictionary entries{{u1, "LG"}, {u2, "LG"}, {u3, "LG"}, {"display-id-3", "LG"}, {"x", "Dell"}};
    EXPECT_EQ(identityMigrationPredicate(entries, "LG", u1, {}, {}), (TextDictionary{{u2, "LG"}, {u3, "LG"}}));
    // The own key is now k, so u1 qualifies. This time u2 is ruled out by the set and u3 by the
    // map.
    EXPECT_EQ(identityMigrationPredicate(entries, "LG", "k", {u2}, {{u3, "1:2:3"}}), (TextDictionary{{u1, "LG"}}));
}

TEST(SizeRecordFilters, SameSizedPanelRecords) {
    ScalingDisplay display;
    display.uuid = "SELF";
    display.panelWidth = 3840;
    display.panelHeight = 2160;
    // The panel sides are swapped against the display's 3840 x 2160, so a record that is kept also
    // proves that rotation is allowed.
    const EnhancedSizeEntry interrupted{
        .native = 0, .connectionInterrupted = 1, .panelWidth = 2160, .panelHeight = 3840};
    // Only ROTATED meets every condition. The others fail by being the display itself, being
    // connected, having another name, not being interrupted, being native, or having a smaller
    // panel.
    std::map<std::string, EnhancedSizeEntry> records{
        {"ROTATED", interrupted},
        {"SELF", interrupted},
        {"CONNECTED", interrupted},
        {"OTHERNAME", interrupted},
        {"NOTINTERRUPTED", {.native = 0, .panelWidth = 3840, .panelHeight = 2160}},
        {"NATIVE", {.native = 1, .connectionInterrupted = 1, .panelWidth = 3840, .panelHeight = 2160}},
        {"SMALLER", {.native = 0, .connectionInterrupted = 1, .panelWidth = 1920, .panelHeight = 1080}}};
    TextDictionary names;
    for (const auto& entry : records) names[entry.first] = "LG UltraFine";
    names["OTHERNAME"] = "Dell";
    auto kept = sameSizedPanelRecords(records, {"CONNECTED"}, display, names, "LG UltraFine");
    EXPECT_EQ(stringKeys(kept), (std::vector<std::string>{"ROTATED"}));

    // Without a full panel size there is nothing to compare with, so no record is kept.
    display.panelWidth.reset();
    EXPECT_TRUE(sameSizedPanelRecords(records, {}, display, names, "LG UltraFine").empty());
}

TEST(StateFilters, SessionsSpacesAndMissionControl) {
    const FilterSessionFacts healthy{true, true, true, true, 1.0};
    EXPECT_TRUE(visibleFilterSessionPredicate("A", healthy, {}, {}, std::nullopt));
    FilterSessionFacts threshold = healthy;
    // Already too low to count as visible, while the 1.0 of the healthy session passes.
    threshold.bypassAmount = 0.95;
    EXPECT_FALSE(visibleFilterSessionPredicate("A", threshold, {}, {}, std::nullopt));
    EXPECT_FALSE(visibleFilterSessionPredicate("A", healthy, {}, {}, std::string("A"))) << "preview display";
    // The display's key in either of the two sets is enough to hide the session.
    EXPECT_FALSE(visibleFilterSessionPredicate("A", healthy, {"A"}, {}, std::nullopt));
    EXPECT_FALSE(visibleFilterSessionPredicate("A", healthy, {}, {"A"}, std::nullopt));
    FilterSessionFacts noCapture = healthy;
    noCapture.hasCaptureController = false;
    EXPECT_FALSE(visibleFilterSessionPredicate("A", noCapture, {}, {}, std::nullopt));

    struct State {
        bool active;
    };
    // State 1 is kept because it is in the set and state 2 because it is active. State 3 is
    // neither and is dropped.
    std::map<std::uint32_t, State> states{{1, {false}}, {2, {true}}, {3, {false}}};
    auto kept = missionControlStatesKept(states, {1});
    EXPECT_EQ(kept.size(), 2u);
    EXPECT_TRUE(kept.count(1) && kept.count(2));

    struct Key {
        std::uint64_t space;
        // The map needs this order to hold the keys. The filter itself matches on the space
        // number.
        bool operator<(const Key& o) const { return space < o.space; }
    };
    std::map<Key, int> grids{{{1}, 10}, {{2}, 20}};
    EXPECT_TRUE(entriesWithKeyStringInSet(grids, std::set<std::uint64_t>{}).empty());
    EXPECT_EQ(entriesWithKeyStringInSet(grids, std::set<std::uint64_t>{2}).size(), 1u);

    std::map<std::string, int> pending{{"A", 1}, {"B", 2}};
    // An empty set selects nothing, and does not mean that there is no filter.
    EXPECT_TRUE(entriesWithKeyInSet(pending, {}).empty());
    EXPECT_EQ(entriesWithKeyNotPending(pending, {"A"}).count("B"), 1u);
    EXPECT_EQ(presetAssignmentsExcluding({{"A", "p1"}, {"B", "p2"}}, "p1"), (TextDictionary{{"B", "p2"}}));
}

TEST(Transforms, BypassRatesRowsAndWindows) {
    // A negative amount is raised to 0. With several amounts the largest counts, so 0.8 wins over
    // 0.5 and 0.3.
    EXPECT_EQ(overallBypassAmount(-0.2, {}), 0.0);
    EXPECT_EQ(overallBypassAmount(0.5, {0.3, 0.8}), 0.8);

    // A usable rate lies above 0 and is at most 120. So 0.5 and 120 stay, while 0, 120.5, negative
    // values and NaN go.
    auto rates = usableTimingRates({{"a", 120}, {"b", 120.5}, {"c", 0}, {"d", -1}, {"e", std::nan("")}, {"f", 0.5}});
    EXPECT_EQ(stringKeys(rates), (std::vector<std::string>{"a", "f"}));

    // With a count of 0 there is no mean to divide out, so the row holds a whole number 0. In the
    // case below the mean is 10 / 4 = 2.5.
    auto row = performanceReportRow("renderMs", 0, 0, 0);
    EXPECT_TRUE(row["meanMs"].is_number_integer());
    EXPECT_EQ(row["meanMs"], 0);
    EXPECT_EQ(performanceReportRow("renderMs", 4, 10, 7)["meanMs"], 2.5);
    // A frames row carries the count alone, whatever the other arguments are.
    EXPECT_EQ(performanceReportRow("frames", 3, 1, 1), platform::json::Json({{"count", 3}}));

    EXPECT_EQ(windowIdentifier(0), std::nullopt);
    EXPECT_EQ(windowIdentifier(-4), std::nullopt);
    // 2^32 must be refused, since cutting it to 32 bits would give 0. One less is the largest
    // valid identifier.
    EXPECT_EQ(windowIdentifier(4294967296LL), std::nullopt);
    EXPECT_EQ(windowIdentifier(4294967295LL), 4294967295u);
}

}  // namespace
}  // namespace vistrel
