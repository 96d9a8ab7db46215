/*
 * Carries a client's JSON requests out through a Transport and routes the events that come back. A
 * call waits for its reply and turns it into a result or an error, while a post expects none. An
 * incoming event goes either to a direct handler on the delivering thread, together with its
 * descriptors, or to the ordinary handlers through the main run loop. One mutex guards the request
 * counter, the handler tables and the ended flag; handlers are copied out and run unlocked, so
 * they may call back into the client.
 */
#include "platform/sim/ClientCore.h"

#include <vector>

#include "platform/core/RunLoop.h"
#include "platform/core/System.h"

namespace platform::sim {

ClientCore::ClientCore(System& system, std::unique_ptr<Transport> transport)
    : system_(system), poster_(system.mainRunLoop().poster()), transport_(std::move(transport)) {}

ClientCore::~ClientCore() { close(); }

ClientCore::Answer ClientCore::call(const std::string& op, Json fields) { return call(op, std::move(fields), {}); }

ClientCore::Answer ClientCore::call(const std::string& op, Json fields, const std::vector<int>& descriptors) {
    Answer answer;
    if (!fields.is_object()) fields = Json::object();
    {
        // Held only to take a number: concurrent calls get distinct ids, and waiting for a reply
        // does not block event delivery.
        std::lock_guard<std::mutex> lock(mutex_);
        fields["id"] = nextRequest_++;
    }
    fields["op"] = op;
    std::optional<Json> reply = transport_ ? transport_->call(fields, descriptors) : std::nullopt;
    if (!reply || !reply->is_object()) {
        answer.error = DisplayError::invalidConnection;
        answer.message = "the simulated window server is not reachable";
        return answer;
    }
    if (auto r = reply->find("result"); r != reply->end() && r->is_object()) {
        answer.result = std::move(*r);
        return answer;
    }
    answer.error = DisplayError::failure;
    if (auto f = reply->find("failure"); f != reply->end() && f->is_object()) {
        // Message and code are read independently, so a failure with only a message keeps the
        // generic DisplayError::failure set above.
        if (f->contains("message") && (*f)["message"].is_string()) answer.message = (*f)["message"];
        if (f->contains("code") && (*f)["code"].is_number_integer()) answer.error = displayErrorFromCode((*f)["code"].get<std::int64_t>());
    }
    return answer;
}

void ClientCore::post(const std::string& op, Json fields) { post(op, std::move(fields), {}); }

void ClientCore::post(const std::string& op, Json fields, const std::vector<int>& descriptors) {
    if (!fields.is_object()) fields = Json::object();
    fields["op"] = op;
    fields["reply"] = false;
    if (transport_) (void)transport_->post(fields, descriptors);
}

// Errors come from two levels: a failed call first, then an integer "error" inside the result. A
// result of {} counts as success.
DisplayError ClientCore::callForError(const std::string& op, Json fields) {
    Answer answer = call(op, std::move(fields));
    if (!answer.ok()) return answer.error;
    auto e = answer.result->find("error");
    if (e == answer.result->end() || !e->is_number_integer()) return DisplayError::success;
    return displayErrorFromCode(e->get<std::int64_t>());
}

void ClientCore::setEventHandler(const std::string& event, std::function<void(const Json&)> handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Never replaces an earlier handler for the same event, unlike the assignment for direct
    // handlers, where the last one wins.
    handlers_.emplace(event, std::move(handler));
}

void ClientCore::setDirectEventHandler(const std::string& event, DirectHandler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    directHandlers_[event] = std::move(handler);
}

void ClientCore::runEventHandlers(const Json& event) {
    if (!event.is_object() || !event.contains("event") || !event["event"].is_string()) return;
    std::vector<std::function<void(const Json&)>> handlers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto [begin, end] = handlers_.equal_range(event["event"].get<std::string>());
        for (auto it = begin; it != end; ++it) handlers.push_back(it->second);
    }
    for (auto& handler : handlers) handler(event);
}

void ClientCore::deliverEvent(const Json& event, Descriptors&& descriptors) {
    if (!event.is_object() || !event.contains("event") || !event["event"].is_string()) return;
    DirectHandler direct;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = directHandlers_.find(event["event"].get<std::string>());
        if (it != directHandlers_.end()) direct = it->second;
    }
    // A direct handler takes the event whole; ordinary handlers registered under the same name do
    // not run.
    if (direct) {
        direct(event, std::move(descriptors));
        return;
    }
    descriptors.clear();
    // Held weakly so that a queued event does not keep the client alive. Handlers are looked up
    // when the task runs, so one added after delivery but before then still sees the event.
    std::weak_ptr<ClientCore> weak = weak_from_this();
    // The reader thread can outlive the System at exit: post through the
    // handle, which drops the event once the loop has gone.
    poster_->post([weak, event] {
        auto self = weak.lock();
        if (!self) return;
        std::vector<std::function<void(const Json&)>> handlers;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            auto [begin, end] = self->handlers_.equal_range(event["event"].get<std::string>());
            for (auto it = begin; it != end; ++it) handlers.push_back(it->second);
        }
        for (auto& handler : handlers) handler(event);
    });
}

void ClientCore::close() {
    if (transport_) transport_->close();
    connectionEnded();
}

// The flag is tested under the lock that connectionEnded() takes, so a handler is either queued
// before the end or run at once on the caller's thread, never lost.
void ClientCore::addConnectionEndedHandler(std::function<void()> handler) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ended_) {
            endedHandlers_.push_back(std::move(handler));
            return;
        }
    }
    handler();
}

void ClientCore::connectionEnded() {
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Both close() and the destructor lead here; only the first arrival takes the handlers, so
        // each runs once.
        if (ended_) return;
        ended_ = true;
        handlers.swap(endedHandlers_);
    }
    for (auto& handler : handlers) handler();
}

bool ClientCore::isOpen() const { return transport_ && transport_->isOpen(); }

}  // namespace platform::sim
