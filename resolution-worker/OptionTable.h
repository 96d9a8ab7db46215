#pragma once
// Which command an argument list asks for. Options are tested in a fixed
// order, each with its exact argument counts (the program name included);
// any other count of a known option, or any unknown word with more than one
// argument, is invalid (status 2, no output).
#include <string>
#include <vector>

namespace brannock {

enum class WorkerCommand {
    RefreshCap,
    RestoreRefresh,
    NativeConfigure,
    PrepareShutdown,
    FinalizeShutdown,
    MirrorLinks,
    Detach,
    TopologyPhase,
    Arrange,
    Separate,
    RepairTopology,
    Configure,
    Mirror,
    Activate,
    Mode,
    List,
    Restore,
    Session,  // argv[1] is the path of a session request
    Invalid,
};

WorkerCommand selectCommand(const std::vector<std::string>& arguments);

// True for the portrait companion's own entry: exactly "--tiltwell <display> <width> <height>".
bool isPortraitRequest(const std::vector<std::string>& arguments);

}  // namespace brannock
