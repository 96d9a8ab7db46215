#pragma once
// The one object through which code reaches the platform. Production builds
// it over the real clock, the Qt run loop and the environment's folders;
// tests build it over a manual run loop, a virtual clock and temporary
// folders (platform/testing). Services that a concern adds later (displays,
// gamma, windows, ...) hang off this object too.
#include <cassert>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "platform/core/Paths.h"

namespace platform {

class Clock;
class RunLoop;
class DispatchQueue;
class Defaults;
class NotificationCenter;
class DistributedNotificationCenter;

class System {
public:
    virtual ~System();

    RunLoop& mainRunLoop() const { return *mainRunLoop_; }
    Clock& clock() const { return *clock_; }
    // The same clock for work that may outlive this System (a GPU completion
    // or presentation at exit): a clock the System owns is kept alive by the
    // holders; one it does not own (the production clock) is never destroyed.
    std::shared_ptr<const Clock> sharedClock() const;
    const Paths& paths() const { return paths_; }

    // A new serial queue with the given label.
    virtual std::shared_ptr<DispatchQueue> makeQueue(const std::string& label) = 0;
    // The shared queue for work of no particular order. In production it is
    // concurrent (blocks may run at the same time); in tests it runs on the
    // manual loop like every other queue.
    std::shared_ptr<DispatchQueue> globalQueue();

    // The Defaults of `domain`, one object per domain for this System.
    std::shared_ptr<Defaults> defaults(const std::string& domain);

    NotificationCenter& notificationCenter();
    DistributedNotificationCenter& distributedNotificationCenter();

    // Services of the other platform concerns (DisplayServices, GammaTables,
    // ...), provided by whoever builds the System: the simulated window
    // server's client in programs, an in-process world in tests.
    template <typename T>
    void provide(std::shared_ptr<T> service) {
        std::lock_guard<std::mutex> lock(mutex_);
        services_[std::type_index(typeid(T))] = std::move(service);
    }
    template <typename T>
    T* find() const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = services_.find(std::type_index(typeid(T)));
        return it == services_.end() ? nullptr : static_cast<T*>(it->second.get());
    }
    // The service for wiring a component at construction. A missing one is a
    // wiring fault: it ends the process with a message naming the service, in
    // every build, rather than handing out a null reference.
    template <typename T>
    T& get() const {
        T* service = find<T>();
        if (!service) missingService(typeid(T).name());
        return *service;
    }

    // The process-wide System, for the few shared services that have no owner
    // to hand it in. Set once by main (or a test fixture); used before that,
    // it ends the process with a message.
    static System& current();
    static void setCurrent(System* system);
    static bool hasCurrent();
    // The current System or null, in one look (a test of hasCurrent() and a
    // later current() can straddle the System's end on another thread).
    static System* currentIfSet();

protected:
    System();  // out of line: the members' types are incomplete here
    // Destroys the provided services, then the notification centres, defaults
    // and global queue, while the run loop and clock still exist. Derived
    // destructors call it first, so nothing outlives what it depends on.
    void releaseServices();
    // Makes the queue that globalQueue() returns; by default makeQueue(label).
    virtual std::shared_ptr<DispatchQueue> makeGlobalQueue(const std::string& label);
    std::shared_ptr<Clock> ownedClock_;  // shared with sharedClock()'s holders
    Clock* clock_ = nullptr;
    std::unique_ptr<RunLoop> mainRunLoop_;
    Paths paths_;

private:
    [[noreturn]] static void missingService(const char* mangledType);
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> services_;
    std::shared_ptr<DispatchQueue> globalQueue_;
    std::unordered_map<std::string, std::shared_ptr<Defaults>> defaults_;
    std::unique_ptr<NotificationCenter> notificationCenter_;
    std::unique_ptr<DistributedNotificationCenter> distributedCenter_;
};

// The production System: SystemClock, the Qt main loop (a QCoreApplication or
// QApplication must exist first), folders from the environment.
std::unique_ptr<System> makeProductionSystem();

}  // namespace platform
