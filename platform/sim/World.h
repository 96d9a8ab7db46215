#pragma once
// The simulated window server's world: every display, mirror set, gamma
// table and virtual display of one run, shared by all connected processes.
//
// The world is driven only through messages (Protocol.h): World::handle takes
// one request of one connection and returns its reply; events go to the
// connections' sinks while the request runs. The socket server
// (vistrel-sim-server) and the in-process client both go through handle(), so
// the two behave alike.
//
// Ownership is per connection: what a connection created or set (virtual
// displays, gamma tables, transactions, callback registrations) is undone when
// it closes, and the other connections get the callbacks a Mac would send.
//
// Thread safety: every public method may be called from any thread; one
// recursive lock guards the world, and sinks are called with it held (they
// must only queue).
//
// Unit tests:
//     platform::testing::TestSystem system;
//     platform::sim::World world("laptop-4k");           // a built-in scenario name or JSON text
//     auto me = world.connect(system);                   // "this process"
//     me->install(system);                               // provides DisplayServices, Screens, ...
//     auto other = world.connect(system, "OtherApp");    // another process
//     ...; other->close();                               // its changes are undone
//     world.actionLog();                                 // {"configure display=2 mode=17", ...}
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "platform/core/Duration.h"
#include "platform/core/Result.h"
#include "platform/core/SharedMemory.h"
#include "platform/sim/Protocol.h"

namespace platform {
class DispatchQueue;
class System;
}

namespace platform::sim {

class InProcessClient;
class World;

using ConnectionID = std::uint64_t;

// State of one concern of the world (displays, hot keys, the cursor, ...).
// Owned by the World; told when a connection closes.
class Concern {
public:
    virtual ~Concern() = default;
    // Undo what the connection owned. Runs with the world locked.
    virtual void connectionClosed(ConnectionID) {}
    // Adds the concern's part of the whole state ("admin.state").
    virtual void describe(Json&) const {}
};

struct HandlerContext {
    World& world;
    ConnectionID connection;
    // The descriptors that came with the request (socket clients pass them in
    // the same frame); a handler takes those it keeps, the rest are closed
    // when it returns.
    Descriptors* descriptors = nullptr;
    std::size_t descriptorCount() const { return descriptors ? descriptors->size() : 0; }
    UniqueFd takeDescriptor(std::size_t index) {
        if (!descriptors || index >= descriptors->size()) return UniqueFd();
        return std::move((*descriptors)[index]);
    }
};
// Handles one request; returns the result object. Throws BadRequest for
// malformed input (before changing anything).
using Handler = std::function<Json(HandlerContext& context, const Json& message)>;

class World {
public:
    // Takes an event and the descriptors sent with it (the sink owns them).
    using EventSink = std::function<void(const Json& event, Descriptors&& descriptors)>;
    // Runs `block` after `delay`; the world locks itself inside it.
    using Scheduler = std::function<void(Seconds delay, std::function<void()> block)>;

    // A world from a scenario: JSON value, JSON text, or a file path / name of
    // a built-in scenario. Errors name the scenario and the offending field.
    static Result<std::unique_ptr<World>> load(const Json& scenario, const std::string& source);
    static Result<std::unique_ptr<World>> loadText(std::string_view text, const std::string& source);
    static Result<std::unique_ptr<World>> loadFile(const std::string& pathOrName);

    // For tests: a built-in scenario name ("laptop-4k") or scenario JSON text.
    // A scenario that does not load is a broken test: prints why and aborts.
    explicit World(std::string_view scenarioNameOrJson);
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // ---- Connections --------------------------------------------------------
    ConnectionID openConnection(std::string processName, EventSink sink);
    void closeConnection(ConnectionID connection);
    bool isOpen(ConnectionID connection) const;
    std::string processName(ConnectionID connection) const;
    // The connection's process: its pid as the socket's peer credentials say
    // (in-process connections get one of their own), its bundle identifier
    // as it said hello, and the world uptime at which it connected.
    void setProcessIdentifier(ConnectionID connection, std::int64_t pid);
    std::int64_t processIdentifier(ConnectionID connection) const;
    std::string bundleIdentifier(ConnectionID connection) const;
    Uptime connectedAt(ConnectionID connection) const;

    struct Reply {
        Json message;
        Seconds delay{};  // how long a server waits before sending it (fault knob)
    };
    Reply handle(ConnectionID connection, const Json& request, Descriptors descriptors = {});

    // An in-process client: a connection whose events run on `system`'s main
    // run loop. The first one also lends its run loop as the world's scheduler
    // unless setScheduler was called.
    std::shared_ptr<InProcessClient> connect(System& system, std::string processName = "test");

    // The operations of vistrel-sim ("admin.*"), for tests; returns the reply.
    Json admin(const Json& request);

    std::vector<std::string> actionLog() const;
    void clearActionLog();

    // ---- For concerns -------------------------------------------------------
    void setScheduler(Scheduler scheduler);
    bool hasScheduler() const;
    // Runs `block` with the world locked after `delay` (at once when no
    // scheduler is set).
    void schedule(Seconds delay, std::function<void()> block);
    // The system uptime of the clock that drives the scheduler (lent with it:
    // virtual in-process, the monotonic clock in the server); 0 without one.
    void setClock(std::function<Uptime()> uptime);
    Uptime uptime() const;
    // Host time (the monotonic clock every process shares; virtual
    // in-process), lent with the scheduler like the uptime; 0 without one.
    void setHostClock(std::function<HostTime()> hostTime);
    HostTime hostTime() const;
    // Serial queues for work done off the world's lock (the compositor's),
    // lent with the scheduler: the test's queues in-process, real threads in
    // the server (and when none was lent).
    using QueueMaker = std::function<std::shared_ptr<DispatchQueue>(const std::string& label)>;
    void setQueueMaker(QueueMaker maker);
    std::shared_ptr<DispatchQueue> makeQueue(const std::string& label);

    void addHandler(const std::string& op, Handler handler);
    template <typename T>
    T& addConcern(std::unique_ptr<T> concern) {
        T& ref = *concern;
        concerns_.push_back({std::type_index(typeid(T)), std::move(concern)});
        return ref;
    }
    template <typename T>
    T* concern() const {
        for (const auto& [type, c] : concerns_)
            if (type == std::type_index(typeid(T))) return static_cast<T*>(c.get());
        return nullptr;
    }

    // One line per world change.
    void log(std::string line);
    // Sees every action-log line as it is written (the server echoes them).
    void setLogObserver(std::function<void(const std::string&)> observer);
    // Descriptors go with the event to that connection only (shared memory).
    void send(ConnectionID connection, const Json& event, Descriptors descriptors = {});
    void broadcast(const Json& event);
    std::vector<ConnectionID> connections() const;
    std::recursive_mutex& mutex() const { return mutex_; }

    // ---- Fault knobs --------------------------------------------------------
    struct Fault {
        std::string op;                       // exact op, or a prefix ending in '*'
        std::optional<std::int64_t> errorCode;  // answer with this failure code
        Seconds delay{};                      // hold the reply this long (socket clients)
        int remaining = -1;                   // how many requests it still hits; -1 forever
    };
    void addFault(Fault fault);
    void clearFaults();
    std::vector<Fault> faults() const;
    Json describe() const;

    // A handle for clients that may outlive the world: holds the world while
    // it exists, null afterwards.
    struct Link {
        std::mutex mutex;
        World* world = nullptr;
    };
    std::shared_ptr<Link> link() const { return link_; }

private:
    World();
    Status install(const Json& scenario, const std::string& source);

    struct Connection {
        std::string processName;
        EventSink sink;
        std::int64_t pid = 0;
        std::string bundleIdentifier;
        Uptime connectedAt{};
    };

    mutable std::recursive_mutex mutex_;
    std::map<ConnectionID, Connection> connections_;
    ConnectionID nextConnection_ = 1;
    std::map<std::string, Handler> handlers_;
    std::vector<std::pair<std::type_index, std::unique_ptr<Concern>>> concerns_;
    std::vector<std::string> actionLog_;
    std::vector<Fault> faults_;
    Scheduler scheduler_;
    std::function<Uptime()> uptime_;
    std::function<HostTime()> hostTime_;
    QueueMaker queueMaker_;
    std::function<void(const std::string&)> logObserver_;
    ConnectionID adminConnection_ = 0;
    std::string source_;
    std::shared_ptr<Link> link_ = std::make_shared<Link>();
};

// Every concern of the world, installed from one scenario (Concerns.cpp).
Status installConcerns(World& world, const Json& scenario, const std::string& source);

}  // namespace platform::sim
