#pragma once
// The events concern of the simulated world: synthetic events that a process
// posts at the HID event tap (EventWorld.cpp).
//
// "events.post" {type, x, y, wheel1, wheel2, data} posts one left-mouse
// down, up or dragged event or a pixel scroll event at a global point
// (top-left origin); the window server takes it only while the Accessibility
// permission is granted. Each accepted event is one action-log line
// ("post-event left-mouse-down x=410 y=300 data=5918036") and is kept, the
// newest kPostedEventsKept of them, for "admin.events" (vistrel-sim events).
// Then it is input like the hardware's (InputConcerns.h): it moves the
// pointer, passes the event taps and reaches the window under the point,
// a button event as one click.
//
// "admin.touch" {display, gesture: "tap" | "drag" | "scroll", x, y, and x2, y2
// (drag) or dx, dy (scroll)} is a person's finger on a display, at points of
// the display from its top-left corner: the window under the first point that
// takes mouse events gets the gesture's phases ("windows.touch" events: a tap
// ends at once; a pan begins, changes twice and ends, with its translation).
// One action-log line per request ("touch display=5 tap x=590 y=410 window=101").
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/Scenario.h"
#include "platform/sim/World.h"

namespace platform {
class System;
}

namespace platform::sim {

class ClientCore;

inline constexpr std::size_t kPostedEventsKept = 256;

void installEventConcern(World& world, const ScenarioField& scenario);
// Provides EventPosting over `core`.
void installEventClientServices(System& system, const std::shared_ptr<ClientCore>& core);

extern const char* const kEventUsage;
std::optional<Json> eventRequestFor(const std::string& command, const std::vector<std::string>& arguments);
// vistrel-sim touch <display> tap|drag|scroll ...
extern const char* const kTouchUsage;
std::optional<Json> touchRequestFor(const std::string& command, const std::vector<std::string>& arguments);

}  // namespace platform::sim
