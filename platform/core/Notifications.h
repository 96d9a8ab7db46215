#pragma once
// Named notifications. NotificationCenter is in-process; its observers run on
// the main thread. DistributedNotificationCenter reaches the same user's other
// processes over Unix sockets in a private per-user folder and refuses peers of
// any other user id.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/core/PropertyList.h"
#include "platform/core/Result.h"

namespace platform {

class RunLoop;

struct Notification {
    std::string name;
    std::optional<std::string> object;  // the sender's object text
    plist::Dictionary userInfo;
};

// Removes its observer when destroyed or reset.
class ObserverToken {
public:
    ObserverToken() = default;
    explicit ObserverToken(std::function<void()> remove) : remove_(std::move(remove)) {}
    ObserverToken(ObserverToken&& other) noexcept : remove_(std::move(other.remove_)) { other.remove_ = nullptr; }
    ObserverToken& operator=(ObserverToken&& other) noexcept {
        if (this != &other) {
            reset();
            remove_ = std::move(other.remove_);
            other.remove_ = nullptr;
        }
        return *this;
    }
    ObserverToken(const ObserverToken&) = delete;
    ObserverToken& operator=(const ObserverToken&) = delete;
    ~ObserverToken() { reset(); }
    void reset() {
        if (remove_) {
            auto r = std::move(remove_);
            remove_ = nullptr;
            r();
        }
    }
    explicit operator bool() const { return static_cast<bool>(remove_); }

private:
    std::function<void()> remove_;
};

class NotificationCenter {
public:
    using Handler = std::function<void(const Notification&)>;
    explicit NotificationCenter(RunLoop& mainLoop);
    ~NotificationCenter();

    // Observes `name` (empty: every name). The handler runs on the main thread.
    [[nodiscard]] ObserverToken addObserver(const std::string& name, Handler handler);

    // On the main thread observers run before post() returns; from another
    // thread the delivery is posted to the main run loop.
    void post(const Notification& notification);
    void post(const std::string& name, std::optional<std::string> object = std::nullopt,
              plist::Dictionary userInfo = {});

private:
    void deliver(const Notification& notification);
    struct Shared;
    std::shared_ptr<Shared> shared_;
    RunLoop& loop_;
};

class DistributedNotificationCenter {
public:
    using Handler = std::function<void(const Notification&)>;
    // `folder` is the rendezvous folder (created 0700). Peers whose user id is
    // not `allowedUid` are refused.
    DistributedNotificationCenter(RunLoop& mainLoop, std::string folder, uid_t allowedUid);
    ~DistributedNotificationCenter();

    // Starts listening (lazily done by the first addObserver).
    Status start();
    [[nodiscard]] ObserverToken addObserver(const std::string& name, Handler handler);
    // Delivers to every other listening process of this user (not to this one).
    Status post(const Notification& notification);

    // Notifications refused because of the peer's user id (for diagnostics and tests).
    unsigned refusedPeers() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace platform
