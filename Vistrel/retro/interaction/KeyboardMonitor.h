#pragma once
// A listen-only keyboard event tap on a thread of its own ("Vistrel key
// clack monitor"), turning key downs, key ups, modifier changes and media
// keys into KeySoundKeyEvents. It only ever learns which key moved, never
// what was typed, and hands nothing to logs or settings.
//
// Threads: launch, start and stop from the main thread. The tap's callback
// and eventHandler run on the monitor thread for keys, on the main thread
// for media keys; statuses are delivered on the main thread. Shared state is
// kept under one lock; a generation counter keeps a thread that a stop
// overtook from installing its tap. Every thread is joined: when it has
// ended (on the next call from the main thread) and when the monitor goes.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/events/EventMonitors.h"

namespace platform {
class EventTap;
class System;
class ThreadRunLoop;
}

namespace vistrel {

inline constexpr const char* kKeyClackMonitorThreadName = "Vistrel key clack monitor";

struct KeySoundKeyEvent {
    enum class Phase { down, up };
    int keyCode = 0;  // virtual key code after the function-row and media-key mapping
    Phase phase = Phase::down;
    bool isRepeat = false;
    std::uint64_t timestamp = 0;
    bool operator==(const KeySoundKeyEvent&) const = default;
};

// The key code a special function-row code stands for (160 → 99 F3, 131 and
// 130 → 118 F4, 179 → 96 F5, 176 → 97 F6); other codes as they are.
int normalisedClackKeyCode(int keyCode);
// The function key a media key type sounds like; none for other types.
std::optional<int> mediaKeyClackCode(int keyType);

class KeyboardMonitor : public std::enable_shared_from_this<KeyboardMonitor> {
public:
    struct Status {
        enum class Kind { failed, stopped, permissionRequired, starting, listening };
        Kind kind = Kind::stopped;
        std::string message;  // failed only
        bool operator==(const Status&) const = default;
    };

    static std::shared_ptr<KeyboardMonitor> make(platform::System& system);
    ~KeyboardMonitor();  // stops and joins every thread
    KeyboardMonitor(const KeyboardMonitor&) = delete;
    KeyboardMonitor& operator=(const KeyboardMonitor&) = delete;

    std::function<void(const KeySoundKeyEvent&)> eventHandler;
    std::function<void(std::uint64_t timestamp)> mouseDownHandler;
    std::function<void(const Status&)> statusHandler;

    // Starts a monitor thread (without Input Monitoring: permissionRequired).
    void launch();
    // Re-enables an installed tap, or launches when there is no thread.
    void start();
    // Ends the thread's loop and forgets the tap; publishes stopped.
    void stop();

    bool tapIsListening() const { return tapIsListening_; }
    // For tests: whether a monitor thread exists now, and how many ended
    // threads still wait to be joined.
    bool hasThread() const;
    std::size_t unjoinedThreads() const;

private:
    explicit KeyboardMonitor(platform::System& system);
    bool hasAccess() const;
    void publish(Status status);
    // Ends the tap and its thread's loop; `announce`: posts the stopped status.
    void stopTap(bool announce);
    static void monitorLoop(const std::weak_ptr<KeyboardMonitor>& weak, std::uint64_t generation);
    void clearThreadState(std::uint64_t generation);
    void onTapEvent(platform::EventType type, const platform::InputEvent& event);
    void joinEndedThreads();

    struct MonitorThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };

    platform::System& system_;
    mutable std::mutex lock_;
    std::optional<std::uint64_t> thread_;  // the generation whose thread exists now
    std::shared_ptr<platform::EventTap> tap_;
    std::shared_ptr<platform::ThreadRunLoop> runLoop_;
    std::set<int> pressedModifierKeyCodes_;
    std::uint64_t generation_ = 0;
    std::vector<MonitorThread> threads_;
    bool tapIsListening_ = false;  // main thread
};

}  // namespace vistrel
