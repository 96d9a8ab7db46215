/*
 * Delivers named notifications to registered observers, within this process and between processes
 * of one user. Both centres keep their observers in a shared list and call handlers through the
 * main run loop. Across processes, each started centre listens on its own socket in a common
 * folder; a poster connects to every other socket there and sends one length-prefixed JSON
 * message. A listener thread collects the messages, checks who sent them and hands the decoded
 * result to the run loop. Queued deliveries hold the list weakly, so they come to nothing once
 * their centre is gone.
 */
#include "platform/core/Notifications.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/core/Files.h"
#include "platform/core/Json.h"
#include "platform/core/Posix.h"
#include "platform/core/RunLoop.h"

namespace platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Largest message a listener accepts; user infos are small dictionaries.
constexpr std::uint32_t kMaxMessage = 4u << 20;
// Counted from accept and not extended by later bytes, so a peer that trickles data is dropped
// too.
constexpr auto kConnectionDeadline = std::chrono::seconds(5);
// Covers the whole message to one listener; a post to several stalled listeners can wait this long
// for each of them.
constexpr auto kSendDeadline = std::chrono::seconds(2);
// Connections beyond this are accepted and closed at once, which keeps them from filling the
// backlog.
constexpr std::size_t kMaxConnections = 64;

// Observers shared by both centres. Handlers run on the main thread; removal
// may come from any thread and takes effect before the next call.
class ObserverList {
public:
    using Handler = std::function<void(const Notification&)>;

    // The entry is complete before it enters the list, so a delivery on another thread can't see
    // it half filled. Ids start at 1 and are not reused.
    std::uint64_t add(const std::string& name, Handler handler) {
        auto entry = std::make_shared<Entry>();
        entry->name = name;
        entry->handler = std::move(handler);
        std::lock_guard<std::mutex> lock(mutex_);
        entry->id = next_++;
        entries_.push_back(entry);
        return entry->id;
    }

    // Erasing the entry hides it from later deliveries; the flag also stops a delivery that has
    // already copied its list but not yet reached this entry. A handler that is already running
    // isn't waited for. An unknown id changes nothing.
    void remove(std::uint64_t id) {
        std::shared_ptr<Entry> removed;  // its handler is destroyed outside the lock
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if ((*it)->id == id) {
                (*it)->removed = true;
                removed = std::move(*it);
                entries_.erase(it);
                break;
            }
        }
    }

    // Copies the matching entries under the lock and calls them without it, so a handler may add
    // or remove observers without a deadlock. An observer added meanwhile first hears the next
    // notification. The copies keep each entry alive even when its handler removes itself. An
    // observer with an empty name gets every notification.
    void deliver(const Notification& notification) {
        std::vector<std::shared_ptr<Entry>> matching;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& e : entries_)
                if (e->name.empty() || e->name == notification.name) matching.push_back(e);
        }
        for (const auto& e : matching)
            if (!e->removed) e->handler(notification);
    }

    // The token refers to the list weakly, so it may outlive the centre; removal then does
    // nothing.
    static ObserverToken token(const std::shared_ptr<ObserverList>& list, std::uint64_t id) {
        std::weak_ptr<ObserverList> weak = list;
        return ObserverToken([weak, id] {
            if (auto l = weak.lock()) l->remove(id);
        });
    }

private:
    struct Entry {
        std::uint64_t id = 0;
        std::string name;
        Handler handler;
        // Atomic because deliver() reads it after it has released the mutex.
        std::atomic<bool> removed{false};
    };
    std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
    std::uint64_t next_ = 1;
};

// The size test comes first because the subtraction would wrap around for a text shorter than the
// suffix.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Creates the folder (and missing parents) 0700, and checks that it is a
// real folder of ours that nobody else can enter.
Status preparePrivateFolder(const std::string& folder) {
    namespace files = platform::files;
    // The emptiness test must come first: front() on an empty string is undefined.
    if (folder.empty() || folder.front() != '/') return Error("the notification folder is not an absolute path", EINVAL, "posix");
    return files::ensurePrivateFolder(folder);
}

// Returns two digits per byte, so 8 bytes give 16 characters. The loop continues after a short
// read or an interrupted call.
std::string randomHex(std::size_t bytes) {
    std::vector<unsigned char> buffer(bytes);
    std::size_t filled = 0;
    while (filled < bytes) {
        ssize_t n = ::getrandom(buffer.data() + filled, bytes - filled, 0);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (errno != EINTR) {
            // No entropy source: the name only has to be unique, not secret.
            auto t = static_cast<std::uint64_t>(SteadyClock::now().time_since_epoch().count());
            // Fills just the bytes still lacking, taking the clock value's eight bytes in turn,
            // lowest first; this also ends the outer loop.
            for (; filled < bytes; ++filled) buffer[filled] = static_cast<unsigned char>(t >> (8 * (filled % 8)));
        }
    }
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : buffer) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

// Fails when the path would leave no room for its terminating zero, which the memset supplies: a
// 108-byte sun_path takes at most 107 characters.
bool makeAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// Asks the kernel for the user at the other end of a connected socket, so the answer doesn't
// depend on anything the peer sends. Callers treat no answer as a refusal.
std::optional<uid_t> peerUid(int fd) {
    ucred cred {};
    socklen_t length = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) return std::nullopt;
    return cred.uid;
}

// A missing or null object or userInfo is accepted and left unset, but one of the wrong type
// rejects the whole message. The name must be a non-empty string.
std::optional<Notification> decodeMessage(const std::string& body) {
    auto parsed = json::parse(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto& j = *parsed;
    auto name = json::getString(j, "name");
    if (!name || name->empty()) return std::nullopt;
    Notification n;
    n.name = *name;
    if (auto it = j.find("object"); it != j.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        n.object = it->get<std::string>();
    }
    if (auto it = j.find("userInfo"); it != j.end() && !it->is_null()) {
        auto value = plist::fromTypedJson(*it);
        if (!value.ok() || !value->asDictionary()) return std::nullopt;
        n.userInfo = std::move(*value->asDictionary());
    }
    return n;
}

// The counterpart of decodeMessage(): the object is left out when unset, while userInfo is written
// even when empty.
std::string encodeMessage(const Notification& n) {
    json::Json j = json::Json::object();
    j["name"] = n.name;
    if (n.object) j["object"] = *n.object;
    j["userInfo"] = plist::toTypedJson(plist::Value(n.userInfo));
    return json::compact(j);
}

// Sends all bytes within the deadline; false when the peer went away or stalls.
bool sendAll(int fd, const std::string& bytes) {
    // Fixed once for all the bytes, so partial sends don't extend it.
    auto deadline = SteadyClock::now() + kSendDeadline;
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Reached when the socket's buffer is full. A poll that times out leads to one more
            // send attempt, and if that can't proceed either, no time is left here and the send
            // fails.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
            if (left <= 0) return false;
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
            continue;
        }
        return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// NotificationCenter

struct NotificationCenter::Shared {
    // Held by shared pointer so that a running delivery can keep the list alive and queued ones
    // can refer to it weakly.
    std::shared_ptr<ObserverList> observers = std::make_shared<ObserverList>();
};

NotificationCenter::NotificationCenter(RunLoop& mainLoop) : shared_(std::make_shared<Shared>()), loop_(mainLoop) {}

NotificationCenter::~NotificationCenter() = default;

ObserverToken NotificationCenter::addObserver(const std::string& name, Handler handler) {
    auto id = shared_->observers->add(name, std::move(handler));
    return ObserverList::token(shared_->observers, id);
}

// On the main thread the handlers have run by the time this returns; from another thread the
// notification is copied and queued, and the handlers run later.
void NotificationCenter::post(const Notification& notification) {
    if (loop_.isMainThread()) {
        deliver(notification);
        return;
    }
    // Captures the list and not `this`, since the centre may be destroyed before the loop gets to
    // the task.
    std::weak_ptr<ObserverList> weak = shared_->observers;
    loop_.post([weak, notification] {
        if (auto list = weak.lock()) list->deliver(notification);
    });
}

void NotificationCenter::post(const std::string& name, std::optional<std::string> object, plist::Dictionary userInfo) {
    post(Notification{name, std::move(object), std::move(userInfo)});
}

void NotificationCenter::deliver(const Notification& notification) {
    // Keeps the list alive while a handler destroys this centre.
    auto list = shared_->observers;
    list->deliver(notification);
}

// ---------------------------------------------------------------------------
// DistributedNotificationCenter

struct DistributedNotificationCenter::Impl {
    RunLoop* loop = nullptr;
    std::string folder;
    // Checked in both directions: on peers that connect to us and on listeners we're about to send
    // to.
    uid_t allowedUid = 0;
    std::shared_ptr<ObserverList> observers = std::make_shared<ObserverList>();
    // Counted on the listener thread and read from others without the mutex.
    std::atomic<unsigned> refused{0};

    std::mutex mutex;  // guards the fields below
    bool started = false;
    int listenFd = -1;
    int wakeFd = -1;
    std::string socketName;  // "<pid>-<random>.sock"
    std::string socketPath;
    std::thread thread;
    std::atomic<bool> stopping{false};

    Status start();
    void stop();
    void listen(int listenFd, int wakeFd);
    void receive(const std::string& body);
};

// Does nothing when already started. Each failure undoes what was set up so far and leaves
// `started` false, so a later call can try again.
Status DistributedNotificationCenter::Impl::start() {
    std::lock_guard<std::mutex> lock(mutex);
    if (started) return Status::success();
    if (auto ready = preparePrivateFolder(folder); !ready) return ready;

    std::string base = std::to_string(::getpid()) + "-" + randomHex(8);
    std::string finalName = base + ".sock";
    std::string finalPath = folder + "/" + finalName;
    // Bound under another name and renamed once listening, so a poster never
    // sees the socket between bind and listen and takes it for a stale one.
    std::string bindPath = folder + "/" + base + ".binding";
    sockaddr_un address;
    // Both paths must fit, but one address is enough: the second call overwrites the first,
    // leaving the binding path that bind() needs.
    if (!makeAddress(finalPath, address) || !makeAddress(bindPath, address))
        return Error("the notification folder path is too long: " + folder, ENAMETOOLONG, "posix");

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return posixError(errno, "cannot create a notification socket");
    // Takes the error number as an argument because closing and unlinking may change errno.
    auto fail = [&](int err, const std::string& what) {
        closeFd(fd);
        ::unlink(bindPath.c_str());
        return posixError(err, what);
    };
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return fail(errno, "cannot bind " + bindPath);
    // Done before listen(), while connections are still refused, so nobody can connect under wider
    // permissions.
    if (::chmod(bindPath.c_str(), 0600) != 0) return fail(errno, "cannot protect " + bindPath);
    if (::listen(fd, 128) != 0) return fail(errno, "cannot listen on " + bindPath);
    // The socket stays bound across the rename; from here on posters find it by its ".sock"
    // ending.
    if (::rename(bindPath.c_str(), finalPath.c_str()) != 0) return fail(errno, "cannot publish " + finalPath);
    // Lets stop() wake the listener, which may otherwise sleep in poll() without a timeout.
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        int err = errno;
        closeFd(fd);
        ::unlink(finalPath.c_str());
        return posixError(err, "cannot watch the notification socket");
    }
    try {
        // The descriptors are passed by value, so the thread doesn't read the members that are set
        // below under the mutex.
        thread = std::thread([this, fd, wake] { listen(fd, wake); });
    } catch (const std::system_error& e) {
        closeFd(fd);
        closeFd(wake);
        ::unlink(finalPath.c_str());
        return Error(std::string("cannot start the notification listener: ") + e.what(), e.code().value(), "posix");
    }
    listenFd = fd;
    wakeFd = wake;
    socketName = finalName;
    socketPath = finalPath;
    started = true;
    return Status::success();
}

// Ends the listener in three steps: signal it under the mutex, join it without the mutex, then
// remove the socket and close the descriptors. Without a successful start there is nothing to do.
void DistributedNotificationCenter::Impl::stop() {
    std::thread listener;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!started) return;
        // Set before the wake-up is written, so the thread finds it true when it wakes.
        stopping = true;
        std::uint64_t one = 1;
        ssize_t ignored = ::write(wakeFd, &one, sizeof one);
        (void)ignored;
        listener = std::move(thread);
    }
    // The descriptors may be closed only after this: the thread polls them until it ends, and a
    // closed number could by then belong to another file.
    if (listener.joinable()) listener.join();
    std::lock_guard<std::mutex> lock(mutex);
    ::unlink(socketPath.c_str());
    closeFd(listenFd);
    closeFd(wakeFd);
    started = false;
}

// Runs on the listener thread, so it decodes here but leaves the handlers to the run loop.
void DistributedNotificationCenter::Impl::receive(const std::string& body) {
    auto notification = decodeMessage(body);
    if (!notification) return;  // malformed: dropped, the listener goes on
    std::weak_ptr<ObserverList> weak = observers;
    loop->post([weak, n = std::move(*notification)] {
        if (auto list = weak.lock()) list->deliver(n);
    });
}

// The listener thread's loop: each pass waits for the wake descriptor, the listening socket and
// the open connections, then serves the connections and lastly accepts new ones. The connection
// list is local to this thread and needs no lock.
void DistributedNotificationCenter::Impl::listen(int listener, int wake) {
    struct Connection {
        int fd = -1;
        std::string buffer;
        SteadyClock::time_point deadline;
    };
    std::vector<Connection> connections;

    while (!stopping) {
        std::vector<pollfd> fds;
        fds.push_back(pollfd{wake, POLLIN, 0});
        fds.push_back(pollfd{listener, POLLIN, 0});
        for (const auto& c : connections) fds.push_back(pollfd{c.fd, POLLIN, 0});
        // Without connections, poll() waits with no limit; otherwise until the nearest deadline.
        int timeout = -1;
        auto now = SteadyClock::now();
        for (const auto& c : connections) {
            // Rounded up so that poll() doesn't wake just before the deadline and spin: 0.3 ms
            // left becomes 1, not 0. A deadline already past gives 0.
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(c.deadline - now).count();
            int bounded = static_cast<int>(std::max<long long>(0, ms));
            if (timeout < 0 || bounded < timeout) timeout = bounded;
        }
        int rc = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout);
        if (rc < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            break;
        }
        if (fds[0].revents) {
            std::uint64_t value;
            ssize_t ignored = ::read(wake, &value, sizeof value);
            (void)ignored;
            if (stopping) break;
        }
        // Connections first: their indices match the poll set.
        std::vector<Connection> kept;
        now = SteadyClock::now();
        for (std::size_t i = 0; i < connections.size(); ++i) {
            Connection& c = connections[i];
            bool done = false;
            // Slots 0 and 1 are the wake descriptor and the listening socket, so connection i sits
            // at i + 2. Any event counts, hang-ups and errors included, since the read tells them
            // apart.
            if (fds[i + 2].revents) {
                char chunk[16 * 1024];
                for (;;) {
                    ssize_t n = ::read(c.fd, chunk, sizeof chunk);
                    if (n > 0) {
                        c.buffer.append(chunk, static_cast<std::size_t>(n));
                        // The extra 4 is the length prefix. Checked after each chunk, so a fast
                        // sender can't grow the buffer much past the limit before the prefix is
                        // examined.
                        if (c.buffer.size() > kMaxMessage + 4) {
                            done = true;
                            break;
                        }
                        continue;
                    }
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                    done = true;  // end of stream or error
                    break;
                }
                // Examined even when the stream has ended: a poster closes right after sending, so
                // the message and the end of stream often arrive in one pass.
                if (c.buffer.size() >= 4) {
                    const auto* b = reinterpret_cast<const unsigned char*>(c.buffer.data());
                    // The prefix is big-endian: bytes 0, 0, 1, 44 mean 256 + 44 = 300, so the
                    // message is whole at 304 buffered bytes. Each byte is widened first so the
                    // shifts happen in 32 bits.
                    std::uint32_t length = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) |
                                           (std::uint32_t(b[2]) << 8) | std::uint32_t(b[3]);
                    if (length == 0 || length > kMaxMessage) {
                        done = true;
                    } else if (c.buffer.size() >= 4 + std::size_t(length)) {
                        receive(c.buffer.substr(4, length));
                        done = true;  // one message per connection
                    }
                }
            }
            if (!done && now >= c.deadline) done = true;  // a stalled peer is dropped
            if (done)
                closeFd(c.fd);
            else
                kept.push_back(std::move(c));
        }
        connections = std::move(kept);

        if (fds[1].revents) {
            // Empties the backlog in one go. The new connections weren't in this pass's poll set
            // and are read from the next pass on.
            for (;;) {
                int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd < 0) {
                    if (errno == EINTR || errno == ECONNABORTED) continue;
                    break;  // EAGAIN, or out of descriptors until a later pass
                }
                auto uid = peerUid(fd);
                // A peer whose user can't be determined is turned away too, but only a known,
                // different user is counted.
                if (!uid || *uid != allowedUid) {
                    if (uid) ++refused;
                    ::close(fd);
                    continue;
                }
                if (connections.size() >= kMaxConnections) {
                    ::close(fd);
                    continue;
                }
                connections.push_back(Connection{fd, {}, SteadyClock::now() + kConnectionDeadline});
            }
        }
    }
    // Messages still incomplete when the loop ends are discarded with their connections.
    for (auto& c : connections) closeFd(c.fd);
}

// Only stores the settings; listening begins with start() or the first addObserver(). Trailing
// slashes are cut, so "/a/b//" becomes "/a/b", while "/" alone stays.
DistributedNotificationCenter::DistributedNotificationCenter(RunLoop& mainLoop, std::string folder, uid_t allowedUid)
    : impl_(std::make_shared<Impl>()) {
    impl_->loop = &mainLoop;
    impl_->folder = std::move(folder);
    while (impl_->folder.size() > 1 && impl_->folder.back() == '/') impl_->folder.pop_back();
    impl_->allowedUid = allowedUid;
}

// Blocks until the listener thread has ended, which it must, since that thread uses the Impl
// through a plain pointer.
DistributedNotificationCenter::~DistributedNotificationCenter() { impl_->stop(); }

Status DistributedNotificationCenter::start() { return impl_->start(); }

ObserverToken DistributedNotificationCenter::addObserver(const std::string& name, Handler handler) {
    // A failed start leaves the observer registered; a later call tries again.
    (void)impl_->start();
    auto id = impl_->observers->add(name, std::move(handler));
    return ObserverList::token(impl_->observers, id);
}

// Sends to the other listeners in the folder one after another on the calling thread; this
// centre's own observers aren't called. Success doesn't mean that anyone received it: listeners
// that can't be reached or stall are passed over, and errors are returned just for an oversized
// message, an unreadable folder or a socket that can't be created.
Status DistributedNotificationCenter::post(const Notification& notification) {
    std::string body = encodeMessage(notification);
    if (body.size() > kMaxMessage) return Error("the notification is too large to send", EMSGSIZE, "posix");
    std::string frame;
    auto length = static_cast<std::uint32_t>(body.size());
    // Most significant byte first, as listen() reads it; the size check above ensures that the
    // length fits in 32 bits.
    frame.push_back(static_cast<char>(length >> 24));
    frame.push_back(static_cast<char>(length >> 16));
    frame.push_back(static_cast<char>(length >> 8));
    frame.push_back(static_cast<char>(length));
    frame += body;

    std::string own;
    {
        // Another thread may be in start(), which sets the name under this mutex. The folder needs
        // no lock because it doesn't change after construction.
        std::lock_guard<std::mutex> lock(impl_->mutex);
        own = impl_->socketName;
    }
    const std::string& folder = impl_->folder;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) {
        if (errno == ENOENT) return Status::success();  // nobody has listened yet
        return posixError(errno, "cannot read " + folder);
    }
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        // Sockets still named ".binding" don't match, so a listener that is starting up is left
        // alone.
        if (endsWith(name, ".sock") && name != own) names.push_back(std::move(name));
    }
    ::closedir(dir);

    for (const auto& name : names) {
        std::string path = folder + "/" + name;
        sockaddr_un address;
        if (!makeAddress(path, address)) continue;
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return posixError(errno, "cannot create a notification socket");
        int rc;
        // The socket is non-blocking, so a full backlog fails at once instead of holding up the
        // caller.
        do rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            // Saved before close(), which may overwrite errno.
            int err = errno;
            ::close(fd);
            if (err == ECONNREFUSED) {
                // Nobody listens there any more: a listener that died. Only our
                // own socket files are removed.
                struct stat st {};
                // lstat() examines the entry itself, so a symbolic link isn't taken for the socket
                // it points to.
                if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid())
                    ::unlink(path.c_str());
            }
            continue;  // EAGAIN (backlog full), ENOENT (just went away), ...
        }
        // The user info goes only to a listener of the allowed user.
        auto uid = peerUid(fd);
        // The result is dropped on purpose: one listener that stalls or goes away must not keep
        // the rest from being served.
        if (uid && *uid == impl_->allowedUid) sendAll(fd, frame);
        ::close(fd);
    }
    return Status::success();
}

unsigned DistributedNotificationCenter::refusedPeers() const { return impl_->refused.load(); }

}  // namespace platform
