/*
 * Listens for key events through an event tap and hands them on as KeySoundKeyEvents. launch
 * starts a thread in monitorLoop, which creates the tap, stores it with its run loop under lock_
 * and stays in that loop until stopTap ends it; meanwhile onTapEvent receives the events and calls
 * the handlers. stopTap raises generation_, so a thread still setting up finds its own number
 * outdated and discards its tap. Statuses go through publish to the main run loop, and
 * joinEndedThreads collects finished threads.
 */
#include "Vistrel/retro/interaction/KeyboardMonitor.h"

#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/core/ThreadRunLoop.h"
#include "platform/events/EventTaps.h"
#include "platform/permissions/Permissions.h"

namespace vistrel {

using platform::EventType;

// Applied to key and modifier events before eventHandler sees them, so a key down with code 160
// arrives as 99.
int normalisedClackKeyCode(int keyCode) {
    switch (keyCode) {
    case 160: return 99;
    case 131: case 130: return 118;
    case 179: return 96;
    case 176: return 97;
    default: return keyCode;
    }
}

// Several types may share one code: 20 and 18 both give 98. For a type without a code, onTapEvent
// drops the event.
std::optional<int> mediaKeyClackCode(int keyType) {
    switch (keyType) {
    case 3: return 122;   // brightness down: F1
    case 2: return 120;   // brightness up: F2
    case 13: return 118;  // launch panel: F4
    case 22: case 23: return 96;  // illumination down, toggle: F5
    case 21: return 97;   // illumination up: F6
    case 20: case 18: return 98;  // rewind, previous: F7
    case 16: return 100;  // play: F8
    case 19: case 17: return 101;  // fast, next: F9
    case 7: return 109;   // mute: F10
    case 1: return 103;   // sound down: F11
    case 0: return 111;   // sound up: F12
    default: return std::nullopt;
    }
}

namespace keymonitor {

constexpr platform::EventMask kKeyClackTapMask = platform::eventMask(EventType::keyDown) | platform::eventMask(EventType::keyUp) |
                                                 platform::eventMask(EventType::flagsChanged) |
                                                 platform::eventMask(EventType::systemDefined);

}  // namespace keymonitor

// The constructor is private, so a monitor made here is owned by a shared_ptr; without one,
// weak_from_this in publish and launch would give an empty pointer and posted statuses would be
// lost.
std::shared_ptr<KeyboardMonitor> KeyboardMonitor::make(platform::System& system) {
    return std::shared_ptr<KeyboardMonitor>(new KeyboardMonitor(system));
}

KeyboardMonitor::KeyboardMonitor(platform::System& system) : system_(system) {}

KeyboardMonitor::~KeyboardMonitor() {
    // No status is announced: nobody can receive it, and at exit the main run loop may be gone.
    stopTap(false);
    std::vector<MonitorThread> threads;
    {
        std::lock_guard<std::mutex> lock(lock_);
        threads.swap(threads_);
    }
    for (MonitorThread& t : threads) {
        // The last reference may go on the monitor thread itself, which cannot join itself.
        if (t.thread.get_id() == std::this_thread::get_id()) t.thread.detach();
        else if (t.thread.joinable()) t.thread.join();
    }
}

bool KeyboardMonitor::hasAccess() const {
    auto* permissions = system_.find<platform::Permissions>();
    return permissions && permissions->preflightListenEventAccess();
}

bool KeyboardMonitor::hasThread() const {
    std::lock_guard<std::mutex> lock(lock_);
    return thread_.has_value();
}

std::size_t KeyboardMonitor::unjoinedThreads() const {
    std::lock_guard<std::mutex> lock(lock_);
    return threads_.size();
}

void KeyboardMonitor::publish(Status status) {
    // The weak reference lets a status still queued when the monitor goes be dropped.
    // tapIsListening_ is written only in this block, on the main thread, and so needs no lock.
    std::weak_ptr<KeyboardMonitor> weak = weak_from_this();
    system_.mainRunLoop().post([weak, status] {
        auto self = weak.lock();
        if (!self) return;
        self->tapIsListening_ = status.kind == Status::Kind::listening;
        if (self->statusHandler) self->statusHandler(status);
    });
}

void KeyboardMonitor::joinEndedThreads() {
    // Ended threads are moved out under the lock and joined after it is released, so a join never
    // holds up other users of lock_. The ended flag is set just before the thread's last post, so
    // the wait is short.
    std::vector<MonitorThread> ended;
    {
        std::lock_guard<std::mutex> lock(lock_);
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (*it->ended) {
                ended.push_back(std::move(*it));
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (MonitorThread& t : ended)
        if (t.thread.joinable()) t.thread.join();
}

void KeyboardMonitor::launch() {
    joinEndedThreads();
    if (!hasAccess()) {
        publish({Status::Kind::permissionRequired, {}});
        return;
    }
    std::unique_lock<std::mutex> lock(lock_);
    // One thread at a time: an existing one is left to start. The lock has to be released first,
    // because start takes it again and std::mutex is not recursive.
    if (thread_) {
        lock.unlock();
        start();
        return;
    }
    // The number is recorded before the thread runs, so a second launch already sees a thread and
    // monitorLoop can compare its own number with thread_.
    const std::uint64_t generation = ++generation_;
    thread_ = generation;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<KeyboardMonitor> weak = weak_from_this();
    // The thread may end after the main loop (the monitor is kept for the process).
    std::shared_ptr<platform::RunLoopPoster> main = system_.mainRunLoop().poster();
    std::thread thread([weak, generation, ended, main] {
        platform::setCurrentThreadName(kKeyClackMonitorThreadName);
        monitorLoop(weak, generation);
        *ended = true;
        // Joined from the main thread once it has ended.
        main->post([weak] {
            if (auto self = weak.lock()) self->joinEndedThreads();
        });
    });
    threads_.push_back({std::move(thread), ended});
    lock.unlock();
    publish({Status::Kind::starting, {}});
}

void KeyboardMonitor::start() {
    if (!hasAccess()) {
        // stop posts its stopped status first, so permissionRequired is the last one the handler
        // gets.
        stop();
        publish({Status::Kind::permissionRequired, {}});
        return;
    }
    std::shared_ptr<platform::EventTap> tap;
    bool thread = false;
    {
        std::lock_guard<std::mutex> lock(lock_);
        tap = tap_;
        thread = thread_.has_value();
    }
    // With a thread but no tap yet, nothing is done here: that thread is still setting up and
    // publishes its own result.
    if (tap) {
        if (!tap->isEnabled()) tap->setEnabled(true);
        publish({Status::Kind::listening, {}});
    } else if (!thread) {
        launch();
    }
}

void KeyboardMonitor::stop() { stopTap(true); }

void KeyboardMonitor::stopTap(bool announce) {
    std::shared_ptr<platform::EventTap> tap;
    std::shared_ptr<platform::ThreadRunLoop> loop;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // A thread launched as generation 1 now finds 2 and gives up its tap. The pressed
        // modifiers are cleared too, because releases that happen while stopped go unseen and
        // would turn the next press into an up.
        ++generation_;
        tap = std::move(tap_);
        tap_.reset();
        loop = std::move(runLoop_);
        runLoop_.reset();
        pressedModifierKeyCodes_.clear();
        thread_.reset();
    }
    // The loop's own thread removes the tap and ends its loop.
    if (loop)
        loop->perform([tap, loop] {
            if (tap) {
                tap->setEnabled(false);
                tap->invalidate();
            }
            loop->stop();
        });
    if (announce) publish({Status::Kind::stopped, {}});
    joinEndedThreads();
}

void KeyboardMonitor::clearThreadState(std::uint64_t generation) {
    std::lock_guard<std::mutex> lock(lock_);
    // A late thread must not wipe the state of a newer one: with generation_ at 3, a call for 1
    // changes nothing.
    if (generation_ != generation) return;
    tap_.reset();
    runLoop_.reset();
    thread_.reset();
}

// The thread holds the monitor only while it sets up and cleans up, never
// while its loop runs, so the monitor can go at any time.
void KeyboardMonitor::monitorLoop(const std::weak_ptr<KeyboardMonitor>& weak, std::uint64_t generation) {
    auto callback = [weak](EventType type, const platform::InputEvent& event) -> std::optional<platform::InputEvent> {
        if (auto self = weak.lock()) self->onTapEvent(type, event);
        return event;  // the tap only listens
    };
    std::shared_ptr<platform::EventTap> tap;
    std::shared_ptr<platform::ThreadRunLoop> loop = platform::ThreadRunLoop::current();
    {
        auto self = weak.lock();
        if (!self) return;
        auto* taps = self->system_.find<platform::EventTaps>();
        if (taps) {
            // The HID location is tried first, and the session location only when that gives no
            // tap.
            tap = taps->createTap(platform::EventTapLocation::hid, platform::EventTapPlacement::head,
                                  platform::EventTapOptions::listenOnly, keymonitor::kKeyClackTapMask, callback);
            if (!tap)
                tap = taps->createTap(platform::EventTapLocation::session, platform::EventTapPlacement::head,
                                      platform::EventTapOptions::listenOnly, keymonitor::kKeyClackTapMask, callback);
        }
        if (!tap) {
            self->clearThreadState(generation);
            // Access is checked again to tell a missing permission from any other failure, as it
            // may have changed since launch.
            if (self->hasAccess()) self->publish({Status::Kind::failed, "Could not create the input event tap."});
            else self->publish({Status::Kind::permissionRequired, {}});
            return;
        }
        if (!tap->schedule([loop](std::function<void()> block) { loop->perform(std::move(block)); })) {
            self->clearThreadState(generation);
            self->publish({Status::Kind::failed, "Could not create the input event source."});
            return;
        }
        std::unique_lock<std::mutex> lock(self->lock_);
        // A stop may have come while the tap was being created. Checking under the same lock that
        // stores tap_ and runLoop_ leaves no gap: either stopTap finds both and ends the loop, or
        // this thread sees the new generation and leaves.
        if (self->generation_ != generation || self->thread_ != generation) {
            lock.unlock();
            tap->setEnabled(false);
            tap->invalidate();
            return;
        }
        self->tap_ = tap;
        self->runLoop_ = loop;
        lock.unlock();
        tap->setEnabled(true);
        self->publish({Status::Kind::listening, {}});
    }
    loop->run();
    tap->setEnabled(false);
    tap->invalidate();
    // After a stop the generation has moved on and this does nothing; it clears the members only
    // when the loop ended without one.
    if (auto self = weak.lock()) self->clearThreadState(generation);
}

void KeyboardMonitor::onTapEvent(EventType type, const platform::InputEvent& event) {
    switch (type) {
    case EventType::leftMouseDown:
    case EventType::rightMouseDown:
    case EventType::otherMouseDown:
        if (mouseDownHandler) mouseDownHandler(event.timestampNanoseconds());
        return;
    case EventType::tapDisabledByTimeout:
    case EventType::tapDisabledByUserInput: {
        std::shared_ptr<platform::EventTap> tap;
        {
            std::lock_guard<std::mutex> lock(lock_);
            // Modifier changes may have been missed while the tap was off, so the remembered
            // presses can no longer be relied on.
            pressedModifierKeyCodes_.clear();
            tap = tap_;
        }
        if (tap) {
            tap->setEnabled(true);
            publish({Status::Kind::listening, {}});
        }
        return;
    }
    case EventType::systemDefined: {
        // Media keys are read on the main thread, as the system's own events are.
        const platform::InputEvent copy = event;
        std::weak_ptr<KeyboardMonitor> weak = weak_from_this();
        system_.mainRunLoop().post([weak, copy] {
            auto self = weak.lock();
            if (!self || copy.subtype != 8) return;
            // data1 holds the key type in bits 16 to 31, the state in bits 8 to 15 and the repeat
            // flag in bit 0. For 0x00100A00 the type is 16, which gives code 100, and the state is
            // 10, so the phase is down without repeat; 0x00100B00 gives state 11, which is up.
            const int keyType = static_cast<int>((copy.data1 >> 16) & 0xFFFF);
            const int keyState = static_cast<int>((copy.data1 >> 8) & 0xFF);
            const std::optional<int> code = mediaKeyClackCode(keyType);
            if (!code || !self->eventHandler) return;
            self->eventHandler({*code, keyState == 10 ? KeySoundKeyEvent::Phase::down : KeySoundKeyEvent::Phase::up,
                                (copy.data1 & 1) != 0, copy.timestampNanoseconds()});
        });
        return;
    }
    case EventType::keyDown:
    case EventType::keyUp:
    case EventType::flagsChanged: {
        KeySoundKeyEvent key{normalisedClackKeyCode(event.keyCode), KeySoundKeyEvent::Phase::down, event.isAutorepeat,
                             event.timestampNanoseconds()};
        if (type == EventType::keyUp) {
            key.phase = KeySoundKeyEvent::Phase::up;
        } else if (type == EventType::flagsChanged) {
            std::lock_guard<std::mutex> lock(lock_);
            // A flagsChanged event does not say here whether the key went down or up, so the set
            // decides: the first event for a code inserts it and stays down, the second erases it
            // and becomes up.
            if (pressedModifierKeyCodes_.erase(key.keyCode)) {
                key.phase = KeySoundKeyEvent::Phase::up;
            } else {
                pressedModifierKeyCodes_.insert(key.keyCode);
            }
        }
        // The handler is called after lock_ is released, so it may call methods that take the
        // lock, such as hasThread.
        if (eventHandler) eventHandler(key);
        return;
    }
    default:
        return;
    }
}

}  // namespace vistrel
