#include "platform/sim/Server.h"

#include <cerrno>
#include <cmath>
#include <csignal>
#include <chrono>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <queue>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/core/Clock.h"
#include "platform/core/Dispatch.h"
#include "platform/core/Files.h"
#include "platform/core/Json.h"
#include "platform/sim/Framing.h"

namespace platform::sim {

namespace {

double monotonicNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

struct Server::Impl {
    // What waits to be sent. A chunk that carries descriptors starts with
    // the frame they belong to and goes out in sendmsg calls of its own.
    struct Chunk {
        std::string bytes;
        Descriptors fds;
    };
    // A client's outgoing bytes are written by whichever thread queues them
    // (the loop, or a compositor's thread finishing a picture under the
    // world's lock), so a frame leaves when it is ready, not when the loop
    // next runs; what the socket does not take waits for the loop's POLLOUT.
    struct Client {
        int fd = -1;
        ConnectionID connection = 0;
        FrameReader reader;  // the loop's
        int wake = -1;       // the loop's wake pipe
        std::mutex mutex;    // guards the rest
        std::deque<Chunk> outgoing;
        bool broken = false;  // the peer is gone; the loop closes it
        bool closing = false;
        void queue(std::string frame, Descriptors fds = {}) {
            std::lock_guard<std::mutex> lock(mutex);
            if (broken) return;
            if (fds.empty() && !outgoing.empty() && outgoing.back().fds.empty()) outgoing.back().bytes += frame;
            else outgoing.push_back({std::move(frame), std::move(fds)});
            if (!flushLocked()) broken = true;
            if (broken || !outgoing.empty()) {
                char c = 1;
                ssize_t ignored = ::write(wake, &c, 1);
                (void)ignored;
            }
        }
        bool waiting() {
            std::lock_guard<std::mutex> lock(mutex);
            return !outgoing.empty();
        }
        // Sends what the socket takes; false when the peer is gone.
        bool flush() {
            std::lock_guard<std::mutex> lock(mutex);
            if (!broken && !flushLocked()) broken = true;
            return !broken;
        }
        bool flushLocked() {
            while (!outgoing.empty()) {
                Chunk& chunk = outgoing.front();
                std::vector<int> raw;
                for (const UniqueFd& d : chunk.fds) raw.push_back(d.get());
                long n = sendSome(fd, chunk.bytes, raw);
                if (n < 0) return false;
                if (n == 0) return true;
                chunk.fds.clear();  // sent with the first byte
                chunk.bytes.erase(0, static_cast<std::size_t>(n));
                if (chunk.bytes.empty()) outgoing.pop_front();
            }
            return true;
        }
    };
    struct Timer {
        double due;
        std::uint64_t sequence;
        std::function<void()> block;
        bool operator>(const Timer& o) const { return due != o.due ? due > o.due : sequence > o.sequence; }
    };

    int listenFd = -1;
    int wakeRead = -1;
    int wakeWrite = -1;
    std::map<int, std::unique_ptr<Client>> clients;
    std::priority_queue<Timer, std::vector<Timer>, std::greater<Timer>> timers;
    std::uint64_t timerSequence = 0;
    volatile sig_atomic_t stopping = 0;

    // Any thread (the compositor finishes its pictures from its own): the
    // loop wakes to look at the new timer.
    std::mutex timersMutex;
    void addTimer(Seconds delay, std::function<void()> block) {
        {
            std::lock_guard<std::mutex> lock(timersMutex);
            timers.push(Timer{monotonicNow() + std::max(0.0, delay.count()), timerSequence++, std::move(block)});
        }
        char c = 1;
        ssize_t ignored = ::write(wakeWrite, &c, 1);
        (void)ignored;
    }
    // The first timer that is due by `now`, taken off the queue.
    std::function<void()> takeDue(double now) {
        std::lock_guard<std::mutex> lock(timersMutex);
        if (timers.empty() || timers.top().due > now) return nullptr;
        auto block = timers.top().block;
        timers.pop();
        return block;
    }
    // Seconds until the next timer; negative without one.
    double untilNext() {
        std::lock_guard<std::mutex> lock(timersMutex);
        return timers.empty() ? -1 : std::max(0.0, timers.top().due - monotonicNow());
    }
};

Result<std::unique_ptr<Server>> Server::listen(std::unique_ptr<World> world, const std::string& socketPath) {
    if (socketPath.empty()) return Error("no socket path: pass --socket or set VISTREL_SIM_SOCKET");
    sockaddr_un address{};
    if (socketPath.size() >= sizeof(address.sun_path)) return Error("socket path is too long: " + socketPath);
    std::string folder = files::parent(socketPath);
    if (folder.empty()) folder = ".";
    if (auto ok = files::ensurePrivateFolder(folder); !ok)
        return Error("the socket's folder must be private to this user (" + folder + "): " + ok.error().message);

    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    struct stat st {};
    if (::lstat(socketPath.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) return Error("something other than a socket is at " + socketPath);
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (probe >= 0) ::close(probe);
        if (live) return Error("another simulated window server is serving " + socketPath);
        ::unlink(socketPath.c_str());
    }

    std::unique_ptr<Server> server(new Server());
    server->impl_ = std::make_unique<Impl>();
    Impl& impl = *server->impl_;
    impl.listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (impl.listenFd < 0) return Error::fromErrno(errno, "socket");
    mode_t old = ::umask(0177);
    int bound = ::bind(impl.listenFd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::umask(old);
    if (bound != 0) return Error::fromErrno(errno, "bind " + socketPath);
    ::chmod(socketPath.c_str(), 0600);
    if (::listen(impl.listenFd, 64) != 0) return Error::fromErrno(errno, "listen");
    setNonBlocking(impl.listenFd);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return Error::fromErrno(errno, "pipe");
    impl.wakeRead = pipeFds[0];
    impl.wakeWrite = pipeFds[1];

    server->path_ = socketPath;
    server->world_ = std::move(world);
    Impl* implPtr = &impl;
    server->world_->setScheduler([implPtr](Seconds delay, std::function<void()> block) { implPtr->addTimer(delay, std::move(block)); });
    server->world_->setClock([] { return SystemClock::shared().uptimeReading(); });
    server->world_->setHostClock([] { return SystemClock::shared().hostReading(); });
    server->world_->setQueueMaker([](const std::string& label) { return makeThreadQueue(label); });
    return server;
}

Server::~Server() {
    if (!impl_) return;
    for (auto& [fd, client] : impl_->clients) {
        world_->closeConnection(client->connection);
        ::close(fd);
    }
    impl_->clients.clear();
    if (impl_->listenFd >= 0) {
        ::close(impl_->listenFd);
        ::unlink(path_.c_str());
    }
    if (impl_->wakeRead >= 0) ::close(impl_->wakeRead);
    if (impl_->wakeWrite >= 0) ::close(impl_->wakeWrite);
}

void Server::stop() {
    impl_->stopping = 1;
    char c = 1;
    ssize_t ignored = ::write(impl_->wakeWrite, &c, 1);
    (void)ignored;
}

int Server::run() {
    Impl& impl = *impl_;
    // The loop's waits end when due, not up to the kernel's default 50 us
    // slack later: refresh ticks and latches keep to the display's refresh.
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    auto closeClient = [&](int fd) {
        auto it = impl.clients.find(fd);
        if (it == impl.clients.end()) return;
        // The world drops the sink first: a compositor's thread may be sending to it.
        world_->closeConnection(it->second->connection);
        impl.clients.erase(it);
        ::close(fd);
    };
    auto queue = [&](Impl::Client& client, const Json& message) { client.queue(encodeFrame(json::compact(message))); };

    // Clients whose peer went while something was being sent to them.
    auto closeBroken = [&] {
        std::vector<int> gone;
        for (auto& [fd, client] : impl.clients)
            if (!client->flush()) gone.push_back(fd);
        for (int fd : gone) closeClient(fd);
    };

    while (!impl.stopping) {
        // Timers that are due; what they send goes out as it is queued.
        double now = monotonicNow();
        while (auto block = impl.takeDue(now)) block();
        closeBroken();

        std::vector<pollfd> fds;
        fds.push_back({impl.listenFd, POLLIN, 0});
        fds.push_back({impl.wakeRead, POLLIN, 0});
        for (auto& [fd, client] : impl.clients)
            fds.push_back({fd, static_cast<short>(POLLIN | (client->waiting() ? POLLOUT : 0)), 0});
        // To the microsecond: refresh ticks and latches run when due, not up
        // to two milliseconds late.
        timespec timeout{};
        const double wait = impl.untilNext();
        if (wait > 0) {
            const auto micros = static_cast<long long>(std::ceil(wait * 1e6));
            timeout.tv_sec = static_cast<time_t>(micros / 1000000);
            timeout.tv_nsec = static_cast<long>(micros % 1000000) * 1000;
        }
        int ready = ::ppoll(fds.data(), fds.size(), wait >= 0 ? &timeout : nullptr, nullptr);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        if (fds[1].revents & POLLIN) {
            char buf[64];
            while (::read(impl.wakeRead, buf, sizeof buf) > 0) {
            }
        }
        if (fds[0].revents & POLLIN) {
            for (;;) {
                int fd = ::accept4(impl.listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) break;
                ucred peer{};
                socklen_t len = sizeof peer;
                if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
                    ::close(fd);
                    continue;
                }
                auto client = std::make_unique<Impl::Client>();
                client->fd = fd;
                client->wake = impl.wakeWrite;
                Impl::Client* raw = client.get();
                // The sink lives as long as the client: the world drops it on close.
                client->connection = world_->openConnection(
                    "pid " + std::to_string(peer.pid),
                    [raw](const Json& event, Descriptors&& fds) { raw->queue(encodeFrame(json::compact(event)), std::move(fds)); });
                world_->setProcessIdentifier(client->connection, peer.pid);
                impl.clients[fd] = std::move(client);
            }
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            int fd = fds[i].fd;
            auto it = impl.clients.find(fd);
            if (it == impl.clients.end()) continue;
            Impl::Client& client = *it->second;
            if ((fds[i].revents & POLLOUT) && !client.flush()) {
                closeClient(fd);
                continue;
            }
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                FrameReader::Status status = client.reader.readFrom(fd);
                while (auto frame = client.reader.next()) {
                    auto request = json::parse(frame->payload);
                    if (!request) {
                        queue(client, failureReply(Json(), "malformed request: not JSON"));
                        continue;
                    }
                    // The concern that takes the descriptors keeps them; the rest close here.
                    World::Reply reply = world_->handle(client.connection, *request, std::move(frame->fds));
                    if (reply.delay > Seconds::zero()) {
                        ConnectionID connection = client.connection;
                        Impl* implPtr = &impl;
                        std::string bytes = encodeFrame(json::compact(reply.message));
                        impl.addTimer(reply.delay, [implPtr, connection, bytes] {
                            for (auto& [cfd, c] : implPtr->clients)
                                if (c->connection == connection) c->queue(bytes);
                        });
                    } else if (!request->is_object() || request->value("reply", true) != false) {
                        queue(client, reply.message);
                    }
                }
                if (status != FrameReader::Status::ok) {
                    // A frame that is too long leaves no boundary to resync on.
                    closeClient(fd);
                    continue;
                }
            }
        }
    }
    return 0;
}

}  // namespace platform::sim
