#pragma once
// The world's concerns behind the two one-shot companions: the Finder's icon
// appearance configuration (FinderWorld.cpp) and the USB-attached iPads with
// the Sidecar device manager (SidecarWorld.cpp), and their client services.
//
// Scenario members (all optional):
//   "finder": {"theme", "tint", "color": null | [r, g, b, a] | {"space", "components"},
//              "skyLight", "workspaceMethod", "configuration": false to remove a probe,
//              "missingMethods": [selectors]}
//   "mobileDevice", "sidecarCore": false when the framework is missing;
//   "sidecarConnectDelay": seconds until a connect completes (0.3);
//   "ipads": [{"key", "name", "sidecarIdentifier" (UUID text), "display" (the key of
//              its Sidecar display, vendor 0x6161706C, "online": false unless the iPad
//              is "connected"), "model" ("iPad13,4"), "deviceClass" ("iPad"),
//              "usbIdentifier", "attached" (true), "interface" ("usb" | "network"),
//              "paired" (true), "knownToSidecar" (true), "recent" (false),
//              "offersAdditionalDisplay" (true), "deviceType" ("iPad", null for none),
//              "identifierIsText" (false), "connectsAs" ("mirror" | "extend"), "connected"}]
// vistrel-sim words (kToolUsage): finder [set|probe|save], ipads,
// ipad attach|detach|connect|disconnect|set, sidecar next-connect|frameworks|
// missing-functions. The generic fault knob also reaches these ops
// ("vistrel-sim fault fail finder.save 1000" makes the save raise).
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
