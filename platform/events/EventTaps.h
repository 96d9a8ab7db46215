#pragma once
// Event taps: a program sees the mouse and key events of the login session
// before applications get them. An active tap may change or drop each event
// (its callback's answer travels on); a listen-only tap only watches. Taps
// at the HID location see the events as the hardware made them, before any
// session tap; within a location a tap inserted at the head sees them before
// the older ones.
//
// The window server refuses a tap without the right to it: an active tap
// needs Accessibility, a listen-only tap of key events Input Monitoring. Key
// events reach no tap while secure event input is on (a password field has
// the focus). A tap whose active callback does not answer in time is
// disabled; its callback then receives a tapDisabledByTimeout event and the
// event goes on unchanged.
//
// Threads: make and use taps from any thread. A tap's callback runs where its
// source is scheduled (schedule), one event at a time, in order.
#include <functional>
#include <memory>
#include <optional>

#include "platform/events/EventMonitors.h"

namespace platform {

enum class EventTapLocation { hid, session };
enum class EventTapPlacement { head, tail };
enum class EventTapOptions { active, listenOnly };

// Receives each event of the tap's mask (and the disabled notices); answers
// the event to pass on, possibly changed, or none to drop it. A listen-only
// tap's answer is ignored.
using EventTapCallback = std::function<std::optional<InputEvent>(EventType type, const InputEvent& event)>;
// Runs a block on the run loop the tap's source is added to (the main run
// loop's post, or ThreadRunLoop::perform). Must only queue.
using EventTapRunner = std::function<void(std::function<void()> block)>;

class EventTap {
public:
    virtual ~EventTap() = default;
    // The run-loop source: the callback runs through `runner` from now on.
    // False when the tap has been invalidated.
    virtual bool schedule(EventTapRunner runner) = 0;
    virtual void setEnabled(bool enabled) = 0;
    // False after the window server disabled the tap (time-out, user input)
    // until it is enabled again.
    virtual bool isEnabled() const = 0;
    // Removes the tap for good; idempotent. Destroying the last reference does it too.
    virtual void invalidate() = 0;
};

class EventTaps {
public:
    virtual ~EventTaps() = default;
    // A new tap, disabled until setEnabled(true) and silent until scheduled;
    // none when the window server refuses it (no right, the window server gone).
    virtual std::shared_ptr<EventTap> createTap(EventTapLocation location, EventTapPlacement placement,
                                                EventTapOptions options, EventMask mask, EventTapCallback callback) = 0;
    // Whether some process has secure event input on.
    virtual bool isSecureEventInputEnabled() = 0;
};

}  // namespace platform
