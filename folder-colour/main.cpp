// Huemont: reads, applies and restores the Finder folder tint; one JSON reply
// on standard output, nothing on standard error.
#include <QCoreApplication>

#include <string>
#include <vector>

#include "folder-colour/FolderColourCommand.h"
#include "platform/core/System.h"
#include "platform/finder/FinderTint.h"
#include "platform/sim/SocketClient.h"

namespace {

void discardQtMessages(QtMsgType, const QMessageLogContext&, const QString&) {}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv, argv + argc);
    huemont::FolderColourReply reply;
    try {
        qInstallMessageHandler(discardQtMessages);
        QCoreApplication application(argc, argv);
        std::unique_ptr<platform::System> system = platform::makeProductionSystem();
        platform::System::setCurrent(system.get());
        // Without the window server the configuration is simply unavailable.
        (void)platform::sim::connectFromEnvironment(*system);
        reply = huemont::runFolderColourCommand(arguments, system->find<platform::FinderTint>(),
                                                system->paths().applicationSupport());
        huemont::printFolderColourReply(reply.body);
    } catch (...) {
        reply = {huemont::Json{{"error", "Folder colour is unavailable on this Mac right now."}}, 5};
        huemont::printFolderColourReply(reply.body);
    }
    return reply.exitCode;
}
