/*
 * Implements the shared half of the process-wide platform object, plus the production variant
 * built on it. The global queue, the defaults stores and the notification centres are made on
 * first request under one mutex and then reused, so callers on several threads get the same
 * object. The current instance sits in an atomic pointer that does not own it: setCurrent()
 * installs it and the destructor clears it. Teardown goes through releaseServices(), which empties
 * the members in two locked steps and destroys their contents unlocked.
 */
#include "platform/core/System.h"

#include <cxxabi.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/core/Clock.h"
#include "platform/core/Defaults.h"
#include "platform/core/Dispatch.h"
#include "platform/core/MainThread.h"
#include "platform/core/Notifications.h"
#include "platform/core/RunLoop.h"

namespace platform {

namespace {
std::atomic<System*> currentSystem{nullptr};
}  // namespace

System::System() = default;

System::~System() {
    // When a derived destructor has already released everything, this pass finds the members empty
    // and does nothing.
    releaseServices();
    System* self = this;
    // Clears the pointer only if it still names this object, so destroying an old System leaves a
    // newer current one in place. A failed exchange writes the value it found into its first
    // argument, hence the local copy.
    currentSystem.compare_exchange_strong(self, nullptr);
}

std::shared_ptr<const Clock> System::sharedClock() const {
    if (ownedClock_ && ownedClock_.get() == clock_) return ownedClock_;
    // Aliasing an empty owner gives a pointer without a control block, so dropping the last copy
    // deletes nothing.
    return std::shared_ptr<const Clock>(std::shared_ptr<void>(), clock_);  // not owned: outlives every holder
}

void System::releaseServices() {
    // Services may hold on to the centres, defaults and queues; they go first.
    // Everything is moved out under the lock and destroyed outside it.
    std::unordered_map<std::type_index, std::shared_ptr<void>> services;
    std::unique_ptr<DistributedNotificationCenter> distributed;
    std::unique_ptr<NotificationCenter> centre;
    std::unordered_map<std::string, std::shared_ptr<Defaults>> defaults;
    std::shared_ptr<DispatchQueue> global;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        services.swap(services_);
    }
    // The mutex is free here because a service's destructor may call back into find() or
    // defaults(), which lock it again.
    services.clear();
    {
        // Locked a second time only after the services are gone, so a queue or store that their
        // destructors asked for is collected too.
        std::lock_guard<std::mutex> lock(mutex_);
        distributed = std::move(distributedCenter_);
        centre = std::move(notificationCenter_);
        defaults.swap(defaults_);
        global = std::move(globalQueue_);
    }
    distributed.reset();
    centre.reset();
    defaults.clear();
    global.reset();
}

std::shared_ptr<DispatchQueue> System::globalQueue() {
    std::lock_guard<std::mutex> lock(mutex_);
    // makeGlobalQueue() runs with mutex_ held, so an override must not call anything on this
    // System that takes the lock.
    if (!globalQueue_) globalQueue_ = makeGlobalQueue("com.vistrel.global");
    return globalQueue_;
}

std::shared_ptr<DispatchQueue> System::makeGlobalQueue(const std::string& label) { return makeQueue(label); }

std::shared_ptr<Defaults> System::defaults(const std::string& domain) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The lookup inserts a null entry for a new domain, which the next line fills.
    auto& entry = defaults_[domain];
    if (!entry) entry = std::make_shared<Defaults>(paths_.preferences, domain);
    return entry;
}

NotificationCenter& System::notificationCenter() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Dereferences mainRunLoop_, so the derived constructor must have set it by now.
    if (!notificationCenter_) notificationCenter_ = std::make_unique<NotificationCenter>(*mainRunLoop_);
    return *notificationCenter_;
}

DistributedNotificationCenter& System::distributedNotificationCenter() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!distributedCenter_) {
        distributedCenter_ = std::make_unique<DistributedNotificationCenter>(
            *mainRunLoop_, paths_.runtime + "/notifications", getuid());
    }
    return *distributedCenter_;
}

System& System::current() {
    System* system = currentSystem.load();
    if (!system) {
        std::fputs("fatal: platform::System::current() used before a System was set\n", stderr);
        std::abort();
    }
    return *system;
}

void System::missingService(const char* mangledType) {
    int status = 0;
    // With no buffer passed in, the demangler allocates the name, so it is freed below; freeing
    // null after a failure is harmless.
    char* name = abi::__cxa_demangle(mangledType, nullptr, nullptr, &status);
    std::fprintf(stderr, "fatal: platform service not provided: %s\n", status == 0 && name ? name : mangledType);
    std::free(name);
    std::abort();
}

void System::setCurrent(System* system) { currentSystem.store(system); }

bool System::hasCurrent() { return currentSystem.load() != nullptr; }

System* System::currentIfSet() { return currentSystem.load(); }

void assertMainThread() {
    // Without a current System there is no main loop to compare with, and the check passes
    // silently.
    if (System* system = currentSystem.load()) assertMainThread(system->mainRunLoop());
}

namespace {

class ProductionSystem final : public System {
public:
    ProductionSystem() {
        // ownedClock_ stays empty, so sharedClock() takes its non-owning path for this clock.
        clock_ = &SystemClock::shared();
        mainRunLoop_ = makeQtRunLoop();
        paths_ = Paths::fromEnvironment();
        for (const std::string& refusal : paths_.refused) std::fprintf(stderr, "%s\n", refusal.c_str());
    }
    // Must happen here, not only in ~System(): by then makeQueue() is pure virtual again, and a
    // service asking for a queue while it is destroyed would hit it.
    ~ProductionSystem() override { releaseServices(); }

    std::shared_ptr<DispatchQueue> makeQueue(const std::string& label) override { return makeThreadQueue(label); }

protected:
    std::shared_ptr<DispatchQueue> makeGlobalQueue(const std::string& label) override {
        return makeConcurrentQueue(label);
    }
};

}  // namespace

std::unique_ptr<System> makeProductionSystem() { return std::make_unique<ProductionSystem>(); }

}  // namespace platform
