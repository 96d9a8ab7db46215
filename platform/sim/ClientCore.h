#pragma once
// The client side of the simulated window server: a connection (transport)
// plus the event dispatch that every service class of a concern uses.
//
// The same ClientCore serves the socket client (other processes) and the
// in-process client (unit tests), so both behave alike.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/RunLoop.h"
#include "platform/core/SharedMemory.h"
#include "platform/display/DisplayTypes.h"
#include "platform/sim/Protocol.h"

namespace platform {
class System;
}

namespace platform::sim {

// Carries requests and events. Implementations: in-process (World::handle) and
// socket (Framing.h).
class Transport {
public:
    virtual ~Transport() = default;
    // Sends a request and waits for its reply; none when the connection is
    // gone. `descriptors` go with the request and stay the caller's (the
    // receiver gets its own copies).
    virtual std::optional<Json> call(const Json& request, const std::vector<int>& descriptors) = 0;
    // Sends a notice (a request marked "reply": false) without waiting;
    // false when the connection is gone. Notices and requests of one
    // connection are handled in the order sent. `descriptors` as for call().
    virtual bool post(const Json& notice, const std::vector<int>& descriptors = {}) {
        return call(notice, descriptors).has_value();
    }
    // Ends the connection (the process's changes are undone by the world).
    virtual void close() = 0;
    virtual bool isOpen() const = 0;
};

class ClientCore : public std::enable_shared_from_this<ClientCore> {
public:
    ClientCore(System& system, std::unique_ptr<Transport> transport);
    ~ClientCore();

    struct Answer {
        std::optional<Json> result;  // present on success
        DisplayError error = DisplayError::success;
        std::string message;
        bool ok() const { return result.has_value(); }
    };
    // Runs one op. A failure reply maps to its code (else failure); a lost
    // connection to invalidConnection. Any thread.
    Answer call(const std::string& op, Json fields = Json::object());
    // The same with descriptors sent alongside (shared memory); the caller keeps its own.
    Answer call(const std::string& op, Json fields, const std::vector<int>& descriptors);
    // Runs one op without waiting for it (and without hearing how it went),
    // for the many small messages whose answer nobody needs. Any thread.
    void post(const std::string& op, Json fields = Json::object());
    // The same with descriptors sent alongside; the caller keeps its own.
    void post(const std::string& op, Json fields, const std::vector<int>& descriptors);
    // The result's "error" member as a DisplayError, or the failure.
    DisplayError callForError(const std::string& op, Json fields = Json::object());

    // Adds a handler of an event by name; every handler of the event runs, in
    // the order added, on the main run loop of system(). Handlers live as long
    // as the core, so they hold their owner weakly.
    void setEventHandler(const std::string& event, std::function<void(const Json&)> handler);
    // A handler that runs on the transport's own thread as the event arrives
    // (the socket's reader thread; in-process, inside the world's call with
    // the world locked), with the descriptors that came with it. It must only
    // hand the work on (a queue), never call the core or wait. An event with
    // a direct handler is not delivered on the main run loop.
    using DirectHandler = std::function<void(const Json& event, Descriptors&& descriptors)>;
    void setDirectEventHandler(const std::string& event, DirectHandler handler);
    // Runs the (main run loop) handlers of an event now; main thread. For an
    // event one service hands another in order with the events it handles.
    void runEventHandlers(const Json& event);
    // Called by transports from any thread: hands the event to its direct
    // handler, else queues it for the main run loop (descriptors are closed).
    void deliverEvent(const Json& event, Descriptors&& descriptors = {});

    // Runs once when the connection ends (closed here, or the server went),
    // on the thread that saw it end; like a direct handler it only hands the
    // work on. Added after the end, it runs at once.
    void addConnectionEndedHandler(std::function<void()> handler);
    // From transports (their reader saw the end) and close(); only the first call counts.
    void connectionEnded();

    System& system() const { return system_; }
    void close();
    bool isOpen() const;

private:
    System& system_;
    std::shared_ptr<RunLoopPoster> poster_;
    std::unique_ptr<Transport> transport_;
    mutable std::mutex mutex_;
    std::multimap<std::string, std::function<void(const Json&)>> handlers_;
    std::map<std::string, DirectHandler> directHandlers_;
    std::vector<std::function<void()>> endedHandlers_;
    bool ended_ = false;
    std::uint64_t nextRequest_ = 1;
};

// Provides DisplayServices, Screens, GammaTables and VirtualDisplays over
// `core` on `system` (and the service classes of every other concern; one
// line each in ClientServices.cpp). Screen changes are posted as
// kScreenParametersChangedNotification on system's NotificationCenter.
void installClientServices(System& system, const std::shared_ptr<ClientCore>& core);

}  // namespace platform::sim
