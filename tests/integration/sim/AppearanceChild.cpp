// A stand-in program for the cross-process appearance test: connects like
// every program does and runs the terminal appearance override once, with a
// green terminal filter shown ("force") or none ("release"), then prints
// "dark=<0|1>" and, when forcing, stays until it is killed.
#include <QCoreApplication>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "Vistrel/ui/TerminalAppearanceOverride.h"
#include "platform/core/System.h"
#include "platform/sim/SocketClient.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2 || (std::strcmp(argv[1], "force") != 0 && std::strcmp(argv[1], "release") != 0)) return 2;
    auto system = platform::makeProductionSystem();
    if (auto connected = platform::sim::connectFromEnvironment(*system); !connected) {
        std::fprintf(stderr, "%s\n", connected.error().message.c_str());
        return 3;
    }
    platform::System::setCurrent(system.get());
    vistrel::TerminalAppearanceOverride appearance(vistrel::readSystemAppearance, vistrel::writeSystemAppearance,
                                                   vistrel::persistAppearanceRestore);
    const bool force = std::strcmp(argv[1], "force") == 0;
    if (force) appearance.update({vistrel::RetroFilter::greenTerminal});
    else appearance.update({});
    auto now = vistrel::readSystemAppearance();
    std::printf("dark=%d\n", now && now->dark ? 1 : 0);
    std::fflush(stdout);
    if (!force) return 0;
    for (;;) ::pause();
}
