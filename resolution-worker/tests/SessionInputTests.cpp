#include <gtest/gtest.h>

#include "resolution-worker/OptionTable.h"
#include "resolution-worker/SessionCommands.h"
#include "resolution-worker/SessionRequest.h"

using namespace brannock;

TEST(SessionCommands, ExactWords) {
    struct Row {
        const char* line;
        CommandKind kind;
    } rows[] = {
        {"ping", CommandKind::Ping},          {"keep", CommandKind::Keep},
        {"recover", CommandKind::Recover},    {"stop", CommandKind::Stop},
        {"resize 1920 1080", CommandKind::Resize}, {"resize ", CommandKind::Resize},
        {"ping\r", CommandKind::Unknown},     {" ping", CommandKind::Unknown},
        {"PING", CommandKind::Unknown},       {"resize", CommandKind::Unknown},
        {"", CommandKind::Unknown},           {"stop\xff", CommandKind::Unknown},
        {"resize 1920 1080 \xc3", CommandKind::Unknown},
    };
    for (const Row& row : rows) EXPECT_EQ(parseCommand(row.line).kind, row.kind) << row.line;
}

TEST(SessionCommands, RawByteSplitKeepsEveryGoodLine) {
    LineSplitter input;
    std::vector<CommandKind> seen;
    std::string line;
    input.append(std::string("ping\nst\xff\xfeop\nkeep\nsto"));
    while (input.next(line)) seen.push_back(parseCommand(line).kind);
    EXPECT_EQ(seen, (std::vector<CommandKind>{CommandKind::Ping, CommandKind::Unknown, CommandKind::Keep}));
    input.append("p\n");  // completes a command split across two reads
    ASSERT_TRUE(input.next(line));
    EXPECT_EQ(parseCommand(line).kind, CommandKind::Stop);
    EXPECT_FALSE(input.next(line));
    EXPECT_EQ(input.pending(), 0u);
}

TEST(SessionCommands, OverLongLineIsDroppedAndMemoryStaysBounded) {
    LineSplitter input;
    std::string line;
    input.append("ping\nresize 1920 1080");
    const std::string flood(1024, '0');
    for (int i = 0; i < 64; ++i) {  // one 64 KiB line arriving in read-sized chunks
        input.append(flood);
        EXPECT_LE(input.pending(), LineSplitter::kMaxLineBytes + 5);
    }
    input.append("\nstop\n" + std::string(LineSplitter::kMaxLineBytes + 1, 'x') + "\nkeep\n");
    std::vector<CommandKind> seen;
    while (input.next(line)) seen.push_back(parseCommand(line).kind);
    EXPECT_EQ(seen, (std::vector<CommandKind>{CommandKind::Ping, CommandKind::Stop, CommandKind::Keep}));
    EXPECT_EQ(input.droppedLines(), 2u);
    input.append(std::string(LineSplitter::kMaxLineBytes, 'y') + "\n");  // at the cap: still a line
    ASSERT_TRUE(input.next(line));
    EXPECT_EQ(line.size(), LineSplitter::kMaxLineBytes);
}

TEST(SessionCommands, ResizeWords) {
    auto args = resizeArguments(parseCommand("resize 1920 1080 1").words);
    EXPECT_TRUE(args.valid);
    EXPECT_EQ(args.width, 1920);
    EXPECT_EQ(args.height, 1080);
    EXPECT_TRUE(args.hasLowResolution && args.lowResolution);

    EXPECT_FALSE(resizeArguments(parseCommand("resize 1920").words).valid);
    EXPECT_FALSE(resizeArguments(parseCommand("resize 1 2 3 4").words).valid);
    // Single spaces separate words: a double space makes an empty word.
    auto doubled = resizeArguments(parseCommand("resize 1920  1080").words);
    EXPECT_TRUE(doubled.valid);
    EXPECT_EQ(doubled.height, 0);
    EXPECT_TRUE(doubled.lowResolution);

    EXPECT_EQ(leadingInteger(" 12px"), 12);
    EXPECT_EQ(leadingInteger("-5"), -5);
    EXPECT_EQ(leadingInteger("x"), 0);
    for (const char* yes : {"1", "Y", "yes", "t", "True", "007", " +2"}) EXPECT_TRUE(leadingTruth(yes)) << yes;
    for (const char* no : {"0", "", "no", "false", "00", "-0"}) EXPECT_FALSE(leadingTruth(no)) << no;
}

TEST(SessionRequestDecoding, InvalidAndDefaults) {
    for (const char* bad : {"", "[]", "12", "{", "\"x\"", "{\"displayID\":1} trailing"})
        EXPECT_FALSE(decodeSessionRequest(bad)) << bad;

    auto empty = decodeSessionRequest("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->displayID, 0u);
    EXPECT_FALSE(empty->restoreMode);
    EXPECT_EQ(empty->refreshRateCap, 0);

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
    EXPECT_FALSE(resumePosition(*r));

    auto negative = decodeSessionRequest(R"({"displayID":-1,"width":"1920"})");
    ASSERT_TRUE(negative);
    EXPECT_EQ(negative->displayID, 0u);
    EXPECT_EQ(negative->width, 0u);
}

TEST(SessionRequestDecoding, ResumeFrameOnlyForTheWantedSize) {
    auto r = decodeSessionRequest(R"({"width":1600,"height":900,"resumeFrame":{"x":-1600.5,"y":10.4,"width":1600,"height":900}})");
    ASSERT_TRUE(r);
    auto p = resumePosition(*r);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->first, -1601);
    EXPECT_EQ(p->second, 10);
    r->resumeFrame = platform::Rect(150000, 0, 1600, 900);
    EXPECT_FALSE(resumePosition(*r));
    r->resumeFrame = platform::Rect(0, 0, 1920, 1080);
    EXPECT_FALSE(resumePosition(*r));
    // A frame without its position is no frame: the planned position stays.
    auto partial = decodeSessionRequest(R"({"width":1600,"height":900,"resumeFrame":{"width":1600,"height":900}})");
    ASSERT_TRUE(partial);
    EXPECT_FALSE(partial->resumeFrame);
}

namespace {

struct DispatchRow {
    const char* name;
    std::vector<std::string> arguments;
    WorkerCommand command;
};

class OptionDispatch : public ::testing::TestWithParam<DispatchRow> {};

}  // namespace

TEST_P(OptionDispatch, ExactCounts) {
    std::vector<std::string> arguments{"Brannock"};
    arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    EXPECT_EQ(selectCommand(arguments), GetParam().command);
}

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
    EXPECT_TRUE(isPortraitRequest({"Tiltwell", "--tiltwell", "1", "800", "1200"}));
    EXPECT_FALSE(isPortraitRequest({"Tiltwell", "--tiltwell", "1", "800"}));
    EXPECT_FALSE(isPortraitRequest({"Tiltwell", "--list"}));
}
