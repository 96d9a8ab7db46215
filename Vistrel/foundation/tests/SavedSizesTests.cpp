#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "Vistrel/foundation/DisplayRecords.h"
#include "platform/core/Defaults.h"
#include "platform/core/Json.h"
#include "platform/testing/TestSystem.h"

namespace vistrel {
namespace {

using platform::plist::Array;
using platform::plist::Dictionary;
using platform::plist::Value;

constexpr const char* kSizes = "enhancedDisplaySizes";

class StoredSizes : public ::testing::Test {
protected:
    platform::testing::TestSystem system;
    std::shared_ptr<platform::Defaults> defaults = system.defaults("saved-sizes");
};

// Every key the app writes, each with its own value, plus one this version does not know.
Dictionary everyKey() {
    Dictionary entry;
    double n = 1;
    for (const char* key : {"width", "height", "baseWidth", "baseHeight", "percent", "enabled", "native",
                            "lowResolution", "backingScale", "restoreWidth", "restoreHeight", "restorePixelsWide",
                            "restorePixelsHigh", "restoreRefreshRate", "resumeX", "resumeY", "resumeWidth",
                            "resumeHeight", "connectionInterrupted", "panelWidth", "panelHeight"})
        entry[key] = n++;
    entry["futureKey"] = 99.5;
    return entry;
}

// Stored data reads into the record's members, and writing the records back
// stores the same keys with the same numbers, unknown keys included.
TEST_F(StoredSizes, StoredEntriesReadIntoTheirMembersAndAreWrittenBackAsTheyWere) {
    const Dictionary stored{{"ALL", everyKey()},
                            {"FLAGS", Dictionary{{"enabled", 1.0}, {"native", 0.0}, {"connectionInterrupted", 2.0}}},
                            {"EMPTY", Dictionary{}}};
    defaults->set(kSizes, Value(stored));
    auto sizes = readSavedSizeMap(*defaults, kSizes);
    ASSERT_EQ(sizes.size(), 3u);

    const EnhancedSizeEntry& all = sizes["ALL"];
    EXPECT_EQ(all.width, 1);
    EXPECT_EQ(all.baseHeight, 4);
    EXPECT_EQ(all.restoreRefreshRate, 14);
    EXPECT_EQ(all.resumeX, 15);
    EXPECT_EQ(all.resumeHeight, 18);
    EXPECT_EQ(all.panelHeight, 21);
    // Only the unknown key is left over: every other key has its member.
    EXPECT_EQ(all.otherKeys, (std::map<std::string, double>{{"futureKey", 99.5}}));

    const EnhancedSizeEntry& flags = sizes["FLAGS"];
    EXPECT_TRUE(EnhancedSizeEntry::isSet(flags.enabled));
    EXPECT_FALSE(EnhancedSizeEntry::isSet(flags.native));
    EXPECT_FALSE(EnhancedSizeEntry::isSet(flags.connectionInterrupted)) << "a flag counts only when it is 1";
    EXPECT_FALSE(EnhancedSizeEntry::isSet(flags.lowResolution)) << "a missing flag is not set";
    EXPECT_FALSE(flags.width) << "a missing key stays absent";
    EXPECT_TRUE(sizes["EMPTY"].empty());

    writeSavedSizeMap(*defaults, "copy", sizes);
    EXPECT_EQ(defaults->dictionary("copy"), stored);
}

// Stored integers read as numbers and are written as reals, as before.
TEST_F(StoredSizes, IntegersReadAsNumbers) {
    defaults->set(kSizes, Value(Dictionary{{"A", Dictionary{{"enabled", std::int64_t{1}}, {"width", std::int64_t{1600}}}}}));
    auto sizes = readSavedSizeMap(*defaults, kSizes);
    EXPECT_EQ(sizes["A"], (EnhancedSizeEntry{.width = 1600, .enabled = 1}));
    writeSavedSizeMap(*defaults, kSizes, sizes);
    EXPECT_EQ(defaults->dictionary(kSizes), (Dictionary{{"A", Dictionary{{"enabled", 1.0}, {"width", 1600.0}}}}));
}

// What another program (or an older or damaged store) left: a value of the
// wrong type reads as no sizes at all; an entry that is not a dictionary of
// numbers is dropped alone.
TEST_F(StoredSizes, HostileStoredDataReadsAsEmptyOrDropsTheEntry) {
    EXPECT_TRUE(readSavedSizeMap(*defaults, kSizes).empty()) << "missing";
    for (const Value& wrong : {Value("sizes"), Value(Array{Dictionary{{"width", 1.0}}}), Value(3.0), Value(true),
                               Value(platform::plist::Data{0xff, 0xfe})}) {
        defaults->set(kSizes, wrong);
        EXPECT_TRUE(readSavedSizeMap(*defaults, kSizes).empty());
    }

    defaults->set(kSizes, Value(Dictionary{
                              {"GOOD", Dictionary{{"width", 1280.0}, {"height", 720.0}}},
                              {"TEXT", "1280x720"},
                              {"NUMBER", 1280.0},
                              {"LIST", Array{1280.0, 720.0}},
                              {"TEXT MEMBER", Dictionary{{"width", 1280.0}, {"enabled", "yes"}}},
                              {"BOOLEAN MEMBER", Dictionary{{"enabled", true}}},
                              {"NESTED", Dictionary{{"width", Dictionary{{"value", 1280.0}}}}},
                              {"\xff\xfe", Dictionary{{"\xc3", 1.0}}},
                          }));
    auto sizes = readSavedSizeMap(*defaults, kSizes);
    EXPECT_EQ(sizes.size(), 2u);
    EXPECT_EQ(sizes["GOOD"], (EnhancedSizeEntry{.width = 1280, .height = 720}));
    // Keys that are not UTF-8 are only carried, never read as a member.
    EXPECT_EQ(sizes["\xff\xfe"].otherKeys, (std::map<std::string, double>{{"\xc3", 1.0}}));
}

// A remembered setup carries its screens' size records as JSON objects of the same keys.
TEST(SavedSizeRecords, ARememberedScreensSizeKeepsEveryKey) {
    DisplaySetupScreen screen;
    screen.key = "K";
    screen.name = "Studio";
    screen.size = EnhancedSizeEntry{.width = 1600, .enabled = 1, .resumeX = -1920, .otherKeys = {{"futureKey", 2}}};
    DisplaySetupProfile profile{{screen}, std::nullopt};
    const platform::plist::Data bytes = encodeDisplaySetupProfiles({profile});
    const auto json = platform::json::parse(std::string(bytes.begin(), bytes.end()));
    ASSERT_TRUE(json);
    EXPECT_EQ(platform::json::compact((*json)[0]["screens"][0]["size"]),
              R"({"enabled":1.0,"futureKey":2.0,"resumeX":-1920.0,"width":1600.0})");
    auto back = decodeDisplaySetupProfiles(Value(bytes));
    ASSERT_TRUE(back && back->size() == 1);
    EXPECT_EQ((*back)[0], profile);

    // A size member that is not a number drops that profile.
    const std::string damaged = R"([{"screens":[{"key":"K","name":"S","builtIn":false,"x":0,"y":0,"width":1,)"
                                R"("height":1,"panelArea":1,"size":{"width":"1600"}}]}])";
    auto mistyped = decodeDisplaySetupProfiles(Value(platform::plist::Data(damaged.begin(), damaged.end())));
    ASSERT_TRUE(mistyped);
    EXPECT_TRUE(mistyped->empty());
}

}  // namespace
}  // namespace vistrel
