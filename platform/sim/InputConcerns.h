#pragma once
// The input concern of the simulated world: mouse and key events a person
// makes, delivered to the event monitors of every connection, and the time
// of the last event of each type (InputWorld.cpp).
//
// "admin.input" {"events": [event...], "to": process name (optional)} posts
// events in order: the connection of process `to` sees them as its own
// (local monitors), every other connection as another application's
// (global monitors); without `to` they go to an application outside the
// world, so every connection's global monitors see them. Mouse events move
// the pointer (and set the movement of moves and drags that give none); key
// events happen where it is. The events pass the event taps
// (TapConcerns.h) before any application sees them. One action-log line per
// request.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/events/EventMonitors.h"
#include "platform/sim/Scenario.h"
#include "platform/sim/World.h"

namespace platform {
class System;
}

namespace platform::sim {

class ClientCore;

void installInputConcern(World& world, const ScenarioField& scenario);
// Provides EventMonitors over `core`.
void installInputClientServices(System& system, const std::shared_ptr<ClientCore>& core);

// Sees every posted event with the world locked, before the monitors do (the
// windows concern moves the focus on key and scroll events). Needs the input
// concern installed.
void observeInput(World& world, std::function<void(const InputEvent&)> observer);
// Hands one event to the applications: the observers, then every
// connection's monitors (local for the process `to`). World locked.
void deliverInput(World& world, const InputEvent& event, const std::string& to);

Json toJson(const InputEvent& event);
InputEvent inputEventFromJson(const Json& value);  // throws BadRequest

// vistrel-sim: the word "input" (kInputUsage); none for other words; throws
// std::invalid_argument for a bad command line.
extern const char* const kInputUsage;
std::optional<Json> inputRequestFor(const std::string& command, const std::vector<std::string>& arguments);

}  // namespace platform::sim
