// Vistrel: the main program. Its entry installs AppDelegate as the
// application delegate over the simulated window server's services.
#include <memory>
#include <string>
#include <vector>

#include "Vistrel/foundation/ProcessEntry.h"
#include "Vistrel/shell/AppDelegate.h"
#include "Vistrel/shell/ShellServices.h"
#include "platform/sim/SocketClient.h"

int main(int argc, char** argv) {
    // Kept before the application object can take its own options out of argv.
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return vistrel::runProcessEntry(argc, argv, vistrel::EntryBuild::main, [arguments](platform::System& system) {
        (void)platform::sim::connectFromEnvironment(system);
        return std::unique_ptr<vistrel::ApplicationDelegate>(
            std::make_unique<vistrel::AppDelegate>(system, vistrel::makeProductionShellServices(system, arguments)));
    });
}
