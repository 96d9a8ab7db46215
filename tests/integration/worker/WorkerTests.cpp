// Brannock and Tiltwell against a simulated window server: the listing, a
// scaling session from set-up to restoration, the lock, the refresh cap and
// malformed requests.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/core/Files.h"
#include "platform/core/Json.h"
#include "tests/integration/support/SimEnvironment.h"
#include "tests/integration/support/WorkerRequests.h"

using platform::json::Json;

namespace {

// Tests look the display up by this UUID, while the tools' numeric arguments name the same display
// by its id 2. It fits only the laptop-4k scenario; the refresh cap test carries its own UUID.
const std::string kExternalUUID = integration::kLaptop4kExternalUUID;  // display 2 of laptop-4k

// Text that does not parse becomes a null Json. Indexing that with a key yields null, so a
// comparison fails as a normal expectation, but calling value() on it throws.
Json parse(const std::string& line) { return platform::json::parse(line).value_or(Json()); }

// The is_object() test has to come first, because value() throws on null, arrays and plain values.
// An object without an "event" key counts as having an empty name.
bool isEvent(const std::string& line, const std::string& event) {
    Json j = parse(line);
    return j.is_object() && j.value("event", std::string()) == event;
}

// Every test calls start() first, since sim is null until then. One-shot commands go through
// brannock(), which returns exit code and output together; a scaling session comes from
// startSession() as a live child that takes text commands on standard input and answers with JSON
// event lines. The effect on the screens is then read back with a separate --list process, so a
// session's own events are not the only evidence.
class WorkerTest : public ::testing::Test {
protected:
    // Accepts a scenario name, as in the default, or the path of a scenario file, as the 144 Hz
    // tests pass.
    void start(const std::string& scenario = "laptop-4k") {
        auto started = integration::SimEnvironment::start(scenario);
        ASSERT_TRUE(started) << started.error().message;
        // Moving the environment into the fixture keeps the simulated server up for the whole test
        // body.
        sim = std::move(*started);
    }

    // Runs the helper to its end or to the deadline. A caller that expects a quick refusal passes
    // a shorter deadline, as the FIFO test does with 20.
    integration::RunResult brannock(const std::vector<std::string>& arguments, double deadline = 60) {
        return sim->run(integration::helperPath("Brannock"), arguments, deadline);
    }

    // Starts a new --list process on each call, so the result is the state at that moment. Output
    // that is not exactly one line gives an empty array, which makes display() find nothing.
    Json displays() {
        auto run = brannock({"--list"});
        EXPECT_EQ(run.exitCode, 0);
        if (run.lines.size() != 1) return Json::array();
        return parse(run.lines[0]).value("displays", Json::array());
    }

    // Returns null when no display has the UUID; a lookup such as display(u)["mode"]["width"] then
    // compares as null and fails instead of crashing. Two calls are two listings, so keep the
    // result in a variable when several values must belong to one moment.
    Json display(const std::string& uuid) {
        for (const Json& d : displays())
            if (d.value("uuid", std::string()) == uuid) return d;
        return Json();
    }

    // The file lands in the simulation's folder and replaces one of the same name. The temporary
    // stream is destroyed at the end of its statement, so the text is flushed and closed before a
    // helper gets the path.
    std::string writeFile(const std::string& name, const std::string& text) {
        std::string path = sim->folder() + "/" + name;
        std::ofstream(path) << text;
        return path;
    }

    // Keys in extra are added to the standard request or replace its top-level values whole. The
    // name is fixed, so a second call in one test overwrites the first request, including any
    // recovery record a session has put there.
    std::string sessionRequest(int width, int height, Json extra = Json::object()) {
        Json request = integration::laptop4kSessionRequest(width, height);
        for (auto& [key, value] : extra.items()) request[key] = value;
        return writeFile("session.json", platform::json::compact(request));
    }

    // Waits for an event, pinging as the controller does unless told not to.
    std::optional<Json> awaitEvent(integration::ChildProcess& child, const std::string& event, double seconds,
                                   bool ping = true) {
        auto match = [&](const std::string& l) { return isEvent(l, event); };
        // Each turn waits up to a quarter second, so 10 seconds means 40 turns. That sends about
        // four pings a second, far inside the 5 silent seconds after which a session gives up on
        // its controller.
        for (int turn = 0; turn < seconds * 4; ++turn) {
            if (ping) child.write("ping\n");
            if (auto line = child.waitForLine(match, 0.25)) return parse(*line);
            // A child that has exited may have left its last lines unread, so one more wait
            // collects them before the event is given up. Without it, a final "stopped" could be
            // missed.
            if (!child.running()) {
                if (auto line = child.waitForLine(match, 1)) return parse(*line);
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    // The request path is the session's sole argument. A missing "ready" is recorded as a failure
    // but does not end the test, as ASSERT macros cannot be used in a function that returns a
    // value; callers therefore check readyEvent.is_object() before they use it.
    std::unique_ptr<integration::ChildProcess> startSession(const std::string& request) {
        auto child = sim->spawn(integration::helperPath("Brannock"), {request});
        auto ready = awaitEvent(*child, "ready", 90);
        EXPECT_TRUE(ready) << "no ready event";
        if (ready) readyEvent = *ready;
        return child;
    }

    // Owned by the fixture, so it outlives sessions held as locals in a test body.
    std::unique_ptr<integration::SimEnvironment> sim;
    // Null until startSession() sees "ready". Its virtualID is what later mirrorOf values are
    // compared with.
    Json readyEvent;
};

}  // namespace

TEST_F(WorkerTest, ListsTheFixtureDisplaysAndLimits) {
    start();
    auto run = brannock({"--list"});
    ASSERT_EQ(run.exitCode, 0) << run.standardError;
    // The size has to be asserted before lines[0] is read; an EXPECT would carry on and index an
    // empty vector.
    ASSERT_EQ(run.lines.size(), 1u);
    Json reply = parse(run.lines[0]);
    ASSERT_TRUE(reply.is_object());
    const Json& list = reply["displays"];
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], 1);
    EXPECT_EQ(list[0]["builtIn"], 1);
    EXPECT_EQ(list[0]["name"], "Built-in Retina Display");
    EXPECT_EQ(list[1]["uuid"], kExternalUUID);
    EXPECT_EQ(list[1]["mode"]["width"], 1920);
    // A width of 1920 backed by 3840 pixels means two pixels per point, which fills the 3840 panel
    // exactly.
    EXPECT_EQ(list[1]["mode"]["pixelsWide"], 3840);
    EXPECT_EQ(list[1]["panelWidth"], 3840);
    EXPECT_EQ(list[1]["x"], 1440.0);
    for (const char* key : {"chip", "maxWidth", "maxHeight", "maxPixels"}) EXPECT_TRUE(reply["limits"].contains(key));
}

TEST_F(WorkerTest, InvalidArgumentsAndRequests) {
    start();
    // A malformed command line gives exit code 2 and no output at all, unlike a malformed request
    // below, which also gets one error event.
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"--list", "extra"}, {"--mode", "1", "2"},
                                          {"--bogus", "x"}, {"--native-configure", "1"}}) {
        auto run = brannock(args);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_TRUE(run.lines.empty());
    }
    auto separate = brannock({"--separate"});  // a session whose request path is "--separate"
    EXPECT_EQ(separate.exitCode, 2);
    ASSERT_EQ(separate.lines.size(), 1u);
    // Comparing the whole object also fails on any additional field, not just on a wrong message.
    EXPECT_EQ(parse(separate.lines[0]), (Json{{"event", "error"}, {"message", "Invalid resolution request."}}));

    // Three ways to be no request: text that is not JSON, valid JSON that is not an object, and an
    // empty file.
    for (const char* text : {"{not json", "[1,2]", ""}) {
        auto run = brannock({writeFile("session.json", text)});
        EXPECT_EQ(run.exitCode, 2) << text;
        ASSERT_EQ(run.lines.size(), 1u) << text;
        EXPECT_EQ(parse(run.lines[0])["message"], "Invalid resolution request.");
    }
    auto cap = brannock({sessionRequest(2560, 1440, {{"refreshRateCap", 30}})});
    EXPECT_EQ(cap.exitCode, 2);
    ASSERT_EQ(cap.lines.size(), 1u);
    EXPECT_EQ(parse(cap.lines[0])["message"], "Unsupported refresh cap.");
    // One below the smallest width of 320, with the height exactly at its minimum of 240, so the
    // width alone causes the refusal.
    auto small = brannock({sessionRequest(319, 240)});
    EXPECT_EQ(small.exitCode, 2);
    ASSERT_EQ(small.lines.size(), 1u);
    EXPECT_EQ(parse(small.lines[0])["message"],
              "The selected screen or resolution is unavailable. Existing mirror setups are left untouched.");
}

TEST_F(WorkerTest, SessionScalesResizesAndRestoresOnStop) {
    start();
    const std::string request = sessionRequest(2560, 1440);
    auto session = startSession(request);
    // On failure, wait(5) gathers the session's error output for the message.
    ASSERT_TRUE(readyEvent.is_object()) << session->wait(5).standardError;
    const auto virtualID = readyEvent["virtualID"].get<std::uint32_t>();
    EXPECT_EQ(readyEvent["actual"]["width"], 2560);
    EXPECT_EQ(readyEvent["actual"]["pixelsWide"], 5120);

    Json scaled = display(kExternalUUID);
    EXPECT_EQ(scaled["mirrorOf"], virtualID);
    EXPECT_EQ(scaled["mirrorVendor"], 22100);
    EXPECT_EQ(scaled["mode"]["width"], 2560);
    // The display now shows the virtual display's 2560 wide mode while its own physical mode stays
    // at 1920: scaling does not change the panel's mode.
    EXPECT_EQ(scaled["physicalMode"]["width"], 1920);

    // The recovery record names the virtual display and the layout to go back to.
    std::ifstream recordFile(request);
    // With false as the third argument, bad text gives a discarded value rather than an exception.
    // The session writes its record into the request file itself, which is why --restore takes the
    // same path at the end.
    Json record = Json::parse(recordFile, nullptr, false);
    EXPECT_EQ(record["ownedVirtualID"], virtualID);
    EXPECT_TRUE(record["layout"].is_array());

    session->write("keep\n");
    EXPECT_TRUE(awaitEvent(*session, "kept", 10));

    session->write("resize 1600 900 0\n");
    auto resized = awaitEvent(*session, "ready", 90);
    ASSERT_TRUE(resized);
    // A resize keeps the existing virtual display, so the id in the first "ready" and in the
    // recovery record stays valid.
    EXPECT_EQ((*resized)["reusedDisplay"], true);
    EXPECT_EQ((*resized)["virtualID"], virtualID);
    EXPECT_EQ(display(kExternalUUID)["mode"]["width"], 1600);

    // A size below 320 x 240 cannot be applied: the mirror comes back at the size in use.
    session->write("resize 300 200 0\n");
    // A refused size is also answered with "ready"; rolledBack is what tells it from a successful
    // resize.
    auto rolledBack = awaitEvent(*session, "ready", 90);
    ASSERT_TRUE(rolledBack);
    EXPECT_EQ((*rolledBack)["rolledBack"], true);
    EXPECT_EQ((*rolledBack)["message"], "That size could not be applied. Your previous resolution is restored.");
    EXPECT_EQ(display(kExternalUUID)["mode"]["width"], 1600);

    session->write("stop\n");
    // Pings are off from here on, since "stop" has ended the exchange and the worker is on its way
    // out.
    auto recovery = awaitEvent(*session, "recovery", 60, false);
    ASSERT_TRUE(recovery);
    EXPECT_EQ((*recovery)["verified"], true);
    auto stopped = awaitEvent(*session, "stopped", 10, false);
    ASSERT_TRUE(stopped);
    EXPECT_EQ((*stopped)["reason"], "Previous display settings restored.");
    EXPECT_EQ(session->wait(20).exitCode, 0);

    Json restored = display(kExternalUUID);
    EXPECT_EQ(restored["mirrorOf"], 0);
    EXPECT_EQ(restored["mode"]["width"], 1920);
    EXPECT_EQ(restored["mode"]["pixelsWide"], 3840);
    EXPECT_EQ(restored["x"], 1440.0);

    // The controller's follow-up check finds the display as recorded.
    auto restore = brannock({"--restore", request});
    EXPECT_EQ(restore.exitCode, 0) << restore.standardError;
    ASSERT_EQ(restore.lines.size(), 1u);
    EXPECT_EQ(parse(restore.lines[0])["event"], "restored");
}

TEST_F(WorkerTest, SessionRestoresOnTerminationSignal) {
    start();
    auto session = startSession(sessionRequest(2560, 1440));
    ASSERT_TRUE(readyEvent.is_object());
    // Exit code 0 below shows that the worker handles the signal and leaves in order; a process
    // killed by SIGTERM would not report it.
    session->signal(SIGTERM);
    auto stopped = awaitEvent(*session, "stopped", 60, false);
    ASSERT_TRUE(stopped);
    EXPECT_EQ((*stopped)["reason"], "Stopped; previous display settings restored.");
    EXPECT_EQ(session->wait(20).exitCode, 0);
    EXPECT_EQ(display(kExternalUUID)["mirrorOf"], 0);
    EXPECT_EQ(display(kExternalUUID)["mode"]["width"], 1920);
}

TEST_F(WorkerTest, SessionRestoresAfterFiveSilentSeconds) {
    start();
    auto session = startSession(sessionRequest(2560, 1440));
    ASSERT_TRUE(readyEvent.is_object());
    // Pinging must be off here. With awaitEvent's default the session would keep hearing its
    // controller and the event would not come.
    auto silent = awaitEvent(*session, "controller-silent", 30, false);
    ASSERT_TRUE(silent);
    EXPECT_GE((*silent)["pingAge"].get<double>(), 5.0);
    EXPECT_GE((*silent)["inputAge"].get<double>(), 5.0);
    auto stopped = awaitEvent(*session, "stopped", 60, false);
    ASSERT_TRUE(stopped);
    EXPECT_EQ((*stopped)["reason"], "Controller stopped responding; previous display settings restored.");
    EXPECT_EQ(session->wait(20).exitCode, 0);
    EXPECT_EQ(display(kExternalUUID)["mirrorOf"], 0);
}

TEST_F(WorkerTest, PortraitCompanionRefusesWhileTheLockIsHeld) {
    start();
    const std::string lockPath = sim->environment().at("VISTREL_TMPDIR") + "/vistrel-scaling.lock";
    // O_CREAT covers the case where no worker has made the file yet, and O_CLOEXEC keeps the
    // helpers started below from inheriting the descriptor that holds the lock.
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    // Tiltwell gives up at once when the lock is taken, whereas a Brannock session waits for it.
    auto refused = sim->run(integration::helperPath("Tiltwell"), {"--tiltwell", "2", "800", "1200"}, 20);
    EXPECT_EQ(refused.exitCode, 2);
    ASSERT_EQ(refused.lines.size(), 1u);
    EXPECT_EQ(parse(refused.lines[0]), (Json{{"event", "error"}, {"message", "Virtual display unavailable."}}));
    ::flock(fd, LOCK_UN);
    ::close(fd);

    // The same arguments succeed once the lock is free, so the refusal above came from the lock
    // and not from the size.
    auto portrait = sim->spawn(integration::helperPath("Tiltwell"), {"--tiltwell", "2", "800", "1200"});
    auto ready = awaitEvent(*portrait, "ready", 60);
    ASSERT_TRUE(ready) << portrait->wait(5).standardError;
    EXPECT_EQ((*ready)["width"], 800);
    EXPECT_EQ((*ready)["height"], 1200);
    portrait->write("stop\n");
    EXPECT_TRUE(awaitEvent(*portrait, "stopped", 10, false));
    EXPECT_EQ(portrait->wait(10).exitCode, 0);

    // Equal sides do not count as portrait: 800 x 800 is refused although 800 x 1200 was accepted.
    auto square = sim->run(integration::helperPath("Tiltwell"), {"--tiltwell", "2", "800", "800"}, 20);
    EXPECT_EQ(square.exitCode, 2);
    // Brannock has no portrait entry.
    EXPECT_EQ(brannock({"--tiltwell", "2", "800", "1200"}).exitCode, 2);
}

TEST_F(WorkerTest, RefreshCapIsJournalledAndRestored) {
    start(std::string(WORKER_SCENARIOS) + "/laptop-144hz.json");
    const std::string uuid = "5A1E0C44-7B2D-4E19-9F3A-1C2D3E4F5A6B";
    const std::string journal = sim->folder() + "/refresh-cap.json";
    // Establishes the starting rate, without which the later return to 144 Hz would prove nothing.
    EXPECT_EQ(display(uuid)["physicalMode"]["refreshRate"], 144.0);

    auto unsupported = brannock({"--refresh-cap", "120", journal});
    EXPECT_EQ(unsupported.exitCode, 2);
    ASSERT_EQ(unsupported.lines.size(), 1u);
    EXPECT_EQ(parse(unsupported.lines[0])["error"], "Only a 60 Hz refresh cap is supported.");

    // The rate is read as a number, not matched as text: "60.0" works here and "60" is used in the
    // journal test.
    auto capped = brannock({"--refresh-cap", "60.0", journal});
    ASSERT_EQ(capped.exitCode, 0) << capped.standardError;
    Json reply = parse(capped.lines.at(0));
    EXPECT_EQ(reply["event"], "refresh-capped");
    ASSERT_EQ(reply["descriptors"].size(), 1u);
    EXPECT_EQ(reply["descriptors"][0]["originalMode"]["refreshRate"], 144.0);
    EXPECT_EQ(display(uuid)["physicalMode"]["refreshRate"], 60.0);

    // Capping again finds the display at 60 Hz and keeps the first original.
    auto again = brannock({"--refresh-cap", "60.0", journal});
    ASSERT_EQ(again.exitCode, 0);
    // No descriptors means this run changed nothing. The journal must still hold the 144 Hz entry:
    // had the second run overwritten it with 60, the restore below would have nothing better to
    // return to.
    EXPECT_TRUE(parse(again.lines.at(0))["descriptors"].empty());
    std::ifstream in(journal);
    Json saved = Json::parse(in, nullptr, false);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0]["originalMode"]["refreshRate"], 144.0);

    auto restored = brannock({"--restore-refresh", journal});
    ASSERT_EQ(restored.exitCode, 0) << restored.standardError;
    Json restoreReply = parse(restored.lines.at(0));
    EXPECT_EQ(restoreReply["event"], "refresh-restored");
    EXPECT_TRUE(restoreReply["remainingRecords"].empty());
    EXPECT_EQ(display(uuid)["physicalMode"]["refreshRate"], 144.0);

    // A journal that does not exist has nothing to restore, successfully.
    auto nothing = brannock({"--restore-refresh", sim->folder() + "/absent.json"});
    EXPECT_EQ(nothing.exitCode, 0);
    EXPECT_EQ(parse(nothing.lines.at(0))["event"], "refresh-restored");
}

// A journal that is not a plain file of the user is refused at once, with
// the scaling lock released: never read from a FIFO or a device.
TEST_F(WorkerTest, RefreshJournalThatIsNoPlainFileIsAnsweredPromptly) {
    start(std::string(WORKER_SCENARIOS) + "/laptop-144hz.json");
    const std::string fifo = sim->folder() + "/journal-fifo.json";
    const std::string zero = sim->folder() + "/journal-zero.json";
    // Nothing ever opens the other end, so a plain blocking open for reading would hang until the
    // deadline.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A link to a device with no end: reading it to the end would never finish. It also checks
    // that the link's target is judged, not just its name.
    ASSERT_EQ(::symlink("/dev/zero", zero.c_str()), 0);
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
    };
    const Case cases[] = {
        {"capFifo", {"--refresh-cap", "60", fifo}},
        {"restoreFifo", {"--restore-refresh", fifo}},
        {"capZeroLink", {"--refresh-cap", "60", zero}},
        {"restoreZeroLink", {"--restore-refresh", zero}},
    };
    for (const Case& c : cases) {
        auto run = brannock(c.arguments, 20);
        // Checked apart from the exit code so that a hang is reported as a hang.
        EXPECT_FALSE(run.timedOut) << c.name;
        EXPECT_EQ(run.exitCode, 2) << c.name;
        ASSERT_EQ(run.lines.size(), 1u) << c.name;
        EXPECT_EQ(parse(run.lines[0])["error"], "Refresh journal is unreadable or invalid.") << c.name;
    }
}

// A healthy-layout file that is a FIFO counts as no file: the session still
// answers its controller and restores the display on "stop".
TEST_F(WorkerTest, SessionTreatsAFifoHealthFileAsAbsent) {
    start();
    const std::string health = sim->environment().at("VISTREL_TMPDIR") + "/vistrel-healthy.json";
    // Has to exist before the session starts, so that the worker meets it from set-up onwards.
    ASSERT_EQ(::mkfifo(health.c_str(), 0600), 0);
    auto session = startSession(sessionRequest(2560, 1440));
    ASSERT_TRUE(readyEvent.is_object());
    session->write("keep\n");
    ASSERT_TRUE(awaitEvent(*session, "kept", 10));
    session->write("stop\n");
    ASSERT_TRUE(awaitEvent(*session, "stopped", 30, false));
    EXPECT_EQ(session->wait(20).exitCode, 0);
    EXPECT_EQ(display(kExternalUUID)["mirrorOf"], 0);
}

TEST_F(WorkerTest, SessionSurvivesAnUnpluggedMonitor) {
    start();
    const std::string request = sessionRequest(2560, 1440);
    auto session = startSession(request);
    ASSERT_TRUE(readyEvent.is_object());
    session->write("keep\n");
    ASSERT_TRUE(awaitEvent(*session, "kept", 10));
    // Only a session that has taken a healthy layout showing its own mirror as
    // its last good one can recover. It then rewrites its request's recovery
    // layout with it; the health file is no proof, since the set-up's own
    // arrangement step writes it too, before the session has taken it.
    auto recordsOwnMirror = [&] {
        auto text = platform::files::readFile(request);
        if (!text) return false;
        Json record = Json::parse(*text, nullptr, false);
        if (!record.is_object() || !record.contains("layout") || !record["layout"].is_array()) return false;
        for (const Json& entry : record["layout"])
            if (entry.is_object() && entry.value("uuid", std::string()) == kExternalUUID)
                return entry.value("mirrorOf", Json()) == readyEvent["virtualID"];
        return false;
    };
    // The wait pings as the controller does: a worker that hears nothing for
    // 5 s restores and exits, which a loaded machine reached here.
    int polls = 0;
    ASSERT_TRUE(integration::waitUntil([&] {
        // Pings on the first poll and then on every fiftieth, enough to keep the session alive
        // without flooding its input.
        if (polls++ % 50 == 0) session->write("ping\n");
        return recordsOwnMirror();
    }, 20));
    // The unplug command below runs without pings, so the session's silence is reset just before
    // it.
    session->write("ping\n");
    ASSERT_EQ(sim->sim({"unplug", "2"}).exitCode, 0);
    auto lost = awaitEvent(*session, "connection-lost", 20);
    ASSERT_TRUE(lost) << session->wait(5).standardError << "\n" << session->lines().back();
    // The reported frame keeps the scaled width of 2560 and the old position, although the monitor
    // itself is gone.
    EXPECT_EQ((*lost)["frame"]["width"], 2560);
    EXPECT_EQ((*lost)["frame"]["x"], 1440.0);
    ASSERT_EQ(sim->sim({"plug", "2"}).exitCode, 0);
    auto back = awaitEvent(*session, "connection-restored", 30);
    ASSERT_TRUE(back);
    // The same id as before shows that the virtual display outlived the unplugging and was
    // mirrored again rather than replaced.
    EXPECT_EQ((*back)["source"], readyEvent["virtualID"]);
    EXPECT_EQ(display(kExternalUUID)["mirrorOf"], readyEvent["virtualID"]);
    session->closeStandardInput();  // a controller that goes away
    // Standard input is closed, so there is nothing left to ping through.
    auto stopped = awaitEvent(*session, "stopped", 60, false);
    ASSERT_TRUE(stopped);
    EXPECT_EQ((*stopped)["reason"], "Controller closed; previous display settings restored.");
    EXPECT_EQ(session->wait(20).exitCode, 0);
    EXPECT_EQ(display(kExternalUUID)["mirrorOf"], 0);
}

TEST_F(WorkerTest, SubToolRepliesAndRefusals) {
    start();
    auto mode = brannock({"--mode", "2"});
    ASSERT_EQ(mode.exitCode, 0);
    EXPECT_EQ(parse(mode.lines.at(0))["mode"]["width"], 1920);
    auto links = brannock({"--mirror-links", "2"});
    ASSERT_EQ(links.exitCode, 0);
    // An unscaled display has an empty list of links but is still reported as online.
    EXPECT_EQ(parse(links.lines.at(0)), (Json{{"links", Json::array()}, {"online", true}}));
    auto detachReal = brannock({"--detach", "2"});  // not one of the worker's own displays
    EXPECT_EQ(detachReal.exitCode, 2);
    EXPECT_TRUE(detachReal.lines.empty());
    auto activate = brannock({"--activate", "2", "1920", "1080"});
    EXPECT_EQ(activate.exitCode, 2);
    EXPECT_EQ(parse(activate.lines.at(0)), (Json{{"error", "Not owned"}, {"vendor", 7789}}));
    // A missing record is answered as a disconnected display, with target 0, and not as a
    // malformed request.
    auto restore = brannock({"--restore", sim->folder() + "/missing.json"});
    EXPECT_EQ(restore.exitCode, 2);
    EXPECT_EQ(parse(restore.lines.at(0)),
              (Json{{"event", "restore-disconnected"}, {"target", 0}, {"expectedUUID", ""}, {"actualUUID", ""}}));
    // The longer form with a cap of 75 is refused without output; the shorter form below leaves
    // the last two values out and is accepted.
    auto nativeCap = brannock({"--native-configure", "2", kExternalUUID, "1920", "1080", "0", "75"});
    EXPECT_EQ(nativeCap.exitCode, 2);
    EXPECT_TRUE(nativeCap.lines.empty());
    auto native = brannock({"--native-configure", "2", kExternalUUID, "1600", "900"});
    ASSERT_EQ(native.exitCode, 0) << native.standardError;
    // Here "error" is a number, 0 for success; the refusal below puts a text under the same key.
    EXPECT_EQ(parse(native.lines.at(0))["error"], 0);
    // 1600 points at two pixels each give 3200.
    EXPECT_EQ(display(kExternalUUID)["mode"]["pixelsWide"], 3200);
    auto unavailable = brannock({"--native-configure", "2", kExternalUUID, "1234", "900"});
    EXPECT_EQ(unavailable.exitCode, 2);
    EXPECT_EQ(parse(unavailable.lines.at(0))["error"],
              "This size and rendering quality are not available as a native mode.");
}

namespace {

// True once the kernel lists `pid` as waiting for a file lock.
bool waitsForLock(pid_t pid) {
    std::ifstream locks("/proc/locks");
    std::string line;
    // The spaces make the match exact: " 12 " is found neither in " 123 " nor in " 412 ".
    const std::string needle = " " + std::to_string(pid) + " ";
    // In /proc/locks a blocked request is marked with "->", while the holder's own line has no
    // arrow. If the file cannot be opened, the loop ends at once and the answer is false.
    while (std::getline(locks, line))
        if (line.find("->") != std::string::npos && line.find(needle) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST_F(WorkerTest, SessionWaitsWhileAnotherWorkerHoldsTheLock) {
    start();
    const std::string lockPath = sim->environment().at("VISTREL_TMPDIR") + "/vistrel-scaling.lock";
    int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    // Spawned directly, because startSession() would wait for a "ready" that cannot come while
    // this test holds the lock.
    auto session = sim->spawn(integration::helperPath("Brannock"), {sessionRequest(2560, 1440)});
    bool waiting = false;
    // At most 200 turns of 0.05 seconds, so about 10 seconds for the worker to reach the lock.
    for (int turn = 0; turn < 200 && !waiting; ++turn) {
        waiting = waitsForLock(session->pid());
        // A match that never succeeds turns the wait into a short pause.
        if (!waiting) session->waitForLine([](const std::string&) { return false; }, 0.05);
    }
    // The wait has to be confirmed before the output is checked; a worker that had barely started
    // would have written nothing either.
    EXPECT_TRUE(waiting);
    EXPECT_TRUE(session->lines().empty());  // nothing changed, nothing reported, while it waits
    ::flock(fd, LOCK_UN);
    ::close(fd);
    // Even "starting" comes only after the lock is free, so a controller hears nothing from a
    // queued session.
    EXPECT_TRUE(awaitEvent(*session, "starting", 30));
    EXPECT_TRUE(awaitEvent(*session, "ready", 90));
    session->write("stop\n");
    EXPECT_TRUE(awaitEvent(*session, "stopped", 60, false));
    EXPECT_EQ(session->wait(20).exitCode, 0);
}

TEST_F(WorkerTest, ArrangementIsAppliedOrRejected) {
    start();
    Json before = displays();
    ASSERT_EQ(before.size(), 2u);
    Json desired = before;
    // At 1920 wide, an x of -1920 puts the right edge at 0, to the left of the main display.
    desired[1]["x"] = -1920.0;
    Json halfPoint = before;
    // Positions must be whole points, so 10.5 is refused.
    halfPoint[1]["x"] = 10.5;
    Json movedMain = before;
    // The main display has to stay where it is; other displays are arranged around it.
    movedMain[0]["y"] = 8.0;
    // Both refusals must leave the layout alone, since the accepted request below still relies on
    // the same "before".
    for (const Json& bad : {halfPoint, movedMain}) {
        auto rejected = brannock({"--arrange", writeFile("arrange.json", Json{{"before", before}, {"desired", bad}}.dump())});
        EXPECT_EQ(rejected.exitCode, 2);
        EXPECT_EQ(parse(rejected.lines.at(0))["event"], "arrangement-rejected");
    }
    auto arranged = brannock({"--arrange", writeFile("arrange.json", Json{{"before", before}, {"desired", desired}}.dump())});
    ASSERT_EQ(arranged.exitCode, 0) << arranged.standardError;
    EXPECT_EQ(parse(arranged.lines.at(0))["event"], "arranged");
    EXPECT_EQ(display(kExternalUUID)["x"], -1920.0);
    // The same request again no longer starts from the present layout.
    auto stale = brannock({"--arrange", sim->folder() + "/arrange.json"});
    EXPECT_EQ(stale.exitCode, 2);
    EXPECT_EQ(parse(stale.lines.at(0))["event"], "arrangement-rejected");
}

TEST_F(WorkerTest, ShutdownPlanIsPreparedAndVerified) {
    start();
    const std::string request = sessionRequest(2560, 1440);
    auto session = startSession(request);
    ASSERT_TRUE(readyEvent.is_object());
    std::ifstream recordFile(request);
    std::stringstream record;
    record << recordFile.rdbuf();
    // The records are passed as JSON text in the argument, not as a path; the brackets make a list
    // of one out of this session's record.
    auto prepared = brannock({"--prepare-shutdown", "[" + record.str() + "]"});
    ASSERT_EQ(prepared.exitCode, 0) << prepared.standardError;
    Json plan = parse(prepared.lines.at(0));
    ASSERT_EQ(plan["sources"].size(), 1u);
    EXPECT_EQ(plan["sources"][0]["id"], readyEvent["virtualID"]);
    // Saved now, while the session is running, and checked only after it has stopped and the
    // display is back.
    const std::string planPath = writeFile("vistrel-shutdown-test.json", prepared.lines.at(0));

    session->write("stop\n");
    EXPECT_TRUE(awaitEvent(*session, "stopped", 60, false));
    EXPECT_EQ(session->wait(20).exitCode, 0);
    auto verified = brannock({"--finalize-shutdown", planPath});
    EXPECT_EQ(verified.exitCode, 0) << verified.standardError;
    EXPECT_EQ(parse(verified.lines.at(0))["event"], "shutdown-verified");

    Json stalePlan = plan;
    // Only createdAt differs from the plan that was just verified, so its age alone causes the
    // failure.
    stalePlan["createdAt"] = plan["createdAt"].get<double>() - 200;
    auto stale = brannock({"--finalize-shutdown", writeFile("stale.json", stalePlan.dump())});
    EXPECT_EQ(stale.exitCode, 2);
    EXPECT_EQ(parse(stale.lines.at(0))["event"], "shutdown-verification-failed");
    // An empty list of sessions gives no plan, and that is reported as an event of its own.
    EXPECT_EQ(parse(brannock({"--prepare-shutdown", "[]"}).lines.at(0))["event"], "shutdown-plan-unavailable");
}
