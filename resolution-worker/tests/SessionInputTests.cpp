/*
 * Checks the two forms of input that tell the worker what to do: a JSON session request and the
 * words of the command line. Decoding is strict about the document as a whole but lenient about
 * its fields, where an unusable value falls back to a default. A decoded request then goes to
 * resumePosition, which yields a position only if the saved frame suits the wanted size. Command
 * selection is driven by a table whose rows run as separately named tests.
 */
#include <gtest/gtest.h>

#include "resolution-worker/OptionTable.h"
#include "resolution-worker/SessionRequest.h"

using namespace brannock;

TEST(SessionRequestDecoding, InvalidAndDefaults) {
    // The list covers broken JSON, valid JSON that is not an object, and a good object followed by
    // more text, which is refused too.
    for (const char* bad : {"", "[]", "12", "{", "\"x\"", "{\"displayID\":1} trailing"})
        EXPECT_FALSE(decodeSessionRequest(bad)) << bad;

    // An object without fields still decodes; callers see zeros and absent values, so they cannot
    // take success to mean that a display was named.
    auto empty = decodeSessionRequest("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->displayID, 0u);
    EXPECT_FALSE(empty->restoreMode);
    EXPECT_EQ(empty->refreshRateCap, 0);

    // Numbers may be written loosely: 1440.0 is read as the integer 1440, and 1 counts as true for
    // lowResolution.
    auto r = decodeSessionRequest(R"({"displayID":3,"uuid":"U","width":2560,"height":1440.0,
        "restoreMode":{"width":1920.0,"height":1080.0},"native":false,"nativeHiDPIOnly":true,
        "lowResolution":1,"refreshRateCap":60.0,"resumeFrame":{},"monitorName":7,"x":1.5})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->displayID, 3u);
    EXPECT_EQ(r->uuid, "U");
    EXPECT_EQ(r->height, 1440u);
    EXPECT_TRUE(r->restoreMode);
    EXPECT_TRUE(r->nativeHiDPIOnly);
    EXPECT_TRUE(r->lowResolution);
    EXPECT_EQ(r->refreshRateCap, 60);
    EXPECT_EQ(r->monitorName, "");  // not a string
    // The empty resumeFrame does not fail the request; it just gives no position.
    EXPECT_FALSE(resumePosition(*r));

    auto negative = decodeSessionRequest(R"({"displayID":-1,"width":"1920"})");
    ASSERT_TRUE(negative);
    // A negative identifier becomes 0 instead of wrapping round to a huge unsigned number, and the
    // width given as a string is not converted.
    EXPECT_EQ(negative->displayID, 0u);
    EXPECT_EQ(negative->width, 0u);
}

TEST(SessionRequestDecoding, ResumeFrameOnlyForTheWantedSize) {
    auto r = decodeSessionRequest(R"({"width":1600,"height":900,"resumeFrame":{"x":-1600.5,"y":10.4,"width":1600,"height":900}})");
    ASSERT_TRUE(r);
    auto p = resumePosition(*r);
    ASSERT_TRUE(p);
    // Positions become whole numbers: -1600.5 gives -1601, where cutting off the fraction would
    // give -1600, and 10.4 gives 10.
    EXPECT_EQ(p->first, -1601);
    EXPECT_EQ(p->second, 10);
    // The size still matches 1600 x 900, so it is the far-off x of 150000 that gets this frame
    // refused.
    r->resumeFrame = platform::Rect(150000, 0, 1600, 900);
    EXPECT_FALSE(resumePosition(*r));
    // Here the position is fine but 1920 x 1080 is not the requested size, so the old place is not
    // reused.
    r->resumeFrame = platform::Rect(0, 0, 1920, 1080);
    EXPECT_FALSE(resumePosition(*r));
    // A frame without its position is no frame: the planned position stays.
    auto partial = decodeSessionRequest(R"({"width":1600,"height":900,"resumeFrame":{"width":1600,"height":900}})");
    ASSERT_TRUE(partial);
    EXPECT_FALSE(partial->resumeFrame);
}

namespace {

// One row of the table. The name becomes part of the test's name, so it must be unique and free of
// spaces and dashes; the arguments leave out the program name.
struct DispatchRow {
    const char* name;
    std::vector<std::string> arguments;
    WorkerCommand command;
};

class OptionDispatch : public ::testing::TestWithParam<DispatchRow> {};

}  // namespace

TEST_P(OptionDispatch, ExactCounts) {
    // The program name takes the first place, as in a real argument list, so the counts that
    // selectCommand sees include it.
    std::vector<std::string> arguments{"Brannock"};
    arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    EXPECT_EQ(selectCommand(arguments), GetParam().command);
}

// The number of words matters as much as the option. A lone word other than --list is taken as a
// session path, even --mode or --separate, while an unknown option with a value is invalid. Some
// options accept several counts: --refresh-cap takes one or two values but not three, and
// --native-configure takes four or six but not three. A new option needs rows for its accepted
// counts and for a count just outside them.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionDispatch,
    ::testing::Values(
        DispatchRow{"NoArguments", {}, WorkerCommand::Invalid},
        DispatchRow{"List", {"--list"}, WorkerCommand::List},
        DispatchRow{"ListWithExtra", {"--list", "x"}, WorkerCommand::Invalid},
        DispatchRow{"SessionPath", {"/tmp/session.json"}, WorkerCommand::Session},
        DispatchRow{"SeparateAloneIsASessionPath", {"--separate"}, WorkerCommand::Session},
        DispatchRow{"SeparateMany", {"--separate", "1", "2", "3"}, WorkerCommand::Separate},
        DispatchRow{"RefreshCap", {"--refresh-cap", "60.0"}, WorkerCommand::RefreshCap},
        DispatchRow{"RefreshCapJournal", {"--refresh-cap", "60", "j"}, WorkerCommand::RefreshCap},
        DispatchRow{"RefreshCapTooMany", {"--refresh-cap", "60", "j", "x"}, WorkerCommand::Invalid},
        DispatchRow{"RestoreRefresh", {"--restore-refresh", "j"}, WorkerCommand::RestoreRefresh},
        DispatchRow{"NativeConfigureFour", {"--native-configure", "1", "U", "1920", "1080"},
                    WorkerCommand::NativeConfigure},
        DispatchRow{"NativeConfigureSix", {"--native-configure", "1", "U", "1920", "1080", "0", "60"},
                    WorkerCommand::NativeConfigure},
        DispatchRow{"NativeConfigureThree", {"--native-configure", "1", "U", "1920"}, WorkerCommand::Invalid},
        DispatchRow{"TopologyPhase", {"--topology-phase", "apply", "[]"}, WorkerCommand::TopologyPhase},
        DispatchRow{"TopologyPhaseExtra", {"--topology-phase", "apply", "[]", "5"}, WorkerCommand::TopologyPhase},
        DispatchRow{"Configure", {"--configure", "1", "2", "3", "4", "0", "0", "[]"}, WorkerCommand::Configure},
        DispatchRow{"ConfigureLow", {"--configure", "1", "2", "3", "4", "0", "0", "[]", "1"},
                    WorkerCommand::Configure},
        DispatchRow{"Mirror", {"--mirror", "1", "2", "0", "0"}, WorkerCommand::Mirror},
        DispatchRow{"Activate", {"--activate", "1", "2", "3"}, WorkerCommand::Activate},
        DispatchRow{"Mode", {"--mode", "1"}, WorkerCommand::Mode},
        DispatchRow{"ModeAloneIsASessionPath", {"--mode"}, WorkerCommand::Session},
        DispatchRow{"Restore", {"--restore", "r.json"}, WorkerCommand::Restore},
        DispatchRow{"MirrorLinks", {"--mirror-links", "4"}, WorkerCommand::MirrorLinks},
        DispatchRow{"Detach", {"--detach", "4"}, WorkerCommand::Detach},
        DispatchRow{"Arrange", {"--arrange", "a.json"}, WorkerCommand::Arrange},
        DispatchRow{"RepairTopology", {"--repair-topology", "t.json"}, WorkerCommand::RepairTopology},
        DispatchRow{"PrepareShutdown", {"--prepare-shutdown", "[]"}, WorkerCommand::PrepareShutdown},
        DispatchRow{"FinalizeShutdown", {"--finalize-shutdown", "p.json"}, WorkerCommand::FinalizeShutdown},
        DispatchRow{"Unknown", {"--bogus", "x"}, WorkerCommand::Invalid},
        DispatchRow{"PortraitIsNoWorkerOption", {"--tiltwell", "1", "800", "1200"}, WorkerCommand::Invalid}),
    [](const ::testing::TestParamInfo<DispatchRow>& info) { return info.param.name; });

TEST(OptionDispatch, PortraitEntry) {
    // Three values must follow --tiltwell, making five words with the program name; four words are
    // refused below. The table above shows selectCommand rejecting this option, so only this
    // separate check recognises it.
    EXPECT_TRUE(isPortraitRequest({"Tiltwell", "--tiltwell", "1", "800", "1200"}));
    EXPECT_FALSE(isPortraitRequest({"Tiltwell", "--tiltwell", "1", "800"}));
    EXPECT_FALSE(isPortraitRequest({"Tiltwell", "--list"}));
}
