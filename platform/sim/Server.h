#pragma once
// vistrel-sim-server's engine: one World served over a Unix socket.
//
// One connection per process; only peers of the same user are accepted. The
// socket is created 0600 in a private folder (0700, owned by this user). A
// connection's requests are answered in order; the events a request causes go
// out before its reply. When a connection closes (the process exits or dies)
// the world undoes what it owned. Single-threaded: everything runs in run().
#include <functional>
#include <memory>
#include <string>

#include "platform/core/Result.h"
#include "platform/sim/World.h"

namespace platform::sim {

class Server {
public:
    // Binds and listens; fails when the folder is not private, the path is
    // taken by a live server, or the socket cannot be made.
    static Result<std::unique_ptr<Server>> listen(std::unique_ptr<World> world, const std::string& socketPath);
    ~Server();

    // Serves until stop(); returns 0 (1 when polling fails).
    int run();
    // Any thread, and async-signal-safe: ends run() soon.
    void stop();

    World& world() { return *world_; }
    const std::string& socketPath() const { return path_; }

private:
    Server() = default;
    struct Impl;
    std::unique_ptr<World> world_;
    std::string path_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::sim
