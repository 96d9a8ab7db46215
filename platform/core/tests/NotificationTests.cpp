/*
 * Checks two ways of delivering notifications: `NotificationCenter` calls observers within the
 * process, and `DistributedNotificationCenter` reaches other centres through socket files in a
 * shared folder. A post on the main thread is delivered before it returns, while one from another
 * thread or another centre arrives when the main loop turns, so those tests run the loop before
 * they look. Resetting the token from `addObserver` ends the observation, which is why tests hold
 * tokens they never read. The distributed tests also send raw bytes and leave stray files to check
 * that a listener keeps working.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/core/Json.h"
#include "platform/core/LaunchedProcess.h"
#include "platform/core/Notifications.h"
#include "platform/core/PropertyList.h"
#include "platform/testing/TestSystem.h"

using platform::DistributedNotificationCenter;
using platform::Notification;
using platform::NotificationCenter;
using platform::testing::TestSystem;
namespace plist = platform::plist;

namespace {

constexpr platform::Seconds kDeliveryDeadline{20.0};

// ------------------------------------------------------------- in-process

TEST(NotificationCenter, DeliversByNameOnTheMainThread) {
    TestSystem system;
    NotificationCenter centre(system.mainRunLoop());
    std::vector<std::string> seen;
    auto a = centre.addObserver("A", [&](const Notification& n) { seen.push_back("A:" + n.object.value_or("-")); });
    // An empty name observes notifications of every name.
    auto all = centre.addObserver("", [&](const Notification& n) { seen.push_back("all:" + n.name); });
    auto b = centre.addObserver("B", [&](const Notification&) { seen.push_back("B"); });

    centre.post("A", std::string("obj"));
    EXPECT_EQ(seen, (std::vector<std::string>{"A:obj", "all:A"})) << "delivered before post returns";

    a.reset();
    seen.clear();
    centre.post("A");
    EXPECT_EQ(seen, std::vector<std::string>{"all:A"});

    seen.clear();
    bool onMain = false;
    auto main = centre.addObserver("C", [&](const Notification&) { onMain = system.loop().isMainThread(); });
    // `join` makes sure that the post has returned, so the empty `seen` below shows a delivery
    // that is queued and not one still on its way.
    std::thread([&] { centre.post("C"); }).join();
    EXPECT_TRUE(seen.empty()) << "another thread's post waits for the main loop";
    system.runUntilIdle();
    EXPECT_EQ(seen, std::vector<std::string>{"all:C"});
    EXPECT_TRUE(onMain);
}

TEST(NotificationCenter, ObserverRemovedDuringDeliveryIsNotCalled) {
    TestSystem system;
    NotificationCenter centre(system.mainRunLoop());
    // Declared before the first observer, whose callback refers to it, and filled only after that
    // observer is registered.
    platform::ObserverToken second;
    int firstCalls = 0, secondCalls = 0;
    auto first = centre.addObserver("N", [&](const Notification&) {
        ++firstCalls;
        // Runs while the post is still going through its observers. The second one was registered
        // when the post began and must be skipped all the same. On the second post the token is
        // already empty and the reset does nothing.
        second.reset();
    });
    second = centre.addObserver("N", [&](const Notification&) { ++secondCalls; });
    centre.post("N");
    centre.post("N");
    EXPECT_EQ(firstCalls, 2);
    EXPECT_EQ(secondCalls, 0);
}

// ------------------------------------------------------------ distributed

plist::Dictionary sampleInfo() {
    // The values are chosen to show lost types: 1, 1.0 and true would become equal if only their
    // number survived. The bytes 0 and 255, the half second and the non-ASCII text would suffer
    // from a careless text encoding.
    plist::Dictionary nested{{"flag", false}};
    return plist::Dictionary{
        {"integer", plist::Value(1)},
        {"real", plist::Value(1.0)},
        {"bool", plist::Value(true)},
        {"text", plist::Value("caf\xC3\xA9")},
        {"data", plist::Value(plist::Data{0, 1, 255})},
        {"date", plist::Value(plist::Date{800000000.5})},
        {"list", plist::Value(plist::Array{plist::Value(2), plist::Value("x")})},
        {"$key", plist::Value(nested)},
    };
}

// Returns bare file names, in whatever order the folder lists them. A missing folder gives an
// empty list.
std::vector<std::string> socketsIn(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n.size() > 5 && n.substr(n.size() - 5) == ".sock") names.push_back(n);
        }
        ::closedir(d);
    }
    return names;
}

// The caller owns the returned descriptor and must close it; -1 means that no connection was made.
int connectTo(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Leaves a terminating zero even when the path is too long for `sun_path`, in which case the
    // path is cut.
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class DistributedTest : public ::testing::Test {
protected:
    TestSystem system;
    // Initialised from `system`, which must therefore be declared above it. The folder is not
    // created here; a centre does that.
    std::string folder = system.root() + "/run/notifications";
};

TEST_F(DistributedTest, ReachesAnotherCentreWithTypesKeptButNotItself) {
    DistributedNotificationCenter listener(system.mainRunLoop(), folder, ::getuid());
    DistributedNotificationCenter poster(system.mainRunLoop(), folder, ::getuid());
    std::vector<Notification> received;
    int ownDeliveries = 0;
    auto token = listener.addObserver("VistrelReopenControls", [&](const Notification& n) { received.push_back(n); });
    auto other = listener.addObserver("Other", [&](const Notification&) { ADD_FAILURE() << "wrong name"; });
    // Observes every name, so a count that stays at 0 proves that a centre does not receive its
    // own posts.
    auto own = poster.addObserver("", [&](const Notification&) { ++ownDeliveries; });

    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // Only the owner may enter the folder, since whoever can reach a socket could send to it.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto sockets = socketsIn(folder);
    ASSERT_EQ(sockets.size(), 2u);
    // A socket's name begins with the pid of its process and a dash. Both centres live in this
    // process, so it does not matter which one is listed first.
    EXPECT_EQ(sockets[0].rfind(std::to_string(::getpid()) + "-", 0), 0u);

    Notification n{"VistrelReopenControls", std::string("4242"), sampleInfo()};
    ASSERT_TRUE(poster.post(n).ok());
    ASSERT_TRUE(system.loop().waitFor([&] { return !received.empty(); }, kDeliveryDeadline));
    EXPECT_EQ(received[0].name, n.name);
    EXPECT_EQ(received[0].object, n.object);
    EXPECT_TRUE(received[0].userInfo == n.userInfo);
    // An absent object must arrive as absent and not as an empty text.
    ASSERT_TRUE(poster.post(Notification{"VistrelReopenControls", std::nullopt, {}}).ok());
    ASSERT_TRUE(system.loop().waitFor([&] { return received.size() == 2; }, kDeliveryDeadline));
    EXPECT_FALSE(received[1].object.has_value());
    EXPECT_TRUE(received[1].userInfo.empty());
    EXPECT_EQ(ownDeliveries, 0);
    EXPECT_EQ(listener.refusedPeers(), 0u);
}

TEST_F(DistributedTest, PeerOfAnotherUserIsRefusedAndCounted) {
    // Expects peers with a user id one above ours, so a connection from this very process plays
    // the foreign user.
    DistributedNotificationCenter strict(system.mainRunLoop(), folder, ::getuid() + 1);
    DistributedNotificationCenter poster(system.mainRunLoop(), folder, ::getuid());
    int delivered = 0;
    auto token = strict.addObserver("", [&](const Notification&) { ++delivered; });
    // The refusal happens at the listener: the poster still reports success.
    ASSERT_TRUE(poster.post(Notification{"Hello", std::nullopt, {}}).ok());
    ASSERT_TRUE(system.loop().waitFor([&] { return strict.refusedPeers() == 1; }, kDeliveryDeadline));
    system.runUntilIdle();
    EXPECT_EQ(delivered, 0);
}

TEST_F(DistributedTest, StaleSocketsAreRemovedAndOtherFilesKept) {
    DistributedNotificationCenter listener(system.mainRunLoop(), folder, ::getuid());
    int delivered = 0;
    auto token = listener.addObserver("", [&](const Notification&) { ++delivered; });
    // A listener that died: its socket file stays behind.
    std::string stale = folder + "/1-dead.sock";
    // Binding creates the socket file and closing the descriptor does not remove it, which leaves
    // a path that nobody listens on.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", stale.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
    // Carries the same suffix as a socket but is a regular file, so the name alone must not decide
    // what gets removed.
    std::string plain = folder + "/not-a-socket.sock";
    FILE* f = std::fopen(plain.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);

    DistributedNotificationCenter poster(system.mainRunLoop(), folder, ::getuid());
    ASSERT_TRUE(poster.post(Notification{"Hello", std::nullopt, {}}).ok());
    ASSERT_TRUE(system.loop().waitFor([&] { return delivered == 1; }, kDeliveryDeadline));
    EXPECT_NE(::access(stale.c_str(), F_OK), 0);
    EXPECT_EQ(::access(plain.c_str(), F_OK), 0);
}

TEST_F(DistributedTest, MalformedMessagesAreDroppedAndTheListenerGoesOn) {
    DistributedNotificationCenter listener(system.mainRunLoop(), folder, ::getuid());
    std::vector<std::string> names;
    auto token = listener.addObserver("", [&](const Notification& n) { names.push_back(n.name); });
    auto sockets = socketsIn(folder);
    ASSERT_EQ(sockets.size(), 1u);
    std::string path = folder + "/" + sockets[0];
    // Builds a message as it travels: the length in four bytes, highest first, then the body.
    // `[1,2]` has five bytes and gets the prefix 00 00 00 05.
    auto frame = [](const std::string& body) {
        std::string f(4, '\0');
        auto n = static_cast<std::uint32_t>(body.size());
        f[0] = char(n >> 24), f[1] = char(n >> 16), f[2] = char(n >> 8), f[3] = char(n);
        return f + body;
    };
    // Each entry fails at a different stage: length, JSON syntax, top-level type, then fields. The
    // last one announces 13 bytes but sends only 5 of them before the connection closes.
    const std::string garbage[] = {
        std::string("\xFF\xFF\xFF\xFF", 4) + "huge",  // over the size limit
        std::string(4, '\0'),                          // empty message
        frame("not json"),
        frame("[1,2]"),
        frame(R"({"object":"x"})"),                    // no name
        frame(R"({"name":"Bad","object":7})"),         // object not text
        frame(R"({"name":"Bad","userInfo":[1]})"),     // user info not a dictionary
        frame(R"({"name":"Cut")").substr(0, 9),        // peer closes mid-message
    };
    for (const auto& bytes : garbage) {
        int fd = connectTo(path);
        ASSERT_GE(fd, 0);
        // `MSG_NOSIGNAL` turns a connection already closed by the listener into a failed check
        // instead of a SIGPIPE that would end the test program.
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }
    DistributedNotificationCenter poster(system.mainRunLoop(), folder, ::getuid());
    // Sent after the garbage: its arrival shows that the listener survived, and a "Bad" beside it
    // would show that a malformed message got through.
    ASSERT_TRUE(poster.post(Notification{"Good", std::nullopt, {}}).ok());
    ASSERT_TRUE(system.loop().waitFor([&] { return !names.empty(); }, kDeliveryDeadline));
    system.runUntilIdle();
    EXPECT_EQ(names, std::vector<std::string>{"Good"});
}

TEST_F(DistributedTest, FolderThatIsALinkIsRefused) {
    std::string real = system.root() + "/real";
    // A proper folder with mode 0700, so the link is the only thing left to refuse.
    ASSERT_EQ(::mkdir(real.c_str(), 0700), 0);
    std::string link = system.root() + "/link";
    ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
    DistributedNotificationCenter centre(system.mainRunLoop(), link, ::getuid());
    EXPECT_FALSE(centre.start().ok());
    EXPECT_TRUE(socketsIn(real).empty());
}

#ifdef VISTREL_NOTIFY_PEER
// The notifications cross a real process boundary both ways.
TEST_F(DistributedTest, ReachesAndArrivesFromAnotherProcess) {
    const std::string peer = VISTREL_NOTIFY_PEER;
    auto peerOptions = [&peer](std::vector<std::string> arguments) {
        platform::LaunchOptions o;
        o.executable = peer;
        o.arguments = std::move(arguments);
        return o;
    };
    // The typed form of JSON carries the value types along, so the dictionary can cross as a plain
    // command-line argument and be compared for equality afterwards.
    std::string infoJson = platform::json::compact(plist::toTypedJson(plist::Value(sampleInfo())));

    // The other process posts; we listen.
    DistributedNotificationCenter listener(system.mainRunLoop(), folder, ::getuid());
    std::optional<Notification> received;
    auto token = listener.addObserver("FromPeer", [&](const Notification& n) { received = n; });
    // Blocks without turning our loop; the notification is handed to the observer in the `waitFor`
    // that follows.
    auto posted = platform::runProcess(
        peerOptions({"post", folder, "FromPeer", "peer-object", infoJson}));
    ASSERT_TRUE(posted.ok()) << posted.error().message;
    EXPECT_EQ(posted->termination.exitCode, 0);
    ASSERT_TRUE(system.loop().waitFor([&] { return received.has_value(); }, kDeliveryDeadline));
    EXPECT_EQ(received->object, std::optional<std::string>("peer-object"));
    EXPECT_TRUE(received->userInfo == sampleInfo());

    // The other process listens; we post once it says it is ready.
    auto process = platform::LaunchedProcess::create(system, peerOptions({"listen", folder, "ToPeer"}));
    std::vector<std::string> lines;
    std::optional<platform::Termination> end;
    process->onLine = [&](const std::string& l) { lines.push_back(l); };
    process->onTermination = [&](const platform::Termination& t) { end = t; };
    ASSERT_TRUE(process->launch().ok());
    // Also stops when the peer ends early, so the check below fails at once instead of after the
    // deadline.
    ASSERT_TRUE(system.loop().waitFor([&] { return !lines.empty() || end; }, kDeliveryDeadline));
    ASSERT_EQ(lines, std::vector<std::string>{"ready"});
    // Must come after "ready": a post made before the peer listens would not reach it.
    ASSERT_TRUE(listener.post(Notification{"ToPeer", std::string("ours"), sampleInfo()}).ok());
    ASSERT_TRUE(system.loop().waitFor([&] { return end.has_value(); }, kDeliveryDeadline));
    EXPECT_EQ(end->exitCode, 0);
    // The second line is the peer's own account of what it received, as JSON.
    ASSERT_EQ(lines.size(), 2u);
    auto line = platform::json::parse(lines[1]);
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ((*line)["name"], "ToPeer");
    EXPECT_EQ((*line)["object"], "ours");
    auto info = plist::fromTypedJson((*line)["userInfo"]);
    ASSERT_TRUE(info.ok());
    EXPECT_TRUE(*info == plist::Value(sampleInfo()));
}
#endif

}  // namespace
