/*
 * Maps an argument list to a command by scanning a table from the top and taking the first row
 * whose word and argument count both fit. A list that fits no row is a session request if it holds
 * exactly two arguments, and invalid otherwise. The portrait entry has no row, so it is recognised
 * by a test of its own.
 */
#include "resolution-worker/OptionTable.h"

#include <initializer_list>

namespace brannock {

namespace {

struct Row {
    const char* word;
    std::size_t minimum;
    std::size_t maximum;  // SIZE_MAX: no upper bound
    WorkerCommand command;
};

// The largest size_t value, so the upper bound test holds for every count.
constexpr std::size_t kOpen = static_cast<std::size_t>(-1);

// Every count below includes the program name.
constexpr Row kRows[] = {
    {"--refresh-cap", 3, 4, WorkerCommand::RefreshCap},
    {"--restore-refresh", 3, 3, WorkerCommand::RestoreRefresh},
    {"--native-configure", 6, 8, WorkerCommand::NativeConfigure},
    {"--prepare-shutdown", 3, 3, WorkerCommand::PrepareShutdown},
    {"--finalize-shutdown", 3, 3, WorkerCommand::FinalizeShutdown},
    {"--mirror-links", 3, 3, WorkerCommand::MirrorLinks},
    {"--detach", 3, 3, WorkerCommand::Detach},
    {"--topology-phase", 4, 5, WorkerCommand::TopologyPhase},
    {"--arrange", 3, 3, WorkerCommand::Arrange},
    {"--separate", 3, kOpen, WorkerCommand::Separate},
    {"--repair-topology", 3, 3, WorkerCommand::RepairTopology},
    {"--configure", 9, 10, WorkerCommand::Configure},
    {"--mirror", 6, 6, WorkerCommand::Mirror},
    {"--activate", 5, 5, WorkerCommand::Activate},
    {"--mode", 3, 3, WorkerCommand::Mode},
    {"--list", 2, 2, WorkerCommand::List},
    {"--restore", 3, 3, WorkerCommand::Restore},
};

}  // namespace

WorkerCommand selectCommand(const std::vector<std::string>& arguments) {
    const std::size_t count = arguments.size();
    if (count >= 2) {
        for (const Row& row : kRows) {
            if (arguments[1] == row.word && count >= row.minimum && count <= row.maximum) return row.command;
        }
    }
    // Must follow the table scan, or "--list", also two arguments, would be taken for a session
    // path.
    if (count == 2) return WorkerCommand::Session;
    return WorkerCommand::Invalid;
}

bool isPortraitRequest(const std::vector<std::string>& arguments) {
    return arguments.size() == 5 && arguments[1] == "--tiltwell";
}

}  // namespace brannock
