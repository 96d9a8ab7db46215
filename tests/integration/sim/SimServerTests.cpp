// The simulated window server across processes: the real server, the socket
// client, vistrel-sim and a child process that owns a virtual display.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/core/Files.h"
#include "platform/core/Json.h"
#include "platform/core/ProcessIdentity.h"
#include "platform/display/DisplayServices.h"
#include "platform/display/GammaTables.h"
#include "platform/sim/ClientCore.h"
#include "platform/sim/Framing.h"
#include "platform/sim/SocketClient.h"
#include "platform/testing/TestSystem.h"
#include "tests/integration/sim/RawConnection.h"
#include "tests/integration/sim/SimClientTest.h"

using namespace std::chrono_literals;

using integration::SimEnvironment;
using platform::DisplayID;
using platform::sim::Json;

namespace {

// Checks the server from several sides: this process as a client, command-line runs, a raw socket
// and child processes. Where a display changes, the tests wait on the loop for the reconfiguration
// callback and only then read the new value through ds(), which looks the service up on each call.
// The action log serves as a second witness, showing what the server did or, after refused
// messages, that it did nothing. The last test stands apart from the fixture: it starts a driver
// that holds its own world, kills it and watches that world's processes end.
class SimServer : public SimClientTest {
protected:
    platform::DisplayServices& ds() { return system.get<platform::DisplayServices>(); }
};

}  // namespace

TEST_F(SimServer, AChildsVirtualDisplayArrivesWithItAndLeavesWhenItIsKilled) {
    std::vector<std::pair<DisplayID, platform::DisplayChangeFlags>> notices;
    ASSERT_TRUE(ds().registerReconfigurationCallback([&](DisplayID d, platform::DisplayChangeFlags f) {
                       notices.push_back({d, f});
                   }).ok());
    // The flag is tested as a bit, so a callback that carries other flags as well still counts.
    auto noticed = [&](DisplayID d, platform::DisplayChangeFlags flag) {
        return std::any_of(notices.begin(), notices.end(), [&](auto& n) { return n.first == d && (n.second & flag); });
    };

    auto child = env->spawn(VIRTUAL_DISPLAY_CHILD, {});
    ASSERT_TRUE(child);
    // The child prints this line only after its display was created and its settings were applied,
    // so the id in it is ready for use.
    auto line = child->waitForLine([](const std::string& l) { return l.rfind("virtual ", 0) == 0; }, 10);
    ASSERT_TRUE(line) << "child said nothing";
    // The prefix "virtual " is eight characters long, so "virtual 7" leaves "7".
    DisplayID id = static_cast<DisplayID>(std::stoul(line->substr(8)));

    // The child's output and the server's callback reach this process by different routes, so
    // having read the line does not mean the client knows of the display yet.
    ASSERT_TRUE(system.loop().waitFor([&] { return noticed(id, platform::display_change::add); }, 10s));
    EXPECT_TRUE(ds().isOnline(id));
    EXPECT_EQ(ds().vendorNumber(id), 22100u);
    // Twice the width of the 1920 by 1080 mode the child asked for.
    EXPECT_EQ(ds().currentMode(id)->pixelWidth, 3840u);

    // SIGKILL gives the child no chance to remove its display, so the removal has to come from the
    // server noticing that its client is gone.
    child->signal(SIGKILL);
    child->wait(10);
    ASSERT_TRUE(system.loop().waitFor([&] { return noticed(id, platform::display_change::remove); }, 10s));
    EXPECT_FALSE(ds().isOnline(id));
    auto log = actionLog();
    EXPECT_NE(std::find(log.begin(), log.end(), "destroy-virtual display=" + std::to_string(id)), log.end());
}

TEST_F(SimServer, AGammaTableSetThroughTheCommandLineIsReadBackByAClient) {
    auto set = env->sim({"set-gamma", "1", "--samples", "256", "--gain", "1,0.5,0.25"});
    ASSERT_EQ(set.exitCode, 0) << set.standardError;
    auto& gamma = system.get<platform::GammaTables>();
    auto table = gamma.transferTable(1, gamma.gammaTableCapacity(1));
    ASSERT_TRUE(table.ok());
    // The client reads as many entries as the display can hold, 1024, although the command set
    // only 256 samples.
    ASSERT_EQ(table.value.red.size(), 1024u);
    EXPECT_FLOAT_EQ(table.value.red.back(), 1.0f);
    EXPECT_FLOAT_EQ(table.value.green.back(), 0.5f);
    EXPECT_FLOAT_EQ(table.value.blue.back(), 0.25f);
    // Checks the values between the ends: entry 512 lies 512/1023 of the way up a straight ramp,
    // about 0.5005, and the green gain of 0.5 makes that about 0.2502.
    EXPECT_NEAR(table.value.green[512], 0.5f * 512.0f / 1023.0f, 1e-6);
    EXPECT_EQ(actionLog(), (std::vector<std::string>{"set-gamma display=1 samples=256"}));
}

// What a person does with vistrel-sim reaches a running client as the
// callbacks a Mac would send, step by step.
TEST_F(SimServer, CommandLineChangesReachAClientWithTheirCallbacks) {
    namespace change = platform::display_change;
    std::vector<std::pair<DisplayID, platform::DisplayChangeFlags>> notices;
    ASSERT_TRUE(ds().registerReconfigurationCallback([&](DisplayID d, platform::DisplayChangeFlags f) {
                       notices.push_back({d, f});
                   }).ok());
    auto noticed = [&](DisplayID d, platform::DisplayChangeFlags flag) {
        return std::any_of(notices.begin(), notices.end(), [&](auto& n) { return n.first == d && (n.second & flag); });
    };
    // Each row holds a command, the flag its callback must carry and what must then be true of
    // display 2. The rows share one world and depend on their order: unmirror needs the mirror
    // before it, and unplug comes last because it takes the display away.
    struct Step {
        std::vector<std::string> args;
        platform::DisplayChangeFlags flag;
        std::function<bool()> holds;
    } steps[] = {
        {{"move", "4k", "1440", "200"}, change::moved, [&] { return ds().bounds(2).origin == platform::Point{1440, 200}; }},
        {{"set-mode", "4k", "5"}, change::setMode, [&] { return ds().currentMode(2)->modeID == 5; }},
        {{"mirror", "4k", "laptop"}, change::mirror, [&] { return ds().mirrorsDisplay(2) == 1u; }},
        {{"unmirror", "4k"}, change::unMirror, [&] { return ds().mirrorsDisplay(2) == 0u; }},
        {{"unplug", "4k"}, change::remove, [&] { return !ds().isOnline(2); }},
    };
    for (const auto& step : steps) {
        // Emptied before the command runs, so that a notice from an earlier step cannot pass for
        // this one's.
        notices.clear();
        auto run = env->sim(step.args);
        ASSERT_EQ(run.exitCode, 0) << step.args[0] << ": " << run.standardError;
        EXPECT_TRUE(system.loop().waitFor([&] { return noticed(2, step.flag); }, 10s)) << step.args[0];
        EXPECT_TRUE(step.holds()) << step.args[0];
    }
    notices.clear();
    auto plugged = env->sim({"plug", "4k", "--new-id"});
    ASSERT_EQ(plugged.exitCode, 0) << plugged.standardError;
    ASSERT_EQ(plugged.lines.size(), 1u);
    // The new id is the last word of the printed line: rfind finds the last space and the digits
    // follow it.
    DisplayID back = static_cast<DisplayID>(std::stoul(plugged.lines[0].substr(plugged.lines[0].rfind(' ') + 1)));
    EXPECT_NE(back, 2u);
    EXPECT_TRUE(system.loop().waitFor([&] { return noticed(back, change::add); }, 10s));
    EXPECT_EQ(ds().displayUUID(back)->toString(), "8F2B6A3C-1D4E-4F5A-9B6C-7D8E9F0A1B2C");
    EXPECT_EQ(actionLog(), (std::vector<std::string>{"move display=2 x=1440 y=200", "configure display=2 mode=5", "mirror 2 -> 1",
                                                      "unmirror 2", "unplug display=2",
                                                      "plug display=" + std::to_string(back) +
                                                          " uuid=8F2B6A3C-1D4E-4F5A-9B6C-7D8E9F0A1B2C"}));
}

TEST_F(SimServer, MalformedMessagesAreRefusedWithoutHarmingTheWorld) {
    platform::Rect before = ds().bounds(2);
    RawConnection raw(env->socketPath());
    ASSERT_TRUE(raw.connected());
    // These go from text that is not JSON, through a wrong outer shape and a missing or unknown
    // op, to missing or mistyped arguments and a display that does not exist. One connection
    // carries them all, so each reply also shows that the message before it did not end the
    // connection.
    const char* refused[] = {
        "not json",
        "[1, 2]",
        R"({"id": 1})",
        R"({"id": 2, "op": "no.such.op"})",
        R"({"id": 3, "op": "display.info"})",
        R"({"id": 4, "op": "display.info", "display": "two"})",
        R"({"id": 5, "op": "gamma.set", "display": 1, "table": {"red": [0.1], "green": "x", "blue": [0.1]}})",
        R"({"id": 6, "op": "admin.move", "display": 2, "x": "left", "y": 0})",
        R"({"id": 7, "op": "admin.move", "display": 99, "x": 0, "y": 0})",
        R"({"id": 8, "op": "virtual.create", "descriptor": {"name": 5}})",
    };
    for (const char* text : refused) {
        ASSERT_TRUE(raw.sendText(text));
        // next() passes over events, so a broadcast cannot be mistaken for the reply.
        auto reply = raw.next();
        ASSERT_TRUE(reply) << text;
        EXPECT_TRUE(reply->contains("failure")) << text << " -> " << reply->dump();
    }
    // A frame longer than any message ends that connection only.
    ASSERT_TRUE(raw.sendBytes(std::string("\xff\xff\xff\xff", 4) + "junk"));
    EXPECT_FALSE(raw.next(5));

    EXPECT_TRUE(env->server().running());
    // One refused move named display 2 with a bad x and a good y. Unchanged bounds and an empty
    // log show that no part of it was applied.
    EXPECT_EQ(ds().bounds(2), before);
    EXPECT_EQ(ds().onlineDisplayCount().value, 2u);
    EXPECT_TRUE(actionLog().empty());
}

TEST_F(SimServer, TheCommandLineRefusesBadWordsWithUsage) {
    // Exit status 2 goes with words the tool cannot accept and comes with the usage text. Status 1
    // is for a well-formed command that cannot be carried out: "unplug nothing-like-it" has the
    // right shape but names no display.
    struct Case {
        std::vector<std::string> args;
        int exitCode;
    } cases[] = {
        {{"displays"}, 0},
        {{}, 2},
        {{"bogus"}, 2},
        {{"move", "2", "x", "1"}, 2},
        {{"move", "2", "1"}, 2},
        {{"set-gamma", "1", "--gain", "2,0,0"}, 2},
        {{"fault", "explode"}, 2},
        {{"plug", "4k", "--sideways"}, 2},
        {{"unplug", "nothing-like-it"}, 1},
    };
    std::vector<std::string> firstListing;
    for (const auto& c : cases) {
        auto run = env->sim(c.args);
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(run.exitCode, c.exitCode) << shown << run.standardError;
        if (c.exitCode == 2) {
            EXPECT_NE(run.standardError.find("usage: vistrel-sim"), std::string::npos) << shown;
        }
        // Kept from the first successful run only, the listing made before the refused commands.
        // Comparing a later listing with it shows that they changed nothing.
        if (firstListing.empty() && c.exitCode == 0) firstListing = run.lines;
    }
    // A command of a shape run before ends without the exit-time work (the
    // two "move" refusals above too): its output and status are whole all the same.
    auto listed = env->sim({"displays"});
    EXPECT_EQ(listed.lines, firstListing);
    // The world starts with two displays online; the third line is for one that is offline.
    ASSERT_EQ(listed.lines.size(), 3u);
    EXPECT_NE(listed.lines[0].find("main"), std::string::npos);
    EXPECT_NE(listed.lines[2].find("offline"), std::string::npos);
}

TEST_F(SimServer, AHeldReplyStillArrivesWhileOtherProcessesAreServed) {
    ASSERT_EQ(env->sim({"fault", "delay", "display.main", "1", "1"}).exitCode, 0);
    DisplayID main = 0;
    // The call blocks until its reply comes, so it gets a thread of its own. `main` is read only
    // after join(), when that thread can no longer write to it, and its starting 0 cannot pass for
    // the expected 1.
    std::thread caller([&] { main = ds().mainDisplayID(); });
    auto listed = env->sim({"displays"});  // answered while the first reply is held
    caller.join();
    EXPECT_EQ(listed.exitCode, 0);
    EXPECT_EQ(main, 1u);
    EXPECT_EQ(ds().mainDisplayID(), 1u);  // the knob held one reply only
}

TEST_F(SimServer, StopsCleanlyOnSigterm) {
    // The client stays set, so TearDown closes it once more; close() has to bear a second call.
    client->close();
    EXPECT_EQ(env->stopServer(10), 0);
    RawConnection late(env->socketPath());
    EXPECT_FALSE(late.connected());
}

// A test process killed while its world runs (a time limit's SIGKILL) leaves
// nothing behind: its server sees its input end and kills every program on
// its socket, also one whose parent is gone (as a guard outlives its app).
TEST(KilledDriver, LeavesNeitherItsServerNorAProgramOnItsWorld) {
    // The sleeps last 600 seconds, longer than all the waits below together, so a process seen to
    // end in time did not simply run out.
    auto driver = integration::spawnProcess(WORLD_DRIVER, {"/bin/sh", "-c", "sleep 600 & exec sleep 600"}, {});
    ASSERT_TRUE(driver);
    auto said = driver->waitForLine([](const std::string& l) { return l.rfind("world ", 0) == 0; }, 60);
    ASSERT_TRUE(said) << driver->wait(1).standardError;
    const std::string socket = said->substr(6);
    // The server, the shell that became one sleep, and the sleep it started.
    std::vector<platform::ProcessHandle> world;
    ASSERT_TRUE(integration::waitUntil([&] {
        // The list is built anew on each try, because the programs may still be starting and an
        // earlier try may have found only some of them.
        world.clear();
        platform::visitProcesses([&](const platform::ProcessInfo& info) {
            // A process belongs to this world if its environment names the world's socket. The
            // driver itself is not among the three expected.
            if (platform::processEnvironmentValue(info.pid, platform::sim::kSocketEnvironmentVariable) == socket)
                if (auto handle = platform::ProcessHandle::open(info)) world.push_back(std::move(*handle));
            // False keeps the visit going, so that every process of the world is found and not
            // just the first.
            return false;
        });
        return world.size() == 3;
    }, 30)) << world.size() << " processes on " << socket;

    // The handles have to be collected before this kill: a process that has ended can no longer be
    // found by its environment.
    driver->signal(SIGKILL);
    // Makes sure that the driver died of the signal and had not ended by itself earlier.
    EXPECT_EQ(driver->wait(30).signal, SIGKILL);
    EXPECT_TRUE(integration::waitUntil([&] {
        return std::all_of(world.begin(), world.end(), [](const auto& process) { return process.hasExited(); });
    }, 30)) << "a process of the killed driver's world outlived it";
    // Only the killed driver's folder stays behind; nothing runs in it.
    (void)platform::files::removeAll(platform::files::parent(platform::files::parent(socket)));
}
