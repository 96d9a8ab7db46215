/*
 * Joins a ClientCore to a World in the same process by direct calls in place of a socket. Requests
 * go down through a transport that holds the world link's mutex while the world handles them;
 * events come up through a callback that finds the core through a shared relay. Opening follows a
 * fixed order, because the connection must exist before the transport and the core that use it.
 * Closing goes through the core.
 */
#include "platform/sim/InProcessClient.h"

#include "platform/core/Clock.h"
#include "platform/core/Dispatch.h"

#include "platform/core/Notifications.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/sim/ClientCore.h"
#include "platform/sim/ClientServices.h"

namespace platform::sim {

namespace {

// Forwards world events to the client core once it exists.
struct Relay {
    std::mutex mutex;
    // Weak, because the world's event callback holds the relay: a strong pointer would keep the
    // core alive as long as that callback.
    std::weak_ptr<ClientCore> core;
};

// The link's mutex guards both the world pointer and closed_. A null world counts as a closed
// connection.
class InProcessTransport final : public Transport {
public:
    InProcessTransport(std::shared_ptr<World::Link> link, ConnectionID connection)
        : link_(std::move(link)), connection_(connection) {}
    ~InProcessTransport() override { close(); }

    // The lock is held while the world handles the request, so requests through the same link run
    // one at a time.
    std::optional<Json> call(const Json& request, const std::vector<int>& descriptors) override {
        std::lock_guard<std::mutex> lock(link_->mutex);
        if (!link_->world || closed_) return std::nullopt;
        // Round-trip through text, as over the socket; the world gets its own
        // copies of the descriptors, as a receiving process would.
        Descriptors copies;
        // The caller keeps its own descriptors; the duplicates are moved into the world.
        for (int fd : descriptors) copies.push_back(UniqueFd::duplicateOf(fd));
        auto reply = link_->world->handle(connection_, Json::parse(request.dump()), std::move(copies)).message;
        return Json::parse(reply.dump());
    }

    // True means only that the world was given the notice: its reply, even one that tells of an
    // error, is discarded.
    bool post(const Json& notice, const std::vector<int>& descriptors) override {
        std::lock_guard<std::mutex> lock(link_->mutex);
        if (!link_->world || closed_) return false;
        Descriptors copies;
        for (int fd : descriptors) copies.push_back(UniqueFd::duplicateOf(fd));
        (void)link_->world->handle(connection_, Json::parse(notice.dump()), std::move(copies));
        return true;
    }

    void close() override {
        std::lock_guard<std::mutex> lock(link_->mutex);
        if (closed_) return;
        // Set before the world is told, so a later close, such as the destructor's, returns early
        // and the connection is closed once.
        closed_ = true;
        if (link_->world) link_->world->closeConnection(connection_);
    }

    bool isOpen() const override {
        std::lock_guard<std::mutex> lock(link_->mutex);
        return !closed_ && link_->world != nullptr;
    }

private:
    std::shared_ptr<World::Link> link_;
    ConnectionID connection_;
    bool closed_ = false;
};

}  // namespace

std::shared_ptr<InProcessClient> InProcessClient::open(World& world, System& system, std::string processName) {
    auto relay = std::make_shared<Relay>();
    // The callback is needed before the core can exist, hence the relay. Events that come before
    // relay->core is set are dropped.
    ConnectionID connection = world.openConnection(std::move(processName), [relay](const Json& event, Descriptors&& fds) {
        std::shared_ptr<ClientCore> core;
        {
            std::lock_guard<std::mutex> lock(relay->mutex);
            core = relay->core.lock();
        }
        // Runs after the relay's mutex is released, with a strong reference that keeps the core
        // alive during delivery.
        if (core) core->deliverEvent(event, std::move(fds));
    });
    // Only a world without a scheduler takes these from the System; a client opened later leaves
    // them as they are. The lambdas hold raw pointers, so the System must outlive their use by the
    // world.
    if (!world.hasScheduler()) {
        RunLoop* loop = &system.mainRunLoop();
        world.setScheduler([loop](Seconds delay, std::function<void()> block) { loop->scheduleOnce(delay, std::move(block)); });
        Clock* clock = &system.clock();
        world.setClock([clock] { return clock->uptimeReading(); });
        world.setHostClock([clock] { return clock->hostReading(); });
        System* lender = &system;
        world.setQueueMaker([lender](const std::string& label) { return lender->makeQueue(label); });
    }
    // Each in-process "process" has a pid of its own, far above real ones.
    world.setProcessIdentifier(connection, 4'000'000 + static_cast<std::int64_t>(connection));
    // The constructor is private, which rules out std::make_shared.
    std::shared_ptr<InProcessClient> client(new InProcessClient());
    client->connection_ = connection;
    client->core_ = std::make_shared<ClientCore>(system, std::make_unique<InProcessTransport>(world.link(), connection));
    {
        std::lock_guard<std::mutex> lock(relay->mutex);
        relay->core = client->core_;
    }
    client->displayServices_ = makeClientDisplayServices(client->core_);
    client->screens_ = makeClientScreens(client->core_);
    client->gammaTables_ = makeClientGammaTables(client->core_);
    client->virtualDisplays_ = makeClientVirtualDisplays(client->core_);
    return client;
}

InProcessClient::~InProcessClient() { close(); }

void InProcessClient::install(System& system) {
    // Every concern's services (and the screen-change notification), then this
    // client's own display objects in place of the fresh ones.
    installClientServices(system, core_);
    // After this the System and the client's accessors give the same objects.
    provideClientDisplayServices(system, displayServices_);
    system.provide<Screens>(screens_);
    system.provide<GammaTables>(gammaTables_);
    system.provide<VirtualDisplays>(virtualDisplays_);
}

// The core and the services are kept, so the accessors still return valid references after
// closing.
void InProcessClient::close() {
    if (core_) core_->close();
}

bool InProcessClient::isOpen() const { return core_ && core_->isOpen(); }

}  // namespace platform::sim
