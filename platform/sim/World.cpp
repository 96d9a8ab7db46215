/*
 * Holds the state of one simulated world and turns JSON requests into replies. Loading ends in
 * install, which lets the concerns register themselves and then opens the admin connection. After
 * that, handle checks a request, applies matching faults and runs the op's handler, which may log,
 * send events or schedule later work. Handlers and concerns call back into the world while handle
 * holds mutex_, which is why the mutex is recursive. Clocks, scheduler and queue maker are lent
 * from outside, and each has a fallback while unset.
 */
#include "platform/sim/World.h"

#include <cstdio>
#include <cstdlib>

#include "platform/core/Clock.h"
#include "platform/core/Dispatch.h"
#include "platform/core/Json.h"
#include "platform/sim/Concerns.h"
#include "platform/sim/InProcessClient.h"
#include "platform/sim/Scenario.h"

namespace platform::sim {

World::World() { link_->world = this; }

World::World(std::string_view scenarioNameOrJson) {
    link_->world = this;
    Result<LoadedScenario> loaded = [&]() -> Result<LoadedScenario> {
        // Text whose first non-blank character is '{' is parsed as JSON; anything else, blank text
        // included, goes to readScenario as a name or path. So " {}" is inline JSON and
        // "laptop-4k" is looked up.
        auto first = scenarioNameOrJson.find_first_not_of(" \t\r\n");
        if (first != std::string_view::npos && scenarioNameOrJson[first] == '{') {
            auto parsed = parseScenario(scenarioNameOrJson, "inline scenario");
            if (!parsed) return parsed.error();
            return LoadedScenario{std::move(parsed.value()), "inline scenario"};
        }
        return readScenario(std::string(scenarioNameOrJson));
    }();
    Status status = loaded ? install(loaded->scenario, loaded->source) : Status(loaded.error());
    if (!status) {
        std::fprintf(stderr, "simulated world: %s\n", status.error().message.c_str());
        std::abort();
    }
}

World::~World() {
    {
        // Waits for a client that holds the link's mutex, after which clients find null. The scope
        // ends before mutex_ is taken, so the destructor never holds both locks and cannot
        // deadlock with a client that locks the link first and the world second.
        std::lock_guard<std::mutex> lock(link_->mutex);
        link_->world = nullptr;
    }
    // Concerns may hold callbacks into connections; drop them first.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    concerns_.clear();
    connections_.clear();
}

Result<std::unique_ptr<World>> World::load(const Json& scenario, const std::string& source) {
    // The default constructor is private, so std::make_unique could not call it. On an error
    // return the unique_ptr destroys the half-built world.
    std::unique_ptr<World> world(new World());
    if (!scenario.is_object()) return Error("scenario " + source + ": the top level is not an object");
    Status status = world->install(scenario, source);
    if (!status) return status.error();
    return world;
}

Result<std::unique_ptr<World>> World::loadText(std::string_view text, const std::string& source) {
    auto parsed = parseScenario(text, source);
    if (!parsed) return parsed.error();
    return load(*parsed, source);
}

Result<std::unique_ptr<World>> World::loadFile(const std::string& pathOrName) {
    auto loaded = readScenario(pathOrName);
    if (!loaded) return loaded.error();
    return load(loaded->scenario, loaded->source);
}

Status World::install(const Json& scenario, const std::string& source) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    source_ = source;
    // A failure here can leave some concerns installed; load drops such a world and the public
    // constructor aborts.
    Status status = installConcerns(*this, scenario, source);
    if (!status) return status;
    // A process names itself once connected (logs and "admin.state").
    addHandler("session.hello", [](HandlerContext& c, const Json& m) {
        std::string name = requireString(m, "process");
        std::lock_guard<std::recursive_mutex> lock(c.world.mutex_);
        auto it = c.world.connections_.find(c.connection);
        if (it != c.world.connections_.end()) {
            // Names are cut to 128 bytes and bundle identifiers to 256, which bounds what a client
            // can add to log lines and state; shorter ones are kept whole.
            it->second.processName = name.substr(0, 128);
            if (m.contains("bundleIdentifier")) it->second.bundleIdentifier = requireString(m, "bundleIdentifier").substr(0, 256);
        }
        return Json{{"connection", c.connection}};
    });
    // Has no sink, so send and broadcast skip it. describe leaves it out, while connections()
    // includes it.
    adminConnection_ = openConnection("vistrel-sim", nullptr);
    return Status::success();
}

ConnectionID World::openConnection(std::string processName, EventSink sink) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Ids count up from 1 and are not reused, so a late request under a closed id is refused
    // instead of reaching a newer connection.
    ConnectionID id = nextConnection_++;
    Connection& c = connections_[id];
    c.processName = std::move(processName);
    c.sink = std::move(sink);
    c.connectedAt = uptime_ ? uptime_() : Uptime{};
    return id;
}

void World::closeConnection(ConnectionID connection) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = connections_.find(connection);
    if (it == connections_.end()) return;
    // The closing connection hears nothing more about its own undoing.
    it->second.sink = nullptr;
    // The entry stays in the map until the concerns have finished, so they can still look up the
    // closing connection's process name. A concern must not add another concern here, as that
    // could invalidate the loop over concerns_.
    for (auto& [type, concern] : concerns_) concern->connectionClosed(connection);
    connections_.erase(connection);
}

bool World::isOpen(ConnectionID connection) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return connections_.count(connection) != 0;
}

std::string World::processName(ConnectionID connection) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = connections_.find(connection);
    return it == connections_.end() ? std::string() : it->second.processName;
}

void World::setProcessIdentifier(ConnectionID connection, std::int64_t pid) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (auto it = connections_.find(connection); it != connections_.end()) it->second.pid = pid;
}

std::int64_t World::processIdentifier(ConnectionID connection) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = connections_.find(connection);
    return it == connections_.end() ? 0 : it->second.pid;
}

std::string World::bundleIdentifier(ConnectionID connection) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = connections_.find(connection);
    return it == connections_.end() ? std::string() : it->second.bundleIdentifier;
}

Uptime World::connectedAt(ConnectionID connection) const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = connections_.find(connection);
    return it == connections_.end() ? Uptime{} : it->second.connectedAt;
}

std::vector<ConnectionID> World::connections() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<ConnectionID> ids;
    for (const auto& [id, c] : connections_) ids.push_back(id);
    return ids;
}

// A fault hits its exact op or, with a trailing '*', every op that starts with the text before it.
// "workspace.*" compares 10 characters, so it hits "workspace.reveal" but not "workspace"; a lone
// "*" hits every op.
bool faultHits(const World::Fault& fault, const std::string& op) {
    return fault.op == op || (!fault.op.empty() && fault.op.back() == '*' &&
                              op.compare(0, fault.op.size() - 1, fault.op, 0, fault.op.size() - 1) == 0);
}

World::Reply World::handle(ConnectionID connection, const Json& request, Descriptors descriptors) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Read first so that the refusals below can carry the id too; it is null when the request has
    // none or is not an object.
    Json id = request.is_object() && request.contains("id") ? request["id"] : Json();
    if (!connections_.count(connection)) return {failureReply(id, "connection is closed", 1002)};
    if (!request.is_object()) return {failureReply(id, "request is not an object")};
    auto opIt = request.find("op");
    if (opIt == request.end() || !opIt->is_string()) return {failureReply(id, "request has no \"op\"")};
    const std::string op = opIt->get<std::string>();
    auto handler = handlers_.find(op);
    // Refused before the faults are looked at, so an unknown op uses up no fault's count.
    if (handler == handlers_.end()) return {failureReply(id, "unknown op \"" + op + "\"")};

    Seconds delay{};
    // Faults are tried in the order they were added. Delays add up until a matching fault carries
    // an error code; that one answers without running the handler, and the faults after it keep
    // their counts.
    for (auto f = faults_.begin(); f != faults_.end();) {
        if (!faultHits(*f, op)) {
            ++f;
            continue;
        }
        // Copied because the next step may erase the entry. A count of 2 drops to 1, then to 0 and
        // is erased on the second hit; a count of -1 fails the > 0 test and stays until
        // clearFaults.
        Fault fault = *f;
        if (f->remaining > 0 && --f->remaining == 0) f = faults_.erase(f);
        else ++f;
        if (fault.errorCode) return {failureReply(id, "forced failure of " + op, *fault.errorCode), fault.delay};
        delay += fault.delay;
    }

    HandlerContext context{*this, connection, &descriptors};
    try {
        // The handler runs with the world locked, so events it sends reach the sinks before this
        // reply is returned. Bad requests and JSON type errors become failure replies; other
        // exceptions pass to the caller.
        return {resultReply(id, handler->second(context, request)), delay};
    } catch (const BadRequest& bad) {
        return {failureReply(id, bad.what()), delay};
    } catch (const nlohmann::json::exception& bad) {
        return {failureReply(id, std::string("malformed request: ") + bad.what()), delay};
    }
}

std::shared_ptr<InProcessClient> World::connect(System& system, std::string processName) {
    return InProcessClient::open(*this, system, std::move(processName));
}

Json World::admin(const Json& request) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Drops the reply's delay, so a delay fault does not hold up admin calls, though a matching
    // error fault still fails them.
    return handle(adminConnection_, request).message;
}

std::vector<std::string> World::actionLog() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Returns a copy, so the caller can walk it while other threads go on logging.
    return actionLog_;
}

void World::clearActionLog() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    actionLog_.clear();
}

void World::setScheduler(Scheduler scheduler) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    scheduler_ = std::move(scheduler);
}

bool World::hasScheduler() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return static_cast<bool>(scheduler_);
}

void World::schedule(Seconds delay, std::function<void()> block) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!scheduler_) {
        // Without a scheduler the delay is ignored and the block finishes before schedule returns,
        // so callers must have their state ready first.
        block();
        return;
    }
    // The lock above is gone by the time a scheduler runs this later, so the block takes it again.
    // It captures this, so the world must still exist then.
    scheduler_(delay, [this, block = std::move(block)] {
        std::lock_guard<std::recursive_mutex> inner(mutex_);
        block();
    });
}

void World::setClock(std::function<Uptime()> uptime) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    uptime_ = std::move(uptime);
}

Uptime World::uptime() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return uptime_ ? uptime_() : Uptime{};
}

void World::setHostClock(std::function<HostTime()> hostTime) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    hostTime_ = std::move(hostTime);
}

HostTime World::hostTime() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return hostTime_ ? hostTime_() : HostTime{};
}

void World::setQueueMaker(QueueMaker maker) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    queueMaker_ = std::move(maker);
}

std::shared_ptr<DispatchQueue> World::makeQueue(const std::string& label) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return queueMaker_ ? queueMaker_(label) : makeThreadQueue(label);
}

void World::addHandler(const std::string& op, Handler handler) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A second handler for the same op replaces the first.
    handlers_[op] = std::move(handler);
}

void World::log(std::string line) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The observer comes first because push_back moves the line away. It runs with the world
    // locked.
    if (logObserver_) logObserver_(line);
    actionLog_.push_back(std::move(line));
}

void World::setLogObserver(std::function<void(const std::string&)> observer) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    logObserver_ = std::move(observer);
}

void World::send(ConnectionID connection, const Json& event, Descriptors descriptors) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto it = connections_.find(connection);
    // An event for a closed connection, or one without a sink, is dropped along with its
    // descriptors.
    if (it != connections_.end() && it->second.sink) it->second.sink(event, std::move(descriptors));
}

void World::broadcast(const Json& event) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Sinks must not open or close connections from here, since closing one could erase the entry
    // the loop stands on.
    for (auto& [id, c] : connections_)
        if (c.sink) c.sink(event, Descriptors());
}

void World::addFault(Fault fault) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    faults_.push_back(std::move(fault));
}

void World::clearFaults() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    faults_.clear();
}

std::vector<World::Fault> World::faults() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return faults_;
}

Json World::describe() const {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Json state{{"scenario", source_}};
    Json conns = Json::array();
    for (const auto& [id, c] : connections_)
        if (id != adminConnection_) conns.push_back(Json{{"id", id}, {"process", c.processName}});
    state["connections"] = conns;
    Json faults = Json::array();
    for (const auto& f : faults_) {
        // "error" and "delay" appear only when set; a remaining of -1 means the fault has no
        // limit.
        Json j{{"op", f.op}, {"remaining", f.remaining}};
        if (f.errorCode) j["error"] = *f.errorCode;
        if (f.delay > Seconds::zero()) j["delay"] = f.delay.count();
        faults.push_back(j);
    }
    state["faults"] = faults;
    // Concerns write into the same top-level object, so their keys must differ from those set
    // above and from each other's.
    for (const auto& [type, concern] : concerns_) concern->describe(state);
    return state;
}

}  // namespace platform::sim
