/*
 * Pings the registered writers about every half second from one queue, as long as the main thread
 * shows it is still running. Registration, removal and beats all work on that queue, so the writer
 * map, the timer and the last main-thread stamp need no lock. The first registration starts the
 * timer and removing the last writer cancels it; after stop() a registration is ignored.
 */
#include "Vistrel/scaling/ScalingKeepAlive.h"

#include "platform/core/Clock.h"
#include "platform/core/Dispatch.h"
#include "platform/core/LaunchedProcess.h"
#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "resolution-worker/protocol/Commands.h"

namespace vistrel {

// weak_from_this() yields a usable pointer only once a shared_ptr owns the object, so the
// constructor is private and creation goes through here.
std::shared_ptr<ScalingKeepAlive> ScalingKeepAlive::create(platform::System& system, MainThread mainThread) {
    return std::shared_ptr<ScalingKeepAlive>(new ScalingKeepAlive(system, std::move(mainThread)));
}

ScalingKeepAlive::ScalingKeepAlive(platform::System& system, MainThread mainThread)
    : system_(system), mainThread_(std::move(mainThread)), queue_(system.makeQueue("com.local.vistrel.keepalive")) {
    if (!mainThread_) mainThread_ = [&loop = system.mainRunLoop()](std::function<void()> block) { loop.post(block); };
}

void ScalingKeepAlive::registerWorker(const std::shared_ptr<platform::LaunchedProcess>& worker) {
    // Never blocks: what the pipe cannot take now waits in the process's queue;
    // a closed pipe fails.
    registerWorker(worker.get(), [worker](const std::string& bytes) { return worker->write(bytes); });
}

void ScalingKeepAlive::registerWorker(const void* identity, Writer writer) {
    std::weak_ptr<ScalingKeepAlive> weak = weak_from_this();
    queue_->async([weak, identity, writer = std::move(writer)] {
        auto self = weak.lock();
        if (!self || self->stopped_) return;
        self->helpers_[identity] = writer;
        if (self->timer_) return;
        // Restarts the silence count: after an idle stretch the old stamp could be more than 15 s
        // old, and the first beat would send nothing.
        self->mainBeat_ = self->system_.clock().uptimeReading();
        self->timer_ = self->queue_->scheduleTimer(
            platform::Seconds::zero(), kKeepAliveInterval,
            [weak] {
                if (auto alive = weak.lock()) alive->beat();
            },
            kKeepAliveLeeway);
    });
}

void ScalingKeepAlive::unregisterWorker(const void* identity, double after) {
    std::weak_ptr<ScalingKeepAlive> weak = weak_from_this();
    queue_->asyncAfter(platform::Seconds(after), [weak, identity] {
        auto self = weak.lock();
        if (!self) return;
        self->helpers_.erase(identity);
        if (self->helpers_.empty() && self->timer_) {
            self->timer_->cancel();
            self->timer_.reset();
        }
    });
}

void ScalingKeepAlive::stop() {
    queue_->sync([this] {
        stopped_ = true;
        helpers_.clear();
        if (timer_) timer_->cancel();
        timer_.reset();
    });
}

void ScalingKeepAlive::beat() {
    std::weak_ptr<ScalingKeepAlive> weak = weak_from_this();
    mainThread_([weak] {
        auto self = weak.lock();
        if (!self) return;
        const platform::Uptime stamp = self->system_.clock().uptimeReading();
        self->queue_->async([weak, stamp] {
            if (auto alive = weak.lock()) alive->mainBeat_ = stamp;
        });
    });
    // The block above stamps asynchronously, so this normally judges by an earlier beat's answer.
    // With the last stamp at 100.0 s, a beat at 114.9 s still pings and one at 115.0 s does not.
    // The timer keeps running, so pings resume once the main thread answers.
    if (system_.clock().uptimeReading() - mainBeat_ >= kKeepAliveMainSilence) return;
    static const std::string ping = brannock::protocol::commandLine(brannock::protocol::Ping{});
    for (auto& [identity, writer] : helpers_) (void)writer(ping);
}

}  // namespace vistrel
