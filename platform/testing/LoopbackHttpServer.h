#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (an ephemeral port) for tests of
// code that posts or fetches: it records every request and answers with
// canned answers, in order (the last one repeats). It runs on the Qt event
// loop of the thread that made it (a QCoreApplication must exist first), so
// a test pumps Qt events while it waits.
// One request per connection; bodies up to 64 MiB.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/Duration.h"

namespace platform::testing {

class TestSystem;

// Runs Qt's events and the test loop of `system` until `done`, for at most
// `limit` of real time (the server answers over real sockets); true when done.
bool pumpUntil(TestSystem& system, const std::function<bool()>& done, Seconds limit = Seconds(20));

class LoopbackHttpServer {
public:
    struct Answer {
        int status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        bool silent = false;  // reads the request and never answers (time-outs)
        static Answer of(int status, std::string body) { return {status, std::move(body), {}, false}; }
        static Answer silence() { return {0, {}, {}, true}; }
    };
    struct Request {
        std::string method;
        std::string target;  // path and query as sent
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        // The first header of that name, compared without case; empty when absent.
        std::string header(const std::string& name) const;
    };

    LoopbackHttpServer();
    // On a given port (a program built to talk to it); `listening()` is
    // false while another process holds the port.
    explicit LoopbackHttpServer(std::uint16_t port);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    std::uint16_t port() const;
    bool listening() const;
    // "http://127.0.0.1:<port>" + path
    std::string url(const std::string& path) const;
    void answerWith(Answer answer);  // queued after the ones before
    // Every request for `path` (the target without its query) gets `answer`,
    // whatever the queue holds; a later route for the same path replaces it.
    void route(const std::string& path, Answer answer);
    const std::vector<Request>& requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::testing
