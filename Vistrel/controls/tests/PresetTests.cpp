/*
 * Checks how colour presets are named, ordered, stored and read back, and how a stored adjustment
 * becomes usable values. The library tests work on one defaults store: a PresetLibrary loads its
 * saved list from it when constructed and writes changes back, so a second library built on the
 * same store shows what was persisted. Other tests put odd data into the store or into a bare
 * property list and check what the reader keeps, limits or drops. The save alert is checked on its
 * own, from two names and a flag.
 */
#include <gtest/gtest.h>

#include "Vistrel/colour/CurvePoints.h"
#include "Vistrel/controls/PresetLibrary.h"
#include "Vistrel/ui/tests/KitFixture.h"
#include "platform/core/Defaults.h"
#include "platform/core/Uuid.h"

namespace vistrel {
namespace {
namespace plist = platform::plist;

class PresetLibraryTest : public testing::KitTest {
protected:
    platform::Defaults& defaults = appDefaults();

    static DisplayAdjustment warm(float t) {
        DisplayAdjustment a;
        a.temperature = t;
        return a;
    }
    // Leaving out the adjustment still stores the key with an empty dictionary. That is not the
    // same as an entry without the key, which the loading test has to build by hand.
    static plist::Dictionary entry(const std::string& id, const std::string& name, plist::Dictionary adjustment = {}) {
        return {{"id", id}, {"name", name}, {"adjustment", std::move(adjustment)}};
    }
    // Reads presets(), the sorted list with the neutral preset in front, and not saved, which
    // holds only the user's presets in stored order.
    std::vector<std::string> names(const PresetLibrary& library) {
        std::vector<std::string> out;
        for (const auto& p : library.presets()) out.push_back(p.name);
        return out;
    }
};

// One call of validatedName: excluding is the id of a preset whose own name may be reused, and an
// empty accepted means that the name must be refused.
struct NameCase {
    const char* label;
    std::string name;
    std::optional<std::string> excluding;
    std::optional<std::string> accepted;
};

TEST_F(PresetLibraryTest, NamesAreTrimmedCountedByCharacterAndUniqueIgnoringCase) {
    PresetLibrary library(defaults);
    const std::string cinemaID = *library.save("Cinema", warm(0.5f));
    // A flag emoji is one character of eight bytes: 80 of them are allowed, 81 not.
    std::string flags80;
    // Each flag is two code points of four bytes, so 80 flags are 160 code points and 640 bytes. A
    // limit counted in either of those units would refuse this name.
    for (int i = 0; i < 80; ++i) flags80 += "\U0001F1E9\U0001F1EA";
    const std::vector<NameCase> cases = {
        {"80 characters", std::string(80, 'a'), std::nullopt, std::string(80, 'a')},
        {"81 characters", std::string(81, 'a'), std::nullopt, std::nullopt},
        {"80 graphemes of many bytes", flags80, std::nullopt, flags80},
        {"81 graphemes", flags80 + "x", std::nullopt, std::nullopt},
        {"spaces and newlines around", "  Night \n", std::nullopt, "Night"},
        {"only white space", " \t\n", std::nullopt, std::nullopt},
        {"the word neutral", "nEuTrAl", std::nullopt, std::nullopt},
        {"the neutral preset's name", "NEUTRAL (NO CHANGES)", std::nullopt, std::nullopt},
        {"another preset's name in another case", "cinema", std::nullopt, std::nullopt},
        {"its own name in another case", "CINEMA", cinemaID, "CINEMA"},
        {"another preset excluded does not free the name", "cinema", std::string("other"), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(library.validatedName(c.name, c.excluding), c.accepted) << c.label;
    // A refused save returns no id and must leave the list as it was, with Cinema alone.
    EXPECT_FALSE(library.save("CINEMA", warm(0.1f)));
    EXPECT_EQ(library.saved.size(), 1u);
}

TEST_F(PresetLibraryTest, PresetsListNeutralFirstThenNamesWithNumbersByValue) {
    PresetLibrary library(defaults);
    // The names go in out of order. Plain text order would put "Preset 10" before "Preset 2", and
    // a comparison by case would put "preset 3" after both.
    for (const char* name : {"Preset 10", "preset 3", "Alpha", "Preset 2"}) ASSERT_TRUE(library.save(name, warm(0.2f)));
    EXPECT_EQ(names(library), (std::vector<std::string>{"Neutral (no changes)", "Alpha", "Preset 2", "preset 3", "Preset 10"}));
    EXPECT_EQ(library.presets().front(), PresetLibrary::neutralPreset());
    EXPECT_EQ(PresetLibrary::neutralPreset().adjustment, DisplayAdjustment());
    // Saved order is the stored order, whatever the sort.
    EXPECT_EQ(library.saved.front().name, "Preset 10");
}

TEST_F(PresetLibraryTest, ChangesAreWrittenThroughAndReadBack) {
    std::string keep, gone;
    {
        // The inner scope ends this library before the next one is built, so what is read back can
        // only have come from the store.
        PresetLibrary library(defaults);
        keep = *library.save("  Keep  ", warm(0.25f));
        gone = *library.save("Gone", warm(0.5f));
        library.update(keep, warm(-0.75f));
        library.update("no such id", warm(1));
        library.rename(keep, "Kept");
        // The delete has to stay below this call: once "Gone" is removed its name is free, and the
        // refusal would no longer be tested.
        library.rename(keep, "gone");  // refused: another preset's name
        library.rename("no such id", "Whatever");
        library.deletePreset(gone);
    }
    PresetLibrary reread(defaults);
    ASSERT_EQ(reread.saved.size(), 1u);
    // The id given by save survives both the update and the rename, and the calls with an unknown
    // id have left no trace.
    EXPECT_EQ(reread.saved[0], (BoostPreset{keep, "Kept", warm(-0.75f)}));
    const auto stored = *defaults.array(kColourPresetsKey);
    ASSERT_EQ(stored.size(), 1u);
    const auto& dictionary = *stored[0].asDictionary();
    EXPECT_EQ(dictionary.size(), 3u);
    // The stored adjustment has 13 keys, so a change in what propertyList writes shows up here.
    EXPECT_EQ(dictionary.at("adjustment").asDictionary()->size(), 13u);
    EXPECT_TRUE(platform::Uuid::parse(keep));
    reread.deletePreset("no such id");  // still persists
    EXPECT_EQ(defaults.array(kColourPresetsKey)->size(), 1u);
}

TEST_F(PresetLibraryTest, LoadingSkipsOnlyUnusableEntries) {
    plist::Dictionary warmList = warm(0.5f).propertyList();
    plist::Array stored;
    stored.emplace_back(entry("A", "First", warmList));
    stored.emplace_back("a stray string");  // damaged element: only it is skipped
    stored.emplace_back(entry("neutral", "Sneaky", warmList));
    stored.emplace_back(plist::Dictionary{});
    // An id of the wrong type makes the entry unusable; the number 7 is not turned into text.
    stored.emplace_back(plist::Dictionary{{"id", 7}, {"name", "Number id"}, {"adjustment", plist::Dictionary{}}});
    stored.emplace_back(plist::Dictionary{{"id", "B"}, {"name", "No adjustment"}});
    stored.emplace_back(plist::Dictionary{{"id", "C"}, {"name", "List adjustment"}, {"adjustment", plist::Array{}}});
    // An empty adjustment is usable and loads as the default one, unlike a missing adjustment or
    // one that is a list.
    stored.emplace_back(entry("D", "Empty adjustment"));
    stored.emplace_back(entry("A", "first"));  // same id and a clashing name: kept as stored
    defaults.set(kColourPresetsKey, stored);
    PresetLibrary library(defaults);
    // Nine elements were stored. The two with id A and the one with id D remain, in stored order.
    ASSERT_EQ(library.saved.size(), 3u);
    EXPECT_EQ(library.saved[0], (BoostPreset{"A", "First", warm(0.5f)}));
    EXPECT_EQ(library.saved[1], (BoostPreset{"D", "Empty adjustment", DisplayAdjustment()}));
    EXPECT_EQ(library.saved[2].name, "first");
    // The next save keeps every loaded preset.
    library.save("New", warm(0.1f));
    EXPECT_EQ(PresetLibrary(defaults).saved.size(), 4u);

    // A value of the wrong type under the key counts as no presets.
    defaults.set(kColourPresetsKey, "not an array");
    EXPECT_TRUE(PresetLibrary(defaults).saved.empty());
}

TEST_F(PresetLibraryTest, SaveAlertOffersANewPresetOnlyWithADifferentName) {
    AlertContent both = makePresetSaveAlert("Cinema", "Night", true);
    EXPECT_EQ(both.messageText, "Save changes as \u201CNight\u201D?");
    EXPECT_EQ(both.informativeText,
              "Save as New keeps \u201C" "Cinema\u201D and saves your adjustments as a new preset. Replace Original overwrites it.");
    ASSERT_EQ(both.buttons.size(), 3u);
    EXPECT_EQ(both.buttons[0].title, "Save as New");
    EXPECT_EQ(both.buttons[1].title, "Replace Original");
    EXPECT_EQ(both.buttons[2].title, "Cancel");
    EXPECT_TRUE(both.buttons[0].enabled);
    // With two real ways to save, no button is the default, so the choice has to be made on
    // purpose. Escape still leads to Cancel at index 2.
    EXPECT_FALSE(both.defaultButton);
    EXPECT_EQ(both.escapeButton, 2u);

    // The names differ only in case, so they count as the same. The first button stays in the list
    // but is disabled, and the default moves to index 2.
    AlertContent same = makePresetSaveAlert("Cinema", "CINEMA", false);
    EXPECT_FALSE(same.buttons[0].enabled);
    EXPECT_EQ(same.buttons[0].help, "A separate preset needs a different name. Cancel and enter a new name to keep both.");
    EXPECT_EQ(same.defaultButton, 2u);
    EXPECT_TRUE(same.informativeText.ends_with("overwrites it.\n\nTo keep both presets, cancel and enter a different name."));
}

// Stored adjustments as earlier versions and damaged stores leave them.
TEST(StoredAdjustmentReading, EdgeCasesOfTheReader) {
    auto read = [](plist::Dictionary d) { return DisplayAdjustment::fromPropertyList(d); };
    plist::Array six;
    for (int i = 0; i < 6; ++i) six.emplace_back(plist::Array{0.1 * (i + 1), 0.0});
    auto wheels = read({{"colourWheels", six}});
    EXPECT_NEAR(wheels.colourWheels[4].x, 0.5, 1e-12);  // the sixth is ignored
    // The colourBaseWheels key wins as soon as it is present, even when empty: the first wheel is
    // then the zero offset and not 0.1 from the other list.
    EXPECT_EQ(read({{"colourWheels", six}, {"colourBaseWheels", plist::Array{}}}).colourWheels[0], ColourOffset{});

    plist::Array nine;
    for (int i = 0; i < 9; ++i) nine.emplace_back(0.1 * i);  // 0 ... 0.8
    auto resampled = read({{"curvePoints", nine}}).curvePoints;
    ASSERT_EQ(resampled.size(), 12u);
    // Nine evenly spaced values are spread over twelve points with both ends kept. Point i lies at
    // 8 * i / 11 on the old scale, so point 11 is 0.8 and point 5 is about 0.364.
    for (int i = 0; i < 12; ++i) EXPECT_NEAR(resampled[i], 0.8 * i / 11, 1e-6) << i;
    // Twelve values need no resampling, only limiting to 0 ... 1.
    plist::Array clipped{1.5, -0.2, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5};
    auto kept = read({{"curvePoints", clipped}}).curvePoints;
    EXPECT_EQ(kept[0], 1.0f);
    EXPECT_EQ(kept[1], 0.0f);
    // Five numbers are not resampled as nine are, and one text element spoils the list; both give
    // the default curve.
    EXPECT_EQ(read({{"curvePoints", plist::Array{0.1, 0.2, 0.3, 0.4, 0.5}}}).curvePoints, defaultCurvePoints());
    EXPECT_EQ(read({{"curvePoints", plist::Array{0.1, "x"}}}).curvePoints, defaultCurvePoints());

    // Numbers out of range go to the nearest limit: 12 to 8, 3 to 1 and -7.5 to -1. A boolean is
    // not taken as a number, so tint stays 0.
    auto numbers = read({{"saturationIndex", 12.0}, {"temperature", 3}, {"gammaContrast", -7.5}, {"tint", true}});
    EXPECT_EQ(numbers.saturationIndex, 8);
    EXPECT_EQ(numbers.temperature, 1.0f);
    EXPECT_EQ(numbers.gammaContrast, -1.0f);
    EXPECT_EQ(numbers.tint, 0.0f);

    // A missing second coordinate reads as 0, and a short list of offsets is filled up to five.
    auto shifts = read({{"colourGroupShift", plist::Array{2.5}}, {"colourDetailOffsets", plist::Array{plist::Array{}, plist::Array{-3.0, 4.0}}}});
    EXPECT_EQ(shifts.colourGroupShift, (ColourCoordinate{2.5, 0}));  // not limited
    EXPECT_EQ(shifts.colourDetailOffsets[1], (ColourCoordinate{-3, 4}));
    EXPECT_EQ(shifts.colourDetailOffsets.size(), 5u);

    // The single scanlineScale of 3 sets both multipliers. An unknown filter name gives the
    // default settings.
    plist::Dictionary grille{{"version", 7}, {"filter", "colourCRT"}, {"scanlineScale", 3}};
    auto retro = read({{"retro", grille}}).retro;
    EXPECT_EQ(retro.scanlineMultiplier, 3);
    EXPECT_EQ(retro.grilleMultiplier, 3);
    EXPECT_EQ(read({{"retro", plist::Dictionary{{"version", 8}, {"filter", "vhs"}}}}).retro, RetroSettings());
}

}  // namespace
}  // namespace vistrel
