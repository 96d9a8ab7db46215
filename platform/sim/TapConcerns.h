#pragma once
// The event-tap concern of the simulated world (TapWorld.cpp, TapWords.cpp):
// the events a person makes pass every event tap before the applications
// get them.
//
// A connection makes a tap with "taps.create" {location "hid"|"session",
// head, listenOnly, mask}; the window server refuses an active tap without
// Accessibility and a listen-only tap of key events without Input Monitoring.
// Each event of the input concern visits the enabled taps whose mask has its
// type: HID taps first, then session taps, each list newest head-inserted
// first. A listen-only tap gets a notice ("taps.event" with seq 0); an
// active tap gets the event with a sequence number and the next tap waits
// for its answer ("taps.reply" {tap, seq, input} or {tap, seq, dropped}).
// An answer that does not come within kTapReplyTimeout disables that tap (it
// gets a "taps.event" of type tapDisabledByTimeout) and the event goes on.
// Key, flags-changed events reach no tap while secure event input is on.
//
// Knobs: "admin.secure-input" {on}; "admin.tap-disable" {reason "timeout" |
// "user-input", process (optional)} disables the matching taps as the window
// server does: a timeout hits the active taps (a callback too slow), user
// input every tap. One action-log line each.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Duration.h"
#include "platform/events/EventMonitors.h"
#include "platform/sim/Scenario.h"
#include "platform/sim/World.h"

namespace platform {
class System;
}

namespace platform::sim {

class ClientCore;

inline constexpr platform::Seconds kTapReplyTimeout{1.0};  // seconds of world time

// Reads the optional scenario key "secureInput" (false).
void installTapConcern(World& world, const ScenarioField& scenario);
// Provides EventTaps over `core`.
void installTapClientServices(System& system, const std::shared_ptr<ClientCore>& core);

// Hands events of the input concern to the taps, then to deliverInput, in
// order (an event waiting for a tap holds back the later ones). World locked.
void dispatchInput(World& world, std::vector<InputEvent> events, const std::string& to);

// vistrel-sim: the words "mouse", "key", "secure-input" and "taps".
extern const char* const kTapUsage;
std::optional<Json> tapRequestFor(const std::string& command, const std::vector<std::string>& arguments);
bool tapWordPrintsResult(const std::string& command, const std::vector<std::string>& arguments);

}  // namespace platform::sim
