#pragma once
// One run of the Sidecar device tool: the option word and its argument in,
// one reply object and an exit status out. The run lives on the main run
// loop: waits (matching, connecting, settling) are timers, and the connect
// completion reaches the run through a block posted to the main loop.
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/Duration.h"

namespace platform {
class System;
class UsbDevices;
class SidecarDevices;
class DisplayServices;
}  // namespace platform

namespace pallwick {

using Json = nlohmann::json;

struct SidecarReply {
    Json body;
    int exitCode = 0;
};

// The waits of a run.
struct SidecarLimits {
    platform::Seconds connect{25};  // connecting, and settling after it
    platform::Seconds settleAfterSeparation{10};
    platform::Seconds matchRetry{2};  // re-reading the Sidecar devices at start-up
    platform::Seconds matchSlice{0.1};
    platform::Seconds connectSlice{0.05};
    platform::Seconds settleSlice{0.1};
    platform::Seconds settleStable{2};  // the same arrangement this long counts as settled

    // Every wait multiplied by `factor`; how runs on the simulated window
    // server take their time limits in less real time.
    SidecarLimits scaled(double factor) const;
};

// The platform services a run uses; any of them may be null (unavailable).
struct SidecarServices {
    platform::UsbDevices* usb = nullptr;
    platform::SidecarDevices* sidecar = nullptr;
    platform::DisplayServices* displays = nullptr;

    // The services `system` provides.
    static SidecarServices of(platform::System& system);
};

// Starts the run for `arguments` (the program path first) on the main
// thread; `done` runs once, on the main thread, with the reply. The run keeps
// itself alive until then.
void runSidecarCommand(platform::System& system, const SidecarServices& services,
                       const std::vector<std::string>& arguments, std::function<void(SidecarReply)> done,
                       SidecarLimits limits = {});

// Writes the object as compact JSON with sorted keys and a newline, then
// flushes; writes nothing when it cannot be serialised.
void printSidecarReply(const Json& body, std::FILE* out = stdout);

}  // namespace pallwick
