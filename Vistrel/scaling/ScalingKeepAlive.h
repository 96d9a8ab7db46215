#pragma once
// The one place that pings scaling workers. A worker that hears no "ping"
// for 5 s restores its display and stops; pings flow from a queue of their
// own while the main thread is merely busy, and stop once the main thread has
// not answered for 15 s, so a hung program gets its displays restored.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/core/Duration.h"

namespace platform {
class DispatchQueue;
class LaunchedProcess;
class System;
class Timer;
}  // namespace platform

namespace vistrel {

inline constexpr platform::Seconds kKeepAliveInterval{0.5};
inline constexpr platform::Seconds kKeepAliveLeeway{0.05};
inline constexpr platform::Seconds kKeepAliveMainSilence{15.0};

class ScalingKeepAlive : public std::enable_shared_from_this<ScalingKeepAlive> {
public:
    // Writes "ping\n" without blocking; false when it could not (ignored).
    using Writer = std::function<bool(const std::string&)>;
    // Runs a block on the main thread (the default posts to the main run loop).
    using MainThread = std::function<void(std::function<void()>)>;

    static std::shared_ptr<ScalingKeepAlive> create(platform::System& system, MainThread mainThread = {});

    // Both return at once; their work runs on the keep-alive's queue.
    void registerWorker(const std::shared_ptr<platform::LaunchedProcess>& worker);
    void registerWorker(const void* identity, Writer writer);
    void unregisterWorker(const void* identity, double after);
    // Ends the beats for good before the process ends: the queue's timer would
    // otherwise outlive the main run loop it posts to. Any thread but the queue's.
    void stop();

private:
    ScalingKeepAlive(platform::System& system, MainThread mainThread);
    void beat();  // on the queue

    platform::System& system_;
    MainThread mainThread_;
    std::shared_ptr<platform::DispatchQueue> queue_;
    // Touched on queue_ only.
    std::map<const void*, Writer> helpers_;
    std::shared_ptr<platform::Timer> timer_;
    bool stopped_ = false;  // on queue_
    platform::Uptime mainBeat_{};
};

}  // namespace vistrel
