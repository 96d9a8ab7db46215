/*
 * Connects a program to the simulated window server over a Unix socket and carries JSON frames
 * both ways. connectToServer opens the socket, hands it to a transport owned by a ClientCore,
 * starts the reader thread and then says hello. Calls block until that thread delivers the reply
 * with their id, while events go from it straight to the core. displayFramesFromEnvironment works
 * without all this: it asks one question on a socket of its own and closes it. Both ways accept
 * only a server run by the same user.
 */
#include "platform/sim/SocketClient.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "platform/core/Bundle.h"
#include "platform/core/Duration.h"
#include "platform/core/Json.h"
#include "platform/core/System.h"
#include "platform/sim/ClientCore.h"
#include "platform/sim/ClientServices.h"
#include "platform/sim/Framing.h"

namespace platform::sim {

namespace {

// How long a call waits for its reply before the connection counts as lost.
constexpr Seconds kReplyTimeout{60};

// Owns the socket and the thread that reads it. mutex_ guards closed_ and the waiting calls,
// writeMutex_ keeps frames from mixing on the wire; where both are needed, mutex_ is taken first.
class SocketTransport final : public Transport {
public:
    explicit SocketTransport(int fd) : fd_(fd) {}
    ~SocketTransport() override {
        // The reader thread may hold the core's last reference while it
        // delivers an event; it then runs this and must not touch the
        // transport once back in its loop.
        if (readerId_ == std::this_thread::get_id() && readerEnded_) *readerEnded_ = true;
        close();
    }

    // Separate from the constructor because the core is built around an existing transport. The
    // weak reference avoids a cycle, since the core owns this object.
    void start(std::weak_ptr<ClientCore> core) {
        core_ = std::move(core);
        reader_ = std::thread([this] { readLoop(); });
        readerId_ = reader_.get_id();  // close() on the reader thread detaches it
    }

    // Sends a request and blocks until its reply arrives. The result is empty if the connection is
    // closed, the send fails or the wait times out. Ids of calls under way must differ, as the id
    // is all that links a reply to its caller.
    std::optional<Json> call(const Json& request, const std::vector<int>& descriptors) override {
        std::uint64_t id = request.value("id", std::uint64_t(0));
        std::unique_lock<std::mutex> lock(mutex_);
        if (closed_) return std::nullopt;
        // An empty slot marks the id as awaited. readLoop() drops replies without a slot, so it
        // has to exist before the request goes out.
        waiting_[id] = std::nullopt;
        {
            std::lock_guard<std::mutex> writing(writeMutex_);
            if (!sendAll(fd_, encodeFrame(json::compact(request)), descriptors)) {
                waiting_.erase(id);
                return std::nullopt;
            }
        }
        // Waiting releases mutex_, which the reader needs to store a reply. One condition serves
        // all callers, so each wakes for the others' replies too and checks its own slot.
        bool answered = arrived_.wait_for(lock, kReplyTimeout,
                                          [&] { return closed_ || waiting_[id].has_value(); });
        std::optional<Json> reply = answered ? std::move(waiting_[id]) : std::nullopt;
        // After a timeout this makes a late reply find no slot, so it is dropped.
        waiting_.erase(id);
        return reply;
    }

    // Sends without a slot, so nothing is waited for; true means only that the frame was sent.
    bool post(const Json& notice, const std::vector<int>& descriptors) override {
        std::lock_guard<std::mutex> lock(mutex_);  // as call(): close() waits for the send
        if (closed_) return false;
        std::lock_guard<std::mutex> writing(writeMutex_);
        return sendAll(fd_, encodeFrame(json::compact(notice)), descriptors);
    }

    void close() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // A finished close() leaves fd_ at -1, so the destructor can call it again after an
            // explicit close.
            if (fd_ < 0) return;
            closed_ = true;
        }
        ::shutdown(fd_, SHUT_RDWR);
        // The shutdown above ends a read in progress, so the join can finish, and the descriptor
        // is closed only afterwards. A thread cannot join itself, so on the reader thread it is
        // detached instead.
        if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
        else if (reader_.joinable()) reader_.detach();
        ::close(fd_);
        fd_ = -1;
        arrived_.notify_all();
    }

    bool isOpen() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return !closed_;
    }

private:
    void readLoop() {
        bool destroyed = false;  // set by the destructor run on this thread
        // The flag lives on this thread's stack, so it can still be read after the transport and
        // its members are gone.
        readerEnded_ = &destroyed;
        FrameReader reader;
        for (;;) {
            FrameReader::Status status = reader.readFrom(fd_);
            // Complete frames are handled before the status is looked at, so those that came with
            // the last read are not lost.
            while (auto frame = reader.next()) {
                auto message = json::parse(frame->payload);
                if (!message || !message->is_object()) continue;
                if (message->contains("event")) {
                    // Descriptors ride only on events; the concern's handler takes them.
                    if (auto core = core_.lock()) core->deliverEvent(*message, std::move(frame->fds));
                    if (destroyed) return;  // the core went with the reference above, and this transport with it
                    continue;
                }
                std::lock_guard<std::mutex> lock(mutex_);
                auto idIt = message->find("id");
                if (idIt == message->end() || !idIt->is_number_unsigned()) continue;
                auto w = waiting_.find(idIt->get<std::uint64_t>());
                // A reply nobody waits for any more is ignored.
                if (w != waiting_.end()) w->second = std::move(*message);
                arrived_.notify_all();
            }
            if (status != FrameReader::Status::ok) break;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Wakes every waiting call; those without a reply then return empty instead of sitting
            // out the timeout.
            closed_ = true;
            arrived_.notify_all();
        }
        // Called with mutex_ released, since isOpen(), call() and post() all lock it.
        if (auto core = core_.lock()) core->connectionEnded();
    }

    int fd_;
    std::weak_ptr<ClientCore> core_;
    std::thread reader_;
    std::thread::id readerId_;
    bool* readerEnded_ = nullptr;  // the reader thread's own flag, used only on that thread
    mutable std::mutex mutex_;
    std::mutex writeMutex_;
    std::condition_variable arrived_;
    // Request id to reply; an empty value means the call is still waiting.
    std::map<std::uint64_t, std::optional<Json>> waiting_;
    bool closed_ = false;
};

// Reads the name Linux keeps for the process. If it cannot be read, the process id stands in, as
// in "pid 4242".
std::string ownProcessName() {
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name.empty() ? "pid " + std::to_string(::getpid()) : name;
}

}  // namespace

Result<std::shared_ptr<ClientCore>> connectToServer(System& system, const std::string& socketPath,
                                                    const std::string& processName) {
    sockaddr_un address{};
    // The terminating zero must fit too, hence >=: with the 108 bytes Linux gives sun_path, the
    // longest path is 107 characters.
    if (socketPath.empty() || socketPath.size() >= sizeof(address.sun_path))
        return Error("the simulated window server's socket path is empty or too long");
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Error::fromErrno(errno, "socket");
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // Saved first, because closing the socket may overwrite errno.
        int err = errno;
        ::close(fd);
        return Error("cannot reach the simulated window server at " + socketPath + ": " + std::strerror(err));
    }
    ucred peer{};
    socklen_t len = sizeof peer;
    // Asks the kernel who is at the other end. A failed query is treated like a wrong user.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
        ::close(fd);
        return Error("the simulated window server at " + socketPath + " belongs to another user");
    }
    auto transport = std::make_unique<SocketTransport>(fd);
    // The core takes over the transport, yet start() needs the finished core, so this pointer
    // bridges the two steps.
    SocketTransport* raw = transport.get();
    auto core = std::make_shared<ClientCore>(system, std::move(transport));
    raw->start(core);
    // The bundle identifier names the process in the window server's list of
    // running applications, as the system's does.
    Json hello{{"process", processName}, {"pid", ::getpid()}};
    if (auto identifier = Bundle::main().identifier()) hello["bundleIdentifier"] = *identifier;
    // Must follow start(): without the reader thread nobody would deliver the reply and the call
    // would run into its timeout.
    auto reply = core->call("session.hello", hello);
    if (!reply.ok()) return Error("the simulated window server at " + socketPath + " did not answer: " + reply.message);
    return core;
}

// Returns the frames of the online displays that mirror no other, the main one first. Any failure
// to get an answer gives an empty list, not an error.
std::vector<Rect> displayFramesFromEnvironment() {
    std::vector<Rect> frames;
    const char* path = std::getenv(kSocketEnvironmentVariable);
    sockaddr_un address{};
    if (!path || !*path || std::strlen(path) >= sizeof(address.sun_path)) return frames;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path, std::strlen(path) + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return frames;
    ucred peer{};
    socklen_t len = sizeof peer;
    // A reply that does not come within a few seconds is no reply.
    timeval wait{5, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid() ||
        !sendAll(fd, encodeFrame(json::compact(Json{{"op", "admin.displays"}, {"id", 1}})))) {
        ::close(fd);
        return frames;
    }
    FrameReader reader;
    std::optional<Json> result;
    // Buffered frames are used up before the next read. Events and other replies are skipped, and
    // the limit on reads ends the loop even if they never stop.
    for (int reads = 0; reads < 1000 && !result; ++reads) {
        while (auto frame = reader.next()) {
            auto message = json::parse(frame->payload);
            if (message && message->is_object() && !message->contains("event") && message->value("id", 0) == 1) {
                result = message->value("result", Json::object());
                break;
            }
        }
        if (!result && reader.readFrom(fd) != FrameReader::Status::ok) break;
    }
    ::close(fd);
    if (!result) return frames;
    for (const Json& d : result->value("displays", Json::array())) {
        // A mirroring display is left out because it shows another display's area.
        if (!d.is_object() || !d.value("online", false) || d.value("mirrorOf", 0u) != 0 || !d.contains("bounds")) continue;
        // Bounds that do not parse cost only this display, not the whole list.
        try {
            const Rect bounds = rectFromJson(d["bounds"]);
            // The main display is known by its own flag or by the id in the result's "main" field.
            // With displays 1 and 2 and "main": 2, the frames come back as 2, 1.
            const bool main = d.value("main", false) || (result->contains("main") && (*result)["main"].is_number() &&
                                                          d.value("id", 0u) == (*result)["main"].get<unsigned>());
            if (main) frames.insert(frames.begin(), bounds);
            else frames.push_back(bounds);
        } catch (const std::exception&) {
        }
    }
    return frames;
}

Result<std::shared_ptr<ClientCore>> connectToServerFromEnvironment(System& system) {
    const char* path = std::getenv(kSocketEnvironmentVariable);
    // An empty variable counts as unset.
    if (!path || !*path) return Error(std::string(kSocketEnvironmentVariable) + " is not set");
    return connectToServer(system, path, ownProcessName());
}

Status connectDisplaysFromEnvironment(System& system) {
    auto core = connectToServerFromEnvironment(system);
    // On failure no display service is installed in the system.
    if (!core) return core.error();
    installDisplayClientServices(system, *core);
    return Status::success();
}

}  // namespace platform::sim
