// VistrelGuard: the recovery build. Its entry installs RecoveryGuard as the
// application delegate; the log is appended without rotation.
#include <memory>
#include <string>
#include <vector>

#include "Vistrel/foundation/ProcessEntry.h"
#include "Vistrel/recovery/RecoveryGuard.h"
#include "platform/sim/SocketClient.h"

int main(int argc, char** argv) {
    // Kept before the application object can take its own options out of argv.
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return vistrel::runProcessEntry(
        argc, argv, vistrel::EntryBuild::recovery, [arguments](platform::System& system) {
            // The window server: hot keys, the cursor, displays and gamma tables.
            (void)platform::sim::connectFromEnvironment(system);
            return std::unique_ptr<vistrel::ApplicationDelegate>(std::make_unique<vistrel::RecoveryGuard>(
                system, arguments, vistrel::RecoveryGuard::productionHooks(system)));
        });
}
