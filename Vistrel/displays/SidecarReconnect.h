#pragma once
// Disconnects the one connected Sidecar iPad and connects it again through
// the Sidecar display manager, so it comes back as a fresh display (the
// explicit Reload). One attempt at a time, at most 30 s; every step and the
// finish run at most once per attempt, and late framework callbacks change
// nothing. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/core/Duration.h"

namespace platform {
class RunLoop;
class System;
}

namespace vistrel {

class SidecarReconnect : public std::enable_shared_from_this<SidecarReconnect> {
public:
    // The two operations on the one connected device; each calls its
    // completion at most once, on the main run loop, with success.
    struct Connection {
        std::function<void(std::function<void(bool)>)> disconnect;
        std::function<void(std::function<void(bool)>)> connect;
    };

    static constexpr platform::Seconds kTimeLimit{30.0};
    static constexpr platform::Seconds kReconnectDelay{0.8};

    // With the default connection (loadConnection over `system`'s Sidecar
    // service) and schedule (scheduleMainRunLoopTimer).
    static std::shared_ptr<SidecarReconnect> create(platform::System& system);

    // None when the framework, its manager or methods (of the expected shape)
    // are missing, or not exactly one device is connected.
    static std::optional<Connection> loadConnection(platform::System& system);

    // Starts one attempt; false (and the completion never runs) when one runs
    // already or no connection can be had. Otherwise the completion runs
    // once, true when both steps succeeded, before the finish observers.
    bool reconnect(std::function<void(bool)> completion);

    bool busy = false;
    int generation = 0;
    std::vector<std::function<void()>> finishObservers;
    std::function<std::optional<Connection>()> connection;
    std::function<void(platform::Seconds, std::function<void()>)> schedule;

private:
    SidecarReconnect() = default;
    const platform::RunLoop* mainRunLoop_ = nullptr;
};

}  // namespace vistrel
