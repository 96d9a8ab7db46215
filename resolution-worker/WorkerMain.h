#pragma once
// The worker's entry: process set-up, then one command or one session.
#include <string>
#include <vector>

namespace platform {
class System;
}

namespace brannock {

class WorkerEnvironment;

// One command or one session in a prepared environment (signals and the
// reconfiguration callback already set up): the option table's dispatch.
// `arguments` starts with the program name. Returns the exit status.
int runWorkerCommand(WorkerEnvironment& env, const std::vector<std::string>& arguments);

// Brannock's entry. `system` provides the display services; the own
// executable is resolved once here. Returns the exit status (0, 2, 3 or 4).
int VistrelScalingMain(platform::System& system, const std::vector<std::string>& arguments);

// Tiltwell's entry: the portrait option, else VistrelScalingMain unchanged.
int TiltwellMain(platform::System& system, const std::vector<std::string>& arguments);

}  // namespace brannock
