#pragma once
// The world's concerns behind the two one-shot companions: the Finder's icon
// appearance configuration (FinderWorld.cpp) and the USB-attached iPads with
// the Sidecar device manager (SidecarWorld.cpp), and their client services.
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

// Server side: reads "finder", "ipads" and the framework switches of a
// scenario and adds the handlers "finder.*", "usb.*", "sidecar.*" and their
// "admin.*" words. Needs the display concern installed first.
void installToolConcerns(World& world, const ScenarioField& scenario);
void installFinderConcern(World& world, const ScenarioField& scenario);
void installSidecarConcern(World& world, const ScenarioField& scenario);

// vistrel-sim: the request for a command line of the words "finder",
// "ipad", "ipads" and "sidecar" (none for other words); throws
// std::invalid_argument with the problem for a bad one. kToolUsage lists them.
extern const char* const kToolUsage;
std::optional<Json> toolRequestFor(const std::string& command, const std::vector<std::string>& arguments);
// Whether the word's result is printed (as JSON) without --json.
bool toolWordPrintsResult(const std::string& command, const std::vector<std::string>& arguments);

// Client side: provides FinderTint, UsbDevices and SidecarDevices over `core`.
void installToolClientServices(System& system, const std::shared_ptr<ClientCore>& core);

}  // namespace platform::sim
