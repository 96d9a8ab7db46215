// Huemont against the simulated Finder, with a temporary home folder.
#include "tests/integration/tools/ToolRuns.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/Files.h"
#include "platform/core/Json.h"

namespace tools {
namespace {

// The answer to an unknown action or a wrong number of arguments; kInvalid answers a well-formed
// --apply with an unusable value.
const char* const kUnsupported = "Unsupported folder-colour action.";
const char* const kInvalid = "Invalid folder colour.";

// Gives the tests both sides of Huemont's bookkeeping: its restore record on disk, with the
// "original" and "applied" colours, and the colour the simulated Finder really holds.
class HuemontRun : public ToolRun {
protected:
    std::string recordPath() const { return applicationSupport() + "/Vistrel/FolderTintRestore.json"; }
    // A record that is missing or does not parse comes back as null, which expectColour then
    // rejects because it is no object.
    Json record() const {
        auto bytes = platform::files::readFile(recordPath());
        if (!bytes.ok()) return Json();
        return platform::json::parse(*bytes).value_or(Json());
    }
    // The Finder's settings as {"tint", "color": [r, g, b, a] | null}.
    Json finderState() {
        Json f = simJson({"finder"});
        Json colour = f["color"].is_object() ? f["color"]["components"] : Json(nullptr);
        return Json{{"tint", f["tint"]}, {"color", colour}};
    }
    // The ASSERT lines leave only this helper, not the calling test. The size check guards the
    // indexing in the loop, and a null colour has size 0.
    static void expectColour(const Json& state, std::uint32_t tint, const std::vector<double>& colour) {
        ASSERT_TRUE(state.is_object()) << state.dump();
        EXPECT_EQ(state["tint"], tint) << state.dump();
        ASSERT_EQ(state["color"].size(), colour.size()) << state.dump();
        for (std::size_t i = 0; i < colour.size(); ++i) EXPECT_NEAR(state["color"][i].get<double>(), colour[i], 1e-9) << state.dump();
    }
    // The colour the simulated Finder starts with, under tint 10; the tests expect a restore to
    // bring it back.
    const std::vector<double> userColour{0.2, 0.4, 0.6, 1};
};

TEST_F(HuemontRun, ArgumentTable) {
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        const char* error;
    };
    // Too few or too many values make the action unsupported. With exactly three, a value above 1,
    // trailing text, an empty string, nan or inf makes the colour invalid. A null error marks an
    // accepted row.
    const Case cases[] = {
        {{}, 2, kUnsupported},
        {{"--status", "extra"}, 2, kUnsupported},
        {{"--restore", "extra"}, 2, kUnsupported},
        {{"--apply", "1", "0.5"}, 2, kUnsupported},
        {{"--apply", "1", "0.5", "0", "1"}, 2, kUnsupported},
        {{"--paint", "1", "0.5", "0"}, 2, kUnsupported},
        {{"--apply", "1.5", "0.5", "0"}, 2, kInvalid},
        {{"--apply", "0.5x", "0.5", "0"}, 2, kInvalid},
        {{"--apply", "", "0.5", "0"}, 2, kInvalid},
        {{"--apply", "nan", "0.5", "0"}, 2, kInvalid},
        {{"--apply", "inf", "0.5", "0"}, 2, kInvalid},
        {{"--apply", "1", "0.5", "0"}, 0, nullptr},
        {{"--apply", "-0", "0.5", "0"}, 0, nullptr},
    };
    for (const Case& c : cases) {
        ToolReply reply = huemont(c.arguments);
        std::string label = ::testing::PrintToString(c.arguments);
        EXPECT_EQ(reply.exitCode, c.exitCode) << label << " " << reply.body.dump();
        if (c.error) {
            // Compares the whole body, so a refusal may carry nothing besides its error.
            EXPECT_EQ(reply.body, Json({{"error", c.error}})) << label;
        } else {
            EXPECT_EQ(reply.body["accepted"], true) << label;
            EXPECT_EQ(reply.body["theme"], 1) << label;
        }
    }
    // The rows share one world, so the last accepted one is in place: its "-0" reads as red 0,
    // replacing the 1 of the row before, and the refused rows left no trace.
    expectColour(finderState(), 10, {0, 0.5, 0, 1});
}

TEST_F(HuemontRun, StatusReportsTheFinderAndOwnership) {
    ToolReply status = huemont({"--status"});
    EXPECT_EQ(status.exitCode, 0);
    // The Finder already has a colour here, yet it is not owned: ownership needs an earlier apply
    // by Huemont.
    EXPECT_EQ(status.body["owned"], false);
    EXPECT_EQ(status.body["supported"], true);
    expectColour(status.body["current"], 10, userColour);

    ASSERT_EQ(huemont({"--apply", "1", "0.5", "0"}).exitCode, 0);
    EXPECT_EQ(huemont({"--status"}).body["owned"], true);
}

TEST_F(HuemontRun, ApplyTwiceKeepsTheFirstOriginal) {
    ToolReply first = huemont({"--apply", "1", "0.5", "0"});
    ASSERT_EQ(first.exitCode, 0);
    expectColour(first.body["current"], 10, {1, 0.5, 0, 1});
    ASSERT_EQ(huemont({"--apply", "0", "0", "1"}).exitCode, 0);
    // The second apply must not record {1, 0.5, 0, 1} as the original, or a restore would bring
    // back Huemont's own first colour instead of the user's.
    expectColour(record()["original"], 10, userColour);
    expectColour(record()["applied"], 10, {0, 0, 1, 1});

    EXPECT_EQ(huemont({"--restore"}).body, Json({{"accepted", true}, {"restored", true}}));
    expectColour(finderState(), 10, userColour);
    // A restore empties the record and leaves the file in place.
    EXPECT_EQ(*platform::files::readFile(recordPath()), "{}");
}

TEST_F(HuemontRun, RestoreAfterAnOutsideChangeLeavesTheColourAlone) {
    ASSERT_EQ(huemont({"--apply", "1", "0.5", "0"}).exitCode, 0);
    // The Finder now differs from the "applied" colour in the record, which marks the change as
    // someone else's.
    sim({"finder", "set", "--tint", "3", "--color", "none"});

    ToolReply restore = huemont({"--restore"});
    EXPECT_EQ(restore.exitCode, 0);
    EXPECT_EQ(restore.body, Json({{"accepted", true}, {"restored", false}}));
    EXPECT_EQ(finderState(), Json({{"tint", 3}, {"color", nullptr}}));
    // The record is dropped although nothing was restored, so a later restore cannot overwrite the
    // newer choice either.
    EXPECT_EQ(record(), Json::object());
}

TEST_F(HuemontRun, RestoreWithoutRecordCreatesNoFile) {
    ToolReply restore = huemont({"--restore"});
    EXPECT_EQ(restore.exitCode, 0);
    EXPECT_EQ(restore.body, Json({{"accepted", true}, {"restored", false}}));
    // With no record to clear, the restore must not leave an empty "{}" behind as it does after an
    // apply.
    EXPECT_FALSE(platform::files::exists(recordPath()));
}

TEST_F(HuemontRun, RecordThatIsNoPlainFileReadsAsEmptyAtOnce) {
    // No apply has run in this test, so the folder for the record has to be made here.
    ASSERT_TRUE(platform::files::createFolders(applicationSupport() + "/Vistrel"));
    // Opening a FIFO for reading normally blocks until a writer comes, and /dev/zero never ends,
    // so a plain read of either would hang the tool.
    for (bool fifo : {true, false}) {
        const char* name = fifo ? "fifo" : "link to /dev/zero";
        (void)platform::files::removeAll(recordPath());
        if (fifo) ASSERT_EQ(::mkfifo(recordPath().c_str(), 0600), 0);
        else ASSERT_EQ(::symlink("/dev/zero", recordPath().c_str()), 0);
        ToolReply status = huemont({"--status"});
        EXPECT_EQ(status.exitCode, 0) << name;
        EXPECT_EQ(status.body["owned"], false) << name;
        // Nothing could be read, so nothing is overwritten.
        EXPECT_EQ(huemont({"--restore"}).body, Json({{"accepted", true}, {"restored", false}})) << name;
        struct stat st {};
        // lstat looks at the link itself; stat would follow it and report on /dev/zero.
        ASSERT_EQ(::lstat(recordPath().c_str(), &st), 0) << name;
        EXPECT_TRUE(fifo ? S_ISFIFO(st.st_mode) : S_ISLNK(st.st_mode)) << name;
    }
}

TEST_F(HuemontRun, ApplyTheSystemDistortsKeepsTheOriginalRestorable) {
    sim({"finder", "save", "shift"});  // every save commits another colour than asked
    ToolReply apply = huemont({"--apply", "1", "0.5", "0"});
    EXPECT_EQ(apply.exitCode, 4);
    EXPECT_EQ(apply.body, Json({{"error", "macOS did not accept the folder colour."}}));

    // Neither the colour nor its re-application took: the record owns what is in place.
    Json inPlace = finderState();
    // The record must name the distorted colour, not the requested {1, 0.5, 0, 1}. Otherwise the
    // next restore would take the difference for an outside change and leave the colour alone.
    expectColour(record()["applied"], inPlace["tint"], inPlace["color"].get<std::vector<double>>());
    expectColour(record()["original"], 10, userColour);
    EXPECT_EQ(huemont({"--status"}).body["owned"], true);

    // Saves work as asked again, so the restore below can really put the user's colour back.
    sim({"finder", "save", "commit"});
    EXPECT_EQ(huemont({"--restore"}).body, Json({{"accepted", true}, {"restored", true}}));
    expectColour(finderState(), 10, userColour);
}

TEST_F(HuemontRun, RejectedApplyOverItsOwnColourPutsThatBack) {
    ASSERT_EQ(huemont({"--apply", "1", "0.5", "0"}).exitCode, 0);
    // The save of the new colour is distorted, while the one that puts the previous colour back
    // succeeds.
    sim({"finder", "save", "shift", "1"});  // only the next save goes wrong
    EXPECT_EQ(huemont({"--apply", "0", "0", "1"}).exitCode, 4);
    expectColour(finderState(), 10, {1, 0.5, 0, 1});
    // The failed apply must also leave the first original in the record, so this goes back to the
    // user's colour and not to {1, 0.5, 0, 1}.
    EXPECT_EQ(huemont({"--restore"}).body, Json({{"accepted", true}, {"restored", true}}));
    expectColour(finderState(), 10, userColour);
}

TEST_F(HuemontRun, UnavailableInterfaceComesBeforeTheArguments) {
    sim({"finder", "probe", "setOtherIconTintColor:", "off"});
    // A red of 7 is out of range and would give exit code 2, so exit code 3 shows that the
    // interface is checked first.
    ToolReply reply = huemont({"--apply", "7", "0", "0"});
    EXPECT_EQ(reply.exitCode, 3);
    EXPECT_EQ(reply.body, Json({{"error", "Folder colour is unavailable on this version of macOS."}}));

    sim({"finder", "probe", "setOtherIconTintColor:", "on"});
    // The method is present but declared with another return type, "@" being the Objective-C
    // encoding of an object; that counts as unavailable too. The previous probe is switched back
    // on first, so each check has one cause.
    sim({"finder", "probe", "iconTintColorName", "on", "--returns", "@"});
    EXPECT_EQ(huemont({"--status"}).exitCode, 3);
    sim({"finder", "probe", "iconTintColorName", "on"});
    sim({"finder", "probe", "skyLight", "off"});
    EXPECT_EQ(huemont({"--restore"}).exitCode, 3);
}

TEST_F(HuemontRun, RaisedExceptionAnswersUnavailableRightNow) {
    // The high count makes further saves in the same run fail as well, so a second attempt cannot
    // hide the exception. Exit code 5 keeps this apart from a save that commits the wrong colour,
    // which gives 4.
    sim({"fault", "fail", "finder.save", "1000"});
    ToolReply reply = huemont({"--apply", "1", "0.5", "0"});
    EXPECT_EQ(reply.exitCode, 5);
    EXPECT_EQ(reply.body, Json({{"error", "Folder colour is unavailable on this Mac right now."}}));
    expectColour(record()["original"], 10, userColour);  // written before applying
}

}  // namespace
}  // namespace tools
