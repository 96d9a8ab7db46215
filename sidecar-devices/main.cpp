// Pallwick: lists, connects and reconnects Sidecar iPads; one JSON reply on
// standard output, nothing on standard error.
#include <QCoreApplication>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/core/RunLoop.h"
#include "platform/core/System.h"
#include "platform/sim/SocketClient.h"
#include "sidecar-devices/SidecarCommand.h"

namespace {

void discardQtMessages(QtMsgType, const QMessageLogContext&, const QString&) {}

// On the simulated window server VISTREL_SIM_TIME_SCALE (above 0, at most 1)
// shortens every wait, so that runs into the time limits take less real time.
pallwick::SidecarLimits limitsForEnvironment() {
    pallwick::SidecarLimits limits;
    const char* socket = std::getenv(platform::sim::kSocketEnvironmentVariable);
    const char* scale = std::getenv("VISTREL_SIM_TIME_SCALE");
    if (!socket || !*socket || !scale) return limits;
    char* end = nullptr;
    double factor = std::strtod(scale, &end);
    if (end == scale || *end != '\0' || !(factor > 0 && factor <= 1)) return limits;
    return limits.scaled(factor);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    try {
        qInstallMessageHandler(discardQtMessages);
        QCoreApplication application(argc, argv);
        std::unique_ptr<platform::System> system = platform::makeProductionSystem();
        platform::System::setCurrent(system.get());
        // Without the window server every framework is simply unavailable.
        (void)platform::sim::connectFromEnvironment(*system);
        platform::RunLoop& loop = system->mainRunLoop();
        pallwick::SidecarServices services = pallwick::SidecarServices::of(*system);
        pallwick::SidecarLimits limits = limitsForEnvironment();
        loop.post([&] {
            pallwick::runSidecarCommand(*system, services, arguments, [&](pallwick::SidecarReply reply) {
                pallwick::printSidecarReply(reply.body);
                loop.stop(reply.exitCode);
            }, limits);
        });
        return loop.run();
    } catch (...) {
        pallwick::printSidecarReply(pallwick::Json{{"error", "Sidecar is unavailable on this Mac right now."}});
        return 5;
    }
}
