/*
 * Runs one disconnect, pause and connect cycle on the single connected Sidecar device. reconnect()
 * asks the connection function for a pair of operations, starts the disconnect, and schedules the
 * connect once that has succeeded. A shared finish closure ends the attempt on success, on a
 * failed step or on the time limit, whichever comes first. The busy flag and the generation number
 * tell whether an answer still belongs to the running attempt.
 */
#include "Vistrel/displays/SidecarReconnect.h"

#include "Vistrel/foundation/MainRunLoopTimers.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/sidecar/SidecarDevices.h"

namespace vistrel {

namespace {

// An Objective-C signature counts the receiver and the selector as arguments, so a method taking a
// device and a block has 4; "v" is the void return type.
bool isVoidBlockMethod(platform::SidecarObject& manager, const char* selector) {
    if (!manager.respondsToSelector(selector)) return false;
    auto signature = manager.methodSignature(selector);
    return signature && signature->returnType == "v" && signature->argumentCount == 4;
}

}  // namespace

std::shared_ptr<SidecarReconnect> SidecarReconnect::create(platform::System& system) {
    platform::assertMainThread(system.mainRunLoop());
    std::shared_ptr<SidecarReconnect> reconnect(new SidecarReconnect());
    reconnect->mainRunLoop_ = &system.mainRunLoop();
    platform::System* s = &system;
    // The closure keeps a plain pointer, so the System must outlive every call of `connection`.
    reconnect->connection = [s] { return loadConnection(*s); };
    reconnect->schedule = [](platform::Seconds delay, std::function<void()> block) {
        scheduleMainRunLoopTimer(std::move(block), delay);
    };
    return reconnect;
}

std::optional<SidecarReconnect::Connection> SidecarReconnect::loadConnection(platform::System& system) {
    platform::assertMainThread(system.mainRunLoop());
    auto* sidecar = system.find<platform::SidecarDevices>();
    if (!sidecar || !sidecar->loadSidecarCore()) return std::nullopt;
    if (!sidecar->classRespondsToSelector("SidecarDisplayManager", "sharedManager")) return std::nullopt;
    auto managerResult = sidecar->sharedManager();
    if (!managerResult || !managerResult.value()) return std::nullopt;
    std::shared_ptr<platform::SidecarDisplayManager> manager = managerResult.value();
    if (!manager->respondsToSelector("connectedDevices")) return std::nullopt;
    auto devices = manager->send("connectedDevices");
    if (!devices || devices.value().kind != platform::SidecarValue::Kind::array ||
        devices.value().elements.size() != 1 || !devices.value().elements[0])
        return std::nullopt;
    // Both methods are checked before either is handed out, so an attempt doesn't drop the device
    // and only then find that it has no way to connect it.
    if (!isVoidBlockMethod(*manager, "disconnectFromDevice:completion:") ||
        !isVoidBlockMethod(*manager, "connectToDevice:completion:"))
        return std::nullopt;

    platform::SidecarObjectPtr device = devices.value().elements[0];
    // The framework answers on any thread, possibly after the System is gone
    // (at exit, for a hung request): the answer is handed to the main run loop
    // while it lives.
    std::shared_ptr<platform::RunLoopPoster> loop = system.mainRunLoop().poster();
    // Wraps a completion as the framework's error handler: no error becomes true, and only that
    // bool is posted to the main run loop.
    auto onMain = [loop](std::function<void(bool)> completion) {
        return [loop, completion = std::move(completion)](std::optional<platform::Error> error) {
            const bool ok = !error.has_value();
            loop->post([completion, ok] { completion(ok); });
        };
    };
    // The steps hold the shared manager weakly: their completions, which the
    // manager keeps until it answers (never, for a hung request), hold the
    // steps.
    std::weak_ptr<platform::SidecarDisplayManager> weakManager = manager;
    Connection c;
    c.disconnect = [weakManager, device, onMain](std::function<void(bool)> completion) {
        auto handler = onMain(completion);
        auto manager = weakManager.lock();
        // A manager that is gone or refuses the call is reported through the same handler, so the
        // caller sees an ordinary failed step.
        if (!manager || !manager->disconnectFromDevice(device, handler)) handler(platform::Error("disconnect was refused"));
    };
    c.connect = [weakManager, device, onMain](std::function<void(bool)> completion) {
        auto handler = onMain(completion);
        auto manager = weakManager.lock();
        if (!manager || !manager->connectToDevice(device, handler)) handler(platform::Error("connect was refused"));
    };
    return c;
}

bool SidecarReconnect::reconnect(std::function<void(bool)> completion) {
    platform::assertMainThread(*mainRunLoop_);
    if (busy) return false;
    auto c = connection ? connection() : std::nullopt;
    if (!c) return false;
    busy = true;
    // The number is captured by this attempt's closures; a later attempt raises it, which turns
    // whatever is left of this one into no-ops.
    const int attempt = ++generation;
    std::weak_ptr<SidecarReconnect> weak = weak_from_this();

    // busy is cleared before the completion runs, so the completion may start a new attempt. The
    // observers are moved out of the list before they are called: each runs for one finish, and
    // one added by a running observer waits for the next.
    auto finish = std::make_shared<std::function<void(bool)>>(
        [weak, attempt, completion = std::move(completion)](bool ok) {
            auto self = weak.lock();
            if (!self || !self->busy || self->generation != attempt) return;
            self->busy = false;
            if (completion) completion(ok);
            auto observers = std::move(self->finishObservers);
            self->finishObservers.clear();
            for (auto& observer : observers)
                if (observer) observer();
        });
    // The timer is not cancelled when the attempt ends early. If attempt 1 ends after 3 s and
    // attempt 2 starts after 5 s, the timer of attempt 1 still fires at 30 s, finds generation 2
    // and returns.
    schedule(kTimeLimit, [finish] { (*finish)(false); });

    auto live = [weak, attempt] {
        auto self = weak.lock();
        return self && self->busy && self->generation == attempt;
    };
    auto disconnected = std::make_shared<bool>(false);
    auto connectStarted = std::make_shared<bool>(false);
    Connection conn = *c;
    // The flag drops a second answer and live() drops one that comes after the time limit. The
    // closure holds its own copy of the operations, so they last until the delayed connect.
    conn.disconnect([weak, live, finish, disconnected, connectStarted, conn](bool ok) {
        if (*disconnected || !live()) return;
        *disconnected = true;
        if (!ok) return (*finish)(false);
        auto self = weak.lock();
        self->schedule(kReconnectDelay, [live, finish, connectStarted, conn] {
            if (*connectStarted || !live()) return;
            *connectStarted = true;
            // The answer needs no live() check here, because finish makes the same test itself.
            conn.connect([finish](bool connected) { (*finish)(connected); });
        });
    });
    return true;
}

}  // namespace vistrel
