// Windows across processes: a child's windows and Metal picture reach the
// real server's window list and compositor surfaces and go when it is
// killed; descriptors no window server should take are refused harmlessly.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/core/Json.h"
#include "platform/core/SharedMemory.h"
#include "platform/windows/WindowServer.h"
#include "tests/integration/sim/RawConnection.h"
#include "tests/integration/sim/SimClientTest.h"

using namespace std::chrono_literals;

using platform::sim::Json;

namespace {

// Checks that windows made by one process are seen by others and vanish with their owner, and that
// the server turns down shared-memory descriptors it could not rely on. A child process, a raw
// socket and the command line act on the server, while server() gives this client's view of the
// result. A child's death is noticed some time after the kill, so that test waits on the loop,
// whereas command-line changes are read back as soon as the command has ended.
class SimWindows : public SimClientTest {
protected:
    platform::WindowServer& server() { return system.get<platform::WindowServer>(); }
};

// Returns a copy of the entry. One without a number reads as 0, so it can match only a search for
// 0.
std::optional<Json> windowIn(const Json& list, platform::WindowNumber number) {
    for (const Json& w : list)
        if (w.value("number", 0u) == number) return w;
    return std::nullopt;
}

TEST_F(SimWindows, AChildsWindowsAreListedAndGoWhenItIsKilled) {
    auto child = env->spawn(WINDOW_CHILD, {});
    ASSERT_TRUE(child);
    // The child prints this only after both windows were ordered front and its drawable was
    // presented, so the checks below need no further waiting.
    auto line = child->waitForLine([](const std::string& l) { return l.rfind("windows ", 0) == 0; }, 20);
    ASSERT_TRUE(line) << "child said nothing";
    unsigned picture = 0, metal = 0;
    ASSERT_EQ(std::sscanf(line->c_str(), "windows %u %u", &picture, &metal), 2);

    auto described = server().describeWindows({picture, metal});
    ASSERT_EQ(described.size(), 2u);
    EXPECT_EQ(described[0].ownerPID, child->pid());
    EXPECT_EQ(described[0].bounds, platform::Rect(40, 40, 64, 32));
    EXPECT_EQ(described[1].onScreen, true);
    // The point lies in the picture window, which spans 40 to 104 across and 40 to 72 down. The
    // Metal window starts at 140 across, so it cannot be the answer.
    EXPECT_EQ(server().topmostWindowAt({50, 50}), picture);
    auto listed = env->sim({"--json", "windows"});
    ASSERT_EQ(listed.exitCode, 0) << listed.standardError;
    // The output may be spread over several lines, so they are joined before parsing.
    std::string all;
    for (const auto& l : listed.lines) all += l;
    auto json = platform::json::parse(all);
    ASSERT_TRUE(json);
    EXPECT_TRUE(windowIn((*json)["windows"], metal));

    child->signal(SIGKILL);
    child->wait(10);
    ASSERT_TRUE(system.loop().waitFor([&] { return server().describeWindows({picture, metal}).empty(); }, 10s));
    EXPECT_EQ(server().topmostWindowAt({50, 50}), 0u);
    auto log = actionLog();
    // Both windows must go in a single entry, hence count=2. Only its start and the "(closed)"
    // mark are compared, not the text between them.
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& l) {
        return l.rfind("windows-gone count=2 ", 0) == 0 && l.find("(closed)") != std::string::npos;
    }));
}

TEST_F(SimWindows, DescriptorsThatCouldFaultTheServerAreRefused) {
    RawConnection raw(env->socketPath());
    ASSERT_TRUE(raw.connected());
    // Asks for 16 rows of 64 bytes, so the memory behind the descriptor must hold 1024 bytes. The
    // id names both the request and the buffer. The result is empty if sending failed or no reply
    // came.
    auto buffer = [&](std::uint64_t id, const std::vector<int>& fds) {
        Json request{{"id", id}, {"op", "windows.buffer"}, {"buffer", id}, {"width", 16}, {"height", 16}, {"bytesPerRow", 64}};
        return raw.sendText(request.dump(), fds) ? raw.next() : std::nullopt;
    };
    // A missing reply does not count as a refusal, so a server that merely dropped the connection
    // would fail the test.
    auto failed = [](const std::optional<Json>& reply) { return reply && reply->contains("failure"); };

    // Unsealed: the sender could shrink it under the compositor.
    platform::UniqueFd unsealed(::memfd_create("unsealed", MFD_CLOEXEC));
    // The size is exactly the 1024 bytes needed, which leaves the missing seals as the ground for
    // refusal.
    ASSERT_EQ(::ftruncate(unsealed.get(), 1024), 0);
    EXPECT_TRUE(failed(buffer(1, {unsealed.get()})));
    // A pipe, and a sealed memory file too small for its rows.
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    EXPECT_TRUE(failed(buffer(2, {p[0]})));
    ::close(p[0]);
    ::close(p[1]);
    auto small = platform::SharedMemory::create(512, "small");
    ASSERT_TRUE(small);
    // At 64 bytes a row, 512 bytes hold only 8 of the 16 rows.
    EXPECT_TRUE(failed(buffer(3, {(*small)->fd()})));
    // The server goes on serving the connection and the others.
    auto good = platform::SharedMemory::create(1024, "good");
    ASSERT_TRUE(good);
    // The same request with a large enough sealed file is accepted, so the refusals above were due
    // to the descriptors and not to the form of the request.
    auto reply = buffer(4, {(*good)->fd()});
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->contains("result")) << reply->dump();
    EXPECT_EQ(server().describeWindows({}).size(), 0u);
    EXPECT_EQ(env->sim({"windows"}).exitCode, 0);
}

}  // namespace

namespace {

// The default world's other applications, moved and covered from the command line.
TEST_F(SimWindows, CommandLineWordsMoveCoverAndQueryWindows) {
    // Output that is not JSON gives a null value, so commands run without --json can use this
    // helper too. A nonzero exit is recorded, but the test goes on.
    auto run = [&](const std::vector<std::string>& args) {
        auto r = env->sim(args);
        EXPECT_EQ(r.exitCode, 0) << args[0] << ": " << r.standardError;
        std::string all;
        for (const auto& l : r.lines) all += l;
        return platform::json::parse(all).value_or(Json());
    };
    auto notes = server().windowDescriptions(platform::window_list::onScreenOnly | platform::window_list::excludeDesktopElements);
    // The window is found by its name and its number taken from there, so the test does not depend
    // on how the world numbers its windows.
    auto it = std::find_if(notes.begin(), notes.end(), [](const auto& d) { return d.name == "Notes"; });
    ASSERT_NE(it, notes.end());
    const std::string number = std::to_string(it->number);
    run({"window", "move", number, "300", "200"});
    EXPECT_EQ(server().describeWindows({it->number})[0].bounds, platform::Rect(300, 200, 640, 420));
    // The point is 10 in and 10 down from the corner the window was just moved to, 300,200.
    Json at = run({"--json", "windows-at", "310", "210"});
    EXPECT_EQ(at.value("topmost", 0u), it->number);
    run({"window", "hide", number});
    EXPECT_EQ(server().describeWindows({it->number})[0].onScreen, false);

    run({"mission-control", "on", "4k"});
    int covering = 0;
    for (const auto& d : server().windowDescriptions(17))
        if (d.layer == platform::window_level::missionControl) ++covering;
    // Mission control was turned on for the 4k display only, so a single window covers.
    EXPECT_EQ(covering, 1);
    run({"mission-control", "off"});
    run({"windows", "number-list", "off"});
    EXPECT_FALSE(server().windowNumbers(17));
    // Calls env->sim directly because run() expects an exit status of 0, while a window that is
    // not given as a number is refused with 2.
    EXPECT_EQ(env->sim({"window", "move", "nope", "1", "2"}).exitCode, 2);
}

}  // namespace
