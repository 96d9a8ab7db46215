#pragma once
// Programs reach the simulated window server through this.
#include <memory>
#include <string>
#include <vector>

#include "platform/core/Result.h"
#include "platform/display/DisplayTypes.h"

namespace platform {
class System;
}

namespace platform::sim {

class ClientCore;

// The environment variable that names the server's socket.
inline constexpr const char* kSocketEnvironmentVariable = "VISTREL_SIM_SOCKET";

// Connects to the server at `socketPath` (which must be served by this user)
// and returns the client; events run on `system`'s main run loop.
// `processName` names this process in the server's state.
Result<std::shared_ptr<ClientCore>> connectToServer(System& system, const std::string& socketPath,
                                                    const std::string& processName);

// Connects to the server VISTREL_SIM_SOCKET names, as this process (its
// name in /proc); fails when the variable is unset or the server cannot be reached.
Result<std::shared_ptr<ClientCore>> connectToServerFromEnvironment(System& system);

// What every program's main calls: when VISTREL_SIM_SOCKET is set, connects
// and provides DisplayServices, Screens, GammaTables, VirtualDisplays (and
// every other concern's services) on `system`. The connection lives as long
// as those services; the process's changes are undone when it ends. Fails
// when the variable is unset or the server cannot be reached. Part of
// platform_sim, the rest of this header of platform_sim_client.
Status connectFromEnvironment(System& system);

// The same for a program that reaches only the displays: provides the
// display concern's services alone (DisplayServices and DisplayReadings,
// Screens, SafeAreaInsets, GammaTables, VirtualDisplays).
Status connectDisplaysFromEnvironment(System& system);

// The frames of the online displays of the server VISTREL_SIM_SOCKET names,
// in global points (top-left origin of the main display, y down), the main
// display first, mirrors left out; asked over a connection of its own that
// ends at once, before any System exists (the Qt screens of HostApplication).
// None when the variable is unset or the server cannot be reached.
std::vector<Rect> displayFramesFromEnvironment();

}  // namespace platform::sim
