#pragma once
// The input concern of the simulated world: mouse and key events a person
// makes, delivered to the event monitors of every connection, and the time
// of the last event of each type (InputWorld.cpp).
//
// "admin.input" {"events": [event...], "to": process name (optional)} posts
// events in order: the connection of process `to` sees them as its own
// (local monitors), every other connection as another application's
// (global monitors); without `to` they go to the application whose window
// takes them (the topmost window that takes mouse events under the pointer,
// the window of the mouse-down for drags and the mouse-up, the active
// application for keys): its local monitors see them and then its window,
// every other connection's global monitors see them (all of them when no
// program's window takes the event). Mouse events move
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
// Where the window server sends an event besides the monitors: the
// connection whose window (or, for keys, whose key window) takes it, and the
// "windows.input" fields it gets once its local monitors passed the event.
struct InputRoute {
    ConnectionID connection = 0;
    Json fields;
};
// The windows concern decides the route of every event, before the
// observers see it (none: no program's window takes it). World locked.
void routeInput(World& world, std::function<std::optional<InputRoute>(const InputEvent&, const std::string& to)> router);
// Hands one event to the applications: the router, the observers, then
// every connection's monitors: local for the process `to`, or (without `to`)
// for the process whose window takes the event; that process's window gets
// it after its local monitors. World locked.
void deliverInput(World& world, const InputEvent& event, const std::string& to);
// The hardware's part of events made at the HID level, a person's or those a
// process posts there, before they pass the event taps: each gets the time,
// mouse events move the pointer (a move or drag without a movement gets the
// one it makes) and change the buttons, key events happen where the pointer
// is. World locked.
void makeInput(World& world, std::vector<InputEvent>& events);

Json toJson(const InputEvent& event);
InputEvent inputEventFromJson(const Json& value);  // throws BadRequest

// vistrel-sim: the word "input" (kInputUsage); none for other words; throws
// std::invalid_argument for a bad command line.
extern const char* const kInputUsage;
std::optional<Json> inputRequestFor(const std::string& command, const std::vector<std::string>& arguments);

}  // namespace platform::sim
