/*
 * Checks how saved display sizes and arrangements are carried over to the displays that are
 * connected now. Saved records are rescaled to a new base and panel, the first screen whose saved
 * size still differs is picked, and neighbour positions are worked out again around an anchor
 * display. Each test builds plain structs, calls one or two functions and compares the result, so
 * no real display is touched. Two small builders supply the saved screens and the live displays
 * for the later tests.
 */
#include <gtest/gtest.h>

#include "Vistrel/foundation/DisplayIdentity.h"
#include "Vistrel/foundation/GeometryRecords.h"

namespace vistrel {
namespace {

TEST(SizeAspect, ToleratesWholePointRounding) {
    // A width of 1511 at 16:9 gives a height of 849.94, which is 850 as a whole point. A width of
    // 1500 gives 843.75, too far from 900 to be rounding.
    EXPECT_TRUE(sizeMatchesAspect(1511, 850, 16, 9));
    EXPECT_FALSE(sizeMatchesAspect(1500, 900, 16, 9));
    // 32768 is the longest side accepted. One point more is refused even though the aspect is
    // still exactly 1:1, so the range counts apart from the ratio.
    EXPECT_TRUE(sizeMatchesAspect(32768, 32768, 1, 1));
    EXPECT_FALSE(sizeMatchesAspect(32769, 32769, 1, 1));
    // NaN and a zero aspect side both give a plain false.
    EXPECT_FALSE(sizeMatchesAspect(std::nan(""), 9, 16, 9));
    EXPECT_FALSE(sizeMatchesAspect(16, 9, 0, 9));
}

TEST(RescaleGeometry, PortraitPanelSwapsEveryPair) {
    // Every pair in this record is landscape, while the call below passes a portrait base of 1080
    // x 1920 and a portrait panel of 2160 x 3840.
    const EnhancedSizeEntry record{.width = 1600, .height = 900, .baseWidth = 1920, .baseHeight = 1080,
                                   .restoreWidth = 1920, .restoreHeight = 1080, .restorePixelsWide = 3840,
                                   .restorePixelsHigh = 2160, .restoreRefreshRate = 60, .resumeWidth = 1280,
                                   .resumeHeight = 720, .otherKeys = {{"other", 7}}};
    // Width and height trade places in the chosen, base, restore, restore pixel and resume pairs.
    // The refresh rate and the unknown keys pass through untouched, and the panel size, absent
    // before, is filled in from the arguments.
    const EnhancedSizeEntry expected{.width = 900, .height = 1600, .baseWidth = 1080, .baseHeight = 1920,
                                     .restoreWidth = 1080, .restoreHeight = 1920, .restorePixelsWide = 2160,
                                     .restorePixelsHigh = 3840, .restoreRefreshRate = 60, .resumeWidth = 720,
                                     .resumeHeight = 1280, .panelWidth = 2160, .panelHeight = 3840,
                                     .otherKeys = {{"other", 7}}};
    EXPECT_EQ(rescaleGeometryRecord(record, 1080, 1920, 2160, 3840, true), expected);

    // A restore size that already fits the portrait panel stays as it was.
    EnhancedSizeEntry portraitRestore = record;
    // Only the restore pairs are made portrait here. The base is still landscape, so the last
    // check shows that it is swapped to 1080 while the restore values are left alone.
    portraitRestore.restoreWidth = 2160;
    portraitRestore.restoreHeight = 3840;
    portraitRestore.restorePixelsWide = 2160;
    portraitRestore.restorePixelsHigh = 3840;
    auto result = rescaleGeometryRecord(portraitRestore, 1080, 1920, 2160, 3840, true);
    EXPECT_EQ(result.restoreWidth, 2160);
    EXPECT_EQ(result.restoreHeight, 3840);
    EXPECT_EQ(result.restorePixelsWide, 2160);
    EXPECT_EQ(result.baseWidth, 1080);
}

TEST(RescaleGeometry, NewPanelRebasesAndKeepsTheChosenWidth) {
    // The chosen 1600 x 900 is 83.3 percent of the old 1920 base. On the new 2560 base the same
    // width is 1600 * 100 / 2560 = 62.5 percent, so the percentage moves and the size does not.
    const EnhancedSizeEntry record{.width = 1600, .height = 900, .baseWidth = 1920, .baseHeight = 1080, .percent = 83.3,
                                   .panelWidth = 3840, .panelHeight = 2160};
    const EnhancedSizeEntry expected{.width = 1600, .height = 900, .baseWidth = 2560, .baseHeight = 1440,
                                     .percent = 62.5, .panelWidth = 5120, .panelHeight = 2880};
    EXPECT_EQ(rescaleGeometryRecord(record, 2560, 1440, 5120, 2880, true), expected);
}

TEST(RescaleGeometry, BaseOfAnotherAspectIsRebased) {
    // A 16:10 base on a 16:9 panel: base from the current size, chosen height derived.
    const EnhancedSizeEntry record{.baseWidth = 1680, .baseHeight = 1050, .percent = 50};
    auto result = rescaleGeometryRecord(record, 1920, 1080, 3840, 2160, false);
    EXPECT_EQ(result.baseWidth, 1920);
    EXPECT_EQ(result.baseHeight, 1080);
    EXPECT_EQ(result.width, 840);
    EXPECT_EQ(result.height, 473);  // 472.5 rounds away from zero
    // The percentage is restated against the new base, which gives 43.75 in place of 50.
    EXPECT_EQ(result.percent, 840 * 100.0 / 1920);
    // The last argument was false, so the 3840 x 2160 passed in must not be stored in the record.
    EXPECT_FALSE(result.panelWidth) << "panel not known";
}

TEST(RescaleGeometry, OutOfRangeOrEmptyIsUnchanged) {
    const EnhancedSizeEntry record{.baseWidth = 100, .baseHeight = 50};
    // One side over the limit, or one side of 0, leaves the whole record as it was rather than
    // partly updated.
    EXPECT_EQ(rescaleGeometryRecord(record, 32769, 100, 32768, 32768, true), record);
    EXPECT_EQ(rescaleGeometryRecord(record, 100, 100, 0, 100, true), record);
    // An empty record stays empty even with valid sizes, so it does not gain a panel size either.
    EXPECT_EQ(rescaleGeometryRecord({}, 100, 100, 100, 100, true), EnhancedSizeEntry{});
    // This guards the limit from the other side: 32768 itself is still in range, so the record
    // does change.
    EXPECT_NE(rescaleGeometryRecord(record, 32768, 32768, 32768, 32768, true), record);
}

TEST(PanelQueries, PanelSizeAndMatches) {
    ScalingDisplay display;
    display.mode.width = 2560;
    display.mode.height = 1440;
    // One zero side discards the whole panel pair. The 2160 is not combined with the mode's width.
    display.panelWidth = 0;
    display.panelHeight = 2160;
    EXPECT_EQ(display.panelSize(), (ScalingDisplay::PanelSize{2560, 1440})) << "a panel side of 0 falls back to the mode";
    display.panelWidth = 3840;
    EXPECT_EQ(display.panelSize(), (ScalingDisplay::PanelSize{3840, 2160}));
    display.mirrored = 1;
    EXPECT_EQ(display.panelSize(), std::nullopt);

    // The display is still marked as mirrored here. That empties panelSize() but does not stop
    // this comparison, which accepts the two sides in either order.
    EXPECT_TRUE(panelSizeMatches({.panelWidth = 2160, .panelHeight = 3840}, display)) << "rotated panel";
    // A record with only one panel side cannot match, and below neither can a display with its
    // panel width unset.
    EXPECT_FALSE(panelSizeMatches({.panelWidth = 2160}, display));
    display.panelWidth.reset();
    EXPECT_FALSE(panelSizeMatches({.panelWidth = 2160, .panelHeight = 3840}, display));
}

// The position keeps its default, so tests that depend on the arrangement set x and y themselves.
DisplaySetupScreen setupScreen(std::string key, double w, double h, bool builtIn = false, EnhancedSizeEntry size = {}) {
    DisplaySetupScreen s;
    s.key = std::move(key);
    s.width = w;
    s.height = h;
    s.builtIn = builtIn;
    s.size = std::move(size);
    return s;
}

DisplayInfo info(std::uint32_t id, std::string key, double w, double h) {
    DisplayInfo d;
    d.id = id;
    d.key = std::move(key);
    d.frame = platform::Rect(0, 0, w, h);
    return d;
}

TEST(SavedSizes, FirstMismatchSkipsWhatNeedsNoAttempt) {
    // Each screen before WANTED is passed over for a different reason: built in, size record
    // enabled, already at its size, mirrored, captured, named as the portrait key, or too large.
    // WANTED comes last, so it is found only if all the others are skipped.
    const std::vector<DisplaySetupScreen> screens{
        setupScreen("BUILTIN", 1512, 982, true), setupScreen("ENABLED", 1280, 720, false, {.enabled = 1}),
        setupScreen("DONE", 1920, 1080), setupScreen("MIRRORED", 1600, 900), setupScreen("CAPTURED", 1600, 900),
        setupScreen("PORTRAIT", 1600, 900), setupScreen("HUGE", 40000, 900), setupScreen("WANTED", 1600.4, 900)};
    std::vector<DisplayInfo> displays{info(1, "BUILTIN", 1000, 600), info(2, "ENABLED", 1000, 600),
                                      info(3, "DONE", 1920.2, 1080), info(4, "MIRRORED", 1000, 600),
                                      info(5, "CAPTURED", 1000, 600), info(6, "PORTRAIT", 1000, 600),
                                      info(7, "HUGE", 1000, 600),     info(8, "WANTED", 1920, 1080)};
    // Index 4 is the CAPTURED display, which has id 5.
    displays[4].captureID = 9;
    auto mirror = [](std::uint32_t id) { return id == 4; };
    auto found = firstSavedSizeMismatch(screens, displays, {}, std::string("PORTRAIT"), mirror);
    // The saved width is returned as 1600.4, not rounded.
    EXPECT_EQ(found, (SavedSizeMismatch{"WANTED", 8, 1600.4, 900}));
    EXPECT_EQ(firstSavedSizeMismatch(screens, displays, {"WANTED"}, std::string("PORTRAIT"), mirror), std::nullopt)
        << "an attempted key is skipped";
    // A live width of 1600 counts as equal to the saved 1600.4, so nothing is left to apply.
    displays[7].frame = platform::Rect(0, 0, 1600, 900);
    EXPECT_EQ(firstSavedSizeMismatch(screens, displays, {}, std::string("PORTRAIT"), mirror), std::nullopt);
}

TEST(SavedSizes, AppliedComparesEnabledRecords) {
    // A has an enabled record, so its width of 1280 is what must be on screen, not the 1600 of the
    // screen itself. B has no enabled record, so any current size will do for it.
    const std::vector<DisplaySetupScreen> desired{setupScreen("A", 1600, 900, false, {.width = 1280, .enabled = 1}),
                                                  setupScreen("B", 1000, 500)};
    EXPECT_TRUE(savedSizesApplied(desired, {setupScreen("A", 1280, 900), setupScreen("B", 1, 1)}));
    EXPECT_FALSE(savedSizesApplied(desired, {setupScreen("A", 1600, 900)}));
    // A desired screen that is not connected does not count as a mismatch.
    EXPECT_TRUE(savedSizesApplied(desired, {}));
}

TEST(WorkerDisplays, ArrangementScreenFromAWorkerRecord) {
    using platform::json::Json;
    const Json display = Json::parse(R"({"uuid":"K1","id":3,"name":"","mirrorOf":0,"builtIn":1,
                                         "mode":{"width":1920,"height":1080},"x":-1920,"y":0})");
    // The last argument is the id of the main display. With mirrorOf at 0 the screen is its own
    // source, so its own id 3 is compared with it.
    auto screen = ArrangementScreen::fromWorkerDisplay(display, {}, 3);
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->name, "Display");
    EXPECT_EQ(screen->source, 3u);
    EXPECT_TRUE(screen->builtIn);
    EXPECT_TRUE(screen->main);
    EXPECT_EQ(screen->rect, platform::Rect(-1920, 0, 1920, 1080));

    Json virtualDisplay = display;
    // The suffix in brackets is cut from the shown name, and a nonzero mirrorOf replaces the
    // display's own id as the source.
    virtualDisplay["name"] = "LG (Vistrel)";
    virtualDisplay["mirrorOf"] = 7;
    screen = ArrangementScreen::fromWorkerDisplay(virtualDisplay, {}, 7);
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->name, "LG");
    EXPECT_EQ(screen->source, 7u);
    EXPECT_TRUE(screen->main) << "its source is the main display";
    // A name stored under the display's key wins over the one in the worker record.
    EXPECT_EQ(ArrangementScreen::fromWorkerDisplay(virtualDisplay, {{"K1", "Studio"}}, 1)->name, "Studio");

    // Each pass removes one key from a fresh copy, so every one of these five is shown to be
    // required by itself.
    for (const char* missing : {"uuid", "id", "mode", "x", "y"}) {
        Json broken = display;
        broken.erase(missing);
        EXPECT_FALSE(ArrangementScreen::fromWorkerDisplay(broken, {}, 1)) << missing;
    }
    Json outOfRange = display;
    // This is 2^32, one more than a 32-bit id can hold. It must be refused, not wrapped to 0.
    outOfRange["id"] = 4294967296LL;
    EXPECT_FALSE(ArrangementScreen::fromWorkerDisplay(outOfRange, {}, 1));
}

TEST(ArrangementOrigins, NeighboursKeepTheirGapToTheAnchor) {
    DisplaySetupProfile remembered;
    auto rect = [](std::string key, double x, double y, double w, double h, bool builtIn = false) {
        DisplaySetupScreen s = setupScreen(std::move(key), w, h, builtIn);
        s.x = x;
        s.y = y;
        return s;
    };
    // B starts 10 points right of A, since 1522 - 1512 = 10. C touches A's top left corner from
    // outside, and D sits directly on top of A, shifted 100 to the right.
    remembered.screens = {rect("A", 0, 0, 1512, 982, true), rect("B", 1522, 0, 1920, 1080),
                          rect("C", -1000, -500, 1000, 500), rect("D", 100, -1080, 1920, 1080)};
    // The anchor A is now wider; B's current size differs too.
    const std::vector<DisplaySetupScreen> current{rect("B", 0, 0, 2560, 1440), rect("A", 50, 20, 1800, 1169, true),
                                                  rect("C", 0, 0, 800, 400), rect("D", 0, 0, 1920, 1080),
                                                  rect("E", 0, 0, 10, 10)};
    // The built-in A is the anchor and keeps its current origin. E was never remembered, so it
    // gets no origin and the count is 4.
    auto origins = setupArrangementOrigins(remembered, current);
    EXPECT_EQ(origins.size(), 4u);
    EXPECT_EQ(origins["A"], (platform::Point{50, 20}));
    EXPECT_EQ(origins["B"], (platform::Point{50 + 1800 + 10, 20}));
    // C lies left of and above A, so its right and bottom edges are what must stay in place. Its
    // smaller current size of 800 x 400 therefore gives (-750, -380).
    EXPECT_EQ(origins["C"], (platform::Point{50 - 0 - 800, 20 - 0 - 400}));
    EXPECT_EQ(origins["D"], (platform::Point{150, 20 - 1080}));

    DisplaySetupProfile unrelated;
    unrelated.screens = {rect("Z", 0, 0, 1, 1)};
    // With no remembered screen among the current ones there is nothing to anchor to, so no
    // origins are given.
    EXPECT_TRUE(setupArrangementOrigins(unrelated, current).empty());
}

}  // namespace
}  // namespace vistrel
