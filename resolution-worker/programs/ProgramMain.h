#pragma once
// The shared main of Brannock and Tiltwell: a Qt core application for the
// run loop (no event loop of its own is started), the production System and
// the window server connection, then the worker's entry.
#include <QCoreApplication>
#include <string>
#include <vector>

#include "platform/core/System.h"
#include "platform/sim/SocketClient.h"
#include "resolution-worker/OptionTable.h"
#include "resolution-worker/WorkerJson.h"

namespace brannock {

template <typename Entry>
int programMain(int argc, char** argv, Entry entry, bool portrait) {
    std::vector<std::string> arguments(argv, argv + argc);
    // An invalid argument list ends with status 2 and no output, connected or not.
    if (selectCommand(arguments) == WorkerCommand::Invalid && !(portrait && isPortraitRequest(arguments))) return 2;
    QCoreApplication application(argc, argv);
    auto system = platform::makeProductionSystem();
    platform::System::setCurrent(system.get());
    auto connected = platform::sim::connectDisplaysFromEnvironment(*system);
    if (!connected) {
        // Nothing was changed: the request is refused.
        writeStandardError("window server unavailable: " + connected.error().message + "\n");
        return 2;
    }
    return entry(*system, arguments);
}

}  // namespace brannock
