/*
 * Runs the whole command against the fake tint store and a temporary support folder, then checks
 * the reply, the stored colour and the restore record. Table tests cover the arguments and the
 * ways the configuration can be unavailable. The later tests replace what a save commits, to drive
 * the recovery after a rejected apply. A few plain tests check matching, number parsing and
 * printing on their own.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "folder-colour/FolderColourCommand.h"
#include "folder-colour/FolderColourState.h"
#include "folder-colour/FolderTintRestore.h"
#include "folder-colour/tests/FakeFinderTint.h"
#include "platform/core/Files.h"
#include "platform/core/Json.h"

namespace huemont {
namespace {

using testing::FakeFinderSettings;
using testing::FakeFinderTint;

// Gives each test its own folder and a user colour to start from: tint 3 with a valid colour of
// alpha 1. The finder outlives the single runs, so a test can chain several commands and change
// the store between them.
class FolderColourTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto folder = platform::files::makeTemporaryFolder("huemont-test");
        ASSERT_TRUE(folder.ok());
        support_ = *folder;
        finder_.setSRGB(3, std::array<double, 4>{0.2, 0.4, 0.6, 1.0});
    }
    void TearDown() override { (void)platform::files::removeAll(support_); }

    FolderColourReply run(std::vector<std::string> arguments) {
        // The command expects the program path first, so the tests leave it out and it is added
        // here.
        arguments.insert(arguments.begin(), "Huemont");
        return runFolderColourCommand(arguments, &finder_, support_);
    }
    std::string recordPath() const { return folderTintRestorePath(support_); }
    // A missing or broken file reads as {} here as well. Tests that need to tell those apart look
    // at the file itself.
    Json record() const { return readFolderTintRestore(recordPath()).record; }
    Json state(std::uint32_t tint, std::optional<std::array<double, 4>> colour) const {
        Json value = Json{{"tint", tint}, {"color", nullptr}};
        if (colour) value["color"] = Json::array({(*colour)[0], (*colour)[1], (*colour)[2], (*colour)[3]});
        return value;
    }
    // Asks through --status, so it shows what a freshly loaded configuration holds. Status writes
    // nothing, so calling this between steps does not disturb a test.
    Json savedState() {
        FolderColourReply status = run({"--status"});
        return status.body["current"];
    }
    // Compares with the colour tolerance instead of exactly. Text that is no state fails, because
    // an absent state matches nothing.
    static void expectMatch(const Json& a, const Json& b) {
        EXPECT_TRUE(folderColoursMatch(folderColourStateFromJson(a), folderColourStateFromJson(b)))
            << a.dump() << " vs " << b.dump();
    }

    FakeFinderTint finder_;
    std::string support_;
};

struct ArgumentCase {
    const char* name;
    std::vector<std::string> arguments;
    int exitCode;
    const char* error;  // null: success
};

class FolderColourArguments : public FolderColourTest, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(FolderColourArguments, AnswersWithThePartsTextAndStatus) {
    const ArgumentCase& c = GetParam();
    FolderColourReply reply = run(c.arguments);
    EXPECT_EQ(reply.exitCode, c.exitCode) << reply.body.dump();
    if (c.error) {
        // Compares the whole body, so an error reply with any further member would fail.
        EXPECT_EQ(reply.body, Json({{"error", c.error}}));
    } else {
        // Apply and restore answer with "accepted", status with "supported"; one of them has to be
        // true.
        EXPECT_EQ(reply.body.value("accepted", false) || reply.body.value("supported", false), true) << reply.body.dump();
    }
}

// A wrong number of arguments gives the unsupported action text, while the right number with a bad
// value gives the invalid colour text. The last argument turns each case's name into the test's
// name, so the names must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Table, FolderColourArguments,
    ::testing::Values(
        ArgumentCase{"NoOption", {}, 2, "Unsupported folder-colour action."},
        ArgumentCase{"UnknownOption", {"--colour"}, 2, "Unsupported folder-colour action."},
        ArgumentCase{"StatusWithExtra", {"--status", "x"}, 2, "Unsupported folder-colour action."},
        ArgumentCase{"RestoreWithExtra", {"--restore", "1"}, 2, "Unsupported folder-colour action."},
        ArgumentCase{"ApplyTwoComponents", {"--apply", "1", "0.5"}, 2, "Unsupported folder-colour action."},
        ArgumentCase{"ApplyFourComponents", {"--apply", "1", "0.5", "0", "1"}, 2, "Unsupported folder-colour action."},
        ArgumentCase{"OptionComparedExactly", {"--STATUS"}, 2, "Unsupported folder-colour action."},
        ArgumentCase{"ApplyAccepted", {"--apply", "1", "0.5", "0"}, 0, nullptr},
        ArgumentCase{"NegativeZeroAccepted", {"--apply", "-0", "0.5", "0"}, 0, nullptr},
        ArgumentCase{"AboveOne", {"--apply", "1.5", "0.5", "0"}, 2, "Invalid folder colour."},
        ArgumentCase{"TrailingText", {"--apply", "0.5x", "0.5", "0"}, 2, "Invalid folder colour."},
        ArgumentCase{"Empty", {"--apply", "", "0.5", "0"}, 2, "Invalid folder colour."},
        ArgumentCase{"NaN", {"--apply", "nan", "0.5", "0"}, 2, "Invalid folder colour."},
        ArgumentCase{"Infinite", {"--apply", "inf", "0.5", "0"}, 2, "Invalid folder colour."},
        ArgumentCase{"NegativeThird", {"--apply", "0", "0.5", "-0.1"}, 2, "Invalid folder colour."},
        ArgumentCase{"Status", {"--status"}, 0, nullptr},
        ArgumentCase{"Restore", {"--restore"}, 0, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The bad value comes third, after two good ones, which shows that nothing is written or saved
// until all three have been parsed.
TEST_F(FolderColourTest, InvalidColourChangesNothing) {
    FolderColourReply reply = run({"--apply", "0.5", "0.5", "nan"});
    EXPECT_EQ(reply.exitCode, 2);
    EXPECT_EQ(finder_.saves, 0);
    EXPECT_FALSE(platform::files::exists(recordPath()));
}

struct UnavailableCase {
    const char* name;
    // Changes one thing in the fake so that loading the configuration gives null.
    std::function<void(FakeFinderTint&)> breakIt;
};

class FolderColourUnavailable : public FolderColourTest, public ::testing::WithParamInterface<UnavailableCase> {};

TEST_P(FolderColourUnavailable, IsReportedBeforeTheColourIsRead) {
    GetParam().breakIt(finder_);
    // The component 7 is out of range, yet the answer is 3 and not 2: the configuration is loaded
    // before the components are parsed.
    for (auto arguments : std::vector<std::vector<std::string>>{{"--apply", "7", "0", "0"}, {"--status"}, {"--restore"}}) {
        FolderColourReply reply = run(arguments);
        EXPECT_EQ(reply.exitCode, 3);
        EXPECT_EQ(reply.body, Json({{"error", "Folder colour is unavailable on this version of macOS."}}));
    }
}

// The first two cases stop the load before any signature is checked. The others each spoil one
// signature, by a missing entry, another or empty return type, or an argument count that is off by
// one.
INSTANTIATE_TEST_SUITE_P(
    Probes, FolderColourUnavailable,
    ::testing::Values(
        UnavailableCase{"NoWorkspaceMethod", [](FakeFinderTint& f) { f.workspaceResponds = false; }},
        UnavailableCase{"NoConfiguration", [](FakeFinderTint& f) { f.configurationExists = false; }},
        UnavailableCase{"NoTheme", [](FakeFinderTint& f) { f.signatures.erase("iconAppearanceTheme"); }},
        UnavailableCase{"TintReturnsObject", [](FakeFinderTint& f) { f.signatures["iconTintColorName"] = {"@", 2}; }},
        UnavailableCase{"ColourReturnsInteger", [](FakeFinderTint& f) { f.signatures["otherIconTintColor"] = {"I", 2}; }},
        UnavailableCase{"SaveTakesArgument", [](FakeFinderTint& f) { f.signatures["save"] = {"v", 3}; }},
        UnavailableCase{"NoTintSetter", [](FakeFinderTint& f) { f.signatures.erase("setIconTintColorName:"); }},
        UnavailableCase{"ColourSetterNoArgument", [](FakeFinderTint& f) { f.signatures["setOtherIconTintColor:"] = {"v", 2}; }},
        UnavailableCase{"EmptyReturnType", [](FakeFinderTint& f) { f.signatures["save"] = {"", 2}; }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FolderColourTest, ApplyRecordsTheOriginalAndReportsTheReadBack) {
    FolderColourReply reply = run({"--apply", "1", "0.5", "0"});
    ASSERT_EQ(reply.exitCode, 0);
    // Tint 10 is what an apply sets, and the alpha of 1 comes from the starting colour.
    Json desired = state(10, std::array<double, 4>{1, 0.5, 0, 1});
    EXPECT_EQ(reply.body["accepted"], true);
    EXPECT_EQ(reply.body["theme"], 1);
    expectMatch(reply.body["current"], desired);
    Json stored = record();
    expectMatch(stored["original"], state(3, std::array<double, 4>{0.2, 0.4, 0.6, 1.0}));
    expectMatch(stored["applied"], desired);
    EXPECT_EQ(run({"--status"}).body["owned"], true);
}

// At the second apply the current state matches the recorded "applied", so the record keeps tint 3
// as its original instead of the first applied colour.
TEST_F(FolderColourTest, ApplyTwiceKeepsTheFirstOriginalAndRestorePutsItBack) {
    ASSERT_EQ(run({"--apply", "1", "0.5", "0"}).exitCode, 0);
    ASSERT_EQ(run({"--apply", "0", "0", "1"}).exitCode, 0);
    Json before = state(3, std::array<double, 4>{0.2, 0.4, 0.6, 1.0});
    expectMatch(record()["original"], before);

    FolderColourReply restore = run({"--restore"});
    EXPECT_EQ(restore.exitCode, 0);
    EXPECT_EQ(restore.body, Json({{"accepted", true}, {"restored", true}}));
    expectMatch(savedState(), before);
    EXPECT_EQ(record(), Json::object());
    // Reads the raw file, because record() would give {} for a missing file too.
    EXPECT_EQ(*platform::files::readFile(recordPath()), "{}");
}

TEST_F(FolderColourTest, RestoreAfterAnOutsideChangeLeavesTheColourAlone) {
    ASSERT_EQ(run({"--apply", "1", "0.5", "0"}).exitCode, 0);
    // Bypasses the save, so the record still names the applied colour while the store holds
    // another one.
    finder_.setSRGB(5, std::nullopt);  // the user picks another tint in the Finder
    int savesBefore = finder_.saves;

    FolderColourReply restore = run({"--restore"});
    EXPECT_EQ(restore.exitCode, 0);
    EXPECT_EQ(restore.body, Json({{"accepted", true}, {"restored", false}}));
    EXPECT_EQ(finder_.saves, savesBefore);
    expectMatch(savedState(), state(5, std::nullopt));
    // The record is cleared although nothing was put back, so a second restore cannot bring the
    // old colour back either.
    EXPECT_EQ(record(), Json::object());
}

// With no file there is nothing to clear, so neither the record nor its folder may appear.
TEST_F(FolderColourTest, RestoreWithoutRecordCreatesNoFile) {
    FolderColourReply restore = run({"--restore"});
    EXPECT_EQ(restore.body, Json({{"accepted", true}, {"restored", false}}));
    EXPECT_FALSE(platform::files::exists(recordPath()));
    EXPECT_FALSE(platform::files::exists(support_ + "/Vistrel"));
}

TEST_F(FolderColourTest, UnreadableRecordCountsAsEmptyAndIsCleared) {
    // One text for each way to be unusable: it does not parse, it parses but is no object, and it
    // is an object whose "applied" is no state. Status reports each as unowned, and restore then
    // replaces the file with {}.
    for (const char* text : {"not json", "[1,2]", "{\"applied\": 3}"}) {
        ASSERT_TRUE(platform::files::createFolders(support_ + "/Vistrel").ok());
        ASSERT_TRUE(platform::files::atomicWrite(recordPath(), text).ok());
        EXPECT_EQ(run({"--status"}).body["owned"], false) << text;
        EXPECT_EQ(run({"--restore"}).body, Json({{"accepted", true}, {"restored", false}})) << text;
        EXPECT_EQ(*platform::files::readFile(recordPath()), "{}") << text;
    }
}

TEST_F(FolderColourTest, OwnedRecordWithInvalidOriginalFailsAndIsKept) {
    Json current = savedState();
    // Tint 11 is a whole number, so it decodes, but applyFolderColour refuses tints above 10
    // before calling a setter. That is why there are no saves, and the record has to survive the
    // failure unchanged.
    Json stored{{"original", {{"tint", 11}, {"color", nullptr}}}, {"applied", current}};
    ASSERT_TRUE(writeFolderTintRestore(recordPath(), stored.get<FolderTintRestoreRecord>()).ok());

    FolderColourReply restore = run({"--restore"});
    EXPECT_EQ(restore.exitCode, 4);
    EXPECT_EQ(restore.body, Json({{"error", "The previous folder colour could not be restored."}}));
    EXPECT_EQ(record(), stored);
    EXPECT_EQ(finder_.saves, 0);
}

TEST_F(FolderColourTest, AlphaOfTheCurrentColourIsKept) {
    finder_.setSRGB(2, std::array<double, 4>{0.1, 0.1, 0.1, 0.5});
    // The alpha is copied and not calculated, so an exact comparison holds.
    EXPECT_EQ(run({"--apply", "1", "1", "1"}).body["current"]["color"][3], 0.5);

    finder_.setSRGB(2, std::nullopt);
    EXPECT_EQ(run({"--apply", "1", "1", "1"}).body["current"]["color"][3], 1.0);

    // An alpha of 7 makes the whole colour invalid, so the apply falls back to 1 instead of
    // passing it on.
    finder_.saved.colour = platform::TintColour{"sRGB", {0.1, 0.1, 0.1, 7.0}};  // not a valid colour
    EXPECT_EQ(run({"--apply", "1", "1", "1"}).body["current"]["color"][3], 1.0);
}

TEST_F(FolderColourTest, ColoursAreDescribedInSRGB) {
    // A grey of 0.25 with alpha 0.75 becomes 0.25 in red, green and blue, with the alpha kept as
    // the fourth component.
    finder_.saved = FakeFinderSettings{4, 7, platform::TintColour{"gray", {0.25, 0.75}}};
    FolderColourReply status = run({"--status"});
    EXPECT_EQ(status.body, Json({{"current", {{"color", {0.25, 0.25, 0.25, 0.75}}, {"tint", 7}}},
                                 {"owned", false},
                                 {"supported", true},
                                 {"theme", 4}}));

    finder_.saved.colour = platform::TintColour{"lab", {50, 0, 0, 1}};  // does not convert
    // The colour is dropped, but the run still succeeds and reports the tint.
    EXPECT_EQ(run({"--status"}).body["current"]["color"], nullptr);
}

// Whether two states written as JSON are the same folder colour.
bool match(const Json& a, const Json& b) {
    return folderColoursMatch(folderColourStateFromJson(a), folderColourStateFromJson(b));
}

TEST(FolderColoursMatch, TintsColoursAndTolerance) {
    auto colour = [](double r) { return Json{{"tint", 10}, {"color", {r, 0.5, 0.5, 1.0}}}; };
    Json nullA{{"tint", 2}, {"color", nullptr}};
    // A whole number written with a fraction part counts as the same tint.
    Json nullB{{"tint", 2.0}, {"color", nullptr}};
    Json nullOtherTint{{"tint", 3}, {"color", nullptr}};
    Json zero{{"tint", 10}, {"color", {0.0, 0.5, 0.5, 1.0}}};
    Json tenThousandth{{"tint", 10}, {"color", {0.00001, 0.5, 0.5, 1.0}}};
    Json invalid{{"tint", 10}, {"color", {2.0, 0.5, 0.5, 1.0}}};
    Json textTint{{"tint", "10"}, {"color", nullptr}};

    EXPECT_TRUE(match(nullA, nullB));
    EXPECT_FALSE(match(nullA, nullOtherTint));
    EXPECT_FALSE(match(nullA, Json()));
    // A tint given as text is no state, so it does not match even itself.
    EXPECT_FALSE(match(textTint, textTint));
    EXPECT_TRUE(match(zero, tenThousandth));
    // The steps from 0.5 are 0.00001, which still matches thanks to the extra slack, and 0.000011,
    // which is past both.
    Json a = colour(0.5), b = colour(0.50001), c = colour(0.500011);
    EXPECT_TRUE(match(a, b));
    EXPECT_FALSE(match(a, c));
    // Both sides are the same, but 2.0 lies outside the range, and an invalid colour matches
    // nothing.
    EXPECT_FALSE(match(invalid, invalid));
    Json nullColour{{"tint", 10}, {"color", nullptr}};
    EXPECT_FALSE(match(a, nullColour));
}

TEST(ParseColourComponent, UsesTheWholeArgument) {
    EXPECT_EQ(parseColourComponent("0.25"), 0.25);
    EXPECT_EQ(parseColourComponent("1"), 1.0);
    EXPECT_EQ(parseColourComponent("-0"), 0.0);
    // The explicit length keeps the NUL and the x in the string. Parsing stops after three of its
    // five characters, so the argument is refused.
    EXPECT_EQ(parseColourComponent(std::string("0.5\0x", 5)), std::nullopt);
    EXPECT_EQ(parseColourComponent("0.5 "), std::nullopt);
    EXPECT_EQ(parseColourComponent("1.0000001"), std::nullopt);
}

TEST_F(FolderColourTest, UnwritableRecordFolderAppliesNothing) {
    // A plain file sits where the record's folder belongs, so the folder cannot be created. The
    // apply has to stop there, before the first save.
    ASSERT_TRUE(platform::files::atomicWrite(support_ + "/Vistrel", "a file in the way").ok());
    FolderColourReply reply = run({"--apply", "1", "0.5", "0"});
    EXPECT_EQ(reply.exitCode, 4);
    EXPECT_EQ(reply.body, Json({{"error", "The original folder colour could not be saved."}}));
    EXPECT_EQ(finder_.saves, 0);
}

TEST_F(FolderColourTest, RaisedExceptionAnswersUnavailableRightNow) {
    // The signatures still answer, so the configuration loads. The first read of the tint then
    // raises, which gives 5 and not 3.
    finder_.raise = true;
    FolderColourReply reply = run({"--status"});
    EXPECT_EQ(reply.exitCode, 5);
    EXPECT_EQ(reply.body, Json({{"error", "Folder colour is unavailable on this Mac right now."}}));
}

// The system keeps the tint but shifts every colour it is given.
FakeFinderSettings shifted(const FakeFinderSettings& asked) {
    FakeFinderSettings committed = asked;
    // Moves the first component well beyond the tolerance for the values used here: 1 becomes
    // 0.51, 0.2 becomes 0.11 and 0 becomes 0.01.
    if (committed.colour) committed.colour->components[0] = committed.colour->components[0] * 0.5 + 0.01;
    return committed;
}

TEST_F(FolderColourTest, RejectedApplyOfTheUsersColourLeavesItUnowned) {
    // The apply asks for tint 10 and gets 0, so it is rejected. Putting the user's tint 0 back
    // then succeeds, because that is what this save commits anyway.
    finder_.onSave = [](const FakeFinderSettings& asked) {
        FakeFinderSettings committed = asked;
        committed.tint = 0;  // never takes the custom tint
        return committed;
    };
    finder_.saved.tint = 0;
    finder_.saved.colour.reset();
    Json before = savedState();

    FolderColourReply reply = run({"--apply", "1", "0.5", "0"});
    EXPECT_EQ(reply.exitCode, 4);
    EXPECT_EQ(reply.body, Json({{"error", "macOS did not accept the folder colour."}}));
    expectMatch(savedState(), before);
    expectMatch(record()["original"], before);
    // The record still names the refused tint 10 as applied. The store holds tint 0, so the user's
    // colour is not taken for Huemont's.
    EXPECT_EQ(run({"--status"}).body["owned"], false);
}

TEST_F(FolderColourTest, RejectedApplyOverHuemontsColourKeepsTheOriginalReachable) {
    Json userColour = savedState();
    ASSERT_EQ(run({"--apply", "1", "0.5", "0"}).exitCode, 0);
    Json first = savedState();

    int rejected = 0;
    // Only the first save after this line is shifted, which is the second apply: its 0 comes back
    // as 0.01 and is rejected. Putting the earlier colour back is the next save and goes through
    // as asked.
    finder_.onSave = [&](const FakeFinderSettings& asked) { return rejected++ == 0 ? shifted(asked) : asked; };
    EXPECT_EQ(run({"--apply", "0", "0", "1"}).exitCode, 4);
    expectMatch(savedState(), first);  // put back
    // Had the record kept the refused colour as "applied", the restore below would find the state
    // unowned and leave it.
    expectMatch(record()["applied"], first);
    expectMatch(record()["original"], userColour);

    EXPECT_EQ(run({"--restore"}).body, Json({{"accepted", true}, {"restored", true}}));
    expectMatch(savedState(), userColour);
}

TEST_F(FolderColourTest, ApplyThatCannotBePutBackRecordsWhatIsInPlace) {
    Json userColour = savedState();
    // Each save is shifted now, so putting the user's colour back fails too: its first component
    // 0.2 is committed as 0.11. That state belongs to neither side, and the record has to claim
    // it.
    finder_.onSave = shifted;
    EXPECT_EQ(run({"--apply", "1", "0.5", "0"}).exitCode, 4);
    Json inPlace = savedState();
    EXPECT_FALSE(match(inPlace, userColour));
    expectMatch(record()["applied"], inPlace);
    expectMatch(record()["original"], userColour);
    EXPECT_EQ(run({"--status"}).body["owned"], true);

    // Saves commit as asked again, so the restore can reach the user's colour through the record.
    finder_.onSave = nullptr;
    EXPECT_EQ(run({"--restore"}).body, Json({{"accepted", true}, {"restored", true}}));
    expectMatch(savedState(), userColour);
}

TEST(PrintFolderColourReply, CompactSortedLine) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    printFolderColourReply(Json{{"theme", 1}, {"accepted", true}, {"current", {{"tint", 10}, {"color", nullptr}}}}, out);
    // The byte 0xff is never valid in UTF-8, so this body cannot be serialised and must add
    // nothing, not even a newline.
    printFolderColourReply(Json{{"error", std::string("bad \xff utf-8")}}, out);  // cannot serialise: nothing
    std::rewind(out);
    char buffer[256] = {};
    std::size_t read = std::fread(buffer, 1, sizeof buffer - 1, out);
    std::fclose(out);
    // The body was built with "theme" first; the output has its keys sorted, without spaces, and
    // ends after one newline.
    EXPECT_EQ(std::string(buffer, read), "{\"accepted\":true,\"current\":{\"color\":null,\"tint\":10},\"theme\":1}\n");
}

}  // namespace
}  // namespace huemont
